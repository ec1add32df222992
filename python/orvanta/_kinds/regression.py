"""The regression kind: an honest forest of E[y | x], also every causal kind's nuisance model."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

from .._inputs import check_training_X, checked_copy
from .._nuisance import engine
from .._params import NUISANCE_FIXED, RUN_PARAMETERS, TREE_PARAMETERS
from .._progress import engine_progress
from .._rows import engine_rows
from .._state import KindRecord
from .._validation import check_1d, check_lengths, unscale
from . import register
from ._contract import FitData, KindSpec


@dataclass
class RegressionRecord(KindRecord):
    """A regression forest's own state: the training rows' out-of-bag predictions, in the units of y."""

    oob: Optional[np.ndarray] = None


def regression_state(X: np.ndarray, oob: Any, scale: float) -> Dict[str, Any]:
    """The fitted attributes of a regression forest grown on the rows of ``X`` with y divided by ``scale``."""
    return {
        "_kind_state": RegressionRecord(unscale(np.asarray(oob, dtype=np.float64), scale)),
        "_n_rows": X.shape[0],
        "_y_scale": scale,
    }


class Regression(KindSpec):
    name = "regression"
    estimator = "RegressionForest"
    parameters = (*TREE_PARAMETERS, *RUN_PARAMETERS)
    fixed = NUISANCE_FIXED
    output = "prediction"
    charts = frozenset({"importance"})
    record = RegressionRecord
    per_row = ("oob",)

    def sample(self, n: int, seed: int) -> Tuple[tuple, Dict[str, Any]]:
        rng = np.random.default_rng(seed)
        X = rng.normal(size=(n, 4))
        return (X, X[:, 0] + rng.normal(size=n)), {}

    def check_inputs(self, est: Any, X: Any, T: Any, y: Any, Z: Any) -> FitData:
        arr, names = check_training_X(X, est.missing)
        yv = checked_copy(check_1d, y, "y")
        check_lengths(arr.shape[0], y=yv.shape[0])
        return FitData(arr, names, yv)

    def n_seeds(self, data: FitData) -> int:
        return 1

    def grow(
        self, data: FitData, params: Dict[str, Any], seeds: Sequence[int], options: Dict[str, Any], n_threads: int
    ) -> Dict[str, Any]:
        forest, oob = engine().fit(
            "regression",
            data.X,
            data.y,
            seed=seeds[0],
            oob=True,
            progress=engine_progress("regression forest"),
            **dict(options, first_tree=data.first_tree),
            **engine_rows(data.weight, data.codes),
        )
        return {"_forest": forest, **regression_state(data.X, oob, data.scale)}


register(Regression())

__all__ = ["Regression", "regression_state"]
