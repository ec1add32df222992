"""Little-bags variance of causal forest effects, with the noise correction kept non-negative."""
from __future__ import annotations

import math
from typing import Any

import numpy as np

# Rows routed together through one tree: bounds the (trees x rows x 5) work array.
_CHUNK_ROWS = 1024
_SQRT_2PI = math.sqrt(2.0 * math.pi)


def _tree_arrays(forest: Any) -> list[tuple[np.ndarray, ...]]:
    out: list[tuple[np.ndarray, ...]] = []
    for b in range(forest.n_trees):
        tr = forest.tree(b)
        stats = np.column_stack([tr["leaf_count"], tr["mean_w"], tr["mean_y"], tr["mean_wy"], tr["mean_ww"]])
        out.append((np.asarray(tr["feature"], dtype=np.int64), np.asarray(tr["threshold"], dtype=np.float64),
                    np.asarray(tr["left"], dtype=np.int64), np.asarray(tr["right"], dtype=np.int64),
                    stats.astype(np.float64)))
    return out


def _leaf_stats(trees: list[tuple[np.ndarray, ...]], X: np.ndarray) -> np.ndarray:
    """(trees, rows, 5) array of (count, mean w, mean y, mean wy, mean ww) of the leaf each row reaches."""
    n = X.shape[0]
    rows = np.arange(n)
    out = np.empty((len(trees), n, 5))
    for b, (feature, threshold, left, right, stats) in enumerate(trees):
        node = np.zeros(n, dtype=np.int64)
        while True:
            f = feature[node]
            inner = f >= 0
            if not inner.any():
                break
            go_left = X[rows, np.where(inner, f, 0)] <= threshold[node]
            node = np.where(inner, np.where(go_left, left[node], right[node]), node)
        # A leaf stores its index in the leaf arrays in `left`.
        out[b] = stats[left[node]]
    return out


def _positive_part_mean(v: np.ndarray, s: np.ndarray) -> np.ndarray:
    r"""Posterior mean of a variance :math:`\sigma^2 \ge 0` given :math:`\hat V \sim N(\sigma^2, s^2)`.

    With a flat prior on :math:`[0, \infty)` the posterior is the normal truncated
    at zero, whose mean is :math:`\hat V + s\,\varphi(z)/\Phi(z)`, :math:`z = \hat V/s`.
    """
    out = np.array(v, dtype=np.float64, copy=True)
    ok = s > 0
    z = v[ok] / s[ok]
    # phi(z) / Phi(z) through erfc; below z = -30 erfc underflows and the
    # asymptotic expansion -z (1 - 1/z^2 + 3/z^4)^-1 is exact to double precision.
    ratio = np.empty_like(z)
    far = z < -30.0
    zf = z[far]
    ratio[far] = -zf / (1.0 - 1.0 / zf**2 + 3.0 / zf**4)
    zn = z[~far]
    cdf = 0.5 * np.array([math.erfc(-q / math.sqrt(2.0)) for q in zn])
    ratio[~far] = np.exp(-0.5 * zn * zn) / _SQRT_2PI / cdf
    out[ok] = v[ok] + s[ok] * ratio
    out[~ok] = np.maximum(v[~ok], 0.0)
    return out


def little_bags(forest: Any, X: np.ndarray) -> dict[str, np.ndarray]:
    r"""Effect, raw and corrected little-bags variance at each row of ``X``.

    For row x, trees whose leaf holds estimation rows give the forest averages
    :math:`A` of (w, y, wy, ww), the effect :math:`\hat\tau = (A_{wy} - A_w A_y)/H`
    with :math:`H = A_{ww} - A_w^2`, and each tree b the local moment
    :math:`\psi_b = wy_b - A_w y_b - A_y w_b + A_w A_y - \hat\tau(ww_b - 2A_w w_b + A_w^2)`.
    Over the G groups (of g trees sharing a half-sample) whose every tree has a
    nonempty leaf, with group mean :math:`\Psi_j` and within-group sample
    variance :math:`W_j`, the per-group term :math:`d_j = \Psi_j^2 - W_j/g` is an
    unbiased estimate of the variance of the moment, so
    :math:`\hat V = \bar d` (what the engine returns times :math:`H^2`) and
    :math:`s^2 = \widehat{\mathrm{var}}(d)/G` is the squared standard error of
    :math:`\hat V` across independent groups.

    :math:`\hat V` is negative whenever the tree noise :math:`W/g` outweighs the
    spread between groups, which with 1000 trees is common where the true
    variance is small. Clamping such rows at zero gives zero-width intervals
    (in the coverage study, a third of the rows and 64% coverage). Instead the
    variance reported is the posterior mean of :math:`\sigma^2 \ge 0` under a flat
    prior, given :math:`\hat V \sim N(\sigma^2, s^2)`:
    :math:`\hat V + s\,\varphi(z)/\Phi(z)` with :math:`z = \hat V / s`. It is
    positive, equals :math:`\hat V` up to a negligible amount when
    :math:`\hat V \gg s`, and grows with the Monte Carlo noise when more trees
    are needed.

    Returns
    -------
    dict
        ``estimate``, ``raw`` (:math:`\hat V/H^2`), ``variance`` (corrected, over
        :math:`H^2`), ``groups`` (complete groups per row); NaN where undefined.
    """
    g = int(forest.ci_group_size)
    trees = _tree_arrays(forest)
    n_groups = len(trees) // g
    n = X.shape[0]
    est, raw, var, groups = (np.full(n, np.nan) for _ in range(4))
    for lo in range(0, n, _CHUNK_ROWS):
        leaf = _leaf_stats(trees, X[lo:lo + _CHUNK_ROWS])
        used = leaf[:, :, 0] > 0
        count = used.sum(axis=0)
        with np.errstate(invalid="ignore", divide="ignore"):
            aw, ay, awy, aww = ((leaf[:, :, k] * used).sum(axis=0) / count for k in range(1, 5))
            h = aww - aw * aw
            tau = (awy - aw * ay) / h
            psi = (leaf[:, :, 3] - aw * leaf[:, :, 2] - ay * leaf[:, :, 1] + aw * ay
                   - tau * (leaf[:, :, 4] - 2.0 * aw * leaf[:, :, 1] + aw * aw))
            m = psi.shape[1]
            psi_g = psi[: n_groups * g].reshape(n_groups, g, m)
            complete = used[: n_groups * g].reshape(n_groups, g, m).all(axis=1)
            d = psi_g.mean(axis=1) ** 2 - psi_g.var(axis=1, ddof=1) / g
            d = np.where(complete, d, 0.0)
            k = complete.sum(axis=0)
            v = d.sum(axis=0) / k
            s2 = (np.where(complete, (d - v) ** 2, 0.0)).sum(axis=0) / ((k - 1) * k)
        sl = slice(lo, lo + m)
        est[sl] = tau
        groups[sl] = k
        defined = (k >= 2) & (h > 0)
        raw[sl] = np.where(defined, v / (h * h), np.nan)
        fixed = np.full(m, np.nan)
        fixed[defined] = _positive_part_mean(v[defined], np.sqrt(s2[defined])) / (h[defined] ** 2)
        var[sl] = fixed
    return {"estimate": est, "raw": raw, "variance": var, "groups": groups}
