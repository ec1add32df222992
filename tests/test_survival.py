"""Survival curves over forest weights against hand Kaplan-Meier, the out-of-bag weights, and the causal
survival forest on simulations with a closed-form effect."""

from __future__ import annotations

import numpy as np
import pytest

import orvanta
from orvanta import _engine


def kaplan_meier(time, event, at, weight=None):
    """The textbook product-limit estimate at the times `at`, one distinct time at a time."""
    weight = np.ones_like(time) if weight is None else weight
    out = []
    for t in at:
        s = 1.0
        for u in np.unique(time[(event == 1) & (time <= t)]):
            s *= 1.0 - weight[(time == u) & (event == 1)].sum() / weight[time >= u].sum()
        out.append(s)
    return np.array(out)


def censored_rows(n, seed, ties=False):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    t = rng.exponential(np.exp(-0.8 * X[:, 0]))
    c = rng.exponential(1.5, size=n)
    time = np.minimum(t, c)
    if ties:  # times rounded so that events and censorings share times
        time = np.round(time, 1)
    return X, time, (t <= c).astype(float)


# Few distinct times (added up by time) and more than 4096 (sorted by time): the engine's two ways.
@pytest.mark.parametrize("weighted, rows, ties", [(False, 120, True), (True, 120, True), (True, 5000, False)])
def test_one_leaf_is_the_plain_kaplan_meier_curve(weighted, rows, ties):
    X, time, event = censored_rows(rows, 0, ties=ties)
    weight = np.random.default_rng(1).uniform(0.5, 2.0, size=rows) if weighted else None
    sf = orvanta.SurvivalForest(1, min_samples_leaf=10**6, max_samples=1.0, honest=False, random_state=0)
    sf.fit(X, time, event, sample_weight=weight)
    at = np.array([0.0, 0.05, 0.1, 0.3, 0.7, 1.0, 2.5, 10.0])
    expected = kaplan_meier(time, event, at, weight)
    np.testing.assert_allclose(sf.predict(X[:3], times=at), np.tile(expected, (3, 1)), rtol=1e-12, atol=1e-14)
    # Times in any order answer column by column; by default at every event time.
    np.testing.assert_allclose(sf.predict(X[:1], times=at[::-1]), expected[None, ::-1], rtol=1e-12)
    np.testing.assert_array_equal(sf.failure_times_, np.unique(time[event == 1]))
    every = max(1, sf.failure_times_.size // 40)
    np.testing.assert_allclose(
        sf.predict(X[:1])[0][::every], kaplan_meier(time, event, sf.failure_times_[::every], weight), rtol=1e-12
    )


def test_curves_are_kaplan_meier_over_the_weights_of_each_leaf():
    # One tree without honesty: each row's curve is the product-limit curve of the rows in its leaf.
    X, time, event = censored_rows(400, 2, ties=True)
    sf = orvanta.SurvivalForest(1, min_samples_leaf=40, max_samples=1.0, honest=False, random_state=3)
    sf.fit(X, time, event)
    at = np.quantile(time, [0.1, 0.3, 0.5, 0.8])
    indptr, indices, values = sf._forest.weights(X[:20], n_threads=1, missing="error")
    curves = sf.predict(X[:20], times=at)
    leaves = set()
    for i in range(20):
        rows = indices[indptr[i] : indptr[i + 1]]
        np.testing.assert_allclose(values[indptr[i] : indptr[i + 1]], 1.0 / rows.size)
        np.testing.assert_allclose(curves[i], kaplan_meier(time[rows], event[rows], at), rtol=1e-12)
        leaves.add(tuple(rows))
    assert len(leaves) > 2  # the tree did split on the hazard


def test_out_of_bag_weights_leave_each_row_out_and_average_to_the_oob_prediction():
    # A regression forest that keeps its leaf rows: the out-of-bag weights applied to y are its
    # out-of-bag predictions, and no row ever weighs itself.
    rng = np.random.default_rng(4)
    X = rng.normal(size=(300, 3))
    y = X[:, 0] + rng.normal(size=300)
    settings = dict(
        n_trees=40,
        min_samples_leaf=5,
        mtry=3,
        sample_fraction=0.5,
        honest=True,
        honesty_fraction=0.5,
        max_depth=-1,
        ci_group_size=2,
        seed=9,
    )
    forest, oob = _engine.fit("regression", X, y, keep_leaf_rows=True, **settings)
    indptr, indices, values = forest.oob_weights(X, 9, 0.5, True, 0.5)
    rows = np.repeat(np.arange(300), np.diff(indptr))
    assert not np.any(indices == rows)
    mean = np.bincount(rows, weights=values * y[indices], minlength=300)
    has = np.diff(indptr) > 0
    np.testing.assert_allclose(mean[has], np.asarray(oob)[has], rtol=1e-10, atol=1e-12)
    assert np.array_equal(has, np.isfinite(oob))
    # The weights need the leaf rows, and the out-of-bag ones the training rows.
    plain, _ = _engine.fit("regression", X, y, **settings)
    with pytest.raises(ValueError, match="keep_leaf_rows"):
        plain.weights(X)
    with pytest.raises(ValueError, match="training rows"):
        forest.oob_weights(X[:10], 9, 0.5, True, 0.5)
    times = np.array([0.5])
    with pytest.raises(TypeError, match="sample_fraction"):
        forest.survival(X, np.abs(y), np.ones(300), times, seed=9)
    with pytest.raises(ValueError, match="rows"):
        forest.survival(X, np.abs(y)[:10], np.ones(10), times)
    with pytest.raises(ValueError, match="times"):
        forest.survival(X, np.abs(y), np.ones(300), np.array([np.nan]))


def test_merged_forests_take_their_parts_rows_one_after_another():
    # Forests grown on two sets of rows merge into one over both: the second part's leaf rows move
    # past the first's, and the forest weights are each part's, shared by its trees' count.
    X, time, event = censored_rows(600, 4, ties=True)
    parts, cut = [], 250
    for k, rows in enumerate((slice(0, cut), slice(cut, None))):
        # Without honesty every leaf holds rows, so that each tree counts in every row's weights.
        sf = orvanta.SurvivalForest(6 + 4 * k, honest=False, random_state=k)
        parts.append(sf.fit(X[rows], time[rows], event[rows])._forest)
    merged = _engine.merge(parts)
    at, n_new = np.quantile(time, [0.2, 0.5, 0.9]), 12
    expected = np.zeros((n_new, 600))
    for forest, offset in zip(parts, (0, cut)):
        indptr, indices, values = forest.weights(X[:n_new], n_threads=1, missing="error")
        for i in range(n_new):
            span = slice(indptr[i], indptr[i + 1])
            expected[i, offset + indices[span]] += values[span] * forest.n_trees / merged.n_trees
    indptr, indices, values = merged.weights(X[:n_new], n_threads=1, missing="error")
    got = np.zeros_like(expected)
    for i in range(n_new):
        got[i, indices[indptr[i] : indptr[i + 1]]] = values[indptr[i] : indptr[i + 1]]
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-15)
    curves = np.asarray(merged.survival(X[:n_new], time, event, at, n_threads=1, missing="error")).reshape(n_new, 3)
    for i in range(n_new):
        rows = expected[i] > 0
        np.testing.assert_allclose(curves[i], kaplan_meier(time[rows], event[rows], at, expected[i][rows]), rtol=1e-10)
    # A part that keeps no leaf rows: the merged forest keeps none, and its curves are refused.
    settings = dict(min_samples_leaf=5, mtry=3, sample_fraction=0.5, honest=True, honesty_fraction=0.5, max_depth=-1)
    plain, _ = _engine.fit("survival", X[:cut], time[:cut] - 0.5, n_trees=2, ci_group_size=1, seed=1, **settings)
    with pytest.raises(ValueError, match="keep_leaf_rows"):
        _engine.merge([parts[0], plain]).weights(X[:2])


def exponential_trial(n, seed, censor_max=3.0):
    """Exponential times with hazard exp(0.4 x0), cut to 0.3 of it by treatment where x2 > 0 and unchanged
    elsewhere, treatment more likely at high x1, uniform censoring: the RMST and the survival past h have
    closed forms."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    T = (rng.uniform(size=n) < 1 / (1 + np.exp(-0.5 * X[:, 1]))).astype(float)
    base = np.exp(0.4 * X[:, 0])
    ratio = np.where(X[:, 2] > 0, 0.3, 1.0)
    t = rng.exponential(1 / (base * np.where(T == 1, ratio, 1.0)))
    c = rng.uniform(0, censor_max, size=n) if censor_max else np.full(n, np.inf)
    return X, T, np.minimum(t, c), (t <= c).astype(float), base, ratio


def rmst(rate, h):
    return (1 - np.exp(-rate * h)) / rate


@pytest.mark.parametrize("target", ["rmst", "survival_probability"])
def test_known_effect_is_recovered_within_a_few_standard_errors(target):
    h = 1.2
    X, T, time, event, base, ratio = exponential_trial(6000, 5)
    if target == "rmst":
        truth = rmst(ratio * base, h) - rmst(base, h)
    else:
        truth = np.exp(-ratio * base * h) - np.exp(-base * h)
    est = orvanta.CausalSurvivalForest(200, horizon=h, target=target, random_state=0, n_jobs=2)
    est.fit(X, T, time, event)
    ate = est.ate()
    assert abs(ate.estimate - truth.mean()) < 3 * ate.stderr
    # The effects follow the truth's heterogeneity (an effect where x2 > 0, none elsewhere).
    tau = est.effect(X)
    assert np.corrcoef(tau, truth)[0, 1] > 0.6
    lo, hi = est.effect_interval(X)
    assert np.all(lo <= hi) and np.mean((lo <= truth) & (truth <= hi)) > 0.7


def test_without_censoring_the_rmst_effect_is_the_causal_forest_on_truncated_times():
    h = 1.0
    X, T, time, event, _, _ = exponential_trial(4000, 6, censor_max=None)
    assert event.all()
    est = orvanta.CausalSurvivalForest(200, horizon=h, random_state=0, n_jobs=2).fit(X, T, time, event)
    # With no censoring the transformed outcome is min(time, horizon) itself.
    np.testing.assert_allclose(est._training_rows().y, np.minimum(time, h), rtol=1e-12)
    cf = orvanta.CausalForest(200, random_state=0, n_jobs=2).fit(X, T, np.minimum(time, h))
    a, b = est.ate(), cf.ate()
    assert abs(a.estimate - b.estimate) < 2 * max(a.stderr, b.stderr)
    assert np.corrcoef(est.effect(X), cf.effect(X))[0, 1] > 0.8


@pytest.mark.parametrize(
    "change, message",
    [
        ({"time": lambda t: np.where(np.arange(t.size) == 3, -1.0, t)}, "time must be non-negative: row 3"),
        ({"time": lambda t: np.where(np.arange(t.size) == 2, np.nan, t)}, "time"),
        ({"event": lambda e: np.where(np.arange(e.size) == 5, 2.0, e)}, "event must be 0 .* row 5"),
        ({"event": lambda e: np.zeros_like(e)}, "event holds no events"),
        ({"horizon": 1e6}, "horizon=.* beyond the largest time"),
        ({"horizon": None}, "horizon is required"),
        ({"horizon": -1.0}, "horizon must be a positive"),
        ({"horizon": 1e-9}, "no event at or before horizon"),
        ({"target": "median"}, "target must be 'rmst' or 'survival_probability'"),
    ],
)
def test_bad_times_events_and_horizons_are_refused_by_name(change, message):
    X, T, time, event, _, _ = exponential_trial(300, 7)
    time = change.get("time", lambda v: v)(time)
    event = change.get("event", lambda v: v)(event)
    params = {"horizon": change.get("horizon", 1.0), "target": change.get("target", "rmst")}
    est = orvanta.CausalSurvivalForest(20, random_state=0, **params)
    with pytest.raises(ValueError, match=message):
        est.fit(X, T, time, event)
    assert not hasattr(est, "_forest")
    if "horizon" not in change and "target" not in change:
        with pytest.raises(ValueError, match=message):
            orvanta.SurvivalForest(10).fit(X, time, event)
