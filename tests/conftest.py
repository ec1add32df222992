"""Shared fixtures: small data sets and fitted models."""
import numpy as np
import pytest

import _orvanta


def make_data(n=400, p=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, p))
    t = (rng.uniform(size=n) < 0.5).astype(float)
    y = X[:, 0] + t * (1.0 + (X[:, 0] > 0.5)) + rng.normal(scale=0.1, size=n)
    return X, t, y


@pytest.fixture
def data():
    return make_data()


@pytest.fixture
def forest(data):
    X, t, y = data
    return _orvanta.create_model(X, t, y, feature_names=["a", "b", "c", "d"])


@pytest.fixture
def linear(data):
    X, t, y = data
    return _orvanta.create_model(X, t, y, method="linear")
