"""Orvanta's estimator package: causal and regression forests with scikit-learn conventions.

The fixed native module ``_orvanta`` ships beside it in the same wheel and is
not re-exported here: the two have different answers and different contracts,
and a user should say which one they mean.
"""

from __future__ import annotations

from . import policy
from ._base import NotFittedError
from ._forest import CausalForest, RegressionForest
from ._instrumental import InstrumentalForest
from ._multi_arm import MultiArmCausalForest
from ._survival_forest import CausalSurvivalForest, SurvivalForest
from ._tuning import cross_val_score
from ._version import __version__

__all__ = [
    "CausalForest",
    "CausalSurvivalForest",
    "InstrumentalForest",
    "MultiArmCausalForest",
    "RegressionForest",
    "SurvivalForest",
    "NotFittedError",
    "cross_val_score",
    "__version__",
    "policy",
]
