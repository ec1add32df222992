"""The benchmark data: a confounded design with a heterogeneous effect (Wager and Athey)."""

import numpy as np


def xi(u):
    return 1.0 + 1.0 / (1.0 + np.exp(-20.0 * (u - 1.0 / 3.0)))


def make(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, p))
    tau = xi(X[:, 0]) * xi(X[:, 1])
    # Treatment is more likely where x2 is high, and x2 also raises the outcome.
    propensity = 0.25 + 0.5 * X[:, 2]
    t = (rng.uniform(size=n) < propensity).astype(np.float64)
    y = 2.0 * X[:, 2] - 1.0 + tau * t + rng.normal(size=n)
    return X, t, y, tau
