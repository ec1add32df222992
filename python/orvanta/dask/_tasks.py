"""Work done on the workers: pure functions of one partition's rows and the seeds, so a retried task gives the same result."""
from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Any, Optional

import numpy as np

from .._continuous import partial_effect_scores
from .._forest import TrainingRows, check_training_rows, grow_causal, grow_treatment_variance
from .._doubly_robust import target_terms
from .._estimators import combine_ratio_sums, ratio_sums
from .._rows import check_groups, check_sample_weight
from .._validation import check_lengths, resolve_n_jobs


@dataclass(frozen=True)
class PartitionRows:
    """One partition's rows, checked, as the arrays the engine reads.

    ``codes`` number the partition's clusters from 0 in order of first
    appearance (None without clusters, or when each row is its own cluster);
    ``labels`` are the cluster labels in that order, for the check that no
    cluster spans two partitions.
    """

    X: np.ndarray
    t: np.ndarray
    y: np.ndarray
    weight: Optional[np.ndarray] = None
    codes: Optional[np.ndarray] = None
    labels: Optional[list] = None


def _first_labels(g: Any) -> list:
    """The distinct cluster labels of one partition, in order of first appearance."""
    seen: dict = {}
    for label in np.asarray(g, dtype=object).reshape(-1).tolist():
        seen.setdefault(label, None)
    return list(seen)


def load_partition(index: int, x: Any, t: Any, y: Any, w: Any = None, g: Any = None,
                   treatment: str = "binary", missing: str = "error") -> PartitionRows:
    """One partition's rows checked as ``CausalForest.fit`` checks them; errors name the partition."""
    if len(x) == len(t) == len(y) == 0:  # e.g. a filtered DataFrame's empty partition
        return PartitionRows(np.empty((0, x.shape[1])), np.empty(0), np.empty(0))
    try:
        given = {name: len(v) for name, v in (("sample_weight", w), ("groups", g)) if v is not None}
        check_lengths(len(x), T=len(t), y=len(y), **given)
        X, tv, yv, _ = check_training_rows(x, t, y, treatment, missing=missing)
        weight = check_sample_weight(w, X.shape[0])
        codes = check_groups(g, X.shape[0])
    except ValueError as exc:
        hint = " (shuffle the rows before chunking)" if "one arm" in str(exc) else ""
        raise ValueError(f"row partition {index}: {exc}{hint}") from None
    return PartitionRows(X, tv, yv, weight, codes, None if g is None else _first_labels(g))


def partition_rows(rows: PartitionRows) -> int:
    return rows.t.shape[0]


def partition_labels(rows: PartitionRows) -> Optional[list]:
    return rows.labels


@dataclass(frozen=True)
class PartitionFit:
    """What a partition keeps after fitting: its trees, and its training-row record for inference.

    ``t_var`` is Var(T | x) at the rows for a continuous treatment; ``weight``
    and ``codes`` the row weights and partition-local cluster codes (None when
    not used), which the average effect reads.
    """

    causal: bytes
    rows: TrainingRows
    t_var: Optional[np.ndarray] = None
    weight: Optional[np.ndarray] = None
    codes: Optional[np.ndarray] = None
    n_clusters: int = 0


def task_threads(n_jobs: Any) -> int:
    # By default a task uses the threads its worker was given, so that threaded
    # workers running several partitions at once do not oversubscribe the cores.
    if n_jobs is None:
        try:
            from distributed import get_worker

            return max(1, int(get_worker().state.nthreads))
        except (ImportError, ValueError, AttributeError):
            pass
    return resolve_n_jobs(n_jobs)


def fit_partition(rows: PartitionRows, plan: dict) -> PartitionFit:
    """Grow one partition's share of the trees, keyed by their global indices.

    The partition is fitted by the routine that fits ``orvanta.CausalForest``
    on all rows: nuisance forests first (out-of-bag inside the partition), then
    the causal trees on the residuals, and for a continuous treatment the
    forest of Var(T | x).
    """
    params = plan["params"]
    n_threads = task_threads(params["n_jobs"])
    try:
        forest, record, _ = grow_causal(
            rows.X, rows.t, rows.y, params, plan["seeds"], n_threads=n_threads,
            first_tree=plan["first_tree"], nuisance_first=plan["nuisance_first"],
            weight=rows.weight, codes=rows.codes,
        )
        t_var = None
        if params.get("treatment") == "continuous":
            _, t_var = grow_treatment_variance(rows.X, record, params, plan["seeds"][3], n_threads=n_threads,
                                               weight=rows.weight, codes=rows.codes,
                                               first_tree=plan["nuisance_first"])
    except ValueError as exc:
        raise ValueError(f"row partition {plan['index']}: {exc}") from None
    n_clusters = 0 if rows.labels is None else len(rows.labels)
    return PartitionFit(forest.to_bytes(), record, t_var, rows.weight, rows.codes, n_clusters)


def trees_of(fit: PartitionFit) -> bytes:
    return fit.causal


def rows_of(fit: PartitionFit) -> PartitionFit:
    """The partition's record without its trees (the client has those already)."""
    return replace(fit, causal=b"")


def ate_sums(fit: PartitionFit, target: str, trim: Any) -> np.ndarray:
    """One partition's sums of the ratio estimator of an average effect, which add up across partitions.

    The terms of the target are those of the local forest's average effect,
    trimmed with their weights and clusters as there; the sums are those of
    :func:`orvanta._estimators.ratio_sums` (clusters never span partitions),
    laid out as ``[rows, sum w a, sum w b, sum U'^2, sum B U', sum B^2,
    n_trimmed, n_extreme, units]``.
    """
    if fit.t_var is not None:
        a = partial_effect_scores(*fit.rows.columns(), fit.t_var)
        terms = (a, np.ones_like(a), fit.weight, fit.codes, 0, 0)
    else:
        terms = target_terms(*fit.rows.columns(), target, trim, fit.weight, fit.codes, t_hat_pair=fit.rows.t_hat_pair)
    a, b, weight, codes, n_trimmed, extreme = terms
    sums = ratio_sums(a, b, weight, codes)
    return np.concatenate([sums[:6], [n_trimmed, extreme], sums[6:]])


def combine_sums(sums: np.ndarray) -> tuple:
    """Estimate, standard error and rows of the average effect from every partition's :func:`ate_sums`."""
    theta, stderr = combine_ratio_sums(sums[:, [0, 1, 2, 3, 4, 5, 8]])
    return theta, stderr, int(sums[:, 0].sum())


def _with_threads(local: Any, n_threads: int) -> Any:
    """The forest predicting with ``n_threads`` engine threads, sharing its trees.

    The broadcast forest is one object shared by every thread of the worker, so
    a task never changes it: it predicts through a shallow copy of its
    attributes (the engine's trees are not copied).
    """
    if local.n_jobs == n_threads:
        return local
    view = object.__new__(type(local))
    view.__dict__.update(local.__dict__)
    view.n_jobs = n_threads
    return view


def map_block(block: Any, local: Any, method: str, kwargs: dict) -> np.ndarray:
    """A method of the gathered forest applied to one block of rows, as a float64 array.

    Like a fit task, a block uses its worker's threads when ``n_jobs`` is None,
    not every core of the machine: a worker runs as many blocks at once as it
    has threads, and several worker processes may share one machine.
    """
    out = getattr(_with_threads(local, task_threads(local.n_jobs)), method)(block, **kwargs)
    if isinstance(out, tuple):
        return np.stack([np.asarray(a, dtype=np.float64) for a in out], axis=1)
    return np.asarray(out, dtype=np.float64)
