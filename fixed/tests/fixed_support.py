"""Data and array helpers for the fixed module's tests."""
import numpy as np


def make_data(n=400, p=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, p))
    t = (rng.uniform(size=n) < 0.5).astype(float)
    y = X[:, 0] + t * (1.0 + (X[:, 0] > 0.5)) + rng.normal(scale=0.1, size=n)
    return X, t, y

