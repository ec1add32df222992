"""Uncertainty and checks for a fitted CausalForest (intervals, average effects, tests)."""
from __future__ import annotations


class CausalInferenceMixin:
    """Inference methods of :class:`orvanta.CausalForest`.

    The methods read the fitted private arrays ``_y``, ``_t``, ``_y_hat``,
    ``_t_hat`` and ``_tau_oob`` and the engine forest ``_forest``.
    """
