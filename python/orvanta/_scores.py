"""Doubly robust scores and the statistics built on them, as NumPy functions of training-row arrays."""

from __future__ import annotations

import math
import warnings
from statistics import NormalDist
from typing import Any, Sequence

import numpy as np

from ._validation import generator
from ._weights import bootstrap_counts, ratio_estimate, robust_ols, weighted_mean

__all__ = [
    "TARGETS",
    "aipw_scores",
    "average_effect",
    "best_linear_projection",
    "calibration_test",
    "check_alpha",
    "critical_value",
    "normal_quantile",
    "propensity_extremes",
    "rank_average_effect",
    "sensitivity_bounds",
    "toc_curve",
    "two_sided_pvalue",
    "upper_pvalue",
]

TARGETS = ("all", "treated", "control", "overlap")
RATE_TARGETS = ("AUTOC", "QINI")

# Propensities closer than this to 0 or 1 make inverse weights explode.
EXTREME_PROPENSITY = 0.05
# Propensities closer than this to 0 or 1 say that treatment is (nearly) decided by X:
# one arm is (almost) never seen there, so effects there are extrapolated.
NO_OVERLAP = 0.01

_NORMAL = NormalDist()


def check_alpha(alpha: float) -> float:
    """Return ``alpha`` as a float after checking it lies strictly inside (0, 1)."""
    try:
        value = float(alpha)
    except (TypeError, ValueError):
        raise ValueError(f"alpha must be a number in (0, 1), got {alpha!r}") from None
    if not 0.0 < value < 1.0:
        raise ValueError(f"alpha must lie strictly between 0 and 1, got {alpha!r}")
    return value


def normal_quantile(p: float) -> float:
    """Quantile of the standard normal distribution."""
    return _NORMAL.inv_cdf(p)


def critical_value(alpha: float) -> float:
    """The two-sided normal critical value z_{1-alpha/2} for ``alpha`` in (0, 1), checked.

    For tiny ``alpha`` the quantile comes from the lower tail: 1 - alpha/2 rounds
    to 1, which has no quantile, once alpha is below about 1e-16, and loses digits
    well before. Above 1e-8 the upper-tail form is kept, so ordinary levels give
    the same bits as always.
    """
    half = check_alpha(alpha) / 2.0
    if half < 1e-8:
        return -_NORMAL.inv_cdf(max(half, 5e-324))
    return _NORMAL.inv_cdf(1.0 - half)


def two_sided_pvalue(z: float) -> float:
    """Two-sided p-value of a standard normal statistic (NaN stays NaN)."""
    if not math.isfinite(z):
        return 0.0 if math.isinf(z) else math.nan
    return 2.0 * _NORMAL.cdf(-abs(z))


def upper_pvalue(z: float) -> float:
    """One-sided p-value of a standard normal statistic against the alternative 'greater than'."""
    if math.isnan(z):
        return math.nan
    if math.isinf(z):
        return 0.0 if z > 0 else 1.0
    return _NORMAL.cdf(-z)


def _vector(name: str, values: Any, n: int | None = None) -> np.ndarray:
    arr = np.asarray(values, dtype=np.float64)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    if n is not None and arr.shape[0] != n:
        raise ValueError(f"{name} has {arr.shape[0]} rows, expected {n}")
    bad = np.flatnonzero(~np.isfinite(arr))
    if bad.size:
        raise ValueError(f"{name} holds a NaN or infinite value at row {int(bad[0])}")
    return arr


def _training_arrays(*arrays: Any) -> tuple[np.ndarray, ...]:
    """Checked float vectors of equal length for (y, t, y_hat, t_hat, tau)."""
    y = _vector("y", arrays[0])
    rest = (_vector(name, a, y.shape[0]) for name, a in zip(("t", "y_hat", "t_hat", "tau"), arrays[1:]))
    return (y, *rest)


def _propensity_pairs(e: np.ndarray, t_hat_pair: Any) -> list[tuple[np.ndarray, np.ndarray, float]]:
    """The (weighting, centring) propensities of a score, each pair with its share.

    Without ``t_hat_pair``: the one propensity in both roles. With it, two
    propensity estimates whose errors are independent given the data (two
    halves of a forest's trees): a score weights by one and centres the arm
    means on the other, then the roles swap and the two are averaged. The
    score's bias, the product of the errors in the two roles, then has mean
    zero, where one estimate in both roles leaves its squared error
    (double cross-fitting; Newey and Robins 2018).
    """
    if t_hat_pair is None:
        return [(e, e, 1.0)]
    pair = np.asarray(t_hat_pair, dtype=np.float64)
    if pair.shape != (e.shape[0], 2):
        raise ValueError(f"t_hat_pair must have shape ({e.shape[0]}, 2), got {pair.shape}")
    # A pair may sit on 0 or 1 only where t_hat does: the checks on t_hat then
    # decide whether the target is identified there.
    inside = ((pair > 0.0) & (pair < 1.0)) | (pair == e[:, None])
    if not inside.all():
        raise ValueError("t_hat_pair must hold propensities strictly between 0 and 1 (or equal to t_hat)")
    a, b = pair[:, 0], pair[:, 1]
    return [(a, b, 0.5), (b, a, 0.5)]


def aipw_scores(y: Any, t: Any, y_hat: Any, t_hat: Any, tau: Any, *, t_hat_pair: Any = None) -> np.ndarray:
    r"""Augmented inverse-propensity (doubly robust) scores of the treatment effect.

    With :math:`m(x) = E[Y|X=x]` (``y_hat``), :math:`e(x) = P(T=1|X=x)` (``t_hat``)
    and the effect :math:`\tau(x)` (``tau``), the arm means are
    :math:`\mu_1 = m + (1-e)\tau` and :math:`\mu_0 = m - e\tau`, and the score of row i is

    .. math::

        \Gamma_i = \tau_i + \frac{T_i - e_i}{e_i(1-e_i)}\,
                   \bigl(Y_i - m_i - (T_i - e_i)\tau_i\bigr),

    which equals :math:`\mu_1-\mu_0 + T(Y-\mu_1)/e - (1-T)(Y-\mu_0)/(1-e)`.
    Its mean is consistent for the average effect when either the propensity or
    the outcome model is right; all inputs should be out-of-bag estimates so that
    a row's own outcome never enters its own nuisance estimates.

    With ``t_hat_pair``, two propensity estimates :math:`e^A, e^B` with
    independent errors, the score is doubly cross-fitted: the average over both
    orders of :math:`\tau_i + \frac{T_i - e^A_i}{e^A_i(1-e^A_i)}(Y_i - m_i - (T_i - e^B_i)\tau_i)`.
    One noisy :math:`e` in both places biases the mean by about
    :math:`-E[\tau\,\mathrm{Var}(\hat e)/(e(1-e))]`, a bias that does not shrink
    with n when the propensity's noise does not; with the pair it averages out.

    Parameters
    ----------
    y, t, y_hat, t_hat, tau : array-like of shape (n,)
        Outcomes, 0/1 treatments, out-of-bag E[y|X], out-of-bag propensities and
        out-of-bag effects.
    t_hat_pair : array-like of shape (n, 2), optional
        Two out-of-bag propensities of independent errors (the halves of the
        propensity forest), strictly inside (0, 1).

    Returns
    -------
    numpy.ndarray of shape (n,)
        The scores :math:`\Gamma_i`.

    Raises
    ------
    ValueError
        When the arms do not overlap (see :func:`average_effect`) or a propensity
        is 0 or 1: the effect is then not identified.
    """
    y, t, y_hat, e, tau = _training_arrays(y, t, y_hat, t_hat, tau)
    _check_overlap(e, "effect behind the doubly robust scores", "average over rows with overlap (ate(trim=0.05))")
    outside = (e <= 0.0) | (e >= 1.0)
    if outside.any():
        row = int(np.flatnonzero(outside)[0])
        raise ValueError(
            f"the doubly robust scores need every propensity strictly between 0 and 1; "
            f"{int(outside.sum())} of {e.size} are not (the first at row {row}: {float(e[row])!r}), "
            "so one arm is never seen there and the effect is not identified. "
            "Drop those rows or fit on fewer covariates (leave out those that decide treatment)"
        )
    out = np.zeros_like(y) if t_hat_pair is not None else None
    for a, b, share in _propensity_pairs(e, t_hat_pair):
        term = (t - a) / (a * (1.0 - a)) * (y - y_hat - (t - b) * tau)
        if out is None:
            return tau + term
        out += share * term
    return tau + out


def arm_scores(y: Any, t: Any, y_hat: Any, t_hat: Any, tau: Any, *, t_hat_pair: Any = None) -> np.ndarray:
    r"""Doubly robust estimates of each row's mean outcome under control and under treatment.

    With the arm means :math:`\mu_0 = m - e\tau` and :math:`\mu_1 = m + (1-e)\tau` of
    :func:`aipw_scores`, column 0 is :math:`\mu_0 + (1-T)(Y-\mu_0)/(1-e)` and column 1 is
    :math:`\mu_1 + T(Y-\mu_1)/e`; their difference is the score :math:`\Gamma`, so the
    mean of column 1 minus column 0 is the doubly robust average effect. With
    ``t_hat_pair`` each column is cross-fitted as in :func:`aipw_scores`: the
    arm means from one propensity, the weights from the other, both orders averaged.

    Returns
    -------
    numpy.ndarray of shape (n, 2)

    Raises
    ------
    ValueError
        As :func:`aipw_scores`.
    """
    aipw_scores(y, t, y_hat, t_hat, tau, t_hat_pair=t_hat_pair)  # the same checks and messages
    y, t, m, e, tau = _training_arrays(y, t, y_hat, t_hat, tau)
    out = np.zeros((y.shape[0], 2))
    for a, b, share in _propensity_pairs(e, t_hat_pair):
        mu0 = m - b * tau
        mu1 = m + (1.0 - b) * tau
        out[:, 0] += share * (mu0 + (1.0 - t) * (y - mu0) / (1.0 - a))
        out[:, 1] += share * (mu1 + t * (y - mu1) / a)
    return out


def propensity_extremes(t_hat: Any, margin: float = EXTREME_PROPENSITY) -> int:
    """Number of propensities within ``margin`` of 0 or 1."""
    e = np.asarray(t_hat, dtype=np.float64)
    return int(np.count_nonzero((e < margin) | (e > 1.0 - margin)))


def _ratio_estimate(a: np.ndarray, b: np.ndarray) -> tuple[float, float]:
    """Estimate sum(a)/sum(b) and its standard error from the influence function.

    The influence of row i is (a_i - theta b_i) / mean(b); its sample variance over
    n (with n - 1 degrees of freedom) gives the variance of the estimate.
    """
    n = a.shape[0]
    denom = float(np.sum(b))
    if n < 2 or denom <= 0.0:
        raise ValueError("too few rows to estimate this average effect and its standard error")
    theta = float(np.sum(a)) / denom
    influence = (a - theta * b) / (denom / n)
    stderr = math.sqrt(float(np.sum(influence * influence)) / (n * (n - 1)))
    return theta, stderr


def average_effect(
    y: Any,
    t: Any,
    y_hat: Any,
    t_hat: Any,
    tau: Any,
    target: str = "all",
    trim: float | None = None,
    *,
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

    Here :math:`\Gamma` are the scores of :func:`aipw_scores`, :math:`\mu_1 = m + (1-e)\tau`
    and :math:`\mu_0 = m - e\tau`. With ``t_hat_pair`` the targets "all", "treated" and
    "control" are doubly cross-fitted (see :func:`aipw_scores`): the arm means take one
    propensity of the pair, the inverse weights the other, both orders averaged. For
    "overlap", :math:`b = (T-e^A)(T-e^B)`, whose mean is free of the propensity's error
    variance that :math:`(T-e)^2` carries (it would shrink the estimate towards 0).
    Trimming uses ``t_hat``.

    Parameters
    ----------
    y, t, y_hat, t_hat, tau : array-like of shape (n,)
        As for :func:`aipw_scores`.
    target : {"all", "treated", "control", "overlap"}
        The population whose average effect is estimated.
    trim : float in (0, 0.5), optional
        Drop rows whose propensity lies outside ``[trim, 1 - trim]`` before averaging.
        This changes the estimand to the average over the remaining rows (for
        ``"overlap"``: the e(1-e)-weighted effect over the rows kept, whose weights
        near 0 and 1 are small anyway, so trimming changes it less). Without
        trimming a ``UserWarning`` reports how many propensities lie within 0.05 of
        0 or 1 (except for ``"overlap"``, whose weights vanish there).
    t_hat_pair : array-like of shape (n, 2), optional
        Two out-of-bag propensities of independent errors, as for :func:`aipw_scores`.

    Returns
    -------
    dict
        ``estimate``, ``stderr``, ``target``, ``n`` (rows used) and ``n_trimmed``.

    Raises
    ------
    ValueError
        When the rows (after trimming) cannot identify the target's average. The
        arms do not overlap when the overlap weights e(1-e) rest on fewer than a
        quarter of the rows (Kish's effective number, (sum w)^2 / sum w^2), as
        when X decides treatment: then no target is identified. Otherwise "all"
        needs no propensity at 0 or 1, "treated" none at 1 and "control" none at 0.
    """
    a, b, n_trimmed, extreme = ratio_terms(y, t, y_hat, t_hat, tau, target, trim, t_hat_pair=t_hat_pair)
    warn_extremes(extreme, a.shape[0], stacklevel=4)
    estimate, stderr = _ratio_estimate(a, b)
    return {"target": target, "estimate": estimate, "stderr": stderr, "n": int(a.shape[0]),
            "n_trimmed": n_trimmed}


def warn_no_overlap(t_hat: Any, stacklevel: int = 3, arms: Sequence[str] | None = None) -> int:
    """Warn (once, at fit) when propensities lie within ``NO_OVERLAP`` of 0 or 1; return their count.

    With ``arms`` (one name per column), ``t_hat`` holds each arm's propensity
    in its own column; the count is of rows where any arm's propensity is that
    close, and the warning names those arms.
    """
    if arms is not None:
        e = np.asarray(t_hat, dtype=np.float64)
        near = (e < NO_OVERLAP) | (e > 1.0 - NO_OVERLAP)
        count = int(np.count_nonzero(near.any(axis=1)))
        if count:
            named = [f"{arm} ({int(k)} rows)" for arm, k in zip(arms, near.sum(axis=0)) if k]
            warnings.warn(
                f"{count} of {near.shape[0]} rows have an estimated propensity within {NO_OVERLAP} of 0 or 1 "
                f"for arm{'s' if len(named) > 1 else ''} {', '.join(named)}: the arm taken is (nearly) decided by X there, so their effects are "
                "extrapolated, not estimated. Use target='overlap' in ate(), or fit on fewer covariates "
                "(leave out those that decide the arm).",
                UserWarning,
                stacklevel=stacklevel,
            )
        return count
    count = propensity_extremes(t_hat, NO_OVERLAP)
    if count:
        warnings.warn(
            f"{count} of {np.size(t_hat)} rows have an estimated propensity within {NO_OVERLAP} of 0 or 1: "
            "treatment is (nearly) decided by X there, so their effects are extrapolated, not estimated. "
            "Average over rows with overlap (ate(trim=0.05)), use target='overlap' if most rows have "
            "propensities away from 0 and 1, or fit on fewer covariates (leave out those that decide "
            "treatment).",
            UserWarning,
            stacklevel=stacklevel,
        )
    return count


def _check_overlap(e: np.ndarray, what: str, how: str) -> None:
    """Raise ``ValueError`` when the arms do not overlap, saying that ``what`` is not identified.

    The arms do not overlap when the overlap weights e(1-e) rest on fewer than a
    quarter of the rows (Kish's effective number of rows, (sum w)^2 / sum w^2): the
    rows away from 0 and 1 are then only those next to where treatment switches,
    as when X decides treatment, and every average, the overlap-weighted one
    included, would be an extrapolation.
    """
    n = e.size
    w = e * (1.0 - e)
    total = float(np.sum(w))
    effective = total * total / float(np.sum(w * w)) if total > 0.0 else 0.0
    if 4.0 * effective < n:
        near = propensity_extremes(e, NO_OVERLAP)
        raise ValueError(
            f"the {what} is not identified: the arms do not overlap. The overlap weights e(1-e) rest "
            f"on about {effective:.0f} of {n} rows, those next to where treatment switches, and {near} "
            f"rows have an estimated propensity within {NO_OVERLAP} of 0 or 1 (treatment is nearly "
            f"decided by X). Fit on fewer covariates (leave out those that decide treatment) or {how}"
        )


def _check_identified(e: np.ndarray, target: str, trimmed: bool) -> None:
    """Raise ``ValueError`` when the rows' propensities cannot identify ``target``'s average.

    Beyond overlap (:func:`_check_overlap`), "all" needs no propensity at 0 or 1,
    "treated" none at 1 (no comparable controls) and "control" none at 0.
    """
    how = "raise trim" if trimmed else "restrict the average to rows with overlap (trim=0.05)"
    _check_overlap(e, f"{target!r} average effect", how)
    bad = {"all": (e <= 0.0) | (e >= 1.0), "treated": e >= 1.0, "control": e <= 0.0}.get(target)
    if bad is not None and bad.any():
        arm = {"all": "0 or 1", "treated": "1 (no comparable controls)",
               "control": "0 (no comparable treated rows)"}[target]
        raise ValueError(
            f"the {target!r} average effect is not identified: {int(bad.sum())} of {e.size} rows have an "
            f"estimated propensity of {arm}. Use target='overlap', {how}, or fit on fewer covariates"
        )


def warn_extremes(extreme: int, n: int, stacklevel: int) -> None:
    """The ``UserWarning`` of :func:`average_effect` for ``extreme`` of ``n`` propensities near 0 or 1."""
    if extreme:
        warnings.warn(
            f"{extreme} of {n} estimated propensities lie within {EXTREME_PROPENSITY} of 0 or 1; "
            "inverse-propensity weights there are large and the average effect is unstable. "
            "Consider target='overlap' or trimming (trim=0.05).",
            UserWarning,
            stacklevel=stacklevel,
        )


def ratio_terms(
    y: Any, t: Any, y_hat: Any, t_hat: Any, tau: Any, target: str = "all", trim: float | None = None,
    *, t_hat_pair: Any = None,
) -> tuple[np.ndarray, np.ndarray, int, int]:
    """Per-row terms ``a``, ``b`` whose ratio sum(a)/sum(b) is :func:`average_effect`'s estimate.

    Sums of these terms add up across row partitions, which is how a distributed
    fit reduces the average effect. Returns ``(a, b, n_trimmed, n_extreme)``:
    the rows dropped by ``trim``, and (without ``trim``, for targets other than
    ``"overlap"``) the propensities within 0.05 of 0 or 1. ``t_hat_pair`` is
    as for :func:`average_effect`.
    """
    if target not in TARGETS:
        raise ValueError(f"target must be one of {', '.join(map(repr, TARGETS))}; got {target!r}")
    y, t, m, e, tau = _training_arrays(y, t, y_hat, t_hat, tau)
    _propensity_pairs(e, t_hat_pair)  # checked before rows are dropped
    n = y.shape[0]
    n_trimmed = extreme = 0
    if trim is not None:
        trim = _real(trim, "trim")
        if not 0.0 < trim < 0.5:
            raise ValueError(f"trim must lie strictly between 0 and 0.5, got {trim!r}")
        keep = (e >= trim) & (e <= 1.0 - trim)
        n_trimmed = int(n - np.count_nonzero(keep))
        y, t, m, e, tau = y[keep], t[keep], m[keep], e[keep], tau[keep]
        if t_hat_pair is not None:
            t_hat_pair = np.asarray(t_hat_pair, dtype=np.float64)[keep]
    elif target != "overlap":
        extreme = propensity_extremes(e)
    _check_identified(e, target, trim is not None)
    if target == "all":
        a = aipw_scores(y, t, m, e, tau, t_hat_pair=t_hat_pair)
        b = np.ones_like(a)
    elif target == "overlap":
        # Residual on residual: E[(T - e)^2 | X] = e(1 - e) makes this the overlap-weighted
        # effect, with a score orthogonal to the errors of both m and e; no division.
        resid_t = t - e
        a = resid_t * (y - m)
        if t_hat_pair is None:
            b = resid_t * resid_t
        else:
            # E[(T - e_A)(T - e_B) | X] = e(1 - e) + (e - e_A)(e - e_B): the halves'
            # independent errors leave no Var(e_hat) in the denominator to shrink the ratio.
            (e_a, e_b, _), _ = _propensity_pairs(e, t_hat_pair)
            b = (t - e_a) * (t - e_b)
    elif target == "treated":
        a = np.zeros_like(y)
        for w, c, share in _propensity_pairs(e, t_hat_pair):
            resid0 = y - (m - c * tau)
            a += share * (t * resid0 - (1.0 - t) * w / (1.0 - w) * resid0)
        b = t
    else:
        a = np.zeros_like(y)
        for w, c, share in _propensity_pairs(e, t_hat_pair):
            resid1 = y - (m + (1.0 - c) * tau)
            a += share * (-(1.0 - t) * resid1 + t * (1.0 - w) / w * resid1)
        b = 1.0 - t
    return a, b, n_trimmed, extreme


# A column whose part orthogonal to the earlier kept columns has less than this share of
# its own norm is aliased: R's lm uses the same relative tolerance (tol = 1e-7).
ALIAS_TOLERANCE = 1e-7


def aliased_columns(design: np.ndarray, tol: float = ALIAS_TOLERANCE) -> np.ndarray:
    """Mask of the columns that are linear combinations of earlier columns (kept in order).

    Columns are taken left to right, as R's ``lm`` does: a column is aliased when
    less than ``tol`` of its norm lies outside the span of the earlier columns that
    were kept (a zero column always is). The span is tracked by Gram-Schmidt with
    one reorthogonalisation, which is accurate to working precision.
    """
    n, k = design.shape
    basis = np.empty((n, min(n, k)))
    rank = 0
    aliased = np.zeros(k, dtype=bool)
    for j in range(k):
        column = design[:, j]
        norm = float(np.linalg.norm(column))
        v = column.copy()
        for _ in range(2):
            q = basis[:, :rank]
            v -= q @ (q.T @ v)
        rest = float(np.linalg.norm(v))
        if norm == 0.0 or rank == n or rest <= tol * norm:
            aliased[j] = True
            continue
        basis[:, rank] = v / rest
        rank += 1
    return aliased


def _ols_hc3(
    design: np.ndarray, response: np.ndarray, names: Sequence[str]
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Least-squares coefficients and HC3 standard errors, with aliased columns left out.

    HC3 (MacKinnon and White 1985): V = (X'X)^{-1} X' diag(r_i^2/(1-h_i)^2) X (X'X)^{-1},
    with r the residuals and h the leverages, the diagonal of X (X'X)^{-1} X'.
    Columns that :func:`aliased_columns` marks get NaN coefficient and standard
    error, and the fit uses the others. Returns ``(coef, stderr, aliased)``.
    """
    n, k = design.shape
    q, r = np.linalg.qr(design)
    # Unpivoted QR: |R_jj| is the norm of column j's part outside the span of the columns
    # before it, the quantity aliased_columns() tests, so a full-rank design is settled
    # here at no extra cost and fitted exactly as it always was.
    full_rank = n > k and bool(np.all(np.abs(np.diag(r)) > ALIAS_TOLERANCE * np.linalg.norm(design, axis=0)))
    aliased = np.zeros(k, dtype=bool) if full_rank else aliased_columns(design)
    kept = design if full_rank else design[:, ~aliased]
    n, k = kept.shape
    if n <= k:
        dropped = int(aliased.sum())
        extra = f" ({dropped} of the {len(names)} columns are linearly dependent on others)" if dropped else ""
        raise ValueError(
            f"the projection needs more rows than independent columns; got {n} rows and {k} "
            f"independent columns{extra}: pass fewer columns"
        )
    if not full_rank:
        q, r = np.linalg.qr(kept)
    coef = np.linalg.solve(r, q.T @ response)
    resid = response - kept @ coef
    leverage = np.einsum("ij,ij->i", q, q)
    # A leverage of one makes the HC3 weight infinite: that row alone fixes its fit.
    weight = resid / np.maximum(1.0 - leverage, np.finfo(np.float64).eps)
    r_inv = np.linalg.solve(r, np.eye(k))
    bread_x = kept @ (r_inv @ r_inv.T)  # X (X'X)^{-1}
    meat = bread_x * weight[:, None]
    cov = meat.T @ meat
    stderr = np.sqrt(np.maximum(np.diag(cov), 0.0))
    if not aliased.any():
        return coef, stderr, aliased
    full_coef = np.full(design.shape[1], np.nan)
    full_se = np.full(design.shape[1], np.nan)
    full_coef[~aliased], full_se[~aliased] = coef, stderr
    return full_coef, full_se, aliased


def best_linear_projection(
    scores: Any, A: Any, names: Sequence[str] | None = None, *, weight: Any = None, clusters: Any = None,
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
        cluster-robust standard errors); see :func:`orvanta._weights.robust_ols`.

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
    gamma = _vector("scores", scores)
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
    return {"names": tuple(names), "coef": coef, "stderr": stderr,
            "aliased": tuple(name for name, gone in zip(names, aliased) if gone)}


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
    gamma = _vector("scores", scores)
    tau = _vector("tau", tau, gamma.shape[0])
    tau_bar = float(np.mean(tau)) if weight is None else float(np.average(tau, weights=weight))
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
    g = _vector("scores", scores)
    p = _vector("priorities", priorities, g.shape[0])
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
    g = _vector("scores", scores)
    p = _vector("priorities", priorities, g.shape[0])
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
    return {"target": target, "estimate": estimate, "stderr": stderr, "q": q, "toc": toc,
            "n_bootstrap": int(n_bootstrap)}


def _real(value: Any, name: str) -> float:
    """``value`` as a float, or ValueError naming ``name``."""
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, got {value!r}") from None


def _check_strength(name: str, value: float, upper_open: bool = True) -> float:
    v = _real(value, name)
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
        As for :func:`aipw_scores`.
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
        :func:`aipw_scores`); the moment ``nu2`` uses ``t_hat``.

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
    y, t, m, e, tau = _training_arrays(y, t, y_hat, t_hat, tau)
    n = y.shape[0]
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
