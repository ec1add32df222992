"""Causal forests and difference-in-means effect models over NumPy arrays."""

from typing import Any, Dict, List, Optional, Sequence, Tuple, final

import numpy as np
import numpy.typing as npt

__all__ = ["analyze_flow", "create_model", "plot_model", "Model", "InferenceResult", "ValidationResult"]

def analyze_flow() -> str:
    """Return the fixed text "Native core analysis results"."""

def create_model(
    features: npt.NDArray[np.float64],
    treatment: npt.NDArray[np.float64],
    outcome: npt.NDArray[np.float64],
    method: str = "forest",
    feature_names: Optional[Sequence[str]] = None,
) -> Model:
    """Fit a causal forest ("forest") or difference-in-means model ("linear") and return it."""

def plot_model(model: Model, plot: str = "graph") -> Dict[str, Any]:
    """Return the model's visual specification ("graph", "effect_dist", other: importance) as a dict."""

@final
class Model:
    """A fitted effect model holding references to its training arrays."""
    def to_visual_tag(self, plot_type: str = "graph") -> str:
        """Return the visual as a fenced "json:causal-plot" block."""
    def show(self, plot_type: str = "graph") -> None:
        """Print the fenced block to the process's standard output."""
    def preview(self, plot_type: str = "graph") -> None:
        """Write the visual to a temporary HTML page and open it in the browser."""
    def to_html(self, plot_type: str = "graph") -> str:
        """Return a self-drawing HTML fragment for notebooks."""
    def estimate_effects(self, x: npt.NDArray[np.float64]) -> InferenceResult:
        """Estimate the treatment effect of every row of x."""
    def validate(self, n_folds: int = 5, is_time_series: bool = False) -> ValidationResult:
        """Refute the forest's estimate with a placebo test on its training data."""
    def plot_importance(self) -> None:
        """Print the feature-importance visual as a fenced block."""
    def plot_effects(self) -> None:
        """Print the effect-distribution visual as a fenced block."""

@final
class InferenceResult:
    """Per-row effects with intervals, feature importances and the average effect."""
    @property
    def mean_effect(self) -> float:
        """The average of the predictions."""
    @property
    def predictions(self) -> npt.NDArray[np.float64]:
        """The per-row effects (the same array on every access)."""
    @property
    def confidence_intervals(self) -> List[Tuple[float, float]]:
        """A new list of (lower, upper) pairs: each prediction -/+ 0.1."""
    @property
    def feature_importance(self) -> List[float]:
        """A new list with one importance per feature column."""
    def to_visual_tag(self, plot_type: str = "importance") -> str:
        """Return the visual as a fenced "json:causal-plot" block."""
    def to_dict(self, plot_type: str = "importance") -> Dict[str, Any]:
        """Return the visual specification as a dict."""
    def show(self, plot_type: str = "importance") -> None:
        """Print the fenced block to the process's standard output."""
    def preview(self, plot_type: str = "importance") -> None:
        """Write the visual to a temporary HTML page and open it in the browser."""
    def to_html(self, plot_type: str = "importance") -> str:
        """Return a self-drawing HTML fragment for notebooks."""
    def summary(self) -> str:
        """Return the plain-text summary report (also the repr)."""

@final
class ValidationResult:
    """The verdict of a placebo refutation test."""
    @property
    def is_robust(self) -> bool:
        """Whether the placebo effect was small enough."""
    @property
    def message(self) -> str:
        """The verdict's explanation."""
