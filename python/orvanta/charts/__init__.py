"""Interactive charts of orvanta's estimates, drawn by ECharts 5.4.3 from plain option dicts.

Each builder takes arrays (no estimator needed) and returns a ``Chart``; the
estimators' ``plot`` method feeds them from a fitted model.
"""

from __future__ import annotations

from ._assets import CDN_URL, ECHARTS_VERSION, INTEGRITY, EChartsUnavailableError, offline_available
from ._chart import Chart, script_json
from ._options import (
    PALETTE,
    calibration,
    effect_by_feature,
    effect_distribution,
    importance,
    placebo,
    sensitivity,
    sig,
    toc,
)
from ._policy import policy_tree, targeting

__all__ = [
    "CDN_URL",
    "ECHARTS_VERSION",
    "INTEGRITY",
    "PALETTE",
    "Chart",
    "EChartsUnavailableError",
    "calibration",
    "effect_by_feature",
    "effect_distribution",
    "importance",
    "offline_available",
    "placebo",
    "policy_tree",
    "script_json",
    "sensitivity",
    "sig",
    "targeting",
    "toc",
]
