"""The survival kinds: survival curves over forest weights, and the causal survival forest on
censoring-corrected outcomes (Cui, Kosorok, Sverdrup, Wager and Zhu, 2023)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

from .. import _survival
from .._inputs import check_binary_treatment, check_training_X, checked_copy
from .._nuisance import bin_features, engine, grow_nuisance, nuisance_model, oob_filled, variance_plan
from .._params import (
    GROUPED_PARAMETERS,
    NUISANCE_FIXED,
    RUN_PARAMETERS,
    TREE_PARAMETERS,
    engine_options,
    nuisance_params,
)
from .._progress import engine_progress
from .._rows import engine_rows
from .._state import KindRecord, TrainingRows
from .._validation import check_lengths
from . import register
from ._contract import ALL_CHARTS, FitData, KindSpec
from .causal import Causal, CausalRecord

TARGETS = ("rmst", "survival_probability")
# The survival forests inside a causal survival forest: leaves large enough for a curve.
_NUISANCE_LEAF = 15


@dataclass
class SurvivalRecord(KindRecord):
    """A survival forest's own state: the training rows' times, events, weights and covariates, which its
    curves are estimated from, and what the out-of-bag weights need of the sample plan."""

    time: Optional[np.ndarray] = None
    event: Optional[np.ndarray] = None
    weight: Optional[np.ndarray] = None
    X: Optional[np.ndarray] = None
    groups: Optional[np.ndarray] = None
    plan: Optional[Dict[str, Any]] = None


def curves(
    forest: Any,
    X: np.ndarray,
    time: np.ndarray,
    event: np.ndarray,
    row_weight: Optional[np.ndarray],
    times: np.ndarray,
    n_threads: int,
    missing: str,
    plan: Optional[Dict[str, Any]] = None,
    groups: Optional[np.ndarray] = None,
) -> np.ndarray:
    """Kaplan-Meier curves at ``times`` over the forest weights of the rows of X (rows, times), the training
    rows weighted by ``row_weight`` too; with ``plan`` (see ``variance_plan``), over the out-of-bag weights of
    the training rows X (by index: their covariates may be changed)."""
    if times.shape[0] == 0:
        return np.empty((X.shape[0], 0))
    oob = {} if plan is None else dict(plan, groups=None if groups is None else groups.astype(np.float64))
    if plan is not None:
        missing = oob.pop("missing")
    out = forest.survival(X, time, event, times, weight=row_weight, n_threads=n_threads, missing=missing, **oob)
    return np.asarray(out, dtype=np.float64).reshape(X.shape[0], times.shape[0])


def grow_survival(
    X: np.ndarray,
    time: np.ndarray,
    event: np.ndarray,
    seed: int,
    options: Dict[str, Any],
    rows: Dict[str, Any],
    first_tree: int,
    label: str,
    binned: Any = None,
) -> Tuple[Any, Dict[str, Any]]:
    """A survival forest on the rows' martingale residuals, keeping its leaf rows; and its sample plan.

    ``binned`` is X's ``bin_features`` when the fit bins X once for several forests.
    """
    call = survival_call(X, time, event, seed, options, rows, first_tree, label, binned)
    forest, _ = engine().fit(**call)
    return forest, variance_plan(options, seed, first_tree)


def survival_call(
    X: np.ndarray,
    time: np.ndarray,
    event: np.ndarray,
    seed: int,
    options: Dict[str, Any],
    rows: Dict[str, Any],
    first_tree: int,
    label: str,
    binned: Any = None,
) -> Dict[str, Any]:
    """The engine's ``fit`` arguments of ``grow_survival``'s forest."""
    call = dict(
        kind="survival",
        X=X,
        y=_survival.martingale_residuals(time, event),
        seed=seed,
        oob=False,
        keep_leaf_rows=True,
        progress=engine_progress(label),
        **dict(options, first_tree=first_tree),
        **rows,
    )
    if binned is not None:
        call["binned"] = binned
    return call


class Survival(KindSpec):
    """Survival curves S(t | x) by Kaplan-Meier over the forest's weights."""

    name = "survival"
    estimator = "SurvivalForest"
    # tune= scores settings by the out-of-bag integrated Brier score (orvanta._tuning.brier_terms).
    parameters = (*TREE_PARAMETERS, *RUN_PARAMETERS)
    fixed = NUISANCE_FIXED
    output = "prediction"
    charts = frozenset({"importance"})
    record = SurvivalRecord
    fitted_attributes = ("failure_times_",)
    # A forest gathered from Dask partitions predicts from every partition's rows: their leaf
    # rows follow one another in the merged trees, and so do these.
    joined = ("time", "event", "weight")

    def sample(self, n: int, seed: int) -> Tuple[tuple, Dict[str, Any]]:
        rng = np.random.default_rng(seed)
        X = rng.normal(size=(n, 4))
        event_time = rng.exponential(np.exp(-0.7 * X[:, 0]))
        censor = rng.exponential(2.0, size=n)
        return (X, np.minimum(event_time, censor), (event_time <= censor).astype(float)), {}

    def check_inputs(self, est: Any, X: Any, T: Any, y: Any, Z: Any) -> FitData:
        arr, names = check_training_X(X, est.missing)
        if arr.shape[0] == 0:
            raise ValueError("X has no rows")
        time, event = _survival.check_times(y, T, arr.shape[0])
        return FitData(arr, names, _survival.martingale_residuals(time, event), extra={"time": time, "event": event})

    def n_seeds(self, data: FitData) -> int:
        return 1

    def grow(
        self, data: FitData, params: Dict[str, Any], seeds: Sequence[int], options: Dict[str, Any], n_threads: int
    ) -> Dict[str, Any]:
        forest, plan = grow_survival(
            data.X,
            data.extra["time"],
            data.extra["event"],
            seeds[0],
            options,
            engine_rows(data.weight, data.codes),
            data.first_tree,
            "survival forest",
        )
        record = SurvivalRecord(data.extra["time"], data.extra["event"], data.weight, data.X, data.codes, plan)
        return {"_forest": forest, "_kind_state": record}

    def restore(self, state: Dict[str, Any], version: int) -> None:
        record = state.get("_kind_state")
        # A forest gathered from Dask partitions keeps no covariates and no sample plan (it has no
        # out-of-bag curves); a forest fitted here keeps both.
        if (
            not isinstance(record, SurvivalRecord)
            or record.time is None
            or record.event is None
            or (record.X is None) != (record.plan is None)
        ):
            raise ValueError("the survival forest's training rows are missing")


class CausalSurvival(Causal):
    """A binary treatment's effect on the restricted mean survival time, or on survival past the horizon."""

    name = "causal_survival"
    estimator = "CausalSurvivalForest"
    parameters = (*TREE_PARAMETERS, *GROUPED_PARAMETERS, "horizon", "target", *RUN_PARAMETERS)
    supports = frozenset({"trim", "rewards"})
    charts = ALL_CHARTS - {"placebo", "sensitivity"}

    def sample(self, n: int, seed: int) -> Tuple[tuple, Dict[str, Any]]:
        rng = np.random.default_rng(seed)
        X = rng.normal(size=(n, 4))
        T = (rng.uniform(size=n) < 1 / (1 + np.exp(-X[:, 1]))).astype(float)
        event_time = rng.exponential(np.exp(-0.5 * X[:, 0] + 0.7 * T * (X[:, 2] > 0)))
        censor = rng.exponential(3.0, size=n)
        return (X, T, np.minimum(event_time, censor), (event_time <= censor).astype(float)), {}

    def check_inputs(self, est: Any, X: Any, T: Any, y: Any, Z: Any) -> FitData:
        target = est.target
        if target not in TARGETS:
            raise ValueError(f"target must be 'rmst' or 'survival_probability', got {target!r}")
        if est.horizon is None:
            raise ValueError("horizon is required: the time up to which survival is compared")
        arr, names = check_training_X(X, est.missing)
        if arr.shape[0] == 0:
            raise ValueError("X has no rows")
        time, event = _survival.check_times(y, Z, arr.shape[0])
        t = checked_copy(check_binary_treatment, T, "T")
        check_lengths(arr.shape[0], T=t.shape[0])
        horizon = _survival.check_horizon(est.horizon, time, event)
        # The outcome's units (see the fit template's scaling): the truncated time, or a probability.
        units = np.minimum(time, horizon) if target == "rmst" else np.ones_like(time)
        return FitData(arr, names, units, t, extra={"time": time, "event": event, "horizon": horizon, "target": target})

    def check_given(self, data: FitData, y_hat: Any, t_hat: Any) -> None:
        KindSpec.check_given(self, data, y_hat, t_hat)

    def n_seeds(self, data: FitData) -> int:
        return 4

    def grow(
        self, data: FitData, params: Dict[str, Any], seeds: Sequence[int], options: Dict[str, Any], n_threads: int
    ) -> Dict[str, Any]:
        assert data.t is not None
        X, t, time, event = data.X, data.t, data.extra["time"], data.extra["event"]
        horizon, target = data.extra["horizon"], data.extra["target"]
        rows = engine_rows(data.weight, data.codes)
        e_seed, s_seed, c_seed, tau_seed = seeds[:4]
        # X binned once for the propensity and the causal survival forest.
        binned = bin_features(X, params, n_threads)
        # The propensity, out of bag, with its two halves of trees (doubly cross-fitted scores).
        t_forest, t_oob, e_hat, pair = grow_nuisance(
            X,
            t,
            e_seed,
            params,
            n_threads=n_threads,
            rows=rows,
            first_tree=data.nuisance_first,
            label="treatment model",
            halves=True,
            binned=binned,
        )
        # The event's and the censoring's survival given (x, w), out of bag.
        XW = _survival.with_column(X, t)
        leaf = max(_NUISANCE_LEAF, int(params["min_samples_leaf"]))
        # The survival models see X and the treatment beside it: X's categorical
        # columns stay categorical there, and the treatment is a number.
        flags = params.get("_categorical")
        xw_flags = {} if flags is None else {"_categorical": np.append(np.asarray(flags, dtype=np.float64), 0.0)}
        s_options = engine_options(
            {**NUISANCE_FIXED, **nuisance_params(params), "min_samples_leaf": leaf, **xw_flags}, XW.shape[1]
        )
        s_options["n_threads"] = n_threads
        grid = _survival.time_grid(time, horizon)
        # The nuisance curves are read on the grid only: times taken to the grid point at or above them
        # (and those past the horizon to one point beyond it) give the same product-limit steps there
        # with a few hundred distinct times, which the engine adds up without sorting.
        coarse = _survival.on_grid(time, grid)
        surv = {}
        censored = 1.0 - event
        # The event's and (where some rows are censored) the censoring's forests in one engine call.
        models = [(event, s_seed, "event survival model")]
        if censored.any():
            models.append((censored, c_seed, "censoring model"))
        xw_binned = bin_features(XW, xw_flags, n_threads)
        grown = engine().fit_many(
            [
                survival_call(XW, time, d, seed, s_options, rows, data.nuisance_first, label, xw_binned)
                for d, seed, label in models
            ]
        )
        s_forest, s_plan = grown[0][0], variance_plan(s_options, s_seed, data.nuisance_first)
        for arm in (0.0, 1.0):
            XA = _survival.with_column(X, np.full(X.shape[0], arm))
            surv[arm] = self._oob_curves(s_forest, XA, s_plan, data, coarse, event, grid, n_threads)
        if censored.any():
            c_forest, c_plan = grown[1][0], variance_plan(s_options, c_seed, data.nuisance_first)
            censor = self._oob_curves(c_forest, XW, c_plan, data, coarse, censored, grid, n_threads)
        else:
            censor = np.ones((X.shape[0], grid.shape[0]))
        mu0, mu1 = (_survival.mean_outcome(surv[arm], grid, target) for arm in (0.0, 1.0))
        y_star = _survival.corrected_outcomes(time, event, t, grid, surv[0.0], surv[1.0], censor, target) / data.scale
        m_hat = (e_hat * mu1 + (1 - e_hat) * mu0) / data.scale
        tau_options = dict(
            options, first_tree=data.first_tree, n_threads=n_threads, progress=engine_progress("causal survival forest")
        )
        forest, tau_oob = engine().fit(
            "causal_survival",
            X,
            y_star - m_hat,
            w=t - e_hat,
            arm=t,
            seed=tau_seed,
            oob=True,
            binned=binned,
            **tau_options,
            **rows,
        )
        tau, no_oob = oob_filled(forest, tau_oob, X, n_threads)
        training = TrainingRows(y_star, t, m_hat, e_hat, tau, no_oob, None, pair)
        record = CausalRecord(None, nuisance_model(X, data.names, t_forest, t_oob, params, 1.0), (False, False), None)
        return {
            "_forest": forest,
            "_kind_state": record,
            "_X": X,
            "_rows": training,
            "_sample_weight": data.weight,
            "_groups": data.codes,
            "_oob_variance_args": variance_plan(options, tau_seed, data.first_tree),
        }

    @staticmethod
    def _oob_curves(
        forest: Any,
        X: np.ndarray,
        plan: Dict[str, Any],
        data: FitData,
        time: np.ndarray,
        event: np.ndarray,
        grid: np.ndarray,
        n_threads: int,
    ) -> np.ndarray:
        """Out-of-bag curves at the training rows (covariates X), the whole forest's where no tree left a row out."""
        out = curves(forest, X, time, event, data.weight, grid, n_threads, "split", plan, data.codes)
        empty = np.isnan(out[:, 0])
        if empty.any():
            out[empty] = curves(forest, X[empty], time, event, data.weight, grid, n_threads, "split")
        return out

    def result_labels(self, est: Any, contrast: Any) -> Dict[str, Any]:
        return {}


register(Survival())
register(CausalSurvival())

__all__ = ["Survival", "CausalSurvival", "SurvivalRecord", "curves", "TARGETS"]
