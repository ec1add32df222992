"""score(), tune= and cross_val_score: R-loss against NumPy, reproducible tuning, folds against KFold."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

import orvanta
from orvanta import (
    CausalForest,
    CausalSurvivalForest,
    InstrumentalForest,
    MultiArmCausalForest,
    RegressionForest,
    SurvivalForest,
)


def _binary(n=800, seed=0, p=4):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    T = (rng.uniform(size=n) < 1 / (1 + np.exp(-X[:, 1]))).astype(float)
    tau = 1 + X[:, 0]
    y = X[:, 1] + 0.5 * X[:, 2] + T * tau + rng.normal(size=n)
    return X, T, y, tau


def _numpy_r_loss(y, m, t, e, tau, w=None):
    r = (y - m) - (t - e) * tau
    keep = np.isfinite(r)
    w = np.ones_like(r) if w is None else w
    return np.sum(w[keep] * r[keep] ** 2) / np.sum(w[keep])


@pytest.mark.parametrize("treatment", ["binary", "continuous"])
def test_training_score_is_minus_the_out_of_bag_r_loss(treatment):
    X, T, y, _ = _binary()
    if treatment == "continuous":
        T = X[:, 1] + np.random.default_rng(1).normal(size=T.shape[0])
    est = CausalForest(100, random_state=0, treatment=treatment).fit(X, T, y)
    want = _numpy_r_loss(y, est.y_hat_, T, est.t_hat_, est.effect_oob())
    assert est.score() == pytest.approx(-want, rel=1e-12)


@pytest.mark.parametrize("trend", [None, "linear"])
def test_held_out_score_uses_the_nuisance_models_there(trend):
    X, T, y, _ = _binary(1200)
    train, test = slice(0, 900), slice(900, None)
    est = CausalForest(100, random_state=0, outcome_trend=trend).fit(X[train], T[train], y[train])
    record = est._kind_state
    m = record.y_model.predict(X[test])
    if trend == "linear":
        # The outcome model learns what an ordinary least-squares line of y on X leaves.
        design = np.column_stack([np.ones(900), X[train]])
        beta = np.linalg.lstsq(design, y[train], rcond=None)[0]
        m = m + np.column_stack([np.ones(300), X[test]]) @ beta
    e = record.t_model.predict(X[test])
    want = _numpy_r_loss(y[test], m, T[test], e, est.effect(X[test]))
    assert est.score(X[test], T[test], y[test]) == pytest.approx(-want, rel=1e-9)
    w = np.random.default_rng(2).uniform(0.5, 2, 300)
    want_w = _numpy_r_loss(y[test], m, T[test], e, est.effect(X[test]), w)
    assert est.score(X[test], T[test], y[test], sample_weight=w) == pytest.approx(-want_w, rel=1e-9)


def test_held_out_score_without_orthogonalizing_uses_the_training_means():
    X, T, y, _ = _binary()
    est = CausalForest(100, random_state=0, orthogonalize=False).fit(X[:600], T[:600], y[:600])
    want = _numpy_r_loss(y[600:], y[:600].mean(), T[600:], T[:600].mean(), est.effect(X[600:]))
    assert est.score(X[600:], T[600:], y[600:]) == pytest.approx(-want, rel=1e-9)


def test_multi_arm_score_has_a_treatment_residual_per_arm():
    rng = np.random.default_rng(3)
    n = 900
    X = rng.normal(size=(n, 3))
    T = rng.choice(["a", "b", "c"], size=n)
    y = X[:, 0] + (T == "b") * 1.0 + (T == "c") * (1 + X[:, 1]) + rng.normal(size=n)
    est = MultiArmCausalForest(100, random_state=0).fit(X, T, y)
    arms = list(est.arms_)
    ref = arms.index(est.reference_)
    others = [j for j in range(len(arms)) if j != ref]
    onehot = (T[:, None] == np.asarray(arms)[None, :]).astype(float)
    resid_t = onehot[:, others] - est.t_hat_[:, others]
    r = (y - est.y_hat_) - np.sum(resid_t * est.effect_oob(), axis=1)
    keep = np.isfinite(r)
    assert est.score() == pytest.approx(-np.mean(r[keep] ** 2), rel=1e-12)
    with pytest.raises(ValueError, match="does not keep"):
        est.score(X, T, y)


def test_instrumental_score_is_smaller_at_the_truth():
    # The loss uses the instrumented part of T's residual: a forest of the true
    # effect loses less than one shrunk to zero, although T is confounded.
    est = InstrumentalForest(100, random_state=0)
    rng = np.random.default_rng(4)
    n = 2000
    X = rng.normal(size=(n, 3))
    Z = (rng.uniform(size=n) < 0.5).astype(float)
    hidden = rng.normal(size=n)
    T = (0.8 * Z + 0.5 * hidden > 0.4).astype(float)
    y = T * 2.0 + 2 * hidden + rng.normal(size=n)
    est.fit(X, T, y, Z)
    assert np.isfinite(est.score())
    from orvanta._tuning import r_loss, r_residuals

    y_res, t_res = r_residuals("instrumental", est._training_rows(), est._kind_state, None)
    truth, zero, confounded = (r_loss(y_res, t_res, np.full(n, v), None) for v in (2.0, 0.0, 4.0))
    assert truth < zero and truth < confounded


def test_score_argument_errors():
    X, T, y, _ = _binary(300)
    est = CausalForest(50, random_state=0).fit(X, T, y)
    with pytest.raises(ValueError, match="together"):
        est.score(X, T)
    with pytest.raises(ValueError, match="sample_weight"):
        est.score(sample_weight=np.ones(300))
    with pytest.raises(ValueError, match="columns|features"):
        est.score(X[:, :3], T, y)
    given = CausalForest(50, random_state=0).fit(X, T, y, y_hat=np.zeros(300), t_hat=np.full(300, 0.5))
    with pytest.raises(ValueError, match="y_hat or t_hat"):
        given.score(X, T, y)
    with pytest.raises(orvanta.NotFittedError):
        CausalForest().score()


def test_regression_score_is_r_squared():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(500, 3))
    y = X[:, 0] + rng.normal(size=500)
    rf = RegressionForest(50, random_state=0).fit(X, y)
    pred = rf.predict(X)
    assert rf.score(X, y) == pytest.approx(1 - np.sum((y - pred) ** 2) / np.sum((y - y.mean()) ** 2))


# ---------------------------------------------------------------------------- tuning

RANGES = {
    "min_samples_leaf": (1, 64),
    "max_samples": (0.05, 0.5),
    "max_features": (1, 4),
    "honesty_fraction": (0.5, 0.8),
}


def test_tuned_fit_is_reproducible_and_within_the_grid():
    X, T, y, _ = _binary(1000)
    a = CausalForest(100, random_state=3, tune="all").fit(X, T, y)
    b = CausalForest(100, random_state=3, tune="all").fit(X, T, y)
    assert a.tuned_params_ == b.tuned_params_
    np.testing.assert_array_equal(a.effect(X[:50]), b.effect(X[:50]))
    assert set(a.tuned_params_) == set(RANGES)
    for name, value in a.tuned_params_.items():
        if value == CausalForest().get_params()[name]:
            continue  # the given setting won
        lo, hi = RANGES[name]
        assert lo <= value <= hi, name
    # The constructor's parameters are unchanged; the fitted forest reads the tuned ones.
    assert a.get_params()["tune"] == "all" and a.get_params()["min_samples_leaf"] == 5
    assert a._fitted_params["min_samples_leaf"] == a.tuned_params_["min_samples_leaf"]
    assert a._fitted_params["tune"] is None
    # A forest with the tuned settings given is the tuned forest, tree for tree.
    c = CausalForest(100, random_state=3, **a.tuned_params_).fit(X, T, y)
    np.testing.assert_array_equal(a.effect(X[:50]), c.effect(X[:50]))
    # An untuned refit drops the record.
    a.set_params(tune=None).fit(X, T, y)
    assert not hasattr(a, "tuned_params_")


def _censored(X, T):
    """Exponential event times whose hazard rises with x0 and falls under treatment, uniform censoring."""
    rng = np.random.default_rng(11)
    t = rng.exponential(np.exp(-0.7 * X[:, 0] + 0.5 * T))
    c = rng.uniform(0, 3, size=X.shape[0])
    return np.minimum(t, c), (t <= c).astype(float)


@pytest.mark.parametrize(
    "cls, args, kwargs",
    [
        (RegressionForest, lambda X, T, y: (X, y), {}),
        (MultiArmCausalForest, lambda X, T, y: (X, np.where(T > 0, "t", "c"), y), {}),
        (InstrumentalForest, lambda X, T, y: (X, T, y, (X[:, 1] > 0).astype(float)), {}),
        (CausalForest, lambda X, T, y: (X, X[:, 1] + T, y), {"treatment": "continuous"}),
        (SurvivalForest, lambda X, T, y: (X, *_censored(X, T)), {}),
        (CausalSurvivalForest, lambda X, T, y: (X, T, *_censored(X, T)), {"horizon": 1.0}),
    ],
)
def test_every_kind_tunes_the_settings_it_names(cls, args, kwargs):
    X, T, y, _ = _binary(600)
    est = cls(50, random_state=0, tune=["min_samples_leaf", "max_samples"], **kwargs).fit(*args(X, T, y))
    assert set(est.tuned_params_) == {"min_samples_leaf", "max_samples"}
    assert est._fitted_params["max_samples"] == est.tuned_params_["max_samples"]
    # The tuned forest is the forest grown with the settings it chose.
    given = cls(50, random_state=0, **kwargs, **est.tuned_params_).fit(*args(X, T, y))
    assert est._forest.to_bytes() == given._forest.to_bytes()


def _graf_brier(time, event, grid, curves):
    """The inverse-censoring-weighted Brier score of Graf et al. (1999), row by row, with a textbook
    Kaplan-Meier curve G of the censoring (floored at 0.05; at a tie the event comes first)."""

    def G(t, before):
        g = 1.0
        for u in np.unique(time[event == 0]):
            if u < t or (u == t and not before):
                g *= 1.0 - np.sum((time == u) & (event == 0)) / np.sum(time >= u)
        return max(g, 0.05)

    out = np.zeros(time.shape[0])
    for i in range(time.shape[0]):
        for k, t in enumerate(grid):
            if time[i] > t:
                out[i] += (1.0 - curves[i, k]) ** 2 / G(t, before=False)
            elif event[i] == 1:
                out[i] += curves[i, k] ** 2 / G(time[i], before=True)
    return out / grid.shape[0]


def test_survival_loss_is_the_inverse_censoring_weighted_brier_score():
    from orvanta._tuning import BRIER_LEVELS, brier_rows, brier_terms

    rng = np.random.default_rng(2)
    n = 60
    time = np.round(rng.exponential(1.0, n), 1)  # ties between events and censorings
    event = (rng.uniform(size=n) < 0.6).astype(float)
    grid, targets, weights = brier_terms(time, event, None)
    np.testing.assert_array_equal(grid, np.unique(np.quantile(time[event == 1], BRIER_LEVELS)))
    curves = rng.uniform(size=(n, grid.shape[0]))
    np.testing.assert_allclose(brier_rows(curves, targets, weights), _graf_brier(time, event, grid, curves), rtol=1e-12)


@pytest.mark.parametrize("seed", [0, 1])
def test_survival_tuning_leaves_leaves_of_one_row(seed):
    # Curves from leaves of one row are far noisier than the data needs: the search takes larger
    # leaves, and the curves get closer to the true ones.
    rng = np.random.default_rng(seed)
    n = 2000
    X = rng.normal(size=(n, 4))
    rate = np.exp(0.8 * X[:, 0])
    t, c = rng.exponential(1 / rate), rng.uniform(0, 3, size=n)
    time, event = np.minimum(t, c), (t <= c).astype(float)
    at = np.array([0.25, 0.5, 1.0])
    truth = np.exp(-rate[:, None] * at[None, :])
    given = SurvivalForest(200, random_state=seed, min_samples_leaf=1).fit(X, time, event)
    tuned = SurvivalForest(200, random_state=seed, min_samples_leaf=1, tune="all").fit(X, time, event)
    assert tuned.tuned_params_["min_samples_leaf"] > 1
    error = [np.sqrt(np.mean((est.predict(X, times=at) - truth) ** 2)) for est in (given, tuned)]
    assert error[1] < 0.8 * error[0]


def test_tune_errors_and_verbose(capfd):
    X, T, y, _ = _binary(300)
    for bad in ("some", ["min_samples_leaf", "min_samples_leaf"], ["depth"], [], 1):
        with pytest.raises(ValueError, match="tune must be"):
            CausalForest(tune=bad).fit(X, T, y)
    with pytest.raises(ValueError, match="honesty_fraction"):
        RegressionForest(tune=["honesty_fraction"]).fit(X, y)
    CausalForest(50, random_state=0, tune=["min_samples_leaf"], verbose=1).fit(X, T, y)
    err = capfd.readouterr().err
    assert "tuning: " in err and "chose {'min_samples_leaf'" in err


def test_tuned_forest_pickles():
    import pickle

    X, T, y, _ = _binary(400)
    est = CausalForest(50, random_state=0, tune="all").fit(X, T, y)
    back = pickle.loads(pickle.dumps(est))
    assert back.tuned_params_ == est.tuned_params_
    np.testing.assert_array_equal(back.effect(X[:20]), est.effect(X[:20]))


# ---------------------------------------------------------------------------- cross-validation


def test_cross_val_score_is_the_kfold_loop():
    KFold = pytest.importorskip("sklearn.model_selection").KFold

    X, T, y, _ = _binary(600)
    est = CausalForest(50, random_state=0, min_samples_leaf=10)
    got = orvanta.cross_val_score(est, X, T, y, cv=3)
    want = []
    for train, test in KFold(3).split(X):
        fold = CausalForest(50, random_state=0, min_samples_leaf=10).fit(X[train], T[train], y[train])
        want.append(fold.score(X[test], T[test], y[test]))
    np.testing.assert_array_equal(got, want)
    assert not hasattr(est, "n_features_in_")  # the estimator passed is left unfitted
    shuffled = orvanta.cross_val_score(est, X, T, y, cv=3, random_state=1)
    assert shuffled.shape == (3,) and not np.array_equal(shuffled, got)
    with pytest.raises(ValueError, match="cv must be"):
        orvanta.cross_val_score(est, X, T, y, cv=1)


def test_cross_val_score_splits_a_dataframe_by_position():
    pd = pytest.importorskip("pandas")
    X, T, y, _ = _binary(400)
    frame = pd.DataFrame(X, columns=list("abcd"), index=np.arange(400)[::-1])
    est = CausalForest(50, random_state=0)
    # Pandas inputs pair with X's rows by index label, so T carries X's index.
    np.testing.assert_allclose(
        orvanta.cross_val_score(est, frame, pd.Series(T, index=frame.index), y, cv=2),
        orvanta.cross_val_score(est, X, T, y, cv=2),
        rtol=1e-12,
    )


# ---------------------------------------------------------------------------- scikit-learn's NotFittedError


@pytest.mark.parametrize("order", ["sklearn first", "orvanta first"])
def test_not_fitted_error_is_sklearns_once_sklearn_is_imported(order):
    pytest.importorskip("sklearn")
    first, second = (
        ("import sklearn.exceptions", "import orvanta")
        if order == "sklearn first"
        else ("import orvanta", "import sklearn.exceptions")
    )
    code = (
        f"{first}; {second}\n"
        "try:\n    orvanta.CausalForest().effect([[0.0]])\n"
        "except sklearn.exceptions.NotFittedError as exc:\n"
        "    assert isinstance(exc, orvanta.NotFittedError) and isinstance(exc, ValueError)\n"
        "    print('caught')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "caught", out.stderr


# ---------------------------------------------------------------------------- set_output


def test_set_output_pandas_indexes_results_like_X():
    pd = pytest.importorskip("pandas")
    X, T, y, _ = _binary(500)
    frame = pd.DataFrame(X, columns=list("abcd"), index=[f"r{i}" for i in range(500)])
    est = CausalForest(50, random_state=0).fit(frame, T, y)
    plain = (est.effect(frame), est.effect_interval(frame), est.effect_stderr(frame))
    assert est.set_output(transform="pandas") is est
    tau = est.effect(frame.iloc[10:20])
    assert isinstance(tau, pd.Series) and list(tau.index) == list(frame.index[10:20])
    np.testing.assert_array_equal(tau.to_numpy(), plain[0][10:20])
    iv = est.effect_interval(frame)
    assert list(iv.columns) == ["lower", "upper"] and iv.index.equals(frame.index)
    np.testing.assert_array_equal(iv["upper"].to_numpy(), plain[1][1])
    np.testing.assert_array_equal(est.effect_stderr(frame).to_numpy(), plain[2])
    assert isinstance(est.effect_oob(), pd.Series)
    est.plot("effect_by_feature", feature="a")  # the charts still read arrays
    assert isinstance(est.set_output(transform="default").effect(frame), np.ndarray)
    with pytest.raises(ValueError, match="transform"):
        est.set_output(transform="polars")

    arms = np.random.default_rng(6).choice(["a", "b", "c"], size=500)
    multi = MultiArmCausalForest(50, random_state=0).fit(frame, arms, y).set_output(transform="pandas")
    effects = multi.effect(frame)
    assert list(effects.columns) == ["b", "c"] and effects.index.equals(frame.index)
    iv = multi.effect_interval(frame)
    assert list(iv.columns) == [("lower", "b"), ("lower", "c"), ("upper", "b"), ("upper", "c")]
    rf = RegressionForest(50, random_state=0).fit(frame, y).set_output(transform="pandas")
    assert rf.predict(frame).index.equals(frame.index)


def test_dask_estimators_take_the_parameter_and_refuse_tuning():
    pytest.importorskip("dask.distributed")
    from orvanta.dask import DaskCausalForest, DaskRegressionForest

    X, T, y, _ = _binary(100)
    assert DaskCausalForest(tune="all").get_params()["tune"] == "all"
    with pytest.raises(ValueError, match="tuned_params_"):
        DaskCausalForest(tune="all").fit(X, T, y)
    with pytest.raises(ValueError, match="tuned_params_"):
        DaskRegressionForest(tune=["max_samples"]).fit(X, y)
    from orvanta.dask import DaskSurvivalForest

    with pytest.raises(ValueError, match="tuned_params_"):
        DaskSurvivalForest(tune="all").fit(X, np.abs(y), T)


@pytest.mark.parametrize("seed", [3, 5])
def test_tuning_leaves_a_setting_far_too_small_for_loud_noise(seed):
    # A constant effect under loud noise with leaves of one row: the search moves
    # to larger leaves, and the effects get far closer to the truth. Seed 3 also
    # draws settings whose leaves one arm cannot fill, which the search skips.
    # (Seed 0 sits at the search's two-standard-error margin, where the last bits
    # of NumPy's sums, which differ between its versions, decide.)
    rng = np.random.default_rng(seed)
    n = 1500
    X = rng.normal(size=(n, 5))
    T = (rng.uniform(size=n) < 0.5).astype(float)
    y = X[:, 1] + T + 3 * rng.normal(size=n)
    given = CausalForest(100, random_state=seed, min_samples_leaf=1).fit(X, T, y)
    tuned = CausalForest(100, random_state=seed, min_samples_leaf=1, tune="all").fit(X, T, y)
    assert tuned.tuned_params_["min_samples_leaf"] > 1
    rmse = [np.sqrt(np.mean((est.effect(X) - 1.0) ** 2)) for est in (given, tuned)]
    assert rmse[1] < 0.5 * rmse[0]


def test_held_out_score_with_missing_values_follows_the_line_through_the_column_means():
    # A NaN counts as its column's mean in the outcome's linear trend.
    X, T, y, _ = _binary(900)
    X[::7, 0] = np.nan
    est = CausalForest(100, random_state=0).fit(X[:600], T[:600], y[:600])
    filled = np.where(np.isnan(X), np.nanmean(X[:600], axis=0), X)
    design = np.column_stack([np.ones(900), filled])
    beta = np.linalg.lstsq(design[:600], y[:600], rcond=None)[0]
    record = est._kind_state
    m = record.y_model.predict(X[600:]) + design[600:] @ beta
    want = _numpy_r_loss(y[600:], m, T[600:], record.t_model.predict(X[600:]), est.effect(X[600:]))
    assert est.score(X[600:], T[600:], y[600:]) == pytest.approx(-want, rel=1e-9)


@pytest.mark.parametrize("cls", [CausalForest, RegressionForest])
def test_tuning_with_weights_clusters_and_no_orthogonalization(cls):
    X, T, y, _ = _binary(600)
    rng = np.random.default_rng(7)
    fit = dict(sample_weight=rng.uniform(0.5, 2.0, 600), groups=rng.integers(0, 60, 600))
    args = (X, T, y) if cls is CausalForest else (X, y)
    extra = {"orthogonalize": False} if cls is CausalForest else {}
    a = cls(50, random_state=1, tune="all", **extra).fit(*args, **fit)
    b = cls(50, random_state=1, tune="all", **extra).fit(*args, **fit)
    assert a.tuned_params_ == b.tuned_params_
    c = cls(50, random_state=1, **extra, **a.tuned_params_).fit(*args, **fit)
    out = (lambda e: e.effect(X)) if cls is CausalForest else (lambda e: e.predict(X))
    np.testing.assert_array_equal(out(a), out(c))
