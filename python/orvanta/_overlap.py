"""Whether the propensities let the arms be compared: the overlap checks and warnings every kind of forest uses."""

from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np

from . import _warnings

# Propensities closer than this to 0 or 1 make inverse weights explode.
EXTREME_PROPENSITY = 0.05
# Propensities closer than this to 0 or 1 say that treatment is (nearly) decided by X:
# one arm is (almost) never seen there, so effects there are extrapolated.
NO_OVERLAP = 0.01
# A row's odds of one arm over the other count at most this much when rows of one
# arm stand for the other: the odds at a propensity NO_OVERLAP from the bound.
MAX_ODDS = (1.0 - NO_OVERLAP) / NO_OVERLAP
# The overlap-weighted average needs the treatment's variation around its propensity,
# sum (T - e)^2, to reach at least this: that of 40 rows with even odds.
MIN_OVERLAP_INFORMATION = 10.0


def propensity_extremes(t_hat: Any, margin: float = EXTREME_PROPENSITY) -> int:
    """Number of propensities within ``margin`` of 0 or 1."""
    e = np.asarray(t_hat, dtype=np.float64)
    return int(np.count_nonzero((e < margin) | (e > 1.0 - margin)))


def warn_no_overlap(t_hat: Any, arms: Sequence[str] | None = None) -> int:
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
            _warnings.warn(
                f"{count} of {near.shape[0]} rows have an estimated propensity within {NO_OVERLAP} of 0 or 1 "
                f"for arm{'s' if len(named) > 1 else ''} {', '.join(named)}: the arm taken is (nearly) decided by X there, so their effects are "
                "extrapolated, not estimated. Use target='overlap' in ate(), or fit on fewer covariates "
                "(leave out those that decide the arm).",
                UserWarning,
            )
        return count
    count = propensity_extremes(t_hat, NO_OVERLAP)
    if count:
        _warnings.warn(
            f"{count} of {np.size(t_hat)} rows have an estimated propensity within {NO_OVERLAP} of 0 or 1: "
            "treatment is (nearly) decided by X there, so their effects are extrapolated, not estimated. "
            "Average over rows with overlap (ate(trim=0.05)), use target='overlap' if most rows have "
            "propensities away from 0 and 1, or fit on fewer covariates (leave out those that decide "
            "treatment).",
            UserWarning,
        )
    return count


def check_overlap(e: np.ndarray, what: str, how: str) -> None:
    """Raise ``ValueError`` when the arms do not overlap, saying that ``what`` is not identified.

    The arms do not overlap when the overlap weights e(1-e) rest on fewer than a
    quarter of the rows (Kish's effective number of rows, (sum w)^2 / sum w^2): the
    rows away from 0 and 1 are then only those next to where treatment switches,
    as when X decides treatment, and every average, the overlap-weighted one
    included, would be an extrapolation.
    """
    n = e.size
    w = e * (1.0 - e)
    # Relative to the largest weight, so that propensities of 1e-300 cannot underflow its square to 0.
    top = float(np.max(w)) if n else 0.0
    r = w / top if top > 0.0 else w
    total = float(np.sum(r))
    effective = total * total / float(np.sum(r * r)) if total > 0.0 else 0.0
    if 4.0 * effective < n:
        near = propensity_extremes(e, NO_OVERLAP)
        raise ValueError(
            f"the {what} is not identified: the arms do not overlap. The overlap weights e(1-e) rest "
            f"on about {effective:.0f} of {n} rows, those next to where treatment switches, and {near} "
            f"rows have an estimated propensity within {NO_OVERLAP} of 0 or 1 (treatment is nearly "
            f"decided by X). Fit on fewer covariates (leave out those that decide treatment) or {how}"
        )


def _comparable_controls(
    e: np.ndarray, t: np.ndarray, weight: Optional[np.ndarray], target: str, what: str, how: str
) -> None:
    """Raise ``ValueError`` when the arm that ``target`` averages over has no comparable rows of the other arm.

    The effect on the treated compares each treated row with controls like it,
    which exist only where e(x) < 1 (Crump, Hotz, Imbens and Mitnik 2009): under
    the right propensity the controls, each weighted by its odds e/(1-e) of
    treatment, stand for the treated, since E[(1-T) e/(1-e)] = E[T]. Where the
    treated's propensities sit at 1 no control is like them, and the controls'
    weights fall short of the treated's: refused when they stand for less than
    a quarter. The effect on the controls is the mirror image, with the odds
    (1-e)/e of the treated. Overlap elsewhere (controls with e near 0, as in a
    large pool of controls unlike the treated) does not enter: their odds are
    near 0. A row's odds count at most ``MAX_ODDS``, so that one row whose
    propensity is within ``NO_OVERLAP`` of the bound cannot stand for the rest.
    """
    w = np.ones_like(e) if weight is None else weight
    own, other = (t, 1.0 - t) if target == "treated" else (1.0 - t, t)
    p_own = e if target == "treated" else 1.0 - e
    need = float(np.sum(w * own))
    if need <= 0.0:
        return  # no row of the arm: the ratio estimator says so
    with np.errstate(divide="ignore", invalid="ignore"):
        odds = np.where(p_own < 1.0, p_own / (1.0 - p_own), np.inf)
    stand = float(np.sum(w * other * np.minimum(odds, MAX_ODDS)))
    if 4.0 * stand < need:
        arm, rest, bound = ("treated", "control", "1") if target == "treated" else ("control", "treated", "0")
        rows = own > 0.0
        near = int(np.count_nonzero(rows & (p_own > 1.0 - NO_OVERLAP)))
        raise ValueError(
            f"the {what} is not identified: the arms do not overlap. Weighted by their odds of being "
            f"{arm} rather than {rest}, the {rest} rows stand for {stand / need:.0%} of the "
            f"{int(np.count_nonzero(rows))} {arm} rows, where {rest} rows comparable to them would stand for "
            f"all of them: {near} of {e.size} rows are {arm} rows with an estimated propensity within "
            f"{NO_OVERLAP} of {bound}, and no {rest} row is like them. Fit on fewer covariates (leave out "
            f"those that decide treatment), use target='overlap', or {how}"
        )


def _overlap_information(e: np.ndarray, t: np.ndarray, what: str) -> None:
    """Raise ``ValueError`` when too few rows have both arms likely for the overlap-weighted average.

    The overlap weights e(1-e) are bounded, so this average exists precisely
    where overlap is poor; it needs only some rows where both arms are likely.
    Its estimate, the regression of y - m on T - e, rests on the treatment's
    variation around the propensity, sum (T - e)^2 (whose mean given X is
    e(1-e)): refused when that is below ``MIN_OVERLAP_INFORMATION``, the
    variation of 40 rows with even odds (with fewer than 160 rows, below that
    of a quarter of the rows at even odds). A treatment decided by X leaves
    only the few rows where the propensity model smooths the switch, and
    propensities near 0 and 1 that the arms taken match.
    """
    resid = t - e
    information = float(resid @ resid)
    floor = min(MIN_OVERLAP_INFORMATION, e.size / 16.0)
    if information < floor:
        raise ValueError(
            f"the {what} is not identified: the arms do not overlap. The treatment varies around its "
            f"estimated propensity as much as it would in {4.0 * information:.0f} rows with even odds "
            f"(sum of (T - e)^2 = {information:.3g}, below {floor:.3g}): {propensity_extremes(e, NO_OVERLAP)} "
            f"of {e.size} rows have an estimated propensity within {NO_OVERLAP} of 0 or 1, and the arm taken "
            f"is decided by X nearly everywhere. Fit on fewer covariates (leave out those that decide treatment)"
        )


def check_identified(
    e: np.ndarray, target: str, trimmed: bool, t: np.ndarray, weight: Optional[np.ndarray] = None
) -> None:
    """Raise ``ValueError`` when the rows' propensities cannot identify ``target``'s average.

    Each target is tested for what it needs. "all" needs overlap everywhere
    (:func:`check_overlap`), what "treated" and "control" need, and no
    propensity at 0 or 1; "treated" needs
    controls comparable to the treated and "control" treated rows comparable to
    the controls (:func:`_comparable_controls`), and neither a propensity at 1,
    respectively 0, which their inverse weights divide by; "overlap" needs only
    some rows where both arms are likely (:func:`_overlap_information`).
    ``t`` holds the 0/1 treatments and ``weight`` the row weights (None: none).
    """
    how = "raise trim" if trimmed else "restrict the average to rows with overlap (trim=0.05)"
    what = f"{target!r} average effect"
    if target == "all":
        # The average over everyone is that over the treated and that over the controls
        # combined: it needs overlap and what each of the two needs.
        check_overlap(e, what, how)
        for arm in ("treated", "control"):
            _comparable_controls(e, t, weight, arm, what, how)
    elif target == "overlap":
        _overlap_information(e, t, what)
    else:
        _comparable_controls(e, t, weight, target, what, how)
    bad = {"all": (e <= 0.0) | (e >= 1.0), "treated": e >= 1.0, "control": e <= 0.0}.get(target)
    if bad is not None and bad.any():
        arm = {"all": "0 or 1", "treated": "1 (no comparable controls)", "control": "0 (no comparable treated rows)"}[
            target
        ]
        raise ValueError(
            f"the {target!r} average effect is not identified: {int(bad.sum())} of {e.size} rows have an "
            f"estimated propensity of {arm}. Use target='overlap', {how}, or fit on fewer covariates"
        )


def warn_extremes(extreme: int, n: int, target: str = "all", trim: bool = True) -> None:
    """The ``UserWarning`` of an average effect for ``extreme`` rows of ``n`` with large inverse weights.

    For "all" those are the propensities near 0 or 1; for "treated" the
    controls with a propensity near 1 (their weights e/(1-e)), for "control"
    the treated rows with one near 0. Without ``trim`` (a forest whose ate()
    does not trim) the advice leaves trimming out.
    """
    if not extreme:
        return
    if target == "treated":
        where = (
            f"{extreme} of {n} rows are controls with an estimated propensity above {1 - EXTREME_PROPENSITY}; "
            "their weights e/(1-e) are large"
        )
    elif target == "control":
        where = (
            f"{extreme} of {n} rows are treated rows with an estimated propensity below {EXTREME_PROPENSITY}; "
            "their weights (1-e)/e are large"
        )
    else:
        where = (
            f"{extreme} of {n} estimated propensities lie within {EXTREME_PROPENSITY} of 0 or 1; "
            "inverse-propensity weights there are large"
        )
    _warnings.warn(
        f"{where} and the average effect is unstable. Consider target='overlap'"
        + (" or trimming (trim=0.05)." if trim else "."),
        UserWarning,
    )
