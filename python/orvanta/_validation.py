"""Turn user data (NumPy, pandas, polars, lists) into checked float64 arrays, and check parameters."""

from __future__ import annotations

import math
import numbers
import os
import sys
from typing import Any, Optional, Sequence, Tuple

import numpy as np

from . import _warnings

# Rows checked per block when looking for NaN or infinity, so that the check
# needs a small fixed buffer rather than one flag per value.
_BLOCK_ROWS = 1 << 16


class InputTypeError(TypeError, ValueError):
    """Input of a type that cannot become real numbers: a TypeError, and the ValueError callers catch."""


def _frame_kind(obj: Any) -> Optional[str]:
    """'pandas' or 'polars' for their DataFrames and Series, without importing either."""
    for module in ("pandas", "polars"):
        mod = sys.modules.get(module)
        if mod is None:
            continue
        if isinstance(obj, (mod.DataFrame, mod.Series)):
            return module
    return None


def _column_names(obj: Any) -> Optional[np.ndarray]:
    """The column names of a DataFrame when all of them are strings, else None."""
    kind = _frame_kind(obj)
    if kind is None or not hasattr(obj, "columns"):
        return None
    names = [c for c in list(obj.columns)]
    if not names or not all(isinstance(c, str) for c in names):
        return None
    for j, c in enumerate(names):
        check_text(c, f"column {j} of the DataFrame's column names")
    return np.asarray(names, dtype=object)


def check_text(value: str, name: str) -> str:
    """Refuse a string that cannot be written as UTF-8 (a lone surrogate, e.g. from bad decoding).

    Such text breaks every later use of it (printing, saving a chart, HTML), so it is
    refused where it enters, naming the argument.
    """
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise ValueError(
            f"{name} is not valid Unicode text: {value!r} holds the lone surrogate "
            f"{value[exc.start]!r} at position {exc.start}; pass text without it "
            "(e.g. decode the source with errors='replace')"
        ) from None
    return value


def _column_dtypes(obj: Any, kind: str) -> list:
    """(column, dtype) of a DataFrame's columns, or [(None, dtype)] for a Series."""
    if kind == "pandas":
        return list(obj.dtypes.items()) if hasattr(obj, "columns") else [(None, obj.dtype)]
    return list(obj.schema.items()) if hasattr(obj, "columns") else [(None, obj.dtype)]


def _is_temporal(dtype: Any, kind: str) -> bool:
    if kind == "pandas":
        return getattr(dtype, "kind", "") in "Mm" and getattr(dtype, "kind", "") != ""
    checker = getattr(dtype, "is_temporal", None)
    return bool(checker()) if callable(checker) else False


def _not_numbers(obj: Any, name: str, kind: str) -> None:
    """Refuse, naming the column, a DataFrame column (or Series) of datetimes, text or categories.

    pandas turns datetimes into nanoseconds since 1970 without a word, which a
    forest would then split on as a number; text fails to convert, and the
    message must say which column holds it.
    """
    for column, dtype in _column_dtypes(obj, kind):
        where = name if column is None else f"{name} column {column!r}"
        if _is_temporal(dtype, kind):
            raise ValueError(
                f"{where} holds dates or times (dtype {dtype}), not numbers; convert it first, e.g. to days "
                "since a reference date ((col - col.min()).dt.days), or to its parts (year, month, weekday)"
            )
        numeric = _numeric_column(obj if column is None else obj[column], kind)
        if not numeric:
            raise ValueError(
                f"{where} holds text or categories (dtype {dtype}), not numbers; categories are taken in the "
                "covariates X alone, in a column that held them at fit: encode it as numbers first"
            )


def _numeric_column(column: Any, kind: str) -> bool:
    try:
        if kind == "pandas":
            column.to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            np.asarray(column.to_numpy()).astype(np.float64)
    except (TypeError, ValueError):
        return False
    return True


def _as_numeric(obj: Any, name: str, dtype: Any = np.float64) -> np.ndarray:
    """Convert to a NumPy array of real numbers, naming ``name`` (and the column) when that is impossible."""
    kind = _frame_kind(obj)
    if kind is not None and any(_is_temporal(dt, kind) for _, dt in _column_dtypes(obj, kind)):
        _not_numbers(obj, name, kind)
    try:
        if kind == "pandas":
            # Nullable integer and boolean columns turn their missing values into NaN here.
            arr = obj.to_numpy(dtype=np.float64, na_value=np.nan) if dtype is np.float64 else obj.to_numpy()
        elif kind == "polars":
            arr = obj.to_numpy()
        else:
            arr = np.asarray(obj)
    except (TypeError, ValueError) as exc:
        if kind is not None:
            _not_numbers(obj, name, kind)
        raise ValueError(f"{name} must hold real numbers: {exc}") from None
    if arr.dtype.kind not in "biuf":
        if arr.dtype.kind == "O":
            try:
                arr = arr.astype(np.float64)
            except (TypeError, ValueError) as exc:
                if kind is not None:
                    _not_numbers(obj, name, kind)
                # A TypeError, as NumPy's own conversion raises, that is still the ValueError
                # this refusal has always been.
                raise InputTypeError(
                    f"{name} must hold real numbers; it holds Python objects that are not numbers ({exc})"
                ) from None
        else:
            if kind is not None:
                _not_numbers(obj, name, kind)
            extra = " (Complex data not supported)" if arr.dtype.kind == "c" else ""
            raise ValueError(f"{name} must hold real numbers, not values of dtype {arr.dtype}{extra}")
    if dtype is None:
        return arr
    return arr.astype(dtype, copy=False)


def _first_nonfinite(arr: np.ndarray, allow_nan: bool = False) -> Optional[Tuple[int, ...]]:
    """Index of the first NaN or infinity (only infinity with ``allow_nan``) in row order, or None;
    checked block by block."""
    n = arr.shape[0]
    for start in range(0, n, _BLOCK_ROWS):
        block = arr[start : start + _BLOCK_ROWS]
        finite = ~np.isinf(block) if allow_nan else np.isfinite(block)
        if not finite.all():
            where = np.argwhere(~finite)[0]
            where[0] += start
            return tuple(int(i) for i in where)
    return None


def check_2d(X: Any, name: str = "X", finite: bool = True) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Return ``X`` as a float64 2-D array (a view when possible) and its column names.

    Parameters
    ----------
    X : array-like of shape (n_rows, n_columns)
        NumPy array of any real dtype, pandas or polars DataFrame, or nested lists.
    name : str
        The argument's name, used in error messages.
    finite : bool
        Also refuse NaN and infinity (see :func:`check_finite`).

    Returns
    -------
    array : numpy.ndarray of float64
    names : numpy.ndarray of str or None
    """
    names = _column_names(X)
    arr = _as_numeric(X, name)
    if arr.ndim != 2:
        hint = (
            ". Reshape your data: a single column with X.reshape(-1, 1), a single row with X.reshape(1, -1)"
            if arr.ndim == 1
            else ""
        )
        raise ValueError(f"{name} must be 2-D (rows x columns), got {arr.ndim}-D{hint}")
    if arr.shape[1] == 0:
        raise ValueError(f"{name} has no columns: 0 feature(s) (shape={arr.shape}) while a minimum of 1 is required.")
    if finite:
        check_finite(arr, name, names)
    return arr, names


def check_finite(arr: np.ndarray, name: str, names: Optional[np.ndarray] = None, missing: Optional[str] = None) -> None:
    """Raise ``ValueError`` naming the first row and column holding NaN or infinity.

    ``missing`` is a forest's parameter of that name, for the forest's covariates:
    with "split" NaN is accepted (the forest splits on it) and only infinity
    refused; with "error" the message says that "split" would take NaN.
    """
    bad = _first_nonfinite(arr, allow_nan=missing == "split")
    if bad is not None:
        row, col = bad
        label = f" ({names[col]!r})" if names is not None else ""
        value = arr[row, col]
        hint = "remove or impute such values first"
        if missing == "error" and math.isnan(value):
            hint += ', or use missing="split" to split on them'
        raise ValueError(f"{name} contains {_describe(value)} at row {row}, column {col}{label}; {hint}")


MISSING_OPTIONS = ("split", "error")


def check_missing(value: Any) -> str:
    """The ``missing`` parameter: "split" or "error"."""
    if not (isinstance(value, str) and value in MISSING_OPTIONS):
        raise ValueError(f'missing must be "split" or "error", got {value!r}')
    return value


def check_1d(v: Any, name: str) -> np.ndarray:
    """Return ``v`` as a finite float64 1-D array; a single-column 2-D input is flattened."""
    arr = _as_numeric(v, name)
    if arr.ndim == 2 and arr.shape[1] == 1:
        if name == "y":
            _warnings.warn(
                "A column-vector y was passed when a 1d array was expected: y is taken as its one column",
                _warnings.data_conversion_warning(),
            )
        arr = arr[:, 0]
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-D (one value per row), got shape {arr.shape}")
    bad = _first_nonfinite(arr)
    if bad is not None:
        raise ValueError(f"{name} contains {_describe(arr[bad[0]])} at row {bad[0]}")
    return arr


# Outcomes whose largest magnitude lies within [2^-400, 2^400] go to the engine as they
# are: its split gains square sums of outcomes over up to 2^32 rows, which then stay
# finite and far from the subnormal range. Other outcomes are divided by a power of two,
# which is exact, and every statistic in the outcome's units is multiplied back.
_SAFE_OUTCOME_EXPONENT = 400


def outcome_power(*arrays: np.ndarray) -> float:
    """The power of two that puts the largest magnitude in ``arrays`` in [1, 2), or 1.0
    when that magnitude is within the safe range (ordinary data: nothing changes)."""
    big = max((float(np.max(np.abs(a))) for a in arrays if a.size), default=0.0)
    if big == 0.0 or 2.0**-_SAFE_OUTCOME_EXPONENT <= big <= 2.0**_SAFE_OUTCOME_EXPONENT:
        return 1.0
    # [1, 2) rather than [0.5, 1): 2**1024, needed for the largest floats, does not exist.
    return math.ldexp(1.0, math.frexp(big)[1] - 1)


def scaled_outcome(y: np.ndarray) -> Tuple[np.ndarray, float]:
    """``(y / scale, scale)`` with ``scale`` from :func:`outcome_power`; ``(y, 1.0)`` for ordinary data."""
    scale = outcome_power(y)
    return (y, scale) if scale == 1.0 else (y / scale, scale)


def outcome_scale(estimator: Any, per_unit: bool = True) -> float:
    """The power of two a fitted forest's results in units of y were divided by (1.0 when none were).

    Those are effects, scores and averages: in units of y per unit of a
    real-valued treatment, which the forest may have divided by a power of two
    too (``_t_scale``); with ``per_unit`` False, the outcome's own scale.
    """
    y_scale = float(estimator.__dict__.get("_y_scale", 1.0))
    return y_scale / float(estimator.__dict__.get("_t_scale", 1.0)) if per_unit else y_scale


def unscale(values: Any, scale: float, what: Optional[str] = None) -> Any:
    """``values`` (array or float) in the outcome's units: multiplied by ``scale``.

    With ``what`` None the values are averages of the outcome, bounded by its largest
    value, so a result past the float64 range is rounding and is clipped to it.
    Otherwise such a result is an answer that float64 cannot hold, and ``ValueError``
    says so, naming ``what``.
    """
    if scale == 1.0:
        return values
    arr = np.asarray(values, dtype=np.float64)
    with np.errstate(over="ignore"):
        out = arr * scale
    lost = np.isfinite(arr) & ~np.isfinite(out)
    if lost.any():
        if what is None:
            out = np.clip(out, -np.finfo(np.float64).max, np.finfo(np.float64).max)
        else:
            raise ValueError(
                f"the {what} exceeds the largest float64 (about 1.8e308) and cannot be returned: "
                "the outcome y is too close to that limit; divide y by a power of ten (such as 1e10) "
                "before fitting and multiply the results back"
            )
    return out if isinstance(values, np.ndarray) else float(out)


def check_treatment(T: Any, name: str = "T") -> np.ndarray:
    """Return the treatment as float64 0.0/1.0, requiring both arms to be present."""
    raw = _as_numeric(T, name, dtype=None)
    if raw.ndim == 2 and raw.shape[1] == 1:
        raw = raw[:, 0]
    if raw.ndim != 1:
        raise ValueError(f"{name} must be 1-D (one value per row), got shape {raw.shape}")
    t = raw.astype(np.float64, copy=False)
    if t.shape[0] == 0:
        return t.copy()
    arm = (t == 0.0) | (t == 1.0)
    if not arm.all():
        row = int(np.argmin(arm))
        raise ValueError(f"{name} must hold two arms, 0/1 or False/True; row {row} holds {_describe(raw[row])}")
    treated = int(np.count_nonzero(t))
    if treated == 0 or treated == t.shape[0]:
        only = "treated (1)" if treated else "control (0)"
        raise ValueError(f"{name} holds only {only} rows; with one arm only, effects are not identified")
    return t


def check_lengths(n: int, **others: int) -> None:
    """Raise if there are no rows or if any named length differs from ``n``."""
    if n == 0:
        raise ValueError("X has no rows")
    for name, m in others.items():
        if m != n:
            raise ValueError(f"X has {n} rows but {name} has {m}")


def _describe(value: Any) -> str:
    if isinstance(value, (float, np.floating)):
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "infinity" if value > 0 else "-infinity"
    return f"the value {value!r}" if not isinstance(value, np.generic) else f"the value {value.item()!r}"


# ----------------------------------------------------------------------------- parameters


def _is_int(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def _is_real(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def check_int(value: Any, name: str, low: int) -> int:
    """An integer of at least ``low``."""
    if not _is_int(value) or value < low:
        raise ValueError(f"{name} must be an integer >= {low}, got {value!r}")
    return int(value)


def check_fraction(value: Any, name: str, closed_right: bool) -> float:
    """A real number in (0, 1] (``closed_right``) or (0, 1)."""
    ok = _is_real(value) and math.isfinite(value) and 0.0 < value and (value <= 1.0 if closed_right else value < 1.0)
    if not ok:
        interval = "(0, 1]" if closed_right else "(0, 1)"
        raise ValueError(f"{name} must be a number in {interval}, got {value!r}")
    return float(value)


def check_bool(value: Any, name: str) -> bool:
    """True or False (NumPy booleans too)."""
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def resolve_max_features(value: Any, p: Optional[int]) -> int:
    """Number of candidate columns per split for ``p`` columns.

    None gives min(ceil(sqrt(p) + 20), p); an int must lie in [1, p]; a float in
    (0, 1] is a fraction of ``p`` (at least one column). With ``p`` None only the
    kind of value is checked (and 0 returned).
    """
    if value is None:
        return 0 if p is None else min(int(math.ceil(math.sqrt(p) + 20)), p)
    if _is_int(value):
        if p is None:
            return check_int(value, "max_features", 1)
        if not 1 <= value <= p:
            raise ValueError(f"max_features must be in [1, {p}] (the number of columns), got {value!r}")
        return int(value)
    if _is_real(value):
        check_fraction(value, "max_features", closed_right=True)
        return 0 if p is None else max(1, int(float(value) * p))
    raise ValueError(f"max_features must be None, an int in [1, p] or a float in (0, 1], got {value!r}")


def resolve_max_depth(value: Any) -> int:
    """-1 for None (no limit), else an integer >= 1."""
    if value is None:
        return -1
    return check_int(value, "max_depth", 1)


# The native engine's limit on threads per call.
MAX_THREADS = 1 << 16


def resolve_n_jobs(value: Any) -> int:
    """Number of threads: None or -1 = every core this process may run on; -k = all but k-1."""
    available = _available_cores()
    if value is None:
        return available
    if not _is_int(value) or value == 0:
        raise ValueError(f"n_jobs must be None or a non-zero integer, got {value!r}")
    if value > MAX_THREADS:
        raise ValueError(f"n_jobs must be at most {MAX_THREADS} (threads), got {value!r}")
    if value > 0:
        return int(value)
    return max(1, available + 1 + int(value))


def _available_cores() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def seed_sequence(random_state: Any) -> np.random.SeedSequence:
    """A SeedSequence from None (fresh entropy), a non-negative int, a Generator or a SeedSequence.

    A Generator gives a different seed each time it is used, as it advances.
    """
    if random_state is None:
        return np.random.SeedSequence()
    if _is_int(random_state):
        if random_state < 0:
            raise ValueError(
                f"random_state must be None, a non-negative int or a numpy Generator, got {random_state!r}"
            )
        return np.random.SeedSequence(int(random_state))
    if isinstance(random_state, np.random.SeedSequence):
        return random_state
    if isinstance(random_state, np.random.Generator):
        return np.random.SeedSequence(int(random_state.integers(0, 2**63)))
    raise ValueError(f"random_state must be None, a non-negative int or a numpy Generator, got {random_state!r}")


def generator(random_state: Any) -> np.random.Generator:
    """``numpy.random.default_rng(random_state)``, with an error that names ``random_state``.

    A Generator is used as it is (and advances), as ``default_rng`` does.
    """
    try:
        return np.random.default_rng(random_state)
    except (TypeError, ValueError):
        raise ValueError(
            f"random_state must be None, a non-negative int or a numpy Generator, got {random_state!r}"
        ) from None


def engine_seeds(random_state: Any, count: int) -> Sequence[int]:
    """``count`` unsigned 64-bit seeds derived deterministically from ``random_state``."""
    return [int(s) for s in seed_sequence(random_state).generate_state(count, dtype=np.uint64)]
