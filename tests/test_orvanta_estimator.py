"""orvanta estimators: parameters, cloning, fitted checks and every input or parameter error."""

import subprocess
import sys

import numpy as np
import pytest

import orvanta
from orvanta import CausalForest, NotFittedError, RegressionForest

CAUSAL_PARAMS = [
    "ci_group_size",
    "honest",
    "honesty_fraction",
    "max_depth",
    "max_features",
    "max_samples",
    "min_samples_leaf",
    "missing",
    "n_estimators",
    "n_jobs",
    "orthogonalize",
    "outcome_trend",
    "random_state",
    "treatment",
    "tune",
    "verbose",
]
REGRESSION_PARAMS = [
    "honest",
    "max_features",
    "max_samples",
    "min_samples_leaf",
    "missing",
    "n_estimators",
    "n_jobs",
    "random_state",
    "tune",
    "verbose",
]


def test_version_and_surface():
    from importlib.metadata import version

    assert orvanta.__version__ == version("orvanta-causal")
    assert set(orvanta.__all__) >= {"CausalForest", "RegressionForest", "__version__"}


def test_import_loads_no_optional_library():
    code = "import sys, orvanta; print(sorted(m for m in ('pandas', 'polars', 'sklearn', 'dask') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


MULTI_ARM_PARAMS = sorted({*CAUSAL_PARAMS, "reference"} - {"treatment"})


@pytest.mark.parametrize(
    "cls, names",
    [
        (CausalForest, CAUSAL_PARAMS),
        (RegressionForest, REGRESSION_PARAMS),
        (orvanta.MultiArmCausalForest, MULTI_ARM_PARAMS),
    ],
)
def test_get_set_params(cls, names):
    est = cls()
    params = est.get_params()
    assert sorted(params) == names
    assert params["n_estimators"] == 500 and params["max_features"] is None
    # The signature: only n_estimators is positional.
    with pytest.raises(TypeError):
        cls(100, 5)
    assert est.set_params(n_estimators=10, min_samples_leaf=3) is est
    assert (est.n_estimators, est.min_samples_leaf) == (10, 3)
    with pytest.raises(ValueError, match="invalid parameter 'bogus'"):
        est.set_params(bogus=1)
    assert repr(cls(n_estimators=10, random_state=0)) == f"{cls.__name__}(n_estimators=10, random_state=0)"


def test_constructor_stores_arguments_unchanged():
    # Even invalid values: checking happens in fit, as scikit-learn expects.
    gen = np.random.default_rng(0)
    est = CausalForest(n_estimators=-3, max_features="bad", random_state=gen)
    assert est.n_estimators == -3 and est.max_features == "bad" and est.random_state is gen


def test_sklearn_clone_and_fitted_check():
    base = pytest.importorskip("sklearn.base")
    validation = pytest.importorskip("sklearn.utils.validation")
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(300, 3))
    T = rng.uniform(size=300) < 0.5
    y = X[:, 0] + T + rng.normal(size=300)
    est = CausalForest(n_estimators=20, min_samples_leaf=3, random_state=7)
    with pytest.raises(validation.NotFittedError):
        validation.check_is_fitted(est)
    est.fit(X, T, y)
    validation.check_is_fitted(est)
    copy = base.clone(est)
    assert type(copy) is CausalForest and copy.get_params() == est.get_params()
    assert not hasattr(copy, "n_features_in_")
    # A clone fitted on the same data with an integer seed reproduces the original.
    np.testing.assert_array_equal(copy.fit(X, T, y).effect(X), est.effect(X))
    rf = base.clone(RegressionForest(n_estimators=10, max_samples=0.8))
    assert rf.get_params()["max_samples"] == 0.8


@pytest.mark.parametrize(
    "call",
    [
        lambda: CausalForest().effect(np.zeros((2, 2))),
        lambda: CausalForest().effect_oob(),
        lambda: CausalForest().feature_importances_,
        lambda: RegressionForest().predict([[1.0]]),
        lambda: RegressionForest().predict_oob(),
    ],
)
def test_not_fitted(call):
    with pytest.raises(NotFittedError, match="not fitted"):
        call()
    # Like scikit-learn's, the error is both a ValueError and an AttributeError.
    assert issubclass(NotFittedError, ValueError) and issubclass(NotFittedError, AttributeError)


def _data(n=60, p=3, seed=1):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, p))
    T = (np.arange(n) % 2).astype(float)
    y = rng.normal(size=n)
    return X, T, y


def _with(array, index, value):
    out = np.array(array, dtype=object if isinstance(value, str) else float)
    out[index] = value
    return out


X0, T0, Y0 = _data()

# (parameters, X, T, y, message fragment): every error the estimator promises,
# raised before any tree is grown.
ERRORS = [
    ({"n_estimators": 0}, X0, T0, Y0, "n_estimators must be a positive multiple of ci_group_size=2"),
    ({"n_estimators": 5}, X0, T0, Y0, "n_estimators must be a positive multiple of ci_group_size=2"),
    ({"n_estimators": 4.0}, X0, T0, Y0, "n_estimators must be a positive multiple"),
    ({"n_estimators": True}, X0, T0, Y0, "n_estimators must be a positive multiple"),
    ({"ci_group_size": 0}, X0, T0, Y0, "ci_group_size must be an integer >= 1"),
    ({"min_samples_leaf": 0}, X0, T0, Y0, "min_samples_leaf must be an integer >= 1"),
    ({"max_features": 0}, X0, T0, Y0, "max_features must be"),
    ({"max_features": 4}, X0, T0, Y0, r"max_features must be in \[1, 3\]"),
    ({"max_features": 1.5}, X0, T0, Y0, r"max_features must be a number in \(0, 1\]"),
    ({"max_features": 0.0}, X0, T0, Y0, r"max_features must be a number in \(0, 1\]"),
    ({"max_features": "sqrt"}, X0, T0, Y0, "max_features must be None, an int"),
    ({"max_samples": 0}, X0, T0, Y0, r"max_samples must be a number in \(0, 1\]"),
    ({"max_samples": 1.2, "ci_group_size": 1}, X0, T0, Y0, r"max_samples must be a number in \(0, 1\]"),
    ({"max_samples": float("nan")}, X0, T0, Y0, r"max_samples must be a number in \(0, 1\]"),
    ({"max_samples": 0.6}, X0, T0, Y0, "max_samples must be <= 0.5 when ci_group_size >= 2"),
    ({"honesty_fraction": 0.0}, X0, T0, Y0, r"honesty_fraction must be a number in \(0, 1\)"),
    ({"honesty_fraction": 1.0}, X0, T0, Y0, r"honesty_fraction must be a number in \(0, 1\)"),
    ({"max_depth": 0}, X0, T0, Y0, "max_depth must be an integer >= 1"),
    ({"honest": "yes"}, X0, T0, Y0, "honest must be True or False"),
    ({"orthogonalize": 1}, X0, T0, Y0, "orthogonalize must be True or False"),
    ({"random_state": -1}, X0, T0, Y0, "random_state must be None, a non-negative int"),
    ({"random_state": "seed"}, X0, T0, Y0, "random_state must be None, a non-negative int"),
    ({"n_jobs": 0}, X0, T0, Y0, "n_jobs must be None or a non-zero integer"),
    ({"n_jobs": 1.5}, X0, T0, Y0, "n_jobs must be None or a non-zero integer"),
    ({"missing": "error"}, _with(X0, (3, 1), np.nan), T0, Y0, "X contains NaN at row 3, column 1"),
    ({}, _with(X0, (5, 2), -np.inf), T0, Y0, "X contains -infinity at row 5, column 2"),
    ({}, X0, T0, _with(Y0, 7, np.inf), "y contains infinity at row 7"),
    ({}, X0, _with(T0, 4, 2.0), Y0, "T must hold two arms, 0/1 or False/True; row 4 holds the value 2"),
    ({}, X0, _with(T0, 2, np.nan), Y0, "row 2 holds NaN"),
    ({}, X0, np.zeros(60), Y0, "only control .*effects are not identified"),
    ({}, X0, np.ones(60, dtype=bool), Y0, "only treated .*effects are not identified"),
    ({}, X0, T0[:-1], Y0, "X has 60 rows but T has 59"),
    ({}, X0, T0, Y0[:-2], "X has 60 rows but y has 58"),
    ({}, X0[:0], T0[:0], Y0[:0], "X has no rows"),
    ({}, X0[:, 0], T0, Y0, "X must be 2-D"),
    ({}, X0[:, :0], T0, Y0, "X has no columns"),
    ({}, _with(X0, (0, 0), "a"), T0, Y0, "X must hold real numbers"),
    ({}, X0 + 1j, T0, Y0, "X must hold real numbers, not values of dtype complex128"),
    ({}, X0, np.array(["a", "b"] * 30), Y0, "T must hold real numbers"),
    ({}, X0, T0, np.stack([Y0, Y0], axis=1), "y must be 1-D"),
    # The engine's limits, named by the estimator's parameters.
    ({"n_jobs": 10**6}, X0, T0, Y0, "n_jobs must be at most 65536"),
    ({"n_estimators": 2**30}, X0, T0, Y0, "n_estimators must be at most 16777216"),
    ({"ci_group_size": 2**20, "n_estimators": 2**20}, X0, T0, Y0, r"ci_group_size must be an integer in \[1, 65536\]"),
    ({"min_samples_leaf": 2**40}, X0, T0, Y0, r"min_samples_leaf must be an integer in \[1, 2147483648\]"),
    ({"max_depth": 2**40}, X0, T0, Y0, "max_depth must be None or at most 1073741824"),
    # An arm too small for the honest leaves: a tree draws 30 of the 60 rows and fills
    # its leaves from 15 (from 1 with honesty_fraction=0.999), a leaf needs 5 of each arm.
    ({}, X0, _with(np.zeros(60), 5, 1.0), Y0, r"T has 1 treated \(1\) rows, too few .* at least 20 rows"),
    ({}, X0, _with(np.ones(60), slice(0, 19), 0.0), Y0, r"T has 19 control \(0\) rows.* at least 20 rows"),
    ({"honesty_fraction": 0.999}, X0, T0, Y0, r"fills its leaves from 1 of them.* at least 300 rows"),
    (
        {"honest": False, "min_samples_leaf": 16},
        X0,
        T0,
        Y0,
        r"each arm needs at least 32 rows; lower min_samples_leaf, raise",
    ),
]


@pytest.mark.parametrize("params, X, T, y, match", ERRORS)
def test_causal_fit_errors(params, X, T, y, match):
    est = CausalForest(**{"n_estimators": 4, **params})
    with pytest.raises(ValueError, match=match):
        est.fit(X, T, y)
    assert not hasattr(est, "n_features_in_")


@pytest.mark.parametrize(
    "params, match",
    [
        ({"n_estimators": 0}, "n_estimators must be a positive multiple of ci_group_size=1"),
        ({"max_samples": 1.5}, r"max_samples must be a number in \(0, 1\]"),
        ({"min_samples_leaf": 0.5}, "min_samples_leaf must be an integer"),
    ],
)
def test_regression_fit_errors(params, match):
    with pytest.raises(ValueError, match=match):
        RegressionForest(**params).fit(X0, Y0)


def test_duplicate_column_names_refused():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(X0, columns=["a", "b", "a"])
    for fit in (
        lambda: CausalForest(n_estimators=4).fit(frame, T0, Y0),
        lambda: RegressionForest(n_estimators=4).fit(frame, Y0),
    ):
        with pytest.raises(ValueError, match=r"X has duplicate column names \['a'\]"):
            fit()


def test_pandas_missing_values_named():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"age": [1, 2, 3, 4], "income": pd.array([5, None, 7, 8], dtype="Int64")})
    with pytest.raises(ValueError, match=r"X contains NaN at row 1, column 1 \('income'\)"):
        CausalForest(n_estimators=2, missing="error").fit(frame, [0, 1, 0, 1], [1.0, 2.0, 3.0, 4.0])
