"""score(), tune= and cross_val_score: R-loss against NumPy, reproducible tuning, folds against KFold."""

from __future__ import annotations

import pickle
import subprocess
import sys
import warnings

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
    # A pickle keeps the line (its covariates are not pickled): the same score after loading.
    state = est.__getstate__()
    assert ("_outcome_line" in state) == (trend == "linear") and "_X" not in state
    again = pickle.loads(pickle.dumps(est))
    assert again.score(X[test], T[test], y[test]) == est.score(X[test], T[test], y[test])
    if trend == "linear":
        center, beta = state["_outcome_line"]
        for bad in ((center, beta[:-1]), (center, np.full_like(beta, np.nan)), [center, beta]):
            with pytest.raises(ValueError, match="cannot restore CausalForest: the outcome's linear trend"):
                CausalForest().__setstate__({**state, "_outcome_line": bad})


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


def _arms(n, seed):
    # Arm a's share moves with X[:, 1]; b's effect with X[:, 2]. The reference is "c".
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    share = np.column_stack([0.15 + 0.4 * (X[:, 1] > 0), np.full(n, 0.3)])
    u = rng.uniform(size=n)
    T = np.where(u < share[:, 0], "a", np.where(u < share.sum(axis=1), "b", "c"))
    tau = np.column_stack([np.full(n, 2.0), 1 + X[:, 2]])
    y = X[:, 0] + (T == "a") * tau[:, 0] + (T == "b") * tau[:, 1] + rng.normal(size=n)
    return X, T, y, share, tau


def _multi_arm_numpy_loss(y, m, T, arms, e, tau):
    onehot = (T[:, None] == np.asarray(arms)[None, :]).astype(float)
    r = (y - m) - np.sum((onehot - e) * tau, axis=1)
    return np.mean(r**2)


def test_multi_arm_held_out_score_without_orthogonalizing_uses_the_training_shares():
    X, T, y, _, _ = _arms(900, 5)
    est = MultiArmCausalForest(100, random_state=0, reference="c", orthogonalize=False).fit(X[:600], T[:600], y[:600])
    shares = [np.mean(T[:600] == a) for a in ("a", "b")]
    want = _multi_arm_numpy_loss(y[600:], y[:600].mean(), T[600:], ["a", "b"], np.array(shares), est.effect(X[600:]))
    assert est.score(X[600:], T[600:], y[600:]) == pytest.approx(-want, rel=1e-9)


@pytest.mark.parametrize("n_arms", [2, 3])
def test_multi_arm_held_out_score_uses_the_kept_propensity_models(n_arms):
    X, T, y, share, tau = _arms(3000, 6)
    if n_arms == 2:
        two = T != "b"
        X, T, y, share, tau = X[two], T[two], y[two], share[two][:, :1] / (1 - share[two][:, 1:]), tau[two][:, :1]
    arms = ["a", "b"][: n_arms - 1]
    train, test = slice(0, 2000), slice(2000, None)
    est = MultiArmCausalForest(200, random_state=0, reference="c", outcome_trend=None)
    est.fit(X[train], T[train], y[train])
    record = est._kind_state
    kept = record.t_forest if n_arms == 3 else None
    assert (kept is None) == (n_arms == 2) and len(record.t_models) == (n_arms == 2)
    e = kept.predict(X[test]) if n_arms == 3 else record.t_models[0].predict(X[test])[:, None]
    # The kept forest's shares at new rows are the arms' true ones, column by column.
    assert np.mean(np.abs(e - share[test])) < 0.06
    m = record.y_model.predict(X[test])
    want = _multi_arm_numpy_loss(y[test], m, T[test], arms, e, est.effect(X[test]).reshape(-1, n_arms - 1))
    got = est.score(X[test], T[test], y[test])
    assert got == pytest.approx(-want, rel=1e-9)
    # The forest's effects beat no effect at all on the held-out rows, and do about as well as the truth.
    no_effect = np.mean((y[test] - m) ** 2)
    truth = _multi_arm_numpy_loss(y[test], m, T[test], arms, share[test], tau[test])
    assert -got < 0.75 * no_effect and -got < 1.15 * truth
    # The kept models travel with a pickle.
    again = pickle.loads(pickle.dumps(est))
    assert again.score(X[test], T[test], y[test]) == got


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


def _instrument(n, seed):
    # Z's share moves with X[:, 1]; T is confounded by a hidden variable that moves y too.
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    z_mean = 0.3 + 0.4 * (X[:, 1] > 0)
    Z = (rng.uniform(size=n) < z_mean).astype(float)
    hidden = rng.normal(size=n)
    T = (0.8 * Z + 0.5 * hidden > 0.4).astype(float)
    tau = 1 + X[:, 0]
    y = T * tau + X[:, 2] + 2 * hidden + rng.normal(size=n)
    return X, T, y, Z, z_mean, tau


def _iv_numpy_loss(y, m, Z, z_hat, slope, tau):
    return np.mean(((y - m) - slope * (Z - z_hat) * tau) ** 2)


def _slope(t_res, z_res):
    return np.linalg.lstsq(z_res[:, None], t_res, rcond=None)[0][0]


def test_instrumental_held_out_score_without_orthogonalizing_uses_the_training_means():
    X, T, y, Z, _, _ = _instrument(900, 7)
    tr, te = slice(0, 600), slice(600, None)
    est = InstrumentalForest(100, random_state=0, orthogonalize=False).fit(X[tr], T[tr], y[tr], Z[tr])
    slope = _slope(T[tr] - T[tr].mean(), Z[tr] - Z[tr].mean())
    want = _iv_numpy_loss(y[te], y[tr].mean(), Z[te], Z[tr].mean(), slope, est.effect(X[te]))
    assert est.score(X[te], T[te], y[te], Z[te]) == pytest.approx(-want, rel=1e-9)
    # Weighted held-out rows, the training rows' slope unchanged.
    w = np.random.default_rng(1).uniform(0.5, 2, 300)
    r = (y[te] - y[tr].mean()) - slope * (Z[te] - Z[tr].mean()) * est.effect(X[te])
    got = est.score(X[te], T[te], y[te], Z[te], sample_weight=w)
    assert got == pytest.approx(-np.sum(w * r**2) / np.sum(w), rel=1e-9)


def test_instrumental_held_out_score_uses_the_kept_instrument_model():
    X, T, y, Z, z_mean, tau = _instrument(3000, 8)
    tr, te = slice(0, 2000), slice(2000, None)
    est = InstrumentalForest(200, random_state=0, outcome_trend=None).fit(X[tr], T[tr], y[tr], Z[tr])
    record = est._kind_state
    z_hat = record.z_model.predict(X[te])
    assert np.mean(np.abs(z_hat - z_mean[te])) < 0.06  # E[Z | x] at new rows, against the truth
    # The slope of T's residual on Z's is the training rows' (out of bag there).
    slope = _slope(T[tr] - est.t_hat_, Z[tr] - record.z_hat)
    m = record.y_model.predict(X[te])
    got = est.score(X[te], T[te], y[te], Z[te])
    assert got == pytest.approx(-_iv_numpy_loss(y[te], m, Z[te], z_hat, slope, est.effect(X[te])), rel=1e-9)
    no_effect = np.mean((y[te] - m) ** 2)
    assert -got < no_effect and -got < 1.1 * _iv_numpy_loss(y[te], m, Z[te], z_hat, slope, tau[te])
    # The held-out rows' T does not enter the loss (only the training rows' slope does).
    assert est.score(X[te], 1 - T[te], y[te], Z[te]) == got
    again = pickle.loads(pickle.dumps(est))
    assert again.score(X[te], T[te], y[te], Z[te]) == got


@pytest.fixture(scope="module")
def kept_forests():
    X, T, y, _, _ = _arms(400, 9)
    Xi, Ti, yi, Zi, _, _ = _instrument(400, 9)
    multi = MultiArmCausalForest(50, random_state=0).fit(X, T, y)
    iv = InstrumentalForest(50, random_state=0).fit(Xi, Ti, yi, Zi)
    given = MultiArmCausalForest(50, random_state=0).fit(X, T, y, t_hat=np.full((400, 3), 1 / 3))
    return {"multi": (multi, (X, T, y)), "iv": (iv, (Xi, Ti, yi, Zi)), "given": (given, (X, T, y))}


def _old_pickle(name):
    import pathlib

    with open(pathlib.Path(__file__).parent / "data" / "forests_state_format2.pkl", "rb") as f:
        old = pickle.load(f)
    est, X = old["forests"][name], old["X"]
    n = X.shape[0]
    rng = np.random.default_rng(0)
    if name == "multi_arm":
        return est, (X, rng.choice(est.arms_, size=n), rng.normal(size=n))
    return est, (X, rng.integers(0, 2, n).astype(float), rng.normal(size=n), rng.integers(0, 2, n).astype(float))


@pytest.mark.parametrize(
    "which, change, match",
    [
        ("multi", lambda X, T, y: (X, T), "X, T and y together"),
        ("multi", lambda X, T, y: (X, np.where(T == "a", "d", T), y), "T holds the arm 'd'.*'a', 'b', 'c'"),
        ("multi", lambda X, T, y: (X, T[:-1], y), "T"),
        ("given", lambda X, T, y: (X, T, y), "y_hat or t_hat"),
        ("iv", lambda X, T, y, Z: (X, T, y), "X, T, y and Z together"),
        ("iv", lambda X, T, y, Z: (X, T, y, Z[:-1]), "Z"),
        ("iv", lambda X, T, y, Z: (X, T, y, np.where(Z == 1, np.nan, Z)), "Z contains NaN"),
        ("multi_arm", lambda X, T, y: (X, T, y), "older version"),
        ("instrumental", lambda X, T, y, Z: (X, T, y, Z), "older version"),
    ],
)
def test_held_out_score_errors_of_the_arms_and_instrument(kept_forests, which, change, match):
    est, rows = kept_forests[which] if which in kept_forests else _old_pickle(which)
    before = est.score()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        with pytest.raises(ValueError, match=match):
            est.score(*change(*rows))
        # The out-of-bag score is unchanged (an older pickle's too).
        assert est.score() == before and np.isfinite(before)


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


@pytest.mark.parametrize("kind", ["multi_arm", "instrumental"])
def test_cross_val_score_of_the_arms_and_the_instrument_is_the_kfold_loop(kind):
    KFold = pytest.importorskip("sklearn.model_selection").KFold

    if kind == "multi_arm":
        X, T, y, _, _ = _arms(450, 10)
        rows, extra = (X, T, y), {}
        make = lambda: MultiArmCausalForest(30, random_state=0, min_samples_leaf=10)  # noqa: E731
    else:
        X, T, y, Z, _, _ = _instrument(450, 10)
        rows, extra = (X, T, y, Z), {"Z": Z}
        make = lambda: InstrumentalForest(30, random_state=0, min_samples_leaf=10)  # noqa: E731
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        got = orvanta.cross_val_score(make(), X, T, y, cv=3, **extra)
        want = [
            make().fit(*(v[train] for v in rows)).score(*(v[test] for v in rows)) for train, test in KFold(3).split(X)
        ]
        np.testing.assert_array_equal(got, want)
        assert np.all(np.isfinite(got))
        shuffled = [orvanta.cross_val_score(make(), X, T, y, cv=3, random_state=4, **extra) for _ in range(2)]
    np.testing.assert_array_equal(shuffled[0], shuffled[1])
    assert not np.array_equal(shuffled[0], got)


def test_cross_val_score_takes_z_for_an_instrument_only():
    X, T, y, Z, _, _ = _instrument(60, 11)
    with pytest.raises(ValueError, match="Z is required"):
        orvanta.cross_val_score(InstrumentalForest(10), X, T, y, cv=2)
    with pytest.raises(ValueError, match="takes none"):
        orvanta.cross_val_score(CausalForest(10), X, T, y, cv=2, Z=Z)
    with pytest.raises(ValueError, match="Z has 59 rows"):
        orvanta.cross_val_score(InstrumentalForest(10), X, T, y, cv=2, Z=Z[:-1])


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
