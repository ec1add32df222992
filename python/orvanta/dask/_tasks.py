"""Work done on the workers: pure functions of one partition's rows and the seeds, so a retried task gives the same result."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._forest import TrainingRows, check_training_rows, grow_causal
from .._scores import ratio_terms
from .._validation import check_lengths, resolve_n_jobs


@dataclass(frozen=True)
class PartitionRows:
    """One partition's rows, checked, as the arrays the engine reads."""

    X: np.ndarray
    t: np.ndarray
    y: np.ndarray


def load_partition(index: int, x: Any, t: Any, y: Any, missing: str = "error") -> PartitionRows:
    """One partition's rows checked as ``CausalForest.fit`` checks them; errors name the partition."""
    if len(x) == len(t) == len(y) == 0:  # e.g. a filtered DataFrame's empty partition
        return PartitionRows(np.empty((0, x.shape[1])), np.empty(0), np.empty(0))
    try:
        check_lengths(len(x), T=len(t), y=len(y))
        X, tv, yv, _ = check_training_rows(x, t, y, missing=missing)
    except ValueError as exc:
        hint = " (shuffle the rows before chunking)" if "one arm" in str(exc) else ""
        raise ValueError(f"row partition {index}: {exc}{hint}") from None
    return PartitionRows(X, tv, yv)


def partition_rows(rows: PartitionRows) -> int:
    return rows.t.shape[0]


@dataclass(frozen=True)
class PartitionFit:
    """What a partition keeps after fitting: its trees, and its training-row record for inference."""

    causal: bytes
    rows: TrainingRows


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
    the causal trees on the residuals.
    """
    params = plan["params"]
    try:
        forest, record, _ = grow_causal(
            rows.X, rows.t, rows.y, params, plan["seeds"], n_threads=task_threads(params["n_jobs"]),
            first_tree=plan["first_tree"], nuisance_first=plan["nuisance_first"],
        )
    except ValueError as exc:
        raise ValueError(f"row partition {plan['index']}: {exc}") from None
    return PartitionFit(forest.to_bytes(), record)


def trees_of(fit: PartitionFit) -> bytes:
    return fit.causal


def rows_of(fit: PartitionFit) -> TrainingRows:
    return fit.rows


def ate_sums(fit: PartitionFit, target: str, trim: Any) -> np.ndarray:
    """One partition's sums for a ratio estimate sum(a) / sum(b) of an average effect.

    Centred on the partition's own ratio so that the combined variance does not
    lose precision by subtracting large sums.
    """
    a, b, n_trimmed, extreme = ratio_terms(*fit.rows.columns(), target, trim)
    sum_b = float(np.sum(b))
    theta = float(np.sum(a)) / sum_b if sum_b > 0 else 0.0
    r = a - theta * b
    return np.array([a.shape[0], float(np.sum(a)), sum_b, float(r @ r), float(b @ r), float(b @ b),
                     n_trimmed, extreme])


def combine_sums(sums: np.ndarray) -> tuple:
    """Estimate and standard error of sum(a)/sum(b) from per-partition centred sums.

    With psi_i = (a_i - theta b_i) / mean(b), the variance is sum(psi^2) / (n (n - 1)),
    and sum((a - theta b)^2) is rebuilt from each partition's sums around its own ratio.
    """
    n = float(sums[:, 0].sum())
    sum_a, sum_b = float(sums[:, 1].sum()), float(sums[:, 2].sum())
    if n < 2 or sum_b <= 0.0:
        raise ValueError("too few rows to estimate this average effect and its standard error")
    theta = sum_a / sum_b
    own = np.divide(sums[:, 1], sums[:, 2], out=np.zeros(len(sums)), where=sums[:, 2] > 0)
    shift = own - theta
    squares = float(np.sum(sums[:, 3] + 2.0 * shift * sums[:, 4] + shift * shift * sums[:, 5]))
    stderr = math.sqrt(max(squares, 0.0) / (sum_b / n) ** 2 / (n * (n - 1.0)))
    return theta, stderr, int(n)


def map_block(block: Any, local: Any, method: str, kwargs: dict) -> np.ndarray:
    """A method of the gathered forest applied to one block of rows, as a float64 array."""
    out = getattr(local, method)(block, **kwargs)
    if isinstance(out, tuple):
        return np.stack([np.asarray(a, dtype=np.float64) for a in out], axis=1)
    return np.asarray(out, dtype=np.float64)
