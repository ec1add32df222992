"""Charts of a fitted forest, reached through ``plot()``."""
from __future__ import annotations


class PlotMixin:
    """Chart methods of the orvanta forests (``plot``)."""
