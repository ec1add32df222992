"""Every forest parameter declared once: its default, its check, and how the engine reads it."""

from __future__ import annotations

import inspect
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional, Sequence

import numpy as np

from ._progress import check_verbose
from ._validation import (
    check_bool,
    check_fraction,
    check_int,
    check_missing,
    engine_seeds,
    resolve_max_depth,
    resolve_max_features,
    resolve_n_jobs,
)

# The native engine's upper bounds, checked here so that messages name the
# estimator's own parameters.
MAX_TREES = 1 << 24
MAX_LEAF = 1 << 31
MAX_DEPTH = 1 << 30
MAX_GROUP = 1 << 16

TREATMENTS = ("binary", "continuous")


def check_random_state(value: Any) -> None:
    if not (value is None or isinstance(value, np.random.Generator)):
        engine_seeds(value, 0)


def check_treatment_kind(value: Any) -> str:
    if not isinstance(value, str) or value not in TREATMENTS:
        raise ValueError(f"treatment must be 'binary' or 'continuous', got {value!r}")
    return value


def check_outcome_trend(value: Any) -> None:
    if value is not None and not (isinstance(value, str) and value == "linear"):
        raise ValueError(f"outcome_trend must be 'linear' or None, got {value!r}")


def check_reference(value: Any) -> None:
    try:
        hash(value)
    except TypeError:
        raise ValueError(f"reference must be None or one arm label of T, got {value!r}") from None


def _check_orthogonalize(value: Any) -> None:
    check_bool(value, "orthogonalize")


# The settings a forest can tune (see orvanta._tuning); a kind tunes those of them it takes.
TUNABLE = ("min_samples_leaf", "max_samples", "max_features", "honesty_fraction")


def check_tune(value: Any) -> None:
    """None, "all", or a list of names of :data:`TUNABLE` (no repeats)."""
    if value is None or (isinstance(value, str) and value == "all"):
        return
    if (
        isinstance(value, (list, tuple))
        and value
        and all(isinstance(v, str) and v in TUNABLE for v in value)
        and len(set(value)) == len(value)
    ):
        return
    raise ValueError(f"tune must be None, 'all' or a list of distinct names among {list(TUNABLE)}, got {value!r}")


@dataclass(frozen=True)
class Param:
    """One constructor parameter: its default and the check ``fit`` runs on it.

    ``check`` is None for the parameters that :func:`engine_options` checks
    together (their ranges depend on one another).
    """

    default: Any
    check: Optional[Callable[[Any], Any]] = None


# In the order fit checks them: the first bad one names itself.
PARAMETERS: Dict[str, Param] = {
    "n_estimators": Param(500),
    "reference": Param(None, check_reference),
    "min_samples_leaf": Param(5),
    "max_features": Param(None),
    "max_samples": Param(0.5),
    "honest": Param(True),
    "honesty_fraction": Param(0.5),
    "max_depth": Param(None),
    "ci_group_size": Param(2),
    "orthogonalize": Param(True, _check_orthogonalize),
    "treatment": Param("binary", check_treatment_kind),
    "random_state": Param(None, check_random_state),
    "n_jobs": Param(None),
    "missing": Param("split", check_missing),
    "verbose": Param(0, check_verbose),
    "outcome_trend": Param("linear", check_outcome_trend),
    "tune": Param(None, check_tune),
    # A causal survival forest's: checked against the data at fit (kinds/survival.py).
    "horizon": Param(None),
    "target": Param("rmst"),
}

# The checks run first, before the engine's joint check of the tree settings;
# then the others in this order.
_FIRST = ("missing", "verbose")
_AFTER = ("random_state", "orthogonalize", "treatment", "outcome_trend", "reference", "tune")

# The parameters of every forest; the kinds add theirs (see each kind's spec).
TREE_PARAMETERS = ("n_estimators", "min_samples_leaf", "max_features", "max_samples", "honest")
GROUPED_PARAMETERS = ("honesty_fraction", "max_depth", "ci_group_size")
RUN_PARAMETERS = ("random_state", "n_jobs", "missing", "verbose", "tune")


def check_params(values: Dict[str, Any], names: Sequence[str], fixed: Dict[str, Any]) -> None:
    """Check the parameters ``names`` of ``values`` (with the kind's ``fixed`` settings) before any data.

    Raises ValueError naming the first parameter out of range.
    """
    for name in _FIRST:
        if name in names:
            _run(name, values[name])
    engine_options({**fixed, **values}, None)
    for name in _AFTER:
        if name in names:
            _run(name, values[name])


def _run(name: str, value: Any) -> None:
    check = PARAMETERS[name].check
    if check is not None:
        check(value)


def check_signature(cls: type, names: Sequence[str]) -> None:
    """Refuse a public forest whose constructor differs from its declared parameters.

    The constructor is written out for readers and type checkers; this keeps it
    and the declarations here from drifting apart (raised at import).
    """
    signature = inspect.signature(cls.__init__)  # type: ignore[misc]
    params = [p for p in signature.parameters.values() if p.name != "self"]
    got = {p.name: p.default for p in params}
    want = {name: PARAMETERS[name].default for name in names}
    extra = {"client": None} if "client" in got else {}
    if set(got) != set(want) | set(extra) or any(got[n] != v for n, v in want.items()):
        raise TypeError(f"{cls.__name__}'s constructor does not match its declared parameters {sorted(want)}")
    if params[0].name != "n_estimators" or any(p.kind is not p.KEYWORD_ONLY for p in params[1:]):
        raise TypeError(f"{cls.__name__} takes n_estimators positionally and every other parameter by keyword")


def engine_options(p: Dict[str, Any], n_features: Optional[int]) -> Dict[str, Any]:
    """Checked parameters as keyword arguments of ``_engine.fit`` (all but seed and data).

    ``p`` maps every parameter the engine reads to its value. With ``n_features``
    None, ``max_features`` is checked without the column count and ``mtry`` is
    left out. Raises ``ValueError`` naming the first parameter out of range.
    """
    group = _bounded(p["ci_group_size"], "ci_group_size", 1, MAX_GROUP)
    n_trees = p["n_estimators"]
    if not (
        isinstance(n_trees, (int, np.integer))
        and not isinstance(n_trees, (bool, np.bool_))
        and n_trees >= 1
        and n_trees % group == 0
    ):
        raise ValueError(f"n_estimators must be a positive multiple of ci_group_size={group}, got {n_trees!r}")
    if n_trees > MAX_TREES:
        raise ValueError(f"n_estimators must be at most {MAX_TREES}, got {n_trees!r}")
    leaf = _bounded(p["min_samples_leaf"], "min_samples_leaf", 1, MAX_LEAF)
    fraction = check_fraction(p["max_samples"], "max_samples", closed_right=True)
    if group >= 2 and fraction > 0.5:
        raise ValueError(
            f"max_samples must be <= 0.5 when ci_group_size >= 2, got {p['max_samples']!r}: "
            "each group of trees shares a half-sample of the rows and every tree draws "
            "max_samples of all rows from it; set ci_group_size=1 for larger samples"
        )
    honest = check_bool(p["honest"], "honest")
    honesty = check_fraction(p["honesty_fraction"], "honesty_fraction", closed_right=False)
    depth = resolve_max_depth(p["max_depth"])
    if depth > MAX_DEPTH:
        raise ValueError(f"max_depth must be None or at most {MAX_DEPTH}, got {p['max_depth']!r}")
    mtry = resolve_max_features(p["max_features"], n_features)
    n_threads = resolve_n_jobs(p["n_jobs"])
    options = dict(
        n_trees=int(n_trees),
        min_samples_leaf=leaf,
        mtry=mtry,
        sample_fraction=fraction,
        honest=honest,
        honesty_fraction=honesty,
        max_depth=depth,
        ci_group_size=group,
        n_threads=n_threads,
        missing=check_missing(p.get("missing", "error")),
    )
    if p.get("_categorical") is not None:
        # The columns of category codes (set by the fit for a DataFrame's categorical columns).
        options["categorical"] = np.asarray(p["_categorical"], dtype=np.float64)
    if n_features is None:
        del options["mtry"]
    return options


def _bounded(value: Any, name: str, low: int, high: int) -> int:
    """An integer in [low, high]."""
    value = check_int(value, name, low)
    if value > high:
        raise ValueError(f"{name} must be an integer in [{low}, {high}], got {value!r}")
    return value


# The nuisance forests are regression forests: these are their parameters, and
# these their settings that no parameter changes.
NUISANCE_PARAMETERS = (*TREE_PARAMETERS, *RUN_PARAMETERS)
NUISANCE_FIXED = {"ci_group_size": 1, "honesty_fraction": 0.5, "max_depth": None}


def nuisance_params(params: Dict[str, Any]) -> Dict[str, Any]:
    """Parameters of a causal forest's nuisance forests, given the causal forest's."""
    # The fit that grows them reports their progress; the models themselves stay quiet.
    # They are grown with the causal forest's settings, never tuned on their own.
    out = {
        name: params[name] for name in sorted(NUISANCE_PARAMETERS) if name not in ("random_state", "verbose", "tune")
    }
    out["n_estimators"] = max(50, int(params["n_estimators"]) // 4)
    return out


def outcome_trend(params: Dict[str, Any]) -> bool:
    """Whether the outcome's nuisance forest grows on the residuals of a linear fit."""
    return params.get("outcome_trend") == "linear"


__all__ = [
    "PARAMETERS",
    "TUNABLE",
    "check_tune",
    "Param",
    "check_params",
    "check_signature",
    "engine_options",
    "nuisance_params",
    "outcome_trend",
    "check_outcome_trend",
    "check_treatment_kind",
]
