"""The outcome's linear trend under its nuisance forest: least squares, left out row by row."""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

# Rows per block of the design: bounds the memory of the fit to a block's copy.
_BLOCK = 65536
# Directions of the design whose eigenvalue falls below this share of the largest
# are dropped (collinear or constant columns).
_RANK_TOLERANCE = 1e-10


# Columns whose largest magnitude lies outside [2**-400, 2**400] are first multiplied
# by a power of two (exact), so that their squares and sums neither overflow nor vanish.
_LARGE = 2.0**400


def _column_shrink(X: np.ndarray) -> np.ndarray:
    """Per column, the power of two that brings its largest magnitude into [0.5, 1), or 1 for ordinary columns.

    Multiplying by a power of two is exact, so the columns standardised from
    the rescaled values are those of the exact arithmetic; columns whose
    largest magnitude lies inside [2**-400, 2**400] (or is 0) are multiplied
    by 1, which leaves every bit as it was.
    """
    # fmax passes over NaN; a maximum is exact in any order, so this is the
    # largest magnitude without a masked copy of X.
    peak = np.fmax.reduce(np.abs(X), axis=0, initial=0.0)
    exponent = np.frexp(peak)[1]
    extreme = (peak > _LARGE) | ((peak > 0.0) & (peak < 1.0 / _LARGE))
    return np.where(extreme, np.ldexp(1.0, -exponent), 1.0)


def _design(block: np.ndarray, center: np.ndarray, scale: np.ndarray, shrink: Optional[np.ndarray]) -> np.ndarray:
    """An intercept and the standardised columns of a block; a missing value at the column's mean.

    ``shrink`` None stands for factors that are all 1 (ordinary columns).
    """
    # Written into one array: the same element-wise operations as on separate
    # copies, so the same bits, without a copy for the intercept.
    a = np.empty((block.shape[0], block.shape[1] + 1))
    a[:, 0] = 1.0
    z = a[:, 1:]
    if shrink is None:
        np.subtract(block, center, out=z)
    else:
        np.multiply(block, shrink, out=z)
        z -= center
    z /= scale
    z[np.isnan(z)] = 0.0
    return a


def linear_trend(X: np.ndarray, y: np.ndarray, weight: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]:
    """The (weighted) least-squares fit of y on an intercept and X: ``(left_out, residual)``.

    ``left_out[i]`` is the fit's prediction at row i from the other rows,
    (fitted_i - h_i y_i) / (1 - h_i) with h_i the row's leverage, so that a row's
    own outcome never enters its own estimate, as with the out-of-bag forests.
    ``residual`` is y minus the fit on all rows: what the forest on top learns.

    A regression forest flattens a trend towards the edges of the covariates,
    where a linear fit does not; the forest on the residuals then models only
    what the line leaves. Columns are standardised, NaN (a missing value) counts
    as the column's mean, and collinear or constant columns drop out. A column
    of magnitudes near the float64 limits is first multiplied by a power of
    two, so that the fit is that of the exact arithmetic rather than an
    overflow (or a column vanishing in underflow).
    """
    # Row-major float64 throughout, and sums in NumPy's own loops (einsum without
    # BLAS): the same rows give the same bits whatever their layout, thread count
    # or BLAS build, so the forest grown on the residuals is reproducible.
    X = np.ascontiguousarray(X, dtype=np.float64)
    n, p = X.shape
    w = np.ones(n) if weight is None else np.ascontiguousarray(weight, dtype=np.float64)
    total = float(w.sum())
    factors = _column_shrink(X)
    # Factors of 1 and unit weights multiply exactly, so they are skipped: the
    # sums below then add the same values in the same order, without the copies.
    shrink = None if bool(np.all(factors == 1.0)) else factors
    with np.errstate(invalid="ignore"):
        present = ~np.isnan(X)
        filled = np.where(present, X if shrink is None else X * shrink, 0.0)
        if weight is None:
            counts = present.sum(axis=0).astype(np.float64)
            center = np.divide(filled.sum(axis=0), counts, out=np.zeros(p), where=counts > 0)
        else:
            counts = (w[:, None] * present).sum(axis=0)
            center = np.divide((w[:, None] * filled).sum(axis=0), counts, out=np.zeros(p), where=counts > 0)
        spread = np.where(present, filled - center, 0.0)
        del filled, present
        squares = spread * spread if weight is None else w[:, None] * spread * spread
        del spread
        scale = np.sqrt(squares.sum(axis=0) / max(total, 1e-300))
        del squares
    scale = np.where(scale > 0.0, scale, 1.0)
    gram = np.zeros((p + 1, p + 1))
    moment = np.zeros(p + 1)
    for lo in range(0, n, _BLOCK):
        a = _design(X[lo : lo + _BLOCK], center, scale, shrink)
        wa = a * w[lo : lo + _BLOCK, None]
        gram += np.einsum("ij,ik->jk", wa, a, optimize=False)
        moment += np.einsum("ij,i->j", wa, y[lo : lo + _BLOCK], optimize=False)
    values, vectors = np.linalg.eigh(gram)
    keep = values > _RANK_TOLERANCE * max(float(values[-1]), 1e-300)
    inverse = (vectors[:, keep] / values[keep]) @ vectors[:, keep].T
    beta = inverse @ moment
    left_out = np.empty(n)
    residual = np.empty(n)
    for lo in range(0, n, _BLOCK):
        a = _design(X[lo : lo + _BLOCK], center, scale, shrink)
        fitted = np.einsum("ij,j->i", a, beta, optimize=False)
        yb = y[lo : lo + _BLOCK]
        leverage = w[lo : lo + _BLOCK] * (np.einsum("ij,jk->ik", a, inverse, optimize=False) * a).sum(axis=1)
        # A row that alone decides a direction (leverage 1) has no prediction from
        # the others; it keeps the fit, which the forest on top then corrects.
        alone = leverage >= 1.0 - 1e-9
        left_out[lo : lo + _BLOCK] = np.where(
            alone, fitted, (fitted - leverage * yb) / np.where(alone, 1.0, 1.0 - leverage)
        )
        residual[lo : lo + _BLOCK] = yb - fitted
    return left_out, residual
