"""NaN in X split on natively (missing="split"), refused with missing="error"; forests of complete data unchanged."""

import pickle
from pathlib import Path

import numpy as np
import pytest

from orvanta import CausalForest, InstrumentalForest, MultiArmCausalForest, RegressionForest, _engine
from orvanta._plotting import feature_bins

DATA = Path(__file__).parent / "data"


def with_gaps(n=1500, seed=0, share=0.3):
    """x1 is NaN on a random share of rows and matters only through being NaN."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 3))
    gap = rng.uniform(size=n) < share
    X[gap, 1] = np.nan
    T = (rng.uniform(size=n) < 0.5).astype(float)
    y = X[:, 0] + T * (1.0 + 2.0 * gap) + rng.normal(scale=0.5, size=n)
    return X, T, y, gap


def test_a_feature_informative_only_through_missingness_is_found():
    X, T, y, gap = with_gaps()
    cf = CausalForest(n_estimators=100, random_state=0).fit(X, T, y)
    tau = cf.effect(X)
    assert tau[gap].mean() - tau[~gap].mean() > 1.2  # truth: 2
    assert np.argmax(cf.feature_importances_) == 1
    rf = RegressionForest(n_estimators=50, random_state=0).fit(X, 3.0 * gap + X[:, 0])
    pred = rf.predict(X)
    assert pred[gap].mean() - pred[~gap].mean() > 2.0  # truth: 3
    assert np.argmax(rf.feature_importances_) == 1


def brute_force_split(x, y, min_child):
    """(threshold, NaN goes left) of the best regression split, by the rule's definition:
    the largest sum over children of (sum y)^2 / n, thresholds ascending, NaN right before left."""
    nan = np.isnan(x)
    best, choice = np.sum(y) ** 2 / len(y), None
    for thr in np.unique(x[~nan])[:-1] if not nan.any() else np.unique(x[~nan]):
        for nan_left in (False,) if not nan.any() else (False, True):
            left = (x <= thr) | (nan & nan_left)
            nl, nr = left.sum(), (~left).sum()
            if nl < min_child or nr < min_child:
                continue
            gain = y[left].sum() ** 2 / nl + y[~left].sum() ** 2 / nr
            if gain > best:
                best, choice = gain, (thr, nan_left)
    return choice


@pytest.mark.parametrize("n", [60, 400])  # a small root is split without histograms
@pytest.mark.parametrize(
    "step, nan_y, complete",
    [
        (3.0, 5.0, False),
        (3.0, -5.0, False),
        (3.0, 1.5, False),
        (0.0, 5.0, False),  # best: every value left, NaN right
        (3.0, 0.0, True),
    ],
)
def test_nan_follows_the_split_it_learned(n, step, nan_y, complete):
    # One tree, one split, all rows on both sides: leaves are plain means.
    rng = np.random.default_rng(1)
    x = np.round(rng.uniform(size=n), 2)
    y = np.where(x > 0.5, step, 0.0) + rng.normal(scale=0.1, size=n)
    if not complete:
        x[: n // 5] = np.nan
        y[: n // 5] = nan_y + rng.normal(scale=0.1, size=n // 5)
    forest, _ = _engine.fit(
        "regression",
        x[:, None],
        y,
        n_trees=1,
        min_samples_leaf=1,
        mtry=1,
        sample_fraction=1.0,
        honest=False,
        honesty_fraction=0.5,
        max_depth=1,
        ci_group_size=1,
        seed=0,
        missing="split",
    )
    tree = forest.tree(0)
    thr, nan_left = brute_force_split(x, y, min_child=int(np.ceil(0.05 * n)))
    assert tree["feature"][0] == 0 and tree["threshold"][0] == thr
    nan = np.isnan(x)
    left = (x <= thr) | (nan & nan_left)
    if complete:  # no NaN in training: NaN goes to the child of more rows
        nan_left = left.sum() > (~left).sum()
    assert bool(tree["nan_left"][0]) == nan_left
    expected = y[left].mean() if nan_left else y[~left].mean()
    got = forest.predict(np.array([[np.nan]]), missing="split")
    np.testing.assert_allclose(got, [expected], rtol=1e-12)
    np.testing.assert_allclose(
        forest.predict(x[~nan, None], missing="split"),
        np.where(x[~nan] <= thr, y[left].mean(), y[~left].mean()),
        rtol=1e-12,
    )


def complete_data(n=400, seed=2):
    rng = np.random.default_rng(seed)
    X = np.round(rng.uniform(size=(n, 3)), 3)
    Z = (rng.uniform(size=n) < 0.5).astype(float)
    T = (rng.uniform(size=n) < 0.3 + 0.4 * Z).astype(float)
    y = X[:, 0] + T * (1 + X[:, 1]) + rng.normal(size=n)
    return X, T, y, Z


@pytest.mark.parametrize(
    "make, args",
    [
        (lambda m: RegressionForest(n_estimators=20, random_state=4, missing=m), lambda X, T, y, Z: (X, y)),
        (lambda m: CausalForest(n_estimators=20, random_state=4, missing=m), lambda X, T, y, Z: (X, T, y)),
        (lambda m: InstrumentalForest(n_estimators=20, random_state=4, missing=m), lambda X, T, y, Z: (X, T, y, Z)),
        (lambda m: MultiArmCausalForest(n_estimators=20, random_state=4, missing=m), lambda X, T, y, Z: (X, T, y)),
    ],
)
def test_complete_data_gives_the_same_forest_either_way(make, args):
    data = args(*complete_data())
    split, error = make("split").fit(*data), make("error").fit(*data)
    assert split._forest.to_bytes() == error._forest.to_bytes()
    # The compact format, with no missing-value routes stored.
    assert split._forest.to_bytes()[4:8] == (4).to_bytes(4, "little") and split._forest.to_bytes()[24] == 0
    for name in ("_y_model", "_t_model"):
        a, b = getattr(split, name, None), getattr(error, name, None)
        if a is not None:
            assert a._forest.to_bytes() == b._forest.to_bytes()


def fixture_data():
    # The rows the pickle in tests/data was fitted on, before NaN could be split on.
    rng = np.random.default_rng(3)
    n = 120
    X = np.round(rng.uniform(size=(n, 2)), 2)
    T = (rng.uniform(size=n) < 0.5).astype(float)
    y = np.round(X[:, 0] + T * (1 + X[:, 1]) + rng.normal(size=n), 3)
    return X, T, y


def test_forests_pickled_before_load_predict_and_refit_bit_for_bit():
    with open(DATA / "forests_byte_format1.pkl", "rb") as f:
        old = pickle.load(f)
    X, T, y = fixture_data()
    rf, cf = old["regression"], old["causal"]
    np.testing.assert_array_equal(rf.predict(old["X"]), old["regression_predict"])
    np.testing.assert_array_equal(cf.effect(old["X"]), old["causal_effect"])
    assert rf.missing == cf.missing == "error"  # they were fitted refusing NaN
    with pytest.raises(ValueError, match="X contains NaN at row 0, column 1"):
        cf.effect(np.array([[0.5, np.nan]]))
    # Today's default fit of the same rows grows the very same trees.
    new_rf = RegressionForest(n_estimators=4, min_samples_leaf=5, random_state=1).fit(X, y)
    new_cf = CausalForest(n_estimators=4, min_samples_leaf=5, random_state=2, orthogonalize=False).fit(X, T, y)
    assert new_rf._forest.to_bytes() == rf._forest.to_bytes()
    assert new_cf._forest.to_bytes() == cf._forest.to_bytes()


def test_pickle_keeps_the_learned_directions():
    X, T, y, gap = with_gaps(n=600, seed=5)
    cf = CausalForest(n_estimators=20, random_state=1).fit(X, T, y)
    blob = cf._forest.to_bytes()
    assert blob[4:8] == (4).to_bytes(4, "little") and blob[24] == 1  # the routes are stored
    back = pickle.loads(pickle.dumps(cf))
    assert back._forest.to_bytes() == blob
    np.testing.assert_array_equal(back.effect(X), cf.effect(X))
    np.testing.assert_array_equal(back.effect_interval(X)[0], cf.effect_interval(X)[0])
    # A truncated or altered direction byte is refused, not followed.
    with pytest.raises(ValueError, match="invalid forest bytes"):
        _engine.Forest.from_bytes(blob[:-3])


@pytest.mark.parametrize(
    "make, args",
    [
        (lambda **k: RegressionForest(n_estimators=4, **k), lambda X, T, y, Z: (X, y)),
        (lambda **k: CausalForest(n_estimators=4, **k), lambda X, T, y, Z: (X, T, y)),
        (lambda **k: InstrumentalForest(n_estimators=4, **k), lambda X, T, y, Z: (X, T, y, Z)),
        (lambda **k: MultiArmCausalForest(n_estimators=4, **k), lambda X, T, y, Z: (X, T, y)),
    ],
)
def test_refusals_name_X(make, args):
    X, T, y, Z = complete_data()
    nan_X, inf_X = X.copy(), X.copy()
    nan_X[3, 1], inf_X[5, 2] = np.nan, -np.inf
    with pytest.raises(ValueError, match=r'X contains NaN at row 3, column 1.*missing="split"'):
        make(missing="error").fit(*args(nan_X, T, y, Z))
    for missing in ("split", "error"):
        with pytest.raises(ValueError, match="X contains -infinity at row 5, column 2"):
            make(missing=missing).fit(*args(inf_X, T, y, Z))
    with pytest.raises(ValueError, match='missing must be "split" or "error", got \'drop\''):
        make(missing="drop").fit(*args(X, T, y, Z))
    fitted = make(missing="error").fit(*args(X, T, y, Z))
    predict = getattr(fitted, "effect", getattr(fitted, "predict", None))
    with pytest.raises(ValueError, match="X contains NaN at row 3, column 1"):
        predict(nan_X)
    fitted = make().fit(*args(nan_X, T, y, Z))
    assert np.isfinite(predict_of(fitted)(nan_X)).all()
    with pytest.raises(ValueError, match="X contains -infinity at row 5, column 2"):
        predict_of(fitted)(inf_X)


def predict_of(est):
    return est.effect if hasattr(est, "effect") else est.predict


def test_columns_all_nan():
    X, T, y, Z = complete_data()
    X[:, 2] = np.nan
    cf = CausalForest(n_estimators=20, random_state=0).fit(X, T, y)
    assert cf.feature_importances_[2] == 0.0
    assert np.isfinite(cf.effect(X)).all()
    # With no column to split on every tree is one leaf: the same estimate at every row.
    rf = RegressionForest(n_estimators=10, random_state=0).fit(X[:, 2:], y)
    pred = rf.predict(np.array([[np.nan], [0.3]]))
    assert pred[0] == pred[1] and np.isfinite(pred[0])


def test_a_subclass_without_the_parameter_inherits_it():
    sklearn_base = pytest.importorskip("sklearn.base")

    class Narrow(CausalForest):
        def __init__(self, n_estimators=500, *, random_state=None):
            self._store_params(locals())

    est = Narrow(n_estimators=4)
    assert est.get_params() == {"n_estimators": 4, "random_state": None, "missing": "split"}
    clone = sklearn_base.clone(Narrow(n_estimators=4, missing="error"))
    assert clone.missing == "error" and "missing='error'" in repr(clone)


def test_other_uses_of_X_with_nan():
    X, T, y, gap = with_gaps(n=600, seed=7)
    cf = CausalForest(n_estimators=20, random_state=0).fit(X, T, y)
    with pytest.raises(ValueError, match=r"best_linear_projection\(\) regresses on the training X, which holds NaN"):
        cf.best_linear_projection()
    assert cf.best_linear_projection(A=X[:, [0, 2]]).coef.shape == (3,)
    assert "best linear projection: best_linear_projection()" in str(cf.summary())
    # The chart of effects by feature puts the NaN rows in a bin of their own.
    codes, labels = feature_bins(np.array([0.2, np.nan, 0.1, 0.2, np.nan]), 10)
    assert labels == ["0.1", "0.2", "missing"] and codes.tolist() == [1, 2, 0, 1, 2]
    chart = cf.plot("effect_by_feature", feature=1)
    assert "missing" in chart.to_html()
