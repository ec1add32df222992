"""Work done on the workers: pure functions of one partition's rows and the seeds, so a retried task gives the same result."""

from __future__ import annotations

from typing import Any

import numpy as np

from .._estimators import SUM_COLUMNS, combine_ratio_sums
from .._validation import resolve_n_jobs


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


# A partition's sums of an average effect (see ratio_sums), with the rows it trimmed and its
# count of extreme inverse weights: [rows, sum w a, sum w b, sum U'^2, sum B U', sum B^2,
# n_trimmed, n_extreme, units].
SUM_LAYOUT = (*SUM_COLUMNS[:6], "n_trimmed", "n_extreme", SUM_COLUMNS[6])


def combine_sums(sums: np.ndarray) -> tuple:
    """Estimate, standard error and rows of the average effect from every partition's sums (``SUM_LAYOUT``)."""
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
