"""Example charts from fixed numbers shaped like the uplift data: the docs' gallery and the screenshots."""

from __future__ import annotations

import numpy as np

from orvanta import charts


def gallery() -> dict:
    """One chart of each kind, by kind."""
    rng = np.random.default_rng(7)
    tau = np.concatenate([rng.normal(6.0, 2.0, 1500), rng.normal(15.0, 3.0, 700)])
    q = np.arange(1, 101) / 100
    curve = 5.0 * (1 - q) ** 1.5
    x = np.linspace(0, 0.4, 41)
    bound = 9.2 - 60.0 * np.sqrt(np.outer(x, x / (1 - x)))
    k = (9.2 / 60.0) ** 2
    rv = (np.sqrt(k * k + 4 * k) - k) / 2  # where the bound reaches zero on the diagonal
    names = [
        "past_spend",
        "visits",
        "tenure_years",
        "age",
        "email_open_rate",
        "region",
        "discount_seeker",
        "days_since_last",
    ]
    return {
        "effect_distribution": charts.effect_distribution(tau, average=9.1, interval=(8.6, 9.6), unit="currency units"),
        "importance": charts.importance([0.08, 0.05, 0.03, 0.02, 0.25, 0.01, 0.41, 0.15], names),
        "effect_by_feature": charts.effect_by_feature(
            ["0 to 0.1", "0.1 to 0.2", "0.2 to 0.3", "0.3 to 0.45", "0.45 to 0.9"],
            [6.0, 7.1, 8.4, 9.6, 11.8],
            [5.1, 6.3, 7.4, 8.5, 10.2],
            [6.9, 7.9, 9.4, 10.7, 13.4],
            feature="email_open_rate",
            counts=[410, 400, 405, 395, 390],
            forest=[6.3, 7.3, 8.3, 9.4, 11.2],
        ),
        "toc": charts.toc(
            q,
            curve,
            curve - 0.8 * np.sqrt(q[::-1] + 0.1),
            curve + 0.8 * np.sqrt(q[::-1] + 0.1),
            estimate=1.9,
            stderr=0.3,
        ),
        "calibration": charts.calibration(
            [4.1, 6.5, 8.9, 12.0, 16.2],
            [4.5, 6.1, 9.4, 11.6, 16.9],
            [3.2, 4.9, 8.1, 10.1, 15.0],
            [5.8, 7.3, 10.7, 13.1, 18.8],
            subtitle="calibration test: mean prediction 1.01, differential 0.97",
        ),
        "placebo": charts.placebo(rng.normal(0, 0.4, 40), 9.1, pvalue=1 / 41),
        "sensitivity": charts.sensitivity(
            x, x, bound, robustness_value=rv, scenario=(0.05, 0.05, 6.12), value_name="Effect nearer zero"
        ),
        "targeting": charts.targeting(
            q[4::5],
            2.6 * np.sin(np.pi * q[4::5] * 0.8) - 1.5 * q[4::5],
            2.6 * np.sin(np.pi * q[4::5] * 0.8) - 1.5 * q[4::5] - 0.9 * np.sqrt(q[4::5]),
            2.6 * np.sin(np.pi * q[4::5] * 0.8) - 1.5 * q[4::5] + 0.9 * np.sqrt(q[4::5]),
            cost=10.0,
            unit="currency units",
        ),
        "policy_tree": charts.policy_tree(
            [2, 7, -1, -1, 6, -1, -1],
            [1.32, 29.7, 0, 0, 0, 0, 0],
            [1, 2, -1, -1, 5, -1, -1],
            [4, 3, -1, -1, 6, -1, -1],
            [-1, -1, 1, 0, -1, 0, 1],
            [3006, 411, 311, 100, 2595, 1673, 922],
            feature_names=names,
            action_names=["no coupon", "coupon"],
        ),
    }
