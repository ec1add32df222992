"""The engine's row weights, cluster sampling and its real-valued-treatment and instrumental kinds against NumPy."""

from __future__ import annotations

import math
import pickle

import numpy as np
import pytest
from test_engine import SETTINGS, STATS, forest_average, leaf_table, leaves_of, solve

from orvanta import _engine

KINDS = ["regression", "causal", "causal_continuous", "instrumental"]


def make_data(n=400, seed=0):
    """Features, outcome, a residual treatment (binary arm or real), its raw arm and an instrument."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 3))
    arm = (rng.uniform(size=n) < 0.3 + 0.4 * X[:, 1]).astype(float)
    dose = rng.normal(size=n)
    z = (rng.uniform(size=n) < 0.5) - 0.5
    effect = 1.0 + 2.0 * (X[:, 0] > 0.5)
    data = {}
    for kind in KINDS:
        if kind == "causal_continuous":
            w = dose
        elif kind == "instrumental":
            hidden = rng.normal(size=n)
            w = 0.8 * z + 0.5 * hidden + 0.3 * rng.normal(size=n)
        else:
            w = arm - (0.3 + 0.4 * X[:, 1])
        y = X[:, 2] + effect * w + rng.normal(size=n) + (hidden if kind == "instrumental" else 0)
        data[kind] = dict(y=y, w=w, arm=arm, z=z)
    return X, data


def fit(kind, X, inputs, **changes):
    args = dict(SETTINGS, n_trees=4, ci_group_size=2)
    args.update(changes)
    return _engine.fit(kind, X, inputs["y"], inputs["w"], inputs["arm"], z=inputs["z"], **args)


def weighted_leaf_means(leaf, n_leaves, weight, values):
    weight_sum = np.bincount(leaf, weights=weight, minlength=n_leaves)
    sums = np.bincount(leaf, weights=weight * values, minlength=n_leaves)
    return np.divide(sums, weight_sum, out=np.zeros(n_leaves), where=weight_sum > 0), weight_sum


@pytest.mark.parametrize("kind", KINDS)
def test_unit_weights_give_the_unweighted_forest_bit_for_bit(kind):
    X, data = make_data(n=600, seed=1)
    forest, oob = fit(kind, X, data[kind], n_trees=8)
    ones, oob_ones = fit(kind, X, data[kind], n_trees=8, sample_weight=np.ones(len(X)))
    assert ones.to_bytes() == forest.to_bytes()
    np.testing.assert_array_equal(oob_ones, oob)
    # Weights change the forest (a check that they are read at all).
    weight = np.random.default_rng(2).integers(1, 4, size=len(X)).astype(float)
    assert fit(kind, X, data[kind], n_trees=8, sample_weight=weight)[0].to_bytes() != forest.to_bytes()


def test_the_scale_of_the_weights_does_not_matter():
    # Weights near the ends of the double range would overflow or lose their
    # precision in the sums; their ratios are what counts.
    X, data = make_data(n=400, seed=11)
    weight = np.random.default_rng(12).integers(1, 5, size=len(X)).astype(float)
    forest, oob = fit("causal_continuous", X, data["causal_continuous"], sample_weight=weight)
    for scale in (1e306, 1e-310):
        scaled, oob_scaled = fit("causal_continuous", X, data["causal_continuous"], sample_weight=weight * scale)
        np.testing.assert_allclose(scaled.predict(X), forest.predict(X), rtol=1e-9)
        np.testing.assert_allclose(oob_scaled, oob, rtol=1e-9)
        assert _engine.Forest.from_bytes(scaled.to_bytes()).n_trees == forest.n_trees


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("honest", [True, False])
def test_weighted_leaf_statistics_match_numpy(kind, honest):
    X, data = make_data(n=300, seed=3)
    inputs = data[kind]
    y, w, z = inputs["y"], inputs["w"], inputs["z"]
    # Integer weights with zeros: rows of weight 0 fill no leaf statistic.
    weight = np.random.default_rng(4).integers(0, 4, size=len(X)).astype(float)
    forest, _ = fit(kind, X, inputs, n_trees=2, ci_group_size=1, honest=honest, oob=False, sample_weight=weight)
    values = {
        "mean_y": y,
        "mean_w": w,
        "mean_wy": w * y,
        "mean_ww": w * w,
        "mean_z": z,
        "mean_zy": z * y,
        "mean_zw": z * w,
    }
    for t in range(2):
        split, est = _engine.tree_sample(7, t, len(X), 0.5, 1, honest, 0.5)
        tree = forest.tree(t)
        n_leaves = len(tree["leaf_count"])
        leaf = leaves_of(tree, X[est])
        count = np.bincount(leaf, minlength=n_leaves)
        for name in STATS[kind]:
            expected, weight_sum = weighted_leaf_means(leaf, n_leaves, weight[est], values[name][est])
            np.testing.assert_allclose(tree[name], expected, rtol=1e-11, atol=1e-14)
        # A leaf whose rows all weigh zero counts as empty.
        np.testing.assert_array_equal(tree["leaf_count"], np.where(weight_sum > 0, count, 0))


def leaf_oracle(kind, y, w, z, weight):
    """The local solve on one leaf's rows, computed directly."""
    if kind == "causal_continuous":
        # Weighted least squares of y on (1, w): the slope.
        root = np.sqrt(weight)
        design = np.stack([np.ones_like(w), w], axis=1) * root[:, None]
        return np.linalg.lstsq(design, y * root, rcond=None)[0][1]
    with np.errstate(invalid="ignore", divide="ignore"):
        cov = np.cov(np.stack([z, y, w]), aweights=weight)
        return cov[0, 1] / cov[0, 2]


@pytest.mark.parametrize("kind", ["causal_continuous", "instrumental"])
@pytest.mark.parametrize("weighted", [False, True])
def test_one_tree_estimates_are_the_leaf_solve_of_numpy(kind, weighted):
    X, data = make_data(n=800, seed=5)
    inputs = data[kind]
    weight = np.random.default_rng(6).uniform(0.2, 3.0, size=len(X)) if weighted else None
    forest, _ = fit(kind, X, inputs, n_trees=1, ci_group_size=1, oob=False, sample_weight=weight)
    _, est = _engine.tree_sample(7, 0, len(X), 0.5, 1, True, 0.5)
    tree = forest.tree(0)
    leaf = leaves_of(tree, X[est])
    at_leaf = leaves_of(tree, X)
    predicted = forest.predict(X)
    assert len(tree["leaf_count"]) > 3
    for l in np.unique(leaf):
        rows = est[leaf == l]
        if len(rows) == 1:  # a slope needs two rows: no estimate
            assert np.isnan(predicted[at_leaf == l]).all()
            continue
        wt = np.ones(len(rows)) if weight is None else weight[rows]
        expected = leaf_oracle(kind, inputs["y"][rows], inputs["w"][rows], inputs["z"][rows], wt)
        np.testing.assert_allclose(predicted[at_leaf == l], expected, rtol=1e-9)


@pytest.mark.parametrize("kind,side", [("causal_continuous", "w"), ("instrumental", "z")])
def test_every_leaf_holds_rows_on_both_sides_of_the_residual(kind, side):
    # A leaf's slope (or ratio) rests on min_samples_leaf splitting rows whose
    # residual treatment (instrument) is positive and as many whose is not.
    X, data = make_data(n=2000, seed=3)
    inputs = dict(data[kind])
    # Mostly negative residuals, so that a rule counting rows only would make leaves without positive ones.
    inputs[side] = np.where(np.random.default_rng(4).uniform(size=2000) < 0.15, 1.0, -0.2) + 0.1 * inputs[side]
    forest, _ = fit(kind, X, inputs, n_trees=4, ci_group_size=1, honest=False, min_samples_leaf=8, oob=False)
    for t in range(4):
        rows = _engine.tree_sample(7, t, len(X), 0.5, 1, False, 0.5)[0]
        tree = forest.tree(t)
        assert len(tree["leaf_count"]) > 4
        leaf = leaves_of(tree, X[rows])
        positive = np.bincount(leaf, weights=inputs[side][rows] > 0, minlength=len(tree["leaf_count"]))
        total = np.bincount(leaf, minlength=len(tree["leaf_count"]))
        assert positive.min() >= 8 and (total - positive).min() >= 8


@pytest.mark.parametrize("kind", ["causal_continuous", "instrumental"])
def test_new_kinds_round_trip_through_bytes_pickle_and_merge(kind):
    X, data = make_data(n=300, seed=7)
    forest, _ = fit(kind, X, data[kind], n_trees=4)
    est, var = forest.predict(X[:20], variance=True)
    assert np.isfinite(est).all()
    for copy in (_engine.Forest.from_bytes(forest.to_bytes()), pickle.loads(pickle.dumps(forest))):
        assert copy.kind == kind and copy.to_bytes() == forest.to_bytes()
        np.testing.assert_array_equal(copy.predict(X[:20], variance=True)[1], var)
    assert _engine.merge([forest, forest]).n_trees == 8


def test_the_instrumental_forest_recovers_the_effect_a_naive_slope_misses():
    # The hidden confounder biases the slope of y on w; the instrument does not.
    X, data = make_data(n=4000, seed=8)
    inputs = data["instrumental"]
    forest, _ = fit("instrumental", X, inputs, n_trees=20)
    effect = forest.predict(X)
    truth = 1.0 + 2.0 * (X[:, 0] > 0.5)
    naive, _ = fit("causal_continuous", X, inputs, n_trees=20)
    assert np.abs(effect - truth).mean() < 0.5 * np.abs(naive.predict(X) - truth).mean()


BAD_INPUTS = [
    ("causal", dict(sample_weight=np.ones(9)), "'sample_weight'"),
    ("causal", dict(sample_weight=np.r_[-1.0, np.ones(9)]), "'sample_weight'"),
    ("regression", dict(sample_weight=np.r_[np.nan, np.ones(9)]), "'sample_weight'"),
    ("regression", dict(sample_weight=np.r_[np.inf, np.ones(9)]), "'sample_weight'"),
    ("regression", dict(sample_weight=np.zeros(10)), "'sample_weight'"),
    ("instrumental", dict(z=np.ones(10)), "'z'"),
    ("instrumental", dict(z=None), "'z'"),
    ("instrumental", dict(z=np.r_[np.nan, np.ones(9)]), "'z'"),
    ("causal_continuous", dict(w=None), "'w'"),
]


@pytest.mark.parametrize("kind,change,name", BAD_INPUTS)
def test_bad_weights_and_instruments_raise_naming_the_argument(kind, change, name):
    rng = np.random.default_rng(0)
    inputs = dict(y=rng.normal(size=10), w=rng.normal(size=10), arm=np.tile([0.0, 1.0], 5), z=rng.normal(size=10))
    weight = change.pop("sample_weight", None)
    inputs.update(change)
    with pytest.raises(ValueError, match=name):
        fit(kind, rng.uniform(size=(10, 2)), inputs, n_trees=2, sample_weight=weight)


def cluster_labels(n, size, seed=9):
    """Labels of clusters of about `size` rows, shuffled and not numbered from 0."""
    rng = np.random.default_rng(seed)
    return (1000 + 7 * rng.permutation(np.arange(n) // size)).astype(float)


@pytest.mark.parametrize("group_size,honest", [(1, True), (2, True), (2, False)])
def test_cluster_samples_take_whole_clusters(group_size, honest):
    n, size = 240, 6
    groups = cluster_labels(n, size)
    n_clusters = len(np.unique(groups))
    halves = []
    for t in range(4):
        split, est = _engine.tree_sample(3, t, n, 0.3, group_size, honest, 0.5, groups)
        used = np.union1d(split, est)
        # Every cluster is used whole or not at all, and on one side of the honest split.
        for rows in (split, est, used):
            taken = np.unique(groups[rows])
            assert np.isin(groups, taken).sum() == len(rows)
        assert len(np.intersect1d(groups[split], groups[est])) == 0 or not honest
        assert len(np.unique(groups[used])) == min(
            math.ceil(0.3 * n_clusters), n_clusters // 2 if group_size == 2 else n_clusters
        )
        halves.append(set(groups[used]))
    if group_size == 2:
        # Trees of one little bag draw from the same half of the clusters.
        assert len(halves[0] | halves[1]) <= n_clusters // 2


def test_one_cluster_per_row_is_no_clusters_and_out_of_bag_leaves_out_clusters():
    X, data = make_data(n=300, seed=10)
    inputs = data["causal"]
    forest, oob = fit("causal", X, inputs, n_trees=8)
    alone, oob_alone = fit("causal", X, inputs, n_trees=8, groups=np.arange(300.0) * 3 - 5)
    assert alone.to_bytes() == forest.to_bytes()
    np.testing.assert_array_equal(oob_alone, oob)

    groups = cluster_labels(300, 10)
    clustered, oob = fit("causal", X, inputs, n_trees=8, sample_fraction=0.3, groups=groups)
    assert clustered.to_bytes() != forest.to_bytes()
    table = leaf_table(clustered, X)
    for t in range(clustered.n_trees):
        split, est = _engine.tree_sample(7, t, 300, 0.3, 2, True, 0.5, groups)
        table[t, np.isin(groups, groups[np.union1d(split, est)])] = np.nan
    with np.errstate(invalid="ignore", divide="ignore"):
        expected = solve("causal", forest_average(table))
    assert np.isfinite(expected).sum() > 100
    np.testing.assert_allclose(oob, expected, rtol=1e-10)


@pytest.mark.parametrize(
    "groups", [np.zeros(9), np.r_[np.nan, np.arange(9.0)], np.r_[0.5, np.arange(9.0)], np.zeros(10)]
)
def test_bad_groups_raise_naming_the_argument(groups):
    X, data = make_data(n=10, seed=0)
    with pytest.raises(ValueError, match="'groups'"):
        fit("regression", X, data["regression"], n_trees=2, groups=groups)
    with pytest.raises(ValueError, match="'groups'"):
        _engine.tree_sample(1, 0, 10, 0.5, 1, True, 0.5, groups)


# ---- the propensity forest of several arms ----------------------------------


def arm_labels(X, seed):
    """Arms 0, 1, 2 whose shares move with x1."""
    u = np.random.default_rng(seed).uniform(size=len(X))
    return (u > 0.5 - 0.3 * X[:, 1]).astype(float) + (u > 0.8 - 0.2 * X[:, 1])


@pytest.mark.parametrize("weighted", [False, True])
def test_propensity_leaves_hold_the_arm_shares_and_predictions_average_them(weighted):
    X, _ = make_data(n=500, seed=21)
    labels = arm_labels(X, 22)
    weight = np.random.default_rng(23).integers(0, 4, size=len(X)).astype(float) if weighted else None
    args = dict(SETTINGS, n_trees=3, ci_group_size=1)
    forest, oob = _engine.fit("propensity", X, labels, sample_weight=weight, **args)
    assert forest.kind == "propensity" and forest.n_outputs == 2 and oob.shape == (len(X), 2)
    wt = np.ones(len(X)) if weight is None else weight
    tables, leaf_weights = [], []
    for t in range(3):
        _, est = _engine.tree_sample(7, t, len(X), 0.5, 1, True, 0.5)
        tree = forest.tree(t)
        n_leaves = len(tree["leaf_count"])
        leaf = leaves_of(tree, X[est])
        for a in (1, 2):
            expected, weight_sum = weighted_leaf_means(leaf, n_leaves, wt[est], (labels[est] == a).astype(float))
            np.testing.assert_allclose(tree[f"share{a}"], expected, rtol=1e-12, atol=1e-15)
        at = leaves_of(tree, X)
        shares = np.stack([tree["share1"][at], tree["share2"][at]], axis=1)
        shares[tree["leaf_count"][at] == 0] = np.nan
        tables.append(shares)
        # Each tree's leaf counts in the forest average by its rows' mean weight.
        count = np.bincount(leaf, minlength=n_leaves)
        leaf_weights.append(np.divide(weight_sum, count, out=np.zeros(n_leaves), where=count > 0)[at])
    np.testing.assert_allclose(forest.predict(X), forest_average(np.stack(tables), np.stack(leaf_weights)), rtol=1e-12)


def test_a_node_of_one_arm_is_never_split_and_the_forest_round_trips():
    # Rows with x0 > 0.5 all took arm 1: no split there gains anything, and a
    # criterion that compared two rounded sums of squares would split on noise.
    X, _ = make_data(n=800, seed=24)
    labels = np.where(X[:, 0] > 0.5, 1.0, 2.0 * (np.random.default_rng(25).uniform(size=len(X)) < 0.5))
    args = dict(SETTINGS, n_trees=4, ci_group_size=1, sample_fraction=1.0, min_samples_leaf=2)
    forest, _ = _engine.fit("propensity", X, labels, **args)
    for t in range(forest.n_trees):
        tree = forest.tree(t)
        split, _ = _engine.tree_sample(7, t, len(X), 1.0, 1, True, 0.5)
        reach = {0: split}
        for k in range(len(tree["feature"])):
            if tree["feature"][k] < 0 or k not in reach:
                continue
            rows = reach[k]
            assert len(np.unique(labels[rows])) > 1, (t, k, "a node of one arm was split")
            left = X[rows, tree["feature"][k]] <= tree["threshold"][k]
            reach[tree["left"][k]], reach[tree["right"][k]] = rows[left], rows[~left]
    shares = forest.predict(X)
    assert np.all(shares >= 0) and np.all(shares.sum(axis=1) <= 1 + 1e-12)
    copy = pickle.loads(pickle.dumps(forest))
    assert copy.kind == "propensity" and copy.n_outputs == 2 and copy.to_bytes() == forest.to_bytes()


@pytest.mark.parametrize(
    "labels,message",
    [
        (np.r_[0.5, np.zeros(99)], "'y' holds a value other than an arm label 0 to 15 at row 0"),
        (np.r_[16.0, np.zeros(99)], "'y' holds a value other than an arm label 0 to 15 at row 0"),
        (np.r_[np.nan, np.ones(99)], "'y' holds a value other than an arm label 0 to 15 at row 0"),
        (np.zeros(100), "'y' holds one arm only"),
        (np.r_[2.0, np.zeros(99)], "'y' has no row of arm 1"),
    ],
)
def test_bad_arm_labels_raise_naming_y(labels, message):
    X = np.random.default_rng(26).uniform(size=(100, 2))
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        _engine.fit("propensity", X, labels, **dict(SETTINGS, n_trees=1, ci_group_size=1))
