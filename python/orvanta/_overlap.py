"""Whether the propensities let the arms be compared: the overlap checks and warnings every kind of forest uses."""

from __future__ import annotations

import warnings
from typing import Any, Sequence

import numpy as np

# Propensities closer than this to 0 or 1 make inverse weights explode.
EXTREME_PROPENSITY = 0.05
# Propensities closer than this to 0 or 1 say that treatment is (nearly) decided by X:
# one arm is (almost) never seen there, so effects there are extrapolated.
NO_OVERLAP = 0.01


def propensity_extremes(t_hat: Any, margin: float = EXTREME_PROPENSITY) -> int:
    """Number of propensities within ``margin`` of 0 or 1."""
    e = np.asarray(t_hat, dtype=np.float64)
    return int(np.count_nonzero((e < margin) | (e > 1.0 - margin)))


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


def check_identified(e: np.ndarray, target: str, trimmed: bool) -> None:
    """Raise ``ValueError`` when the rows' propensities cannot identify ``target``'s average.

    Beyond overlap (:func:`check_overlap`), "all" needs no propensity at 0 or 1,
    "treated" none at 1 (no comparable controls) and "control" none at 0.
    """
    how = "raise trim" if trimmed else "restrict the average to rows with overlap (trim=0.05)"
    check_overlap(e, f"{target!r} average effect", how)
    bad = {"all": (e <= 0.0) | (e >= 1.0), "treated": e >= 1.0, "control": e <= 0.0}.get(target)
    if bad is not None and bad.any():
        arm = {"all": "0 or 1", "treated": "1 (no comparable controls)",
               "control": "0 (no comparable treated rows)"}[target]
        raise ValueError(
            f"the {target!r} average effect is not identified: {int(bad.sum())} of {e.size} rows have an "
            f"estimated propensity of {arm}. Use target='overlap', {how}, or fit on fewer covariates"
        )


def warn_extremes(extreme: int, n: int, stacklevel: int) -> None:
    """The ``UserWarning`` of an average effect for ``extreme`` of ``n`` propensities near 0 or 1."""
    if extreme:
        warnings.warn(
            f"{extreme} of {n} estimated propensities lie within {EXTREME_PROPENSITY} of 0 or 1; "
            "inverse-propensity weights there are large and the average effect is unstable. "
            "Consider target='overlap' or trimming (trim=0.05).",
            UserWarning,
            stacklevel=stacklevel,
        )
