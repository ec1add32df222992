"""The standard normal distribution of the statistics: quantiles, critical values and p-values, for checked levels."""

from __future__ import annotations

import math
from statistics import NormalDist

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
