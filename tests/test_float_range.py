"""Results near the float64 limit: exact where they can be represented, refused by name where they cannot."""

from __future__ import annotations

import math
import statistics
import warnings
from fractions import Fraction

import numpy as np
import pytest

import orvanta
from orvanta._trend import linear_trend
from orvanta.policy import policy_value, targeting_curve

BIG = np.array([[1e308, -1e308], [-1e308, 1e308], [5e307, 1.0], [1.7e308, -3e307]])


def _exact(values):
    """Mean and standard error of the mean in exact rational arithmetic, rounded once."""
    fractions = [v if isinstance(v, Fraction) else Fraction(float(v)) for v in values]
    # The variance is exact; its root is taken at 2**-2000 of it, which a float holds.
    sd = math.sqrt(float(statistics.variance(fractions) / 4**1000))
    return float(statistics.mean(fractions)), sd / math.sqrt(len(fractions)) * 2.0**1000


def _exact_diff(a, b):
    return [Fraction(float(x)) - Fraction(float(y)) for x, y in zip(a, b)]


@pytest.mark.parametrize("case", ["policy", "policy - baseline", "gain of treating everyone"])
def test_sums_past_the_float64_limit_give_the_exact_average(case):
    rows = np.arange(BIG.shape[0])
    actions = np.array([0, 1, 0, 0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no overflow warning may reach the caller
        if case == "policy":
            got = policy_value(actions, BIG)
            values = BIG[rows, actions]
        elif case == "policy - baseline":
            got = policy_value(actions, BIG, baseline=1)
            values = _exact_diff(BIG[rows, actions], BIG[:, 1])
        else:
            curve = targeting_curve(np.arange(4.0), BIG, fractions=[1.0])
            got = type("Gain", (), {"estimate": curve.gain[0], "stderr": curve.stderr[0]})
            values = _exact_diff(BIG[:, 1], BIG[:, 0])
    estimate, stderr = _exact(values)
    assert got.estimate == pytest.approx(estimate, rel=1e-14)
    assert got.stderr == pytest.approx(stderr, rel=1e-12)


@pytest.mark.parametrize(
    "call, what",
    [
        (lambda: policy_value([0, 0], np.array([[1e308, -1e308], [1e308, -1e308]]), baseline=1), "policy value"),
        (
            lambda: policy_value([0, 0], np.array([[1e308, -1e308], [-1e308, 1e308]]), baseline=1),
            "policy value's standard error",
        ),
        (lambda: targeting_curve([1.0, 0.0], np.array([[-1e308, 1e308], [-1e308, 1e308]])), "gain"),
        (lambda: targeting_curve([1.0, 0.0], np.array([1e308, 1e308]), cost=-1e308), "gain"),
    ],
)
def test_an_average_past_the_float64_limit_is_refused_naming_the_rewards(call, what):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=rf"the {what} lies beyond the float64 range .* the rewards are too large"):
            call()


def test_the_outcome_trend_of_columns_near_the_float64_limits_is_that_of_the_columns_rescaled():
    # The trend of y on standardised columns does not depend on a column's unit: a
    # column times 2**1000 or 2**-900 (exact) must give the bits of the column itself,
    # with no overflow warning, and a column near 1e300 must give the same fit.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    t = (rng.uniform(size=300) < 0.5).astype(float)
    y = X[:, 0] + 2.0 * X[:, 1] + t + rng.normal(size=300)
    huge = X.copy()
    huge[:, 1] *= 2.0**1000
    huge[:, 2] *= 2.0**-900  # and one that would vanish in its squares
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        for got, want in zip(linear_trend(huge, y), linear_trend(X, y)):
            assert np.array_equal(got, want)
        near = X.copy()
        near[:, 1] *= 1e300
        assert np.allclose(linear_trend(near, y)[0], linear_trend(X, y)[0], rtol=0, atol=1e-12)
        est = orvanta.CausalForest(n_estimators=20, random_state=0).fit(near, t, y)
    assert np.isfinite(est.ate().estimate)
