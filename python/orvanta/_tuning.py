"""R-loss scores of the forests (survival curves: the Brier score) and the search that tunes their settings."""

from __future__ import annotations

import sys
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ._inputs import check_arm_counts, check_arms
from ._kinds import kind as kind_spec
from ._nuisance import engine
from ._params import TUNABLE, engine_options
from ._rows import engine_rows
from ._survival import on_grid
from ._validation import check_1d, check_lengths, engine_seeds, resolve_n_jobs

# Trees the search grows per setting, as two halves (each rounded up to a multiple of ci_group_size).
TUNE_TREES = 50
# Settings tried at most and at least, whatever the budget says.
MAX_CANDIDATES = 40
MIN_CANDIDATES = 4
# The candidates' tree work (trees times max_samples), as a share of the untuned
# fit's causal trees; with the first small fit and the untuned fit's nuisance forests
# on top, a tuned fit takes two to three times an untuned one (bench/tuning.py).
BUDGET = 1.0
# A survival forest's candidates are scored by their out-of-bag curves, which take about as long
# as growing their trees, and its untuned fit grows no nuisance forests to hide the search in: its
# candidates get this share of the budget, which keeps a tuned fit within three untuned ones from
# 2,000 rows on (bench: 2.97x at 2,000 rows and 500 trees, 1.4x at 5 x 10^4).
SURVIVAL_BUDGET = 0.35
# Whether the loss drops the small forests' own noise (see search).
CORRECT_NOISE = True
# Standard errors by which a candidate must beat the given setting (see clearly_better).
MARGIN = 2.0
# The primes of the Halton sequence, one per tunable setting.
_PRIMES = (2, 3, 5, 7)


# ---------------------------------------------------------------------------- losses


def _weighted_mean(values: np.ndarray, weight: Optional[np.ndarray]) -> float:
    keep = np.isfinite(values) if values.ndim == 1 else np.isfinite(values).all(axis=1)
    if weight is not None:
        keep &= weight > 0
    if not keep.any():
        return float("nan")
    if weight is None:
        return float(np.mean(values[keep]))
    return float(np.sum(weight[keep] * values[keep]) / np.sum(weight[keep]))


def r_residuals(kind: str, rows: Any, record: Any, weight: Optional[np.ndarray]) -> Tuple[np.ndarray, np.ndarray]:
    """(outcome residual, treatment residual) of the R-loss for the training rows of a kind.

    The treatment residual is one column per effect: T - e(x) for one effect,
    the arms' indicators minus their propensities for several arms, and for an
    instrument the instrumented part of T's residual, beta (Z - E[Z | x]), with
    beta the least-squares slope of T's residual on Z's over the rows (a global
    first stage). Under a first stage that is linear in Z, E[y - m | Z, x] is
    then tau(x) beta (Z - E[Z | x]), so the loss is smallest at the true effect
    even though T itself is confounded.
    """
    y_res = rows.y - rows.y_hat
    if kind == "multi_arm":
        index = rows.t.astype(np.int64)
        rest = [j for j in range(record.arms.shape[0]) if j != record.reference_index]
        taken = (index[:, None] == np.asarray(rest)[None, :]).astype(np.float64)
        return y_res, taken - rows.t_hat
    t_res = rows.t - rows.t_hat
    if kind == "instrumental":
        t_res = first_stage_slope(rows, record, weight) * (record.z - record.z_hat)
    return y_res, t_res[:, None]


def first_stage_slope(rows: Any, record: Any, weight: Optional[np.ndarray]) -> float:
    """The least-squares slope of T's residual on Z's over an instrumental forest's training rows
    (weighted by ``weight``), in the engine's units of T per unit of Z; 0 for a constant Z residual."""
    t_res = rows.t - rows.t_hat
    z_res = record.z - record.z_hat
    w = np.ones_like(z_res) if weight is None else weight
    denominator = float(np.sum(w * z_res * z_res))
    return float(np.sum(w * z_res * t_res)) / denominator if denominator > 0 else 0.0


def row_losses(y_res: np.ndarray, t_res: np.ndarray, tau: np.ndarray) -> np.ndarray:
    """[(y - m) - (T - e) . tau]^2 per row (NaN where the forest has no estimate)."""
    tau2 = tau.reshape(tau.shape[0], -1)
    return (y_res - np.sum(t_res * tau2, axis=1)) ** 2


def r_loss(y_res: np.ndarray, t_res: np.ndarray, tau: np.ndarray, weight: Optional[np.ndarray]) -> float:
    """mean [(y - m) - (T - e) . tau]^2 over the rows with an estimate, weighted when ``weight`` is given."""
    return _weighted_mean(row_losses(y_res, t_res, tau), weight)


def clearly_better(candidate: np.ndarray, given: np.ndarray, weight: Optional[np.ndarray]) -> bool:
    """Whether a candidate's per-row losses beat the given setting's by more than their paired noise.

    The mean paired difference must fall below minus ``MARGIN`` standard errors:
    the small forests' losses are noisy, and the least of forty noisy losses is
    lower than its setting deserves, so a setting is changed only for a clear gain.
    """
    d = candidate - given
    keep = np.isfinite(d)
    if weight is not None:
        keep &= weight > 0
    if keep.sum() < 2:
        return False
    w = np.ones(int(keep.sum())) if weight is None else weight[keep]
    d = d[keep]
    mean = float(np.sum(w * d) / np.sum(w))
    n_eff = float(np.sum(w) ** 2 / np.sum(w * w))
    se = float(np.sqrt(np.sum(w * (d - mean) ** 2) / np.sum(w) / n_eff))
    return mean < -MARGIN * se


def held_out_loss(est: Any, X: Any, T: Any, y: Any, sample_weight: Any, Z: Any = None) -> float:
    """The R-loss of a fitted causal forest on other rows, with its nuisance models there.

    m(x) and e(x) are the forest's outcome and treatment models (with the
    outcome's linear trend added back, see ``outcome_line``);
    without ``orthogonalize`` they are the training rows' constant means. For
    several arms e(x) is the vector of the arms' propensities; for an
    instrument the treatment residual is beta (Z - E[Z | x]), with the
    instrument's model E[Z | x] and beta the training rows' first-stage slope.
    """
    from ._inputs import check_training_rows

    kind = est._kind_name()
    if kind not in ("causal", "causal_continuous", "multi_arm", "instrumental"):
        raise ValueError(
            f"score() on other rows needs the forest's nuisance models there, which a "
            f"{type(est).__name__} does not keep; call score() with no arguments for the "
            "out-of-bag loss on the training rows"
        )
    record, rows = est._kind_state, est._training_rows()
    params = est._fitted_params
    if kind in ("causal", "causal_continuous"):
        if any(record.nuisance_given):
            raise _given_refused()
        _check_kept(est, record.y_model is not None)
        arr, t, yv, _ = check_training_rows(X, T, y, params.get("treatment", "binary"), params["missing"])
        est._convert_X(X)  # the fitted columns, by name and count
        e = np.full(arr.shape[0], float(rows.t_hat[0])) if record.y_model is None else record.t_model.predict(arr)
        t_res = (t - e)[:, None]
    else:
        arr = est._convert_X(X)
        yv = check_1d(y, "y")
        if kind == "multi_arm":
            index = _arm_index(est, T)
            check_lengths(arr.shape[0], T=index.shape[0], y=yv.shape[0])
            if any(record.nuisance_given or ()):
                raise _given_refused()
            _check_kept(est, record.y_model is not None and bool(record.t_models or record.t_forest is not None))
            from ._kinds.multi_arm import held_out_propensities, others

            taken = (index[:, None] == np.asarray(others(est))[None, :]).astype(np.float64)
            t_res = taken - held_out_propensities(est, arr)
        else:
            t = check_1d(T, "T")
            z = check_1d(Z, "Z")
            check_lengths(arr.shape[0], T=t.shape[0], y=yv.shape[0], Z=z.shape[0])
            _check_kept(est, record.y_model is not None and record.z_model is not None)
            z_scale = float(est.__dict__.get("_z_scale", 1.0))
            if record.z_model is None:
                z_hat = np.full(arr.shape[0], float(record.z_hat[0]) * z_scale)
            else:
                z_hat = record.z_model.predict(arr) * z_scale
            # The slope is the training rows' (in the engine's units, brought to the caller's),
            # so that the loss on other rows estimates the out-of-bag loss's population value.
            slope = first_stage_slope(rows, record, est.__dict__.get("_sample_weight"))
            slope *= float(est.__dict__.get("_t_scale", 1.0)) / z_scale
            t_res = (slope * (z - z_hat))[:, None]
    m = _outcome_at(est, arr)
    weight = None if sample_weight is None else check_1d(sample_weight, "sample_weight")
    if weight is not None and weight.shape[0] != arr.shape[0]:
        raise ValueError(f"sample_weight has {weight.shape[0]} rows, X has {arr.shape[0]}")
    tau = est._predict_rows(arr)
    return r_loss(yv - m, t_res, tau, weight)


def _given_refused() -> ValueError:
    return ValueError(
        "score() on other rows needs the forest's own nuisance models, but this forest "
        "was fitted with y_hat or t_hat given; call score() with no arguments"
    )


def _check_kept(est: Any, kept: bool) -> None:
    """Refuse other rows for a forest that keeps no nuisance models for them (older pickles, Dask)."""
    record = est._kind_state
    older = getattr(record, "nuisance_given", ()) is None
    if older or (est._param("orthogonalize") and not kept):
        where = (
            f"was taken from a Dask{type(est).__name__}, whose row partitions each fitted their own nuisance models"
            if est.__dict__.get("_from_cluster")
            else "was pickled by an older version of orvanta, which did not keep the nuisance models for new rows"
        )
        raise ValueError(
            f"score() on other rows needs the forest's nuisance models at them, but this forest {where}; "
            "call score() with no arguments for the out-of-bag loss on the training rows, or refit"
        )


def _arm_index(est: Any, T: Any) -> np.ndarray:
    """Each row's arm in ``T`` as an index into the forest's ``arms_``; an arm it was not fitted on is refused."""
    from ._inputs import check_arm_labels, find_label, plain

    labels, index = check_arm_labels(T, "T")
    position = np.empty(labels.shape[0], dtype=np.int64)
    for i, label in enumerate(labels):
        j = find_label(est.arms_, label)
        if j is None:
            fitted = ", ".join(repr(plain(a)) for a in est.arms_)
            raise ValueError(
                f"T holds the arm {plain(label)!r}, which the forest was not fitted on; its arms are {fitted}"
            )
        position[i] = j
    return position[index]


def _outcome_at(est: Any, X: np.ndarray) -> np.ndarray:
    """m(x) at the checked rows ``X`` in the units of y: the outcome model, with its linear trend when it
    learned what the line left; without ``orthogonalize`` (no model), the training rows' mean."""
    rows, record = est._training_rows(), est._kind_state
    scale = float(est.__dict__.get("_y_scale", 1.0))
    if record.y_model is None:
        return np.full(X.shape[0], float(rows.y_hat[0]) * scale)
    m = record.y_model.predict(X)
    if est._fitted_params.get("outcome_trend") == "linear":
        line = outcome_line(est)
        if line is None:
            raise ValueError(
                "score() on other rows adds back the outcome's linear trend, which is fitted on the training "
                "covariates, and this forest does not keep them (it was taken from a cluster, or pickled by "
                "an older version of orvanta); call score() with no arguments, or fit with outcome_trend=None"
            )
        m = m + _line_design(X, line[0]) @ line[1] * scale
    return m


def outcome_line(est: Any) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """(centre, coefficients) of the outcome's linear trend at new rows, in the engine's units of y.

    The outcome model learned what an ordinary least-squares line of y on X
    left; the line through the training rows' fitted trend gives it at other
    rows (a missing value at its column's mean). From the training covariates
    while the forest keeps them, else as a pickle kept it (``_outcome_line``,
    written by ``__getstate__``); None when neither is there.
    """
    from ._trend import linear_trend

    train = est.__dict__.get("_X")
    if train is None:
        return est.__dict__.get("_outcome_line")
    rows = est._training_rows()
    fitted = rows.y - linear_trend(train, rows.y, est.__dict__.get("_sample_weight"))[1]
    present = ~np.isnan(train)
    counts = present.sum(axis=0)
    sums = np.where(present, train, 0.0).sum(axis=0)
    center = np.divide(sums, counts, out=np.zeros(train.shape[1]), where=counts > 0)
    beta = np.linalg.lstsq(_line_design(train, center), fitted, rcond=None)[0]
    return center, beta


def _line_design(X: np.ndarray, center: np.ndarray) -> np.ndarray:
    """[1, X - centre], a missing value at its column's centre."""
    return np.column_stack([np.ones(X.shape[0]), np.where(np.isnan(X), center, X) - center])


def training_loss(est: Any) -> float:
    """The out-of-bag R-loss of a fitted causal forest on its training rows, in the units of y squared."""
    rows = est._training_rows()
    weight = est.__dict__.get("_sample_weight")
    y_res, t_res = r_residuals(est._kind_name(), rows, est._kind_state, weight)
    tau = rows.effect_oob()
    scale = float(est.__dict__.get("_y_scale", 1.0))
    return r_loss(y_res, t_res, tau, weight) * scale * scale


# ---------------------------------------------------------------------------- survival curves

# Quantile levels of the event times at which a survival forest's curves are scored.
BRIER_LEVELS = np.linspace(0.05, 0.9, 18)


def _step_at(distinct: np.ndarray, values: np.ndarray, t: np.ndarray, side: str) -> np.ndarray:
    """A right-continuous step function (``values`` from each of ``distinct`` on, 1 before) at ``t``,
    or its left limit there with ``side="left"``."""
    index = np.searchsorted(distinct, t, side="right" if side == "right" else "left") - 1
    return np.where(index >= 0, values[np.maximum(index, 0)], 1.0)


def brier_terms(
    time: np.ndarray, event: np.ndarray, weight: Optional[np.ndarray]
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The times, targets and inverse-censoring weights of the integrated Brier score (Graf et al., 1999).

    At each time t of the grid (``BRIER_LEVELS`` quantiles of the event
    times) a row's target is 1{T > t}; its weight is 1 / G(t) while it is
    still followed (T > t), 1 / G(T-) when its event came first, and 0 when it
    was censored at or before t, with G the Kaplan-Meier curve of the
    censoring (events count as still followed at a tie). G is floored at
    0.05, so that the few rows followed longest do not decide the score.
    Returns (grid, targets, weights), the last two of shape (rows, grid).
    """
    grid = np.unique(np.quantile(time[event == 1], BRIER_LEVELS))
    w = np.ones_like(time) if weight is None else weight
    distinct, index = np.unique(time, return_inverse=True)
    censored = np.bincount(index, weights=w * (event == 0), minlength=distinct.size)
    at_risk = np.cumsum(np.bincount(index, weights=w, minlength=distinct.size)[::-1])[::-1]
    ratio = np.divide(censored, at_risk, out=np.zeros_like(censored), where=at_risk > 0)
    G = np.cumprod(1.0 - ratio)
    followed = time[:, None] > grid[None, :]
    seen = (event == 1)[:, None] & ~followed
    at_grid = np.maximum(_step_at(distinct, G, grid, "right"), 0.05)
    at_event = np.maximum(_step_at(distinct, G, time, "left"), 0.05)
    weights = np.where(followed, 1.0 / at_grid[None, :], np.where(seen, 1.0 / at_event[:, None], 0.0))
    return grid, followed.astype(np.float64), weights


def brier_rows(curves: np.ndarray, targets: np.ndarray, weights: np.ndarray) -> np.ndarray:
    """Each row's weighted squared error of its curve against its targets, averaged over the grid (NaN: no curve)."""
    return np.mean(weights * (curves - targets) ** 2, axis=1)


def _survival_oob(
    record: Any,
    X: np.ndarray,
    rows_args: Dict[str, Any],
    options: Dict[str, Any],
    seed: int,
    grid: np.ndarray,
    coarse: np.ndarray,
) -> np.ndarray:
    """The out-of-bag curves at ``grid`` of one candidate survival forest on the training rows.

    The forest grows on the rows' own times; its curves are read with each time moved up to the
    grid point at or above it (``coarse``), so that the engine adds up a few distinct times instead
    of sorting every row's (the curves at the grid points move only where censorings fall between
    events of one step: alike for every candidate).
    """
    from ._kinds.survival import curves, grow_survival

    forest, plan = grow_survival(X, record.time, record.event, seed, options, rows_args, 0, "tuning")
    return curves(
        forest, X, coarse, record.event, record.weight, grid, options["n_threads"], "split", plan, record.groups
    )


# ---------------------------------------------------------------------------- the search


def tunable(est: Any) -> Tuple[str, ...]:
    """The settings this forest's kind takes among the tunable ones."""
    names = set(type(est)._get_param_names())
    return tuple(name for name in TUNABLE if name in names)


def tuned_names(est: Any) -> Tuple[str, ...]:
    """The settings ``est.tune`` asks for, refused when the forest does not take one."""
    available = tunable(est)
    if est.tune == "all":
        return available
    missing = [name for name in est.tune if name not in available]
    if missing:
        raise ValueError(
            f"tune names {missing}, which {type(est).__name__} does not take; it can tune {list(available)}"
        )
    return tuple(name for name in available if name in est.tune)


def _halton(index: int, base: int) -> float:
    result, f = 0.0, 1.0
    while index > 0:
        f /= base
        result += f * (index % base)
        index //= base
    return result


def candidates(
    names: Sequence[str],
    n_rows: int,
    n_features: int,
    ci_group_size: int,
    max_samples_cap: float,
    count: int,
    rng: np.random.Generator,
) -> List[Dict[str, Any]]:
    """``count`` settings of ``names`` from a randomly shifted Halton sequence (quasi-random, evenly spread).

    Leaves run from 1 to 64 rows on a log scale (at most n_rows / 20), samples
    from 5% to ``max_samples_cap`` of the rows, candidate columns from 1 to p,
    and the honest split share from 0.5 to 0.8.
    """
    shift = rng.uniform(size=len(names))
    top_leaf = max(2.0, min(64.0, n_rows / 20.0))
    out = []
    for i in range(1, count + 1):
        point: Dict[str, Any] = {}
        for k, name in enumerate(names):
            u = (_halton(i, _PRIMES[k]) + shift[k]) % 1.0
            if name == "min_samples_leaf":
                point[name] = int(round(2.0 ** (u * np.log2(top_leaf))))
            elif name == "max_samples":
                point[name] = float(round(0.05 + u * (max_samples_cap - 0.05), 4))
            elif name == "max_features":
                point[name] = int(min(n_features, 1 + int(u * n_features)))
            else:
                point[name] = float(round(0.5 + 0.3 * u, 4))
        out.append(point)
    return out


def _engine_fits(
    kind: str,
    est: Any,
    X: np.ndarray,
    y: np.ndarray,
    rows_args: Dict[str, Any],
    options: Dict[str, Any],
    seeds: Sequence[int],
) -> List[np.ndarray]:
    """The out-of-bag estimates of candidate forests, one per seed, grown on the residuals the small
    forest kept, in one engine call (their trees share the threads without a tail)."""
    common = dict(X=X, oob=True, **options, **rows_args)
    if kind == "regression":
        calls = [dict(common, kind="regression", y=y, seed=seed) for seed in seeds]
        return [np.asarray(out[1], dtype=np.float64) for out in engine().fit_many(calls)]
    rows, record = est._training_rows(), est._kind_state
    common.update(y=rows.y - rows.y_hat, oob_variance=False)
    # The fit's own check that each arm can fill the leaves: a setting that fails it is skipped.
    if kind in ("causal", "causal_survival"):
        check_arms(rows.t, options)
    elif kind == "multi_arm":
        counts = np.bincount(rows.t.astype(np.int64), minlength=record.arms.shape[0])
        check_arm_counts(rows.t.shape[0], [(f"arm {j}", int(c)) for j, c in enumerate(counts)], options)
    if kind in ("causal", "causal_survival"):
        # A causal survival forest's rows hold its censoring-corrected outcomes: the causal moment on them.
        common.update(w=rows.t - rows.t_hat, arm=rows.t)
    elif kind == "causal_continuous":
        common.update(w=rows.t - rows.t_hat)
    elif kind == "instrumental":
        common.update(w=rows.t - rows.t_hat, z=record.z - record.z_hat)
    else:
        index = rows.t.astype(np.int64)
        rest = [j for j in range(record.arms.shape[0]) if j != record.reference_index]
        taken = index[:, None] == np.asarray(rest)[None, :]
        labels = np.zeros(index.shape[0])
        for c, j in enumerate(rest):
            labels[index == j] = c + 1.0
        common.update(w=taken - rows.t_hat, arm=labels)
    calls = [dict(common, kind=kind, seed=seed) for seed in seeds]
    return [np.asarray(out[1], dtype=np.float64) for out in engine().fit_many(calls)]


def _say(verbose: bool, text: str) -> None:
    if verbose:
        print(f"tuning: {text}", file=sys.stderr, flush=True)


def search(
    est: Any, fit_small: Any, X_raw: Any, y_raw: Any, sample_weight: Any = None, groups: Any = None
) -> Tuple[Dict[str, Any], List[Tuple[Dict[str, Any], float]]]:
    """The settings of ``est.tune`` with the least out-of-bag loss, and every (setting, loss) tried.

    ``fit_small(params, random_state)`` fits a forest of the estimator's class
    with ``params`` on the caller's data: one fit of ``TUNE_TREES`` trees with
    the caller's settings grows the nuisance estimates (once); every setting,
    the caller's first, then grows only its two half forests on those
    residuals. A setting replaces the caller's only when it is clearly better
    (see ``clearly_better``).
    """
    names = tuned_names(est)
    params = est.get_params()
    kind = est._kind_name(params)
    verbose = bool(params.get("verbose"))
    group = int(params.get("ci_group_size", 1)) if "ci_group_size" in params else 1
    trees = group * -(-TUNE_TREES // group)
    small_seed, shift_seed, *tree_seeds = engine_seeds(params["random_state"], 4 + 2 * MAX_CANDIDATES)
    base_params = {**params, "n_estimators": trees, "tune": None, "verbose": 0}
    small = fit_small(base_params, small_seed)
    if kind == "regression":
        # A regression forest keeps neither its rows nor their weights: they are read again.
        from ._rows import check_groups, check_sample_weight

        X = small._convert_X(X_raw)
        weight = check_sample_weight(sample_weight, X.shape[0])
        codes = check_groups(groups, X.shape[0])
    elif kind == "survival":
        record = small._record()
        X, weight, codes = record.X, record.weight, record.groups
    else:
        X, weight, codes = small._X, small.__dict__.get("_sample_weight"), small.__dict__.get("_groups")
    rows_args = engine_rows(weight, codes)
    n, p = X.shape
    if kind == "regression":
        y = checked_y(y_raw) / float(small.__dict__.get("_y_scale", 1.0))
    elif kind == "survival":
        y = None
        grid, targets, brier_weights = brier_terms(record.time, record.event, weight)
        coarse = on_grid(record.time, grid)
    else:
        y = None
        y_res, t_res = r_residuals(kind, small._training_rows(), small._kind_state, weight)
    own = {name: params[name] for name in names}
    rng = np.random.default_rng(shift_seed)
    points = [own, *candidates(names, n, p, group, 0.5, MAX_CANDIDATES, rng)]
    fraction = float(params["max_samples"])
    budget = BUDGET * float(params["n_estimators"]) * fraction * (SURVIVAL_BUDGET if kind == "survival" else 1.0)
    # The small forests' estimates carry the noise of few trees, which the full
    # forest mostly averages away; left in, it would favour settings that smooth
    # more (larger leaves) than the full forest needs. Each setting grows two
    # half forests: half their squared difference estimates that noise per row,
    # and the loss keeps only the share a forest of n_estimators trees would have.
    half = group * -(-(trees // 2) // group)
    keep_noise = min(1.0, 2.0 * half / float(params["n_estimators"])) if CORRECT_NOISE else 1.0
    spent = 0.0
    fixed = dict(kind_spec(kind).fixed)
    n_threads = resolve_n_jobs(params["n_jobs"])
    tried: List[Tuple[Dict[str, Any], float]] = []
    better: List[int] = []
    given_rows: Optional[np.ndarray] = None
    # X binned once for every setting's forests: the bins depend on X and its
    # categorical columns alone, which no setting changes.
    binned = None
    _say(verbose, f"{2 * half} trees per setting (two halves); the given setting first")
    for k, point in enumerate(points):
        cost = 2 * half * float(point.get("max_samples", fraction))
        if k > MIN_CANDIDATES and spent + cost > budget:
            break
        spent += cost
        setting = {**fixed, **params, **point, "n_estimators": half}
        try:
            options = engine_options(setting, p)
            options["n_threads"] = n_threads
            if kind == "survival":
                a, b = (
                    _survival_oob(record, X, rows_args, options, tree_seeds[2 * k + j], grid, coarse) for j in (0, 1)
                )
            else:
                if binned is None:
                    binned = engine().bin_features(X, categorical=options.get("categorical"), n_threads=n_threads)
                options["binned"] = binned
                a, b = _engine_fits(
                    kind,
                    small,
                    X,
                    y if y is not None else np.empty(0),
                    rows_args,
                    options,
                    tree_seeds[2 * k : 2 * k + 2],
                )
        except ValueError as exc:  # a setting the data cannot hold (leaves larger than an arm)
            _say(verbose, f"{k} {point}: not possible here ({exc})")
            if k == 0:
                raise
            continue
        tau, noise = (a + b) / 2.0, (a - b) / 2.0
        if kind == "regression":
            per_row = (y - tau) ** 2 - (1.0 - keep_noise) * noise**2
        elif kind == "survival":
            # The curves' noise is dropped as the effects' is: the Brier score is a weighted square too.
            zero = np.zeros_like(targets)
            per_row = brier_rows(tau, targets, brier_weights) - (1.0 - keep_noise) * brier_rows(
                noise, zero, brier_weights
            )
        else:
            per_row = row_losses(y_res, t_res, tau) - (1.0 - keep_noise) * row_losses(
                np.zeros_like(y_res), t_res, noise
            )
        loss = _weighted_mean(per_row, weight)
        tried.append((point, loss))
        if given_rows is None:
            given_rows = per_row
            _say(verbose, f"the given setting {point}: loss {loss:.6g}")
            continue
        clear = bool(np.isfinite(loss)) and clearly_better(per_row, given_rows, weight)
        if clear:
            better.append(len(tried) - 1)
        _say(verbose, f"{k} {point}: loss {loss:.6g}{' (clearly better)' if clear else ''}")
    best = own if not better else tried[min(better, key=lambda i: tried[i][1])][0]
    _say(verbose, f"chose {best}" + ("" if better else " (the given setting: no other was clearly better)"))
    return dict(best), tried


def checked_y(y: Any) -> np.ndarray:
    """The outcome as the regression forest's fit read it."""
    return np.asarray(check_1d(y, "y"), dtype=np.float64)


__all__ = [
    "cross_val_score",
    "held_out_loss",
    "brier_terms",
    "r_loss",
    "r_residuals",
    "training_loss",
    "search",
    "candidates",
    "tuned_names",
    "TUNE_TREES",
]


# ---------------------------------------------------------------------------- cross-validation


def _rows_of(v: Any, index: np.ndarray) -> Any:
    if v is None:
        return None
    if hasattr(v, "iloc"):
        return v.iloc[index]
    return np.asarray(v)[index]


def cross_val_score(
    estimator: Any,
    X: Any,
    T: Any,
    y: Any,
    *,
    cv: int = 5,
    sample_weight: Any = None,
    random_state: Optional[int] = None,
    Z: Any = None,
) -> np.ndarray:
    """Held-out scores of a causal forest's settings over ``cv`` folds of the rows.

    scikit-learn's search classes pass only (X, y) to ``fit``; this is the loop
    they would run for a causal forest: for each fold, a forest with
    ``estimator``'s parameters is fitted on the other folds and scored on the
    fold (``score(X, T, y)``, minus the R-loss with the fold's nuisance
    estimates from the forest's own models). The larger the mean score, the
    better the settings.

    Parameters
    ----------
    estimator : CausalForest, MultiArmCausalForest or InstrumentalForest
        Its parameters are used; it is not fitted.
    X, T, y : array-like
        The rows; a pandas DataFrame or Series is split with ``iloc``. For a
        :class:`MultiArmCausalForest`, T holds the arm labels: every fold's
        arms must be among those of the other folds (shuffle the rows with
        ``random_state`` when they are sorted by arm).
    cv : int, default=5
        Folds, at least 2.
    sample_weight : array-like, optional
        Row weights, for the fits and the scores.
    random_state : int or None
        Shuffles the rows into folds; None keeps their order (consecutive folds).
    Z : array-like, optional
        The instrument of an :class:`InstrumentalForest` (required for one,
        refused for the others): split with the rows, for ``fit(X, T, y, Z)``
        and ``score(X, T, y, Z)``.

    Returns
    -------
    numpy.ndarray of shape (cv,)
        Each fold's score (larger is better).

    Examples
    --------
    >>> import numpy as np, orvanta
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(600, 3)); T = (rng.uniform(size=600) < 0.5).astype(float)
    >>> y = X[:, 0] + T * (1 + X[:, 1]) + rng.normal(size=600)
    >>> mean = {}
    >>> for leaf in (5, 20):
    ...     est = orvanta.CausalForest(50, min_samples_leaf=leaf, random_state=0)
    ...     mean[leaf] = orvanta.cross_val_score(est, X, T, y, cv=3, random_state=0).mean()
    >>> best = max(mean, key=mean.get)  # the leaf size of the larger mean score
    """
    if isinstance(cv, bool) or not isinstance(cv, (int, np.integer)) or cv < 2:
        raise ValueError(f"cv must be an integer of at least 2, got {cv!r}")
    instrumental = estimator._kind_name(estimator.get_params()) == "instrumental"
    if instrumental and Z is None:
        raise ValueError(f"Z is required: a {type(estimator).__name__} is fitted and scored with its instrument")
    if not instrumental and Z is not None:
        raise ValueError(f"Z is the instrument of an InstrumentalForest; a {type(estimator).__name__} takes none")
    n = len(y)
    if n < cv:
        raise ValueError(f"cv={cv} folds need at least {cv} rows, got {n}")
    if Z is not None and len(Z) != n:
        raise ValueError(f"Z has {len(Z)} rows, y has {n}")
    order = np.arange(n) if random_state is None else np.random.default_rng(random_state).permutation(n)
    folds = np.array_split(order, int(cv))
    scores = []
    for k in range(int(cv)):
        test = np.sort(folds[k])
        train = np.sort(np.concatenate([folds[j] for j in range(int(cv)) if j != k]))
        est = type(estimator)(**estimator.get_params())
        fit_rows = [_rows_of(v, train) for v in (X, T, y)]
        test_rows = [_rows_of(v, test) for v in (X, T, y)]
        if instrumental:
            fit_rows.append(_rows_of(Z, train))
            test_rows.append(_rows_of(Z, test))
        est.fit(*fit_rows, sample_weight=_rows_of(sample_weight, train))
        scores.append(est.score(*test_rows, sample_weight=_rows_of(sample_weight, test)))
    return np.asarray(scores, dtype=np.float64)
