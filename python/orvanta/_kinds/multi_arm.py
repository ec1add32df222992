"""The multi-arm kind: the effects of several treatment arms against a reference arm, one contrast per arm."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .. import _doubly_robust, _estimators, _methods, _overlap
from .._inputs import (
    check_arm_counts,
    check_arm_labels,
    check_nuisance,
    check_propensities,
    check_training_X,
    checked_copy,
    find_label,
    plain,
)
from .._nuisance import (
    bin_features,
    engine,
    fit_nuisance,
    grow_propensities,
    grow_some,
    nuisance_model,
    oob_filled,
    oob_outputs,
    variance_plan,
)
from .._params import GROUPED_PARAMETERS, RUN_PARAMETERS, TREE_PARAMETERS, outcome_trend
from .._progress import engine_progress
from .._rows import engine_rows
from .._state import KindRecord, TrainingRows, restore_rows
from .._validation import check_1d, check_lengths, resolve_n_jobs
from . import register
from ._contract import FitData, KindSpec
from .causal import warn_nan_effects

# The engine's multi-arm kind takes the reference and up to 15 other arms.
MAX_ARMS = 16


@dataclass
class MultiArmRecord(KindRecord):
    """A multi-arm forest's own state: its arms, the reference among them, and its nuisance models.

    Two arms keep their propensity forest in ``t_models`` (a ``RegressionForest``);
    three or more keep their one joint forest of the arms' shares in ``t_forest``
    (the engine's), so that held-out rows get their propensities. ``nuisance_given``
    says which of y_hat and t_hat the caller gave to fit. Both are None in forests
    pickled before they were kept and in one gathered from a Dask cluster.
    """

    arms: Optional[np.ndarray] = None
    reference: Any = None
    reference_index: int = 0
    y_model: Any = None
    t_models: Tuple[Any, ...] = ()
    t_forest: Any = None
    nuisance_given: Optional[Tuple[bool, bool]] = None

    def to_state(self) -> Dict[str, Any]:
        # The engine's forest travels in its own versioned byte form, as the trees of the effects do.
        state = super().to_state()
        if self.t_forest is not None:
            state["t_forest"] = self.t_forest.to_bytes()
        return state

    @classmethod
    def from_state(cls, state: Any) -> "KindRecord":
        record = super().from_state(state)
        assert isinstance(record, MultiArmRecord)
        blob = record.t_forest
        if blob is not None:
            if not isinstance(blob, (bytes, bytearray, memoryview)):
                raise ValueError("the propensity forest is not bytes")
            record.t_forest = engine().Forest.from_bytes(bytes(blob))
        return record


def held_out_propensities(est: Any, X: np.ndarray) -> np.ndarray:
    """P(T = arm | x) at the checked rows ``X`` from the kept propensity models, one column per arm
    besides the reference (as ``t_hat``); without ``orthogonalize``, the training rows' shares."""
    record, rows = est._kind_state, est._training_rows()
    if not est._param("orthogonalize"):
        return np.repeat(rows.t_hat[:1], X.shape[0], axis=0)
    if record.t_forest is not None:
        out = record.t_forest.predict(X, n_threads=resolve_n_jobs(est.n_jobs), missing=est._param("missing"))
        return np.asarray(out, dtype=np.float64).reshape(X.shape[0], -1)
    return np.column_stack([model.predict(X) for model in record.t_models])


def others(est: Any) -> List[int]:
    """The indices in ``arms_`` of the non-reference arms, in order: the effects' columns."""
    return [j for j in range(est.arms_.shape[0]) if j != est._kind_state.reference_index]


def propensities(est: Any) -> np.ndarray:
    """P(T = arm | x) of the training rows, one column per arm in ``arms_`` order."""
    t_hat = est._training_rows().t_hat
    e = np.empty((t_hat.shape[0], t_hat.shape[1] + 1))
    e[:, others(est)] = t_hat
    e[:, est._kind_state.reference_index] = 1.0 - t_hat.sum(axis=1)
    return e


def propensity_roles(est: Any) -> List[Tuple[np.ndarray, np.ndarray, float]]:
    """The (weighting, centring) propensities of every arm, ``arms_`` order, each pair with its share.

    As ``_doubly_robust.propensity_pairs`` for one arm: without the propensity
    forests' halves, the whole propensities in both roles; with them, the
    even trees' propensities weight and the odd trees' centre the arms'
    means, then the roles swap. The reference's half is one minus the other
    arms' halves, kept within [e / 2, (1 + e) / 2] of its whole propensity
    e as each arm's half is (``propensity_pair``).
    """
    e = propensities(est)
    pair = est._training_rows().t_hat_pair
    if pair is None:
        return [(e, e, 1.0)]
    ref = est._kind_state.reference_index
    tables = []
    for h in (0, 1):
        table = np.empty_like(e)
        table[:, others(est)] = pair[:, :, h]
        table[:, ref] = np.clip(1.0 - pair[:, :, h].sum(axis=1), e[:, ref] / 2, (1.0 + e[:, ref]) / 2)
        tables.append(table)
    return [(tables[0], tables[1], 0.5), (tables[1], tables[0], 0.5)]


def arm_rewards(est: Any, columns: Sequence[int]) -> np.ndarray:
    r"""Doubly robust rewards of the arms in ``columns`` (indices in ``arms_``), in the engine's units.

    With the arms' conditional means :math:`\mu_r = m - \sum_a e_a\tau_a` for
    the reference and :math:`\mu_a = \mu_r + \tau_a` for the others (so
    that :math:`\sum_j e_j \mu_j = m`), the reward of arm j is
    :math:`\mu_j + 1\{T = j\}(Y - \mu_j)/e_j`, the augmented
    inverse-propensity estimate of the mean outcome under arm j. With the
    propensity forests' halves the means take one half and the weights the
    other, both orders averaged (see ``propensity_roles``).
    """
    rows = est._training_rows()
    e = propensities(est)[:, columns]
    outside = ~((e > 0.0) & (e < 1.0))
    if outside.any():
        row, c = (int(v[0]) for v in np.nonzero(outside))
        raise ValueError(
            f"the doubly robust scores need every propensity strictly between 0 and 1; arm "
            f"{label(est, columns[c])} has {int(outside[:, c].sum())} of {e.shape[0]} outside (the first at "
            f"row {row}: {float(e[row, c])!r}), so that arm is never seen there and its effect is not "
            "identified. Drop those rows or fit on fewer covariates (leave out those that decide the arm)"
        )
    rest = others(est)
    taken = rows.t[:, None] == np.asarray(columns, dtype=np.float64)[None, :]
    out = np.zeros((rows.y.shape[0], len(columns)))
    for weighting, centring, share in propensity_roles(est):
        mu_ref = rows.y_hat - np.sum(centring[:, rest] * rows.tau, axis=1)
        mu = np.empty_like(out)
        for c, j in enumerate(columns):
            mu[:, c] = mu_ref if j == est._kind_state.reference_index else mu_ref + rows.tau[:, rest.index(j)]
        out += share * (mu + taken * (rows.y[:, None] - mu) / weighting[:, columns])
    return out


def label(est: Any, j: int) -> str:
    return repr(plain(est.arms_[j]))


class MultiArm(KindSpec):
    name = "multi_arm"
    estimator = "MultiArmCausalForest"
    parameters = ("reference", *TREE_PARAMETERS, *GROUPED_PARAMETERS, "orthogonalize", *RUN_PARAMETERS, "outcome_trend")
    supports = frozenset({"rewards"})
    named_contrasts = True
    charts = frozenset({"effect_distribution", "effect_by_feature", "targeting", "importance"})
    record = MultiArmRecord
    fitted_attributes = ("y_hat_", "t_hat_", "arms_", "reference_")
    gathered = ("arms", "reference", "reference_index")

    def result_labels(self, est: Any, contrast: Any) -> Dict[str, Any]:
        return {"arm": str(plain(est.arms_[contrast])), "reference": str(plain(est.reference_))}

    # ------------------------------------------------------------------ fit

    def sample(self, n: int, seed: int) -> Tuple[tuple, Dict[str, Any]]:
        rng = np.random.default_rng(seed)
        X = rng.normal(size=(n, 4))
        T = rng.choice(np.array(["a", "b", "none"]), size=n)
        y = X[:, 0] + (T == "a") * 1.0 + (T == "b") * X[:, 2] + rng.normal(size=n)
        return (X, T, y), {}

    def check_inputs(self, est: Any, X: Any, T: Any, y: Any, Z: Any) -> FitData:
        arr, names = check_training_X(X, est.missing)
        arms, index = check_arm_labels(T, "T")
        yv = checked_copy(check_1d, y, "y")
        check_lengths(arr.shape[0], T=index.shape[0], y=yv.shape[0])
        k = arms.shape[0]
        shown = [repr(plain(a)) for a in arms]
        if k < 2:
            raise ValueError(f"T holds one arm only ({shown[0]} at every row); effects need at least two arms")
        if k > MAX_ARMS:
            raise ValueError(f"T holds {k} arms; MultiArmCausalForest takes 2 to {MAX_ARMS}")
        ref = 0 if est.reference is None else find_label(arms, est.reference)
        if ref is None:
            raise ValueError(f"reference must be one of the arms of T ({', '.join(shown)}), got {est.reference!r}")
        return FitData(
            arr, names, yv, index.astype(np.float64), {"arms": arms, "index": index, "ref": ref, "shown": shown}
        )

    def check_given(self, data: FitData, y_hat: Any, t_hat: Any) -> None:
        data.y_hat = check_nuisance(y_hat, "y_hat", data.n, outcome=data.y)
        data.t_hat = check_propensities(t_hat, data.n, data.extra["shown"])

    def check_options(self, data: FitData, options: Dict[str, Any]) -> None:
        shown, k = data.extra["shown"], data.extra["arms"].shape[0]
        index = data.extra["index"] if data.weight is None else data.extra["index"][data.weight > 0.0]
        counts = np.bincount(index, minlength=k)
        check_arm_counts(
            data.n, [(f"arm {shown[j]}", int(counts[j])) for j in range(k)], options, weighted=data.weight is not None
        )

    def n_seeds(self, data: FitData) -> int:
        # Seeds 0 to 2 play the roles of the binary forest's (outcome, first propensity,
        # effect), so that two arms give the binary forest's trees; later arms follow.
        return int(data.extra["arms"].shape[0]) + 1

    def grow(
        self, data: FitData, params: Dict[str, Any], seeds: Sequence[int], options: Dict[str, Any], n_threads: int
    ) -> Dict[str, Any]:
        arr, names, yv, index = data.X, data.names, data.y, data.extra["index"]
        arms, ref, shown = data.extra["arms"], data.extra["ref"], data.extra["shown"]
        n, k = data.n, arms.shape[0]
        weight, codes, scale, e = data.weight, data.codes, data.scale, data.t_hat
        rest = [j for j in range(k) if j != ref]
        arm_seeds = [seeds[1], *seeds[3:]]
        rows = engine_rows(weight, codes)
        first = data.nuisance_first
        grow: Dict[str, Any] = dict(n_threads=n_threads, rows=rows, weight=weight, first_tree=first)
        taken = index[:, None] == np.asarray(rest)[None, :]
        # X binned once: every forest of the fit bins it alike.
        binned = bin_features(arr, params, n_threads)
        # The regression forests (the outcome's and, with two arms, the propensity's)
        # grow in one engine call, so that their trees share the threads without a tail.
        grow_y = data.y_hat is None and params["orthogonalize"]
        grow_e = e is None and params["orthogonalize"] and k == 2
        forests: List[Dict[str, Any]] = []
        if grow_y:
            forests.append({"values": yv, "seed": seeds[0], "label": "outcome model", "trend": outcome_trend(params)})
        if grow_e:
            # Two arms grow the binary forest's propensity forest (the same seed),
            # with its even and odd trees apart for cross-fitted averages.
            forests.append(
                {
                    "values": taken[:, 0].astype(np.float64),
                    "seed": arm_seeds[0],
                    "label": f"treatment model (arm {shown[rest[0]]})",
                    "halves": True,
                }
            )
        grown = iter(grow_some(arr, forests, params, n_threads=n_threads, rows=rows, first_tree=first, binned=binned))
        y_model = None
        if grow_y:
            y_forest, y_oob, y_hat, _ = next(grown)
            y_model = nuisance_model(arr, names, y_forest, y_oob, params, scale)
        elif data.y_hat is None:
            y_hat = fit_nuisance(arr, names, yv, seeds[0], params, **grow)[0]  # the mean: no forest
        else:
            y_hat = data.y_hat
        # The engine numbers the reference 0 and the other arms 1 to k - 1.
        engine_labels = np.zeros(n)
        for c, j in enumerate(rest):
            engine_labels[index == j] = c + 1.0
        propensity: List[Tuple[np.ndarray, Any]] = []
        halves: List[np.ndarray] = []
        t_forest = None
        if e is not None:
            propensity = [(e[:, j], None) for j in rest]
        elif params["orthogonalize"] and k > 2:
            # One forest learns every arm's share; its even and odd trees apart
            # cross-fit the averages' scores, as the binary forest's halves do.
            filled, pairs, t_forest = grow_propensities(
                arr,
                engine_labels,
                arm_seeds[0],
                params,
                n_threads=n_threads,
                rows=rows,
                label="treatment model",
                first_tree=first,
                binned=binned,
            )
            propensity = [(filled[:, c], None) for c in range(k - 1)]
            halves = [pairs[:, c] for c in range(k - 1)]
        elif grow_e:
            t_forest_2, t_oob, filled, pair = next(grown)
            propensity.append((filled, nuisance_model(arr, names, t_forest_2, t_oob, params)))
            assert pair is not None
            halves.append(pair)
        else:
            propensity = [
                fit_nuisance(
                    arr,
                    names,
                    taken[:, c].astype(np.float64),
                    arm_seeds[c],
                    params,
                    label=f"treatment model (arm {shown[j]})",
                    **grow,
                )
                for c, j in enumerate(rest)
            ]
        t_hat = np.column_stack([filled for filled, _ in propensity])
        t_hat_pair = np.stack(halves, axis=1) if halves else None
        forest, tau_oob = engine().fit(
            "multi_arm",
            arr,
            yv - y_hat,
            w=taken - t_hat,
            arm=engine_labels,
            seed=seeds[2],
            binned=binned,
            progress=engine_progress("multi-arm causal forest"),
            **oob_outputs(options, lazy=True),
            **dict(options, first_tree=data.first_tree),
            **rows,
        )
        tau, no_oob = oob_filled(forest, tau_oob, arr, n_threads)
        record = MultiArmRecord(
            arms,
            plain(arms[ref]),
            ref,
            y_model,
            tuple(model for _, model in propensity if model is not None),
            t_forest,
            (data.y_hat is not None, e is not None),
        )
        return {
            "_forest": forest,
            "_kind_state": record,
            "_X": arr,
            "_rows": TrainingRows(yv, index.astype(np.float64), y_hat, t_hat, tau, no_oob, t_hat_pair=t_hat_pair),
            "_oob_variance_args": variance_plan(options, seeds[2], data.first_tree),
            "_sample_weight": weight,
            "_groups": codes,
        }

    def warn(self, est: Any) -> None:
        shown = [label(est, j) for j in range(est.arms_.shape[0])]
        _overlap.warn_no_overlap(propensities(est), arms=shown)
        warn_nan_effects(est._training_rows().tau, "training rows")

    def restore(self, state: Dict[str, Any], version: int) -> None:
        record = state.get("_kind_state")
        arms = getattr(record, "arms", None)
        if not (isinstance(arms, np.ndarray) and arms.ndim == 1 and 2 <= arms.shape[0] <= MAX_ARMS):
            raise ValueError(f"the arms are not an array of 2 to {MAX_ARMS} labels")
        ref = getattr(record, "reference_index", None)
        if not (isinstance(ref, int) and 0 <= ref < arms.shape[0]):
            raise ValueError("the reference arm is not one of the arms")
        forest = state.get("_forest")
        if forest is not None and forest.n_outputs != arms.shape[0] - 1:
            raise ValueError(
                f"the stored trees estimate {forest.n_outputs} effects, expected "
                f"{arms.shape[0] - 1} for {arms.shape[0]} arms"
            )
        kept = getattr(record, "t_forest", None)
        if kept is not None and not (
            str(kept.kind) == "propensity"
            and kept.n_outputs == arms.shape[0] - 1
            and kept.n_features == state.get("n_features_in_")
        ):
            raise ValueError(
                f"the propensity forest is a {kept.kind} forest of {kept.n_outputs} outputs on {kept.n_features} "
                f"columns, expected a propensity forest of {arms.shape[0] - 1} on {state.get('n_features_in_')}"
            )
        restore_rows(state, outputs=arms.shape[0] - 1)

    # ------------------------------------------------------------------ contrasts

    def contrasts(self, est: Any) -> List[Any]:
        return others(est)

    def contrast(self, est: Any, arm: Any) -> int:
        """The index in ``arms_`` of a non-reference arm; None picks the first."""
        est._check_fitted()
        rest = others(est)
        if arm is None:
            return rest[0]
        j = find_label(est.arms_, arm)
        if j is None or j == est._kind_state.reference_index:
            allowed = ", ".join(repr(plain(est.arms_[i])) for i in rest)
            why = " (it is the reference)" if j is not None else ""
            raise ValueError(
                f"arm must be one of the arms besides the reference {est.reference_!r}: {allowed}; got {arm!r}{why}"
            )
        return j

    def label(self, est: Any, contrast: Any) -> str:
        return label(est, contrast)

    def scores(self, est: Any, contrast: Any) -> np.ndarray:
        rewards = arm_rewards(est, [contrast, est._kind_state.reference_index])
        return rewards[:, 0] - rewards[:, 1]

    def column(self, est: Any, values: np.ndarray, contrast: Any) -> np.ndarray:
        return values[:, others(est).index(contrast)]

    def average(self, est: Any, contrast: Any, target: str, trim: Any) -> Dict[str, Any]:
        j, ref = contrast, est._kind_state.reference_index
        if target not in _doubly_robust.TARGETS:
            raise ValueError(f"target must be one of {', '.join(map(repr, _doubly_robust.TARGETS))}; got {target!r}")
        if trim is not None:
            raise ValueError(
                "trim is not available for a MultiArmCausalForest; compare the two arms with target='overlap'"
            )
        weight, codes = est._row_design()
        e = propensities(est)
        if target != "all":
            return self._pair_average(est, j, target, e, weight, codes)
        for c in (j, ref):
            _overlap.check_overlap(
                e[:, c], f"average effect of arm {label(est, j)}", "compare the two arms with target='overlap'"
            )
        scores = self.scores(est, j)
        _overlap.warn_extremes(
            int(np.count_nonzero(np.minimum(e[:, j], e[:, ref]) < _overlap.EXTREME_PROPENSITY)),
            scores.shape[0],
            trim=False,
        )
        estimate, stderr = _estimators.ratio_estimate(scores, np.ones_like(scores), weight, codes)
        return {"target": target, "estimate": estimate, "stderr": stderr, "n": int(scores.shape[0]), "n_trimmed": 0}

    def _pair_average(self, est: Any, j: int, target: str, e: np.ndarray, weight: Any, codes: Any) -> Dict[str, Any]:
        """The binary average effect for ``target`` on the rows that took arm j or the reference."""
        rows = est._training_rows()
        ref = est._kind_state.reference_index
        pair = (rows.t == j) | (rows.t == ref)
        both = e[pair, j] + e[pair, ref]
        if not np.all(both > 0.0):
            raise ValueError(
                f"the {target!r} average effect of arm {label(est, j)} is not identified: at some "
                "rows that took one of the two arms, both arms have a propensity of 0"
            )
        share = e[pair, j] / both
        tau = self.column(est, rows.tau, j)[pair]
        mu_ref = (rows.y_hat - np.sum(rows.t_hat * rows.tau, axis=1))[pair]
        # The halves of the two arms' shares cross-fit the binary scores; with two arms
        # this is the binary forest's own estimate. With more, the pair's outcome mean
        # keeps the other arms' whole propensities.
        roles = propensity_roles(est)
        share_pair = (
            None
            if len(roles) == 1
            else np.column_stack([w[pair, j] / (w[pair, j] + w[pair, ref]) for w, _, _ in roles])
        )
        return _methods.average_effect(
            rows.y[pair],
            (rows.t[pair] == j).astype(np.float64),
            mu_ref + share * tau,
            share,
            tau,
            target=target,
            trim=None,
            weight=None if weight is None else weight[pair],
            clusters=None if codes is None else codes[pair],
            t_hat_pair=share_pair,
        )

    def rewards(self, est: Any) -> np.ndarray:
        est._check_fitted()
        e = propensities(est)
        for j in range(e.shape[1]):
            _overlap.check_overlap(
                e[:, j], f"reward of arm {label(est, j)}", "compare the arms with ate(arm, target='overlap')"
            )
        return arm_rewards(est, range(e.shape[1]))

    def t_hat(self, est: Any) -> np.ndarray:
        return propensities(est)

    def no_rows(self, est: Any) -> np.ndarray:
        return np.empty((0, est.arms_.shape[0] - 1), dtype=np.float64)

    def chart_title(self, est: Any, title: Optional[str], what: str, contrast: Any) -> Optional[str]:
        return title if title is not None else f"{what}: arm {plain(est.arms_[contrast])} against {est.reference_}"


register(MultiArm())

__all__ = ["MultiArm", "MAX_ARMS", "arm_rewards", "held_out_propensities", "propensities", "propensity_roles", "others"]
