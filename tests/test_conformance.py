"""Every registered forest kind against the same contract: a kind gets these tests by being registered."""

from __future__ import annotations

import pickle
import warnings

import numpy as np
import pytest

import orvanta
from orvanta import _engine
from orvanta._kinds import REGISTRY

KINDS = sorted(REGISTRY)
N = 300
# What a kind's constructor needs besides the common settings.
SETTINGS = {"causal_survival": {"horizon": 1.0}}


def make(name, **params):
    spec = REGISTRY[name]
    cls = getattr(orvanta, spec.estimator)
    return cls(
        **{"n_estimators": 40, "random_state": 1, "n_jobs": 1, **spec.selected_by, **SETTINGS.get(name, {}), **params}
    )


def fit(name, seed=0, *, fit_kwargs=None, **params):
    args, kwargs = REGISTRY[name].sample(N, seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return make(name, **params).fit(*args, **kwargs, **(fit_kwargs or {})), args


def per_row(est, X):
    """Every per-row answer of a fitted forest, in one tuple, for bitwise comparison."""
    if REGISTRY[est._kind_name()].output == "prediction":
        return est.predict(X), est.predict_oob()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return est.effect(X), est.effect_oob(), est.effect_stderr(X), est.effect_stderr()


def averages(est):
    if REGISTRY[est._kind_name()].output == "prediction":
        return ()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        if REGISTRY[est._kind_name()].named_contrasts:
            found = [est.ate(est.arms_[c]) for c in est._spec().contrasts(est)]
        else:
            found = [est.ate()]
        return tuple((a.estimate, a.stderr) for a in found)


def same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(np.asarray(x), np.asarray(y))


@pytest.fixture(scope="module", params=KINDS)
def fitted(request):
    return request.param, *fit(request.param)


def test_registry_names_every_public_forest():
    # Each registered kind's engine kind exists, and each public forest has a kind.
    assert {REGISTRY[k].estimator for k in KINDS} == {
        "RegressionForest",
        "CausalForest",
        "MultiArmCausalForest",
        "InstrumentalForest",
        "SurvivalForest",
        "CausalSurvivalForest",
    }
    for name in KINDS:
        est = make(name)
        assert est._spec() is REGISTRY[name]
        assert sorted(est.get_params()) == sorted(REGISTRY[name].parameters)


def test_unit_weights_are_the_unweighted_forest(fitted):
    name, est, args = fitted
    X = args[0]
    weighted, _ = fit(name, fit_kwargs={"sample_weight": np.ones(N)})
    same(per_row(est, X), per_row(weighted, X))
    same(averages(est), averages(weighted))


def test_pickle_and_byte_form_round_trips(fitted):
    name, est, args = fitted
    X = args[0]
    back = pickle.loads(pickle.dumps(est))
    same(per_row(est, X)[:2], per_row(back, X)[:2])
    same(averages(est), averages(back))
    forest = _engine.Forest.from_bytes(est._forest.to_bytes())
    np.testing.assert_array_equal(
        forest.predict(X, n_threads=1, missing="split"), est._forest.predict(X, n_threads=1, missing="split")
    )
    assert str(forest.kind) == name


def test_merged_forests_hold_every_tree(fitted):
    name, est, args = fitted
    X = args[0]
    other, _ = fit(name, random_state=2)
    alone = _engine.merge([est._forest])
    np.testing.assert_array_equal(
        alone.predict(X, n_threads=1, missing="split"), est._forest.predict(X, n_threads=1, missing="split")
    )
    merged = _engine.merge([est._forest, other._forest])
    assert merged.n_trees == est._forest.n_trees + other._forest.n_trees and str(merged.kind) == name
    # The merged forest weighs the rows by all its trees' leaves: its answer is not the mean of
    # the two forests' answers, but close to it.
    both = (
        np.asarray(est._forest.predict(X, n_threads=1, missing="split"))
        + np.asarray(other._forest.predict(X, n_threads=1, missing="split"))
    ) / 2
    assert np.corrcoef(np.ravel(merged.predict(X, n_threads=1, missing="split")), np.ravel(both))[0, 1] > 0.9


def test_out_of_bag_follows_the_prediction(fitted):
    # Out of bag each row is predicted by the trees that did not draw it: close to the whole
    # forest's prediction at that row, but not the same.
    name, est, args = fitted
    X = args[0]
    rows = per_row(est, X)
    inside, oob = np.ravel(rows[0]), np.ravel(rows[1])
    ok = np.isfinite(oob)
    assert ok.mean() > 0.9
    assert np.corrcoef(inside[ok], oob[ok])[0, 1] > 0.6
    assert not np.array_equal(inside[ok], oob[ok])


def test_thread_counts_give_the_same_forest(fitted):
    name, est, args = fitted
    X = args[0]
    two, _ = fit(name, n_jobs=2)
    same(per_row(est, X), per_row(two, X))
    same(averages(est), averages(two))


def test_clone_and_params(fitted):
    base = pytest.importorskip("sklearn.base")
    name, est, _ = fitted
    twin = base.clone(est)
    assert twin.get_params() == est.get_params() and not hasattr(twin, "_forest")
    with pytest.raises(orvanta.NotFittedError):
        twin.feature_importances_


def test_unsupported_methods_say_so(fitted):
    name, est, args = fitted
    spec = REGISTRY[name]
    if spec.output == "prediction":
        with pytest.raises(ValueError, match="CausalForest"):
            est.plot("toc")
        return
    for method, feature in (
        (lambda: est.sensitivity(), "sensitivity"),
        (lambda: est.refute("placebo", n_simulations=1), "refute"),
    ):
        if feature not in spec.supports:
            with pytest.raises(NotImplementedError, match=type(est).__name__):
                method()
    for chart in ("toc", "calibration", "placebo", "sensitivity", "targeting"):
        if chart not in spec.charts:
            with pytest.raises(NotImplementedError, match=f"plot\\('{chart}'\\).*{type(est).__name__}"):
                est.plot(chart)


def test_forests_pickled_in_state_format_2_load_and_answer_as_before():
    # Written by the package as it was before the kinds kept their own state in a
    # record (state format 2, the loose attributes _y_model, _z, arms_, ...): one
    # forest of each kind on 60 rows with 4 trees, and their answers at the time.
    import pathlib

    with open(pathlib.Path(__file__).parent / "data" / "forests_state_format2.pkl", "rb") as f:
        old = pickle.load(f)
    X = old["X"]
    for name, est in old["forests"].items():
        expected = old[name]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            if name == "regression":
                got = {"per_row": est.predict(X), "oob": est.predict_oob()}
            else:
                # The instrumental forest's ate() of then is its target "all" now.
                a = est.ate("a") if name == "multi_arm" else est.ate("all") if name == "instrumental" else est.ate()
                got = {"per_row": est.effect(X), "oob": est.effect_oob(), "ate": (a.estimate, a.stderr)}
        for key, value in expected.items():
            np.testing.assert_array_equal(np.asarray(got[key]), np.asarray(value), err_msg=f"{name} {key}")
        again = pickle.loads(pickle.dumps(est))
        assert again.__getstate__()["_orvanta_state"] == 3 and "_kind_state" in again.__dict__
    multi = old["forests"]["multi_arm"]
    assert multi.arms_.tolist() == ["a", "b", "c"] and multi.reference_ == "c"
    assert old["forests"]["causal"]._kind_state.t_model is not None
