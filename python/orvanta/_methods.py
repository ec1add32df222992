"""The statistics of a fitted forest, written once over doubly robust scores, row weights and clusters.

Average effects per target, the compliance-weighted effect of an
instrument, the best linear projection, the calibration
test, the targeting operator characteristic and rank-weighted average
effects, and omitted-variable sensitivity bounds. Every standard error comes
from :mod:`orvanta._estimators`, so each statistic honours row weights and
clusters the same way.
"""

from __future__ import annotations

import math
from typing import Any, Sequence

import numpy as np

from . import _warnings
from ._doubly_robust import TARGETS, aipw_scores, instrument_terms, target_terms, training_arrays
from ._estimators import bootstrap_counts, ratio_estimate, robust_ols, weighted_mean
from ._normal import check_alpha, critical_value, upper_pvalue
from ._overlap import warn_extremes
from ._rows import finite_vector, real_number
from ._validation import generator

__all__ = [
    "RATE_TARGETS",
    "TARGETS",
    "average_effect",
    "best_linear_projection",
    "calibration_test",
    "compliance_effect",
    "warn_extreme_compliance",
    "rank_average_effect",
    "sensitivity_bounds",
    "toc_curve",
]

RATE_TARGETS = ("AUTOC", "QINI")

# The name of the compliance-weighted average effect of an instrument.
COMPLIANCE_TARGET = "compliance-weighted"
# A row whose first stage Cov(T, Z | X) is below this share of the average one has an
# inverse weight in the average of conditional effects over 20 times the typical
# (the counterpart of a propensity within 0.05 of 0 or 1).
EXTREME_COMPLIANCE = 0.05
# Below this t-statistic of the first stage (an F of 10; Staiger and Stock 1997) the
# instrument is weak: the ratio's normal interval is then unreliable.
WEAK_FIRST_STAGE = math.sqrt(10.0)


def average_effect(
    y: Any,
    t: Any,
    y_hat: Any,
    t_hat: Any,
    tau: Any,
    target: str = "all",
    trim: float | None = None,
    weight: Any = None,
    clusters: Any = None,
    t_hat_pair: Any = None,
) -> dict[str, Any]:
    r"""Doubly robust average effect for one target population, with its standard error.

    Every target is a ratio :math:`\hat\theta = \sum_i a_i / \sum_i b_i` with influence
    :math:`\psi_i = (a_i - \hat\theta b_i)/\bar b`, and the standard error is
    :math:`\sqrt{\sum_i \psi_i^2 / (n(n-1))}`:

    - ``"all"``: :math:`a = \Gamma`, :math:`b = 1` (average effect over everyone);
    - ``"treated"``: :math:`a = T(Y-\mu_0) - (1-T)\frac{e}{1-e}(Y-\mu_0)`, :math:`b = T`
      (average effect on the treated; only the control model and the propensity enter);
    - ``"control"``: :math:`a = (1-T)(\mu_1-Y) + T\frac{1-e}{e}(Y-\mu_1)`, :math:`b = 1-T`;
    - ``"overlap"``: :math:`a = (T-e)(Y-m)`, :math:`b = (T-e)^2`: the residual-on-residual
      regression through the origin of :math:`Y - m` on :math:`T - e`. It estimates the
      effect weighted by :math:`e(1-e)` (since :math:`E[(T-e)^2 | X] = e(1-e)`), towards
      rows where both arms are likely, free of inverse weights and of :math:`\tau`. Its
      score is orthogonal to both nuisances (Robinson 1988; Chernozhukov et al. 2018),
      so their estimation error does not enter the standard error to first order, and
      the standard error above is the heteroskedasticity-robust (HC1) sandwich
      :math:`\frac{n}{n-1}\sum_i (T_i-e_i)^2 r_i^2 / (\sum_i (T_i-e_i)^2)^2` with
      :math:`r = Y - m - \hat\theta (T - e)`.

    Here :math:`\Gamma` are the scores of :func:`orvanta._doubly_robust.aipw_scores`, :math:`\mu_1 = m + (1-e)\tau`
    and :math:`\mu_0 = m - e\tau`. With ``t_hat_pair`` the targets "all", "treated" and
    "control" are doubly cross-fitted (see :func:`orvanta._doubly_robust.aipw_scores`): the arm means take one
    propensity of the pair, the inverse weights the other, both orders averaged. For
    "overlap", :math:`b = (T-e^A)(T-e^B)`, whose mean is free of the propensity's error
    variance that :math:`(T-e)^2` carries (it would shrink the estimate towards 0).
    Trimming uses ``t_hat``.

    Parameters
    ----------
    y, t, y_hat, t_hat, tau : array-like of shape (n,)
        As for :func:`orvanta._doubly_robust.aipw_scores`.
    target : {"all", "treated", "control", "overlap"}
        The population whose average effect is estimated.
    trim : float in (0, 0.5), optional
        Drop rows whose propensity lies outside ``[trim, 1 - trim]`` before averaging.
        This changes the estimand to the average over the remaining rows (for
        ``"overlap"``: the e(1-e)-weighted effect over the rows kept, whose weights
        near 0 and 1 are small anyway, so trimming changes it less). Without
        trimming a ``UserWarning`` reports how many rows carry large inverse weights:
        propensities within 0.05 of 0 or 1 for ``"all"``, controls above 0.95 for
        ``"treated"``, treated rows below 0.05 for ``"control"`` (none for
        ``"overlap"``, whose weights vanish there).
    weight : numpy.ndarray of shape (n,), optional
        Row weights: the ratio becomes :math:`\sum_i w_i a_i / \sum_i w_i b_i`, and each
        row's influence is multiplied by its weight.
    clusters : numpy.ndarray of int64 codes, shape (n,), optional
        Cluster codes: the influences are summed within each of the G clusters
        before squaring, and the factor :math:`n/(n-1)` becomes :math:`G/(G-1)` (see
        :func:`orvanta._estimators.ratio_estimate`).
    t_hat_pair : array-like of shape (n, 2), optional
        Two out-of-bag propensities of independent errors, as for :func:`orvanta._doubly_robust.aipw_scores`.

    Returns
    -------
    dict
        ``estimate``, ``stderr``, ``target``, ``n`` (rows used) and ``n_trimmed``.

    Raises
    ------
    ValueError
        When the rows (after trimming) cannot identify the target's average;
        each target is tested for what it needs (Crump, Hotz, Imbens and Mitnik
        2009), see :func:`orvanta._overlap.check_identified`. "treated" needs
        controls comparable to the treated: weighted by their odds e/(1-e), the
        controls must stand for at least a quarter of the treated, and no
        propensity may be 1. "control" is the mirror image. "overlap" needs only
        some rows with both arms likely: the treatment's variation around the
        propensity, sum (T - e)^2, must reach that of 40 rows with even odds.
        "all" needs both of the first two, overlap everywhere (the overlap
        weights e(1-e) resting on at least a quarter of the rows, by Kish's
        effective number (sum w)^2 / sum w^2) and no propensity at 0 or 1.
    """
    terms = target_terms(y, t, y_hat, t_hat, tau, target, trim, weight, clusters, t_hat_pair=t_hat_pair)
    n = int(terms.a.shape[0])
    warn_extremes(terms.n_extreme, n, target=target)
    estimate, stderr = ratio_estimate(terms.a, terms.b, terms.weight, terms.clusters)
    return {"target": target, "estimate": estimate, "stderr": stderr, "n": n, "n_trimmed": terms.n_trimmed}


def compliance_effect(
    y: Any,
    t: Any,
    y_hat: Any,
    t_hat: Any,
    z: Any,
    z_hat: Any,
    tau: Any = None,
    cov_hat: Any = None,
    weight: Any = None,
    clusters: Any = None,
    cov_y: Any = None,
) -> dict[str, Any]:
    r"""The compliance-weighted average effect of an instrumented treatment, with its standard error.

    The ratio :math:`\hat\theta = \sum_i w_i a_i / \sum_i w_i b_i` of the
    reduced-form and first-stage terms of
    :func:`orvanta._doubly_robust.instrument_terms`, through the one ratio
    estimator (:func:`orvanta._estimators.ratio_estimate`), whose standard
    error is that of the ratio's influence function
    :math:`(a_i - \hat\theta b_i) / \bar b` (the delta method), summed within
    clusters when given. The estimand depends on the instrument:

    - two values (Z binary): :math:`\theta = E[E[Y|Z=1,X] - E[Y|Z=0,X]] \,/\,
      E[E[T|Z=1,X] - E[T|Z=0,X]]`, the ratio of the doubly robust intention-to-treat
      effect to the doubly robust compliance. Under exclusion and monotonicity
      it is the average effect on the compliers, the local average treatment
      effect (Imbens and Angrist 1994; with covariates Frölich 2007): the
      conditional effects :math:`\tau(x)` averaged with weights the compliance
      :math:`\Delta(x)`, the share of compliers at x.
    - more values (Z real): :math:`\theta = E[\mathrm{Cov}(Y, Z|X)] / E[\mathrm{Cov}(T, Z|X)]`,
      the partialled-out instrumental-variable estimand: the conditional effects
      averaged with weights :math:`\mathrm{Cov}(T, Z | X = x)`, the instrument's
      pull on the treatment at x; with a constant effect, that effect.

    Where the instrument does not move the treatment these weights are what
    matter, unlike the plain average of the conditional effects, which divides
    by the compliance row by row.

    Parameters
    ----------
    y, t, y_hat, t_hat, z, z_hat, tau, cov_hat, cov_y : array-like of shape (n,)
        As for :func:`orvanta._doubly_robust.instrument_terms`.
    weight : numpy.ndarray of shape (n,), optional
        Row weights: both sums are weighted.
    clusters : numpy.ndarray of int64 codes, shape (n,), optional
        Cluster codes for a cluster-robust standard error (Liang and Zeger 1986).

    Returns
    -------
    dict
        ``target`` (``"compliance-weighted"``), ``estimate``, ``stderr``, ``n``,
        ``n_trimmed`` (0), ``binary`` (which estimand), and ``first_stage`` and
        ``first_stage_stderr``: the (weighted) mean of the first-stage terms, the
        average compliance (Z binary) or the average Cov(T, Z | X), and its
        standard error.

    Raises
    ------
    ValueError
        For bad arrays (see :func:`orvanta._doubly_robust.instrument_terms`), or
        when the first stage is zero: the instrument does not move the treatment.

    Warns
    -----
    UserWarning
        When the first stage's t-statistic is below :math:`\sqrt{10}` (a weak
        instrument): the estimate is then biased towards the confounded
        comparison and its interval unreliable.
    """
    terms = instrument_terms(y, t, y_hat, t_hat, z, z_hat, tau, cov_hat, cov_y)
    a, b = terms.a, terms.b
    n = int(a.shape[0])
    ones = np.ones_like(b)
    first, first_se = ratio_estimate(b, ones, weight, clusters)
    if not first != 0.0:
        raise ValueError(
            "the compliance-weighted effect is not identified: the instrument does not move the treatment "
            "(the first stage, the average effect of z on t, is zero)"
        )
    # A first stage of either sign identifies the ratio; the estimator divides by a positive sum.
    sign = 1.0 if first > 0.0 else -1.0
    estimate, stderr = ratio_estimate(sign * a, sign * b, weight, clusters)
    if abs(first) < WEAK_FIRST_STAGE * first_se:
        _warnings.warn(
            f"the instrument is weak: its first stage (the average effect of z on t, {first:.4g}) is only "
            f"{abs(first) / first_se:.2g} standard errors from zero, below {WEAK_FIRST_STAGE:.3g} (an F of 10). "
            "The compliance-weighted effect is then biased towards the confounded comparison and its "
            "interval unreliable. Use a stronger instrument",
            UserWarning,
        )
    return {
        "target": COMPLIANCE_TARGET,
        "estimate": estimate,
        "stderr": stderr,
        "n": n,
        "n_trimmed": 0,
        "binary": terms.binary,
        "first_stage": first,
        "first_stage_stderr": first_se,
    }


def warn_extreme_compliance(cov_hat: Any, weight: Any = None) -> int:
    r"""Warn when the average of conditional instrumented effects rests on rows the instrument barely moves.

    That average's doubly robust scores divide by each row's first stage
    :math:`\hat C_i = \widehat{\mathrm{Cov}}(T, Z | X_i)`; the compliance-weighted
    effect (:func:`compliance_effect`) divides by their mean instead. A row
    whose :math:`|\hat C_i|` lies below ``EXTREME_COMPLIANCE`` times the
    (weighted) mean :math:`|\hat C|` has an inverse weight over 20 times the
    typical one, as a propensity within 0.05 of 0 or 1 does. Returns their
    count, and warns when there are any.
    """
    c = np.abs(finite_vector("cov_hat", cov_hat))
    typical = weighted_mean(c, weight)
    count = int(np.count_nonzero(c < EXTREME_COMPLIANCE * typical))
    if count:
        _warnings.warn(
            f"{count} of {c.size} rows have a first stage (estimated Cov(T, Z | X)) below {EXTREME_COMPLIANCE} "
            "of the average: the average of conditional effects divides by it, so their weights are large and "
            "the average is unstable. Consider the compliance-weighted effect, which divides by the average "
            "first stage",
            UserWarning,
        )
    return count


def best_linear_projection(
    scores: Any,
    A: Any,
    names: Sequence[str] | None = None,
    *,
    weight: Any = None,
    clusters: Any = None,
) -> dict[str, Any]:
    r"""Best linear projection of the effect on covariates ``A``.

    Regresses the doubly robust scores :math:`\Gamma_i` on an intercept and the
    columns of ``A`` by least squares; the coefficients estimate the best linear
    approximation :math:`\beta = \arg\min_b E[(\tau(X) - (1, A)b)^2]` of the
    conditional effect, and their standard errors are heteroskedasticity-robust (HC3).
    p-values are two-sided from the normal distribution, which the number of rows
    in any forest fit makes indistinguishable from Student's t.

    Parameters
    ----------
    scores : array-like of shape (n,)
        Doubly robust scores.
    A : array-like of shape (n, k) or (n,)
        Covariates; the intercept is added here.
    names : sequence of str, optional
        Column names of ``A``; default ``x0, x1, ...``.
    weight, clusters : numpy.ndarray of shape (n,), optional
        Row weights (weighted least squares) and int64 cluster codes (CR1
        cluster-robust standard errors); see :func:`orvanta._estimators.robust_ols`.

    Returns
    -------
    dict
        ``names`` (with ``"intercept"`` first), ``coef`` and ``stderr`` arrays, and
        ``aliased``: the names of columns that are linear combinations of earlier
        ones (a constant column, the last of a full set of indicators, a column
        beyond the rows' rank). As R's ``lm`` does, those are left out of the fit
        and get NaN coefficient and standard error.

    Raises
    ------
    ValueError
        When the independent columns (with the intercept) are not fewer than the rows.
    """
    gamma = finite_vector("scores", scores)
    n = gamma.shape[0]
    a = np.asarray(A, dtype=np.float64)
    if a.ndim == 1:
        a = a[:, None]
    if a.ndim != 2:
        raise ValueError(f"A must be two-dimensional, got shape {a.shape}")
    if a.shape[0] != n:
        raise ValueError(f"A has {a.shape[0]} rows, expected {n} (one per training row)")
    if not np.all(np.isfinite(a)):
        row, col = (int(v[0]) for v in np.nonzero(~np.isfinite(a)))
        raise ValueError(f"A holds a NaN or infinite value at row {row}, column {col}")
    if names is None:
        names = [f"x{j}" for j in range(a.shape[1])]
    names = ["intercept", *[str(v) for v in names]]
    if len(names) != a.shape[1] + 1:
        raise ValueError(f"{len(names) - 1} names given for {a.shape[1]} columns of A")
    design = np.column_stack([np.ones(n), a])
    coef, stderr, aliased = robust_ols(design, gamma, names, weight, clusters)
    return {
        "names": tuple(names),
        "coef": coef,
        "stderr": stderr,
        "aliased": tuple(name for name, gone in zip(names, aliased) if gone),
    }


def calibration_test(scores: Any, tau: Any, *, weight: Any = None, clusters: Any = None) -> dict[str, float]:
    r"""Calibration test of the forest's effect estimates.

    Regresses the doubly robust scores, without an intercept, on the mean forest
    prediction :math:`\bar\tau` (a constant column) and the differential forest
    prediction :math:`\tau_i - \bar\tau` (out-of-bag effects):

    .. math:: \Gamma_i = \alpha\,\bar\tau + \beta\,(\tau_i - \bar\tau) + \varepsilon_i .

    :math:`\alpha = 1` says the average prediction is right; :math:`\beta = 1` says
    the heterogeneity is well calibrated, and :math:`\beta` significantly above 0
    rejects "no heterogeneity". Standard errors are HC3; each p-value is one-sided,
    against the alternative that the coefficient exceeds 0.

    Parameters
    ----------
    scores, tau : array-like of shape (n,)
        Doubly robust scores and out-of-bag effects.
    weight, clusters : numpy.ndarray of shape (n,), optional
        Row weights (a weighted mean prediction and weighted least squares) and
        int64 cluster codes (CR1 cluster-robust standard errors).

    Returns
    -------
    dict
        ``mean_coef``, ``mean_stderr``, ``mean_pvalue``, ``differential_coef``,
        ``differential_stderr``, ``differential_pvalue``.
    """
    gamma = finite_vector("scores", scores)
    tau = finite_vector("tau", tau, gamma.shape[0])
    tau_bar = weighted_mean(tau, weight)
    design = np.column_stack([np.full_like(tau, tau_bar), tau - tau_bar])
    names = ("mean forest prediction", "differential forest prediction")
    flat = "the calibration test needs effect estimates that vary and have a non-zero mean"
    if tau_bar == 0.0 or np.ptp(tau) == 0.0:
        raise ValueError(flat)
    coef, stderr, aliased = robust_ols(design, gamma, names, weight, clusters)
    if aliased.any():  # effects that vary by less than the aliasing tolerance
        raise ValueError(flat)
    out: dict[str, float] = {}
    for key, c, s in zip(("mean", "differential"), coef, stderr):
        out[f"{key}_coef"] = float(c)
        out[f"{key}_stderr"] = float(s)
        out[f"{key}_pvalue"] = upper_pvalue(float(c) / float(s)) if s > 0 else math.nan
    return out


def _sorted_by_priority(priorities: np.ndarray, scores: np.ndarray) -> np.ndarray:
    """Scores in descending priority, each tie group replaced by its mean.

    Averaging within ties makes the curve independent of how tied rows happen
    to be ordered (it equals the expectation over random tie-breaking).
    """
    order = np.argsort(-priorities, kind="stable")
    p = priorities[order]
    g = scores[order]
    starts = np.flatnonzero(np.r_[True, p[1:] != p[:-1]])
    if starts.size == g.size:
        return g
    sums = np.add.reduceat(g, starts)
    sizes = np.diff(np.r_[starts, g.size])
    return np.repeat(sums / sizes, sizes)


def _toc_from_sorted(g: np.ndarray) -> np.ndarray:
    """TOC at q = j/n, j = 1..n, from scores in descending priority."""
    n = g.size
    return np.cumsum(g) / np.arange(1, n + 1) - np.mean(g)


def _rate_from_sorted(g: np.ndarray, target: str) -> float:
    toc = _toc_from_sorted(g)
    n = g.size
    if target == "AUTOC":
        return float(np.mean(toc))
    return float(np.mean(toc * (np.arange(1, n + 1) / n)))


def toc_curve(priorities: Any, scores: Any) -> tuple[np.ndarray, np.ndarray]:
    r"""Targeting operator characteristic (Yadlowsky et al. 2021).

    Sort rows by decreasing priority; for q = j/n,
    :math:`TOC(q) = \frac{1}{j}\sum_{i \le j}\Gamma_{(i)} - \frac{1}{n}\sum_i \Gamma_i`,
    the average effect among the top q fraction minus the overall average effect.
    Tied priorities share their group's mean score.

    Returns
    -------
    (q, toc) : tuple of numpy.ndarray
    """
    g = finite_vector("scores", scores)
    p = finite_vector("priorities", priorities, g.shape[0])
    sorted_g = _sorted_by_priority(p, g)
    n = g.shape[0]
    return np.arange(1, n + 1) / n, _toc_from_sorted(sorted_g)


def rank_average_effect(
    priorities: Any,
    scores: Any,
    target: str = "AUTOC",
    n_bootstrap: int = 200,
    random_state: Any = None,
    clusters: Any = None,
) -> dict[str, Any]:
    r"""Rank-weighted average treatment effect of a prioritisation rule.

    ``AUTOC`` is :math:`\frac{1}{n}\sum_{j=1}^n TOC(j/n)` (area under the TOC) and
    ``QINI`` is :math:`\frac{1}{n}\sum_{j=1}^n \frac{j}{n} TOC(j/n)`. Both are zero when
    the priorities carry no information about the effect. The standard error is the
    standard deviation of the statistic over ``n_bootstrap`` resamples of the rows
    with replacement, drawn from ``numpy.random.default_rng(random_state)``.

    The scores must come from rows whose priorities were not fit on their outcomes
    (held-out rows, or out-of-bag estimates); otherwise the statistic is optimistic.

    Parameters
    ----------
    priorities : array-like of shape (n,)
        Larger means treat first.
    scores : array-like of shape (n,)
        Doubly robust scores of the same rows.
    target : {"AUTOC", "QINI"}
    n_bootstrap : int
        Number of bootstrap resamples (at least 2).
    random_state : int, numpy.random.Generator or None
    clusters : numpy.ndarray of int64 codes, optional
        With clusters, each resample draws whole clusters with replacement
        (the cluster bootstrap), so the standard error is cluster-robust.

    Returns
    -------
    dict
        ``target``, ``estimate``, ``stderr``, ``q``, ``toc``, ``n_bootstrap``.
    """
    if target not in RATE_TARGETS:
        raise ValueError(f"target must be 'AUTOC' or 'QINI', got {target!r}")
    if isinstance(n_bootstrap, bool) or not isinstance(n_bootstrap, (int, np.integer)) or n_bootstrap < 2:
        raise ValueError(f"n_bootstrap must be an integer >= 2, got {n_bootstrap!r}")
    g = finite_vector("scores", scores)
    p = finite_vector("priorities", priorities, g.shape[0])
    n = g.shape[0]
    if n < 2:
        raise ValueError("RATE needs at least two rows")
    q, toc = toc_curve(p, g)
    estimate = _rate_from_sorted(_sorted_by_priority(p, g), target)
    rng = generator(random_state)
    # Sort once; a resample keeps the order by repeating each row as often as it was drawn.
    order = np.argsort(-p, kind="stable")
    p_sorted, g_sorted = p[order], g[order]
    draws = np.empty(int(n_bootstrap))
    for b in range(int(n_bootstrap)):
        counts = bootstrap_counts(rng, n, clusters)[order]
        pb = np.repeat(p_sorted, counts)
        gb = np.repeat(g_sorted, counts)
        draws[b] = _rate_from_sorted(_sorted_by_priority(pb, gb), target)
    stderr = float(np.std(draws, ddof=1))
    return {
        "target": target,
        "estimate": estimate,
        "stderr": stderr,
        "q": q,
        "toc": toc,
        "n_bootstrap": int(n_bootstrap),
    }


def _check_strength(name: str, value: float, upper_open: bool = True) -> float:
    v = real_number(value, name)
    if not (0.0 <= v < 1.0 if upper_open else 0.0 <= v <= 1.0):
        raise ValueError(f"{name} must lie in [0, 1{')' if upper_open else ']'}, got {value!r}")
    return v


def sensitivity_bounds(
    y: Any,
    t: Any,
    y_hat: Any,
    t_hat: Any,
    tau: Any,
    r2_outcome: float = 0.1,
    r2_treatment: float = 0.1,
    rho: float = 1.0,
    alpha: float = 0.05,
    *,
    weight: Any = None,
    clusters: Any = None,
    t_hat_pair: Any = None,
) -> dict[str, float]:
    r"""Omitted-variable bias bounds for the average effect.

    In the style of Chernozhukov, Cinelli, Newey, Sharma and Syrgkanis (2022, "Long
    story short"). The average effect is :math:`\theta = E[\Gamma]`; with an unobserved
    confounder U the "long" parameter uses :math:`g(T,X,U)` and the Riesz representer
    :math:`\alpha(T,X,U)`, the "short" one (what we estimate) :math:`g_s(T,X)` and
    :math:`\alpha_s = T/e(X) - (1-T)/(1-e(X))`. Their bias satisfies

    .. math::

        |\theta_s - \theta|^2 = \rho^2 \, S^2 \, C_Y^2 \, C_D^2, \qquad
        S^2 = E[(Y - g_s)^2]\, E[\alpha_s^2],

    with :math:`\rho^2 \le 1` the squared correlation of the two errors
    :math:`g - g_s` and :math:`\alpha - \alpha_s`, and

    - :math:`C_Y^2 = R^2_{Y \sim U | T,X}` = ``r2_outcome``: the share of the outcome's
      residual variance that the confounder would explain;
    - :math:`C_D^2 = \eta^2/(1-\eta^2)`, with :math:`\eta^2 = 1 - E[\alpha_s^2]/E[\alpha^2]`
      = ``r2_treatment``: the share of the variation of the long Riesz representer
      (the inverse-propensity weights that would use U) that the observed X miss.

    The bound is :math:`B = \rho S \sqrt{r2_{out}\, r2_{tr} / (1 - r2_{tr})}`, and the
    effect lies in :math:`[\hat\theta - B, \hat\theta + B]`. We estimate
    :math:`E[(Y-g_s)^2]` by the mean of :math:`(Y - m - (T-e)\tau)^2` and
    :math:`E[\alpha_s^2]` by the mean of :math:`1/(e(1-e))`, its conditional expectation.

    The robustness value ``rv`` is the common strength r = ``r2_outcome`` =
    ``r2_treatment`` (with :math:`\rho = 1`) at which the bound reaches
    :math:`|\hat\theta|`: solving :math:`r^2/(1-r) = k` with :math:`k = (\hat\theta/S)^2`
    gives :math:`r = (\sqrt{k^2 + 4k} - k)/2`. ``rv_alpha`` does the same for the
    confidence limit nearer zero, :math:`\max(|\hat\theta| - z_{1-\alpha/2}\,se, 0)`,
    so it is 0 when the interval already covers zero; it ignores the sampling error
    of S.

    Parameters
    ----------
    y, t, y_hat, t_hat, tau : array-like of shape (n,)
        As for :func:`orvanta._doubly_robust.aipw_scores`.
    r2_outcome, r2_treatment : float in [0, 1)
        Strengths of the hypothetical confounder, as above.
    rho : float in [0, 1]
        Absolute correlation of the two errors; 1 is the worst case.
    alpha : float in (0, 1)
        Level for ``rv_alpha`` and the confidence bounds.
    weight, clusters : numpy.ndarray of shape (n,), optional
        Row weights (the estimate and the moments in S become weighted means)
        and int64 cluster codes (a cluster-robust standard error).
    t_hat_pair : array-like of shape (n, 2), optional
        Two propensities of independent errors for the estimate's scores (see
        :func:`orvanta._doubly_robust.aipw_scores`); the moment ``nu2`` uses ``t_hat``.

    Returns
    -------
    dict
        ``estimate``, ``stderr``, ``sigma2``, ``nu2``, ``S``, ``bias_bound``,
        ``lower``, ``upper``, ``ci_lower``, ``ci_upper`` (the bounds widened by the
        normal confidence margin), ``rv``, ``rv_alpha`` and the inputs.
    """
    r2_outcome = _check_strength("r2_outcome", r2_outcome, upper_open=False)
    r2_treatment = _check_strength("r2_treatment", r2_treatment)
    rho = _check_strength("rho", rho, upper_open=False)
    alpha = check_alpha(alpha)
    y, t, m, e, tau = training_arrays(y, t, y_hat, t_hat, tau)
    gamma = aipw_scores(y, t, m, e, tau, t_hat_pair=t_hat_pair)
    estimate, stderr = ratio_estimate(gamma, np.ones_like(gamma), weight, clusters)
    resid = y - m - (t - e) * tau
    sigma2 = weighted_mean(resid * resid, weight)
    nu2 = weighted_mean(1.0 / (e * (1.0 - e)), weight)
    s = math.sqrt(sigma2 * nu2)
    bias = rho * s * math.sqrt(r2_outcome * r2_treatment / (1.0 - r2_treatment))
    z = critical_value(alpha)

    def robustness(effect: float) -> float:
        k = (effect / s) ** 2 if s > 0 else math.inf
        if math.isinf(k):
            return 1.0
        return (math.sqrt(k * k + 4.0 * k) - k) / 2.0

    return {
        "estimate": estimate,
        "stderr": stderr,
        "sigma2": sigma2,
        "nu2": nu2,
        "S": s,
        "r2_outcome": r2_outcome,
        "r2_treatment": r2_treatment,
        "rho": rho,
        "alpha": alpha,
        "bias_bound": bias,
        "lower": estimate - bias,
        "upper": estimate + bias,
        "ci_lower": estimate - bias - z * stderr,
        "ci_upper": estimate + bias + z * stderr,
        "rv": robustness(abs(estimate)),
        "rv_alpha": robustness(max(abs(estimate) - z * stderr, 0.0)),
    }
