"""The inputs of the statistics and the engine, checked: finite vectors and numbers, row weights and cluster labels."""

from __future__ import annotations

import math
from typing import Any, Optional

import numpy as np

from ._validation import check_1d


def finite_vector(name: str, values: Any, n: Optional[int] = None) -> np.ndarray:
    """``values`` as a one-dimensional float64 array of finite numbers (``n`` of them when given).

    Errors name the argument and the first row at fault, so that a statistic
    fed a bad array says which one.
    """
    arr = np.asarray(values, dtype=np.float64)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    if n is not None and arr.shape[0] != n:
        raise ValueError(f"{name} has {arr.shape[0]} rows, expected {n}")
    bad = np.flatnonzero(~np.isfinite(arr))
    if bad.size:
        raise ValueError(f"{name} holds a NaN or infinite value at row {int(bad[0])}")
    return arr


def real_number(value: Any, name: str) -> float:
    """``value`` as a float, or ValueError naming ``name``."""
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, got {value!r}") from None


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
    positive = int(np.count_nonzero(weight > 0.0))
    if positive == 0:
        # scikit-learn's wording for all-zero weights, which its estimator checks look for.
        raise ValueError(
            f"sample_weight is zero at all {n} rows: sample weights must contain at least one non-zero "
            "number, and a forest learns from the rows of positive weight, so give it at least two"
        )
    if positive < 2:
        raise ValueError(
            f"sample_weight is positive at only one of {n} rows; a forest learns from the rows of "
            "positive weight, so give it at least two (and, for effects, enough of each arm)"
        )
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
