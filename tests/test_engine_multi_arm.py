"""The engine's multi-arm causal kind: leaf solves, per-arm variances and the joint split against NumPy."""

from __future__ import annotations

import pickle

import numpy as np
import pytest
from test_engine import SETTINGS, leaves_of

from orvanta import _engine


def make_data(n=900, arms=3, seed=0):
    """Features, outcome, residual arm indicators (n, arms - 1) and the raw arm labels."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 3))
    arm = rng.integers(0, arms, size=n)
    propensity = 1.0 / arms
    W = np.stack([(arm == k) - propensity for k in range(1, arms)], axis=1).astype(float)
    effects = np.stack([k * (1.0 + (X[:, 0] > 0.5)) for k in range(1, arms)], axis=1)
    y = X[:, 2] + (W * effects).sum(axis=1) + rng.normal(size=n)
    return X, y, W, arm.astype(float)


def fit(X, y, W, arm, **changes):
    args = dict(SETTINGS, n_trees=4, ci_group_size=2)
    args.update(changes)
    return _engine.fit("multi_arm", X, y, w=W, arm=arm, **args)


def stat_names(d):
    pairs = [f"mean_ww{j}_{k}" for j in range(d) for k in range(j, d)]
    return [f"mean_w{j}" for j in range(d)] + ["mean_y"] + [f"mean_wy{j}" for j in range(d)] + pairs


def local_solve(y, W, weight):
    """tau = Cov(W)^-1 Cov(W, y) with weighted covariances, by NumPy."""
    wb = np.average(W, axis=0, weights=weight)
    yb = np.average(y, weights=weight)
    centred = W - wb
    cov = (centred * weight[:, None]).T @ centred / weight.sum()
    cross = (centred * weight[:, None]).T @ (y - yb) / weight.sum()
    return np.linalg.solve(cov, cross), cov


@pytest.mark.parametrize("arms", [3, 4])
@pytest.mark.parametrize("weighted", [False, True])
def test_one_tree_estimates_are_the_leaf_solve_of_numpy(arms, weighted):
    X, y, W, arm = make_data(n=1500, arms=arms, seed=5)
    weight = np.random.default_rng(6).uniform(0.2, 3.0, size=len(X)) if weighted else np.ones(len(X))
    forest, _ = fit(X, y, W, arm, n_trees=1, ci_group_size=1, oob=False, sample_weight=weight if weighted else None)
    assert forest.kind == "multi_arm" and forest.n_outputs == arms - 1
    _, est = _engine.tree_sample(7, 0, len(X), 0.5, 1, True, 0.5)
    tree = forest.tree(0)
    assert [k for k in tree if k.startswith("mean")] == stat_names(arms - 1)
    leaf, at_leaf = leaves_of(tree, X[est]), leaves_of(tree, X)
    predicted = forest.predict(X)
    assert predicted.shape == (len(X), arms - 1)
    assert len(tree["leaf_count"]) > 3
    for l in np.unique(leaf):
        rows = est[leaf == l]
        expected, cov = local_solve(y[rows], W[rows], weight[rows])
        if np.linalg.eigvalsh(cov)[0] < 1e-8 * cov.diagonal().max():
            continue  # a leaf without every arm: singular, checked below
        np.testing.assert_allclose(
            predicted[at_leaf == l], np.broadcast_to(expected, (np.sum(at_leaf == l), arms - 1)), rtol=1e-9, atol=1e-12
        )
        np.testing.assert_allclose(tree["mean_ww0_0"][l], np.average(W[rows, 0] ** 2, weights=weight[rows]))


def test_a_leaf_missing_an_arm_has_no_estimate():
    # With min_samples_leaf 1 some honest leaves miss an arm: Cov(W) is singular there.
    X, y, W, arm = make_data(n=300, arms=4, seed=2)
    forest, _ = fit(X, y, W, arm, n_trees=1, ci_group_size=1, oob=False, min_samples_leaf=1)
    _, est = _engine.tree_sample(7, 0, len(X), 0.5, 1, True, 0.5)
    tree = forest.tree(0)
    leaf, at_leaf = leaves_of(tree, X[est]), leaves_of(tree, X)
    predicted = forest.predict(X)
    missing = [l for l in np.unique(leaf) if len(np.unique(arm[est[leaf == l]])) < 4]
    assert missing
    for l in missing:
        assert np.isnan(predicted[at_leaf == l]).all()


def test_per_arm_variances_are_the_little_bags_of_the_projected_moment():
    X, y, W, arm = make_data(n=1200, arms=3, seed=3)
    forest, _ = fit(X, y, W, arm, n_trees=8, ci_group_size=4)
    Xq = X[:40]
    est, raw = forest.predict(Xq, variance=True, raw=True)
    _, corrected = forest.predict(Xq, variance=True)
    d = 2
    names = stat_names(d)
    table = []  # trees x rows x stats, NaN where the leaf is empty
    for t in range(forest.n_trees):
        tree = forest.tree(t)
        leaf = leaves_of(tree, Xq)
        stats = np.stack([tree[name][leaf] for name in names], axis=1)
        stats[tree["leaf_count"][leaf] == 0] = np.nan
        table.append(stats)
    table = np.stack(table)
    for i in range(len(Xq)):
        a = np.nanmean(table[:, i], axis=0)
        wb, yb = a[:d], a[d]
        wy = a[d + 1 : 2 * d + 1]
        ww = np.zeros((d, d))
        ww[np.triu_indices(d)] = a[2 * d + 1 :]
        ww = np.triu(ww) + np.triu(ww, 1).T
        cov = ww - np.outer(wb, wb)
        tau = np.linalg.solve(cov, wy - wb * yb)
        np.testing.assert_allclose(est[i], tau, rtol=1e-9)
        bags = []
        for first in range(0, forest.n_trees, 4):
            group = table[first : first + 4, i]
            if np.isnan(group).any():
                continue
            psi = []
            for leaf_stats in group:
                lw, ly, lwy = leaf_stats[:d], leaf_stats[d], leaf_stats[d + 1 : 2 * d + 1]
                lww = np.zeros((d, d))
                lww[np.triu_indices(d)] = leaf_stats[2 * d + 1 :]
                lww = np.triu(lww) + np.triu(lww, 1).T
                square = lww - np.outer(wb, lw) - np.outer(lw, wb) + np.outer(wb, wb)
                moment = lwy - wb * ly - yb * lw + wb * yb - square @ tau
                psi.append(np.linalg.solve(cov, moment))
            psi = np.array(psi)
            bags.append(psi.mean(axis=0) ** 2 - psi.var(axis=0, ddof=1) / 4)
        if not bags:
            assert np.isnan(raw[i]).all()
            continue
        np.testing.assert_allclose(raw[i], np.mean(bags, axis=0), rtol=1e-7, atol=1e-12)
        if len(bags) >= 2:
            assert (corrected[i] >= 0).all()


def test_two_arms_give_the_binary_causal_forest():
    # One contrast: the same moment, split rule and per-arm child rule as the
    # binary kind, so the same trees; the leaf solve goes through a 1 x 1
    # Cholesky instead of one division, so estimates agree to rounding only.
    X, y, W, arm = make_data(n=1000, arms=2, seed=4)
    multi, oob_multi, oob_var_multi = fit(X, y, W, arm, n_trees=8, oob_variance=True)
    binary, oob_binary, oob_var_binary = _engine.fit(
        "causal", X, y, W[:, 0], arm, oob_variance=True, **dict(SETTINGS, n_trees=8, ci_group_size=2)
    )
    for t in range(8):
        a, b = multi.tree(t), binary.tree(t)
        np.testing.assert_array_equal(a["feature"], b["feature"])
        np.testing.assert_array_equal(a["threshold"], b["threshold"])
        np.testing.assert_array_equal(a["mean_ww0_0"], b["mean_ww"])
    est_m, var_m = multi.predict(X[:200], variance=True)
    est_b, var_b = binary.predict(X[:200], variance=True)
    assert est_m.shape == (200, 1) and oob_multi.shape == (1000, 1)
    np.testing.assert_allclose(est_m[:, 0], est_b, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(var_m[:, 0], var_b, rtol=1e-8, atol=1e-14)
    np.testing.assert_allclose(oob_multi[:, 0], oob_binary, rtol=1e-10, atol=1e-12)
    assert oob_var_multi.shape == (1000, 1) and np.isfinite(oob_var_binary).sum() > 100
    np.testing.assert_allclose(oob_var_multi[:, 0], oob_var_binary, rtol=1e-8, atol=1e-14)


def test_unit_weights_and_one_cluster_per_row_give_the_plain_forest_and_weights_are_read():
    X, y, W, arm = make_data(n=600, arms=3, seed=11)
    forest, oob = fit(X, y, W, arm, n_trees=8)
    for extra in (dict(sample_weight=np.ones(600)), dict(groups=np.arange(600.0) * 2 - 7)):
        same, oob_same = fit(X, y, W, arm, n_trees=8, **extra)
        assert same.to_bytes() == forest.to_bytes()
        np.testing.assert_array_equal(oob_same, oob)
    # Integer weights are row copies: a leaf's means are the weighted NumPy averages.
    weight = np.random.default_rng(12).integers(0, 4, size=600).astype(float)
    weighted, _ = fit(X, y, W, arm, n_trees=1, ci_group_size=1, oob=False, sample_weight=weight)
    _, est = _engine.tree_sample(7, 0, 600, 0.5, 1, True, 0.5)
    tree = weighted.tree(0)
    leaf = leaves_of(tree, X[est])
    for l in np.unique(leaf):
        rows = est[leaf == l]
        if weight[rows].sum() > 0:
            np.testing.assert_allclose(tree["mean_wy1"][l], np.average(W[rows, 1] * y[rows], weights=weight[rows]))


def test_round_trip_through_bytes_pickle_and_merge():
    X, y, W, arm = make_data(n=600, arms=5, seed=7)
    forest, oob = fit(X, y, W, arm, n_trees=4)
    assert oob.shape == (600, 4)
    est, var = forest.predict(X[:20], variance=True)
    assert est.shape == var.shape == (20, 4) and np.isfinite(est).all()
    for copy in (_engine.Forest.from_bytes(forest.to_bytes()), pickle.loads(pickle.dumps(forest))):
        assert copy.kind == "multi_arm" and copy.n_outputs == 4 and copy.to_bytes() == forest.to_bytes()
        np.testing.assert_array_equal(copy.predict(X[:20], variance=True)[1], var)
    assert _engine.merge([forest, forest]).n_trees == 8
    three, _ = fit(X, y, W[:, :2], np.minimum(arm, 2), n_trees=4)
    with pytest.raises(ValueError, match="different kinds"):
        _engine.merge([forest, three])


def test_sixteen_arms_fit_and_a_w_of_any_layout_is_read_by_rows():
    X, y, W, arm = make_data(n=1600, arms=16, seed=8)
    forest, oob = fit(X, y, W, arm, n_trees=2, ci_group_size=1)
    assert forest.n_outputs == 15 and oob.shape == (1600, 15)
    fortran, _ = fit(X, y, np.asfortranarray(W), arm, n_trees=2, ci_group_size=1)
    assert fortran.to_bytes() == forest.to_bytes()


def bad_inputs():
    X, y, W, arm = make_data(n=60, arms=3, seed=9)
    nan_w = W.copy()
    nan_w[4, 1] = np.nan
    return (
        X,
        y,
        W,
        arm,
        [
            (dict(w=W[:, 0]), "'w' must be a 2-D array"),
            (dict(w=W[:50]), "'w'"),
            (dict(w=np.zeros((60, 16))), "'w' has 16 columns"),
            (dict(w=np.zeros((60, 0))), "'w'"),
            (dict(w=nan_w), "'w' contains NaN or infinity at row 4, column 1"),
            (dict(arm=np.where(arm == 2, 3.0, arm)), "'arm' holds a value other than an arm label 0 to 2"),
            (dict(arm=np.where(arm == 2, 1.5, arm)), "'arm' holds"),
            (dict(arm=np.where(arm == 2, 1.0, arm)), "'arm' has no row of arm 2"),
            (dict(arm=arm[:59]), "'arm'"),
            (dict(arm=None), "needs 'w' and 'arm'"),
            (dict(w=None), "needs 'w' and 'arm'"),
        ],
    )


@pytest.mark.parametrize("case", range(11))
def test_bad_inputs_raise_naming_the_argument(case):
    X, y, W, arm, cases = bad_inputs()
    change, message = cases[case]
    inputs = dict(w=W, arm=arm)
    inputs.update(change)
    with pytest.raises((ValueError, TypeError), match=message):
        _engine.fit("multi_arm", X, y, **inputs, **dict(SETTINGS, n_trees=2, ci_group_size=1))


def test_the_first_split_maximises_the_joint_gain_of_numpy():
    # Features with 12 values each: every value is its own bin, so the
    # candidates are exactly the thresholds between distinct values.
    X, y, W, arm = make_data(n=700, arms=3, seed=10)
    X = np.floor(X * 12)
    y = y + 2.0 * W[:, 1] * (X[:, 1] > 6)
    forest, _ = fit(X, y, W, arm, n_trees=1, ci_group_size=1, honest=False, max_depth=1, oob=False)
    rows = _engine.tree_sample(7, 0, len(X), 0.5, 1, False, 0.5)[0]
    Xs, ys, Ws, arms = X[rows], y[rows], W[rows], arm[rows]
    tau, cov = local_solve(ys, Ws, np.ones(len(rows)))
    centred = Ws - Ws.mean(axis=0)
    rho = np.linalg.solve(cov, (centred * (ys - ys.mean() - centred @ tau)[:, None]).T).T
    least = max(int(np.ceil(0.05 * len(rows))), SETTINGS["min_samples_leaf"])
    best, choice = 0.0, None
    for j in range(X.shape[1]):
        for value in np.unique(Xs[:, j])[:-1]:
            left = Xs[:, j] <= value
            counts = [np.sum(left & (arms == a)) for a in range(3)] + [np.sum(~left & (arms == a)) for a in range(3)]
            if left.sum() < least or (~left).sum() < least or min(counts) < SETTINGS["min_samples_leaf"]:
                continue
            s = rho[left].sum(axis=0)
            gain = s @ s * (1 / left.sum() + 1 / (~left).sum())
            if gain > best * (1 + 1e-12):
                best, choice = gain, (j, value)
    tree = forest.tree(0)
    assert choice is not None and tree["feature"][0] == choice[0]
    assert choice[1] <= tree["threshold"][0] < np.unique(Xs[:, choice[0]])[np.unique(Xs[:, choice[0]]) > choice[1]][0]
