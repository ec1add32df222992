"""The nuisance forests of a causal fit: outcome, propensity and variance models, grown out of bag."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ._estimators import weighted_mean
from ._params import NUISANCE_FIXED, engine_options, nuisance_params
from ._progress import engine_progress
from ._rows import engine_rows
from ._state import TrainingRows
from ._trend import linear_trend


def engine() -> Any:
    # Imported on first use so that parameter handling works, and the package
    # imports, even in a source tree where the native module is not built.
    from . import _engine

    return _engine


def oob_filled(forest: Any, oob: Any, X: np.ndarray, n_threads: int) -> Tuple[np.ndarray, np.ndarray]:
    """Out-of-bag estimates, the whole forest's for rows no tree left out; and those rows.

    For a forest of several outputs (one column per arm) a row is filled whole.
    """
    out = np.asarray(oob, dtype=np.float64).copy()
    missing = np.asarray(np.isnan(out) if out.ndim == 1 else np.isnan(out).any(axis=1))
    if missing.any():
        # X are the checked training rows: NaN there is what the forest was fit on.
        out[missing] = forest.predict(X[missing], n_threads=n_threads, missing="split")
    return out, missing


def oob_outputs(options: Dict[str, Any], lazy: bool = False) -> Dict[str, bool]:
    """The engine's out-of-bag outputs for a forest of effects: the estimates and, unless
    ``lazy``, their variances (NaN throughout when the trees do not come in groups)."""
    return {"oob": True, "oob_variance": not lazy}


def variance_plan(options: Dict[str, Any], seed: int, first_tree: int = 0) -> Dict[str, Any]:
    """What ``Forest.oob_variance`` needs besides the rows and their clusters to give the
    out-of-bag variances a fit with ``oob_variance=True`` would have given."""
    return {
        "seed": seed,
        "first_tree": first_tree,
        "sample_fraction": options["sample_fraction"],
        "honest": options["honest"],
        "honesty_fraction": options["honesty_fraction"],
        "missing": options["missing"],
    }


def grow_nuisance(
    X: np.ndarray,
    values: np.ndarray,
    seed: int,
    params: Dict[str, Any],
    *,
    n_threads: int,
    rows: Dict[str, Any],
    first_tree: int = 0,
    label: str = "nuisance model",
    halves: bool = False,
    trend: bool = False,
    bounded: bool = True,
    binned: Any = None,
) -> Tuple[Any, Any, np.ndarray, Optional[np.ndarray]]:
    """A causal forest's nuisance regression of ``values`` on X: ``(forest, raw oob, filled oob, pair)``.

    ``rows`` holds the engine's row weights and cluster codes (see ``engine_rows``);
    ``label`` names the forest in progress lines. With ``halves``, ``pair`` is
    the propensity pair of :func:`propensity_pair`, or without ``bounded`` (a
    dose, not a probability) the pair of :func:`dose_pair` (else None). With ``trend``,
    the forest learns the residuals of a linear fit (see ``linear_trend``) and the
    filled estimates add the fit, left out row by row, back; the raw ones do not.
    ``binned`` is X's ``bin_features`` when the fit bins X once for all its forests.
    """
    call, line = nuisance_call(
        X,
        values,
        seed,
        params,
        n_threads=n_threads,
        rows=rows,
        first_tree=first_tree,
        label=label,
        halves=halves,
        trend=trend,
        binned=binned,
    )
    return nuisance_grown(engine().fit(**call), X, n_threads, line, halves, bounded)


def grow_nuisances(
    X: np.ndarray, forests: Sequence[Dict[str, Any]], params: Dict[str, Any], **common: Any
) -> List[Tuple[Any, Any, np.ndarray, Optional[np.ndarray]]]:
    """Several nuisance regressions on X in one engine call: each as ``grow_nuisance`` gives it, bit for bit.

    ``forests`` holds each forest's own arguments of ``grow_nuisance`` (values,
    seed, label, halves, trend, bounded); ``common`` the others (n_threads, rows,
    first_tree, binned). Their trees share the engine's threads, so that none
    waits for the last tree of another.
    """
    calls = [
        nuisance_call(
            X,
            f["values"],
            f["seed"],
            params,
            label=f["label"],
            halves=f.get("halves", False),
            trend=f.get("trend", False),
            **common,
        )
        for f in forests
    ]
    grown = engine().fit_many([call for call, _ in calls])
    return [
        nuisance_grown(out, X, common["n_threads"], line, f.get("halves", False), f.get("bounded", True))
        for out, (_, line), f in zip(grown, calls, forests)
    ]


def nuisance_call(
    X: np.ndarray,
    values: np.ndarray,
    seed: int,
    params: Dict[str, Any],
    *,
    n_threads: int,
    rows: Dict[str, Any],
    first_tree: int = 0,
    label: str = "nuisance model",
    halves: bool = False,
    trend: bool = False,
    binned: Any = None,
) -> Tuple[Dict[str, Any], Any]:
    """The engine's ``fit`` arguments of a nuisance forest, and the linear trend it learns on top of (or None)."""
    options = engine_options({**NUISANCE_FIXED, **nuisance_params(params), **categorical(params)}, X.shape[1])
    options.update(first_tree=first_tree, n_threads=n_threads)
    line = linear_trend(X, values, rows.get("sample_weight")) if trend else None
    target = values if line is None else line[1]
    call = dict(
        kind="regression",
        X=X,
        y=target,
        seed=seed,
        oob=True,
        oob_halves=halves,
        progress=engine_progress(label),
        **options,
        **rows,
    )
    if binned is not None:
        call["binned"] = binned
    return call, line


def nuisance_grown(
    out: Any, X: np.ndarray, n_threads: int, line: Any, halves: bool, bounded: bool
) -> Tuple[Any, Any, np.ndarray, Optional[np.ndarray]]:
    """``grow_nuisance``'s answer from the engine's: the estimates filled, the trend added back, the pair."""
    forest, oob, *rest = out
    filled = oob_filled(forest, oob, X, n_threads)[0]
    split = np.asarray(rest[0], dtype=np.float64) if halves else None
    if line is not None:
        filled = filled + line[0]
        # Each half's estimate is the forest's on top of the same line.
        split = None if split is None else split + line[0][:, None]
    if split is None:
        return forest, oob, filled, None
    return forest, oob, filled, propensity_pair(split, filled) if bounded else dose_pair(split, filled)


def bin_features(X: np.ndarray, params: Dict[str, Any], n_threads: int) -> Any:
    """X binned once for the several forests of one fit (the engine's ``binned``).

    The bins depend on X and its categorical columns alone (not on the rows
    a tree draws, the seeds, the weights or the NaN setting), so every forest
    of the fit on X grows the same trees from them as from its own binning.
    """
    flags = categorical(params).get("_categorical")
    return engine().bin_features(
        X, categorical=None if flags is None else np.asarray(flags, dtype=np.float64), n_threads=n_threads
    )


def grow_propensities(
    X: np.ndarray,
    labels: np.ndarray,
    seed: int,
    params: Dict[str, Any],
    *,
    n_threads: int,
    rows: Dict[str, Any],
    label: str = "treatment model",
    first_tree: int = 0,
    binned: Any = None,
) -> Tuple[np.ndarray, np.ndarray, Any]:
    """P(T = a | x) of the arms a = 1..D besides the reference 0, from one forest for all arms.

    ``labels`` are the engine's arm codes 0..D. The forest takes the nuisance
    forests' settings (``nuisance_params``) and learns the arms' shares jointly
    (one split rule on the vector of arm indicators). Returns the training
    rows' out-of-bag shares, shape (n, D), filled as ``oob_filled`` does, and
    each arm's propensity pair (``propensity_pair``), shape (n, D, 2), and the
    forest (its ``predict`` gives the shares at new rows). ``binned`` as for ``grow_nuisance``.
    """
    options = engine_options({**NUISANCE_FIXED, **nuisance_params(params), **categorical(params)}, X.shape[1])
    options.update(first_tree=first_tree, n_threads=n_threads)
    if binned is not None:
        options["binned"] = binned
    forest, oob, halves = engine().fit(
        "propensity",
        X,
        labels,
        seed=seed,
        oob=True,
        oob_halves=True,
        progress=engine_progress(label),
        **options,
        **rows,
    )
    filled = oob_filled(forest, oob, X, n_threads)[0]
    halves = np.asarray(halves).reshape(X.shape[0], 2, filled.shape[1])
    pairs = np.stack([propensity_pair(halves[:, :, c], filled[:, c]) for c in range(filled.shape[1])], axis=1)
    return filled, pairs, forest


def propensity_pair(halves: np.ndarray, t_hat: np.ndarray) -> np.ndarray:
    """Two propensities of independent errors per row, for doubly cross-fitted scores.

    ``halves`` are the out-of-bag propensities of the forest's even and odd
    trees apart. A half that never left the row out takes the whole forest's
    ``t_hat``; each half is kept within [t_hat / 2, (1 + t_hat) / 2], so that a
    few trees' 0 or 1 cannot make an inverse weight explode where the whole
    forest's propensity is inside (0, 1).
    """
    pair = np.where(np.isnan(halves), t_hat[:, None], halves)
    return np.clip(pair, (t_hat / 2)[:, None], ((1.0 + t_hat) / 2)[:, None])


def dose_pair(halves: np.ndarray, t_hat: np.ndarray) -> np.ndarray:
    """Two estimates of E[T | x] of independent errors per row, for a real-valued treatment's cross-fitted scores.

    As :func:`propensity_pair` without the bounds of a probability: a half of
    the trees that never left the row out takes the whole forest's ``t_hat``.
    """
    return np.where(np.isnan(halves), t_hat[:, None], halves)


def nuisance_model(
    X: np.ndarray, names: Optional[np.ndarray], forest: Any, oob: Any, params: Dict[str, Any], scale: float = 1.0
) -> Any:
    """A grown nuisance forest as a fitted ``RegressionForest`` (its values divided by ``scale``)."""
    from ._forest import RegressionForest
    from ._kinds.regression import regression_state

    model = RegressionForest(**nuisance_params(params))
    extra = {} if params.get("_categories") is None else {"feature_categories_": params["_categories"]}
    model._assign(
        model._fitted_state(
            X.shape[1],
            names,
            forest,
            {**model._current_params(), **categorical(params)},
            **regression_state(X, oob, scale),
            **extra,
        )
    )
    return model


def categorical(params: Dict[str, Any]) -> Dict[str, Any]:
    """The fit's categorical columns (see ``_categories``) among ``params``, for the forests it grows beside."""
    return {name: params[name] for name in ("_categorical", "_categories") if params.get(name) is not None}


def fit_nuisance(
    X: np.ndarray,
    names: Optional[np.ndarray],
    values: np.ndarray,
    seed: int,
    params: Dict[str, Any],
    *,
    n_threads: int,
    rows: Dict[str, Any],
    weight: Optional[np.ndarray],
    scale: float = 1.0,
    label: str = "nuisance model",
    trend: bool = False,
    first_tree: int = 0,
    binned: Any = None,
) -> Tuple[np.ndarray, Any]:
    """The training rows' estimate of E[values | x] and the forest behind it.

    Out of bag from a grown nuisance forest (returned as a fitted
    ``RegressionForest``, its values divided by ``scale``) when
    ``params["orthogonalize"]``; else the (weighted) mean at every row, and None.
    """
    if not params["orthogonalize"]:
        return np.full(X.shape[0], weighted_mean(values, weight)), None
    forest, oob, filled, _ = grow_nuisance(
        X,
        values,
        seed,
        params,
        n_threads=n_threads,
        rows=rows,
        label=label,
        trend=trend,
        first_tree=first_tree,
        binned=binned,
    )
    return filled, nuisance_model(X, names, forest, oob, params, scale)


def grow_some(
    X: np.ndarray, forests: Sequence[Dict[str, Any]], params: Dict[str, Any], **common: Any
) -> List[Tuple[Any, Any, np.ndarray, Optional[np.ndarray]]]:
    """``grow_nuisance`` of each of ``forests`` (as for ``grow_nuisances``): two or more in one engine call."""
    if len(forests) >= 2:
        return grow_nuisances(X, forests, params, **common)
    own = ("values", "seed")
    return [
        grow_nuisance(X, f["values"], f["seed"], params, **{k: v for k, v in f.items() if k not in own}, **common)
        for f in forests
    ]


def fit_nuisances(
    X: np.ndarray,
    names: Optional[np.ndarray],
    forests: Sequence[Dict[str, Any]],
    params: Dict[str, Any],
    *,
    weight: Optional[np.ndarray],
    **common: Any,
) -> List[Tuple[np.ndarray, Any]]:
    """``fit_nuisance`` of each of ``forests``, their forests grown in one engine call.

    Each of ``forests`` holds its values, seed, label and optionally trend and
    scale; ``common`` the n_threads, rows, first_tree and binned they share.
    Without ``params["orthogonalize"]``, each one's (weighted) mean and None.
    """
    if not params["orthogonalize"]:
        return [(np.full(X.shape[0], weighted_mean(f["values"], weight)), None) for f in forests]
    grown = grow_some(X, [{k: v for k, v in f.items() if k != "scale"} for f in forests], params, **common)
    return [
        (filled, nuisance_model(X, names, forest, oob, params, f.get("scale", 1.0)))
        for (forest, oob, filled, _), f in zip(grown, forests)
    ]


def grow_treatment_variance(
    X: np.ndarray,
    rows: TrainingRows,
    params: Dict[str, Any],
    seed: int,
    *,
    n_threads: int,
    weight: Optional[np.ndarray] = None,
    codes: Optional[np.ndarray] = None,
    first_tree: int = 0,
) -> Tuple[Optional[Tuple[Any, Any]], np.ndarray]:
    """Var(T | x) at the training rows of a continuous treatment: ``((forest, raw oob) or None, values)``.

    The debiasing weights of the average partial effect need it: a regression
    forest of the squared treatment residual (Athey, Tibshirani and Wager 2019,
    section 6.1), out of bag, or its (weighted) mean without ``orthogonalize``.
    """
    resid2 = (rows.t - rows.t_hat) ** 2
    if params["orthogonalize"]:
        forest, oob, filled, _ = grow_nuisance(
            X,
            resid2,
            seed,
            params,
            n_threads=n_threads,
            rows=engine_rows(weight, codes),
            first_tree=first_tree,
            label="treatment variance model",
        )
        return (forest, oob), filled
    return None, np.full(X.shape[0], weighted_mean(resid2, weight))
