"""An orvanta analysis of confounded observational data with a known answer, and the fixed module's answer beside it as a contrast."""

import pathlib
import sys
import time

import numpy as np
import pandas as pd

import orvanta

OUT = pathlib.Path(__file__).resolve().parents[1] / "build" / "demo"

# Customers chose whether to join a loyalty programme. Older and richer customers
# joined more often, and they also spend more anyway: the naive comparison of members
# with non-members is confounded. The programme adds 1 (hundred a month) to spending,
# 3 above the age of 45.
rng = np.random.default_rng(0)
n = 5000
X = pd.DataFrame(
    {
        "age": rng.uniform(20, 70, n),  # years
        "income": rng.uniform(20, 120, n),  # thousands a year
        "tenure": rng.uniform(0, 10, n),  # years a customer
        "visits": rng.poisson(3, n),  # store visits last month
        "region": rng.integers(1, 6, n),  # region code, 1 to 5
        "score": rng.uniform(0, 100, n),  # engagement score
    }
)
names = list(X.columns)
age, income = X["age"].to_numpy(), X["income"].to_numpy()
joined = rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-3.0 * ((age - 20) / 50 + (income - 20) / 100 - 1.0)))
tau = 1.0 + 2.0 * (age > 45)
# Monthly spend, in hundreds: it grows with age and income whether or not one joined.
spend = 0.06 * (age - 20) + 0.02 * (income - 20) + tau * joined + rng.normal(scale=0.5, size=n)

print(f"Loyalty programme, {n} customers, {len(names)} covariates; members are older and richer.")
print("  spend in hundreds a month; the programme adds 1, or 3 for customers over 45")
print(f"  true average effect               {tau.mean():7.3f}")
print(
    f"  naive difference of means         {spend[joined].mean() - spend[~joined].mean():7.3f}"
    "   (confounded: members spend more anyway)"
)

start = time.perf_counter()
est = orvanta.CausalForest(n_estimators=500, random_state=0).fit(X, joined, spend)
ate = est.ate()
lo_ate, hi_ate = ate.ci()
print(f"\norvanta.CausalForest (500 trees, fitted in {time.perf_counter() - start:.1f} s)")
p_text = "< 0.001" if ate.pvalue < 0.001 else f"{ate.pvalue:.2g}"
print(
    f"  average effect (doubly robust)    {ate.estimate:7.3f}   95% interval {lo_ate:.3f} to {hi_ate:.3f}, "
    f"p-value {p_text}"
)

effect = est.effect(X)
lo, hi = est.effect_interval(X)
print("\n  first customers: age (years), income (thousands), true effect, estimate, 95% interval")
for i in range(5):
    print(f"    {age[i]:4.0f}   {income[i]:5.0f}   {tau[i]:.1f}   {effect[i]:6.3f}   [{lo[i]:6.3f}, {hi[i]:6.3f}]")
print(f"  intervals holding the customer's true effect: {np.mean((lo <= tau) & (tau <= hi)):.0%}")
for label, rows in (("aged 45 or under", age <= 45), ("aged over 45", age > 45)):
    print(f"  mean estimate, {label}: {effect[rows].mean():.3f}   (true {tau[rows].mean():.1f})")

OUT.mkdir(parents=True, exist_ok=True)
page = est.plot("effect_by_feature", feature="age", unit="hundreds a month").save(
    OUT / "effect_by_age.html", offline=True
)
print(f"\n  chart of the effect by age, a page that works offline: {page}")

# The fixed module, kept for existing callers: shown only for contrast.
import _orvanta  # noqa: E402

fixed = _orvanta.create_model(X.to_numpy(), joined.astype(float), spend, feature_names=names)
fixed_effect = fixed.estimate_effects(X.to_numpy()).mean_effect
verdict = fixed.validate()
print("\nFor contrast only: the fixed module _orvanta on the same rows")
print(
    f"  its forest's average effect       {fixed_effect:7.3f}   (biased: it compares raw arm means inside leaves, "
    "so the confounding stays in)"
)
print(
    f"  its placebo check says            {'robust' if verdict.is_robust else 'not robust':>7}"
    "   (a placebo test cannot see confounding)"
)
print("  Use orvanta for numbers you report; docs/fixed_module.md, 'Honest notes on the model', says why.")
sys.stdout.flush()
