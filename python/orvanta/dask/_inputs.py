"""Dask collections on the client turned into per-partition pieces; only their shape is read, never their rows."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import dask.array as da
import numpy as np

from .._inputs import check_distinct_names

try:  # dask DataFrames need pandas; arrays do not
    import dask.dataframe as dd
except ImportError:
    dd = None  # type: ignore[assignment]

_HOW_TO_WRAP = (
    "pass a dask array chunked by rows (dask.array.from_array(a, chunks=(rows, -1))) "
    "or a dask DataFrame; for data that fits in memory use the local forest (orvanta.CausalForest and the others)"
)


def _is_frame(obj: Any) -> bool:
    return dd is not None and isinstance(obj, dd.DataFrame)


def _is_series(obj: Any) -> bool:
    return dd is not None and isinstance(obj, dd.Series)


def _describe(obj: Any) -> str:
    return f"{type(obj).__module__}.{type(obj).__qualname__}"


def _row_chunks(obj: Any) -> tuple | None:
    """Rows per partition of a dask collection, or None when Dask does not know them."""
    if isinstance(obj, da.Array):
        chunks = obj.chunks[0]
        return None if any(math.isnan(c) for c in chunks) else tuple(int(c) for c in chunks)
    return None


def x_parts(X: Any) -> tuple[list, np.ndarray | None, int]:
    """X's row partitions as delayed objects, its string column names (or None) and column count."""
    if isinstance(X, da.Array):
        if X.ndim != 2:
            raise ValueError(f"X must be 2-dimensional (rows x features); got {X.ndim} dimensions")
        if len(X.chunks[1]) != 1:
            raise ValueError(
                f"X is chunked along its columns ({len(X.chunks[1])} column chunks); orvanta.dask "
                "needs every row whole in one chunk: X.rechunk({1: -1})"
            )
        if math.isnan(X.shape[1]):
            raise ValueError("X has an unknown number of columns; call X.compute_chunk_sizes()")
        return [row[0] for row in X.to_delayed()], None, int(X.shape[1])
    if _is_frame(X):
        columns = list(X.columns)
        names = np.asarray(columns, dtype=object) if columns and all(isinstance(c, str) for c in columns) else None
        return list(X.to_delayed()), names, len(columns)
    if _is_series(X):
        raise ValueError("X must hold rows of features; got a dask Series: use series.to_frame()")
    raise TypeError(f"X must be a dask array or dask DataFrame, not {_describe(X)}: {_HOW_TO_WRAP}")


def _check_categories_known(X: Any) -> None:
    """Refuse, naming it, a text column or a category column of unknown categories (at fit).

    Each partition codes its categorical columns by their labels: the labels
    must be those of the whole frame, which a category dtype of known
    categories holds in every partition (booleans are always False, True).
    Later calls map labels to the fitted codes, so text is fine there.
    """
    import pandas as pd

    for name, dtype in X.dtypes.items():
        if isinstance(dtype, pd.CategoricalDtype):
            if X[name].cat.known:
                continue
        elif not (pd.api.types.is_string_dtype(dtype) or dtype.kind == "O"):
            continue
        raise ValueError(
            f"X column {name!r} holds text or categories whose labels Dask does not know before "
            f"computing: every partition must code them alike; make them known first, "
            f"X = X.categorize(columns=[{name!r}])"
        )


def _split_like(name: str, v: Any, x_chunks: tuple | None) -> list:
    """A NumPy (or array-like) column cut at X's known row chunks."""
    if x_chunks is None:
        raise TypeError(
            f"{name} must be a dask array or dask Series partitioned as X, not {_describe(v)}: "
            "X's row partitions have unknown sizes, so a column held in memory cannot be cut to match"
        )
    arr = np.asarray(v)
    if arr.ndim == 2 and arr.shape[1] == 1:
        arr = arr[:, 0]
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-dimensional (one value per row); got shape {arr.shape}")
    n = sum(x_chunks)
    if arr.shape[0] != n:
        raise ValueError(f"{name} has {arr.shape[0]} values, but X has {n} rows")
    return np.split(arr, np.cumsum(x_chunks)[:-1])


def _vector_parts(name: str, v: Any, x_chunks: tuple | None = None, in_memory: bool = False) -> list:
    if in_memory and not (isinstance(v, da.Array) or _is_frame(v) or _is_series(v)):
        return _split_like(name, v, x_chunks)
    if isinstance(v, da.Array):
        if v.ndim == 2 and v.shape[1] == 1:
            v = v[:, 0]
        if v.ndim != 1:
            raise ValueError(f"{name} must be 1-dimensional (one value per row); got shape {v.shape}")
        return list(v.to_delayed())
    if _is_frame(v):
        if len(v.columns) != 1:
            raise ValueError(f"{name} must have one column; got {len(v.columns)}")
        v = v[v.columns[0]]
    if _is_series(v):
        return list(v.to_delayed())
    raise TypeError(
        f"{name} must be a dask array or dask Series, not {_describe(v)}: pass it chunked "
        "exactly as X (dask.array.from_array(a, chunks=X.chunks[0]))"
    )


@dataclass(frozen=True)
class Columns:
    """Per-partition delayed pieces of X and of the named columns, with what the client knows of them."""

    x_parts: list
    parts: dict
    feature_names: np.ndarray | None
    n_features: int
    # One piece per partition, or None in every place when the argument was not given.
    w_parts: list
    g_parts: list


def gather_columns(X: Any, columns: dict, sample_weight: Any = None, groups: Any = None) -> Columns:
    """Check that X and the named columns (``{"T": T, "y": y}``), row weights and cluster labels are partitioned alike.

    ``sample_weight`` and ``groups`` may also be held in memory (NumPy) when X
    is a dask array whose row chunks are known: they are cut at those chunks.
    """
    xs, names, p = x_parts(X)
    if _is_frame(X):
        _check_categories_known(X)
    check_distinct_names(names)
    x_chunks = _row_chunks(X)
    parts = {name: _vector_parts(name, v) for name, v in columns.items()}
    checked = [(name, v, parts[name]) for name, v in columns.items()]
    optional = []
    for name, v in (("sample_weight", sample_weight), ("groups", groups)):
        found = None if v is None else _vector_parts(name, v, x_chunks, in_memory=True)
        optional.append([None] * len(xs) if found is None else found)
        if found is not None:
            checked.append((name, v, found))
    _check_alike(xs, x_chunks, checked)
    return Columns(xs, parts, names, p, *optional)


def _check_alike(xs: list, x_chunks: tuple | None, columns: list) -> None:
    for name, v, parts in columns:
        if len(parts) != len(xs):
            raise ValueError(
                f"{name} is split into {len(parts)} row partitions but X into {len(xs)}; "
                f"chunk {name} by rows exactly as X"
            )
        v_chunks = _row_chunks(v)
        if x_chunks is not None and v_chunks is not None and v_chunks != x_chunks:
            first = next(i for i, (a, b) in enumerate(zip(x_chunks, v_chunks)) if a != b)
            raise ValueError(
                f"{name}'s row chunks differ from X's (partition {first}: {v_chunks[first]} rows "
                f"against {x_chunks[first]}); rechunk it: {name}.rechunk({{0: X.chunks[0]}})"
            )
    if not xs:
        raise ValueError("X has no partitions")
