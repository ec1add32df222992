"""The causal kinds: a binary treatment (two arms) and a real-valued one (a dose), with their scores."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .. import _doubly_robust, _estimators, _overlap, _warnings
from .._continuous import partial_effect_scores
from .._doubly_robust import TargetTerms, target_terms
from .._estimators import weighted_mean
from .._inputs import check_arm_counts, check_arms, check_nuisance, check_training_rows, input_power
from .._nuisance import (
    bin_features,
    engine,
    grow_some,
    grow_treatment_variance,
    nuisance_model,
    oob_filled,
    oob_outputs,
    variance_plan,
)
from .._params import GROUPED_PARAMETERS, RUN_PARAMETERS, TREE_PARAMETERS, engine_options, outcome_trend
from .._progress import engine_progress
from .._rows import engine_rows
from .._state import KindRecord, TrainingRows
from .._validation import resolve_n_jobs
from . import register
from ._contract import ALL_CHARTS, FitData, KindSpec


@dataclass
class CausalRecord(KindRecord):
    """A causal forest's own state: its nuisance models, and for a real-valued treatment Var(T | x).

    ``nuisance_given`` says which of y_hat and t_hat the caller gave to fit
    (a refutation's refits take them too). ``v_seed`` seeds the forest of
    Var(T | x), grown on first use into ``t_var`` and ``v_model``; ``v_first``
    is the global index of its first tree, that of the other nuisance forests
    (not 0 for a Dask partition's share).
    """

    y_model: Any = None
    t_model: Any = None
    nuisance_given: Tuple[bool, bool] = (False, False)
    v_seed: Optional[int] = None
    t_var: Optional[np.ndarray] = None
    v_model: Any = None
    v_first: int = 0


def grow_causal(
    X: np.ndarray,
    t: np.ndarray,
    y: np.ndarray,
    params: Dict[str, Any],
    seeds: Sequence[int],
    *,
    n_threads: int,
    first_tree: int = 0,
    nuisance_first: int = 0,
    y_hat: Optional[np.ndarray] = None,
    t_hat: Optional[np.ndarray] = None,
    weight: Optional[np.ndarray] = None,
    codes: Optional[np.ndarray] = None,
    lazy_variance: bool = False,
) -> Tuple[Any, TrainingRows, list]:
    """The fit of a causal forest on checked rows, shared by the local and the Dask estimators.

    Nuisance forests first when ``params["orthogonalize"]`` (out-of-bag inside
    these rows), then the causal trees on the residuals. A given ``y_hat`` or
    ``t_hat`` (checked, y_hat in units of ``y``) stands in for its forest, which
    is then not grown; the other seeds are used as always. ``first_tree`` and
    ``nuisance_first`` are the global indices of the first trees, which key
    their generators, so that a share of the trees grown elsewhere is the same
    as in one forest. ``weight`` and ``codes`` are the checked row weights and
    cluster codes (None when not used); ``params["treatment"]`` (default
    "binary") chooses the causal kind. With ``lazy_variance`` the out-of-bag
    variances are left for later (``rows.tau_var`` None; see ``variance_plan``).

    Returns
    -------
    (forest, rows, nuisance)
        The engine's causal forest, the training-row record, and the outcome's
        and the treatment's nuisance forests with their raw out-of-bag
        predictions, ``[(forest, oob) or None] * 2`` (None where not grown).
    """
    options = engine_options(params, X.shape[1])
    continuous = params.get("treatment", "binary") == "continuous"
    if continuous:
        check_dose(t, options, weight, t_hat)
    else:
        check_arms(t, options, weight)
    rows = engine_rows(weight, codes)
    y_seed, t_seed, tau_seed = seeds[:3]
    # X binned once: the nuisance forests and the causal forest bin it alike.
    binned = bin_features(X, params, n_threads)
    nuisance: list = [None, None]
    hats: list = [y_hat, t_hat]
    pair = None
    # The treatment forest also gives its two halves of trees apart (a
    # propensity's or a dose's): the average effects' scores are doubly cross-fitted.
    forests: List[Dict[str, Any]] = [
        {"values": y, "seed": y_seed, "label": "outcome model", "trend": outcome_trend(params)},
        {"values": t, "seed": t_seed, "label": "treatment model", "halves": True, "bounded": not continuous},
    ]
    grow = [k for k in (0, 1) if hats[k] is None and params["orthogonalize"]]
    common: Dict[str, Any] = dict(n_threads=n_threads, rows=rows, first_tree=nuisance_first, binned=binned)
    # Both in one engine call when both are grown: their trees share the threads without a tail.
    grown = grow_some(X, [forests[k] for k in grow], params, **common)
    for k, (forest, oob, filled, halves) in zip(grow, grown):
        nuisance[k] = (forest, oob)
        hats[k] = filled
        pair = halves if k == 1 else pair
    for k, v in enumerate((y, t)):
        if hats[k] is None:
            hats[k] = np.full(X.shape[0], weighted_mean(v, weight))
    y_hat, t_hat = hats
    options.update(first_tree=first_tree, n_threads=n_threads, progress=engine_progress("causal forest"))
    if continuous:
        forest, tau_oob, *var = engine().fit(
            "causal_continuous",
            X,
            y - y_hat,
            w=t - t_hat,
            seed=tau_seed,
            binned=binned,
            **oob_outputs(options, lazy_variance),
            **options,
            **rows,
        )
    else:
        forest, tau_oob, *var = engine().fit(
            "causal",
            X,
            y - y_hat,
            w=t - t_hat,
            arm=t,
            seed=tau_seed,
            binned=binned,
            **oob_outputs(options, lazy_variance),
            **options,
            **rows,
        )
    tau_var = var[0] if var else None
    tau, no_oob = oob_filled(forest, tau_oob, X, n_threads)
    return forest, TrainingRows(y, t, y_hat, t_hat, tau, no_oob, tau_var, pair), nuisance


def check_dose(
    t: np.ndarray, options: Dict[str, Any], weight: Optional[np.ndarray], t_hat: Optional[np.ndarray]
) -> None:
    """Refuse a real-valued treatment the forest cannot estimate slopes of.

    A dose that is one value at nearly every row is a binary treatment with a
    tiny arm: the rows away from that value must fill the leaves as an arm's
    rows do. A dose past the engine's range is refused here only where no fit
    template divided it by a power of two first (a DaskCausalForest's partitions).
    """
    if input_power(t, t_hat) != 1.0:
        big = float(np.max(np.abs(t)))
        raise ValueError(
            f"T reaches a magnitude of {big:.3g}, outside the range this forest computes in (about "
            "7.9e-31 to 1.3e30); express T in other units (divide it by a power of ten, and the "
            "effects are per that many units)"
        )
    used = t if weight is None else t[weight > 0.0]
    values, counts = np.unique(used, return_counts=True)
    top = int(np.argmax(counts))
    check_arm_counts(
        t.shape[0],
        [(f"dosed (T other than {float(values[top])!r})", int(used.shape[0] - counts[top]))],
        options,
        weighted=weight is not None,
    )


def warn_nan_effects(tau: np.ndarray, where: str) -> None:
    """Warn of the rows at which the forest has no effect estimate (NaN)."""
    # Rows, not values: a row of a multi-arm forest has one effect per arm.
    nan = np.isnan(tau)
    missing = int(np.count_nonzero(nan if nan.ndim == 1 else nan.any(axis=1)))
    arms = "both arms" if nan.ndim == 1 else "every arm"
    consequence = ", so the average effects are NaN too" if where == "training rows" else ""
    if missing:
        _warnings.warn(
            f"the forest has no effect estimate (NaN) at {missing} of {tau.shape[0]} {where}: no "
            f"tree's leaf there holds rows of {arms}{consequence}. Use fewer, larger leaves "
            "(raise min_samples_leaf), a lower honesty_fraction or more trees",
            UserWarning,
        )


def armless_average(est: Any, spec: KindSpec, target: str, trim: Any) -> Dict[str, Any]:
    """The average of a kind without two arms: the mean of its scores, over every row."""
    check_armless_target(spec.without_arms or "", target, trim)
    scores = spec.scores(est, None)
    weight, codes = est._row_design()
    estimate, stderr = _estimators.ratio_estimate(scores, np.ones_like(scores), weight, codes)
    return {"target": target, "estimate": estimate, "stderr": stderr, "n": int(scores.shape[0]), "n_trimmed": 0}


def check_armless_target(what: str, target: str, trim: Any) -> None:
    """Refuse the average-effect options that need two treatment arms, for a forest of ``what``."""
    if target != "all":
        raise ValueError(
            f"target={target!r} is defined by treatment arms, which {what} does not have; its "
            "average effect is over all rows: use target='all'"
        )
    if trim is not None:
        raise ValueError(f"trim drops rows by their propensity, which {what} does not have; leave trim=None")


class Causal(KindSpec):
    """A binary treatment: T holds arms 0 and 1, the effect is treated minus control."""

    name = "causal"
    estimator = "CausalForest"
    parameters: ClassVar[Tuple[str, ...]] = (
        *TREE_PARAMETERS,
        *GROUPED_PARAMETERS,
        "orthogonalize",
        "treatment",
        *RUN_PARAMETERS,
        "outcome_trend",
    )
    supports = frozenset({"trim", "sensitivity", "refute", "rewards"})
    reduced_targets = tuple(_doubly_robust.TARGETS)
    record = CausalRecord
    fitted_attributes = ("y_hat_", "t_hat_")
    treatment = "binary"
    n_nuisance_seeds = 3

    def sample(self, n: int, seed: int) -> Tuple[tuple, Dict[str, Any]]:
        rng = np.random.default_rng(seed)
        X = rng.normal(size=(n, 4))
        if self.treatment == "continuous":
            T = X[:, 1] + rng.normal(size=n)
        else:
            T = (rng.uniform(size=n) < 1 / (1 + np.exp(-X[:, 1]))).astype(float)
        return (X, T, X[:, 0] + T * (1 + X[:, 2]) + rng.normal(size=n)), {}

    def check_inputs(self, est: Any, X: Any, T: Any, y: Any, Z: Any) -> FitData:
        arr, t, yv, names = check_training_rows(X, T, y, self.treatment, est.missing)
        return FitData(arr, names, yv, t)

    def check_given(self, data: FitData, y_hat: Any, t_hat: Any) -> None:
        data.y_hat = check_nuisance(y_hat, "y_hat", data.n, outcome=data.y)
        data.t_hat = check_nuisance(t_hat, "t_hat", data.n, probability=self.treatment == "binary")

    def n_seeds(self, data: FitData) -> int:
        return self.n_nuisance_seeds

    def grow(
        self, data: FitData, params: Dict[str, Any], seeds: Sequence[int], options: Dict[str, Any], n_threads: int
    ) -> Dict[str, Any]:
        assert data.t is not None
        forest, rows, nuisance = grow_causal(
            data.X,
            data.t,
            data.y,
            params,
            seeds,
            n_threads=n_threads,
            first_tree=data.first_tree,
            nuisance_first=data.nuisance_first,
            weight=data.weight,
            codes=data.codes,
            y_hat=data.y_hat,
            t_hat=data.t_hat,
            lazy_variance=True,
        )
        models: list = [None, None]
        for k, grown in enumerate(nuisance):
            if grown is not None:
                models[k] = nuisance_model(
                    data.X, data.names, grown[0], grown[1], params, data.scale if k == 0 else data.t_scale
                )
        # The training rows' variances wait for their first use (see _rows_with_variance).
        record = CausalRecord(
            models[0],
            models[1],
            (data.y_hat is not None, data.t_hat is not None),
            seeds[3] if len(seeds) > 3 else None,
            v_first=data.nuisance_first,
        )
        return {
            "_forest": forest,
            "_kind_state": record,
            "_X": data.X,
            "_rows": rows,
            "_sample_weight": data.weight,
            "_groups": data.codes,
            "_oob_variance_args": variance_plan(options, seeds[2], data.first_tree),
        }

    def warn(self, est: Any) -> None:
        rows = est._training_rows()
        _overlap.warn_no_overlap(rows.t_hat)
        warn_nan_effects(rows.tau, "training rows")

    def restore(self, state: Dict[str, Any], version: int) -> None:
        from .._state import restore_rows

        restore_rows(state)

    def scores(self, est: Any, contrast: Any) -> np.ndarray:
        return _doubly_robust.aipw_scores(*est._nuisance(), t_hat_pair=est._t_hat_pair())

    def ratio_terms(self, est: Any, contrast: Any, target: str, trim: Any = None) -> TargetTerms:
        # The doubly robust terms of each target, trimmed with their weights and clusters.
        weight, codes = est._row_design()
        y, t, y_hat, t_hat, tau = est._nuisance()
        return target_terms(y, t, y_hat, t_hat, tau, target, trim, weight, codes, t_hat_pair=est._t_hat_pair())

    def average(self, est: Any, contrast: Any, target: str, trim: Any) -> Dict[str, Any]:
        # The one ratio estimator over the terms a Dask forest sums partition by partition.
        terms = self.ratio_terms(est, contrast, target, trim)
        n = int(terms.a.shape[0])
        _overlap.warn_extremes(terms.n_extreme, n, target=target)
        estimate, stderr = _estimators.ratio_estimate(terms.a, terms.b, terms.weight, terms.clusters)
        return {"target": target, "estimate": estimate, "stderr": stderr, "n": n, "n_trimmed": terms.n_trimmed}

    def rewards(self, est: Any) -> np.ndarray:
        return _doubly_robust.arm_scores(*est._nuisance(), t_hat_pair=est._t_hat_pair())


class CausalContinuous(Causal):
    """A real-valued treatment: the effect is the local slope dE[y | x, T]/dT."""

    name = "causal_continuous"
    without_arms = "a continuous treatment"
    targets = ("all",)
    supports = frozenset({"refute"})
    charts = ALL_CHARTS - {"sensitivity", "targeting"}
    reduced_targets = ("all",)
    treatment = "continuous"
    selected_by = {"treatment": "continuous"}
    # Var(T | x) at the rows: a Dask forest's gathered record joins the partitions' own.
    per_row = ("t_var",)
    real_inputs = {"T": "per_unit"}
    # The fourth seed grows the forest of Var(T | x): it serves only the average
    # partial effect, so it is grown on first use (see treatment_variance).
    n_nuisance_seeds = 4

    def warn(self, est: Any) -> None:
        warn_nan_effects(est._training_rows().tau, "training rows")

    def t_hat(self, est: Any) -> np.ndarray:
        return est._training_rows().t_hat * float(est.__dict__.get("_t_scale", 1.0))

    def result_labels(self, est: Any, contrast: Any) -> Dict[str, Any]:
        return {"treatment": "continuous"}

    def scores(self, est: Any, contrast: Any) -> np.ndarray:
        y, t, y_hat, t_hat, tau = est._training_rows().columns()
        return partial_effect_scores(y, t, y_hat, t_hat, tau, treatment_variance(est), est._t_hat_pair())

    def ratio_terms(self, est: Any, contrast: Any, target: str, trim: Any = None) -> TargetTerms:
        check_armless_target(self.without_arms or "", target, trim)
        return KindSpec.ratio_terms(self, est, contrast, target)

    def average(self, est: Any, contrast: Any, target: str, trim: Any) -> Dict[str, Any]:
        check_armless_target(self.without_arms or "", target, trim)
        warn_dose_decided(treatment_variance(est), est._training_rows().t, est.__dict__.get("_sample_weight"))
        return armless_average(est, self, target, trim)


# Var(T | x) below this share of Var(T) means X nearly decides the dose at that row; the
# warning needs that at DECIDED_SHARE of the rows (a dose of first-stage R^2 0.99 has about a
# third of its rows there, its average partial effect 1.6 +- 0.2 for a truth of 2; one of R^2 0.9, none).
DECIDED_VARIANCE = 0.01
DECIDED_SHARE = 0.1


def warn_dose_decided(t_var: np.ndarray, t: np.ndarray, weight: Optional[np.ndarray]) -> int:
    """Warn when Var(T | x) is tiny against Var(T) at many rows: the dose's overlap, as propensities near 0 or 1.

    The average partial effect weights each row by (T - E[T|x]) / Var(T | x);
    where X nearly decides T, the slope there rests on tiny variations of T
    and those weights explode. Returns the count of such rows.
    """
    mean = weighted_mean(t, weight)
    total = weighted_mean((t - mean) ** 2, weight)
    decided = t_var < DECIDED_VARIANCE * total
    count = int(np.count_nonzero(decided))
    if count >= DECIDED_SHARE * t.shape[0]:
        _warnings.warn(
            f"the estimated variance of T given X is below {DECIDED_VARIANCE} of T's variance at {count} of "
            f"{t.shape[0]} rows: X (nearly) decides the dose there, so the effect of its level rests on tiny "
            "variations of T, and the average partial effect and its interval are unreliable. Fit on fewer "
            "covariates (leave out those that decide the dose)",
            UserWarning,
        )
    return count


def treatment_variance(est: Any) -> np.ndarray:
    """Var(T | x) at the training rows of a real-valued treatment, grown on first use.

    Only the average partial effect reads it, so ``fit`` leaves it to the first
    call that does; the forest is then grown from the seed ``fit`` drew, and the
    answer is the one an eager fit would give.
    """
    est._check_fitted()
    record = est._kind_state
    if record.t_var is not None:
        return record.t_var
    params = est._fitted_params
    arr = est._training_X()
    grown, t_var = grow_treatment_variance(
        arr,
        est._training_rows(),
        params,
        record.v_seed,
        n_threads=resolve_n_jobs(params["n_jobs"]),
        weight=est.__dict__.get("_sample_weight"),
        codes=est.__dict__.get("_groups"),
        first_tree=record.v_first,
    )
    t_scale = float(est.__dict__.get("_t_scale", 1.0))
    model = (
        None
        if grown is None
        else nuisance_model(arr, getattr(est, "feature_names_in_", None), grown[0], grown[1], params, t_scale * t_scale)
    )
    record.t_var, record.v_model = t_var, model
    return t_var


register(Causal())
register(CausalContinuous())

__all__ = [
    "Causal",
    "CausalContinuous",
    "grow_causal",
    "treatment_variance",
    "warn_nan_effects",
    "check_armless_target",
    "armless_average",
]
