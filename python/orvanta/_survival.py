"""Time-to-event arithmetic: the checks of times and events, the splitting pseudo-outcome, and the
censoring-corrected outcomes of a causal survival forest (the curves themselves: Forest.survival)."""

from __future__ import annotations

from typing import Any, Tuple

import numpy as np

from ._inputs import checked_copy
from ._validation import check_1d


def check_times(time: Any, event: Any, n: int) -> Tuple[np.ndarray, np.ndarray]:
    """``time`` and ``event`` as private float64 arrays: times finite and >= 0, events 0 or 1, some events.

    Raises ValueError naming the argument and the first offending row.
    """
    t = checked_copy(check_1d, time, "time")
    d = checked_copy(check_1d, event, "event")
    for name, v in (("time", t), ("event", d)):
        if v.shape[0] != n:
            raise ValueError(f"X has {n} rows but {name} has {v.shape[0]}")
    bad = np.flatnonzero(t < 0)
    if bad.size:
        raise ValueError(f"time must be non-negative: row {bad[0]} holds {t[bad[0]]!r}")
    bad = np.flatnonzero((d != 0) & (d != 1))
    if bad.size:
        raise ValueError(f"event must be 0 (censored) or 1 (the event happened): row {bad[0]} holds {d[bad[0]]!r}")
    if not d.any():
        raise ValueError("event holds no events (every row is censored): survival cannot be estimated")
    return t, d


def martingale_residuals(time: np.ndarray, event: np.ndarray) -> np.ndarray:
    """delta_i - Lambda(t_i) under the Nelson-Aalen cumulative hazard of all rows (ties: events at t count)."""
    distinct, index = np.unique(time, return_inverse=True)
    events = np.bincount(index, weights=event, minlength=distinct.size)
    at_risk = np.cumsum(np.bincount(index, minlength=distinct.size)[::-1])[::-1]
    hazard = np.cumsum(events / at_risk)
    return event - hazard[index]


def time_grid(time: np.ndarray, horizon: float, size: int = 200) -> np.ndarray:
    """The times at which a causal survival forest evaluates its nuisance curves: 0, up to ``size`` - 2
    distinct observed times below ``horizon`` (all of them, or their quantiles), and ``horizon``."""
    inside = np.unique(time[(time > 0) & (time < horizon)])
    if inside.size > size - 2:
        inside = np.unique(np.quantile(inside, np.linspace(0, 1, size - 2), method="inverted_cdf"))
    return np.concatenate(([0.0], inside, [horizon]))


def on_grid(time: np.ndarray, grid: np.ndarray) -> np.ndarray:
    """Each time moved up to the first grid point at or above it; times past the grid's end to one point beyond."""
    index = np.searchsorted(grid, time, side="left")
    beyond = grid[-1] + max(1.0, abs(grid[-1]))
    return np.where(index < grid.shape[0], grid[np.minimum(index, grid.shape[0] - 1)], beyond)


def conditional_outcome(surv: np.ndarray, grid: np.ndarray, target: str) -> np.ndarray:
    """From S(g_k | x) on the grid (rows, K + 1): Q(g_k) = E[psi(T) | T > g_k, x].

    psi is min(T, horizon) for "rmst" and 1{T > horizon} for "survival_probability"; the
    horizon is the grid's last point. Where S(g_k) is 0 the condition has no mass and Q takes
    the value of a row that survives no further (g_k, or 0).
    """
    positive = surv > 0
    # One new array, filled in place: at 5 x 10^4 rows each array of the grid's size costs more
    # in first-touch page faults than the arithmetic on it.
    q = np.empty_like(surv)
    if target == "rmst":
        # Right-continuous steps: S(g_j) holds on [g_j, g_{j+1}); the tail integral from g_k to
        # the horizon is the total less the pieces before g_k.
        rest = q[:, 1:]
        np.multiply(surv[:, :-1], np.diff(grid)[None, :], out=rest)
        np.cumsum(rest, axis=1, out=rest)
        total = rest[:, -1].copy()
        np.subtract(total[:, None], rest, out=rest)
        q[:, 0] = total
        # Where S(g_k) is 0 so is the tail (the curve does not rise again): Q is g_k there.
        np.divide(q, surv, out=q, where=positive)
        q += grid[None, :]
        q[:, -1] = grid[-1]
    else:
        q[...] = 0.0
        np.divide(np.broadcast_to(surv[:, -1:], surv.shape), surv, out=q, where=positive)
        q[:, -1] = 1.0
    return q


def mean_outcome(surv: np.ndarray, grid: np.ndarray, target: str) -> np.ndarray:
    """E[psi(T) | x] from S(g_k | x) on the grid: the area under the curve up to the horizon, or S(horizon)."""
    if target == "rmst":
        return surv[:, :-1] @ np.diff(grid)
    return surv[:, -1].copy()


def censoring_corrected(
    time: np.ndarray, event: np.ndarray, grid: np.ndarray, q: np.ndarray, censor: np.ndarray, target: str
) -> np.ndarray:
    """The doubly robust censoring-corrected outcome of each row (Cui, Kosorok, Sverdrup, Wager and Zhu, 2023).

    With U the time truncated at the horizon and Delta its event indicator
    (the event seen, or the row followed to the horizon), K the censoring
    survival and Q the row's conditional outcome (``q`` on the grid, its own
    arm), the outcome is

        Delta psi(U) / K(U-) + (1 - Delta) Q(U) / K(U) - sum over grid g <= U of Q(g) dLambda_C(g) / K(g),

    whose weight (the same with psi = Q = 1) is 1 under this discrete
    censoring hazard, dLambda_C(g_k) = 1 - K(g_k) / K(g_{k-1}): the estimating
    equation of the causal survival forest is then the causal forest's on it.
    ``censor`` is overwritten.
    """
    horizon = grid[-1]
    u = np.minimum(time, horizon)
    delta = (event == 1) | (time >= horizon)
    rows = np.arange(time.shape[0])
    k = np.maximum(np.searchsorted(grid, u, side="right") - 1, 0)  # last grid point <= U
    k_before = np.searchsorted(grid, u, side="left") - 1  # last grid point < U
    # A censoring survival below 1e-3 is clipped: the weights stay bounded.
    inverse = np.maximum(censor, 1e-3, out=censor)
    np.divide(1.0, inverse, out=inverse)
    inv_at = inverse[rows, k]
    inv_minus = np.where(k_before >= 0, inverse[rows, np.maximum(k_before, 0)], 1.0)
    psi = np.where(time >= horizon, horizon if target == "rmst" else 1.0, u if target == "rmst" else 0.0)
    # dLambda_C(g_j) / K(g_j) = 1 / K(g_j) - 1 / K(g_{j-1}).
    terms = np.diff(inverse, axis=1)
    terms *= q[:, 1:]
    np.cumsum(terms, axis=1, out=terms)
    integral = np.where(k > 0, terms[rows, np.maximum(k - 1, 0)], 0.0)
    return np.where(delta, psi * inv_minus, q[rows, k] * inv_at) - integral


# Rows per block of corrected_outcomes: a block's few arrays of the grid's width stay in the
# processor's cache, where whole-data arrays would be written to memory and read back per step.
BLOCK_ROWS = 512


def corrected_outcomes(
    time: np.ndarray,
    event: np.ndarray,
    t: np.ndarray,
    grid: np.ndarray,
    surv0: np.ndarray,
    surv1: np.ndarray,
    censor: np.ndarray,
    target: str,
) -> np.ndarray:
    """Each row's censoring-corrected outcome from its own arm's survival curve (``surv1`` where t is 1,
    else ``surv0``) and its censoring curve, all on the grid: ``censoring_corrected`` over the
    ``conditional_outcome`` of the row's arm, a block of rows at a time (the same numbers: every step is
    row by row). ``censor`` is overwritten."""
    n = time.shape[0]
    out = np.empty(n)
    treated = (t == 1)[:, None]
    for start in range(0, n, BLOCK_ROWS):
        rows = slice(start, min(n, start + BLOCK_ROWS))
        own = np.where(treated[rows], surv1[rows], surv0[rows])
        q = conditional_outcome(own, grid, target)
        out[rows] = censoring_corrected(time[rows], event[rows], grid, q, censor[rows], target)
    return out


def check_horizon(horizon: Any, time: np.ndarray, event: np.ndarray) -> float:
    """``horizon`` as a float inside the data: positive, finite, at most the largest time, with an event before it."""
    if isinstance(horizon, (bool, np.bool_)) or not isinstance(horizon, (int, float, np.integer, np.floating)):
        raise ValueError(f"horizon must be a positive number (a time), got {horizon!r}")
    h = float(horizon)
    if not (np.isfinite(h) and h > 0):
        raise ValueError(f"horizon must be a positive finite time, got {horizon!r}")
    if h > float(time.max()):
        raise ValueError(
            f"horizon={h!r} lies beyond the largest time in the data ({float(time.max())!r}): "
            "nothing is observed there; choose a horizon within the follow-up"
        )
    if not np.any((event == 1) & (time <= h)):
        raise ValueError(f"there is no event at or before horizon={h!r}: the survival up to it cannot be estimated")
    return h


def with_column(X: np.ndarray, column: np.ndarray) -> np.ndarray:
    """X with one more column on the right."""
    return np.concatenate((X, np.asarray(column, dtype=np.float64).reshape(-1, 1)), axis=1)


__all__ = [
    "check_times",
    "martingale_residuals",
    "time_grid",
    "on_grid",
    "conditional_outcome",
    "mean_outcome",
    "censoring_corrected",
    "corrected_outcomes",
    "check_horizon",
    "with_column",
]
