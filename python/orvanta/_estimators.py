"""The estimators every statistic is built from: weighted means, the weighted, clustered ratio estimator, robust regression, the bootstrap."""

from __future__ import annotations

import math
from typing import Optional, Sequence, Tuple

import numpy as np

# Columns of the partition-sum form of the ratio estimator (ratio_sums).
SUM_COLUMNS = ("rows", "sum_wa", "sum_wb", "sum_uu", "sum_bu", "sum_bb", "units")

# A column whose part orthogonal to the earlier kept columns has less than this share of
# its own norm is aliased: R's lm uses the same relative tolerance (tol = 1e-7).
ALIAS_TOLERANCE = 1e-7


def weighted_mean(values: np.ndarray, weight: Optional[np.ndarray]) -> float:
    """The mean of ``values``, weighted by ``weight`` when given."""
    return float(values.mean()) if weight is None else float(np.average(values, weights=weight))


def _too_few(weighted: bool) -> ValueError:
    extra = " (or too little weight)" if weighted else ""
    return ValueError(f"too few rows{extra} to estimate this average effect and its standard error")


def _one_cluster() -> ValueError:
    return ValueError("the rows averaged lie in one cluster; a cluster-robust standard error needs at least two")


def ratio_estimate(
    a: np.ndarray, b: np.ndarray, weight: Optional[np.ndarray] = None, clusters: Optional[np.ndarray] = None
) -> Tuple[float, float]:
    r"""Estimate :math:`\theta = \sum_i w_i a_i / \sum_i w_i b_i` and its standard error.

    The standard error is that of the influence function. Row i deviates from
    the ratio by :math:`u_i = w_i (a_i - \hat\theta b_i)`; the independent units
    are the rows, or with ``clusters`` (int64 codes) the clusters, whose
    deviation :math:`U_g` is the sum of their rows' (Liang and Zeger 1986).
    With m units and :math:`\bar B = \sum_i w_i b_i / m`, the influence of a
    unit is :math:`U_g / \bar B` and

    .. math:: \widehat{\mathrm{se}}^2 = \frac{1}{m(m-1)} \sum_g (U_g / \bar B)^2,

    which is :math:`\frac{m}{m-1}\sum_g U_g^2 / (\sum_i w_i b_i)^2`. Without
    weights the weights are ones, which leave every product exact, so the
    unweighted, unclustered estimate is this one with unit weights: the
    sample variance of the influences over n, with n - 1 degrees of freedom.
    """
    n = a.shape[0]
    w = np.ones_like(a) if weight is None else weight
    denom = float(np.sum(w * b))
    if n < 2 or denom <= 0.0:
        raise _too_few(weight is not None)
    theta = float(np.sum(w * a)) / denom
    deviation = w * (a - theta * b)
    if clusters is not None:
        present = np.unique(clusters)
        if present.shape[0] < 2:
            raise _one_cluster()
        deviation = np.bincount(clusters, weights=deviation)[present]
    m = deviation.shape[0]
    # Each influence is scaled by the mean of w b before it is squared, the order
    # the unweighted estimate has always had, so that its standard error keeps its bits.
    influence = deviation / (denom / m)
    return theta, math.sqrt(float(np.sum(influence * influence)) / (m * (m - 1)))


def ratio_sums(
    a: np.ndarray, b: np.ndarray, weight: Optional[np.ndarray] = None, clusters: Optional[np.ndarray] = None
) -> np.ndarray:
    r"""The ratio estimator of one share of the rows, as sums that add up across shares.

    Returns the vector named by ``SUM_COLUMNS``: the rows, :math:`\sum w a`,
    :math:`\sum w b`, and over the share's units (rows, or its clusters, which
    must not span two shares) the sums :math:`\sum U'^2`, :math:`\sum B U'`,
    :math:`\sum B^2` of the units' deviations :math:`U' = \sum (w a - \theta' w b)`
    around the share's own ratio :math:`\theta'` and of their :math:`B = \sum w b`,
    then the number of units. :func:`combine_ratio_sums` turns the stacked
    vectors of all shares into :func:`ratio_estimate` of all rows at once.

    Centring on the share's own ratio keeps the squares small: the combined
    variance is then not the difference of two large sums.
    """
    if weight is not None:
        a, b = weight * a, weight * b
    sum_b = float(np.sum(b))
    theta = float(np.sum(a)) / sum_b if sum_b > 0 else 0.0
    r = a - theta * b
    if clusters is not None:
        present = np.unique(clusters)
        r, b = np.bincount(clusters, weights=r)[present], np.bincount(clusters, weights=b)[present]
    return np.array([a.shape[0], float(np.sum(a)), sum_b, float(r @ r), float(b @ r), float(b @ b), r.shape[0]])


def combine_ratio_sums(sums: np.ndarray) -> Tuple[float, float]:
    r"""Estimate and standard error of the ratio from the stacked :func:`ratio_sums` of every share.

    A unit's deviation around the overall ratio :math:`\theta` is
    :math:`U = U' + (\theta' - \theta) B`, so
    :math:`\sum U^2 = \sum U'^2 + 2\delta \sum B U' + \delta^2 \sum B^2` per
    share, with :math:`\delta = \theta' - \theta`; the variance is then that of
    :func:`ratio_estimate`, :math:`\frac{m}{m-1}\sum U^2 / (\sum w b)^2`.
    """
    sums = np.asarray(sums, dtype=np.float64).reshape(-1, len(SUM_COLUMNS))
    n, units = float(sums[:, 0].sum()), float(sums[:, 6].sum())
    sum_a, sum_b = float(sums[:, 1].sum()), float(sums[:, 2].sum())
    if n < 2 or sum_b <= 0.0:
        raise _too_few(False)
    if units < 2:
        raise _one_cluster()
    theta = sum_a / sum_b
    own = np.divide(sums[:, 1], sums[:, 2], out=np.zeros(len(sums)), where=sums[:, 2] > 0)
    shift = own - theta
    squares = float(np.sum(sums[:, 3] + 2.0 * shift * sums[:, 4] + shift * shift * sums[:, 5]))
    # The squares over the squared mean of w b, then over m (m - 1): the order this
    # form has always had, so that distributed results keep their bits.
    stderr = math.sqrt(max(squares, 0.0) / (sum_b / units) ** 2 / (units * (units - 1.0)))
    return theta, stderr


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


def _least_squares_hc3(
    design: np.ndarray, response: np.ndarray, names: Sequence[str]
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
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


def robust_ols(
    design: np.ndarray,
    response: np.ndarray,
    names: Sequence[str],
    weight: Optional[np.ndarray] = None,
    clusters: Optional[np.ndarray] = None,
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    r"""Least squares with robust standard errors: HC3, weighted, or cluster-robust (CR1).

    Returns ``(coef, stderr, aliased)``; aliased columns (see
    :func:`aliased_columns`) get NaN coefficient and standard error. Weights
    enter as weighted least squares (both sides multiplied by :math:`\sqrt{w}`,
    after which the HC3 sandwich is that of the weighted fit). With clusters
    (int64 codes) the covariance is the CR1 sandwich
    :math:`c\,(X'X)^{-1} \bigl(\sum_g X_g'e_g e_g'X_g\bigr) (X'X)^{-1}`,
    :math:`c = \frac{G}{G-1}\frac{n-1}{n-k}` (Cameron and Miller 2015, section
    VI.B), on the weighted design.
    """
    if weight is not None:
        root = np.sqrt(weight)
        design = design * root[:, None]
        response = response * root
    coef, stderr, aliased = _least_squares_hc3(design, response, names)
    if clusters is None:
        return coef, stderr, aliased
    kept = design[:, ~aliased]
    beta = coef[~aliased]
    n, k = kept.shape
    resid = response - kept @ beta
    bread = np.linalg.inv(kept.T @ kept)
    present = np.unique(clusters)
    if present.shape[0] < 2:
        raise ValueError("the cluster-robust standard errors need rows from at least two clusters")
    sums = np.stack([np.bincount(clusters, weights=kept[:, j] * resid)[present] for j in range(k)], axis=1)
    g = present.shape[0]
    factor = g / (g - 1) * (n - 1) / max(n - k, 1)
    cov = factor * bread @ (sums.T @ sums) @ bread
    out = np.full(design.shape[1], np.nan)
    out[~aliased] = np.sqrt(np.maximum(np.diag(cov), 0.0))
    return coef, out, aliased


def bootstrap_counts(rng: np.random.Generator, n: int, clusters: Optional[np.ndarray]) -> np.ndarray:
    """How often each row is drawn in one bootstrap resample: rows, or whole clusters with ``clusters``."""
    if clusters is None:
        return np.bincount(rng.integers(0, n, size=n), minlength=n)
    g = int(clusters.max()) + 1
    return np.bincount(rng.integers(0, g, size=g), minlength=g)[clusters]
