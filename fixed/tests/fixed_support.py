"""Data and array helpers for the fixed module's tests."""

import numpy as np


def make_data(n=400, p=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, p))
    t = (rng.uniform(size=n) < 0.5).astype(float)
    y = X[:, 0] + t * (1.0 + (X[:, 0] > 0.5)) + rng.normal(scale=0.1, size=n)
    return X, t, y


def relayout(a, shape=None, dtype=None, fortran=False):
    """Gives the array object `a` itself another shape, element type or memory order over the same bytes.

    What assigning `a.shape`, `a.dtype` or `a.strides` did, which NumPy deprecates:
    the pickling protocol's in-place restore, so that a model or result holding
    `a` sees the change. `fortran` lays the bytes out column by column."""
    shape = a.shape if shape is None else shape
    dtype = a.dtype if dtype is None else np.dtype(dtype)
    a.__setstate__((1, shape, dtype, fortran, a.tobytes(order="A")))
