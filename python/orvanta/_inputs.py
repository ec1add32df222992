"""The checks of a fit's training inputs: covariates, outcomes, treatments, arms, instruments, given nuisances."""

from __future__ import annotations

import math
import sys
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

from ._validation import (
    _as_numeric,
    _describe,
    _frame_kind,
    check_1d,
    check_2d,
    check_finite,
    check_lengths,
    check_treatment,
)


def _is_private(arr: np.ndarray, source: Any) -> bool:
    """Whether converting ``source`` certainly made ``arr`` a new array that nothing else holds.

    Only a conversion that had to make new values is trusted: from Python
    sequences, or from a NumPy array of another dtype. A DataFrame may hand out
    its own memory, so its conversion is always copied.
    """
    if arr is source or arr.base is not None:
        return False
    return isinstance(source, (list, tuple)) or (isinstance(source, np.ndarray) and source.dtype != arr.dtype)


def checked_copy(check: Any, value: Any, name: str) -> np.ndarray:
    """``check(value, name)``, repeated on a copy unless the conversion already made one.

    A fitted forest must not change when the caller later writes to the arrays
    it was fitted on, nor see a value change between its checks and its use
    while another thread writes: so the checks run on the copy that is kept.
    """
    out = check(value, name)
    return out if _is_private(out, value) else check(out.copy(order="K"), name)


def check_training_X(X: Any, missing: str = "error") -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Training covariates as a private float64 array, with their distinct column names.

    No infinity; no NaN either unless ``missing="split"``.
    """
    arr, names = check_2d(X, "X", finite=False)
    if not _is_private(arr, X):
        arr = arr.copy(order="K")
    check_finite(arr, "X", names, missing)
    check_distinct_names(names)
    return arr, names


def check_distinct_names(names: Optional[Any]) -> None:
    """Refuse training column names that repeat: later calls match columns by name."""
    if names is None:
        return
    seen: Dict[str, int] = {}
    for name in names:
        seen[name] = seen.get(name, 0) + 1
    repeated = [name for name, count in seen.items() if count > 1]
    if repeated:
        raise ValueError(
            f"X has duplicate column names {repeated}; give every column its own name, since "
            "the columns of later calls are matched to these by name"
        )


def column_mismatch(name: str, got: list, expected: list) -> str:
    """The message for columns of a later call that are not those seen at fit."""
    if set(got) == set(expected) and len(got) == len(expected):
        return f"{name} has the fitted column names in another order: got {got}, expected {expected}"
    unexpected = [c for c in got if c not in set(expected)]
    missing = [c for c in expected if c not in set(got)]
    parts = [f"{name} has column names that differ from those seen at fit:"]
    if unexpected:
        parts.append(f"unexpected {unexpected}")
    if missing:
        parts.append(f"missing {missing}")
    if not unexpected and not missing:
        parts.append(f"got {got}, expected {expected}")
    return " ".join(parts)


# ---------------------------------------------------------------------------- units of real inputs

# A treatment or an instrument whose largest magnitude lies within [2^-100, 2^100] (about
# 7.9e-31 to 1.3e30) goes to the engine as it is: effects, their variances and the
# variance of T given x reach T's fourth power, which then stays finite and far from the
# subnormal range. Others are divided by a power of two, which is exact (the engine's
# statistics scale exactly with T to about 2^250).
_SAFE_INPUT_EXPONENT = 100


# The scale's exponent is a multiple of this: row partitions fitted apart (Dask) whose largest
# values differ by a factor of a few then still choose the same scale, which they must share.
_INPUT_EXPONENT_STEP = 64


def input_power(*arrays: Optional[np.ndarray]) -> float:
    """A power of two 2^(64 k) that puts the largest magnitude in ``arrays`` within [2^-64, 2^64],
    or 1.0 within the safe range (ordinary data: nothing changes)."""
    big = max((float(np.max(np.abs(a))) for a in arrays if a is not None and a.size), default=0.0)
    if big == 0.0 or 2.0**-_SAFE_INPUT_EXPONENT <= big <= 2.0**_SAFE_INPUT_EXPONENT:
        return 1.0
    # Truncated toward zero, so that 2^(64 k) exists for every float64 (2^960 for the largest).
    step = int((math.frexp(big)[1] - 1) / _INPUT_EXPONENT_STEP)
    return math.ldexp(1.0, step * _INPUT_EXPONENT_STEP)


def scale_inputs(data: Any, real_inputs: Dict[str, str]) -> None:
    """Divide a fit's real-valued treatment and instrument by a power of two, as y is, when the engine needs it.

    ``real_inputs`` (a kind's declaration) maps "T" or "Z" to how the results
    scale with it: "per_unit" (a treatment: effects are in units of y per unit
    of T, so they are multiplied back by y's scale over T's, ``data.t_scale``;
    a given t_hat is divided with T) or "cancels" (an instrument, whose scale
    cancels in the ratio that defines the effects). Ordinary data is left as it is.
    """
    for name, role in real_inputs.items():
        if name == "T":
            data.t_scale = input_power(data.t, data.t_hat)
            if data.t_scale != 1.0:
                data.t = data.t / data.t_scale
                data.t_hat = None if data.t_hat is None else data.t_hat / data.t_scale
        elif role == "cancels":
            data.z_scale = input_power(data.extra["z"])
            if data.z_scale != 1.0:
                data.extra["z"] = data.extra["z"] / data.z_scale


# ---------------------------------------------------------------------------- rows by index


def align_by_index(X: Any, **inputs: Any) -> Dict[str, Any]:
    """``inputs`` with every pandas Series or DataFrame put in the row order of X's index.

    When X is a pandas DataFrame, a pandas input is paired with X's rows by
    its index labels, as pandas itself pairs them: the same labels in another
    order are reordered to X's; labels that differ are refused, naming the
    input, since pairing them by position would be silently wrong. NumPy
    arrays, lists and polars inputs (which have no index) are paired by position.
    """
    pd = sys.modules.get("pandas")
    if pd is None or not isinstance(X, pd.DataFrame):
        return inputs
    index = X.index
    out = dict(inputs)
    for name, value in inputs.items():
        if not isinstance(value, (pd.Series, pd.DataFrame)) or value.index.equals(index):
            continue
        if len(value.index) != len(index):
            continue  # the length check names it
        same = index.is_unique and value.index.is_unique and bool(value.index.isin(index).all())
        if not same:
            shown = [plain(v) for v in value.index[~value.index.isin(index)][:3].tolist()]
            why = (
                f"labels X's index does not hold (such as {shown})"
                if shown
                else "repeated labels, so its rows cannot be paired with X's"
            )
            raise ValueError(
                f"{name} is a pandas {type(value).__name__} whose index has {why}: pandas inputs are paired "
                f"with X's rows by index label. Give {name} X's index ({name}.set_axis(X.index) if its rows "
                f"are in X's order), or pass {name}.to_numpy() to pair it by position"
            )
        out[name] = value.reindex(index)
    return out


# ---------------------------------------------------------------------------- treatments


def check_real_treatment(T: Any, name: str = "T") -> np.ndarray:
    """A real-valued treatment (or instrument) as finite float64; a constant one identifies no slope."""
    t = check_1d(T, name)
    if t.shape[0] and np.all(t == t[0]):
        raise ValueError(
            f"{name} is constant ({t[0]!r} at every row); an effect of the treatment's level "
            "needs treatment values that vary"
        )
    return t


def check_binary_treatment(T: Any, name: str = "T") -> np.ndarray:
    """:func:`check_treatment`, saying where to go when T has more than two values."""
    try:
        return check_treatment(T, name)
    except ValueError as exc:
        try:
            distinct = np.unique(_as_numeric(T, name, dtype=None).ravel()).shape[0]
        except (TypeError, ValueError):
            distinct = 0
        if distinct >= 3:
            raise ValueError(
                f"{exc}. T has {distinct} distinct values: for several treatment arms use "
                'MultiArmCausalForest; for a dose or price use CausalForest(treatment="continuous")'
            ) from None
        raise


def check_training_rows(
    X: Any,
    T: Any,
    y: Any,
    treatment: str = "binary",
    missing: str = "error",
) -> Tuple[np.ndarray, np.ndarray, np.ndarray, Optional[np.ndarray]]:
    """``X``, ``T`` and ``y`` of a causal fit as private checked arrays, with X's column names."""
    arr, names = check_training_X(X, missing)
    t = checked_copy(check_real_treatment if treatment == "continuous" else check_binary_treatment, T, "T")
    yv = checked_copy(check_1d, y, "y")
    check_lengths(arr.shape[0], T=t.shape[0], y=yv.shape[0])
    return arr, t, yv, names


def check_nuisance(
    value: Any, name: str, n: int, probability: bool = True, outcome: Optional[np.ndarray] = None
) -> Optional[np.ndarray]:
    """A caller's nuisance estimate (``y_hat`` or ``t_hat``) as a private checked array, or None.

    Finite, one value per training row; a propensity (``probability``) strictly
    inside (0, 1), where both arms can occur and the residual T - t_hat is informative.
    An estimate equal to the ``outcome`` it estimates at every row is the
    outcome itself (a leak), not an estimate of its mean given x: refused.
    """
    if value is None:
        return None
    arr = checked_copy(check_1d, value, name)
    if arr.shape[0] != n:
        raise ValueError(f"{name} has {arr.shape[0]} values, but X has {n} rows: give one per training row")
    if (
        outcome is not None
        and outcome.size
        and np.ptp(arr) > 0.0
        and np.ptp(outcome - arr) <= 8 * np.finfo(np.float64).eps * float(np.max(np.abs(outcome)))
    ):
        # A y_hat that varies as y does, leaving a residual y - y_hat of one number at every
        # row (to rounding), carries y itself. A constant y_hat is the plain mean's stand-in.
        same = "equals y at every row" if np.array_equal(arr, outcome) else "is y shifted by one constant"
        raise ValueError(
            f"{name} {same}: it is the outcome itself, not an estimate of E[y | x] made without each row's "
            f"own outcome. With it the residual y - {name} is one number at every row, so every effect would "
            f"be 0 with a standard error of 0. Give out-of-fold predictions (a model fitted on the other rows), "
            f"or leave {name}=None for the forest's own"
        )
    if name == "t_hat" and probability:
        outside = (arr <= 0.0) | (arr >= 1.0)
        if outside.any():
            row = int(np.argmax(outside))
            raise ValueError(
                f"t_hat must lie strictly between 0 and 1 (it estimates P(T=1 | x)); row {row} "
                f"holds {float(arr[row])!r}, and {int(outside.sum())} of {n} rows lie outside"
            )
        check_resolvable(arr, "t_hat", "")
    return arr


# A propensity within float64's precision of 0 or 1: 1 - e rounds to 1 (or e to 1), so
# the inverse weights of the doubly robust scores, 1/e and 1/(1 - e), mean nothing there.
_PROPENSITY_FLOOR = float(np.finfo(np.float64).eps)


def check_resolvable(arr: np.ndarray, name: str, what: str) -> None:
    """Refuse propensities within float64's precision of 0 or 1, naming the argument and the first row."""
    close = (arr < _PROPENSITY_FLOOR) | (arr > 1.0 - _PROPENSITY_FLOOR)
    if close.any():
        where = tuple(int(v[0]) for v in np.nonzero(close))
        raise ValueError(
            f"{name} holds {float(arr[where])!r} at row {where[0]}{what}, within float64's precision "
            f"({_PROPENSITY_FLOOR:.3g}) of 0 or 1: the inverse-propensity weights there cannot be computed. "
            f"Clip {name} away from 0 and 1, or drop the rows where X decides treatment"
        )


def check_arms(t: np.ndarray, options: Dict[str, Any], weight: Optional[np.ndarray] = None) -> None:
    """Refuse a treatment with an arm too small for the honest leaves of one tree.

    A tree draws ``s`` of the ``n`` rows and fills its leaves from ``f`` of them
    (all of them without honesty); a causal leaf needs ``min_samples_leaf`` rows
    of each arm, so an arm of ``k`` rows, of which a tree's leaves see about
    ``k f / n``, needs ``k >= min_samples_leaf n / f``. Rows of weight 0 are
    drawn but teach nothing: only rows of positive ``weight`` count.
    """
    used = t if weight is None else t[weight > 0.0]
    treated = int(np.count_nonzero(used))
    check_arm_counts(
        t.shape[0],
        (("treated (1)", treated), ("control (0)", used.shape[0] - treated)),
        options,
        weighted=weight is not None,
    )


def check_arm_counts(
    n: int, counts: Sequence[Tuple[str, int]], options: Dict[str, Any], weighted: bool = False
) -> None:
    """:func:`check_arms` for ``n`` rows whose arms, described in ``counts`` as (name, rows), are given."""
    pool = n // 2 if options["ci_group_size"] >= 2 else n
    drawn = min(max(1, math.ceil(options["sample_fraction"] * n)), pool)
    honest = options["honest"]
    filling = drawn - math.floor(options["honesty_fraction"] * drawn) if honest else drawn
    leaf = options["min_samples_leaf"]
    for arm, count in counts:
        if count * filling >= leaf * n:
            continue
        how = (
            "lower min_samples_leaf"
            + (" or honesty_fraction" if honest else "")
            + ", raise max_samples, or add rows of that arm"
        )
        needed = -(-leaf * n // filling)
        raise ValueError(
            f"T has {count} {arm} rows{' of positive sample_weight' if weighted else ''}, too few to estimate "
            f"effects: each tree draws {drawn} of the "
            f"{n} rows and fills its leaves from {filling} of them, and a leaf needs "
            f"min_samples_leaf={leaf} rows of each arm, so each arm needs at least {needed} rows; "
            f"{how}"
        )


# ---------------------------------------------------------------------------- arm labels


def plain(label: Any) -> Any:
    """A NumPy scalar label as the Python value it holds, for messages and attributes."""
    return label.item() if isinstance(label, np.generic) else label


def _missing_label(label: Any) -> bool:
    if label is None or type(label).__name__ in ("NAType", "NaTType"):
        return True
    return isinstance(label, (float, np.floating)) and math.isnan(label)


def _categorical(T: Any) -> Any:
    """The pandas Categorical behind ``T`` (a Categorical, or a Series of categorical dtype), else None."""
    if _frame_kind(T) == "pandas" and hasattr(T, "cat") and str(getattr(T, "dtype", "")) == "category":
        return T.cat
    if type(T).__name__ == "Categorical" and hasattr(T, "codes") and hasattr(T, "categories"):
        return T
    return None


def check_arm_labels(T: Any, name: str = "T") -> Tuple[np.ndarray, np.ndarray]:
    """The arms present in ``T`` and each row's arm as an index into them.

    Labels of any sortable kind (integers, booleans, strings, finite reals) are
    sorted; the arms of a pandas categorical keep its category order. A missing
    label (None, NaN, pandas' NA) is refused, naming its row.
    """
    cat = _categorical(T)
    if cat is not None:
        codes = np.asarray(cat.codes, dtype=np.int64)
        if codes.ndim != 1:
            raise ValueError(f"{name} must be 1-D (one arm label per row), got shape {codes.shape}")
        bad = np.flatnonzero(codes < 0)
        if bad.size:
            raise ValueError(f"{name} holds a missing arm label at row {int(bad[0])}; give every row its arm")
        present = np.unique(codes)
        arms = np.asarray(cat.categories)[present]
        return arms, np.searchsorted(present, codes)
    kind = _frame_kind(T)
    try:
        raw = T.to_numpy() if kind is not None else np.asarray(T)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{name} must hold arm labels: {exc}") from None
    if raw.ndim == 2 and raw.shape[1] == 1:
        raw = raw[:, 0]
    if raw.ndim != 1:
        raise ValueError(f"{name} must be 1-D (one arm label per row), got shape {raw.shape}")
    if raw.dtype.kind not in "biufUSOMm":
        raise ValueError(
            f"{name} must hold arm labels (integers, strings, booleans or a pandas categorical), "
            f"not values of dtype {raw.dtype}"
        )
    if raw.dtype.kind == "f":
        bad = np.flatnonzero(~np.isfinite(raw))
        if bad.size:
            raise ValueError(
                f"{name} contains {_describe(raw[bad[0]])} at row {int(bad[0])}; every row needs an arm label"
            )
    elif raw.dtype.kind in "Mm":
        bad = np.flatnonzero(np.isnat(raw))
        if bad.size:
            raise ValueError(f"{name} holds a missing arm label (NaT) at row {int(bad[0])}")
    elif raw.dtype.kind == "O":
        flags = numbers = None
        for row, label in enumerate(raw.tolist()):
            if _missing_label(label):
                raise ValueError(f"{name} holds a missing arm label ({label!r}) at row {row}; give every row its arm")
            if isinstance(label, (bool, np.bool_)):
                flags = row if flags is None else flags
            elif isinstance(label, (int, float, np.number)):
                numbers = row if numbers is None else numbers
        if flags is not None and numbers is not None:
            # True == 1 and False == 0: sorted together, they would merge two arms into one.
            raise ValueError(
                f"{name} mixes booleans (row {flags}: {raw[flags]!r}) with numbers (row {numbers}: "
                f"{raw[numbers]!r}), and True equals 1 and False 0, so their arms would merge; use "
                "labels of one kind"
            )
    try:
        arms, index = np.unique(raw, return_inverse=True)
    except TypeError:
        kinds = sorted({type(v).__name__ for v in raw.tolist()})
        raise ValueError(
            f"{name} holds labels of kinds that cannot be sorted together ({', '.join(kinds)}); use labels of one kind"
        ) from None
    return arms, index.reshape(-1)


def check_propensities(value: Any, n: int, arms: Sequence[str]) -> Optional[np.ndarray]:
    """A caller's propensities P(T = arm | x), one column per arm, as a private checked array, or None."""
    if value is None:
        return None
    arr = np.array(check_2d(value, "t_hat")[0], dtype=np.float64, copy=True)
    k = len(arms)
    if arr.shape != (n, k):
        raise ValueError(
            f"t_hat has shape {arr.shape}; give one row per training row and one column per arm in "
            f"arms_ order ({', '.join(arms)}): shape ({n}, {k})"
        )
    outside = (arr <= 0.0) | (arr >= 1.0)
    if outside.any():
        row, col = (int(v[0]) for v in np.nonzero(outside))
        raise ValueError(
            f"t_hat must lie strictly between 0 and 1 (each arm's propensity); row {row} holds "
            f"{float(arr[row, col])!r} for arm {arms[col]}"
        )
    for col, arm in enumerate(arms):
        check_resolvable(arr[:, col], "t_hat", f" for arm {arm}")
    total = arr.sum(axis=1)
    off = np.flatnonzero(np.abs(total - 1.0) > 1e-6)
    if off.size:
        raise ValueError(
            f"each row of t_hat must sum to 1 (one probability per arm); row {int(off[0])} sums to "
            f"{float(total[off[0]])!r}"
        )
    return arr


def find_label(arms: np.ndarray, label: Any) -> Optional[int]:
    """The index of ``label`` among ``arms``, or None when it is not one of them."""
    try:
        hash(label)
    except TypeError:
        return None
    for i, arm in enumerate(arms.tolist()):
        try:
            if bool(arm == label):
                return i
        except (TypeError, ValueError):
            continue
    return None
