"""Causal forests on a Dask cluster: each row partition grows its share of the trees where it lives."""
from __future__ import annotations

try:
    import dask
    import dask.array as da
    from distributed import default_client
except ImportError as exc:
    raise ImportError(
        "orvanta.dask needs Dask with its distributed scheduler: pip install orvanta[dask]"
    ) from exc

try:  # dask DataFrames need pandas; arrays do not
    import dask.dataframe as dd
except ImportError:
    dd = None

import math
import pickle
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

from ._base import BaseEstimator
from ._forest import CausalForest, _column_mismatch
from ._results import AverageEffect
from ._scores import ratio_terms, warn_extremes
from ._validation import (
    check_1d, check_2d, check_lengths, check_treatment, engine_seeds, resolve_n_jobs,
)

__all__ = ["DaskCausalForest"]


# ---------------------------------------------------------------------------
# Input handling on the client: only the shape of the collections is read here,
# never their rows.

_HOW_TO_WRAP = (
    "pass a dask array chunked by rows (dask.array.from_array(a, chunks=(rows, -1))) "
    "or a dask DataFrame; for data that fits in memory use orvanta.CausalForest"
)


def _is_frame(obj: Any) -> bool:
    return dd is not None and isinstance(obj, dd.DataFrame)


def _is_series(obj: Any) -> bool:
    return dd is not None and isinstance(obj, dd.Series)


def _describe(obj: Any) -> str:
    return f"{type(obj).__module__}.{type(obj).__qualname__}"


@dataclass(frozen=True)
class _Inputs:
    """Per-partition delayed pieces of X, T and y, with what the client knows of them."""

    x_parts: list
    t_parts: list
    y_parts: list
    feature_names: np.ndarray | None
    n_features: int


def _row_chunks(obj: Any) -> tuple | None:
    """Rows per partition of a dask collection, or None when Dask does not know them."""
    if isinstance(obj, da.Array):
        chunks = obj.chunks[0]
        return None if any(math.isnan(c) for c in chunks) else tuple(int(c) for c in chunks)
    return None


def _x_parts(X: Any) -> tuple[list, np.ndarray | None, int]:
    if isinstance(X, da.Array):
        if X.ndim != 2:
            raise ValueError(f"X must be 2-dimensional (rows x features); got {X.ndim} dimensions")
        if len(X.chunks[1]) != 1:
            raise ValueError(
                f"X is chunked along its columns ({len(X.chunks[1])} column chunks); orvanta.dask "
                "needs every row whole in one chunk: X.rechunk({1: -1})"
            )
        if math.isnan(X.shape[1]):
            raise ValueError("X has an unknown number of columns; call X.compute_chunk_sizes()")
        return [row[0] for row in X.to_delayed()], None, int(X.shape[1])
    if _is_frame(X):
        columns = list(X.columns)
        names = (np.asarray(columns, dtype=object)
                 if columns and all(isinstance(c, str) for c in columns) else None)
        return list(X.to_delayed()), names, len(columns)
    if _is_series(X):
        raise ValueError("X must hold rows of features; got a dask Series: use series.to_frame()")
    raise TypeError(f"X must be a dask array or dask DataFrame, not {_describe(X)}: {_HOW_TO_WRAP}")


def _vector_parts(name: str, v: Any) -> list:
    if isinstance(v, da.Array):
        if v.ndim == 2 and v.shape[1] == 1:
            v = v[:, 0]
        if v.ndim != 1:
            raise ValueError(f"{name} must be 1-dimensional (one value per row); got shape {v.shape}")
        return list(v.to_delayed())
    if _is_frame(v):
        if len(v.columns) != 1:
            raise ValueError(f"{name} must have one column; got {len(v.columns)}")
        v = v[v.columns[0]]
    if _is_series(v):
        return list(v.to_delayed())
    raise TypeError(
        f"{name} must be a dask array or dask Series, not {_describe(v)}: pass it chunked "
        "exactly as X (dask.array.from_array(a, chunks=X.chunks[0]))"
    )


def _gather_inputs(X: Any, T: Any, y: Any) -> _Inputs:
    x_parts, names, p = _x_parts(X)
    t_parts = _vector_parts("T", T)
    y_parts = _vector_parts("y", y)
    x_chunks = _row_chunks(X)
    for name, v, parts in (("T", T, t_parts), ("y", y, y_parts)):
        if len(parts) != len(x_parts):
            raise ValueError(
                f"{name} is split into {len(parts)} row partitions but X into {len(x_parts)}; "
                f"chunk {name} by rows exactly as X"
            )
        v_chunks = _row_chunks(v)
        if x_chunks is not None and v_chunks is not None and v_chunks != x_chunks:
            first = next(i for i, (a, b) in enumerate(zip(x_chunks, v_chunks)) if a != b)
            raise ValueError(
                f"{name}'s row chunks differ from X's (partition {first}: {v_chunks[first]} rows "
                f"against {x_chunks[first]}); rechunk it: {name}.rechunk({{0: X.chunks[0]}})"
            )
    if not x_parts:
        raise ValueError("X has no partitions")
    return _Inputs(x_parts, t_parts, y_parts, names, p)


# ---------------------------------------------------------------------------
# Work done on the workers: pure functions of one partition's rows and the seeds,
# so a task Dask retries after losing a worker gives the same result.


@dataclass(frozen=True)
class _PartitionRows:
    """One partition's rows, checked, as the arrays the engine reads."""

    X: np.ndarray
    t: np.ndarray
    y: np.ndarray


def _load_partition(index: int, x: Any, t: Any, y: Any) -> _PartitionRows:
    """One partition's rows checked as ``CausalForest.fit`` checks them; errors name the partition."""
    if len(x) == len(t) == len(y) == 0:  # e.g. a filtered DataFrame's empty partition
        return _PartitionRows(np.empty((0, x.shape[1])), np.empty(0), np.empty(0))
    try:
        check_lengths(len(x), T=len(t), y=len(y))
        X, _ = check_2d(x, "X")
        tv = check_treatment(t, "T")
        yv = check_1d(y, "y")
    except ValueError as exc:
        hint = " (shuffle the rows before chunking)" if "one arm" in str(exc) else ""
        raise ValueError(f"row partition {index}: {exc}{hint}") from None
    return _PartitionRows(X, tv, yv)


def _partition_rows(rows: _PartitionRows) -> int:
    return rows.t.shape[0]


@dataclass(frozen=True)
class _PartitionFit:
    """What a partition keeps after fitting: its trees, and per-row statistics for inference."""

    causal: bytes
    t: np.ndarray
    y: np.ndarray
    y_hat: np.ndarray
    t_hat: np.ndarray
    tau_oob: np.ndarray


def _task_threads(n_jobs: Any) -> int:
    # By default a task uses the threads its worker was given, so that threaded
    # workers running several partitions at once do not oversubscribe the cores.
    if n_jobs is None:
        try:
            from distributed import get_worker

            return max(1, int(get_worker().state.nthreads))
        except (ImportError, ValueError, AttributeError):
            pass
    return resolve_n_jobs(n_jobs)


def _oob_or_full(engine: Any, forest: Any, oob: Any, X: np.ndarray, n_threads: int) -> np.ndarray:
    """Out-of-bag predictions, the whole partition forest's where no tree left a row out."""
    out = np.asarray(oob, dtype=np.float64).copy()
    missing = np.isnan(out)
    if missing.any():
        out[missing] = forest.predict(X[missing], n_threads=n_threads)
    return out


def _fit_partition(rows: _PartitionRows, plan: dict) -> _PartitionFit:
    """Grow one partition's share of the trees, keyed by their global indices.

    The partition is fitted as ``orvanta.CausalForest`` fits all rows: nuisance
    forests first (out-of-bag inside the partition), then the causal trees on
    the residuals.
    """
    from . import _engine as engine

    X, t, y = rows.X, rows.t, rows.y
    share = CausalForest(**plan["params"])
    n_threads = _task_threads(share.n_jobs)
    y_seed, t_seed, tau_seed = plan["seeds"]
    if share.orthogonalize:
        options = share._nuisance_forest()._engine_options(X.shape[1])
        options.update(n_trees=plan["nuisance_trees"], first_tree=plan["nuisance_first"],
                       n_threads=n_threads)
        y_forest, y_oob = engine.fit("regression", X, y, seed=y_seed, oob=True, **options)
        t_forest, t_oob = engine.fit("regression", X, t, seed=t_seed, oob=True, **options)
        y_hat = _oob_or_full(engine, y_forest, y_oob, X, n_threads)
        t_hat = _oob_or_full(engine, t_forest, t_oob, X, n_threads)
    else:
        y_hat = np.full(X.shape[0], y.mean())
        t_hat = np.full(X.shape[0], t.mean())
    options = share._engine_options(X.shape[1])
    options.update(first_tree=plan["first_tree"], n_threads=n_threads)
    forest, tau_oob = engine.fit("causal", X, y - y_hat, w=t - t_hat, arm=t, seed=tau_seed,
                                 oob=True, **options)
    # Filled here, while the partition's X is at hand; the local forest fills the
    # same rows the same way when it computes scores.
    tau_oob = _oob_or_full(engine, forest, tau_oob, X, n_threads)
    return _PartitionFit(forest.to_bytes(), t, y, y_hat, t_hat, tau_oob)


def _trees_of(fit: _PartitionFit) -> bytes:
    return fit.causal


def _rows_of(fit: _PartitionFit) -> tuple:
    return fit.y, fit.t, fit.y_hat, fit.t_hat, fit.tau_oob


def _ate_sums(fit: _PartitionFit, target: str, trim: Any) -> np.ndarray:
    """One partition's sums for a ratio estimate sum(a) / sum(b) of an average effect.

    Centred on the partition's own ratio so that the combined variance does not
    lose precision by subtracting large sums.
    """
    a, b, n_trimmed, extreme = ratio_terms(fit.y, fit.t, fit.y_hat, fit.t_hat, fit.tau_oob,
                                           target, trim)
    sum_b = float(np.sum(b))
    theta = float(np.sum(a)) / sum_b if sum_b > 0 else 0.0
    r = a - theta * b
    return np.array([a.shape[0], float(np.sum(a)), sum_b, float(r @ r), float(b @ r), float(b @ b),
                     n_trimmed, extreme])


def _combine_sums(sums: np.ndarray) -> tuple:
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


def _map_block(block: Any, local: Any, method: str, kwargs: dict) -> np.ndarray:
    out = getattr(local, method)(block, **kwargs)
    if isinstance(out, tuple):
        return np.stack([np.asarray(a, dtype=np.float64) for a in out], axis=1)
    return np.asarray(out, dtype=np.float64)


# ---------------------------------------------------------------------------
# Trees per partition.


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
    return {k: v for k, v in est.get_params().items() if k != "client"}


class DaskCausalForest(BaseEstimator):
    """A causal forest trained and applied on a Dask cluster.

    Each row partition grows its share of the trees from its own rows, as
    :class:`orvanta.CausalForest` would on those rows alone (nuisance forests
    included, with out-of-bag residuals inside the partition); only the fitted
    trees and small statistics travel. The trees are gathered into one forest,
    which :meth:`to_local` returns as a plain :class:`orvanta.CausalForest`.

    Parameters
    ----------
    n_estimators : int, default=2000
        Trees in the gathered causal forest, a positive multiple of
        ``ci_group_size``. They are allotted to partitions in whole groups, in
        proportion to the partitions' rows, at least one group each, so a
        little-bag group never spans partitions. A partition with k causal trees
        also grows max(50, k // 4) trees for each nuisance forest.
    min_samples_leaf, max_features, max_samples, honest, honesty_fraction, max_depth, ci_group_size, orthogonalize
        As in :class:`orvanta.CausalForest`; ``max_samples`` is a fraction of
        the partition's rows.
    random_state : int, numpy.random.Generator or None, default=0
        Seeds of the trees' generators. The same seed and the same chunking give
        bit-identical trees; None draws fresh entropy once per fit, on the client.
    n_jobs : int or None, default=None
        Threads of the native code in each task; None uses the thread count of
        the worker running it.
    client : distributed.Client or None, default=None
        The client to run on; None uses the default client when called.

    Attributes
    ----------
    n_features_in_ : int
        Number of columns seen during ``fit``.
    feature_names_in_ : numpy.ndarray of str
        Column names, when X was a dask DataFrame with string column names.
    feature_importances_ : numpy.ndarray of float64
        Of the gathered causal forest, summing to 1.
    n_partitions_ : int
        Row partitions of the training data.
    trees_per_partition_ : numpy.ndarray of int
        Causal trees grown by each partition, in partition order.
    n_rows_ : int
        Training rows.

    Examples
    --------
    >>> from distributed import Client                            # doctest: +SKIP
    >>> client = Client()                                         # doctest: +SKIP
    >>> est = DaskCausalForest(n_estimators=400).fit(X, T, y)     # doctest: +SKIP
    >>> est.effect(X).compute()                                   # doctest: +SKIP
    """

    def __init__(
        self,
        n_estimators: int = 2000,
        *,
        min_samples_leaf: int = 5,
        max_features: int | float | None = None,
        max_samples: float = 0.5,
        honest: bool = True,
        honesty_fraction: float = 0.5,
        max_depth: int | None = None,
        ci_group_size: int = 2,
        orthogonalize: bool = True,
        random_state: int | np.random.Generator | None = 0,
        n_jobs: int | None = None,
        client: Any = None,
    ) -> None:
        self.n_estimators = n_estimators
        self.min_samples_leaf = min_samples_leaf
        self.max_features = max_features
        self.max_samples = max_samples
        self.honest = honest
        self.honesty_fraction = honesty_fraction
        self.max_depth = max_depth
        self.ci_group_size = ci_group_size
        self.orthogonalize = orthogonalize
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.client = client

    def __getstate__(self) -> dict:
        # A client and futures belong to one session: the trees travel, the cluster does not.
        state = dict(self.__dict__)
        state["client"] = None
        state.pop("_fits", None)
        state.pop("_scattered", None)
        return state

    def _get_client(self) -> Any:
        return self.client if self.client is not None else default_client()

    # ------------------------------------------------------------------ fitting

    def fit(self, X: Any, T: Any, y: Any) -> DaskCausalForest:
        """Fit on dask collections partitioned by rows.

        Parameters
        ----------
        X : dask.array.Array of shape (n_rows, n_features) or dask.dataframe.DataFrame
            Covariates, chunked by rows only (one chunk across the columns).
            String column names of a DataFrame become ``feature_names_in_``.
        T : dask array or dask Series of shape (n_rows,)
            Treatment, 0/1 or False/True, partitioned exactly as ``X``.
        y : dask array or dask Series of shape (n_rows,)
            Outcome, partitioned exactly as ``X``.

        Returns
        -------
        self : DaskCausalForest
            The fitted estimator.

        Raises
        ------
        TypeError
            For inputs that are not dask collections.
        ValueError
            For parameters out of range, chunking across columns, ``T`` or ``y``
            partitioned otherwise than ``X``, fewer groups of trees than
            partitions, a partition holding one treatment arm only, and the
            errors of :meth:`orvanta.CausalForest.fit` (named by partition).
        """
        CausalForest(**_forest_params(self))._check_params()
        inputs = _gather_inputs(X, T, y)
        client = self._get_client()
        seeds = engine_seeds(self.random_state, 3)
        parts = client.compute([
            dask.delayed(_load_partition, pure=True)(k, x, t, v)
            for k, (x, t, v) in enumerate(zip(inputs.x_parts, inputs.t_parts, inputs.y_parts))
        ])
        rows = client.gather(client.map(_partition_rows, parts, pure=True))
        if not sum(rows):
            raise ValueError("X has no rows")
        group = int(self.ci_group_size)
        groups = _allocate(rows, int(self.n_estimators) // group)
        plans, first, nuisance_first = [], 0, 0
        for n_groups in groups:
            params = dict(_forest_params(self), n_estimators=max(1, n_groups) * group)
            nuisance = CausalForest(**params)._nuisance_forest().n_estimators
            plans.append(dict(params=params, seeds=seeds, first_tree=first,
                              nuisance_first=nuisance_first, nuisance_trees=nuisance))
            first += n_groups * group
            nuisance_first += nuisance if n_groups else 0
        work = [k for k, n in enumerate(rows) if n]
        fits = client.map(_fit_partition, [parts[k] for k in work], [plans[k] for k in work],
                          pure=True)
        trees = client.gather(client.map(_trees_of, fits, pure=True))
        del parts  # only the per-row statistics stay on the workers

        self._assign_fit(inputs, trees, fits, rows, groups)
        return self

    def _assign_fit(self, inputs: _Inputs, trees: list, fits: list, rows: list, groups: list) -> None:
        from . import _engine as engine

        causal = engine.merge([engine.Forest.from_bytes(b) for b in trees])
        local = CausalForest(**_forest_params(self))
        fitted = local._set_columns(inputs.n_features, inputs.feature_names)
        fitted.update(
            feature_importances_=np.asarray(causal.feature_importances(), dtype=np.float64),
            # The nuisance forests served the partitions' out-of-bag residuals; as in
            # the local forest, nothing later reads them, so they are not gathered.
            _forest=causal, _y_model=None, _t_model=None, _n_rows=int(sum(rows)),
        )
        local._assign(fitted)
        self._local = local
        self._fits = fits
        self._scattered = None
        self.__dict__.pop("feature_names_in_", None)  # a refit replaces every fitted attribute
        self.__dict__.update(
            local._set_columns(inputs.n_features, inputs.feature_names),
            feature_importances_=fitted["feature_importances_"],
            n_partitions_=len(rows), n_rows_=int(sum(rows)),
            trees_per_partition_=np.asarray(groups, dtype=np.int64) * int(self.ci_group_size),
        )

    # ------------------------------------------------------------------ prediction

    def _forest_on_workers(self) -> Any:
        # Sent to every worker once, then reused by every later call on this fit.
        if getattr(self, "_scattered", None) is None:
            self._scattered = self._get_client().scatter(self._local, broadcast=True, hash=False)
        return self._scattered

    def _map_rows(self, X: Any, method: str, width: int = 0, **kwargs: Any) -> Any:
        """Apply a method of the gathered forest to each row block of X, lazily."""
        self._check_fitted()
        _, names, p = _x_parts(X)  # the checks of fit: dask collection, one chunk across columns
        fitted = getattr(self, "feature_names_in_", None)
        if fitted is not None and names is not None and list(names) != list(fitted):
            raise ValueError(_column_mismatch("X", list(names), list(fitted)))
        if p != self.n_features_in_:
            raise ValueError(f"X has {p} columns, but DaskCausalForest was fitted with {self.n_features_in_}")
        forest = self._forest_on_workers()
        shape: tuple = (np.nan, width) if width else (np.nan,)
        meta = np.empty((0, width) if width else (0,), dtype=np.float64)
        if isinstance(X, da.Array):
            if width:
                return X.map_blocks(_map_block, forest, method, kwargs=kwargs, dtype=np.float64,
                                    chunks=(X.chunks[0], (width,)), meta=meta)
            return X.map_blocks(_map_block, forest, method, kwargs=kwargs, drop_axis=1,
                                dtype=np.float64, meta=meta)
        blocks = [
            da.from_delayed(dask.delayed(_map_block, pure=True)(part, forest, method, kwargs),
                            shape=shape, dtype=np.float64, meta=meta)
            for part in X.to_delayed()
        ]
        return da.concatenate(blocks)

    def effect(self, X: Any) -> da.Array:
        """Conditional average effect per row, as a lazy dask array computed where the rows live.

        Parameters
        ----------
        X : dask.array.Array or dask.dataframe.DataFrame
            Rows with the fitted columns, chunked by rows only.

        Returns
        -------
        dask.array.Array of float64, shape (n_rows,)
            Lazy; blocks follow X's row partitions (sizes unknown for a DataFrame).
        """
        return self._map_rows(X, "effect")

    def effect_stderr(self, X: Any) -> da.Array:
        """Standard error of :meth:`effect` per row (little bags), as a lazy dask array."""
        return self._map_rows(X, "effect_stderr")

    def effect_interval(self, X: Any, alpha: float = 0.05) -> tuple:
        """Per-row ``1 - alpha`` intervals ``(lower, upper)``, two lazy dask arrays."""
        both = self._map_rows(X, "effect_interval", width=2, alpha=alpha)
        return both[:, 0], both[:, 1]

    # ------------------------------------------------------------------ inference

    def ate(self, target: str = "all", trim: float | None = None) -> Any:
        """Doubly robust average effect, reduced across partitions.

        Each partition sums the doubly robust scores of its rows (built from the
        out-of-bag estimates inside the partition); only those sums travel.

        Parameters
        ----------
        target : {"all", "treated", "control", "overlap"}
            The population whose average effect is estimated, as in
            :meth:`orvanta.CausalForest.ate`.
        trim : float in (0, 0.5), optional
            Drop rows whose estimated propensity lies outside ``[trim, 1 - trim]``.

        Returns
        -------
        AverageEffect
            ``estimate``, ``stderr``, ``ci(alpha)``, ``pvalue``.
        """
        fits = self._cluster_rows()
        client = self._get_client()
        sums = np.stack(client.gather(client.map(_ate_sums, fits, target=target, trim=trim,
                                                 pure=True)))
        warn_extremes(int(sums[:, 7].sum()), int(sums[:, 0].sum()), stacklevel=3)
        estimate, stderr, n = _combine_sums(sums)
        return AverageEffect(target=target, estimate=estimate, stderr=stderr, n=n,
                             n_trimmed=int(sums[:, 6].sum()))

    # ------------------------------------------------------------------ leaving the cluster

    def _cluster_rows(self) -> list:
        self._check_fitted()
        fits = getattr(self, "_fits", None)
        if fits is None:
            raise ValueError(
                "the training rows' statistics stay on the cluster that fitted this estimator, "
                "and this copy was unpickled without them: fit again"
            )
        return fits

    def to_local(self, training_rows: bool = False) -> CausalForest:
        """A plain :class:`orvanta.CausalForest` holding the gathered trees.

        Parameters
        ----------
        training_rows : bool, default=False
            Also bring the training rows' outcomes, treatments and out-of-bag
            estimates (40 bytes per row) to the client, so that ``effect_oob``
            and the average-effect methods of the local forest work. Without
            them the local forest predicts (``effect``, ``effect_interval``)
            and pickles, but has no training-row statistics.

        Returns
        -------
        orvanta.CausalForest
            Independent of Dask and of this estimator.
        """
        self._check_fitted()
        local = pickle.loads(pickle.dumps(self._local))
        if training_rows:
            client = self._get_client()
            pieces = client.gather(client.map(_rows_of, self._cluster_rows(), pure=True))
            y, t, y_hat, t_hat, tau = (np.concatenate(a) for a in zip(*pieces))
            local._assign(dict(local.__dict__, _y=y, _t=t, _y_hat=y_hat, _t_hat=t_hat, _tau_oob=tau))
        return local

