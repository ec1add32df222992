"""Answers that stay right on hostile data: no overlap, extreme scales, aliased columns, unhelpful arguments."""

from __future__ import annotations

import pickle
import warnings
from statistics import NormalDist

import numpy as np
import pytest

import orvanta
from orvanta import _doubly_robust, _methods, _normal, _results


def _fit_quietly(est, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return est.fit(*args)


@pytest.fixture(scope="module")
def ordinary():
    """A randomised experiment with heterogeneous effects and its fitted forest."""
    rng = np.random.default_rng(11)
    n = 300
    X = rng.uniform(size=(n, 3))
    t = (rng.uniform(size=n) < 0.5).astype(float)
    y = X[:, 0] + t * (1.0 + X[:, 1]) + rng.normal(scale=0.5, size=n)
    est = orvanta.CausalForest(n_estimators=40, random_state=2).fit(X, t, y)
    return est, X, t, y


# ---------------------------------------------------------------------- no overlap


@pytest.fixture(scope="module")
def no_overlap():
    """Treatment decided by the first covariate: no row could have been in the other arm."""
    rng = np.random.default_rng(4)
    n = 400
    X = rng.uniform(-1.0, 1.0, size=(n, 3))
    t = (X[:, 0] > 0).astype(float)
    y = X[:, 0] + t + rng.normal(size=n)
    with pytest.warns(
        UserWarning, match=r"^\d+ of 400 rows have an estimated propensity within 0\.01 of 0 or 1"
    ) as caught:
        est = orvanta.CausalForest(n_estimators=40, random_state=0).fit(X, t, y)
    messages = [str(w.message) for w in caught if "rows have an estimated propensity" in str(w.message)]
    return est, messages


def test_no_overlap_warns_once_at_fit_with_the_count_and_the_remedies(no_overlap):
    est, messages = no_overlap
    assert len(messages) == 1
    near = int(np.count_nonzero((est._t_hat < 0.01) | (est._t_hat > 0.99)))
    assert messages[0].startswith(f"{near} of 400 rows") and near > 100
    for remedy in ("trim=0.05", "target='overlap'", "fewer covariates"):
        assert remedy in messages[0]


@pytest.mark.parametrize(
    "call, what",
    [
        *[(lambda e, t=t: e.ate(t), f"'{t}' average effect") for t in _doubly_robust.TARGETS],
        (lambda e: e.best_linear_projection(), "effect behind the doubly robust scores"),
        (lambda e: e.calibration_test(), "effect behind the doubly robust scores"),
        (lambda e: e.sensitivity(), "effect behind the doubly robust scores"),
        (
            lambda e: e.rank_average_treatment_effect(e.effect_oob(), n_bootstrap=2),
            "effect behind the doubly robust scores",
        ),
    ],
    ids=[*_doubly_robust.TARGETS, "projection", "calibration", "sensitivity", "rate"],
)
def test_no_overlap_refuses_every_average(no_overlap, call, what):
    with pytest.raises(ValueError, match=rf"the {what} is not identified: the arms do not overlap\. .* of 400 rows"):
        call(no_overlap[0])


def test_no_overlap_summary_says_why_instead_of_failing(no_overlap):
    report = no_overlap[0].summary()
    assert report.sections == ()
    notes = "\n".join(report.notes)
    for target in _doubly_robust.TARGETS:
        assert f"average effect ({target}): the '{target}' average effect is not identified" in notes
    for part in ("calibration test", "best linear projection", "sensitivity"):
        assert f"{part}: the effect behind the doubly robust scores is not identified" in notes
    assert "Not reported:" in str(report)


def _rows(n=60, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=n)
    e = 0.2 + 0.6 * x
    t = (rng.uniform(size=n) < e).astype(float)
    tau = 1.0 + x
    y = 2.0 * x + t * tau + rng.normal(size=n)
    return y, t, 2.0 * x + e * tau, e, tau


@pytest.mark.parametrize(
    "target, row_propensity, message",
    [
        ("all", 1.0, r"'all' average effect is not identified: 1 of 60 rows have an estimated propensity of 0 or 1"),
        ("all", 0.0, r"'all' .* 1 of 60 rows have an estimated propensity of 0 or 1"),
        ("treated", 1.0, r"'treated' .* propensity of 1 \(no comparable controls\)"),
        ("control", 0.0, r"'control' .* propensity of 0 \(no comparable treated rows\)"),
    ],
)
def test_a_propensity_at_the_bound_refuses_the_averages_it_breaks(target, row_propensity, message):
    y, t, m, e, tau = _rows()
    e = e.copy()
    e[5] = row_propensity
    with pytest.raises(ValueError, match=message):
        _methods.average_effect(y, t, m, e, tau, target=target)


@pytest.mark.parametrize("target, row_propensity", [("treated", 0.0), ("control", 1.0), ("overlap", 1.0)])
def test_a_propensity_at_the_bound_keeps_the_averages_it_does_not_break(target, row_propensity):
    # A propensity at the bound that the target's formula never divides by leaves it identified.
    y, t, m, e, tau = _rows()
    e = e.copy()
    e[5] = row_propensity
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the propensity near 0 or 1 is meant
        got = _methods.average_effect(y, t, m, e, tau, target=target)
    if target == "overlap":  # residual on residual over every row
        assert got["estimate"] == pytest.approx(np.sum((t - e) * (y - m)) / np.sum((t - e) ** 2), rel=1e-12)
    else:
        assert np.isfinite(got["estimate"]) and np.isfinite(got["stderr"])


def test_scores_say_why_a_propensity_at_the_bound_breaks_them():
    y, t, m, e, tau = _rows()
    e = e.copy()
    e[[3, 8]] = [1.0, 0.0]
    with pytest.raises(ValueError, match=r"2 of 60 are not \(the first at row 3: 1\.0\), so one arm is never seen"):
        _doubly_robust.aipw_scores(y, t, m, e, tau)


# ---------------------------------------------------------------------- extreme scales


def _step_data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 2))
    return X, (X[:, 0] > 0.5).astype(float)


@pytest.mark.parametrize("c", [2.0**-600, 1e-170, 1e155, 1e160, 2.0**600, 2e307, -1.7976931348623157e308])
def test_regression_forest_finds_the_step_at_any_finite_scale(c):
    X, step = _step_data()
    y = c * step
    rf = orvanta.RegressionForest(n_estimators=20, random_state=0).fit(X, y)
    assert rf.feature_importances_[0] > 0.9  # the splits are on the column that holds the step
    pred = rf.predict(X)
    assert np.all(np.isfinite(pred))
    assert np.all((pred >= min(0.0, c)) & (pred <= max(0.0, c)))
    assert np.mean(pred[X[:, 0] > 0.75] / c) > 0.9 and np.mean(pred[X[:, 0] < 0.25] / c) < 0.1
    restored = pickle.loads(pickle.dumps(rf))
    np.testing.assert_array_equal(restored.predict(X), pred)
    np.testing.assert_array_equal(restored.predict_oob(), rf.predict_oob())
    if abs(np.frexp(c)[0]) == 0.5:
        # Scaling by a power of two is exact: the oracle is the same forest on the step itself.
        unit = orvanta.RegressionForest(n_estimators=20, random_state=0).fit(X, step)
        np.testing.assert_array_equal(pred, c * unit.predict(X))


@pytest.mark.parametrize("exponent", [-600, 500])
def test_causal_forest_statistics_scale_exactly_with_a_power_of_two(ordinary, exponent):
    # Multiplying y by 2^k is exact, so every statistic in y's units must be the unscaled one times 2^k:
    # the forest on ordinary data is the oracle.
    est, X, t, y = ordinary
    c = 2.0**exponent
    big = orvanta.CausalForest(n_estimators=40, random_state=2).fit(X, t, c * y)
    np.testing.assert_array_equal(big.effect(X[:20]), c * est.effect(X[:20]))
    np.testing.assert_array_equal(big.effect_stderr(X[:20]), c * est.effect_stderr(X[:20]))
    np.testing.assert_array_equal(big.effect_oob(), c * est.effect_oob())
    for target in _doubly_robust.TARGETS:
        a, b = est.ate(target), big.ate(target)
        assert (b.estimate, b.stderr) == (c * a.estimate, c * a.stderr)
    np.testing.assert_array_equal(big.best_linear_projection().coef, c * est.best_linear_projection().coef)
    s, sb = est.sensitivity(), big.sensitivity()
    assert (sb.lower, sb.upper, sb.rv) == (c * s.lower, c * s.upper, s.rv)
    assert big.calibration_test().differential_coef == est.calibration_test().differential_coef
    restored = pickle.loads(pickle.dumps(big))
    assert restored.ate().estimate == big.ate().estimate
    np.testing.assert_array_equal(restored.effect(X[:5]), big.effect(X[:5]))


def test_outcome_at_the_float64_limit_gives_finite_statistics(ordinary):
    est, X, t, y = ordinary
    top = np.finfo(np.float64).max
    y_top = y / np.max(np.abs(y)) * top  # the largest |y| is the largest float64
    big = orvanta.CausalForest(n_estimators=40, random_state=2).fit(X, t, y_top)
    a = big.ate()
    assert np.isfinite(a.estimate) and 0.0 < a.stderr < np.inf
    assert np.all(np.isfinite(big.effect_interval(X[:10])))
    # The residual variance is a squared outcome: past the float64 range here, and said so.
    with pytest.raises(ValueError, match=r"sigma2 .* exceeds the largest float64"):
        big.sensitivity()
    assert "sensitivity: the sensitivity's sigma2" in "\n".join(big.summary().notes)


def test_an_answer_past_the_float64_range_is_refused_by_name(ordinary):
    est, X, t, _ = ordinary
    top = np.finfo(np.float64).max
    y = np.where(t == 1, 0.9 * top, -0.9 * top)  # an effect of 1.8 times the largest float64
    big = orvanta.CausalForest(n_estimators=40, random_state=2).fit(X, t, y)
    for call, what in [(big.ate, "average effect"), (lambda: big.effect(X[:3]), "effect")]:
        with pytest.raises(ValueError, match=rf"the {what}.* exceeds the largest float64.*divide y by a power of ten"):
            call()


# ---------------------------------------------------------------------- aliased projection columns


def _hc3(design, response):
    """HC3 standard errors from NumPy's least squares on a full-rank design."""
    beta = np.linalg.lstsq(design, response, rcond=None)[0]
    xtx_inv = np.linalg.inv(design.T @ design)
    resid = response - design @ beta
    h = np.einsum("ij,jk,ik->i", design, xtx_inv, design)
    meat = design.T @ (design * (resid / (1 - h))[:, None] ** 2)
    return beta, np.sqrt(np.diag(xtx_inv @ meat @ xtx_inv))


def _aliased_cases():
    rng = np.random.default_rng(3)
    n = 80
    x = rng.normal(size=(n, 2))
    group = rng.integers(0, 3, size=n)
    onehot = np.eye(3)[group]
    return [
        ("constant column", np.column_stack([x, np.full(n, 4.0)]), ["a", "b", "const"], ["const"]),
        ("full one-hot set", np.column_stack([x[:, 0], onehot]), ["a", "g0", "g1", "g2"], ["g2"]),
        ("duplicate scaled", np.column_stack([x, 3.0 * x[:, 0]]), ["a", "b", "3a"], ["3a"]),
        ("sum of two", np.column_stack([x, x[:, 0] - x[:, 1], x[:, 1]]), ["a", "b", "a-b", "b2"], ["a-b", "b2"]),
        ("zero column", np.column_stack([np.zeros(n), x]), ["zero", "a", "b"], ["zero"]),
    ]


@pytest.mark.parametrize("label, A, names, aliased", _aliased_cases(), ids=[c[0] for c in _aliased_cases()])
def test_projection_leaves_out_aliased_columns_as_lm_does(label, A, names, aliased):
    rng = np.random.default_rng(9)
    gamma = 1.0 + A[:, 1] + rng.normal(size=A.shape[0])
    got = _results.BestLinearProjection(**_methods.best_linear_projection(gamma, A, names))
    assert got.aliased == tuple(aliased)
    kept = [j for j, name in enumerate(names) if name not in aliased]
    beta, se = _hc3(np.column_stack([np.ones(A.shape[0]), A[:, kept]]), gamma)
    estimable = np.r_[True, [name not in aliased for name in names]]
    np.testing.assert_allclose(got.coef[estimable], beta, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got.stderr[estimable], se, rtol=1e-9)
    assert np.all(np.isnan(got.coef[~estimable])) and np.all(np.isnan(got.stderr[~estimable]))
    assert f"left out of the fit (NaN): {', '.join(aliased)}" in str(got)


@pytest.mark.parametrize("extra", ["constant", "one-hot", "more columns than rows"])
def test_summary_reports_every_section_it_can(extra):
    rng = np.random.default_rng(6)
    n = 60
    X = rng.uniform(size=(n, 2))
    if extra == "constant":
        X = np.column_stack([X, np.ones(n)])
    elif extra == "one-hot":
        X = np.column_stack([X, np.eye(3)[rng.integers(0, 3, size=n)]])
    else:
        X = np.column_stack([X, rng.uniform(size=(n, n))])
    t = (rng.uniform(size=n) < 0.5).astype(float)
    y = X[:, 0] + t + rng.normal(size=n)
    est = _fit_quietly(orvanta.CausalForest(n_estimators=20, min_samples_leaf=2, random_state=0), X, t, y)
    report = est.summary()
    kinds = [type(s).__name__ for s in report.sections]
    assert {"AverageEffects", "Sensitivity"} <= set(kinds)
    if extra == "more columns than rows":
        assert "BestLinearProjection" not in kinds
        assert any(
            n.startswith("best linear projection: the projection needs more rows than independent columns")
            for n in report.notes
        )
    else:
        blp = report.sections[kinds.index("BestLinearProjection")]
        assert blp.aliased == ((f"x{X.shape[1] - 1}",))
        assert np.isnan(blp.coef[-1]) and np.all(np.isfinite(blp.coef[:-1]))


# ---------------------------------------------------------------------- arguments


@pytest.mark.parametrize("alpha", [1e-300, 1e-20, 5e-324])
def test_intervals_at_tiny_alpha(alpha):
    z = -NormalDist().inv_cdf(max(alpha / 2, 5e-324))
    res = _results.AverageEffect("all", 1.0, 0.5, 10)
    assert res.ci(alpha) == pytest.approx((1.0 - z * 0.5, 1.0 + z * 0.5), rel=1e-12)


def test_ordinary_alpha_keeps_the_upper_tail_form():
    for alpha in (0.05, 0.1, 1e-6):
        assert _normal.critical_value(alpha) == NormalDist().inv_cdf(1.0 - alpha / 2.0)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda e: e.summary(refutations="placebo"),
            TypeError,
            r"refutations must be a tuple of kinds, e\.g\. \('placebo',\), not a string",
        ),
        (
            lambda e: e.summary(refutations=("placebo", "bogus")),
            ValueError,
            r"each of refutations must be one of 'placebo', .*; got 'bogus'",
        ),
        (lambda e: e.plot("effect_distribution", bins=0), ValueError, r"bins must be an integer from 1 to 1000, got 0"),
        (
            lambda e: e.plot("effect_by_feature", feature=0, bins=0),
            ValueError,
            r"bins must be an integer from 1 to 1000",
        ),
        (
            lambda e: e.plot("placebo", result=e.refute("placebo", n_simulations=2, random_state=0), bins=0),
            ValueError,
            r"bins must be an integer from 1 to 1000, got 0",
        ),
        (lambda e: e.plot("effect_distribution", bins=1001), ValueError, r"bins must be an integer from 1 to 1000"),
        (
            lambda e: e.plot("effect_distribution", bins=2.5),
            ValueError,
            r"bins must be an integer from 1 to 1000, got 2\.5",
        ),
        (lambda e: e.plot("calibration", groups=0), ValueError, r"groups must be an integer from 1 to 150 .*got 0"),
        (lambda e: e.plot("calibration", groups=10**6), ValueError, r"groups must be an integer from 1 to 150"),
        (
            lambda e: e.plot("sensitivity", result=e.ate()),
            TypeError,
            r"result must be a Sensitivity, the value of sensitivity\(\); got AverageEffect",
        ),
        (
            lambda e: e.plot("importance", title="gain \udc80"),
            ValueError,
            r"title is not valid Unicode text: .* lone surrogate '\\udc80' at position 5",
        ),
        (lambda e: e.plot("toc", unit="k\ud800", n_bootstrap=5), ValueError, r"unit is not valid Unicode text"),
        (
            lambda e: e.plot("importance", top=0),
            ValueError,
            r"top must be None \(every feature\) or an integer >= 1, got 0",
        ),
        (
            lambda e: e.plot("toc", random_state="x", n_bootstrap=5),
            ValueError,
            r"random_state must be None, a non-negative int or a numpy Generator, got 'x'",
        ),
        (
            lambda e: e.rank_average_treatment_effect(e.effect_oob(), random_state=-1),
            ValueError,
            r"random_state must be",
        ),
        (lambda e: e.refute(["placebo"]), ValueError, r"kind must be one of 'placebo', .*; got \['placebo'\]"),
        (lambda e: e.ate(trim="a"), ValueError, r"trim must be a number, got 'a'"),
        (lambda e: e.sensitivity(r2_outcome="strong"), ValueError, r"r2_outcome must be a number, got 'strong'"),
    ],
)
def test_arguments_get_errors_that_name_them(ordinary, call, error, message):
    with pytest.raises(error, match=message):
        call(ordinary[0])


def test_a_column_name_with_a_lone_surrogate_is_refused_at_fit(ordinary):
    pd = pytest.importorskip("pandas")
    _, X, t, y = ordinary
    frame = pd.DataFrame(X, columns=pd.Index(["age", "inc\ud83dome", "tenure"], dtype=object))
    with pytest.raises(ValueError, match=r"column 1 of the DataFrame's column names is not valid Unicode text"):
        orvanta.CausalForest(n_estimators=4, random_state=0).fit(frame, t, y)
