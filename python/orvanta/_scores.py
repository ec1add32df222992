"""Former home of the scores and statistics, kept for the estimator modules that import their names from here.

The statistics are split by concern: the normal distribution in
:mod:`._normal`, overlap checks in :mod:`._overlap`, the doubly robust
scores in :mod:`._doubly_robust`, the estimators in :mod:`._estimators` and
the statistics built on them in :mod:`._methods`. This module defines
nothing; it re-exports those names so that code importing them from here
keeps working, and it goes once no module imports from it.
"""

from __future__ import annotations

# Kept for the estimator modules (_forest, _inference, _multi_arm, _plotting,
# _results, dask/_estimator) and their tests, which import these names from here.
from ._doubly_robust import TARGETS, aipw_scores, arm_scores  # noqa: F401
from ._doubly_robust import propensity_pairs as _propensity_pairs  # noqa: F401
from ._estimators import ALIAS_TOLERANCE, aliased_columns  # noqa: F401
from ._methods import (  # noqa: F401
    RATE_TARGETS,
    _rate_from_sorted,
    _sorted_by_priority,
    _toc_from_sorted,
    average_effect,
    best_linear_projection,
    calibration_test,
    rank_average_effect,
    sensitivity_bounds,
    toc_curve,
)
from ._normal import check_alpha, critical_value, normal_quantile, two_sided_pvalue, upper_pvalue  # noqa: F401
from ._overlap import (  # noqa: F401
    EXTREME_PROPENSITY,
    NO_OVERLAP,
    propensity_extremes,
    warn_extremes,
    warn_no_overlap,
)
from ._overlap import check_overlap as _check_overlap  # noqa: F401

__all__ = [
    "TARGETS",
    "aipw_scores",
    "average_effect",
    "best_linear_projection",
    "calibration_test",
    "check_alpha",
    "critical_value",
    "normal_quantile",
    "propensity_extremes",
    "rank_average_effect",
    "sensitivity_bounds",
    "toc_curve",
    "two_sided_pvalue",
    "upper_pvalue",
]
