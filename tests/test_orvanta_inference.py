"""Inference statistics of orvanta checked against direct NumPy and plain-Python computations."""

from __future__ import annotations

import dataclasses
import itertools
import json
import math
import warnings

import numpy as np
import pytest

import orvanta
from orvanta import _doubly_robust, _methods, _results


@pytest.fixture(scope="module")
def rows():
    """A small confounded sample with plausible out-of-bag nuisance estimates."""
    rng = np.random.default_rng(7)
    n = 60
    x = rng.uniform(size=n)
    e = 0.2 + 0.6 * x
    t = (rng.uniform(size=n) < e).astype(float)
    tau_true = 1.0 + x
    y = 2.0 * x + t * tau_true + rng.normal(size=n)
    y_hat = 2.0 * x + e * tau_true + rng.normal(scale=0.1, size=n)
    t_hat = np.clip(e + rng.normal(scale=0.05, size=n), 0.1, 0.9)
    tau = tau_true + rng.normal(scale=0.2, size=n)
    return {"y": y, "t": t, "y_hat": y_hat, "t_hat": t_hat, "tau": tau, "x": x}


def _args(r):
    return r["y"], r["t"], r["y_hat"], r["t_hat"], r["tau"]


def _scores_oracle(y, t, m, e, tau, pair=None):
    """Scores written in arm-mean form: mu1 - mu0 + T(Y-mu1)/e - (1-T)(Y-mu0)/(1-e).

    With a pair of propensities (a, b) per row, the arm means take b and the weights
    a, and the two orders are averaged."""
    pairs = np.column_stack([e, e]) if pair is None else pair
    out = []
    for yi, ti, mi, (pa, pb), ti_tau in zip(y, t, m, pairs, tau):
        g = 0.0
        for wi, ci in ((pa, pb), (pb, pa)):
            mu1 = mi + (1 - ci) * ti_tau
            mu0 = mi - ci * ti_tau
            g += 0.5 * (mu1 - mu0 + ti * (yi - mu1) / wi - (1 - ti) * (yi - mu0) / (1 - wi))
        out.append(g)
    return np.array(out)


def _ratio_oracle(a, b):
    """Delta method for mean(a)/mean(b) with the sample covariance matrix."""
    n = len(a)
    theta = a.mean() / b.mean()
    if np.ptp(b) == 0:
        var = np.var(a, ddof=1) / n / b.mean() ** 2
    else:
        c = np.cov(a, b)
        var = (c[0, 0] - 2 * theta * c[0, 1] + theta**2 * c[1, 1]) / n / b.mean() ** 2
    return theta, math.sqrt(var)


def test_scores_match_arm_mean_form(rows):
    got = _doubly_robust.aipw_scores(*_args(rows))
    np.testing.assert_allclose(got, _scores_oracle(*_args(rows)), rtol=1e-12, atol=1e-12)
    pair = _pair(rows)
    got = _doubly_robust.aipw_scores(*_args(rows), t_hat_pair=pair)
    np.testing.assert_allclose(got, _scores_oracle(*_args(rows), pair=pair), rtol=1e-12, atol=1e-12)
    arms = _doubly_robust.arm_scores(*_args(rows), t_hat_pair=pair)
    np.testing.assert_allclose(arms[:, 1] - arms[:, 0], got, rtol=1e-12, atol=1e-12)
    # A pair of the wrong shape, or one outside (0, 1), is refused by name.
    for bad in (pair[:-1], np.column_stack([pair[:, 0], np.ones(len(pair))])):
        with pytest.raises(ValueError, match="t_hat_pair"):
            _methods.average_effect(*_args(rows), t_hat_pair=bad)


def _pair(rows):
    """Two noisy propensities around t_hat, as a forest's two halves of trees give."""
    noise = np.random.default_rng(8).normal(scale=0.04, size=(len(rows["t_hat"]), 2))
    return np.clip(rows["t_hat"][:, None] + noise, 0.05, 0.95)


@pytest.mark.parametrize("crossed", [False, True])
@pytest.mark.parametrize("target", _doubly_robust.TARGETS)
def test_average_effect_each_target(rows, target, crossed):
    # Crossed: each term's inverse weights take one propensity of the pair and its arm
    # means the other, the two orders averaged; overlap divides by (T - e_a)(T - e_b).
    y, t, m, e, tau = _args(rows)
    pair = _pair(rows) if crossed else np.column_stack([e, e])
    orders = ((pair[:, 0], pair[:, 1]), (pair[:, 1], pair[:, 0]))
    gamma = _scores_oracle(y, t, m, e, tau, pair)
    if target == "all":
        a, b = gamma, np.ones_like(gamma)
    elif target == "overlap":
        a, b = (t - e) * (y - m), (t - pair[:, 0]) * (t - pair[:, 1])
    elif target == "treated":
        a = sum(0.5 * np.where(t == 1, y - (m - c * tau), -w / (1 - w) * (y - (m - c * tau))) for w, c in orders)
        b = t
    else:
        a = sum(0.5 * np.where(t == 0, m + (1 - c) * tau - y, (1 - w) / w * (y - m - (1 - c) * tau)) for w, c in orders)
        b = 1 - t
    want, want_se = _ratio_oracle(a, b)
    got = _methods.average_effect(y, t, m, e, tau, target=target, t_hat_pair=pair if crossed else None)
    assert got["estimate"] == pytest.approx(want, rel=1e-12)
    assert got["stderr"] == pytest.approx(want_se, rel=1e-10)
    assert (got["n"], got["n_trimmed"]) == (len(y), 0)
    if target == "treated" and not crossed:
        # The treated effect over the treated rows, with controls reweighted by the odds e/(1-e).
        mu0 = m - e * tau
        direct = (np.sum((y - mu0)[t == 1]) - np.sum((e / (1 - e) * (y - mu0))[t == 0])) / t.sum()
        assert got["estimate"] == pytest.approx(direct, rel=1e-12)


def _residual_regression_oracle(y, t, m, e):
    """Least squares of y - m on t - e through the origin, with the HC1 sandwich by hand."""
    x, r = t - e, y - m
    (theta,), *_ = np.linalg.lstsq(x[:, None], r, rcond=None)
    resid = r - theta * x
    n = len(x)
    bread = 1.0 / np.sum(x * x)
    meat = sum(xi * xi * ui * ui for xi, ui in zip(x, resid))
    return theta, math.sqrt(n / (n - 1) * bread * meat * bread)


def test_overlap_effect_is_the_residual_on_residual_regression(rows):
    y, t, m, e, tau = _args(rows)
    got = _methods.average_effect(y, t, m, e, tau, target="overlap")
    want, want_se = _residual_regression_oracle(y, t, m, e)
    assert (got["estimate"], got["stderr"]) == (pytest.approx(want, rel=1e-12), pytest.approx(want_se, rel=1e-10))
    # The per-row effects do not enter it; trimming fits the same regression on the rows kept.
    assert _methods.average_effect(y, t, m, e, tau[::-1], target="overlap")["estimate"] == got["estimate"]
    trimmed = _methods.average_effect(y, t, m, e, tau, target="overlap", trim=0.3)
    keep = (e >= 0.3) & (e <= 0.7)
    assert 0 < keep.sum() < len(e) and trimmed["n_trimmed"] == len(e) - keep.sum()
    want, want_se = _residual_regression_oracle(y[keep], t[keep], m[keep], e[keep])
    assert (trimmed["estimate"], trimmed["stderr"]) == (
        pytest.approx(want, rel=1e-12),
        pytest.approx(want_se, rel=1e-10),
    )


def test_extreme_propensities_warn_with_count_and_trimming_drops_them(rows):
    y, t, m, e, tau = _args(rows)
    e = e.copy()
    e[:3] = [0.01, 0.97, 0.04]
    with pytest.warns(UserWarning, match=r"^3 of 60 estimated propensities"):
        _methods.average_effect(y, t, m, e, tau)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _methods.average_effect(y, t, m, e, tau, target="overlap")
        trimmed = _methods.average_effect(y, t, m, e, tau, trim=0.05)
    want = _methods.average_effect(y[3:], t[3:], m[3:], e[3:], tau[3:])
    assert trimmed["n_trimmed"] == 3 and trimmed["n"] == 57
    assert trimmed["estimate"] == pytest.approx(want["estimate"], rel=1e-12)


def _hc3_oracle(design, response):
    xtx_inv = np.linalg.inv(design.T @ design)
    beta = xtx_inv @ design.T @ response
    resid = response - design @ beta
    hat = design @ xtx_inv @ design.T
    omega = np.diag(resid**2 / (1 - np.diag(hat)) ** 2)
    cov = xtx_inv @ design.T @ omega @ design @ xtx_inv
    return beta, np.sqrt(np.diag(cov))


def test_best_linear_projection_hc3(rows):
    rng = np.random.default_rng(3)
    gamma = _doubly_robust.aipw_scores(*_args(rows))
    A = np.column_stack([rows["x"], rng.normal(size=len(gamma))])
    got = _methods.best_linear_projection(gamma, A, names=["x", "noise"])
    beta, se = _hc3_oracle(np.column_stack([np.ones(len(gamma)), A]), gamma)
    assert got["names"] == ("intercept", "x", "noise")
    np.testing.assert_allclose(got["coef"], beta, rtol=1e-10)
    np.testing.assert_allclose(got["stderr"], se, rtol=1e-10)
    # One column given as a vector is the same projection.
    one = _methods.best_linear_projection(gamma, rows["x"])
    np.testing.assert_allclose(one["coef"], _hc3_oracle(np.column_stack([np.ones(len(gamma)), rows["x"]]), gamma)[0])
    assert one["names"] == ("intercept", "x0")


def test_calibration_regression(rows):
    gamma = _doubly_robust.aipw_scores(*_args(rows))
    tau = rows["tau"]
    design = np.column_stack([np.full(len(tau), tau.mean()), tau - tau.mean()])
    beta, se = _hc3_oracle(design, gamma)
    got = _methods.calibration_test(gamma, tau)
    assert got["mean_coef"] == pytest.approx(beta[0], rel=1e-10)
    assert got["differential_coef"] == pytest.approx(beta[1], rel=1e-10)
    assert got["mean_stderr"] == pytest.approx(se[0], rel=1e-10)
    assert got["differential_stderr"] == pytest.approx(se[1], rel=1e-10)
    # One-sided: P(Z > coef/se).
    z = beta[1] / se[1]
    assert got["differential_pvalue"] == pytest.approx(0.5 * math.erfc(z / math.sqrt(2)), rel=1e-9)
    with pytest.raises(ValueError, match="vary"):
        _methods.calibration_test(gamma, np.ones_like(tau))


def _toc_loop(priorities, scores):
    """TOC at j/n averaged over every ordering of tied priorities, by brute force."""
    n = len(scores)
    groups = {}
    for i, p in enumerate(priorities):
        groups.setdefault(p, []).append(i)
    keys = sorted(groups, reverse=True)
    total = [0.0] * n
    count = 0
    for perms in itertools.product(*(itertools.permutations(groups[k]) for k in keys)):
        order = [i for perm in perms for i in perm]
        mean_all = sum(scores) / n
        running = 0.0
        for j, i in enumerate(order, start=1):
            running += scores[i]
            total[j - 1] += running / j - mean_all
        count += 1
    return [v / count for v in total]


@pytest.mark.parametrize(
    "priorities", [[5.0, 1.0, 3.0, 2.0, 4.0, 0.5], [2.0, 1.0, 2.0, 1.0, 2.0, 3.0]], ids=["distinct", "ties"]
)
def test_toc_autoc_qini_against_loop(priorities):
    scores = [1.5, -0.5, 3.0, 0.2, -1.0, 2.5]
    toc = _toc_loop(priorities, scores)
    q, got = _methods.toc_curve(priorities, scores)
    np.testing.assert_allclose(got, toc, atol=1e-12)
    np.testing.assert_allclose(q, np.arange(1, 7) / 6)
    autoc = _methods.rank_average_effect(priorities, scores, "AUTOC", n_bootstrap=2, random_state=0)
    qini = _methods.rank_average_effect(priorities, scores, "QINI", n_bootstrap=2, random_state=0)
    assert autoc["estimate"] == pytest.approx(sum(toc) / 6, abs=1e-12)
    assert qini["estimate"] == pytest.approx(sum(v * (j + 1) / 6 for j, v in enumerate(toc)) / 6, abs=1e-12)


def test_rate_bootstrap_matches_loop_and_is_reproducible():
    rng = np.random.default_rng(11)
    n = 12
    p = rng.integers(0, 4, size=n).astype(float)  # many ties
    g = rng.normal(size=n)
    got = _methods.rank_average_effect(p, g, "AUTOC", n_bootstrap=25, random_state=123)
    draw_rng = np.random.default_rng(123)
    draws = []
    for _ in range(25):
        idx = draw_rng.integers(0, n, size=n)
        # The tie-averaged TOC of a resample does not depend on the resample's row order.
        draws.append(np.mean(_methods.toc_curve(p[idx], g[idx])[1]))
    assert got["stderr"] == pytest.approx(np.std(draws, ddof=1), rel=1e-10)
    again = _methods.rank_average_effect(p, g, "AUTOC", n_bootstrap=25, random_state=123)
    other = _methods.rank_average_effect(p, g, "AUTOC", n_bootstrap=25, random_state=124)
    assert again["stderr"] == got["stderr"] and other["stderr"] != got["stderr"]


def test_sensitivity_hand_example():
    # e = 1/2 everywhere: E[1/(e(1-e))] = 4; tau = m = 0, so residuals are y: sigma2 = 5, S = sqrt(20).
    # Scores (T - 1/2)/(1/4) * y = [2, 2, 6, 6]: estimate 4.
    y, t = [1.0, -1.0, 3.0, -3.0], [1.0, 0.0, 1.0, 0.0]
    zeros, half = [0.0] * 4, [0.5] * 4
    got = _methods.sensitivity_bounds(y, t, zeros, half, zeros, r2_outcome=0.5, r2_treatment=0.5)
    assert (got["estimate"], got["sigma2"], got["nu2"]) == pytest.approx((4.0, 5.0, 4.0))
    # C_Y^2 = 0.5, C_D^2 = 0.5 / 0.5 = 1: bound = sqrt(20) * sqrt(0.5) = sqrt(10).
    assert got["bias_bound"] == pytest.approx(math.sqrt(10))
    assert (got["lower"], got["upper"]) == pytest.approx((4 - math.sqrt(10), 4 + math.sqrt(10)))
    # Robustness value: r^2/(1-r) = (4/sqrt(20))^2 = 0.8, r = (sqrt(3.84) - 0.8)/2.
    assert got["rv"] == pytest.approx((math.sqrt(3.84) - 0.8) / 2)
    at_rv = _methods.sensitivity_bounds(y, t, zeros, half, zeros, r2_outcome=got["rv"], r2_treatment=got["rv"])
    assert at_rv["lower"] == pytest.approx(0.0, abs=1e-12)
    # Half the correlation halves the bound; se = sd([2,2,6,6])/2 = sqrt(16/3)/2.
    half_rho = _methods.sensitivity_bounds(y, t, zeros, half, zeros, 0.5, 0.5, rho=0.5)
    assert half_rho["bias_bound"] == pytest.approx(math.sqrt(10) / 2)
    assert got["stderr"] == pytest.approx(math.sqrt(16 / 3) / 2)
    z = 1.959963984540054
    k = ((4 - z * got["stderr"]) / math.sqrt(20)) ** 2
    assert got["rv_alpha"] == pytest.approx((math.sqrt(k * k + 4 * k) - k) / 2)


def test_errors(rows):
    args = _args(rows)
    gamma = _doubly_robust.aipw_scores(*args)
    cases = [
        (lambda: _methods.average_effect(*args, target="everyone"), "target must be one of"),
        (lambda: _methods.average_effect(*args, trim=0.5), "trim"),
        (lambda: _doubly_robust.aipw_scores(rows["y"][:-1], *args[1:]), "t has 60 rows, expected 59"),
        (lambda: _doubly_robust.aipw_scores(rows["y"][:, None], *args[1:]), "one-dimensional"),
        (lambda: _doubly_robust.aipw_scores(*args[:3], np.r_[1.0, args[3][1:]], args[4]), "row 0"),
        (lambda: _doubly_robust.aipw_scores(np.r_[np.nan, args[0][1:]], *args[1:]), "NaN or infinite value at row 0"),
        (lambda: _methods.best_linear_projection(gamma, np.ones((59, 2))), "59 rows, expected 60"),
        (
            lambda: _methods.best_linear_projection(gamma, np.random.default_rng(0).normal(size=(60, 60))),
            "more rows than independent columns",
        ),
        (lambda: _methods.best_linear_projection(gamma, rows["x"], names=["a", "b"]), "2 names given for 1"),
        (lambda: _methods.rank_average_effect(rows["x"], gamma, target="AUC"), "AUTOC"),
        (lambda: _methods.rank_average_effect(rows["x"], gamma, n_bootstrap=1), "n_bootstrap"),
        (lambda: _methods.rank_average_effect(rows["x"][:5], gamma), "priorities has 5 rows"),
        (lambda: _methods.sensitivity_bounds(*args, r2_treatment=1.0), "r2_treatment"),
        (lambda: _methods.sensitivity_bounds(*args, alpha=0.0), "alpha"),
        (lambda: _results.AverageEffect("all", 1.0, 0.1, 10).ci(alpha=1.0), "alpha"),
        (lambda: _results.AverageEffect("all", 1.0, 0.1, 10).ci(alpha="x"), "alpha"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


def test_average_effect_result_forms():
    res = _results.AverageEffect("treated", 1.25, 0.5, 100, 2)
    lo, hi = res.ci(0.05)
    assert (lo, hi) == pytest.approx((1.25 - 1.959964 * 0.5, 1.25 + 1.959964 * 0.5), rel=1e-6)
    assert res.ci(0.1)[1] < hi
    assert res.pvalue == pytest.approx(math.erfc(2.5 / math.sqrt(2)), rel=1e-9)
    assert repr(res) == "AverageEffect(target=treated, estimate=1.2500, stderr=0.5000, pvalue=0.0124)"
    d = json.loads(json.dumps(res.to_dict()))
    assert d["estimate"] == 1.25 and d["n_trimmed"] == 2 and d["ci_lower"] == pytest.approx(lo)
    with pytest.raises(dataclasses.FrozenInstanceError):
        res.estimate = 2.0  # type: ignore[misc]
    assert "<td>1.2500</td>" in res._repr_html_()
    assert "estimate" in str(res) and "1.2500" in str(res)


def test_results_escape_html_and_freeze_arrays():
    blp = _results.BestLinearProjection(("intercept", "<b>&x"), np.array([1.0, 2.0]), np.array([0.5, 4.0]))
    page = blp._repr_html_()
    assert "<b>&x" not in page and "&lt;b&gt;&amp;x" in page
    np.testing.assert_allclose(blp.t, [2.0, 0.5])
    with pytest.raises(ValueError):
        blp.coef[0] = 3.0
    rate = _results.RankAverageEffect("AUTOC", 0.3, 0.1, q=[0.5, 1.0], toc=[0.4, 0.0], n_bootstrap=9)
    assert json.loads(json.dumps(rate.to_dict()))["toc"] == [0.4, 0.0]
    ref = _results.Refutation("placebo", 1.0, np.array([0.1, -0.2, 0.3]), 0.25, "it can <x>", "no confounding")
    assert ref.position == 1.0 and ref.change == pytest.approx(0.2 / 3 - 1.0)
    assert "it can &lt;x&gt;" in ref._repr_html_() and "Cannot detect: no confounding" in str(ref)
    summary = _results.Summary("Report <1>", (_results.AverageEffect("all", 1.0, 0.5, 10), ref))
    assert "Report &lt;1&gt;" in summary._repr_html_() and str(summary).startswith("Report <1>\n==========")
    assert set(summary.to_dict()) == {"title", "AverageEffect[all]", "Refutation[placebo]"}


@pytest.mark.parametrize(
    "fields, title",
    [
        ({}, "Average treatment effect"),
        ({"treatment": "continuous"}, "Average partial effect (per unit of treatment)"),
        ({"arm": "mail", "reference": "none"}, "Average treatment effect of arm mail against none"),
    ],
)
def test_an_average_effect_says_what_it_is(fields, title):
    effect = _results.AverageEffect("all", 1.0, 0.5, 10, **fields)
    assert str(effect).splitlines()[0] == title
    assert f"<caption>{title}</caption>" in effect._repr_html_()
    assert effect.to_dict()["treatment"] == fields.get("treatment", "binary")
    table = _results.AverageEffects((effect,))
    assert ("partial" in str(table).splitlines()[0]) == (fields.get("treatment") == "continuous")
    if "arm" in fields:
        assert repr(effect).endswith("arm=mail, reference=none)")


@pytest.mark.parametrize("fields", [{"treatment": "dose"}, {"arm": "mail"}])
def test_an_average_effect_of_an_unknown_kind_is_refused(fields):
    with pytest.raises(ValueError, match=next(iter(fields))):
        _results.AverageEffect("all", 1.0, 0.5, 10, **fields)


def small_fit(make, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return make(n_estimators=20, random_state=0).fit(*args)


# A dose's forest says its average is a partial effect; a multi-arm forest names both arms.
@pytest.mark.parametrize(
    "fit, ate, title",
    [
        (
            lambda X, T, arms, y: small_fit(
                lambda **kw: orvanta.CausalForest(treatment="continuous", **kw), X, X[:, 1] + T, y
            ),
            lambda est: est.ate(),
            "Average partial effect (per unit of treatment)",
        ),
        (
            lambda X, T, arms, y: small_fit(orvanta.MultiArmCausalForest, X, arms, y),
            lambda est: est.ate("c"),
            "Average treatment effect of arm c against a",
        ),
    ],
    ids=["dose", "multi-arm"],
)
def test_fitted_forests_say_what_their_average_effect_is(fit, ate, title):
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(300, 3))
    T = rng.uniform(size=300) < 0.5
    arms = np.array(["a", "b", "c"])[rng.integers(0, 3, size=300)]
    y = X[:, 0] + T + rng.normal(size=300)
    assert str(ate(fit(X, T, arms, y))).splitlines()[0] == title


def test_summary_title_rule_fits_the_tables():
    # The title of a summary whose computation warned carries the warning: ~250 characters.
    warning = (
        "268 of 400 estimated propensities lie within 0.05 of 0 or 1: the inverse-propensity "
        "weights of those rows are large, so the average effect rests on few rows and its "
        "standard error is unreliable. Consider ate(trim=0.05) or target='overlap'"
    )
    effects = _results.AverageEffects(
        (_results.AverageEffect("all", 1.0, 0.5, 10), _results.AverageEffect("overlap", 0.9, 0.4, 10))
    )
    summary = _results.Summary(f"CausalForest on 400 rows (warning: {warning})", (effects,))
    text = str(summary)
    heading, body = text.split("\n\n", 1)
    *title, rule = heading.splitlines()
    table = max(len(line) for line in body.splitlines()[1:])  # the table's lines, not its caption
    assert set(rule) == {"="} and len(rule) == max(map(len, title)) <= table
    assert " ".join(title) == summary.title  # wrapped at spaces, nothing lost
    short = str(_results.Summary("r", (effects,)))
    assert short.startswith("r\n=\n\n")


def test_to_frame():
    pd = pytest.importorskip("pandas")
    blp = _results.BestLinearProjection(("intercept", "x"), np.array([1.0, 2.0]), np.array([0.5, 4.0]))
    frame = blp.to_frame()
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.index) == ["intercept", "x"]
    assert list(frame.columns) == ["coefficient", "stderr", "t", "p-value"]
    assert frame.loc["x", "t"] == pytest.approx(0.5)
    summary = _results.Summary("r", (blp, _results.AverageEffect("all", 1.0, 0.5, 10)))
    stacked = summary.to_frame()
    assert stacked.loc[("Average treatment effect", "estimate"), "value"] == 1.0
    assert stacked.loc[(blp._title, "x"), "coefficient"] == 2.0


# ---------------------------------------------------------------------- the fitted estimator


@pytest.fixture(scope="module")
def fitted():
    import orvanta

    rng = np.random.default_rng(5)
    n = 300
    X = rng.uniform(size=(n, 3))
    e = 0.3 + 0.4 * X[:, 1]
    t = (rng.uniform(size=n) < e).astype(float)
    y = X[:, 1] + t * (1.0 + X[:, 0]) + rng.normal(scale=0.5, size=n)
    est = orvanta.CausalForest(n_estimators=40, min_samples_leaf=5, random_state=3).fit(X, t, y)
    return est, X, t, y


def test_estimator_statistics_are_the_scores_of_its_oob_arrays(fitted):
    est, X, t, y = fitted
    args = (est._y, est._t, est._y_hat, est._t_hat, est._tau_oob)
    np.testing.assert_array_equal(est._y, y)
    # The propensity forest's even and odd trees, apart, out of bag: two estimates
    # near the whole forest's, each inside (0, 1).
    pair = est._rows.t_hat_pair
    assert pair.shape == (len(y), 2) and ((pair > 0) & (pair < 1)).all()
    assert not np.array_equal(pair[:, 0], pair[:, 1])
    assert np.abs(pair.mean(axis=1) - est._t_hat).mean() < 0.05
    gamma = _scores_oracle(*args, pair=pair)
    a = est.ate()
    assert a.estimate == pytest.approx(gamma.mean(), rel=1e-12)
    assert a.stderr == pytest.approx(gamma.std(ddof=1) / math.sqrt(len(y)), rel=1e-10)
    # Overlap: sum (T - e)(y - m) / sum (T - e_a)(T - e_b), the ratio's influence by hand.
    x, r, b = t - est._t_hat, y - est._y_hat, (t - pair[:, 0]) * (t - pair[:, 1])
    want = float(np.sum(x * r) / np.sum(b))
    psi = (x * r - want * b) / b.mean()
    want_se = math.sqrt(float(np.sum(psi**2)) / (len(y) * (len(y) - 1)))
    overlap = est.ate("overlap")
    assert (overlap.estimate, overlap.stderr) == (pytest.approx(want, rel=1e-12), pytest.approx(want_se, rel=1e-10))
    blp = est.best_linear_projection()
    beta, se = _hc3_oracle(np.column_stack([np.ones(len(y)), X]), gamma)
    np.testing.assert_allclose(blp.coef, beta, rtol=1e-10)
    np.testing.assert_allclose(blp.stderr, se, rtol=1e-10)
    assert blp.names == ("intercept", "x0", "x1", "x2")
    assert est.best_linear_projection(X[:, :1]).coef.shape == (2,)
    cal = est.calibration_test()
    assert cal.differential_coef == pytest.approx(_methods.calibration_test(gamma, est._tau_oob)["differential_coef"])
    rate = est.rank_average_treatment_effect(est.effect_oob(), "QINI", n_bootstrap=20, random_state=1)
    assert rate.estimate == pytest.approx(
        _methods.rank_average_effect(est._tau_oob, gamma, "QINI", 2)["estimate"], rel=1e-12
    )
    assert (
        rate.stderr
        == est.rank_average_treatment_effect(est.effect_oob(), "QINI", n_bootstrap=20, random_state=1).stderr
    )
    sens = est.sensitivity(0.05, 0.05)
    assert sens.estimate == pytest.approx(a.estimate) and sens.lower < a.estimate < sens.upper


def test_estimator_errors(fitted):
    import orvanta

    est, X, t, y = fitted
    with pytest.raises(ValueError, match="ci_group_size=1"):
        orvanta.CausalForest(n_estimators=10, ci_group_size=1, random_state=0).fit(X, t, y).effect_interval(X)
    with pytest.raises(ValueError, match="alpha"):
        est.effect_interval(X, alpha=1.5)
    with pytest.raises(ValueError, match="X has 2 columns"):
        est.effect_stderr(X[:, :2])
    with pytest.raises(ValueError, match="target"):
        est.ate("everyone")
    with pytest.raises(ValueError, match="kind must be one of"):
        est.refute("bootstrap")
    with pytest.raises(ValueError, match="n_simulations"):
        est.refute("placebo", n_simulations=0)
    with pytest.raises(ValueError, match="A has 10 rows"):
        est.best_linear_projection(X[:10])
    with pytest.raises(orvanta.NotFittedError):
        orvanta.CausalForest().ate()


def test_effect_interval_is_the_normal_interval_of_the_stderr(fitted):
    est, X, _, _ = fitted
    lo, hi = est.effect_interval(X[:20], alpha=0.1)
    se = est.effect_stderr(X[:20])
    mid = est.effect(X[:20])
    np.testing.assert_allclose(lo, mid - 1.6448536269514722 * se, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(hi, mid + 1.6448536269514722 * se, rtol=1e-12, atol=1e-12)
    assert np.all(se > 0)


def test_training_rows_get_out_of_bag_intervals(fitted):
    import pickle

    import orvanta

    est, X, t, y = fitted
    se = est.effect_stderr()
    rows = est._training_rows()
    # The engine's out-of-bag variances (checked against the tree arrays in the
    # engine tests), in the outcome's units, NaN where no tree left the row out.
    expected = np.sqrt(rows.tau_var) * est._y_scale
    expected[rows.no_oob] = np.nan
    np.testing.assert_array_equal(se, expected)
    assert np.isfinite(se).mean() > 0.9
    lo, hi = est.effect_interval(alpha=0.1)
    np.testing.assert_allclose(lo, est.effect_oob() - 1.6448536269514722 * se, rtol=1e-12)
    np.testing.assert_allclose(hi, est.effect_oob() + 1.6448536269514722 * se, rtol=1e-12)
    # Out of bag, a row's own trees are left out: other values than the whole forest's.
    assert not np.allclose(se, est.effect_stderr(X), equal_nan=True)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(est)).effect_stderr(), se)

    # A forest pickled before these were kept still loads; only this form refuses, naming X=.
    state = est.__getstate__()
    state["_rows"] = {k: v for k, v in state["_rows"].items() if k != "tau_var"}
    old = orvanta.CausalForest.__new__(orvanta.CausalForest)
    old.__setstate__(state)
    np.testing.assert_array_equal(old.effect_stderr(X[:5]), est.effect_stderr(X[:5]))
    with pytest.raises(ValueError, match="pass X="):
        old.effect_interval()
    # Rescaled outcomes give rescaled intervals.
    big = orvanta.CausalForest(n_estimators=40, random_state=3).fit(X, t, y * 2.0**40)
    np.testing.assert_allclose(big.effect_stderr(), se * 2.0**40, rtol=1e-9)


def test_refutations_reproducible_and_need_training_rows(fitted):
    import pickle

    est, X, t, y = fitted
    first = est.refute("placebo", n_simulations=3, random_state=4)
    again = est.refute("placebo", n_simulations=3, random_state=4)
    np.testing.assert_array_equal(first.simulations, again.simulations)
    assert first.pvalue in {0.25, 0.5, 0.75, 1.0}
    assert "cannot detect unobserved confounding" in first.misses.lower()
    rcc = est.refute("random_common_cause", n_simulations=1, random_state=0)
    sub = est.refute("subset", n_simulations=2, fraction=0.7, random_state=0)
    assert rcc.simulations.shape == (1,) and sub.simulations.shape == (2,) and math.isnan(sub.pvalue)
    restored = pickle.loads(pickle.dumps(est))
    with pytest.raises(ValueError, match="pass X="):
        restored.refute("subset", n_simulations=1)
    with pytest.raises(ValueError, match="pass A="):
        restored.best_linear_projection()
    np.testing.assert_array_equal(
        restored.refute("subset", n_simulations=2, fraction=0.7, random_state=0, X=X).simulations, sub.simulations
    )
    # The statistics that need no training rows still work after unpickling.
    assert restored.ate().estimate == est.ate().estimate


def test_summary_text_and_html(fitted):
    est = fitted[0]
    report = est.summary()
    text = str(report)
    for heading in (
        "Average treatment effects",
        "Calibration test",
        "Best linear projection",
        "Sensitivity to an unobserved confounder",
    ):
        assert heading in text
    page = report._repr_html_()
    assert page.count("<table") == 4
    plain = json.loads(json.dumps(report.to_dict()))
    assert plain["title"].startswith("CausalForest on 300 rows")
    assert plain["AverageEffects"]["overlap"]["estimate"] == pytest.approx(est.ate("overlap").estimate)


def _little_bags_oracle(forest, X):
    """Effect, raw little-bags variance and its corrected form per row, in plain Python from the tree arrays."""
    trees = [forest.tree(i) for i in range(forest.n_trees)]
    g = forest.ci_group_size
    taus, raws, corrected = [], [], []
    for x in X:
        leaves = []
        for tr in trees:
            node = 0
            while tr["feature"][node] >= 0:
                go_left = x[tr["feature"][node]] <= tr["threshold"][node]
                node = tr["left"][node] if go_left else tr["right"][node]
            j = tr["left"][node]
            leaves.append((tr["leaf_count"][j], tr["mean_w"][j], tr["mean_y"][j], tr["mean_wy"][j], tr["mean_ww"][j]))
        used = [leaf for leaf in leaves if leaf[0] > 0]
        aw, ay, awy, aww = (sum(leaf[k] for leaf in used) / len(used) for k in range(1, 5))
        h = aww - aw * aw
        tau = (awy - aw * ay) / h
        psi = [wy - aw * y - ay * w + aw * ay - tau * (ww - 2 * aw * w + aw * aw) for _, w, y, wy, ww in leaves]
        terms = []  # Psi_j^2 - W_j / g per complete group
        for first in range(0, len(leaves), g):
            if any(leaves[b][0] == 0 for b in range(first, first + g)):
                continue
            members = psi[first : first + g]
            mean = sum(members) / g
            terms.append(mean * mean - sum((v - mean) ** 2 for v in members) / (g - 1) / g)
        taus.append(tau)
        if not terms:  # no complete group: no variance at all
            raws.append(math.nan)
            corrected.append(math.nan)
            continue
        v = sum(terms) / len(terms)
        raws.append(v / h**2)
        if len(terms) < 2:  # no spread across groups to judge v by: no corrected variance
            corrected.append(math.nan)
            continue
        s = math.sqrt(sum((d - v) ** 2 for d in terms) / (len(terms) - 1) / len(terms))
        # Mean of N(v, s^2) truncated to [0, inf).
        z = v / s
        if z < -30:  # far in the tail the pdf / cdf ratio underflows; its asymptotic series
            ratio = -z / (1 - 1 / z**2 + 3 / z**4)
        else:
            # 0.5 erfc(-z / sqrt 2) is the normal cdf without the cancellation of 1 + erf far below 0.
            ratio = math.exp(-z * z / 2) / math.sqrt(2 * math.pi) / (0.5 * math.erfc(-z / math.sqrt(2)))
        post = v + s * ratio
        corrected.append(post / h**2)
    return np.array(taus), np.array(raws), np.array(corrected)


@pytest.mark.parametrize("n_trees, group", [(8, 2), (24, 4)])
def test_effect_stderr_is_little_bags_of_the_tree_arrays(fitted, n_trees, group):
    import orvanta

    _, X, t, y = fitted
    est = orvanta.CausalForest(n_estimators=n_trees, ci_group_size=group, min_samples_leaf=10, random_state=9).fit(
        X, t, y
    )
    rows = X[:40]
    tau, raw, corrected = _little_bags_oracle(est._forest, rows)
    engine_tau, engine_raw = est._forest.predict(rows, variance=True, raw=True)
    np.testing.assert_allclose(engine_tau, tau, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(engine_raw, raw, rtol=1e-8, atol=1e-12)
    assert np.any(raw < 0)  # the case the correction exists for
    np.testing.assert_allclose(est.effect(rows), tau, rtol=1e-9, atol=1e-12)
    se = est.effect_stderr(rows)
    np.testing.assert_allclose(se, np.sqrt(corrected), rtol=1e-8)
    assert np.all(se[np.isfinite(corrected)] > 0) and np.isfinite(corrected).sum() >= 30
    lo, hi = est.effect_interval(rows)
    np.testing.assert_allclose(hi - lo, 2 * 1.959963984540054 * se, rtol=1e-12)


def test_propensity_pair_fills_and_bounds_the_halves():
    # A half that never left a row out takes the whole forest's propensity; a half at
    # 0 or 1 (a few trees' leaves of one arm) stays halfway from it to the bound.
    from orvanta._forest import propensity_pair

    t_hat = np.array([0.2, 0.5, 0.8, 0.4])
    halves = np.array([[np.nan, 0.3], [0.0, 1.0], [0.7, 0.9], [0.35, 0.45]])
    want = np.array([[0.2, 0.3], [0.25, 0.75], [0.7, 0.9], [0.35, 0.45]])
    np.testing.assert_allclose(propensity_pair(halves, t_hat), want, rtol=1e-15)
