# Type information for orvanta._engine, the native forest engine.
from __future__ import annotations

from typing import Any, Callable, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
from numpy.typing import NDArray

_F64 = NDArray[np.float64]
_I64 = NDArray[np.int64]
_Kind = Literal[
    "regression",
    "causal",
    "causal_continuous",
    "instrumental",
    "multi_arm",
    "propensity",
    "survival",
    "causal_survival",
]

class Forest:
    @property
    def kind(self) -> _Kind: ...
    @property
    def n_trees(self) -> int: ...
    @property
    def n_features(self) -> int: ...
    @property
    def ci_group_size(self) -> int: ...
    @property
    def n_outputs(self) -> int: ...
    @overload
    def predict(
        self,
        X: _F64,
        variance: Literal[False] = ...,
        n_threads: int = ...,
        raw: bool = ...,
        missing: Literal["split", "error"] = ...,
    ) -> _F64: ...
    @overload
    def predict(
        self,
        X: _F64,
        variance: Literal[True],
        n_threads: int = ...,
        raw: bool = ...,
        missing: Literal["split", "error"] = ...,
    ) -> Tuple[_F64, _F64]: ...
    def oob_variance(
        self,
        X: _F64,
        seed: int,
        sample_fraction: float,
        honest: bool,
        honesty_fraction: float,
        groups: Optional[_F64] = ...,
        first_tree: int = ...,
        n_threads: int = ...,
        missing: Literal["split", "error"] = ...,
    ) -> _F64: ...
    def weights(
        self, X: _F64, n_threads: int = ..., missing: Literal["split", "error"] = ...
    ) -> Tuple[_I64, _I64, _F64]: ...  # CSR over training rows
    def oob_weights(
        self,
        X: _F64,
        seed: int,
        sample_fraction: float,
        honest: bool,
        honesty_fraction: float,
        groups: Optional[_F64] = ...,
        first_tree: int = ...,
        n_threads: int = ...,
        missing: Literal["split", "error"] = ...,
    ) -> Tuple[_I64, _I64, _F64]: ...
    def survival(
        self,
        X: _F64,
        time: _F64,
        event: _F64,
        times: _F64,
        weight: Optional[_F64] = ...,
        n_threads: int = ...,
        missing: Literal["split", "error"] = ...,
        seed: Optional[int] = ...,
        sample_fraction: Optional[float] = ...,
        honest: Optional[bool] = ...,
        honesty_fraction: Optional[float] = ...,
        groups: Optional[_F64] = ...,
        first_tree: int = ...,
    ) -> _F64: ...  # (rows, len(times)); out of bag with seed
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: Union[bytes, bytearray, memoryview]) -> Forest: ...
    def feature_importances(self) -> _F64: ...
    def tree(self, i: int) -> dict[str, Union[_I64, _F64]]: ...
    def __reduce__(self) -> Tuple[object, Tuple[bytes]]: ...

def fit(
    kind: _Kind,
    X: _F64,
    y: _F64,  # the arm labels 0 to arms - 1 for "propensity"
    w: Optional[_F64] = ...,  # 2-D (rows, arms - 1) for "multi_arm"
    arm: Optional[_F64] = ...,
    *,
    n_trees: int,
    min_samples_leaf: int,
    mtry: int,
    sample_fraction: float,
    honest: bool,
    honesty_fraction: float,
    max_depth: int,
    ci_group_size: int,
    seed: int,
    first_tree: int = ...,
    n_threads: int = ...,
    oob: bool = ...,
    z: Optional[_F64] = ...,
    sample_weight: Optional[_F64] = ...,
    groups: Optional[_F64] = ...,
    missing: Literal["split", "error"] = ...,
    oob_variance: bool = ...,
    progress: Optional[Callable[[str, int, int], object]] = ...,  # (stage, done, total)
    oob_halves: bool = ...,
    keep_leaf_rows: bool = ...,
    categorical: Optional[_F64] = ...,  # 1.0 per column of category codes
    binned: Optional[Binned] = ...,  # bin_features() of this X object and categorical flags
) -> Tuple[Any, ...]: ...  # (forest, oob estimates or None), their variances with oob_variance=True,

# then the even and odd trees' oob estimates apart with oob_halves=True
class Binned:  # X's bins for several fits on it; holds X
    ...

def bin_features(X: _F64, categorical: Optional[_F64] = ..., n_threads: int = ...) -> Binned: ...
def fit_many(calls: Sequence[dict[str, Any]]) -> list[Tuple[Any, ...]]: ...  # each call: fit()'s keywords
def merge(forests: Sequence[Forest]) -> Forest: ...
def tree_sample(
    seed: int,
    tree_index: int,
    n: int,
    sample_fraction: float,
    ci_group_size: int,
    honest: bool,
    honesty_fraction: float,
    groups: Optional[_F64] = ...,
) -> Tuple[_I64, _I64]: ...
def _from_bytes(data: Union[bytes, bytearray, memoryview]) -> Forest: ...
def policy_tree(
    X: _F64, rewards: _F64, depth: int, min_samples_leaf: int, split_step: int, n_threads: int = ...
) -> dict[str, Union[_I64, _F64]]: ...
