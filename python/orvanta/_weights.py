"""Former home of row weights, cluster labels and their estimators, kept for the estimator modules that import from here.

Row weights and cluster labels are checked in :mod:`._rows`; the weighted,
clustered estimators are in :mod:`._estimators` and the average effect in
:mod:`._methods`. This module re-exports those names so that code importing
them from here keeps working, and it goes once no module imports from it.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

from . import _methods

# Kept for the estimator modules (_forest, _instrumental, _inference, _multi_arm,
# _plotting), which import these names from here.
from ._estimators import bootstrap_counts, ratio_estimate, robust_ols, weighted_mean  # noqa: F401
from ._rows import check_groups, check_sample_weight, engine_rows, not_with, per_row  # noqa: F401


def average_effect(
    y: Any,
    t: Any,
    y_hat: Any,
    t_hat: Any,
    tau: Any,
    target: str,
    trim: Optional[float],
    weight: Optional[np.ndarray],
    codes: Optional[np.ndarray],
    t_hat_pair: Any = None,
) -> dict:
    """Kept for the estimator modules: :func:`orvanta._methods.average_effect` with weights and clusters positional.

    Its warning points where it always did from here, one frame further out
    than from the function it calls.
    """
    return _methods.average_effect(y, t, y_hat, t_hat, tau, target, trim, weight, codes, t_hat_pair)
