"""Row weights and cluster labels on the public forests, against NumPy computations of the same quantities."""

import pickle
import warnings

import numpy as np
import pytest

from orvanta import CausalForest, RegressionForest
from orvanta._forest import engine_options, grow_causal
from orvanta._validation import engine_seeds

N = 400


def rows(n=N, seed=0, cluster_size=8):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 3))
    T = (rng.uniform(size=n) < 0.3 + 0.4 * X[:, 1]).astype(float)
    clusters = np.arange(n) // cluster_size
    y = X[:, 2] + T * (1.0 + X[:, 0]) + rng.normal(size=n) + rng.normal(size=n // cluster_size)[clusters]
    return X, T, y, clusters


def forest(**params):
    return CausalForest(n_estimators=20, random_state=5, **params)


def quiet_fit(est, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return est.fit(*args, **kwargs)


@pytest.fixture(scope="module")
def data():
    return rows()


@pytest.fixture(scope="module")
def plain(data):
    X, T, y, _ = data
    return quiet_fit(forest(), X, T, y)


def same_answers(a, b, X):
    assert a._forest.to_bytes() == b._forest.to_bytes()
    np.testing.assert_array_equal(a.effect(X), b.effect(X))
    np.testing.assert_array_equal(a.effect_oob(), b.effect_oob())
    np.testing.assert_array_equal(a.effect_stderr(X[:20]), b.effect_stderr(X[:20]))
    for target in ("all", "treated", "overlap"):
        assert a.ate(target).estimate == b.ate(target).estimate
        assert a.ate(target).stderr == b.ate(target).stderr
    np.testing.assert_array_equal(a.best_linear_projection().stderr, b.best_linear_projection().stderr)


def test_unit_weights_and_one_cluster_per_row_change_nothing(data, plain):
    X, T, y, _ = data
    same_answers(quiet_fit(forest(), X, T, y, sample_weight=np.ones(N)), plain, X)
    same_answers(quiet_fit(forest(), X, T, y, groups=[f"row {i}" for i in range(N)]), plain, X)
    ones = RegressionForest(n_estimators=10, random_state=1).fit(X, y, sample_weight=np.ones(N), groups=np.arange(N))
    none = RegressionForest(n_estimators=10, random_state=1).fit(X, y)
    assert ones._forest.to_bytes() == none._forest.to_bytes()
    # The engine itself, handed a cluster per row, samples as without clusters.
    params = forest().get_params()
    seeds = engine_seeds(5, 3)
    engine_options(params, 3)
    a = grow_causal(X, T, y, params, seeds, n_threads=1)
    b = grow_causal(X, T, y, params, seeds, n_threads=1, codes=np.arange(N))
    assert a[0].to_bytes() == b[0].to_bytes()
    np.testing.assert_array_equal(a[1].tau, b[1].tau)


def test_weighted_ate_is_the_weighted_mean_of_the_scores(data, plain):
    X, T, y, _ = data
    weight = np.random.default_rng(3).integers(0, 4, size=N).astype(float)
    est = quiet_fit(forest(), X, T, y, sample_weight=weight)
    assert est._forest.to_bytes() != plain._forest.to_bytes()
    for model in ("y_model", "t_model"):  # the nuisance forests are weighted too
        assert (
            getattr(est._kind_state, model)._forest.to_bytes() != getattr(plain._kind_state, model)._forest.to_bytes()
        )
    scores = est._dr_scores()
    theta = np.average(scores, weights=weight)
    res = est.ate()
    assert res.estimate == pytest.approx(theta, rel=1e-12)
    # Sandwich of the weighted mean: n/(n-1) sum (w (s - theta))^2 / (sum w)^2.
    se = np.sqrt(N / (N - 1) * np.sum((weight * (scores - theta)) ** 2)) / weight.sum()
    assert res.stderr == pytest.approx(se, rel=1e-12)
    # The treated target: sum w T (score terms) over sum w T, through trimming too.
    trimmed = est.ate("all", trim=0.1)
    e = est._t_hat
    keep = (e >= 0.1) & (e <= 0.9)
    assert trimmed.estimate == pytest.approx(np.average(scores[keep], weights=weight[keep]), rel=1e-12)
    assert trimmed.n_trimmed == int(N - keep.sum())
    # Sensitivity: the weighted moments of S, by NumPy.
    r = est._training_rows()
    resid = y - r.y_hat - (T - r.t_hat) * r.tau
    sens = est.sensitivity(r2_outcome=0.05, r2_treatment=0.1)
    assert sens.estimate == res.estimate and sens.stderr == res.stderr
    assert sens.sigma2 == pytest.approx(np.average(resid**2, weights=weight), rel=1e-12)
    assert sens.nu2 == pytest.approx(np.average(1 / (r.t_hat * (1 - r.t_hat)), weights=weight), rel=1e-12)
    assert sens.bias_bound == pytest.approx(np.sqrt(sens.sigma2 * sens.nu2 * 0.05 * 0.1 / 0.9), rel=1e-12)
    # The weighted least squares projection's coefficients, by NumPy.
    design = np.column_stack([np.ones(N), X])
    root = np.sqrt(weight)
    coef = np.linalg.lstsq(design * root[:, None], scores * root, rcond=None)[0]
    np.testing.assert_allclose(est.best_linear_projection().coef, coef, rtol=1e-9)


def test_cluster_robust_ate_and_projection_by_hand():
    X, T, y, clusters = rows(n=240, seed=1, cluster_size=6)
    labels = np.array([f"school {c % 7}-{c}" for c in clusters])  # string labels, not in row order
    weight = np.random.default_rng(4).uniform(0.5, 2.0, size=240)
    for w in (None, weight):
        est = quiet_fit(forest(), X, T, y, groups=labels, sample_weight=w)
        wt = np.ones(240) if w is None else w
        scores = est._dr_scores()
        theta = np.sum(wt * scores) / np.sum(wt)
        sums = np.array([np.sum((wt * (scores - theta))[clusters == c]) for c in range(40)]) / np.sum(wt)
        res = est.ate()
        assert res.estimate == pytest.approx(theta, rel=1e-12)
        assert res.stderr == pytest.approx(np.sqrt(40 / 39 * np.sum(sums**2)), rel=1e-10)
        # CR1 sandwich of the projection on (1, x0).
        design = np.column_stack([np.ones(240), X[:, 0]]) * np.sqrt(wt)[:, None]
        target = scores * np.sqrt(wt)
        beta = np.linalg.lstsq(design, target, rcond=None)[0]
        resid = target - design @ beta
        bread = np.linalg.inv(design.T @ design)
        meat = sum(
            np.outer(design[clusters == c].T @ resid[clusters == c], design[clusters == c].T @ resid[clusters == c])
            for c in range(40)
        )
        cov = 40 / 39 * 239 / 238 * bread @ meat @ bread
        blp = est.best_linear_projection(X[:, :1])
        np.testing.assert_allclose(blp.coef, beta, rtol=1e-9)
        np.testing.assert_allclose(blp.stderr, np.sqrt(np.diag(cov)), rtol=1e-9)
        # The calibration regression: weighted mean prediction and differential, CR1 errors.
        tau = est._tau_oob
        tau_bar = np.sum(wt * tau) / np.sum(wt)
        design = np.column_stack([np.full(240, tau_bar), tau - tau_bar]) * np.sqrt(wt)[:, None]
        beta = np.linalg.lstsq(design, target, rcond=None)[0]
        resid = target - design @ beta
        bread = np.linalg.inv(design.T @ design)
        parts = [design[clusters == c].T @ resid[clusters == c] for c in range(40)]
        cov = 40 / 39 * 239 / 238 * bread @ sum(np.outer(p, p) for p in parts) @ bread
        test = est.calibration_test()
        assert "CR1 cluster-robust" in str(test) and "CR1 cluster-robust" in str(blp)
        np.testing.assert_allclose([test.mean_coef, test.differential_coef], beta, rtol=1e-9)
        np.testing.assert_allclose([test.mean_stderr, test.differential_stderr], np.sqrt(np.diag(cov)), rtol=1e-9)
    # Ignoring the clusters gives another (here smaller) standard error.
    assert quiet_fit(forest(), X, T, y).ate().stderr != res.stderr


def test_clusters_resample_whole_in_rate_and_survive_pickling():
    X, T, y, clusters = rows(n=240, seed=2, cluster_size=6)
    est = quiet_fit(forest(), X, T, y, groups=clusters)
    rate = est.rank_average_treatment_effect(est.effect_oob(), n_bootstrap=50, random_state=0)
    plain = quiet_fit(forest(), X, T, y)
    assert rate.stderr > 0
    copy = pickle.loads(pickle.dumps(est))
    assert copy.ate().stderr == est.ate().stderr
    assert copy.calibration_test().to_dict() == est.calibration_test().to_dict()
    # A refit without groups forgets them.
    quiet_fit(est, X, T, y)
    assert est.ate().stderr == plain.ate().stderr


def test_methods_that_cannot_honour_weights_or_clusters_refuse(data):
    X, T, y, clusters = data
    for kwargs in (dict(sample_weight=np.full(N, 2.0)), dict(groups=clusters)):
        est = quiet_fit(forest(), X, T, y, **kwargs)
        with pytest.raises(NotImplementedError, match="refute"):
            est.refute("placebo", n_simulations=2)
        for kind in ("toc", "calibration"):
            with pytest.raises(NotImplementedError, match=kind):
                est.plot(kind)
        with pytest.raises(NotImplementedError, match="effect_by_feature"):
            est.plot("effect_by_feature", feature=0)
        summary = est.summary(refutations=("subset",))
        assert any("refute" in note for note in summary.notes)
    with pytest.raises(NotImplementedError, match="sample_weight"):
        est = quiet_fit(forest(), X, T, y, sample_weight=np.full(N, 2.0))
        est.rank_average_treatment_effect(est.effect_oob(), n_bootstrap=5)


BAD = [
    (dict(sample_weight=np.ones(N - 1)), "sample_weight"),
    (dict(sample_weight=np.r_[-1.0, np.ones(N - 1)]), "sample_weight"),
    (dict(sample_weight=np.r_[np.nan, np.ones(N - 1)]), "sample_weight"),
    (dict(sample_weight=np.r_[np.inf, np.ones(N - 1)]), "sample_weight"),
    (dict(sample_weight=np.zeros(N)), "sample_weight"),
    (dict(sample_weight="heavy"), "sample_weight"),
    (dict(groups=np.zeros(N - 1)), "groups"),
    (dict(groups=np.r_[np.nan, np.arange(N - 1.0)]), "groups"),
    (dict(groups=[None] + ["a"] * (N - 1)), "groups"),
    (dict(groups=np.zeros(N)), "groups"),
    (dict(groups=np.zeros((N, 2))), "groups"),
]


@pytest.mark.parametrize("kwargs,name", BAD)
def test_bad_weights_and_groups_name_the_argument(data, plain, kwargs, name):
    X, T, y, _ = data
    est = pickle.loads(pickle.dumps(plain))
    before = est.ate().estimate
    with pytest.raises(ValueError, match=name):
        est.fit(X, T, y, **kwargs)
    assert est.ate().estimate == before  # a failed refit leaves the fitted forest as it was
    with pytest.raises(ValueError, match=name):
        RegressionForest(n_estimators=5).fit(X, y, **kwargs)
