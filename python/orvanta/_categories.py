"""Categorical covariates: a DataFrame's text, category and boolean columns as category codes, and their labels.

At ``fit`` each such column of X becomes the codes 0..K-1 of its K labels
(missing values NaN, which follow ``missing``); the labels are kept on the
estimator as ``feature_categories_`` and the engine splits those columns by
sets of categories. Later calls map the same labels to the same codes; a label
the fit never saw is treated as missing (NaN), so it follows each split's NaN
side: the side the split's NaN rows took in training, or the side with more
training rows where the split saw none.

Labels: a pandas categorical column or a polars Enum keeps its categories in
their order (unused ones too); a text column or a polars Categorical takes its
distinct values sorted; a boolean column is (False, True). NumPy arrays have no such columns: their
values are numbers, or, for a forest fitted with categories, the codes
themselves (or labels, in an array of dtype object).
"""

from __future__ import annotations

import math
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from ._validation import _frame_kind, _numeric_column

# The engine's codes are 0..254 (code 255 is its NaN bin).
MAX_CATEGORIES = 255

Categories = Optional[List[Optional[Tuple[Any, ...]]]]


def _pandas_kind(column: Any) -> Optional[str]:
    """'category', 'bool' or 'text' for a pandas column that is categorical, else None."""
    import pandas as pd

    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return "category"
    if pd.api.types.is_bool_dtype(dtype):
        return "bool"
    if isinstance(dtype, pd.StringDtype):
        return "text"
    if dtype.kind == "O" and not _numeric_column(column, "pandas"):
        return "text"
    return None


def _polars_kind(column: Any) -> Optional[str]:
    import polars as pl

    dtype = column.dtype
    if dtype == pl.Boolean:
        return "bool"
    if isinstance(dtype, pl.Enum):
        return "category"
    # A polars Categorical keeps no fixed list of categories: its present values, as text's.
    if dtype == pl.String or dtype == pl.Categorical or isinstance(dtype, pl.Categorical):
        return "text"
    return None


def _columns(X: Any) -> List[Tuple[int, Any, str]]:
    """(position, column, kind) of the categorical columns of a pandas or polars DataFrame."""
    frame = _frame_kind(X)
    if frame is None or not hasattr(X, "columns"):
        return []
    out = []
    for j, name in enumerate(list(X.columns)):
        column = X.iloc[:, j] if frame == "pandas" else X.to_series(j)
        kind = _pandas_kind(column) if frame == "pandas" else _polars_kind(column)
        if kind is not None:
            out.append((j, name, kind))
    return out


def _values(column: Any, frame: str) -> List[Any]:
    """A column's values as Python objects, None where missing."""
    if frame == "pandas":
        import pandas as pd

        values = column.astype(object).to_numpy()
        return [None if (v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v))) else v for v in values]
    return column.to_list()


def _labels(column: Any, frame: str, kind: str, where: str) -> Tuple[Any, ...]:
    if kind == "bool":
        return (False, True)
    if kind == "category":
        cats = column.cat.categories.tolist() if frame == "pandas" else list(column.dtype.categories)
        labels = tuple(_plain(v) for v in cats)
    else:
        present = {v for v in _values(column, frame) if v is not None}
        try:
            labels = tuple(sorted(present))
        except TypeError:
            raise ValueError(
                f"{where} mixes values of types that do not sort ({sorted({type(v).__name__ for v in present})}); "
                "give it one type, e.g. text"
            ) from None
    if len(labels) > MAX_CATEGORIES:
        raise ValueError(
            f"{where} holds {len(labels)} categories; at most {MAX_CATEGORIES} are supported. Merge the rare "
            "ones into one label first, or encode the column as numbers"
        )
    return labels


def _plain(v: Any) -> Any:
    """A NumPy scalar as the Python value it holds."""
    return v.item() if isinstance(v, np.generic) else v


def _codes(values: Sequence[Any], labels: Tuple[Any, ...], unseen: Optional[str] = None) -> np.ndarray:
    """Codes of values among labels: NaN for a missing value or a label not among them.

    With ``unseen`` (the column's description), a label not among them is refused.
    """
    index = {label: float(k) for k, label in enumerate(labels)}
    codes = np.array([np.nan if v is None else index.get(_plain(v), np.nan) for v in values], dtype=np.float64)
    if unseen is not None:
        for i, v in enumerate(values):
            if v is not None and codes[i] != codes[i]:
                raise ValueError(
                    f"{unseen} holds {v!r} at row {i}, a category the fit never saw; with missing='split' "
                    "an unseen category is treated as missing, with missing='error' it is refused"
                )
    return codes


def _replace(X: Any, frame: str, columns: List[Tuple[int, Any, np.ndarray]]) -> Any:
    """A new DataFrame of X's library with the given columns replaced by float codes."""
    if frame == "pandas":
        out = X.copy(deep=False)
        for j, _, codes in columns:
            out.isetitem(j, codes)
        return out
    import polars as pl

    return X.with_columns([pl.Series(str(name), codes, dtype=pl.Float64) for _, name, codes in columns])


def encode_training(X: Any) -> Tuple[Any, Categories]:
    """X with its categorical columns as codes, and per column its labels (None for others).

    Returns ``(X, None)``, X untouched, when no column is categorical.
    """
    found = _columns(X)
    if not found:
        return X, None
    frame = _frame_kind(X)
    assert frame is not None
    categories: List[Optional[Tuple[Any, ...]]] = [None] * len(X.columns)
    replaced = []
    for j, name, kind in found:
        column = X.iloc[:, j] if frame == "pandas" else X.to_series(j)
        labels = _labels(column, frame, kind, f"X column {name!r}")
        categories[j] = labels
        replaced.append((j, name, _codes(_values(column, frame), labels)))
    return _replace(X, frame, replaced), categories


def encode(X: Any, categories: Categories, name: str = "X", missing: str = "split") -> Any:
    """X of a later call with the fitted categorical columns as codes.

    A label the fit never saw becomes NaN with ``missing="split"``, and is
    refused, naming the column, with ``missing="error"``.
    """
    if categories is None:
        return X
    frame = _frame_kind(X)
    if frame is not None and hasattr(X, "columns"):
        if len(X.columns) != len(categories):
            return X  # the column count check names it
        replaced = []
        for j, labels in enumerate(categories):
            if labels is None:
                continue
            column = X.iloc[:, j] if frame == "pandas" else X.to_series(j)
            where = f"{name} column {X.columns[j]!r}" if missing == "error" else None
            replaced.append((j, X.columns[j], _codes(_values(column, frame), labels, where)))
        return _replace(X, frame, replaced)
    arr = np.asarray(X) if not isinstance(X, np.ndarray) else X
    if arr.dtype != object or arr.ndim != 2 or arr.shape[1] != len(categories):
        return X
    out = np.empty(arr.shape, dtype=np.float64)
    for j, labels in enumerate(categories):
        if labels is None:
            out[:, j] = np.asarray(arr[:, j], dtype=np.float64)
        else:
            values = [None if v is None or (isinstance(v, float) and v != v) else v for v in arr[:, j]]
            out[:, j] = _codes(values, labels, f"{name} column {j}" if missing == "error" else None)
    return out


def flags(categories: Categories) -> Optional[List[bool]]:
    """The engine's per-column categorical flags, or None without categories."""
    return None if categories is None else [labels is not None for labels in categories]


def check_codes(arr: np.ndarray, categories: Categories, name: str = "X") -> None:
    """Refuse, naming the column, values of a categorical column that are not codes nor NaN (NumPy input)."""
    if categories is None:
        return
    for j, labels in enumerate(categories):
        if labels is None:
            continue
        col = arr[:, j]
        bad = ~np.isnan(col) & ~((col >= 0) & (col < len(labels)) & (col == np.floor(col)))
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            raise ValueError(
                f"{name} column {j} is categorical: it must hold the labels seen at fit, or their codes 0 to "
                f"{len(labels) - 1}; got {col[i]!r} at row {i}"
            )


def label(categories: Categories, j: int, code: int) -> Any:
    """The label of code ``code`` of column ``j``."""
    labels = None if categories is None else categories[j]
    assert labels is not None
    return labels[code]


def one_hot(arr: np.ndarray, names: Optional[Any], categories: Categories) -> Tuple[np.ndarray, Optional[List[str]]]:
    """A linear design of X: each categorical column as indicators named ``column=label``.

    A categorical column gives one indicator per category present in the rows
    but the first (its reference, as in a regression with treatment contrasts),
    and one more, ``column=missing``, for its NaN rows when it has any; other
    columns are kept as they are.
    """
    if categories is None:
        return arr, None if names is None else list(names)
    given = [str(v) for v in names] if names is not None else [f"x{j}" for j in range(arr.shape[1])]
    columns: List[np.ndarray] = []
    out: List[str] = []
    for j, labels in enumerate(categories):
        x = arr[:, j]
        if labels is None:
            columns.append(x)
            out.append(given[j])
            continue
        present = [k for k in range(len(labels)) if bool((x == k).any())]
        for k in present[1:]:
            columns.append((x == k).astype(np.float64))
            out.append(f"{given[j]}={labels[k]}")
        if np.isnan(x).any():
            columns.append(np.isnan(x).astype(np.float64))
            out.append(f"{given[j]}=missing")
    design = np.column_stack(columns) if columns else np.empty((arr.shape[0], 0))
    return design, out
