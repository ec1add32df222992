"""Every forest on a Dask cluster: each row partition grows its share of the trees where it lives."""

from __future__ import annotations

try:
    import dask  # noqa: F401
    import distributed  # noqa: F401
except ImportError as exc:
    raise ImportError("orvanta.dask needs Dask with its distributed scheduler: pip install orvanta[dask]") from exc

from ._kinds import (
    DaskCausalForest,
    DaskCausalSurvivalForest,
    DaskInstrumentalForest,
    DaskMultiArmCausalForest,
    DaskRegressionForest,
    DaskSurvivalForest,
)

__all__ = [
    "DaskCausalForest",
    "DaskCausalSurvivalForest",
    "DaskInstrumentalForest",
    "DaskMultiArmCausalForest",
    "DaskRegressionForest",
    "DaskSurvivalForest",
]
