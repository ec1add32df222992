"""Every split of whole engine trees against a brute-force search in NumPy.

The brute force follows the criteria as written in the methods' papers, on the
rows the tree split on: the regression criterion (sum over children of
S^2 / n, to beat the node's own), and the gradient criterion of the causal
forest (pseudo-outcomes rho_i = (w_i - w_bar)(y_i - y_bar - (w_i - w_bar) tau)
/ var(w) from the node's moments, sum over children of (sum rho)^2 / n).
Admissible children hold at least max(min_samples_leaf, ceil(0.05 n)) rows
(alpha-regular trees), and for the causal kind at least min_samples_leaf
treated and min_samples_leaf control rows each. The real-valued treatment's
forest uses the same criterion, with the rows whose w is above zero and the
others in place of the arms; each child's own variance of w must reach 5% of
the node's. The instrumental forest's
pseudo-outcomes are (z_i - z_bar)(y_i - y_bar - (w_i - w_bar) tau) / Cov(z, w)
with tau = Cov(z, y) / Cov(z, w), and each child's own Cov(z, w) must have the
node's sign and 5% of its size, and it counts the rows whose z is above zero
and the others as the arms. The propensity forest of several arms takes the
regression criterion summed over the arms' indicators (y holds the labels).
With row weights every sum and mean is weighted and each child's sum of squares is divided by its weight.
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


def splits(kind, X, y, w, arm, z, weight, rows, features):
    """(gain, feature, threshold) of every admissible split of `rows`, and the gain to beat."""
    n = len(rows)
    min_child = max(MIN_LEAF, math.ceil(0.05 * n))
    wt = np.ones(n) if weight is None else weight[rows]
    if wt.sum() == 0:
        return [], 0.0

    def mean(v):
        return (wt * v).sum() / wt.sum()

    def child_moment(side):
        """The child's own variance of w, or its own Cov(z, w) times the node's sign."""
        c, ws = wt[side], w[rows][side]
        other = ws if kind == "causal_continuous" else z[rows][side]
        sign = 1.0 if kind == "causal_continuous" else np.sign(node_moment)
        return sign * ((c * other * ws).sum() / c.sum() - (c * other).sum() / c.sum() * (c * ws).sum() / c.sum())

    # The two sides every child of a causal kind needs MIN_LEAF rows of: the
    # arms, or a real treatment's (an instrument's) residual above zero and not.
    upper = {"causal": arm, "causal_continuous": w > 0, "instrumental": z > 0}.get(kind)
    if upper is not None:
        upper = upper[rows].astype(bool)
        if not (upper.sum() >= 2 * MIN_LEAF and n - upper.sum() >= 2 * MIN_LEAF):
            return [], 0.0
    node_moment = None
    if kind == "regression":
        target = wt * y[rows]
        baseline = target.sum() ** 2 / wt.sum()
    elif kind == "propensity":
        target = wt[:, None] * (y[rows][:, None] == np.arange(1, int(y.max()) + 1)[None, :])
        baseline = np.sum(target.sum(axis=0) ** 2) / wt.sum()
    elif kind == "instrumental":
        zr, wr, yr = z[rows], w[rows], y[rows]
        zb, wb, yb = mean(zr), mean(wr), mean(yr)
        node_moment = mean(zr * wr) - zb * wb
        vz, vw = mean(zr * zr) - zb * zb, mean(wr * wr) - wb * wb
        if not (vz > 0 and vw > 0 and abs(node_moment) > 1e-6 * math.sqrt(vz * vw)):
            return [], 0.0
        tau = (mean(zr * yr) - zb * yb) / node_moment
        target = wt * (zr - zb) * (yr - yb - (wr - wb) * tau) / node_moment
        baseline = 0.0
    else:
        wr, yr = w[rows], y[rows]
        wb, yb = mean(wr), mean(yr)
        var = mean(wr * wr) - wb * wb
        if not var > 1e-12 * mean(wr * wr):
            return [], 0.0
        node_moment = var
        tau = (mean(wr * yr) - wb * yb) / var
        target = wt * (wr - wb) * (yr - yb - (wr - wb) * tau) / var
        baseline = 0.0
    found = []
    for j in features:
        x = X[rows, j]
        for t in np.unique(x)[:-1]:
            left = x <= t
            nl = left.sum()
            if nl < min_child or n - nl < min_child:
                continue
            if wt[left].sum() == 0 or wt[~left].sum() == 0:
                continue  # a child of no weight has no estimate
            if upper is not None:
                tl = upper[left].sum()
                tr = upper[~left].sum()
                if min(tl, nl - tl, tr, n - nl - tr) < MIN_LEAF:
                    continue
            if kind in ("causal_continuous", "instrumental"):
                bound = 0.05 * abs(node_moment)
                if not (child_moment(left) >= bound and child_moment(~left) >= bound):
                    continue
            sl, sr = target[left].sum(axis=0), target[~left].sum(axis=0)
            found.append((np.sum(sl * sl) / wt[left].sum() + np.sum(sr * sr) / wt[~left].sum(), j, t))
    return found, baseline


KINDS = ["regression", "causal", "causal_continuous", "instrumental", "propensity"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", [100, 3000])
@pytest.mark.parametrize("all_features", [True, False])
@pytest.mark.parametrize("weighted", [False, True])
def test_every_split_is_the_best_of_a_brute_force_search(kind, n, all_features, weighted):
    X, y, w, arm = make_data(n, n)
    rng = np.random.default_rng(n + 1)
    if kind != "causal":
        w = w + rng.normal(scale=0.3, size=n)  # a real-valued treatment
    z = w + rng.normal(scale=0.7, size=n)
    if kind == "propensity":  # arms 0 to 3 whose shares move with two features
        y = arm + (X[:, 2] > 20) + (X[:, 3] > 150) * (rng.uniform(size=n) < 0.6)
    # Weights of 0 to 3, with a share of rows that do not count at all.
    weight = rng.integers(0, 4, size=n).astype(float) if weighted else None
    p = X.shape[1]
    # mtry 1 builds histograms of the drawn candidate only (no subtraction);
    # the drawn feature is then the split's, and its threshold must be the best.
    mtry = p if all_features else 1
    forest, _ = _engine.fit(
        kind,
        X,
        y,
        w,
        arm,
        z=z,
        sample_weight=weight,
        n_trees=3,
        min_samples_leaf=MIN_LEAF,
        mtry=mtry,
        sample_fraction=1.0,
        honest=True,
        honesty_fraction=0.5,
        max_depth=-1,
        ci_group_size=1,
        seed=SEED,
        oob=False,
    )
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
            found, baseline = splits(kind, X, y, w, arm, z, weight, rows, range(p) if j < 0 or all_features else [j])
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
