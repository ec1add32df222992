"""Every split of whole engine trees against a brute-force search in NumPy.

The brute force follows the criteria as written in the methods' papers, on the
rows the tree split on: the regression criterion (sum over children of
S^2 / n, to beat the node's own), and the gradient criterion of the causal
forest (pseudo-outcomes rho_i = (w_i - w_bar)(y_i - y_bar - (w_i - w_bar) tau)
/ var(w) from the node's moments, sum over children of (sum rho)^2 / n).
Admissible children hold at least max(min_samples_leaf, ceil(0.05 n)) rows
(alpha-regular trees), and for the causal kind at least min_samples_leaf
treated and min_samples_leaf control rows each.
"""
from __future__ import annotations

import math

import numpy as np
import pytest

from orvanta import _engine

MIN_LEAF = 3
SEED = 11
# Every feature takes at most 256 distinct values: each cut between two of
# them is a candidate, and the stored threshold is the largest value going left.
LEVELS = (3, 17, 60, 250)


def make_data(n, seed):
    rng = np.random.default_rng(seed)
    X = np.stack([rng.integers(0, k, size=n) for k in LEVELS], axis=1).astype(float)
    arm = (rng.uniform(size=n) < 0.3 + 0.4 * (X[:, 1] > 8)).astype(float)
    y = X[:, 3] / 100 + arm * (1.0 + 2.0 * (X[:, 0] > 1)) + rng.normal(size=n)
    w = arm - 0.5
    return X, y, w, arm


def node_rows(tree, X, rows):
    """The rows reaching each node (x <= threshold goes left)."""
    out = {0: rows}
    for node in range(len(tree["feature"])):  # children follow their parent
        j = tree["feature"][node]
        if j < 0:
            continue
        r = out[node]
        goes_left = X[r, j] <= tree["threshold"][node]
        out[tree["left"][node]] = r[goes_left]
        out[tree["right"][node]] = r[~goes_left]
    return out


def splits(kind, X, y, w, arm, rows, features):
    """(gain, feature, threshold) of every admissible split of `rows`, and the gain to beat."""
    n = len(rows)
    min_child = max(MIN_LEAF, math.ceil(0.05 * n))
    if kind == "regression":
        target = y[rows]
        baseline = target.sum() ** 2 / n
    else:
        wr, yr = w[rows], y[rows]
        wb, yb = wr.mean(), yr.mean()
        var = (wr * wr).mean() - wb * wb
        treated = arm[rows].sum()
        if not (var > 1e-12 * (wr * wr).mean() and treated >= 2 * MIN_LEAF and n - treated >= 2 * MIN_LEAF):
            return [], 0.0
        tau = ((wr * yr).mean() - wb * yb) / var
        target = (wr - wb) * (yr - yb - (wr - wb) * tau) / var
        baseline = 0.0
    found = []
    for j in features:
        x = X[rows, j]
        for t in np.unique(x)[:-1]:
            left = x <= t
            nl = left.sum()
            if nl < min_child or n - nl < min_child:
                continue
            if kind == "causal":
                tl = arm[rows][left].sum()
                tr = arm[rows][~left].sum()
                if min(tl, nl - tl, tr, n - nl - tr) < MIN_LEAF:
                    continue
            sl, sr = target[left].sum(), target[~left].sum()
            found.append((sl * sl / nl + sr * sr / (n - nl), j, t))
    return found, baseline


@pytest.mark.parametrize("kind", ["regression", "causal"])
@pytest.mark.parametrize("n", [100, 3000])
@pytest.mark.parametrize("all_features", [True, False])
def test_every_split_is_the_best_of_a_brute_force_search(kind, n, all_features):
    X, y, w, arm = make_data(n, n)
    p = X.shape[1]
    # mtry 1 builds histograms of the drawn candidate only (no subtraction);
    # the drawn feature is then the split's, and its threshold must be the best.
    mtry = p if all_features else 1
    forest, _ = _engine.fit(kind, X, y, w, arm, n_trees=3, min_samples_leaf=MIN_LEAF, mtry=mtry,
                            sample_fraction=1.0, honest=True, honesty_fraction=0.5, max_depth=-1,
                            ci_group_size=1, seed=SEED, oob=False)
    largest = split_nodes = leaves_checked = 0
    for t in range(forest.n_trees):
        tree = forest.tree(t)
        # Splits are chosen on the splitting half; the other half only fills leaves.
        split_rows, _ = _engine.tree_sample(SEED, t, n, 1.0, 1, True, 0.5)
        reach = node_rows(tree, X, split_rows)
        for node, rows in reach.items():
            j = tree["feature"][node]
            largest = max(largest, len(rows))
            if j < 0 and not all_features:
                continue  # the feature this leaf drew is not known here
            found, baseline = splits(kind, X, y, w, arm, rows, range(p) if j < 0 or all_features else [j])
            scale = max(abs(baseline), max((g for g, _, _ in found), default=0.0), 1e-300)
            better = [f for f in found if f[0] > baseline + 1e-9 * scale]
            if j < 0:
                # A leaf: too few rows to split, or no admissible split gains.
                assert len(rows) < 2 * MIN_LEAF or not better, (t, node, len(rows), better[:3])
                leaves_checked += 1
                continue
            split_nodes += 1
            assert better, (t, node, "split without an admissible gain")
            best = max(better)
            chosen = [f for f in found if f[1] == j and f[2] == tree["threshold"][node]]
            assert chosen, (t, node, "the split is not an admissible cut")
            assert chosen[0][0] >= best[0] - 1e-9 * scale, (t, node, chosen[0], best)
            # Where the best cut is clear, it is exactly the engine's.
            runners_up = [f for f in better if (f[1], f[2]) != (best[1], best[2])]
            if not runners_up or max(runners_up)[0] < best[0] - 1e-7 * scale:
                assert (j, tree["threshold"][node]) == (best[1], best[2]), (t, node)
    assert split_nodes > (40 if n > 1000 else 3)
    assert leaves_checked > 0 or not all_features
    if n > 1000:
        assert largest > 128  # nodes beyond the small-node path were checked
