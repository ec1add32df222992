"""What every Dask estimator shares: the shares of the trees, the client, per-row maps of the gathered forest."""

from __future__ import annotations

import inspect
from typing import Any, Sequence

import dask
import dask.array as da
import numpy as np
from distributed import default_client

from .._base import BaseEstimator
from .._inputs import column_mismatch as _column_mismatch
from .._progress import Progress
from ._inputs import x_parts
from ._tasks import map_block


def _allocate(rows: Sequence[int], n_units: int) -> list:
    """Units (groups of trees) per partition, proportional to rows, whole units only.

    Every partition with rows gets one unit; the rest go by the largest remainder
    of the proportional share, ties to the lower partition index, so the split
    depends on the row counts alone.
    """
    active = [k for k, n in enumerate(rows) if n > 0]
    if n_units < len(active):
        raise ValueError(
            f"n_estimators gives {n_units} groups of trees for {len(active)} row partitions; "
            "every partition needs at least one group: raise n_estimators or use fewer, larger chunks"
        )
    counts = [1 if n > 0 else 0 for n in rows]
    spare = n_units - len(active)
    total = sum(rows[k] for k in active)
    if spare and total:
        # Integer arithmetic keeps the split exact for any row count.
        shares = [(spare * rows[k], k) for k in active]
        for num, k in shares:
            counts[k] += num // total
        left = spare - sum(num // total for num, _ in shares)
        for _, k in sorted(shares, key=lambda s: (-(s[0] % total), s[1]))[:left]:
            counts[k] += 1
    return counts


def _forest_params(est: Any) -> dict:
    params = {k: v for k, v in est.get_params().items() if k != "client"}
    if params.get("tune") is not None:
        # Each partition would tune on its own rows and the gathered trees would mix settings.
        raise ValueError(
            f"{type(est).__name__} takes tune=None only: tune the local forest on a sample of "
            "the rows and pass its tuned_params_ to this estimator"
        )
    return params


def _check_clusters_apart(labels: Sequence[Any]) -> None:
    """Refuse a cluster whose rows lie in two partitions: each partition samples its own clusters."""
    home: dict = {}
    for k, part in enumerate(labels):
        for label in part or ():
            first = home.setdefault(label, k)
            if first != k:
                raise ValueError(
                    f"groups: cluster {label!r} appears in row partitions {first} and {k}; every "
                    "cluster must lie within one partition. Arrange the rows by cluster before "
                    'fitting: with a dask DataFrame, df.set_index("cluster") or '
                    'df.shuffle(on="cluster"); with dask arrays, sort the rows by cluster and '
                    "chunk at cluster boundaries"
                )


def _lost(futures: Sequence[Any]) -> bool:
    # A restart cancels every future of the client; a key whose every holder died is lost.
    return any(f.status != "finished" for f in futures)


def _report_partitions(fits: Sequence[Any], trees: Sequence[int], forest: str = "causal forest") -> None:
    """Wait for the partitions' fits, counting the causal trees of each as it finishes.

    A failed fit adds nothing; its error is raised where its result is gathered.
    """
    from distributed import as_completed

    count = {f.key: n for f, n in zip(fits, trees)}
    with Progress(sum(trees), f"{forest} on {len(fits)} row partitions", unit="trees") as line:
        for future in as_completed(fits):
            if future.status == "finished":
                line.update(count[future.key])


def dask_init(local: type) -> Any:
    """A Dask estimator's constructor: the local forest's parameters, with its defaults, and ``client``.

    The parameters are declared once, for the local forest; the Dask estimator
    takes them all (``get_params``, ``clone`` and ``repr`` see them as the local
    forest's) and one more, the client to run on.
    """
    signature = inspect.signature(local.__init__)  # type: ignore[misc]
    client = inspect.Parameter("client", inspect.Parameter.KEYWORD_ONLY, default=None)
    full = signature.replace(parameters=[*signature.parameters.values(), client])

    def __init__(self: Any, *args: Any, **kwargs: Any) -> None:
        bound = full.bind(self, *args, **kwargs)
        bound.apply_defaults()
        for name, value in list(bound.arguments.items())[1:]:
            setattr(self, name, value)

    __init__.__signature__ = full  # type: ignore[attr-defined]
    __init__.__doc__ = f"Take the parameters of {local.__name__}, and ``client``."
    return __init__


class DaskForest(BaseEstimator):
    """What every Dask estimator shares: its client, the gathered forest on the workers, per-row maps."""

    _local: Any

    def __getstate__(self) -> dict:
        # A client and futures belong to one session: the trees travel, the cluster does not.
        state = dict(self.__dict__)
        state["client"] = None
        state.pop("_fits", None)
        state.pop("_scattered", None)
        return state

    def __setstate__(self, state: dict) -> None:
        # Pickled before ``missing`` existed: fitted refusing NaN; before ``verbose``: silent.
        from .._state import BEFORE_PARAMETER

        names = self._get_param_names()
        self.__dict__.update({**{k: v for k, v in BEFORE_PARAMETER.items() if k in names}, **state})

    def _get_client(self) -> Any:
        return self.client if self.client is not None else default_client()

    def _forest_on_workers(self) -> Any:
        # Sent to every worker once and reused by every later call on this fit; sent
        # again when the cluster lost it (a restart, or every worker holding it died).
        scattered = self.__dict__.get("_scattered")
        if scattered is None or _lost([scattered]):
            scattered = self._get_client().scatter(self._local, broadcast=True, hash=False)
            self._scattered = scattered
        return scattered

    def _map_rows(self, X: Any, method: str, width: int = 0, **kwargs: Any) -> Any:
        """Apply a method of the gathered forest to each row block of X, lazily."""
        self._check_fitted()
        _, names, p = x_parts(X)  # the checks of fit: dask collection, one chunk across columns
        fitted = getattr(self, "feature_names_in_", None)
        if fitted is not None and names is not None and list(names) != list(fitted):
            raise ValueError(_column_mismatch("X", list(names), list(fitted)))
        if p != self.n_features_in_:
            raise ValueError(f"X has {p} columns, but {type(self).__name__} was fitted with {self.n_features_in_}")
        forest = self._forest_on_workers()
        shape: tuple = (np.nan, width) if width else (np.nan,)
        meta = np.empty((0, width) if width else (0,), dtype=np.float64)
        if isinstance(X, da.Array):
            if width:
                return X.map_blocks(
                    map_block,  # type: ignore[arg-type]
                    forest,
                    method,
                    kwargs=kwargs,
                    dtype=np.float64,
                    chunks=(X.chunks[0], (width,)),
                    meta=meta,
                )
            return X.map_blocks(
                map_block,  # type: ignore[arg-type]
                forest,
                method,
                kwargs=kwargs,
                drop_axis=1,
                dtype=np.float64,
                meta=meta,
            )
        blocks = [
            da.from_delayed(
                dask.delayed(map_block, pure=True)(part, forest, method, kwargs),
                shape=shape,
                dtype=np.float64,
                meta=meta,
            )
            for part in X.to_delayed()
        ]
        return da.concatenate(blocks)

    def _cluster_rows(self) -> list:
        self._check_fitted()
        fits = self.__dict__.get("_fits")
        if fits is None:
            raise ValueError(
                "the training rows' statistics stay on the cluster that fitted this estimator, "
                "and this copy was unpickled without them: fit again"
            )
        if _lost(fits):
            raise ValueError(
                "the training rows' statistics were lost with the workers that held them "
                "(client.restart(), or those workers died): fit again; effect() and to_local() "
                "still work, and to_local(training_rows=True) called before keeps them"
            )
        return fits
