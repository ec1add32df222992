"""DaskCausalForest: the estimator that plans the partitions' shares, gathers the trees and reduces the averages."""
from __future__ import annotations

import inspect
import pickle
from dataclasses import replace
from typing import Any, Sequence

import dask
import dask.array as da
import numpy as np
from distributed import default_client

from .._base import BaseEstimator
from .._forest import CausalForest
from .._inputs import column_mismatch as _column_mismatch
from .._kinds.causal import CausalRecord
from .._params import engine_options, nuisance_params
from .._state import TrainingRows
from .._kinds.causal import check_armless_target
from .._progress import Progress, check_verbose
from .._results import AverageEffect
from .._scores import warn_extremes
from .._validation import engine_seeds
from ._inputs import Inputs, gather_inputs, x_parts
from ._tasks import (
    PartitionFit, ate_sums, combine_sums, fit_partition, load_partition, map_block, partition_labels,
    partition_rows, rows_of, trees_of,
)

# Bytes per training row of the record to_local(training_rows=True) brings to the client.
_ROW_BYTES = 49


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
        raise ValueError(f"{type(est).__name__} takes tune=None only: tune the local forest on a sample of "
                         "the rows and pass its tuned_params_ to this estimator")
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
                    "fitting: with a dask DataFrame, df.set_index(\"cluster\") or "
                    "df.shuffle(on=\"cluster\"); with dask arrays, sort the rows by cluster and "
                    "chunk at cluster boundaries"
                )


def _lost(futures: Sequence[Any]) -> bool:
    # A restart cancels every future of the client; a key whose every holder died is lost.
    return any(f.status != "finished" for f in futures)


def _row_design(pieces: Sequence[PartitionFit]) -> dict:
    """The partitions' Var(T | x), row weights and cluster codes joined as a local forest keeps them.

    Clusters never span partitions, so each partition's codes shift past the
    clusters of the partitions before it; ones stand in for the weights of a
    partition whose weights were all 1.
    """
    out: dict = {}
    if pieces[0].t_var is not None:
        out["t_var"] = np.concatenate([p.t_var for p in pieces])
    if any(p.weight is not None for p in pieces):
        out["_sample_weight"] = np.concatenate(
            [np.ones(p.rows.t.shape[0]) if p.weight is None else p.weight for p in pieces])
    if any(p.n_clusters for p in pieces):
        codes, offset = [], 0
        for p in pieces:
            n = p.rows.t.shape[0]
            codes.append(offset + (np.arange(n, dtype=np.int64) if p.codes is None else p.codes))
            offset += p.n_clusters
        joined = np.concatenate(codes)
        # As for a local fit, one cluster per row is the same as none.
        out["_groups"] = None if offset == joined.shape[0] else joined
    return out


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
                return X.map_blocks(map_block, forest, method, kwargs=kwargs, dtype=np.float64,  # type: ignore[arg-type]
                                    chunks=(X.chunks[0], (width,)), meta=meta)
            return X.map_blocks(map_block, forest, method, kwargs=kwargs, drop_axis=1,  # type: ignore[arg-type]
                                dtype=np.float64, meta=meta)
        blocks = [
            da.from_delayed(dask.delayed(map_block, pure=True)(part, forest, method, kwargs),
                            shape=shape, dtype=np.float64, meta=meta)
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



class DaskCausalForest(DaskForest):
    """A causal forest trained and applied on a Dask cluster.

    Each row partition grows its share of the trees from its own rows, as
    :class:`orvanta.CausalForest` would on those rows alone (nuisance forests
    included, with out-of-bag residuals inside the partition); only the fitted
    trees and small statistics travel. The trees are gathered into one forest,
    which :meth:`to_local` returns as a plain :class:`orvanta.CausalForest`.

    Parameters
    ----------
    n_estimators : int, default=500
        Trees in the gathered causal forest, a positive multiple of
        ``ci_group_size``. They are allotted to partitions in whole groups, in
        proportion to the partitions' rows, at least one group each, so a
        little-bag group never spans partitions. A partition with k causal trees
        also grows max(50, k // 4) trees for each nuisance forest.
    min_samples_leaf, max_features, max_samples, honest, honesty_fraction, max_depth, ci_group_size, orthogonalize, \
outcome_trend
        As in :class:`orvanta.CausalForest`; ``max_samples`` is a fraction of
        the partition's rows, and each partition fits its own outcome trend.
    treatment : {"binary", "continuous"}, default="binary"
        As in :class:`orvanta.CausalForest`: with ``"continuous"`` each
        partition also grows the forest of Var(T | x) that the average partial
        effect's scores divide by, and :meth:`ate` takes target ``"all"`` only.
    random_state : int, numpy.random.Generator or None, default=None
        Seeds of the trees' generators. The same seed and the same chunking give
        bit-identical trees; None draws fresh entropy once per fit, on the client.
    n_jobs : int or None, default=None
        Threads of the native code in each task; None uses the thread count of
        the worker running it.
    client : distributed.Client or None, default=None
        The client to run on; None uses the default client when called.
    missing : {"split", "error"}, default="split"
        NaN in ``X``, as in :class:`orvanta.CausalForest`: split on it, or refuse it.
    verbose : bool or int, default=0
        0 (or False) is silent. 1 (or more, or True) reports on the client's
        standard error the causal trees of the partitions whose fit has
        finished, of the total (a partition's trees count when its whole fit,
        nuisance forests included, is done); the workers write nothing.
    tune : None, default=None
        Taken for the local forest's signature, and None only: each partition
        would tune on its own rows. Tune a :class:`orvanta.CausalForest` on a
        sample of the rows and pass its ``tuned_params_``.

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

    Notes
    -----
    After ``fit`` no rows of ``X`` are kept anywhere. The client keeps the
    gathered trees; each worker keeps, for its partition's rows, the record of
    ``y``, ``T`` and their out-of-bag estimates (49 bytes per row) that
    :meth:`ate` reduces, and :meth:`to_local` brings to the client with
    ``training_rows=True``. A ``client.restart()`` (or the death of every
    worker holding a partition's record) loses those records: ``effect`` and
    friends still work, since the forest is sent to the workers again, but
    :meth:`ate` then asks for a new fit. The parameters are read at ``fit``;
    later :meth:`set_params` calls affect the next fit only.

    Examples
    --------
    >>> from distributed import Client                            # doctest: +SKIP
    >>> client = Client()                                         # doctest: +SKIP
    >>> est = DaskCausalForest(n_estimators=400).fit(X, T, y)     # doctest: +SKIP
    >>> est.effect(X).compute()                                   # doctest: +SKIP
    """

    __init__ = dask_init(CausalForest)

    # ------------------------------------------------------------------ fitting

    def fit(self, X: Any, T: Any, y: Any, *, sample_weight: Any = None, groups: Any = None) -> DaskCausalForest:
        """Fit on dask collections partitioned by rows.

        Parameters
        ----------
        X : dask.array.Array of shape (n_rows, n_features) or dask.dataframe.DataFrame
            Covariates, chunked by rows only (one chunk across the columns).
            String column names of a DataFrame become ``feature_names_in_``.
        T : dask array or dask Series of shape (n_rows,)
            Treatment, partitioned exactly as ``X``: 0/1 or False/True, or any
            real values with ``treatment="continuous"``.
        y : dask array or dask Series of shape (n_rows,)
            Outcome, partitioned exactly as ``X``.
        sample_weight : dask array or dask Series of shape (n_rows,), optional
            Non-negative row weights, partitioned exactly as ``X`` (or a NumPy
            array when ``X`` is a dask array with known chunks: it is cut at
            them), used as in :meth:`orvanta.CausalForest.fit`; :meth:`ate` is
            then the weighted average effect.
        groups : dask array or dask Series of shape (n_rows,), optional
            Cluster labels, given as ``sample_weight``. Every cluster must lie
            within one row partition, since each partition draws its trees'
            samples from its own clusters: put the rows of a cluster together
            first (``df.set_index("cluster")`` or ``df.shuffle(on="cluster")``
            on a dask DataFrame). Each partition needs at least two clusters.
            :meth:`ate` is then cluster-robust: its scores are summed within
            clusters, which add up partition by partition.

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
            partitions, a partition holding one treatment arm only, a cluster
            of ``groups`` found in two partitions, and the
            errors of :meth:`orvanta.CausalForest.fit` (named by partition).
        """
        params = _forest_params(self)
        CausalForest(**params)._check_params()
        inputs = gather_inputs(X, T, y, sample_weight, groups)
        engine_options(params, inputs.n_features)  # max_features against the columns, on the client
        client = self._get_client()
        continuous = params["treatment"] == "continuous"
        seeds = engine_seeds(self.random_state, 4 if continuous else 3)
        parts = client.compute([
            dask.delayed(load_partition, pure=True)(k, *pieces, treatment=params["treatment"],
                                                     missing=params["missing"])
            for k, pieces in enumerate(zip(inputs.x_parts, inputs.t_parts, inputs.y_parts,
                                           inputs.w_parts, inputs.g_parts))
        ])
        rows = client.gather(client.map(partition_rows, parts, pure=True))
        if not sum(rows):
            raise ValueError("X has no rows")
        if groups is not None:
            _check_clusters_apart(client.gather(client.map(partition_labels, parts, pure=True)))
        group = int(params["ci_group_size"])
        groups = _allocate(rows, int(params["n_estimators"]) // group)
        plans, first, nuisance_first = [], 0, 0
        for k, n_groups in enumerate(groups):
            share = dict(params, n_estimators=max(1, n_groups) * group)
            plans.append(dict(index=k, params=share, seeds=seeds, first_tree=first,
                              nuisance_first=nuisance_first))
            first += n_groups * group
            nuisance_first += nuisance_params(share)["n_estimators"] if n_groups else 0
        work = [k for k, n in enumerate(rows) if n]
        fits = client.map(fit_partition, [parts[k] for k in work], [plans[k] for k in work],
                          pure=True)
        if check_verbose(params["verbose"]):
            _report_partitions(fits, [groups[k] * group for k in work])
        trees = client.gather(client.map(trees_of, fits, pure=True))
        del parts  # only the per-row records stay on the workers

        self._assign_fit(inputs, params, trees, fits, rows, groups)
        return self

    def _assign_fit(self, inputs: Inputs, params: dict, trees: list, fits: list, rows: list,
                    groups: list) -> None:
        from .. import _engine as engine

        causal = engine.merge([engine.Forest.from_bytes(b) for b in trees])
        local = CausalForest(**params)
        n_rows = int(sum(rows))
        fitted = local._fitted_state(
            inputs.n_features, inputs.feature_names, causal, params,
            # The nuisance forests served the partitions' out-of-bag residuals; as in
            # the local forest, nothing later reads them, so they are not gathered.
            _kind_state=CausalRecord(), _n_rows=n_rows, _from_cluster=True, _rows=None,
            _rows_missing=(
                "the training rows' outcomes, treatments and out-of-bag estimates stay on the "
                "cluster: take the forest with DaskCausalForest.to_local(training_rows=True) "
                f"(about {_ROW_BYTES} bytes a row), or use DaskCausalForest.ate()"
            ),
        )
        local._assign(fitted)
        self._local = local
        self._fits = fits
        self._scattered = None
        self.__dict__.pop("feature_names_in_", None)  # a refit replaces every fitted attribute
        self.__dict__.update(
            local._set_columns(inputs.n_features, inputs.feature_names),
            feature_importances_=fitted["feature_importances_"],
            n_partitions_=len(rows), n_rows_=n_rows,
            trees_per_partition_=np.asarray(groups, dtype=np.int64) * int(params["ci_group_size"]),
        )

    # ------------------------------------------------------------------ prediction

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
        out-of-bag estimates inside the partition), or for ``"overlap"`` the
        products and squares of its residuals of the residual-on-residual
        estimate; only those sums travel.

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
        what = self._local._spec().without_arms
        if what is not None:
            check_armless_target(what, target, trim)
        client = self._get_client()
        sums = np.stack(client.gather(client.map(ate_sums, fits, target=target, trim=trim,
                                                 pure=True)))
        warn_extremes(int(sums[:, 7].sum()), int(sums[:, 0].sum()))
        estimate, stderr, n = combine_sums(sums)
        return AverageEffect(target=target, estimate=estimate, stderr=stderr, n=n,
                             n_trimmed=int(sums[:, 6].sum()))

    # ------------------------------------------------------------------ leaving the cluster

    def to_local(self, training_rows: bool = False) -> CausalForest:
        """A plain :class:`orvanta.CausalForest` holding the gathered trees.

        Parameters
        ----------
        training_rows : bool, default=False
            Also bring the training rows' outcomes, treatments and out-of-bag
            estimates (49 bytes per row; 8 more for each of Var(T | x), weights
            and cluster codes when used) to the client, so that ``effect_oob``
            and the average-effect methods of the local forest work. Without
            them the local forest predicts (``effect``, ``effect_interval``)
            and pickles, and its average-effect methods raise a ValueError
            saying how to get them.

        Returns
        -------
        orvanta.CausalForest
            Independent of Dask and of this estimator.
        """
        self._check_fitted()
        local = pickle.loads(pickle.dumps(self._local))
        if training_rows:
            client = self._get_client()
            pieces = client.gather(client.map(rows_of, self._cluster_rows(), pure=True))
            design = _row_design(pieces)
            record = replace(local._kind_state, t_var=design.pop("t_var", None))
            local._assign(dict(local.__dict__, _rows=TrainingRows.concatenate([p.rows for p in pieces]),
                               _rows_missing=None, _kind_state=record, **design))
        return local
