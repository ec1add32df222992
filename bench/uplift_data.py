"""A realistic confounded uplift data set: 20,000 customers, 8 features, a coupon campaign.

The campaign was targeted: big spenders and frequent visitors were more likely
to get the coupon, and they also spend more next month anyway. The true effect
of the coupon differs by customer and averages about 10.4 (currency units).
"""

import numpy as np

NAMES = [
    "past_spend",
    "visits",
    "tenure_years",
    "age",
    "email_open_rate",
    "region",
    "discount_seeker",
    "days_since_last",
]


def make_uplift(n=20_000, seed=2024):
    """Return X (n x 8), t (0/1), y (next month's spend), the true effects and the column names."""
    rng = np.random.default_rng(seed)
    spend = rng.lognormal(mean=4.0, sigma=0.6, size=n)  # last month's spend
    visits = rng.poisson(lam=1.0 + spend / 40.0)
    tenure = rng.uniform(0.0, 10.0, size=n)
    age = rng.uniform(18.0, 80.0, size=n)
    email = rng.beta(2.0, 5.0, size=n)
    region = rng.integers(0, 5, size=n).astype(float)
    seeker = (rng.uniform(size=n) < 0.35).astype(float)
    recency = rng.exponential(20.0, size=n)
    X = np.column_stack([spend, visits, tenure, age, email, region, seeker, recency])

    z_spend = (np.log(spend) - 4.0) / 0.6
    # Targeting: the marketing team sent coupons mostly to valuable customers.
    propensity = 1.0 / (1.0 + np.exp(-(-0.3 + 1.6 * z_spend + 0.15 * (visits - 3.0))))
    t = (rng.uniform(size=n) < propensity).astype(float)
    # Next month's spend follows last month's: the confounder.
    baseline = 0.35 * spend + 2.0 * visits + 0.5 * tenure - 0.05 * recency
    # Discount seekers and email readers respond more; the effect fades with recency.
    tau = 4.8 + 9.0 * seeker + 12.0 * email - 0.05 * recency
    y = baseline + t * tau + rng.normal(scale=10.0, size=n)
    return X, t, y, tau, NAMES
