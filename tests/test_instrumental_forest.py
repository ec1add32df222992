"""InstrumentalForest: the engine's instrumental kind behind the public estimator, and its doubly robust average."""

import pickle
import warnings

import numpy as np
import pytest

from orvanta import InstrumentalForest

N = 600


def lottery(n=N, seed=0, strength=0.6):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 3))
    Z = (rng.uniform(size=n) < 0.5).astype(float)
    hidden = rng.normal(size=n)
    T = (0.2 + strength * Z + 0.3 * hidden + 0.2 * rng.normal(size=n) > 0.5).astype(float)
    y = X[:, 1] + T * (1.0 + X[:, 0]) + hidden + rng.normal(size=n)
    return X, T, y, Z


def fit(*args, **params):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return InstrumentalForest(n_estimators=40, random_state=1, **params).fit(
            *args[:4], **(args[4] if len(args) > 4 else {})
        )


@pytest.fixture(scope="module")
def data():
    return lottery()


@pytest.fixture(scope="module")
def fitted(data):
    return fit(*data)


def simulated(n, seed, varying):
    """The lottery design with a known effect: constant 1, or 1 + x0 (average 1.5)."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 3))
    Z = (rng.uniform(size=n) < 0.5).astype(float)
    hidden = rng.normal(size=n)
    T = (0.2 + 0.6 * Z + 0.3 * hidden + 0.2 * rng.normal(size=n) > 0.5).astype(float)
    tau = 1.0 + X[:, 0] if varying else np.ones(n)
    return (X, T, X[:, 1] + T * tau + hidden + rng.normal(size=n), Z), 1.5 if varying else 1.0


@pytest.mark.parametrize("varying", [False, True])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_the_average_and_its_slope_recover_a_known_effect(varying, seed):
    # The hidden confounder biases a forest without the instrument; the instrumented
    # average must hold the truth within a few of its standard errors, and the
    # projection on x0 its slope (1 where the effect varies, else 0).
    args, truth = simulated(2000, seed, varying)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        est = InstrumentalForest(n_estimators=200, random_state=0).fit(*args)
    res = est.ate()
    assert abs(res.estimate - truth) < 3 * res.stderr
    blp = est.best_linear_projection(args[0][:, :1])
    assert abs(blp.coef[1] - (1.0 if varying else 0.0)) < 3 * blp.stderr[1]


def test_intervals_pickles_and_kind(data, fitted):
    X, T, y, Z = data
    res = fitted.ate()
    assert fitted._forest.kind == "instrumental"
    lo, hi = fitted.effect_interval(X[:15])
    est = fitted.effect(X[:15])
    np.testing.assert_allclose((lo + hi) / 2, est, rtol=1e-12)
    np.testing.assert_allclose((hi - lo) / 2, 1.959963984540054 * fitted.effect_stderr(X[:15]), rtol=1e-12)
    copy = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(copy.effect(X[:15]), est)
    assert copy.ate().stderr == res.stderr


def test_the_nuisance_forests_take_leaves_of_twice_min_samples_leaf(data, fitted):
    # The kept models are the forests whose out-of-bag estimates the fit used.
    X, T, y, Z = data
    for model in (fitted._kind_state.y_model, fitted._kind_state.t_model):
        assert model.min_samples_leaf == 2 * fitted.min_samples_leaf
        assert model.n_estimators == 50
    np.testing.assert_array_equal(fitted._training_rows().t_hat, fitted._kind_state.t_model.predict_oob())
    small = fit(*data, min_samples_leaf=3)
    assert small._kind_state.t_model.min_samples_leaf == 6


def test_without_orthogonalisation_the_first_stage_is_the_sample_covariance(data):
    X, T, y, Z = data
    weight = np.random.default_rng(2).integers(1, 4, size=N).astype(float)
    clusters = np.arange(N) // 6
    est = fit(X, T, y, Z, dict(sample_weight=weight, groups=clusters), orthogonalize=False)
    t_bar, z_bar = np.average(T, weights=weight), np.average(Z, weights=weight)
    cov = np.average((T - t_bar) * (Z - z_bar), weights=weight)
    np.testing.assert_allclose(est._kind_state.z_cov, cov, rtol=1e-12)
    np.testing.assert_allclose(est._training_rows().t_hat, t_bar, rtol=1e-12)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_weights_and_clusters_recover_the_weighted_truth(seed):
    # Weights that grow with x0 move the average of 1 + x0 from 1.5 to its weighted mean;
    # the instrument is drawn per cluster of 20 rows and the outcome shares a cluster
    # shock, so the scores are correlated within clusters: the clustered standard
    # error must be wider than the one that takes the rows as independent.
    n = 2000
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 3))
    clusters = np.arange(n) // 20
    Z = (rng.uniform(size=n // 20) < 0.5).astype(float)[clusters]
    hidden = rng.normal(size=n)
    T = (0.2 + 0.6 * Z + 0.3 * hidden + 0.2 * rng.normal(size=n) > 0.5).astype(float)
    y = X[:, 1] + T * (1 + X[:, 0]) + hidden + rng.normal(size=n) + rng.normal(size=n // 20)[clusters]
    weight = 0.2 + 2 * X[:, 0]
    truth = np.average(1 + X[:, 0], weights=weight)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        both = (
            InstrumentalForest(n_estimators=200, random_state=0)
            .fit(X, T, y, Z, sample_weight=weight, groups=clusters)
            .ate()
        )
        rows = InstrumentalForest(n_estimators=200, random_state=0).fit(X, T, y, Z, sample_weight=weight).ate()
    assert abs(both.estimate - truth) < 3 * both.stderr
    assert both.stderr > 1.5 * rows.stderr


def test_what_is_not_available_says_so(fitted):
    with pytest.raises(ValueError, match="'compliance-weighted', 'all'"):
        fitted.ate("treated")
    with pytest.raises(ValueError, match="trim"):
        fitted.ate(trim=0.1)
    with pytest.raises(NotImplementedError):
        fitted.sensitivity()
    with pytest.raises(NotImplementedError):
        fitted.refute("placebo")
    assert "InstrumentalForest" in fitted.summary().title


def test_a_weak_instrument_warns():
    X, T, y, Z = lottery(seed=3, strength=0.0)
    with pytest.warns(UserWarning, match="instrument barely moves the treatment"):
        InstrumentalForest(n_estimators=20, random_state=0).fit(X, T, y, Z)


@pytest.mark.parametrize(
    "change,message",
    [
        (dict(Z=np.ones(N)), "Z is constant"),
        (dict(T=np.zeros(N)), "T is constant"),
        (dict(Z=np.ones(N - 1)), "Z"),
        (dict(Z=np.r_[np.nan, np.ones(N - 1)]), "Z contains"),
    ],
)
def test_bad_inputs_name_the_argument(data, change, message):
    X, T, y, Z = data
    args = {"T": T, "Z": Z, **change}
    with pytest.raises(ValueError, match=message):
        InstrumentalForest(n_estimators=4).fit(X, args["T"], y, args["Z"])


def test_default_average_is_compliance_weighted_where_compliance_vanishes_in_places():
    # The instrument moves the treatment only where x0 > 0: the conditional effects are not
    # estimable elsewhere, their plain average divides by a near-zero first stage, while the
    # compliance-weighted average (the default) is the two-stage least squares answer.
    rng = np.random.default_rng(11)
    n = 4000
    X = rng.normal(size=(n, 3))
    Z = (rng.uniform(size=n) < 0.5).astype(float)
    hidden = rng.normal(size=n)
    complies = X[:, 0] > 0
    T = np.where(complies, Z, 0.0) * (rng.uniform(size=n) < 0.9) + (hidden > 1.2)
    T = np.minimum(T, 1.0)
    y = 1.5 * T + X[:, 1] + hidden + rng.normal(size=n)
    est = InstrumentalForest(n_estimators=200, random_state=0).fit(X, T, y, Z)
    default = est.ate()
    assert default.target == "compliance-weighted"
    # Oracle: two-stage least squares of y on (1, T, X) instrumented by (1, Z, X), in NumPy.
    exog = np.column_stack([np.ones(n), X])
    instruments = np.column_stack([Z, exog])
    regressors = np.column_stack([T, exog])
    fitted_T = instruments @ np.linalg.lstsq(instruments, regressors, rcond=None)[0]
    beta = np.linalg.lstsq(fitted_T, y, rcond=None)[0]
    resid = y - regressors @ beta
    bread = np.linalg.inv(fitted_T.T @ fitted_T)
    meat = (fitted_T * resid[:, None] ** 2).T @ fitted_T
    tsls, tsls_se = beta[0], float(np.sqrt((bread @ meat @ bread)[0, 0]))
    assert abs(default.estimate - tsls) < 2 * max(default.stderr, tsls_se)
    assert default.stderr < 3 * tsls_se
    assert abs(default.estimate - 1.5) < 3 * default.stderr
    with pytest.warns(UserWarning, match="Cov"):
        est.ate("all")
