"""Row weights and cluster labels: their checks, and the weighted, cluster-robust averages and regressions."""
from __future__ import annotations

import math
from typing import Any, Optional, Sequence, Tuple

import numpy as np

from ._validation import check_1d


def per_row(value: Any, name: str, item: str, items: str, n: int, reference: str) -> np.ndarray:
    """``value`` as a 1-D array of n entries (a single column is flattened), or ValueError naming it."""
    arr = np.asarray(value)
    if arr.ndim == 2 and arr.shape[1] == 1:
        arr = arr[:, 0]
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-D (one {item} per row), got shape {arr.shape}")
    if arr.shape[0] != n:
        raise ValueError(f"{name} has {arr.shape[0]} {items}, but {reference} has {n} rows")
    return arr


def check_sample_weight(value: Any, n: int) -> Optional[np.ndarray]:
    """``sample_weight`` as a private float64 array of ``n`` non-negative finite weights.

    Returns None for None and for weights that are all exactly 1: those leave
    every forest and every average as without weights, bit for bit.
    """
    if value is None:
        return None
    weight = np.array(check_1d(value, "sample_weight"), dtype=np.float64, copy=True)
    if weight.shape[0] != n:
        raise ValueError(f"sample_weight has {weight.shape[0]} values, but X has {n} rows")
    negative = np.flatnonzero(weight < 0.0)
    if negative.size:
        row = int(negative[0])
        raise ValueError(f"sample_weight must be non-negative; row {row} holds {weight[row]!r}")
    if not np.any(weight > 0.0):
        raise ValueError("sample_weight is zero at every row; at least one row needs a positive weight")
    if np.all(weight == 1.0):
        return None
    return weight


def check_groups(value: Any, n: int) -> Optional[np.ndarray]:
    """Cluster labels of any hashable type as int64 codes numbered in order of first appearance.

    Returns None for None and for labels that put every row in a cluster of
    its own, which is the same as no clusters.
    """
    if value is None:
        return None
    labels = per_row(value, "groups", "cluster label", "labels", n, "X")
    if labels.dtype.kind in "biuf":
        if labels.dtype.kind == "f":
            bad = np.flatnonzero(np.isnan(labels))
            if bad.size:
                raise ValueError(f"groups holds a missing label (NaN) at row {int(bad[0])}")
        _, first, inverse = np.unique(labels, return_index=True, return_inverse=True)
        rank = np.empty(first.shape[0], dtype=np.int64)
        rank[np.argsort(first, kind="stable")] = np.arange(first.shape[0])
        codes = rank[inverse.reshape(-1)]
    else:
        seen: dict = {}
        codes = np.empty(n, dtype=np.int64)
        for row, label in enumerate(labels.tolist()):
            if label is None or (isinstance(label, float) and math.isnan(label)):
                raise ValueError(f"groups holds a missing label ({label!r}) at row {row}")
            try:
                codes[row] = seen.setdefault(label, len(seen))
            except TypeError:
                raise ValueError(f"groups must hold hashable labels; row {row} holds {label!r}") from None
    n_clusters = int(codes.max()) + 1 if n else 0
    if n_clusters == n:
        return None
    if n_clusters < 2:
        raise ValueError(f"groups puts all {n} rows in one cluster; cluster-level sampling needs at least two")
    return codes


def engine_rows(weight: Optional[np.ndarray], codes: Optional[np.ndarray]) -> dict:
    """The engine's keyword arguments for row weights and clusters, empty when neither is used."""
    out: dict = {}
    if weight is not None:
        out["sample_weight"] = weight
    if codes is not None:
        out["groups"] = codes.astype(np.float64)
    return out


def weighted_mean(values: np.ndarray, weight: Optional[np.ndarray]) -> float:
    return float(values.mean()) if weight is None else float(np.average(values, weights=weight))


def ratio_estimate(a: np.ndarray, b: np.ndarray, weight: Optional[np.ndarray],
                   codes: Optional[np.ndarray]) -> Tuple[float, float]:
    r"""Estimate :math:`\theta = \sum w a / \sum w b` with a (cluster-)robust standard error.

    The influence of row i is :math:`\psi_i = w_i (a_i - \theta b_i) / \sum_j w_j b_j`;
    without clusters the variance is :math:`\frac{n}{n-1}\sum_i \psi_i^2`, with
    clusters the influences are summed within each of the G clusters first,
    :math:`\frac{G}{G-1}\sum_g (\sum_{i \in g}\psi_i)^2` (the usual sandwich of
    cluster sums, Liang and Zeger 1986). With unit weights and no clusters
    this is the standard error of the unweighted estimate.
    """
    from ._scores import _ratio_estimate

    if weight is None and codes is None:
        return _ratio_estimate(a, b)
    w = np.ones_like(a) if weight is None else weight
    denom = float(np.sum(w * b))
    if a.shape[0] < 2 or denom <= 0.0:
        raise ValueError("too few rows (or too little weight) to estimate this average effect and its "
                         "standard error")
    theta = float(np.sum(w * a)) / denom
    influence = w * (a - theta * b) / denom
    if codes is not None:
        present = np.unique(codes)
        influence = np.bincount(codes, weights=influence)[present]
        if present.shape[0] < 2:
            raise ValueError("the rows averaged lie in one cluster; a cluster-robust standard error "
                             "needs at least two")
    m = influence.shape[0]
    return theta, math.sqrt(m / (m - 1) * float(np.sum(influence * influence)))


def trimmed_design(t_hat: Any, trim: Optional[float], weight: Optional[np.ndarray],
                   codes: Optional[np.ndarray]) -> Tuple[Optional[np.ndarray], Optional[np.ndarray]]:
    """The weights and cluster codes of the rows that ``ratio_terms`` keeps after ``trim`` (checked there)."""
    if trim is None:
        return weight, codes
    e = np.asarray(t_hat, dtype=np.float64)
    keep = (e >= float(trim)) & (e <= 1.0 - float(trim))
    return (None if weight is None else weight[keep]), (None if codes is None else codes[keep])


def average_effect(y: Any, t: Any, y_hat: Any, t_hat: Any, tau: Any, target: str, trim: Optional[float],
                   weight: Optional[np.ndarray], codes: Optional[np.ndarray], t_hat_pair: Any = None) -> dict:
    """:func:`orvanta._scores.average_effect` with row weights and cluster-robust standard errors."""
    from . import _scores

    a, b, n_trimmed, extreme = _scores.ratio_terms(y, t, y_hat, t_hat, tau, target, trim, t_hat_pair=t_hat_pair)
    weight, codes = trimmed_design(t_hat, trim, weight, codes)
    _scores.warn_extremes(extreme, a.shape[0], stacklevel=5)
    estimate, stderr = ratio_estimate(a, b, weight, codes)
    return {"target": target, "estimate": estimate, "stderr": stderr, "n": int(a.shape[0]),
            "n_trimmed": n_trimmed}


def robust_ols(design: np.ndarray, response: np.ndarray, names: Sequence[str], weight: Optional[np.ndarray],
               codes: Optional[np.ndarray]) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    r"""Least squares with robust standard errors: HC3, weighted, or cluster-robust.

    Weights enter as weighted least squares (both sides multiplied by
    :math:`\sqrt{w}`, after which the HC3 sandwich is that of the weighted fit).
    With clusters the covariance is the CR1 sandwich
    :math:`c\,(X'X)^{-1} \bigl(\sum_g X_g'e_g e_g'X_g\bigr) (X'X)^{-1}`,
    :math:`c = \frac{G}{G-1}\frac{n-1}{n-k}` (Cameron and Miller 2015, section
    VI.B), on the weighted design.
    """
    from ._scores import _ols_hc3

    if weight is not None:
        root = np.sqrt(weight)
        design = design * root[:, None]
        response = response * root
    coef, stderr, aliased = _ols_hc3(design, response, names)
    if codes is None:
        return coef, stderr, aliased
    kept = design[:, ~aliased]
    beta = coef[~aliased]
    n, k = kept.shape
    resid = response - kept @ beta
    bread = np.linalg.inv(kept.T @ kept)
    present = np.unique(codes)
    if present.shape[0] < 2:
        raise ValueError("the cluster-robust standard errors need rows from at least two clusters")
    sums = np.stack([np.bincount(codes, weights=kept[:, j] * resid)[present] for j in range(k)], axis=1)
    g = present.shape[0]
    factor = g / (g - 1) * (n - 1) / max(n - k, 1)
    cov = factor * bread @ (sums.T @ sums) @ bread
    out = np.full(design.shape[1], np.nan)
    out[~aliased] = np.sqrt(np.maximum(np.diag(cov), 0.0))
    return coef, out, aliased


def bootstrap_counts(rng: np.random.Generator, n: int, codes: Optional[np.ndarray]) -> np.ndarray:
    """How often each row is drawn in one bootstrap resample: rows, or whole clusters with ``codes``."""
    if codes is None:
        return np.bincount(rng.integers(0, n, size=n), minlength=n)
    g = int(codes.max()) + 1
    return np.bincount(rng.integers(0, g, size=g), minlength=g)[codes]


def not_with(estimator: Any, what: str, *, weights: bool = True, clusters: bool = True) -> None:
    """Raise NotImplementedError when ``what`` cannot yet honour the forest's weights or clusters."""
    used = []
    if weights and estimator.__dict__.get("_sample_weight") is not None:
        used.append("sample_weight")
    if clusters and estimator.__dict__.get("_groups") is not None:
        used.append("groups")
    if used:
        raise NotImplementedError(
            f"{what} does not support a forest fitted with {' and '.join(used)} yet; its answer would "
            "ignore them. Fit without them for this method"
        )
