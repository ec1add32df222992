"""Uncertainty and checks for orvanta.CausalForest on the confounded uplift data (uplift_data.py, beside this file)."""

import warnings

import numpy as np
from uplift_data import make_uplift  # found beside this script, from whatever folder it runs

import orvanta

X, t, y, tau, names = make_uplift()
print(f"true average effect {tau.mean():.2f}; on the treated {tau[t == 1].mean():.2f}")

est = orvanta.CausalForest(n_estimators=500, random_state=0).fit(X, t, y)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    a = est.ate()
print("warning:", caught[0].message if caught else None)
print(repr(a), "95% CI", tuple(round(v, 2) for v in a.ci()))
for target in ("treated", "overlap"):
    print(repr(est.ate(target)))
print(repr(est.ate(trim=0.05)), "rows trimmed", est.ate(trim=0.05).n_trimmed)

lo, hi = est.effect_interval(X[:3])
print("first rows: true", np.round(tau[:3], 2), "interval", np.round(lo, 2), np.round(hi, 2))
try:
    import pandas as pd

    A = pd.DataFrame(X[:, [4, 6, 7]], columns=[names[4], names[6], names[7]])
except ImportError:
    A = X[:, [4, 6, 7]]
print(est.best_linear_projection(A))
print(est.calibration_test())

# Priorities from a forest fitted on the other half, scored on this half.
half = np.arange(len(y)) % 2 == 0
first = orvanta.CausalForest(n_estimators=500, random_state=1).fit(X[half], t[half], y[half])
second = orvanta.CausalForest(n_estimators=500, random_state=2).fit(X[~half], t[~half], y[~half])
print(repr(second.rank_average_treatment_effect(first.effect(X[~half]), random_state=0)))
print(repr(second.rank_average_treatment_effect(first.effect(X[~half]), "QINI", random_state=0)))

print(est.sensitivity(r2_outcome=0.05, r2_treatment=0.05))
print(est.refute("placebo", n_simulations=5, random_state=0))
