"""The registry of forest kinds: one spec per kind, found by name; registering a spec makes a kind."""

from __future__ import annotations

from typing import Dict

from ._contract import ALL_CHARTS, FitData, KindSpec

REGISTRY: Dict[str, KindSpec] = {}


def register(spec: KindSpec) -> KindSpec:
    """Add a kind; its name is the engine's kind and must be new."""
    if spec.name in REGISTRY:
        raise ValueError(f"a forest kind named {spec.name!r} is registered already")
    REGISTRY[spec.name] = spec
    return spec


def kind(name: str) -> KindSpec:
    return REGISTRY[name]


from . import causal, instrumental, multi_arm, regression, survival  # noqa: E402,F401  (each registers its kinds)

__all__ = ["ALL_CHARTS", "FitData", "KindSpec", "REGISTRY", "register", "kind"]
