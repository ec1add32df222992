"""CausalForest(treatment="continuous"): slopes on the engine's real-valued kind and the average partial effect."""

import pickle
import warnings

import numpy as np
import pytest

from orvanta import CausalForest, RegressionForest

N = 500


@pytest.fixture(scope="module")
def dose():
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(N, 3))
    T = X[:, 0] + rng.normal(scale=0.5 + X[:, 1], size=N)  # confounded, with a varying Var(T | x)
    y = X[:, 0] + T * (1.0 + X[:, 2]) + rng.normal(size=N)
    return X, T, y


@pytest.fixture(scope="module")
def fitted(dose):
    X, T, y = dose
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return CausalForest(n_estimators=40, treatment="continuous", random_state=2).fit(X, T, y)


def simulated(n, seed, varying):
    """A confounded dose with a known slope: constant 1, or 1 + x2 (average 1.5)."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 3))
    T = X[:, 0] + rng.normal(scale=0.5 + X[:, 1], size=n)
    tau = 1.0 + X[:, 2] if varying else np.ones(n)
    return (X, T, X[:, 0] + T * tau + rng.normal(size=n)), 1.5 if varying else 1.0


@pytest.mark.parametrize("varying", [False, True])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_the_average_partial_effect_and_its_slope_recover_a_known_effect(varying, seed):
    args, truth = simulated(2000, seed, varying)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        est = CausalForest(n_estimators=200, treatment="continuous", random_state=0).fit(*args)
    res = est.ate()
    assert abs(res.estimate - truth) < 3 * res.stderr
    blp = est.best_linear_projection(args[0][:, 2:])
    assert abs(blp.coef[1] - (1.0 if varying else 0.0)) < 3 * blp.stderr[1]


def test_the_variance_model_pickles_and_kind(dose, fitted):
    X, T, y = dose
    rows = fitted._training_rows()
    # The variance model is a regression forest of the squared treatment residual.
    resid2 = (T - rows.t_hat) ** 2
    t_var = fitted._treatment_variance()
    np.testing.assert_array_equal(fitted._kind_state.v_model.predict_oob(), t_var)
    assert isinstance(fitted._kind_state.v_model, RegressionForest) and fitted._kind_state.v_model._forest.n_trees == 50
    assert np.corrcoef(t_var, resid2)[0, 1] > 0
    res = fitted.ate()
    assert fitted._forest.kind == "causal_continuous"
    assert fitted.effect(X).shape == (N,) and np.isfinite(fitted.effect_stderr(X[:10])).all()
    copy = pickle.loads(pickle.dumps(fitted))
    assert copy.ate().stderr == res.stderr
    np.testing.assert_array_equal(copy.effect(X[:20]), fitted.effect(X[:20]))
    # The variance model is grown on first use; a forest pickled before any use
    # (which does not keep X) carries it, with the same answer.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        fresh = CausalForest(n_estimators=40, treatment="continuous", random_state=2).fit(X, T, y)
    early = pickle.loads(pickle.dumps(fresh))
    assert (early.ate().estimate, early.ate().stderr) == (res.estimate, res.stderr)


def test_without_orthogonalisation_the_nuisances_are_weighted_means(dose):
    X, T, y = dose
    weight = np.random.default_rng(1).integers(1, 4, size=N).astype(float)
    clusters = np.arange(N) // 5
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        est = CausalForest(n_estimators=20, treatment="continuous", orthogonalize=False, random_state=0).fit(
            X, T, y, sample_weight=weight, groups=clusters
        )
    np.testing.assert_allclose(est._t_hat, np.average(T, weights=weight), rtol=1e-12)
    np.testing.assert_allclose(est._treatment_variance(), np.average((T - est._t_hat) ** 2, weights=weight), rtol=1e-12)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_weights_and_clusters_recover_the_weighted_truth(seed):
    # Weights that grow with x2 move the average slope 1 + x2 from 1.5 to its weighted mean;
    # the dose and the outcome share a shock per cluster of 20 rows, so the scores are
    # correlated within clusters: the clustered standard error must be the wider.
    n = 2000
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 3))
    clusters = np.arange(n) // 20
    T = X[:, 0] + rng.normal(scale=0.5 + X[:, 1], size=n) + rng.normal(size=n // 20)[clusters]
    y = X[:, 0] + T * (1 + X[:, 2]) + rng.normal(size=n) + rng.normal(size=n // 20)[clusters]
    weight = 0.2 + 2 * X[:, 2]
    truth = np.average(1 + X[:, 2], weights=weight)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        both = (
            CausalForest(n_estimators=200, treatment="continuous", random_state=0)
            .fit(X, T, y, sample_weight=weight, groups=clusters)
            .ate()
        )
        rows = (
            CausalForest(n_estimators=200, treatment="continuous", random_state=0)
            .fit(X, T, y, sample_weight=weight)
            .ate()
        )
    assert abs(both.estimate - truth) < 3 * both.stderr
    assert both.stderr > 1.5 * rows.stderr


def test_targets_and_methods_that_need_arms_refuse(fitted):
    for target in ("treated", "control", "overlap"):
        with pytest.raises(ValueError, match="target='all'"):
            fitted.ate(target)
    with pytest.raises(ValueError, match="trim"):
        fitted.ate(trim=0.1)
    with pytest.raises(NotImplementedError, match="continuous"):
        fitted.sensitivity()
    summary = fitted.summary()
    assert [e.target for e in summary.sections[0].effects] == ["all"]


@pytest.mark.parametrize(
    "treatment,T,message",
    [
        ("continuous", np.full(N, 2.5), "T is constant"),
        ("continuous", np.r_[np.nan, np.ones(N - 1)], "T contains"),
        ("binary", np.arange(N) % 3, 'MultiArmCausalForest.*treatment="continuous"'),
        ("binary", np.random.default_rng(0).normal(size=N), 'MultiArmCausalForest.*treatment="continuous"'),
        ("binary", np.r_[0.0, np.full(N - 1, 0.5)], "two arms"),
        ("dose", np.arange(N) % 2, "treatment must be 'binary' or 'continuous'"),
    ],
)
def test_bad_treatments_name_the_argument(dose, treatment, T, message):
    X, _, y = dose
    with pytest.raises(ValueError, match=message):
        CausalForest(n_estimators=4, treatment=treatment).fit(X, T, y)


def test_binary_forests_unpickled_from_before_the_treatment_parameter_still_work(dose):
    X, _, y = dose
    T = (np.random.default_rng(1).uniform(size=N) < 0.3 + 0.4 * X[:, 1]).astype(float)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        est = CausalForest(n_estimators=10, random_state=0).fit(X, T, y)
    state = est.__getstate__()
    del state["treatment"]
    del state["_fitted_params"]["treatment"]
    old = CausalForest.__new__(CausalForest)
    old.__setstate__(state)
    assert old.treatment == "binary" and old.ate().estimate == est.ate().estimate


def crossfit_fixture():
    """Eight rows, noiseless: y = tau (T - e) with e = 0, tau = 2, Var(T | x) = 1; the two
    estimates of e err by +-0.3 independently (each sign pair twice, once with T - e = +1 and
    once with -1). By hand: one estimate e + d in both places gives a mean score of
    tau (1 - d^2) = 1.82; the pair's errors have product mean 0, so its mean is 2 exactly."""
    d = 0.3
    err = np.array([(a, b) for a in (d, -d) for b in (d, -d) for _ in (0, 1)])
    t = np.tile([1.0, -1.0], 4)
    tau = np.full(8, 2.0)
    return t, 2.0 * t, np.zeros(8), err, tau, np.ones(8)


@pytest.mark.parametrize(
    "pair, expected",
    [
        ("none", 2.0 * (1.0 - 0.09)),  # one noisy estimate in both places: low by tau Var(e_hat) / V
        ("independent", 2.0),  # errors of mean-zero product: no bias
        ("same", 2.0 * (1.0 - 0.09)),  # a pair of one estimate twice is the single score
    ],
)
def test_the_cross_fitted_dose_score_takes_out_the_treatment_models_squared_error(pair, expected):
    from orvanta._continuous import partial_effect_scores

    t, y, y_hat, err, tau, v_hat = crossfit_fixture()
    t_hat = err[:, 0]
    pairs = {"none": None, "independent": err, "same": np.column_stack([t_hat, t_hat])}
    scores = partial_effect_scores(y, t, y_hat, t_hat, tau, v_hat, pairs[pair])
    assert scores.mean() == pytest.approx(expected, abs=1e-12)
    if pair == "independent":
        # Row by row: the mean of both orders of (T - a)(y - m - (T - b) tau) / V, plus tau.
        a, b = err[:, 0], err[:, 1]
        by_hand = tau + 0.5 * ((t - a) * (y - (t - b) * tau) + (t - b) * (y - (t - a) * tau))
        np.testing.assert_allclose(scores, by_hand, rtol=1e-14)


def test_a_dose_keeps_its_treatment_forests_halves_unbounded(dose, fitted):
    X, T, y = dose
    rows = fitted._training_rows()
    pair = fitted._t_hat_pair()
    assert pair is not None and pair.shape == (N, 2) and np.isfinite(pair).all()
    # Two estimates of E[T | x] of their own errors, near the whole forest's: not
    # squeezed into a probability's bounds around t_hat (doses here reach below 0 and above 1).
    assert not np.array_equal(pair[:, 0], pair[:, 1])
    assert np.corrcoef(pair[:, 0], rows.t_hat)[0, 1] > 0.8
    outside = (pair < (rows.t_hat / 2)[:, None]) | (pair > ((1.0 + rows.t_hat) / 2)[:, None])
    assert outside.any()
    # Given t_hat there are no halves, and the average is the one-estimate score's mean.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        given = CausalForest(n_estimators=40, treatment="continuous", random_state=2).fit(X, T, y, t_hat=rows.t_hat)
    assert given._t_hat_pair() is None
    assert given.ate().estimate != fitted.ate().estimate
