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


# Hypothesis: a quick profile by default, at least 2,000 examples under CI.
from hypothesis import HealthCheck, settings  # noqa: E402
import os  # noqa: E402

settings.register_profile("dev", max_examples=150, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("ci", max_examples=2000, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci" if os.environ.get("CI") == "true" else "dev"))
