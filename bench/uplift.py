"""A confounded marketing-uplift data set, and what the fixed `_orvanta` forest reports on it.

The data (20,000 customers, 8 features, all standard normal):
    engagement  s = 0.9*x0 + 0.6*x1 + 0.4*x2            (recent visits, opens, tenure)
    treatment   P(t = 1 | x) = clip(sigmoid(-0.2 + 1.6*s), 0.05, 0.95)
                the campaign targets engaged customers
    outcome     y = 40 + 8*s + 3*x3 + 2*x4 + t * tau(x) + N(0, 8^2)
                engaged customers also spend more without the campaign
    effect      tau(x) = 6 + 8.8 * sigmoid(2*x0)
                E[tau] = 6 + 8.8/2 = 10.4 exactly (sigmoid(2*x0) is symmetric about 1/2)
x5, x6 and x7 are noise. Treatment and outcome depend on the same features
(x0, x1, x2), so the naive difference of means is far above 10.4. The
placebo version sets tau = 0.

Run: python bench/uplift.py  (prints a table, writes bench/results/uplift.json)
"""

from __future__ import annotations

import json
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TRUE_AVERAGE_EFFECT = 10.4


def _sigmoid(z: np.ndarray) -> np.ndarray:
    return 1.0 / (1.0 + np.exp(-z))


def make(n: int = 20_000, seed: int = 0, effect: bool = True):
    """Returns X (n x 8), t (0/1 floats), y and the true per-row effect tau."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 8))
    s = 0.9 * X[:, 0] + 0.6 * X[:, 1] + 0.4 * X[:, 2]
    propensity = np.clip(_sigmoid(-0.2 + 1.6 * s), 0.05, 0.95)
    t = (rng.uniform(size=n) < propensity).astype(np.float64)
    tau = 6.0 + 8.8 * _sigmoid(2.0 * X[:, 0]) if effect else np.zeros(n)
    y = 40.0 + 8.0 * s + 3.0 * X[:, 3] + 2.0 * X[:, 4] + t * tau + rng.normal(scale=8.0, size=n)
    return X, t, y, tau


def measure(fits: int = 5, seed: int = 0) -> dict:
    """Fits the forest `fits` times on one data set, with and without an effect."""
    import _orvanta

    out = {}
    for effect in (True, False):
        X, t, y, tau = make(seed=seed, effect=effect)
        runs = []
        for _ in range(fits):
            model = _orvanta.create_model(X, t, y)
            r = model.estimate_effects(X)
            ci = np.asarray(r.confidence_intervals)
            covered = float(np.mean((ci[:, 0] <= tau) & (tau <= ci[:, 1])))
            v = model.validate()
            runs.append(
                {
                    "average_effect": r.mean_effect,
                    "interval_coverage": covered,
                    "robust": bool(v.is_robust),
                    "message": v.message,
                }
            )
        out["effect" if effect else "zero_effect"] = {
            "true_average_effect": float(tau.mean()),
            "naive_difference": float(y[t == 1].mean() - y[t == 0].mean()),
            "treated_share": float(t.mean()),
            "runs": runs,
        }
    return out


def main() -> None:
    res = measure()
    for name, r in res.items():
        est = [run["average_effect"] for run in r["runs"]]
        cov = [run["interval_coverage"] for run in r["runs"]]
        robust = sum(run["robust"] for run in r["runs"])
        print(
            f"{name}: true average effect {r['true_average_effect']:.2f}, naive difference "
            f"{r['naive_difference']:.2f}, treated {r['treated_share']:.0%}"
        )
        print(
            f"  forest average effect over {len(est)} fits: {min(est):.2f} to {max(est):.2f}; "
            f"rows whose interval holds their true effect: {min(cov):.1%} to {max(cov):.1%}; "
            f"validate() robust in {robust} of {len(est)}"
        )
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "uplift.json"), "w") as f:
        json.dump(res, f, indent=2)


if __name__ == "__main__":
    main()
