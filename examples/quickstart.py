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
# with non-members is confounded. The programme adds 1 to spending, 3 above the middle age.
rng = np.random.default_rng(0)
n = 5000
names = ["age", "income", "tenure", "visits", "region", "score"]
X = pd.DataFrame(rng.uniform(size=(n, len(names))), columns=names)   # covariates scaled to [0, 1]
joined = rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-3.0 * (X["age"] + X["income"] - 1.0).to_numpy()))
tau = (1.0 + 2.0 * (X["age"] > 0.5)).to_numpy()
spend = (3.0 * X["age"] + 2.0 * X["income"]).to_numpy() + tau * joined + rng.normal(scale=0.5, size=n)

print(f"Loyalty programme, {n} customers, {len(names)} covariates; members are older and richer.")
print(f"  true average effect               {tau.mean():7.3f}")
print(f"  naive difference of means         {spend[joined].mean() - spend[~joined].mean():7.3f}"
      "   (confounded: members spend more anyway)")

start = time.perf_counter()
est = orvanta.CausalForest(n_estimators=500, random_state=0).fit(X, joined, spend)
ate = est.ate()
lo_ate, hi_ate = ate.ci()
print(f"\norvanta.CausalForest (500 trees, fitted in {time.perf_counter() - start:.1f} s)")
p_text = "< 0.001" if ate.pvalue < 0.001 else f"{ate.pvalue:.2g}"
print(f"  average effect (doubly robust)    {ate.estimate:7.3f}   95% interval {lo_ate:.3f} to {hi_ate:.3f}, "
      f"p-value {p_text}")

effect = est.effect(X)
lo, hi = est.effect_interval(X)
print("\n  first customers: age, true effect, estimate, 95% interval")
for i in range(5):
    print(f"    {X['age'][i]:.2f}   {tau[i]:.1f}   {effect[i]:6.3f}   [{lo[i]:6.3f}, {hi[i]:6.3f}]")
print(f"  intervals holding the customer's true effect: {np.mean((lo <= tau) & (tau <= hi)):.0%}")
for label, rows in (("age below 0.5", X["age"] <= 0.5), ("age above 0.5", X["age"] > 0.5)):
    print(f"  mean estimate, {label}: {effect[rows].mean():.3f}   (true {tau[rows].mean():.1f})")

OUT.mkdir(parents=True, exist_ok=True)
page = est.plot("effect_by_feature", feature="age", unit="spend").save(OUT / "effect_by_age.html", offline=True)
print(f"\n  chart of the effect by age, a page that works offline: {page}")

# The fixed module, kept for existing callers: shown only for contrast.
import _orvanta  # noqa: E402

fixed = _orvanta.create_model(X.to_numpy(), joined.astype(float), spend, feature_names=names)
fixed_effect = fixed.estimate_effects(X.to_numpy()).mean_effect
verdict = fixed.validate()
print("\nFor contrast only: the fixed module _orvanta on the same rows")
print(f"  its forest's average effect       {fixed_effect:7.3f}   (biased: it compares raw arm means inside leaves, "
      "so the confounding stays in)")
print(f"  its placebo check says            {'robust' if verdict.is_robust else 'not robust':>7}"
      "   (a placebo test cannot see confounding)")
print("  Use orvanta for numbers you report; README.md, 'The fixed module _orvanta', says why.")
sys.stdout.flush()
