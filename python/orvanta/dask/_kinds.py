"""Dask estimators of every kind, generic over the kind's spec: each partition runs the local fit template."""

from __future__ import annotations

import pickle
import warnings
from dataclasses import fields, replace
from typing import Any, Dict, List, Optional, Sequence

import dask
import dask.array as da
import numpy as np

from .._estimators import ratio_sums
from .._forest import CausalForest, RegressionForest
from .._instrumental import InstrumentalForest
from .._multi_arm import MultiArmCausalForest
from .._normal import critical_value
from .._overlap import warn_extremes
from .._params import engine_options, nuisance_params
from .._progress import check_verbose
from .._results import AverageEffect
from .._state import TrainingRows
from .._survival_forest import CausalSurvivalForest, SurvivalForest
from .._validation import generator
from ._estimator import DaskForest, _allocate, _check_clusters_apart, _forest_params, _report_partitions, dask_init
from ._inputs import gather_columns, x_parts
from ._tasks import _with_threads, combine_sums, task_threads

# ---------------------------------------------------------------------------- worker tasks


def load_piece(index: int, x: Any, t: Any, y: Any, z: Any, w: Any, g: Any) -> tuple:
    """One partition's columns as its workers hold them; the local fit checks them."""
    return index, x, t, y, z, w, g


def piece_rows(piece: tuple) -> int:
    return len(piece[1])


def piece_labels(piece: tuple) -> Optional[list]:
    g = piece[6]
    if g is None:
        return None
    seen: dict = {}
    for label in np.asarray(g, dtype=object).reshape(-1).tolist():
        seen.setdefault(label, None)
    return list(seen)


def fit_piece(piece: tuple, plan: dict) -> Any:
    """Grow one partition's share of the trees with the local estimator's fit, keyed by their global indices.

    The local forest is fitted on the partition's rows exactly as on all rows
    (checks, scaling, nuisance forests out of bag inside the partition, the
    kind's forest); only the indices of its first trees differ. It stays on
    the worker for the averages, without its copy of X.
    """
    index, x, t, y, z, w, g = piece
    params = dict(plan["params"], n_jobs=task_threads(plan["params"]["n_jobs"]), verbose=0)
    est = plan["cls"](**params)
    try:
        with warnings.catch_warnings():
            # The client says what matters once; a partition's warnings would repeat per partition.
            warnings.simplefilter("ignore", UserWarning)
            est._fit(
                x,
                y,
                t,
                z,
                sample_weight=w,
                groups=g,
                first_tree=plan["first_tree"],
                nuisance_first=plan["nuisance_first"],
            )
            est.__getstate__()  # what waits for first use needs X: compute it while X is here
    except ValueError as exc:
        hint = " (shuffle the rows before chunking)" if "one arm" in str(exc) else ""
        raise ValueError(f"row partition {index}: {exc}{hint}") from None
    est.__dict__.pop("_X", None)
    est.__dict__["_kind_state"] = without_models(est._kind_state)
    return est


def without_models(record: Any) -> Any:
    """The kind's record without its fitted nuisance models.

    They served the partition's out-of-bag residuals; the averages and the
    gathered record read none of them, and the outcome's and the treatment's
    forests (a ``RegressionForest``, or the engine's forest of several arms'
    shares) would take more of the worker's memory than the per-row record.
    """
    from .._base import BaseEstimator
    from .._nuisance import engine

    drop: Dict[str, Any] = {}
    for f in fields(record):
        value = getattr(record, f.name)
        if isinstance(value, (BaseEstimator, engine().Forest)):
            drop[f.name] = None
        elif f.name in ("X", "plan"):
            # A survival forest's covariates and sample plan, for its out-of-bag curves: the
            # gathered forest has none (its trees sampled their own partition's rows).
            drop[f.name] = None
        elif isinstance(value, tuple) and value and all(isinstance(v, BaseEstimator) for v in value):
            drop[f.name] = ()
    return replace(record, **drop)


def forest_bytes(est: Any) -> bytes:
    return est._forest.to_bytes()


def shared_state(est: Any) -> dict:
    """What the partitions' forests must agree on, and what the gathered forest takes from them."""
    record = est._kind_state
    return {
        "scale": est._y_scale,
        "t_scale": float(est.__dict__.get("_t_scale", 1.0)),
        "z_scale": float(est.__dict__.get("_z_scale", 1.0)),
        "categories": est.__dict__.get("feature_categories_"),
        **{name: getattr(record, name) for name in est._spec().gathered},
    }


def joined_state(est: Any) -> dict:
    """The per-row fields of the partition's record that the gathered forest predicts from (``KindSpec.joined``)."""
    record = est._kind_state
    return {name: getattr(record, name) for name in est._spec().joined}


def row_state(est: Any) -> dict:
    """The partition's per-row record: what ``to_local(training_rows=True)`` brings to the client."""
    spec = est._spec()
    weight, codes = est.__dict__.get("_sample_weight"), est.__dict__.get("_groups")
    n = est._n_rows
    record = est._kind_state
    return {
        "rows": est.__dict__.get("_rows"),
        "weight": weight,
        "codes": codes,
        "n": n,
        "clusters": n if codes is None else int(codes.max()) + 1,
        "record": {name: getattr(record, name) for name in spec.per_row},
    }


def score_sums(est: Any, contrast: Any, target: str, trim: Any = None) -> np.ndarray:
    """One partition's sums of its average's ratio terms (``KindSpec.ratio_terms``), laid out as ``SUM_LAYOUT``.

    The terms, the weights and the clusters of the rows kept after trimming are
    those the local forest's average reads, so that the sums of every
    partition make the one ratio estimate of all rows (clusters never span
    partitions).
    """
    terms = est._spec().ratio_terms(est, contrast, target, trim)
    sums = ratio_sums(terms.a, terms.b, terms.weight, terms.clusters)
    return np.concatenate([sums[:6], [terms.n_trimmed, terms.n_extreme], sums[6:]])


def interval_block(block: Any, local: Any, alpha: float) -> np.ndarray:
    """The gathered forest's intervals on one block of rows, lower and upper side by side."""
    lower, upper = _with_threads(local, task_threads(local.n_jobs)).effect_interval(block, alpha=alpha)
    n = len(lower)
    return np.column_stack(
        [np.asarray(lower, dtype=np.float64).reshape(n, -1), np.asarray(upper, dtype=np.float64).reshape(n, -1)]
    )


# ---------------------------------------------------------------------------- the estimator


class DaskSpecForest(DaskForest):
    """A forest of one kind trained and applied on a Dask cluster, over the kind's spec.

    Each row partition grows its share of the trees with the local forest's
    own fit on its rows (nuisance forests included, out of bag inside the
    partition); the trees are gathered into one forest, which :meth:`to_local`
    returns as the local estimator. A single partition gives the local
    forest's trees, bit for bit.
    """

    _local_class: type
    _progress_label = "forest"

    def _fit_partitions(self, X: Any, columns: Dict[str, Any], sample_weight: Any, groups: Any) -> Any:
        cls = self._local_class
        params = _forest_params(self)
        cls(**params)._check_params()
        inputs = gather_columns(X, columns, sample_weight, groups)
        engine_options(cls(**params)._current_params(), inputs.n_features)  # max_features against the columns
        client = self._get_client()
        # Every partition derives its seeds from one integer, drawn here when the caller gave none
        # or a Generator (the integer a local fit would draw from it); a SeedSequence, which
        # using does not change, goes to every partition as it is.
        random_state = params["random_state"]
        if isinstance(random_state, bool) or not isinstance(random_state, (int, np.integer, np.random.SeedSequence)):
            params["random_state"] = int(generator(random_state).integers(0, 2**63))
        pieces = [inputs.parts.get(name, [None] * len(inputs.x_parts)) for name in ("T", "y", "Z")]
        parts = client.compute(
            [
                dask.delayed(load_piece, pure=True)(k, x, t, y, z, w, g)
                for k, (x, t, y, z, w, g) in enumerate(zip(inputs.x_parts, *pieces, inputs.w_parts, inputs.g_parts))
            ]
        )
        rows = client.gather(client.map(piece_rows, parts, pure=True))
        if not sum(rows):
            raise ValueError("X has no rows")
        if groups is not None:
            _check_clusters_apart(client.gather(client.map(piece_labels, parts, pure=True)))
        group = int(cls(**params)._current_params()["ci_group_size"])
        shares = _allocate(rows, int(params["n_estimators"]) // group)
        plans, first, nuisance_first = [], 0, 0
        for n_groups in shares:
            share = dict(params, n_estimators=max(1, n_groups) * group)
            plans.append(dict(cls=cls, params=share, first_tree=first, nuisance_first=nuisance_first))
            first += n_groups * group
            nuisance_first += nuisance_params(share)["n_estimators"] if n_groups else 0
        work = [k for k, n in enumerate(rows) if n]
        fits = client.map(fit_piece, [parts[k] for k in work], [plans[k] for k in work], pure=True)
        if check_verbose(params["verbose"]):
            _report_partitions(fits, [shares[k] * group for k in work], self._progress_label)
        trees = client.gather(client.map(forest_bytes, fits, pure=True))
        shared = client.gather(client.map(shared_state, fits, pure=True))
        joined = _joined_fields(
            client.gather(client.map(joined_state, fits, pure=True)) if cls(**params)._spec().joined else []
        )
        del parts
        self._assign_partitions(inputs, params, trees, fits, rows, shares, shared, joined)
        return self

    def _assign_partitions(
        self,
        inputs: Any,
        params: dict,
        trees: list,
        fits: list,
        rows: list,
        shares: list,
        shared: List[dict],
        joined: Optional[dict] = None,
    ) -> None:
        from .._nuisance import engine as _engine

        engine = _engine()
        first = shared[0]
        for k, other in enumerate(shared[1:], 1):
            for name, value in first.items():
                if not _equal(value, other[name]):
                    what = {
                        "scale": "the outcome's magnitude (its power-of-two scale)",
                        "t_scale": "the treatment's magnitude (its power-of-two scale)",
                        "z_scale": "the instrument's magnitude (its power-of-two scale)",
                        "categories": "the categories of X's categorical columns",
                    }.get(name, name)
                    raise ValueError(
                        f"row partitions 0 and {k} differ in {what}: every partition must hold "
                        "every arm, and outcomes, doses and instruments of like size; shuffle the "
                        "rows before chunking"
                    )
        merged = engine.merge([engine.Forest.from_bytes(b) for b in trees])
        local = self._local_class(**_forest_params(self))
        n_rows = int(sum(rows))
        name = type(self).__name__
        record = local._spec().record(
            **{key: value for key, value in first.items() if key not in ("scale", "t_scale", "z_scale", "categories")},
            **(joined or {}),
        )
        fitted = local._fitted_state(
            inputs.n_features,
            inputs.feature_names,
            merged,
            dict(local._current_params(), **params, **categorical(first["categories"])),
            _kind_state=record,
            _n_rows=n_rows,
            _y_scale=first["scale"],
            _t_scale=first["t_scale"],
            _z_scale=first["z_scale"],
            _from_cluster=True,
            **({} if first["categories"] is None else {"feature_categories_": first["categories"]}),
            _rows=None,
            _rows_missing=(
                f"the training rows' record stays on the cluster: take the forest with "
                f"{name}.to_local(training_rows=True), or use {name}.ate()"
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
            n_partitions_=len(rows),
            n_rows_=n_rows,
            trees_per_partition_=np.asarray(shares, dtype=np.int64) * int(local._current_params()["ci_group_size"]),
        )

    # ------------------------------------------------------------------ per row

    def _width(self) -> int:
        arms = getattr(self._local._kind_state, "arms", None)
        return 0 if arms is None else int(arms.shape[0]) - 1

    def _intervals(self, X: Any, alpha: float) -> tuple:
        critical_value(alpha)  # a bad alpha fails here, not on the workers
        self._check_fitted()
        x_parts(X)
        w = max(1, self._width())
        forest = self._forest_on_workers()
        meta = np.empty((0, 2 * w), dtype=np.float64)
        if isinstance(X, da.Array):
            both = X.map_blocks(
                interval_block,  # type: ignore[arg-type]
                forest,
                alpha,
                dtype=np.float64,
                chunks=(X.chunks[0], (2 * w,)),
                meta=meta,
            )
        else:
            both = da.concatenate(
                [
                    da.from_delayed(
                        dask.delayed(interval_block, pure=True)(part, forest, alpha),
                        shape=(np.nan, 2 * w),
                        dtype=np.float64,
                        meta=meta,
                    )
                    for part in X.to_delayed()
                ]
            )
        if self._width():
            return both[:, :w], both[:, w:]
        return both[:, 0], both[:, 1]

    # ------------------------------------------------------------------ leaving the cluster

    def to_local(self, training_rows: bool = False) -> Any:
        """The local estimator holding the gathered trees.

        Parameters
        ----------
        training_rows : bool, default=False
            Also bring the training rows' record (outcomes, treatments, their
            out-of-bag estimates, row weights and clusters) to the client, so
            that the local forest's out-of-bag and average-effect methods work.
            Without it the local forest predicts and pickles, and those methods
            raise a ValueError saying how to get them.

        Returns
        -------
        The local forest, independent of Dask and of this estimator.
        """
        self._check_fitted()
        local = pickle.loads(pickle.dumps(self._local))
        if training_rows:
            client = self._get_client()
            pieces = client.gather(client.map(row_state, self._cluster_rows(), pure=True))
            joined = _joined(pieces)
            record = replace(local._kind_state, **joined.pop("record"))
            local._assign(dict(local.__dict__, _rows_missing=None, _kind_state=record, **joined))
        return local

    def _average(self, arm: Any, target: Any, trim: Any = None) -> AverageEffect:
        """The doubly robust average of one contrast, reduced across partitions from its ratio terms.

        A target or trim the kind refuses is refused by the partitions' own
        ``ratio_terms``, with the local forest's message.
        """
        spec = self._local._spec()
        target = spec.default_target if target is None else target
        if target in spec.targets and target not in spec.reduced_targets:
            raise NotImplementedError(
                f"{type(self).__name__}.ate() reduces the {' and '.join(map(repr, spec.reduced_targets))} "
                f"averages across partitions; for target={target!r} take the forest with "
                "to_local(training_rows=True)"
            )
        fits = self._cluster_rows()
        contrast = spec.contrast(self._local, arm)
        client = self._get_client()
        sums = np.stack(
            client.gather(client.map(score_sums, fits, contrast=contrast, target=target, trim=trim, pure=True))
        )
        # A ratio whose denominator sums negative (an instrument that lowers the treatment)
        # is the same ratio of the negated terms: only the two plain sums change sign.
        if float(sums[:, 2].sum()) < 0.0:
            sums[:, [1, 2]] *= -1.0
        estimate, stderr, n = combine_sums(sums)
        warn_extremes(int(sums[:, 7].sum()), n, target=target)
        res = {"target": target, "estimate": estimate, "stderr": stderr, "n": n, "n_trimmed": int(sums[:, 6].sum())}
        return AverageEffect(
            **self._local._in_outcome_units(res, "average effect", "estimate", "stderr"),
            **spec.result_labels(self._local, contrast),
        )


def categorical(categories: Any) -> dict:
    """The fit parameters that name the categorical columns (see ``orvanta._categories``)."""
    if categories is None:
        return {}
    return {"_categorical": [labels is not None for labels in categories], "_categories": categories}


def _equal(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.shape == b.shape and bool(np.all(a == b))
    return bool(a == b)


def _joined_fields(pieces: Sequence[dict]) -> dict:
    """The partitions' ``KindSpec.joined`` fields, one after another (their trees' leaf rows are merged so).

    A field that is None in every partition (no row weights) stays None; ones
    stand in where some partition's weights were all 1 and so not kept.
    """
    out: Dict[str, Any] = {}
    for name in pieces[0] if pieces else ():
        values = [p[name] for p in pieces]
        if all(v is None for v in values):
            out[name] = None
            continue
        sizes = [next(len(v) for v in p.values() if v is not None) for p in pieces]
        out[name] = np.concatenate([np.ones(k) if v is None else v for v, k in zip(values, sizes)])
    return out


def _joined(pieces: Sequence[dict]) -> dict:
    """The partitions' records joined as a local forest keeps them.

    Clusters never span partitions, so each partition's codes shift past the
    clusters of the partitions before it; ones stand in for the weights of a
    partition whose weights were all 1.
    """
    out: Dict[str, Any] = {}
    if pieces[0]["rows"] is not None:
        out["_rows"] = TrainingRows.concatenate([p["rows"] for p in pieces])
    # A record column a kind leaves out (None) is left out of the whole.
    out["record"] = {
        name: None
        if any(p["record"][name] is None for p in pieces)
        else np.concatenate([p["record"][name] for p in pieces])
        for name in pieces[0]["record"]
    }
    if any(p["weight"] is not None for p in pieces):
        out["_sample_weight"] = np.concatenate(
            [np.ones(p["n"]) if p["weight"] is None else p["weight"] for p in pieces]
        )
    if any(p["codes"] is not None for p in pieces):
        codes, offset = [], 0
        for p in pieces:
            codes.append(offset + (np.arange(p["n"], dtype=np.int64) if p["codes"] is None else p["codes"]))
            offset += p["clusters"]
        out["_groups"] = np.concatenate(codes)
    return out


class DaskCausalForest(DaskSpecForest):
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
outcome_trend : as in CausalForest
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
    Each partition is fitted by the local forest's own fit on its rows, with
    the global indices of its first causal and nuisance trees (the Var(T | x)
    forest of a continuous treatment included), so that one partition gives
    the local forest, and several the trees of one forest grown in shares.
    After ``fit`` no rows of ``X`` are kept anywhere. The client keeps the
    gathered trees; each worker keeps its partition's fitted forest without
    ``X``: the record of ``y``, ``T`` and their out-of-bag estimates that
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

    _local_class = CausalForest
    _progress_label = "causal forest"
    __init__ = dask_init(CausalForest)

    def fit(self, X: Any, T: Any, y: Any, *, sample_weight: Any = None, groups: Any = None) -> "DaskCausalForest":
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
            of ``groups`` found in two partitions, partitions whose outcomes
            differ in magnitude by a power of two (shuffle the rows), and the
            errors of :meth:`orvanta.CausalForest.fit` (named by partition).
        """
        return self._fit_partitions(X, {"T": T, "y": y}, sample_weight, groups)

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
        return self._intervals(X, alpha)

    def ate(self, target: str = "all", trim: Optional[float] = None) -> AverageEffect:
        """Doubly robust average effect, reduced across partitions.

        Each partition sums the terms of the target's ratio estimate over its
        rows (doubly robust scores built from the out-of-bag estimates inside
        the partition, or for ``"overlap"`` the products and squares of its
        residuals), after trimming, with their row weights and clusters: the
        terms the local forest's :meth:`orvanta.CausalForest.ate` averages.
        Only those sums travel.

        Parameters
        ----------
        target : {"all", "treated", "control", "overlap"}
            The population whose average effect is estimated, as in
            :meth:`orvanta.CausalForest.ate`; a continuous treatment takes "all" only.
        trim : float in (0, 0.5), optional
            Drop rows whose estimated propensity lies outside ``[trim, 1 - trim]``.

        Returns
        -------
        AverageEffect
            ``estimate``, ``stderr``, ``ci(alpha)``, ``pvalue``, ``n``, ``n_trimmed``.
        """
        return self._average(None, target, trim)


class DaskRegressionForest(DaskSpecForest):
    """A :class:`orvanta.RegressionForest` trained and applied on a Dask cluster.

    Parameters are those of :class:`orvanta.RegressionForest`, with its
    defaults, and ``client`` (None: the default client when called). Each row
    partition grows its share of the trees from its own rows; :meth:`to_local`
    returns the gathered forest as a plain ``RegressionForest``, and a single
    partition gives the local forest's trees.
    """

    _local_class = RegressionForest
    _progress_label = "regression forest"
    __init__ = dask_init(RegressionForest)

    def fit(self, X: Any, y: Any, *, sample_weight: Any = None, groups: Any = None) -> "DaskRegressionForest":
        """Fit on dask collections partitioned by rows (``y`` partitioned as ``X``)."""
        return self._fit_partitions(X, {"y": y}, sample_weight, groups)

    def predict(self, X: Any) -> da.Array:
        """E[y | X] per row, as a lazy dask array computed where the rows live."""
        return self._map_rows(X, "predict")


class DaskMultiArmCausalForest(DaskSpecForest):
    """A :class:`orvanta.MultiArmCausalForest` trained and applied on a Dask cluster.

    Parameters are those of :class:`orvanta.MultiArmCausalForest`, with its
    defaults, and ``client``. Every row partition must hold every arm (shuffle
    the rows before chunking). :meth:`ate` reduces one arm's average against
    the reference over every row; the other targets need
    ``to_local(training_rows=True)``.
    """

    _local_class = MultiArmCausalForest
    _progress_label = "multi-arm causal forest"
    __init__ = dask_init(MultiArmCausalForest)

    def fit(
        self, X: Any, T: Any, y: Any, *, sample_weight: Any = None, groups: Any = None
    ) -> "DaskMultiArmCausalForest":
        """Fit on dask collections partitioned by rows (``T`` and ``y`` partitioned as ``X``)."""
        return self._fit_partitions(X, {"T": T, "y": y}, sample_weight, groups)

    def effect(self, X: Any) -> da.Array:
        """Each non-reference arm's effect per row, shape (n_rows, n_arms - 1), lazily."""
        return self._map_rows(X, "effect", width=self._width())

    def effect_stderr(self, X: Any) -> da.Array:
        """Standard errors of :meth:`effect`, lazily."""
        return self._map_rows(X, "effect_stderr", width=self._width())

    def effect_interval(self, X: Any, alpha: float = 0.05) -> tuple:
        """Per-row ``1 - alpha`` intervals ``(lower, upper)`` of each arm's effect, lazily."""
        return self._intervals(X, alpha)

    def ate(self, arm: Any = None, target: Optional[str] = None) -> AverageEffect:
        """Doubly robust average effect of ``arm`` against the reference, reduced across partitions."""
        return self._average(arm, target)


class DaskInstrumentalForest(DaskSpecForest):
    """A :class:`orvanta.InstrumentalForest` trained and applied on a Dask cluster.

    Parameters are those of :class:`orvanta.InstrumentalForest`, with its
    defaults, and ``client``. :meth:`ate` reduces the instrumented average
    over every row across partitions.
    """

    _local_class = InstrumentalForest
    _progress_label = "instrumental forest"
    __init__ = dask_init(InstrumentalForest)

    def fit(
        self, X: Any, T: Any, y: Any, Z: Any, *, sample_weight: Any = None, groups: Any = None
    ) -> "DaskInstrumentalForest":
        """Fit on dask collections partitioned by rows (``T``, ``y`` and ``Z`` partitioned as ``X``)."""
        return self._fit_partitions(X, {"T": T, "y": y, "Z": Z}, sample_weight, groups)

    def effect(self, X: Any) -> da.Array:
        """The instrumented effect per row, lazily."""
        return self._map_rows(X, "effect")

    def effect_stderr(self, X: Any) -> da.Array:
        """Standard errors of :meth:`effect`, lazily."""
        return self._map_rows(X, "effect_stderr")

    def effect_interval(self, X: Any, alpha: float = 0.05) -> tuple:
        """Per-row ``1 - alpha`` intervals ``(lower, upper)``, lazily."""
        return self._intervals(X, alpha)

    def ate(self, target: Optional[str] = None) -> AverageEffect:
        """The instrumented average effect, reduced across partitions: compliance-weighted unless ``target="all"``."""
        return self._average(None, target)


class DaskSurvivalForest(DaskSpecForest):
    """A :class:`orvanta.SurvivalForest` trained and applied on a Dask cluster.

    Parameters are those of :class:`orvanta.SurvivalForest`, with its
    defaults, and ``client``. Each row partition grows its share of the trees
    from its own rows; the gathered trees keep their leaves' rows, numbered
    one partition after another, and the client keeps every training row's
    time, event and weight (three numbers a row), from which the curves of
    :meth:`predict` are estimated over all of them. A single partition gives
    the local forest. There are no out-of-bag curves: a gathered tree drew its
    sample from its own partition's rows, which no one keeps.
    """

    _local_class = SurvivalForest
    _progress_label = "survival forest"
    __init__ = dask_init(SurvivalForest)

    def fit(
        self, X: Any, time: Any, event: Any, *, sample_weight: Any = None, groups: Any = None
    ) -> "DaskSurvivalForest":
        """Fit on dask collections partitioned by rows (``time`` and ``event`` partitioned as ``X``)."""
        return self._fit_partitions(X, {"y": time, "T": event}, sample_weight, groups)

    @property
    def failure_times_(self) -> np.ndarray:
        """The distinct times at which the training rows had the event, over every partition."""
        self._check_fitted()
        return self._local.failure_times_

    def predict(self, X: Any, times: Any = None) -> da.Array:
        """S(t | x) at ``times`` (default ``failure_times_``) per row, shape (n_rows, n_times), lazily."""
        self._check_fitted()
        grid = self._local._times(times)
        if grid.shape[0] == 0:
            raise ValueError("times holds no times: give at least one")
        return self._map_rows(X, "predict", width=grid.shape[0], times=grid)


class DaskCausalSurvivalForest(DaskSpecForest):
    """A :class:`orvanta.CausalSurvivalForest` trained and applied on a Dask cluster.

    Parameters are those of :class:`orvanta.CausalSurvivalForest`, with its
    defaults, and ``client``. Each row partition fits the local forest on its
    rows: the propensity, the event's and the censoring's survival models and
    the censoring-corrected outcomes are estimated inside the partition (on
    its own time grid), and its share of the causal trees is grown on them.
    Every partition must hold both arms, and times past the horizon with
    events before it. :meth:`ate` reduces the doubly robust averages of every
    target across partitions, as :class:`DaskCausalForest` does.
    """

    _local_class = CausalSurvivalForest
    _progress_label = "causal survival forest"
    __init__ = dask_init(CausalSurvivalForest)

    def fit(
        self, X: Any, T: Any, time: Any, event: Any, *, sample_weight: Any = None, groups: Any = None
    ) -> "DaskCausalSurvivalForest":
        """Fit on dask collections partitioned by rows (``T``, ``time`` and ``event`` partitioned as ``X``)."""
        return self._fit_partitions(X, {"T": T, "y": time, "Z": event}, sample_weight, groups)

    def effect(self, X: Any) -> da.Array:
        """The effect on the restricted mean survival time (or on survival past the horizon) per row, lazily."""
        return self._map_rows(X, "effect")

    def effect_stderr(self, X: Any) -> da.Array:
        """Standard errors of :meth:`effect`, lazily."""
        return self._map_rows(X, "effect_stderr")

    def effect_interval(self, X: Any, alpha: float = 0.05) -> tuple:
        """Per-row ``1 - alpha`` intervals ``(lower, upper)``, lazily."""
        return self._intervals(X, alpha)

    def ate(self, target: str = "all", trim: Optional[float] = None) -> AverageEffect:
        """Doubly robust average effect, reduced across partitions (targets and trim as in :meth:`DaskCausalForest.ate`)."""
        return self._average(None, target, trim)
