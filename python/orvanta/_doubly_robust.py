"""Doubly robust scores of a binary treatment's effect: per row, and as the terms of each target population's average."""

from __future__ import annotations

from typing import Any, NamedTuple, Optional

import numpy as np

from ._overlap import EXTREME_PROPENSITY, check_identified, check_overlap, propensity_extremes
from ._rows import finite_vector, real_number

TARGETS = ("all", "treated", "control", "overlap")


def training_arrays(*arrays: Any) -> tuple[np.ndarray, ...]:
    """Checked float vectors of equal length for (y, t, y_hat, t_hat, tau)."""
    y = finite_vector("y", arrays[0])
    rest = (finite_vector(name, a, y.shape[0]) for name, a in zip(("t", "y_hat", "t_hat", "tau"), arrays[1:]))
    return (y, *rest)


def propensity_pairs(e: np.ndarray, t_hat_pair: Any) -> list[tuple[np.ndarray, np.ndarray, float]]:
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
        When the arms do not overlap (see :func:`orvanta._methods.average_effect`)
        or a propensity is 0 or 1: the effect is then not identified.
    """
    y, t, y_hat, e, tau = training_arrays(y, t, y_hat, t_hat, tau)
    check_overlap(e, "effect behind the doubly robust scores", "average over rows with overlap (ate(trim=0.05))")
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
    for a, b, share in propensity_pairs(e, t_hat_pair):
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
    y, t, m, e, tau = training_arrays(y, t, y_hat, t_hat, tau)
    out = np.zeros((y.shape[0], 2))
    for a, b, share in propensity_pairs(e, t_hat_pair):
        mu0 = m - b * tau
        mu1 = m + (1.0 - b) * tau
        out[:, 0] += share * (mu0 + (1.0 - t) * (y - mu0) / (1.0 - a))
        out[:, 1] += share * (mu1 + t * (y - mu1) / a)
    return out


class TargetTerms(NamedTuple):
    """The per-row terms whose weighted ratio sum(w a) / sum(w b) is a target's average effect.

    ``weight`` and ``clusters`` are those of the rows kept (None when not
    used), aligned with ``a`` and ``b``; ``n_trimmed`` counts the rows that
    trimming dropped and ``n_extreme`` (without trimming) the rows whose
    inverse weights are large: for "all" the propensities within 0.05 of 0 or
    1, for "treated" the controls with a propensity above 0.95, for "control"
    the treated rows with one below 0.05, for "overlap" none.
    """

    a: np.ndarray
    b: np.ndarray
    weight: Optional[np.ndarray]
    clusters: Optional[np.ndarray]
    n_trimmed: int
    n_extreme: int


def target_terms(
    y: Any,
    t: Any,
    y_hat: Any,
    t_hat: Any,
    tau: Any,
    target: str = "all",
    trim: Optional[float] = None,
    weight: Optional[np.ndarray] = None,
    clusters: Optional[np.ndarray] = None,
    *,
    t_hat_pair: Any = None,
) -> TargetTerms:
    r"""The terms of ``target``'s average effect, after trimming, with the weights and clusters of the rows kept.

    The formulas of each target are those of :func:`orvanta._methods.average_effect`.
    Trimming drops the rows, their weights and their cluster codes with the one
    mask here, so that the three stay aligned. Sums of the terms add up across
    row partitions, which is how a distributed fit reduces the average effect.
    """
    if target not in TARGETS:
        raise ValueError(f"target must be one of {', '.join(map(repr, TARGETS))}; got {target!r}")
    y, t, m, e, tau = training_arrays(y, t, y_hat, t_hat, tau)
    propensity_pairs(e, t_hat_pair)  # checked before rows are dropped
    n = y.shape[0]
    n_trimmed = extreme = 0
    if trim is not None:
        trim = real_number(trim, "trim")
        if not 0.0 < trim < 0.5:
            raise ValueError(f"trim must lie strictly between 0 and 0.5, got {trim!r}")
        keep = (e >= trim) & (e <= 1.0 - trim)
        n_trimmed = int(n - np.count_nonzero(keep))
        y, t, m, e, tau = y[keep], t[keep], m[keep], e[keep], tau[keep]
        if t_hat_pair is not None:
            t_hat_pair = np.asarray(t_hat_pair, dtype=np.float64)[keep]
        weight = None if weight is None else weight[keep]
        clusters = None if clusters is None else clusters[keep]
    elif target == "all":
        extreme = propensity_extremes(e)
    elif target != "overlap":
        # Only the other arm's rows carry inverse weights, e/(1-e) for the treated's
        # controls and (1-e)/e for the controls' treated rows: those near the far bound.
        extreme = int(
            np.count_nonzero((t == 0.0) & (e > 1.0 - EXTREME_PROPENSITY))
            if target == "treated"
            else np.count_nonzero((t == 1.0) & (e < EXTREME_PROPENSITY))
        )
    check_identified(e, target, trim is not None, t, weight)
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
            (e_a, e_b, _), _ = propensity_pairs(e, t_hat_pair)
            b = (t - e_a) * (t - e_b)
    elif target == "treated":
        a = np.zeros_like(y)
        for w, c, share in propensity_pairs(e, t_hat_pair):
            resid0 = y - (m - c * tau)
            a += share * (t * resid0 - (1.0 - t) * w / (1.0 - w) * resid0)
        b = t
    else:
        a = np.zeros_like(y)
        for w, c, share in propensity_pairs(e, t_hat_pair):
            resid1 = y - (m + (1.0 - c) * tau)
            a += share * (-(1.0 - t) * resid1 + t * (1.0 - w) / w * resid1)
        b = 1.0 - t
    return TargetTerms(a, b, weight, clusters, n_trimmed, extreme)


class InstrumentTerms(NamedTuple):
    """The per-row terms of the compliance-weighted effect: reduced form ``a`` over first stage ``b``.

    ``binary`` says which estimand they belong to (see :func:`instrument_terms`).
    """

    a: np.ndarray
    b: np.ndarray
    binary: bool


def instrument_terms(
    y: Any,
    t: Any,
    y_hat: Any,
    t_hat: Any,
    z: Any,
    z_hat: Any,
    tau: Any = None,
    cov_hat: Any = None,
    cov_y: Any = None,
) -> InstrumentTerms:
    r"""The reduced-form and first-stage terms whose ratio is the compliance-weighted effect of an instrument.

    With an instrument of two values (coded 0 and 1 here, the larger value 1),
    :math:`p = \hat z` its propensity, :math:`\Delta = \hat C / (p(1-p))` the
    compliance :math:`E[T|Z=1,X] - E[T|Z=0,X]` from the first-stage model
    :math:`\hat C` of :math:`\mathrm{Cov}(T, Z | X)` (``cov_hat``) and
    :math:`\tau` the conditional effects, the arm means are
    :math:`E[T|Z,X] = \hat t + (Z - p)\Delta` and
    :math:`E[Y|Z,X] = \hat y + (Z - p)\tau\Delta`, and the doubly robust
    scores of the reduced form and of the first stage are

    .. math::

        a_i = \tau_i\Delta_i + \frac{Z_i - p_i}{p_i(1-p_i)}\bigl(Y_i - \hat y_i - (Z_i - p_i)\tau_i\Delta_i\bigr),
        \qquad
        b_i = \Delta_i + \frac{Z_i - p_i}{p_i(1-p_i)}\bigl(T_i - \hat t_i - (Z_i - p_i)\Delta_i\bigr),

    the augmented inverse-propensity scores of :math:`E[Y|Z=1,X]-E[Y|Z=0,X]`
    and of :math:`E[T|Z=1,X]-E[T|Z=0,X]` (Tan 2006; Frölich 2007). Each has
    mean zero error when either the instrument's propensity or that arm
    model is right. Without ``tau`` or ``cov_hat`` the arm models are the
    instrument-free means :math:`\hat y`, :math:`\hat t` (inverse weighting
    alone).

    With ``cov_y``, a model :math:`\hat C_y` of :math:`\mathrm{Cov}(Y, Z | X)`,
    the outcome's arm model is :math:`E[Y|Z,X] = \hat y + (Z - p)\hat C_y / (p(1-p))`
    in place of :math:`\tau\Delta`: the reduced form estimated directly, as the
    first stage is. The product :math:`\tau\Delta` divides and multiplies by
    the compliance, and where the compliance nears zero the conditional
    effect's error is multiplied up: on the college-proximity study
    (bench/real_data.py) single terms reached 213 and the average moved from
    -0.09 to 0.26 over seeds 0-9, against 0.056-0.070 with the direct model.

    With an instrument of more than two values the terms are the residual
    products :math:`a = (Z - \hat z)(Y - \hat y)` and
    :math:`b = (Z - \hat z)(T - \hat t)`: their ratio is the partialled-out
    instrumental-variable estimate, whose score is orthogonal to the errors
    of all three nuisances (Chernozhukov et al. 2018, section 4.2); ``tau``
    and ``cov_hat`` are not used.

    Parameters
    ----------
    y, t : array-like of shape (n,)
        Outcomes and treatments (binary or real).
    y_hat, t_hat, z_hat : array-like of shape (n,)
        Out-of-bag E[y|X], E[T|X] and E[Z|X].
    z : array-like of shape (n,)
        The instrument.
    tau, cov_hat : array-like of shape (n,), optional
        Out-of-bag conditional effects and first-stage covariances Cov(T, Z | X).
    cov_y : array-like of shape (n,), optional
        Out-of-bag reduced-form covariances Cov(Y, Z | X) (two-valued instruments).

    Raises
    ------
    ValueError
        For arrays that are not finite vectors of one length, a constant
        instrument, or (two values) an instrument propensity outside (0, 1).
    """
    y = finite_vector("y", y)
    n = y.shape[0]
    t, y_hat, t_hat, z, z_hat = (
        finite_vector(name, v, n)
        for name, v in (("t", t), ("y_hat", y_hat), ("t_hat", t_hat), ("z", z), ("z_hat", z_hat))
    )
    levels = np.unique(z)
    if levels.shape[0] < 2:
        raise ValueError("z is constant: an instrument that never varies identifies no effect")
    if levels.shape[0] > 2:
        rz = z - z_hat
        return InstrumentTerms(rz * (y - y_hat), rz * (t - t_hat), False)
    low, span = float(levels[0]), float(levels[1] - levels[0])
    z01 = (z - low) / span
    p = (z_hat - low) / span
    outside = ~((p > 0.0) & (p < 1.0))
    if outside.any():
        row = int(np.flatnonzero(outside)[0])
        raise ValueError(
            f"z_hat must lie strictly between the instrument's two values ({low!r} and {float(levels[1])!r}); "
            f"{int(outside.sum())} of {n} rows do not (the first at row {row}: {float(z_hat[row])!r}), so "
            "one value of the instrument is never seen there and the effect is not identified"
        )
    if tau is None or cov_hat is None:
        compliance = effect = np.zeros(n)
    else:
        tau = finite_vector("tau", tau, n)
        compliance = finite_vector("cov_hat", cov_hat, n) / span / (p * (1.0 - p))
        if cov_y is None:
            effect = tau * compliance
        else:
            effect = finite_vector("cov_y", cov_y, n) / span / (p * (1.0 - p))
    rz = z01 - p
    weight_z = rz / (p * (1.0 - p))
    a = effect + weight_z * (y - y_hat - rz * effect)
    b = compliance + weight_z * (t - t_hat - rz * compliance)
    return InstrumentTerms(a, b, True)
