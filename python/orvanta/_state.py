"""A fitted forest's pickled state: the training-row record, and the one versioned migration of older pickles."""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

# Version of the pickled state written by __getstate__; the trees themselves
# carry the engine's own versioned binary form. Format 1 kept the training-row
# arrays as separate attributes, format 2 the kind's own state (nuisance
# models, instrument, arms) as loose attributes; both are still read.
STATE_FORMAT = 3
READABLE_FORMATS = (1, 2, 3)

# A parameter absent from a pickled state did not exist when it was written:
# its value is the behaviour of that time (NaN refused, silent, an outcome
# forest on y alone, a binary treatment).
BEFORE_PARAMETER = {"missing": "error", "verbose": 0, "outcome_trend": None, "treatment": "binary", "tune": None}


@dataclass(frozen=True)
class TrainingRows:
    """The training rows' quantities that every average-effect method reads, filled once at fit.

    ``tau`` is each row's out-of-bag effect; for the rows every tree drew
    (``no_oob``), which have none, it holds the whole forest's effect.
    ``tau_var`` is the variance of the out-of-bag effect from the groups of
    trees that left the row out (NaN where fewer than two did); None for a
    forest grown without groups of trees or pickled before it was kept.
    ``t_hat_pair`` holds the propensity forest's even and odd trees' out-of-bag
    propensities apart, shape (n, 2), or (n, arms - 1, 2) for a multi-arm
    forest, for doubly cross-fitted scores (see ``propensity_pair``); None
    where the propensity was given or is a constant.
    """

    y: np.ndarray
    t: np.ndarray
    y_hat: np.ndarray
    t_hat: np.ndarray
    tau: np.ndarray
    no_oob: np.ndarray
    tau_var: Optional[np.ndarray] = None
    t_hat_pair: Optional[np.ndarray] = None

    def columns(self) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """(y, t, y_hat, t_hat, tau), the arguments of the doubly robust scores."""
        return self.y, self.t, self.y_hat, self.t_hat, self.tau

    def effect_oob(self) -> np.ndarray:
        """The out-of-bag effects, NaN for rows that no tree left out."""
        out = self.tau.copy()
        out[self.no_oob] = np.nan
        return out

    def effect_oob_variance(self) -> np.ndarray:
        """The out-of-bag effects' variances, NaN for rows that no tree left out."""
        if self.tau_var is None:
            raise ValueError(
                "this forest kept no out-of-bag variances of the training rows (it was grown with "
                "ci_group_size=1, or pickled by an older version of orvanta); pass X= for the "
                "variances of the whole forest's estimates, or refit"
            )
        out = self.tau_var.copy()
        out[self.no_oob] = np.nan
        return out

    def to_state(self) -> Dict[str, np.ndarray]:
        return {f.name: getattr(self, f.name) for f in fields(self) if getattr(self, f.name) is not None}

    @classmethod
    def from_state(cls, state: Any, n_rows: Any, outputs: Optional[int] = None) -> "TrainingRows":
        """Rebuild from :meth:`to_state`; raises ValueError for anything else.

        With ``outputs``, ``t_hat`` and ``tau`` hold that many columns (one per
        arm besides the reference); otherwise every array is one value per row.
        """
        names = [f.name for f in fields(cls)]
        optional = {"tau_var", "t_hat_pair"}
        required = [name for name in names if name not in optional]
        if (
            not isinstance(state, dict)
            or sorted(set(state) - optional) != sorted(required)
            or not set(state) <= set(names)
        ):
            raise ValueError(f"the training rows are not a dict of {names}")
        names = [name for name in names if name in state]
        for name in names:
            value = state[name]
            kind = "b" if name == "no_oob" else "f"
            shape: tuple = (
                (n_rows, outputs) if outputs is not None and name in ("t_hat", "tau", "tau_var") else (n_rows,)
            )
            if name == "t_hat_pair":
                shape = (n_rows, 2) if outputs is None else (n_rows, outputs, 2)
            if not (isinstance(value, np.ndarray) and value.shape == shape and value.dtype.kind == kind):
                raise ValueError(f"the training rows' {name!r} is not an array of shape {shape}")
        return cls(**{name: state[name] for name in names})

    @classmethod
    def concatenate(cls, parts: Sequence["TrainingRows"]) -> "TrainingRows":
        """The rows of several partitions, in order."""
        names = [f.name for f in fields(cls) if all(getattr(p, f.name) is not None for p in parts)]
        return cls(**{name: np.concatenate([getattr(p, name) for p in parts]) for name in names})


@dataclass
class KindRecord:
    """A kind's own fitted state beside its trees and training-row record (nuisance models, instrument, arms).

    Each kind declares its record as a dataclass of these; it is pickled as a
    dict of its fields, so that a pickle names no class of this package but
    the estimator's.
    """

    def to_state(self) -> Dict[str, Any]:
        return {f.name: getattr(self, f.name) for f in fields(self)}

    @classmethod
    def from_state(cls, state: Any) -> "KindRecord":
        """Rebuild from :meth:`to_state`; raises ValueError for anything else."""
        names = {f.name for f in fields(cls)}
        if not (isinstance(state, dict) and set(state) <= names):
            raise ValueError(f"the fitted state is not a dict of {sorted(names)}")
        return cls(**state)

    @classmethod
    def from_attributes(cls, state: Dict[str, Any]) -> Dict[str, Any]:
        """Format 2 kept each field as an attribute, ``_name`` or ``name_``: take them out of ``state``."""
        out: Dict[str, Any] = {}
        for f in fields(cls):
            for old in (f"_{f.name}", f"{f.name}_"):
                if old in state:
                    out[f.name] = state.pop(old)
        return out


def migrate(state: Any, owner: str, parameters: Sequence[str], record: Any = KindRecord) -> tuple:
    """A pickled state brought to the current format: ``(state, format it was written in)``.

    Every rule for older pickles lives here: parameters that did not exist yet
    take their behaviour of that time (``BEFORE_PARAMETER``), in the
    constructor's parameters and in those the forest was fitted with; the
    training rows of format 1 are rebuilt by :func:`rows_from_format_1`; the
    loose attributes of formats 1 and 2 become the kind's ``record``
    (:meth:`KindRecord.from_attributes`). Raises ValueError naming ``owner``
    for a state that is not one.
    """
    if not isinstance(state, dict):
        raise ValueError(f"cannot restore {owner}: the pickled state is not a dict")
    state = dict(state)
    before = {name: value for name, value in BEFORE_PARAMETER.items() if name in parameters}
    for name, value in before.items():
        state.setdefault(name, value)
    if isinstance(state.get("_fitted_params"), dict):
        state["_fitted_params"] = {**before, **state["_fitted_params"]}
    version = state.pop("_orvanta_state", None)
    if version not in READABLE_FORMATS:
        raise ValueError(
            f"cannot restore {owner}: pickled state format {version!r} is not "
            f"{STATE_FORMAT}; it was written by another version of orvanta"
        )
    if version == 1:
        rows_from_format_1(state)
    if version in (1, 2) and "n_features_in_" in state:
        state["_kind_state"] = record.from_attributes(state)
    return state, version


def rows_from_format_1(state: Dict[str, Any]) -> None:
    """Format 1 kept the training rows as five attributes: gather them into the record, in place."""
    old = [state.pop(name, None) for name in ("_y", "_t", "_y_hat", "_t_hat", "_tau_oob")]
    if old[0] is None:
        return
    missing = np.isnan(np.asarray(old[4], dtype=np.float64))
    if missing.any():
        state["_rows"] = None
        state["_rows_missing"] = (
            "this forest was pickled by an earlier version of orvanta without the effects "
            "of the rows every tree drew; fit it again to use the average-effect methods"
        )
        return
    state["_rows"] = {"y": old[0], "t": old[1], "y_hat": old[2], "t_hat": old[3], "tau": old[4], "no_oob": missing}


def restore_rows(state: Dict[str, Any], outputs: Optional[int] = None) -> None:
    """The pickled training-row record (a dict) as a :class:`TrainingRows`, in place."""
    rows = state.get("_rows")
    if isinstance(rows, dict):
        state["_rows"] = TrainingRows.from_state(rows, state.get("_n_rows"), outputs=outputs)
    elif rows is not None:
        raise ValueError("the training rows are not a dict")
