"""Fit both models on a confounded observational data set and look at the answers."""
import numpy as np

import _orvanta
import orvanta

rng = np.random.default_rng()
n, p = 5000, 6
names = ["age", "income", "tenure", "visits", "region", "score"]

X = rng.uniform(size=(n, p))
# Older, richer customers are more often treated, and also buy more anyway.
propensity = 1.0 / (1.0 + np.exp(-3.0 * (X[:, 0] + X[:, 1] - 1.0)))
t = (rng.uniform(size=n) < propensity).astype(float)
# The treatment helps most where age is above the middle.
tau = 1.0 + 2.0 * (X[:, 0] > 0.5)
y = 3.0 * X[:, 0] + 2.0 * X[:, 1] + tau * t + rng.normal(scale=0.5, size=n)

print(_orvanta.analyze_flow())
forest = _orvanta.create_model(X, t, y, method="forest", feature_names=names)
linear = _orvanta.create_model(X, t, y, method="linear", feature_names=names)
effects = forest.estimate_effects(X)
naive = linear.estimate_effects(X)

print(f"\nTrue average effect:            {tau.mean():.4f}")
print(f"Fixed forest (_orvanta):        {effects.mean_effect:.4f}")
print(f"Difference in means (naive):    {naive.mean_effect:.4f}")

# The orvanta forest residualises outcome and treatment on the covariates
# first, which removes the confounding through age and income.
modern = orvanta.CausalForest(n_estimators=200, random_state=0).fit(X, t, y)
print(f"orvanta.CausalForest estimate:  {modern.effect(X).mean():.4f}")

print("\nFirst rows: age, true effect, estimate, interval")
for i in range(5):
    lo, hi = effects.confidence_intervals[i]
    print(f"  {X[i, 0]:.2f}  {tau[i]:.2f}  {effects.predictions[i]:7.4f}  [{lo:7.4f}, {hi:7.4f}]")

print()
print(effects.summary())
verdict = forest.validate()
print("Validation:", "robust" if verdict.is_robust else "not robust")
print(verdict.message)

effects.preview()
