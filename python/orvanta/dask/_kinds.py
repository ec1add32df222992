"""Dask estimators of every other kind, generic over the kind's spec: each partition runs the local fit template."""
from __future__ import annotations

import pickle
import warnings
from dataclasses import replace
from typing import Any, Dict, List, Optional, Sequence

import dask
import dask.array as da
import numpy as np

from .._forest import RegressionForest
from .._instrumental import InstrumentalForest
from .._multi_arm import MultiArmCausalForest
from .._params import engine_options, nuisance_params
from .._progress import check_verbose
from .._results import AverageEffect
from .._scores import critical_value
from .._state import TrainingRows
from .._validation import generator, outcome_scale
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
            est._fit(x, y, t, z, sample_weight=w, groups=g, first_tree=plan["first_tree"],
                     nuisance_first=plan["nuisance_first"])
            est.__getstate__()  # what waits for first use needs X: compute it while X is here
    except ValueError as exc:
        raise ValueError(f"row partition {index}: {exc}") from None
    est.__dict__.pop("_X", None)
    return est


def forest_bytes(est: Any) -> bytes:
    return est._forest.to_bytes()


def shared_state(est: Any) -> dict:
    """What the partitions' forests must agree on, and what the gathered forest takes from them."""
    record = est._kind_state
    return {"scale": est._y_scale, "t_scale": float(est.__dict__.get("_t_scale", 1.0)),
            "z_scale": float(est.__dict__.get("_z_scale", 1.0)),
            **{name: getattr(record, name) for name in est._spec().gathered}}


def row_state(est: Any) -> dict:
    """The partition's per-row record: what ``to_local(training_rows=True)`` brings to the client."""
    spec = est._spec()
    weight, codes = est.__dict__.get("_sample_weight"), est.__dict__.get("_groups")
    n = est._n_rows
    record = est._kind_state
    return {"rows": est.__dict__.get("_rows"), "weight": weight, "codes": codes, "n": n,
            "clusters": n if codes is None else int(codes.max()) + 1,
            "record": {name: getattr(record, name) for name in spec.per_row}}


def score_sums(est: Any, contrast: Any, target: str = "all") -> np.ndarray:
    """One partition's sums of its average's ratio terms (``KindSpec.ratio_terms``), as ``_tasks.ate_sums`` lays them out."""
    a, b = est._spec().ratio_terms(est, contrast, target)
    weight, codes = est.__dict__.get("_sample_weight"), est.__dict__.get("_groups")
    if weight is not None:
        a, b = weight * a, weight * b
    sum_b = float(np.sum(b))
    theta = float(np.sum(a)) / sum_b if sum_b > 0 else 0.0
    r = a - theta * b
    if codes is not None:
        present = np.unique(codes)
        r, b = np.bincount(codes, weights=r)[present], np.bincount(codes, weights=b)[present]
    return np.array([a.shape[0], float(np.sum(a)), sum_b, float(r @ r), float(b @ r), float(b @ b), 0, 0,
                     r.shape[0]])


def interval_block(block: Any, local: Any, alpha: float) -> np.ndarray:
    """The gathered forest's intervals on one block of rows, lower and upper side by side."""
    lower, upper = _with_threads(local, task_threads(local.n_jobs)).effect_interval(block, alpha=alpha)
    n = len(lower)
    return np.column_stack([np.asarray(lower, dtype=np.float64).reshape(n, -1),
                            np.asarray(upper, dtype=np.float64).reshape(n, -1)])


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
        # Every partition derives its seeds from one integer, drawn here when the caller gave none.
        random_state = params["random_state"]
        if not isinstance(random_state, (int, np.integer)) or isinstance(random_state, bool):
            params["random_state"] = int(generator(random_state).integers(0, 2**63))
        pieces = [inputs.parts.get(name, [None] * len(inputs.x_parts)) for name in ("T", "y", "Z")]
        parts = client.compute([
            dask.delayed(load_piece, pure=True)(k, x, t, y, z, w, g)
            for k, (x, t, y, z, w, g) in enumerate(zip(inputs.x_parts, *pieces, inputs.w_parts, inputs.g_parts))
        ])
        rows = client.gather(client.map(piece_rows, parts, pure=True))
        if not sum(rows):
            raise ValueError("X has no rows")
        if groups is not None:
            _check_clusters_apart(client.gather(client.map(piece_labels, parts, pure=True)))
        group = int(cls(**params)._current_params()["ci_group_size"])
        shares = _allocate(rows, int(params["n_estimators"]) // group)
        plans, first, nuisance_first = [], 0, 0
        for k, n_groups in enumerate(shares):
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
        del parts
        self._assign_partitions(inputs, params, trees, fits, rows, shares, shared)
        return self

    def _assign_partitions(self, inputs: Any, params: dict, trees: list, fits: list, rows: list, shares: list,
                           shared: List[dict]) -> None:
        from .._nuisance import engine as _engine

        engine = _engine()
        first = shared[0]
        for k, other in enumerate(shared[1:], 1):
            for name, value in first.items():
                if not _equal(value, other[name]):
                    what = {"scale": "the outcome's magnitude (its power-of-two scale)",
                            "t_scale": "the treatment's magnitude (its power-of-two scale)",
                            "z_scale": "the instrument's magnitude (its power-of-two scale)"}.get(name, name)
                    raise ValueError(f"row partitions 0 and {k} differ in {what}: every partition must hold "
                                     "every arm, and outcomes, doses and instruments of like size; shuffle the "
                                     "rows before chunking")
        merged = engine.merge([engine.Forest.from_bytes(b) for b in trees])
        local = self._local_class(**_forest_params(self))
        n_rows = int(sum(rows))
        name = type(self).__name__
        record = local._spec().record(**{key: value for key, value in first.items()
                                         if key not in ("scale", "t_scale", "z_scale")})
        fitted = local._fitted_state(
            inputs.n_features, inputs.feature_names, merged, dict(local._current_params(), **params),
            _kind_state=record, _n_rows=n_rows, _y_scale=first["scale"], _t_scale=first["t_scale"],
            _z_scale=first["z_scale"], _from_cluster=True, _rows=None,
            _rows_missing=(f"the training rows' record stays on the cluster: take the forest with "
                           f"{name}.to_local(training_rows=True), or use {name}.ate()"),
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
            both = X.map_blocks(interval_block, forest, alpha, dtype=np.float64,  # type: ignore[arg-type]
                                chunks=(X.chunks[0], (2 * w,)), meta=meta)
        else:
            both = da.concatenate([da.from_delayed(dask.delayed(interval_block, pure=True)(part, forest, alpha),
                                                   shape=(np.nan, 2 * w), dtype=np.float64, meta=meta)
                                   for part in X.to_delayed()])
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

    def _average(self, arm: Any, target: Any) -> AverageEffect:
        """The doubly robust average of one contrast, reduced across partitions from its ratio terms."""
        spec = self._local._spec()
        target = spec.default_target if target is None else target
        if target not in spec.reduced_targets:
            raise NotImplementedError(
                f"{type(self).__name__}.ate() reduces the {' and '.join(map(repr, spec.reduced_targets))} "
                f"averages across partitions; for target={target!r} take the forest with "
                "to_local(training_rows=True)")
        fits = self._cluster_rows()
        contrast = spec.contrast(self._local, arm)
        client = self._get_client()
        sums = np.stack(client.gather(client.map(score_sums, fits, contrast=contrast, target=target, pure=True)))
        # A ratio whose denominator sums negative (an instrument that lowers the treatment)
        # is the same ratio of the negated terms: only the two plain sums change sign.
        if float(sums[:, 2].sum()) < 0.0:
            sums[:, [1, 2]] *= -1.0
        estimate, stderr, n = combine_sums(sums)
        scale = outcome_scale(self._local)
        return AverageEffect(target=target, estimate=estimate * scale, stderr=stderr * scale, n=n, n_trimmed=0,
                             **self._local._spec().result_labels(self._local, contrast))


def _equal(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.shape == b.shape \
            and bool(np.all(a == b))
    return bool(a == b)


def _joined(pieces: Sequence[dict]) -> dict:
    """The partitions' records joined as a local forest keeps them.

    Clusters never span partitions, so each partition's codes shift past the
    clusters of the partitions before it; ones stand in for the weights of a
    partition whose weights were all 1.
    """
    out: Dict[str, Any] = {}
    if pieces[0]["rows"] is not None:
        out["_rows"] = TrainingRows.concatenate([p["rows"] for p in pieces])
    out["record"] = {name: np.concatenate([p["record"][name] for p in pieces]) for name in pieces[0]["record"]}
    if any(p["weight"] is not None for p in pieces):
        out["_sample_weight"] = np.concatenate([np.ones(p["n"]) if p["weight"] is None else p["weight"]
                                                for p in pieces])
    if any(p["codes"] is not None for p in pieces):
        codes, offset = [], 0
        for p in pieces:
            codes.append(offset + (np.arange(p["n"], dtype=np.int64) if p["codes"] is None else p["codes"]))
            offset += p["clusters"]
        out["_groups"] = np.concatenate(codes)
    return out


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

    def fit(self, X: Any, T: Any, y: Any, *, sample_weight: Any = None,
            groups: Any = None) -> "DaskMultiArmCausalForest":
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

    def fit(self, X: Any, T: Any, y: Any, Z: Any, *, sample_weight: Any = None,
            groups: Any = None) -> "DaskInstrumentalForest":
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
