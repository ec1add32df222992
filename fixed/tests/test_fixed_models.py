"""create_model, the Model object, the linear model and InferenceResult."""

import gc
import sys

import numpy as np
import pytest
from fixed_support import make_data

import _orvanta

EMPTY = "Empty data: training or inference data cannot be empty"
INVALID = "Invalid data: input contains NaN or Infinity"


def raises(cls, message, fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    assert type(info.value) is cls, info.value
    assert info.value.args == (message,)


@pytest.mark.parametrize("method", ["Forest", "", "forest ", "tree", "línear", "linear\x00"])
def test_unknown_methods(data, method):
    raises(
        ValueError,
        f"Unknown method: {method}. Supported methods are 'forest', 'linear'",
        _orvanta.create_model,
        *data,
        method=method,
    )


def test_method_is_checked_before_training():
    X = np.empty((0, 3))
    raises(
        ValueError,
        "Unknown method: x. Supported methods are 'forest', 'linear'",
        _orvanta.create_model,
        X,
        np.array([2.0]),
        np.array([np.nan]),
        "x",
    )


def forest_cases():
    X, t, y = make_data(40, 3)
    nan_x = X.copy()
    nan_x[3, 1] = np.nan
    inf_y = y.copy()
    inf_y[-1] = -np.inf
    t2 = t.copy()
    t2[5] = 2.0
    t2[7] = 0.5
    t_half = t.copy()
    t_half[0] = 0.5
    t_neg = t.copy()
    t_neg[1] = -3.0
    t_eps = t.copy()
    t_eps[0] = 1.0000000000000002
    t_eps[1] = 1e-17
    t_far = t.copy()
    t_far[2] = 1.0000000000000004
    return [
        ((np.empty((0, 3)), t, y), ValueError, EMPTY),
        ((np.empty((5, 0)), np.full(5, np.nan), y), ValueError, EMPTY),
        ((nan_x, t2, y), ValueError, INVALID),
        ((X, t, inf_y), ValueError, INVALID),
        ((X, np.append(t, np.nan), y), ValueError, INVALID),  # longer vectors are scanned whole
        ((X, t2, y), ValueError, "Invalid treatment: treatment values must be binary (0 or 1), found 2"),
        ((X, t_half, y), ValueError, "Invalid treatment: treatment values must be binary (0 or 1), found 0.5"),
        ((X, t_neg, y), ValueError, "Invalid treatment: treatment values must be binary (0 or 1), found -3"),
        (
            (X, t_far, y),
            ValueError,
            "Invalid treatment: treatment values must be binary (0 or 1), found 1.0000000000000004",
        ),
        ((X, t[:3], y), ValueError, "Length mismatch: treatment has 3 values but features have 40 rows"),
        ((X, t, y[:39]), ValueError, "Length mismatch: outcome has 39 values but features have 40 rows"),
        ((X, t_eps, y), None, None),
        ((X, np.append(t, [0.0, 1.0]), np.append(y, [1.0, 2.0])), None, None),
    ]


@pytest.mark.parametrize("args,cls,message", forest_cases())
def test_forest_inputs(args, cls, message):
    if cls is None:
        assert isinstance(_orvanta.create_model(*args), _orvanta.Model)
    else:
        raises(cls, message, _orvanta.create_model, *args)
    # The linear model accepts whatever the forest refuses, except short outcomes.
    if len(args[2]) >= len(args[1]):
        assert isinstance(_orvanta.create_model(*args, method="linear"), _orvanta.Model)


def test_linear_short_outcome_is_a_length_mismatch():
    raises(
        ValueError,
        "Length mismatch: outcome has 2 values but treatment has 3 values",
        _orvanta.create_model,
        np.zeros((3, 1)),
        np.array([1.0, 0.0, 1.0]),
        np.array([1.0, 2.0]),
        "linear",
    )


LINEAR_CASES = [
    ([1, 0, 1, 0], [3, 1, 5, 1], 3.0),
    ([1, 1, 1], [1, 2, 3], 0.0),
    ([0, 0], [1, 2], 0.0),
    ([], [], 0.0),
    ([0.7, 2, 0.5, -1, np.nan], [10, 20, 1, 2, 3], 15.0 - 2.0),
    ([1, 0], [4, 1, 100, 100], 3.0),
    ([1, 0, 1], [np.nan, 1, 2], np.nan),
    ([1, 0], [np.inf, 1], np.inf),
]


@pytest.mark.parametrize("t,y,ate", LINEAR_CASES)
def test_linear_worked_cases(t, y, ate):
    t = np.array(t, dtype=float)
    y = np.array(y, dtype=float)
    X = np.zeros((len(t), 2))
    r = _orvanta.create_model(X, t, y, "linear").estimate_effects(np.ones((3, 4)))
    np.testing.assert_array_equal(r.predictions, np.full(3, ate))
    assert r.mean_effect == ate or (np.isnan(ate) and np.isnan(r.mean_effect))
    assert r.feature_importance == [0.0] * 4
    for lo, hi in r.confidence_intervals:
        assert (lo, hi) == (ate + (-0.1), ate + 0.1) or np.isnan(ate)


def test_linear_on_zero_rows(linear):
    r = linear.estimate_effects(np.empty((0, 4)))
    assert len(r.predictions) == 0 and r.confidence_intervals == []
    assert r.feature_importance == [0.0] * 4
    assert r.mean_effect == linear.estimate_effects(np.ones((1, 1))).mean_effect


def test_forest_on_zero_rows(forest):
    raises(ValueError, EMPTY, forest.estimate_effects, np.empty((0, 4)))


def test_inference_result_contracts(forest, data):
    X = data[0]
    r = forest.estimate_effects(X)
    assert r.predictions is r.predictions
    p = r.predictions
    assert p.dtype == np.float64 and p.flags.c_contiguous and p.flags.writeable and p.flags.owndata
    assert p.shape == (len(X),)
    assert r.confidence_intervals is not r.confidence_intervals
    assert r.feature_importance is not r.feature_importance
    ci = r.confidence_intervals
    assert len(ci) == len(X) and all(type(c) is tuple and len(c) == 2 for c in ci)
    assert all(type(v) is float for c in ci for v in c)
    for (lo, hi), v in zip(ci, p):
        assert lo == v + (-0.1) and hi == v + 0.1
    ci.clear()
    assert len(r.confidence_intervals) == len(X)
    total = 0.0
    for v in p.tolist():  # in order, uncompensated (sum() compensates from 3.12 on)
        total += v
    assert r.mean_effect == total / len(p)
    imp = r.feature_importance
    assert len(imp) == 4 and abs(sum(imp) - 1.0) < 1e-12
    # Predicting twice gives identical answers; results outlive the model.
    np.testing.assert_array_equal(forest.estimate_effects(X).predictions, p)
    del forest
    gc.collect()
    assert "Average Treatment Effect" in r.summary()


def test_forest_finds_a_localised_effect():
    rng = np.random.default_rng(1)
    n = 4000
    X = rng.uniform(size=(n, 3))
    t = (rng.uniform(size=n) < 0.5).astype(float)
    y = rng.normal(scale=0.1, size=n) + 2.0 * t * (X[:, 0] > 0.5)
    m = _orvanta.create_model(X, t, y)
    grid = np.array([[0.1, 0.5, 0.5], [0.9, 0.5, 0.5]])
    low, high = m.estimate_effects(grid).predictions
    # Ten unseeded trees of depth five: over 300 fits the worst miss was 0.46,
    # so a bound of 1 tells "found the step" from "did not" without flaking.
    assert abs(low) < 1.0 and abs(high - 2.0) < 1.0
    assert m.estimate_effects(X).feature_importance[0] > 0.5


def test_small_data_gives_single_leaves():
    X, t, y = make_data(19, 3)
    r = _orvanta.create_model(X, t, y).estimate_effects(X)
    assert r.feature_importance == [0.0, 0.0, 0.0]
    assert len(set(r.predictions.tolist())) == 1


def test_all_treated_gives_zero_effects():
    X, _, y = make_data(200, 3)
    r = _orvanta.create_model(X, np.ones(200), y).estimate_effects(X)
    assert set(r.predictions.tolist()) == {0.0}
    assert r.feature_importance == [0.0, 0.0, 0.0]


def test_prediction_matrix_columns():
    X, t, y = make_data(400, 3)
    m = _orvanta.create_model(X, t, y)
    wide = np.hstack([X, np.full((400, 2), np.nan)])
    np.testing.assert_array_equal(m.estimate_effects(wide).predictions, m.estimate_effects(X).predictions)
    with pytest.raises(ValueError, match=r"^Missing feature data: feature index \d out of bounds$"):
        m.estimate_effects(np.zeros((5, 0)))
    odd = np.array([[np.nan, np.nan, np.nan], [np.inf, np.inf, np.inf], [-np.inf, -np.inf, -np.inf]])
    assert np.isfinite(m.estimate_effects(odd).predictions).all()


def test_names_kept_unchanged(data):
    for names in (["only"], ["a", "b", "c", "d", "e", "f"], ["é", "ü"], [""]):
        r = _orvanta.create_model(*data, feature_names=names).estimate_effects(data[0])
        assert r.to_dict()["data"]["labels"] == names


def test_two_fits_differ(data):
    X = data[0]
    a = _orvanta.create_model(*data).estimate_effects(X).predictions
    b = _orvanta.create_model(*data).estimate_effects(X).predictions
    assert not np.array_equal(a, b)


def test_arrays_are_kept_not_copied(data):
    X, t, y = (a.copy() for a in data)
    before = [sys.getrefcount(a) for a in (X, t, y)]
    m = _orvanta.create_model(X, t, y, method="linear")
    assert [sys.getrefcount(a) for a in (X, t, y)] == [b + 1 for b in before]
    m2 = _orvanta.create_model(X, t, y, method="linear")
    assert [sys.getrefcount(a) for a in (X, t, y)] == [b + 2 for b in before]
    del m, m2
    assert [sys.getrefcount(a) for a in (X, t, y)] == before
    for bad in ("nope", "forest"):
        try:
            _orvanta.create_model(X, np.full_like(t, 3.0), y, bad)
        except ValueError:
            pass
    assert [sys.getrefcount(a) for a in (X, t, y)] == before


def test_model_keeps_arrays_alive_and_sees_changes():
    X, t, y = make_data(300, 3)
    import weakref

    class Tracked(np.ndarray):
        pass

    Xs = X.view(Tracked)
    ref = weakref.ref(Xs)
    m = _orvanta.create_model(Xs, t, y)
    del Xs
    gc.collect()
    assert ref() is not None
    fresh = X.copy()
    before = m.estimate_effects(fresh).predictions.copy()
    assert _orvanta.plot_model(m, "effect_dist")["data"]["counts"][0] < 300
    ref()[:] = np.nan  # the fitted forest keeps what it learned...
    np.testing.assert_array_equal(m.estimate_effects(fresh).predictions, before)
    # ...while readers of the kept matrix see the new values (NaN goes right everywhere).
    assert _orvanta.plot_model(m, "effect_dist")["data"]["counts"] == [300] + [0] * 9
    del m
    gc.collect()
    assert ref() is None


def variants(a):
    """Views of the same logical data laid out differently in memory."""
    out = {"c": np.ascontiguousarray(a), "fortran": np.asfortranarray(a)}
    rev = np.ascontiguousarray(a[::-1])
    out["negative"] = rev[::-1]
    big = np.zeros((2,) + a.shape)
    big[1] = a
    out["slice"] = big[1]
    ro = a.copy()
    ro.flags.writeable = False
    out["readonly"] = ro
    rec = np.zeros(a.shape, dtype=[("pad", "u1"), ("v", "<f8")])
    rec["v"] = a
    out["structured"] = rec["v"]
    raw = np.zeros(a.size * 8 + 1, dtype=np.uint8)[1:].view(np.float64).reshape(a.shape)
    raw[...] = a
    out["misaligned"] = raw
    if a.ndim == 2:
        out["strided"] = np.repeat(a, 2, axis=1)[:, ::2]
        out["neg_cols"] = np.ascontiguousarray(a[:, ::-1])[:, ::-1]
    return out


@pytest.mark.parametrize("kind", list(variants(np.zeros((2, 2)))))
def test_views_read_like_contiguous_copies(kind):
    X, t, y = make_data(300, 3)
    m = _orvanta.create_model(X, t, y)
    want = m.estimate_effects(X).predictions
    view = variants(X)[kind]
    assert np.array_equal(view, X)
    np.testing.assert_array_equal(m.estimate_effects(view).predictions, want)
    if kind in variants(t):
        lin = _orvanta.create_model(X, variants(t)[kind], variants(y)[kind], "linear")
        ref = _orvanta.create_model(X, t, y, "linear")
        assert lin.estimate_effects(X).mean_effect == ref.estimate_effects(X).mean_effect
    # The forest's checks read the view in logical order.
    bad_t = t.copy()
    bad_t[5] = 3.0
    bad_t[-5] = 2.0
    if kind in variants(bad_t):
        with pytest.raises(ValueError, match="found 3$"):
            _orvanta.create_model(variants(X)[kind], variants(bad_t)[kind], y)


def test_zero_strides():
    X, t, y = make_data(300, 3)
    m = _orvanta.create_model(X, t, y)
    row = X[7]
    b = np.broadcast_to(row, (50, 3))
    np.testing.assert_array_equal(
        m.estimate_effects(b).predictions, m.estimate_effects(np.ascontiguousarray(b)).predictions
    )
    lin = _orvanta.create_model(
        np.broadcast_to(row, (300, 3)), np.broadcast_to(1.0, (300,)), np.broadcast_to(2.0, (300,)), "linear"
    )
    assert lin.estimate_effects(X).mean_effect == 0.0
    with pytest.raises(ValueError, match="found 2$"):
        _orvanta.create_model(X, np.broadcast_to(2.0, (300,)), y)
