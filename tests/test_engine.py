"""orvanta._engine against straightforward NumPy computations on small forests."""

from __future__ import annotations

import math
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from orvanta import _engine

SETTINGS = dict(
    min_samples_leaf=5, mtry=0, sample_fraction=0.5, honest=True, honesty_fraction=0.5, max_depth=-1, seed=7
)


def make_data(n=300, p=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, p))
    arm = (rng.uniform(size=n) < 0.3 + 0.4 * X[:, 1]).astype(float)
    y = X[:, 2] + arm * (1.0 + 2.0 * (X[:, 0] > 0.5)) + rng.normal(size=n)
    w = arm - (0.3 + 0.4 * X[:, 1])
    return X, y, w, arm


def fit(kind, X, y, w=None, arm=None, **changes):
    args = dict(SETTINGS, n_trees=4, ci_group_size=2)
    args.update(changes)
    return _engine.fit(kind, X, y, w, arm, **args)


def leaves_of(tree, X):
    """Leaf index reached by each row: x <= threshold goes left."""
    node = np.zeros(len(X), dtype=np.int64)
    while True:
        inner = np.flatnonzero(tree["feature"][node] >= 0)
        if inner.size == 0:
            return tree["left"][node]
        at = node[inner]
        right = X[inner, tree["feature"][at]] > tree["threshold"][at]
        node[inner] = np.where(right, tree["right"][at], tree["left"][at])


STATS = {
    "regression": ["mean_y"],
    "causal": ["mean_w", "mean_y", "mean_wy", "mean_ww"],
    "causal_continuous": ["mean_w", "mean_y", "mean_wy", "mean_ww"],
    "instrumental": ["mean_z", "mean_w", "mean_y", "mean_zy", "mean_zw"],
}


def instrument(w, seed=3):
    """An instrument that moves w: w itself plus noise."""
    return w + np.random.default_rng(seed).normal(scale=0.5, size=len(w))


def leaf_table(forest, X):
    """Per tree: the leaf stats reached by each row (NaN rows where the leaf is empty)."""
    out = []
    for t in range(forest.n_trees):
        tree = forest.tree(t)
        leaf = leaves_of(tree, X)
        stats = np.stack([tree[name][leaf] for name in STATS[forest.kind]], axis=1)
        stats[tree["leaf_count"][leaf] == 0] = np.nan
        out.append(stats)
    return np.stack(out)  # trees x rows x stats


def leaf_shares(forest, X_train, weight, X):
    """Per tree: the mean row weight of the estimation rows in the leaf each row of X reaches,
    from the rows each tree drew (honest trees of groups of two, as fit() grows them)."""
    out = []
    for t in range(forest.n_trees):
        tree = forest.tree(t)
        n_leaves = len(tree["leaf_count"])
        _, est = _engine.tree_sample(7, t, len(X_train), 0.5, 2, True, 0.5)
        leaf = leaves_of(tree, X_train[est])
        total = np.bincount(leaf, weights=weight[est], minlength=n_leaves)
        count = np.bincount(leaf, minlength=n_leaves)
        out.append(np.divide(total, count, out=np.zeros(n_leaves), where=count > 0)[leaves_of(tree, X)])
    return np.stack(out)  # trees x rows


def forest_average(table, shares=None):
    """Over the trees whose leaf is nonempty (NaN where there is none): the mean of the leaf
    statistics, or with row weights the mean of statistics times leaf shares over the mean share."""
    valid = ~np.isnan(table[..., 0])
    shares = np.where(valid, 1.0 if shares is None else shares, 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.nansum(table * shares[..., None], axis=0) / shares.sum(axis=0)[:, None]


def solve(kind, a):
    if kind == "regression":
        return a[..., 0]
    if kind == "instrumental":
        az, aw, ay, azy, azw = (a[..., k] for k in range(5))
        first_stage = azw - az * aw
        # No estimate where the instrument does not move the treatment (a leaf of one row).
        return np.where(first_stage != 0, (azy - az * ay) / first_stage, np.nan)
    aw, ay, awy, aww = (a[..., k] for k in range(4))
    return (awy - aw * ay) / (aww - aw * aw)


@pytest.mark.parametrize("kind", ["regression", "causal"])
@pytest.mark.parametrize("honest", [True, False])
def test_one_tree_leaf_statistics_match_numpy(kind, honest):
    X, y, w, arm = make_data(n=240)
    forest, _ = fit(kind, X, y, w, arm, n_trees=2, ci_group_size=1, honest=honest, oob=False)
    for t in range(2):
        split, est = _engine.tree_sample(7, t, len(X), 0.5, 1, honest, 0.5)
        assert np.all(np.diff(split) > 0) and np.all(np.diff(est) > 0)
        if honest:
            assert len(np.intersect1d(split, est)) == 0
            assert len(split) + len(est) == 120 and len(split) == 60
        tree = forest.tree(t)
        n_leaves = len(tree["leaf_count"])
        # Every leaf holds at least min_samples_leaf of the splitting rows.
        assert np.bincount(leaves_of(tree, X[split]), minlength=n_leaves).min() >= 5
        leaf = leaves_of(tree, X[est])
        count = np.bincount(leaf, minlength=n_leaves)
        np.testing.assert_array_equal(tree["leaf_count"], count)
        values = {"mean_y": y[est], "mean_w": w[est], "mean_wy": (w * y)[est], "mean_ww": (w * w)[est]}
        for name in STATS[kind]:
            sums = np.bincount(leaf, weights=values[name], minlength=n_leaves)
            expected = np.divide(sums, count, out=np.zeros(n_leaves), where=count > 0)
            np.testing.assert_allclose(tree[name], expected, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("kind", ["regression", "causal", "causal_continuous", "instrumental"])
@pytest.mark.parametrize("weighted", [False, True])
def test_predictions_oob_and_variance_match_numpy(kind, weighted):
    X, y, w, arm = make_data(n=400, seed=1)
    z = instrument(w)
    # Integer weights with zeros: leaves of no weight are empty like leaves of no rows.
    weight = np.random.default_rng(2).integers(0, 4, size=len(X)).astype(float) if weighted else None
    forest, oob = fit(kind, X, y, w, arm, n_trees=8, ci_group_size=2, z=z, sample_weight=weight)
    X_new = np.random.default_rng(5).uniform(size=(60, 3))
    est, var = forest.predict(X_new, variance=True, raw=True)
    table = leaf_table(forest, X_new)
    # With weights, each tree's leaf counts by its rows' mean weight (the forest weights times
    # the row weights), not alike.
    shares = leaf_shares(forest, X, weight, X_new) if weighted else np.ones(table.shape[:2])
    a = forest_average(table, shares)
    expected = solve(kind, a)
    np.testing.assert_allclose(est, expected, rtol=1e-10)
    np.testing.assert_array_equal(forest.predict(X_new), est)

    # Little bags: psi per tree at the forest solution, complete groups only.
    if kind == "regression":
        psi = table[..., 0] - expected
        h = np.ones_like(expected)
    elif kind == "instrumental":
        az, aw, ay = a[:, 0], a[:, 1], a[:, 2]
        z_, w_, y_, zy, zw = (table[..., k] for k in range(5))
        psi = zy - az * y_ - ay * z_ + az * ay - expected * (zw - az * w_ - aw * z_ + az * aw)
        h = a[:, 4] - az * aw
    else:
        aw, ay = a[:, 0], a[:, 1]
        w_, y_, wy, ww = (table[..., k] for k in range(4))
        psi = wy - aw * y_ - ay * w_ + aw * ay - expected * (ww - 2 * aw * w_ + aw**2)
        h = a[:, 3] - aw**2
    valid = ~np.isnan(table[..., 0])
    psi = psi * shares / (np.where(valid, shares, 0).sum(axis=0) / valid.sum(axis=0))
    groups = psi.reshape(4, 2, -1)
    complete = ~np.isnan(groups).any(axis=1)
    means = groups.mean(axis=1)
    within = groups.var(axis=1, ddof=1)
    k = complete.sum(axis=0)
    between = np.where(complete, means**2, 0).sum(axis=0) / k
    within = np.where(complete, within, 0).sum(axis=0) / k
    np.testing.assert_allclose(var, (between - within / 2) / h**2, rtol=1e-8, atol=1e-12)

    # Out of bag: only trees whose whole sample leaves the row out.
    train_table = leaf_table(forest, X)
    for t in range(forest.n_trees):
        split, est_rows = _engine.tree_sample(7, t, len(X), 0.5, 2, True, 0.5)
        train_table[t, np.union1d(split, est_rows)] = np.nan
    train_shares = leaf_shares(forest, X, weight, X) if weighted else None
    with np.errstate(invalid="ignore", divide="ignore"):
        expected_oob = solve(kind, forest_average(train_table, train_shares))
    np.testing.assert_allclose(oob, expected_oob, rtol=1e-10)


def oob_oracle(forest, X, first_tree, **sample):
    """Out-of-bag estimates from the trees whose sample leaves the row out (NaN if none)."""
    table = leaf_table(forest, X)
    for t in range(forest.n_trees):
        split, est_rows = _engine.tree_sample(7, first_tree + t, len(X), **sample)
        table[t, np.union1d(split, est_rows)] = np.nan
    with np.errstate(invalid="ignore", divide="ignore"):
        return solve(forest.kind, forest_average(table))


@pytest.mark.parametrize("kind", ["regression", "causal"])
@pytest.mark.parametrize("first_tree", [0, 8])
def test_out_of_bag_over_several_batches_of_trees(kind, first_tree):
    # The out-of-bag pass regenerates samples 32 trees at a time: 40 trees
    # reach a second batch, whose trees are first_tree + 32 onwards.
    X, y, w, arm = make_data(n=300, seed=4)
    sample = dict(sample_fraction=0.3, ci_group_size=2, honest=True, honesty_fraction=0.5)
    forest, oob = fit(kind, X, y, w, arm, n_trees=40, first_tree=first_tree, **sample)
    expected = oob_oracle(forest, X, first_tree, **sample)
    assert np.isfinite(expected).all()
    np.testing.assert_allclose(oob, expected, rtol=1e-10)


@pytest.mark.parametrize("first_tree", [0, 7])
def test_out_of_bag_halves_are_the_even_and_odd_trees_apart(first_tree):
    # Parity is of the global tree index, so an odd first tree swaps the roles;
    # the whole forest's estimates are the same with or without the halves.
    X, y, w, arm = make_data(n=300, seed=4)
    sample = dict(sample_fraction=0.3, ci_group_size=1, honest=True, honesty_fraction=0.5)
    forest, oob, halves = fit("regression", X, y, w, arm, n_trees=40, first_tree=first_tree, oob_halves=True, **sample)
    _, plain = fit("regression", X, y, w, arm, n_trees=40, first_tree=first_tree, **sample)
    np.testing.assert_array_equal(oob, plain)
    assert halves.shape == (len(X), 2)
    table = leaf_table(forest, X)
    for t in range(forest.n_trees):
        split, est_rows = _engine.tree_sample(7, first_tree + t, len(X), **sample)
        table[t, np.union1d(split, est_rows)] = np.nan
    for parity in (0, 1):
        mine = (first_tree + np.arange(forest.n_trees)) % 2 == parity
        with np.errstate(invalid="ignore", divide="ignore"):
            expected = solve("regression", forest_average(table[mine]))
        np.testing.assert_allclose(halves[:, parity], expected, rtol=1e-10)


def positive_part_mean(v, s):
    """Posterior mean of a variance >= 0 given the estimate v ~ N(variance, s^2), flat prior."""
    if not s > 0:
        return max(v, 0.0)
    z = v / s
    return v + s * math.exp(-0.5 * z * z) / math.sqrt(2 * math.pi) / (0.5 * math.erfc(-z / math.sqrt(2)))


@pytest.mark.parametrize("kind", ["regression", "causal"])
def test_out_of_bag_variance_uses_only_groups_that_left_the_row_out(kind):
    # 40 trees reach a second batch of the pass; a fraction of 0.3 leaves some
    # rows of a group's half-sample out of both its trees, so those groups count.
    X, y, w, arm = make_data(n=300, seed=4)
    sample = dict(sample_fraction=0.3, ci_group_size=2, honest=True, honesty_fraction=0.5)
    forest, oob, oob_var = fit(kind, X, y, w, arm, n_trees=40, first_tree=8, oob_variance=True, **sample)
    table = leaf_table(forest, X)
    drawn = np.zeros((forest.n_trees, len(X)), dtype=bool)
    for t in range(forest.n_trees):
        split, est_rows = _engine.tree_sample(7, 8 + t, len(X), **sample)
        drawn[t, np.union1d(split, est_rows)] = True
    oob_table = np.where(drawn[..., None], np.nan, table)
    a = forest_average(oob_table)
    with np.errstate(invalid="ignore", divide="ignore"):
        tau = solve(kind, a)
    np.testing.assert_allclose(oob, tau, rtol=1e-10)
    if kind == "regression":
        psi, h = table[..., 0] - tau, np.ones_like(tau)
    else:
        aw, ay = a[:, 0], a[:, 1]
        w_, y_, wy, ww = (table[..., k] for k in range(4))
        psi = wy - aw * y_ - ay * w_ + aw * ay - tau * (ww - 2 * aw * w_ + aw**2)
        h = a[:, 3] - aw**2
    # A group counts for a row when neither of its trees drew it and both leaves hold rows.
    left_out = ~drawn.reshape(20, 2, -1).any(axis=1)
    groups = psi.reshape(20, 2, -1)
    expected = np.full(len(X), np.nan)
    for i in range(len(X)):
        use = left_out[:, i] & ~np.isnan(groups[:, :, i]).any(axis=1)
        if use.sum() < 2 or np.isnan(tau[i]):
            continue
        g = groups[use, :, i]
        d = g.mean(axis=1) ** 2 - g.var(axis=1, ddof=1) / 2
        se = math.sqrt(max(((d - d.mean()) ** 2).sum(), 0.0) / ((len(d) - 1) * len(d)))
        expected[i] = positive_part_mean(d.mean(), se) / h[i] ** 2
    assert np.isfinite(expected).sum() > 200
    np.testing.assert_array_equal(np.isnan(oob_var), np.isnan(expected))
    np.testing.assert_allclose(oob_var, expected, rtol=1e-9)
    # Without groups of trees there is nothing to spread over.
    _, _, lone = fit(kind, X, y, w, arm, n_trees=4, oob_variance=True, sample_fraction=0.3, ci_group_size=1)
    assert np.isnan(lone).all()


@pytest.mark.parametrize("kind", ["causal", "multi_arm"])
def test_out_of_bag_variance_later_equals_the_fit_s(kind):
    # From the forest, its rows and its sample plan alone: what fit(oob_variance=True)
    # gave, clusters and a later first tree included.
    X, y, w, arm = make_data(n=300, seed=4)
    groups = np.random.default_rng(3).integers(0, 60, size=len(X)).astype(float)
    if kind == "multi_arm":
        arm = np.random.default_rng(5).integers(0, 3, size=len(X)).astype(float)
        w = (arm[:, None] == np.array([1.0, 2.0])) - 1.0 / 3.0
    sample = dict(sample_fraction=0.3, honest=True, honesty_fraction=0.5)
    forest, _, var = fit(
        kind, X, y, w, arm, n_trees=40, first_tree=8, oob_variance=True, groups=groups, ci_group_size=2, **sample
    )
    later = forest.oob_variance(X, seed=7, first_tree=8, groups=groups, **sample)
    assert np.isfinite(var).sum() > 100
    np.testing.assert_array_equal(later, var)
    with pytest.raises(ValueError, match="'X' has 2 columns"):
        forest.oob_variance(X[:, :2], seed=7, **sample)
    with pytest.raises(ValueError, match="groups"):
        forest.oob_variance(X, seed=7, groups=groups[:-1], **sample)


def test_rows_in_every_tree_have_no_out_of_bag_estimate():
    # Two trees of one little bag draw their rows from the same half-sample,
    # which at this fraction they use whole: that half has no out-of-bag tree.
    X, y, w, arm = make_data(n=200, seed=6)
    sample = dict(sample_fraction=0.5, ci_group_size=2, honest=True, honesty_fraction=0.5)
    forest, oob = fit("causal", X, y, w, arm, n_trees=2, **sample)
    expected = oob_oracle(forest, X, 0, **sample)
    assert np.isnan(oob).sum() == 100
    np.testing.assert_array_equal(np.isnan(oob), np.isnan(expected))
    np.testing.assert_allclose(oob[~np.isnan(oob)], expected[~np.isnan(expected)], rtol=1e-10)


def test_reproducible_across_threads_bytes_pickle_and_merge():
    X, y, w, arm = make_data(n=3000, p=5, seed=2)
    runs = [fit("causal", X, y, w, arm, n_trees=8, n_threads=k) for k in (1, 2, 0)]
    for forest, oob in runs[1:]:
        assert forest.to_bytes() == runs[0][0].to_bytes()
        np.testing.assert_array_equal(oob, runs[0][1])
    forest = runs[0][0]
    est, var = forest.predict(X, variance=True, n_threads=1)
    for other in (_engine.Forest.from_bytes(forest.to_bytes()), pickle.loads(pickle.dumps(forest))):
        e2, v2 = other.predict(X, variance=True, n_threads=2)
        np.testing.assert_array_equal(e2, est)
        np.testing.assert_array_equal(v2, var)
    # Trees are keyed by their global index: halves fitted apart merge into the whole.
    first, _ = fit("causal", X, y, w, arm, n_trees=4, oob=False)
    second, _ = fit("causal", X, y, w, arm, n_trees=4, first_tree=4, oob=False)
    assert _engine.merge([first, second]).to_bytes() == forest.to_bytes()
    imp = forest.feature_importances()
    assert imp.shape == (5,) and abs(imp.sum() - 1) < 1e-12


@pytest.mark.parametrize("gaps", [False, True])
def test_loader_rejects_damaged_bytes_without_crashing(gaps):
    X, y, w, arm = make_data(n=200)
    if gaps:  # the byte form that also holds where splits send NaN
        X[::3, 0] = np.nan
    data = fit("causal", X, y, w, arm, oob=False, missing="split")[0].to_bytes()
    assert data[4] == 4 and data[24] == (1 if gaps else 0)
    for cut in range(0, len(data), 3):
        with pytest.raises(ValueError):
            _engine.Forest.from_bytes(data[:cut])
    with pytest.raises(ValueError, match="version"):
        _engine.Forest.from_bytes(data[:4] + b"\x05" + data[5:])
    rng = np.random.default_rng(3)
    rows = rng.uniform(size=(5, 64))
    rows[::2, ::2] = np.nan
    loaded = 0
    for _ in range(2000):
        damaged = bytearray(data)
        for pos in rng.integers(0, len(data), size=rng.integers(1, 5)):
            damaged[pos] ^= int(rng.integers(1, 256))
        try:
            forest = _engine.Forest.from_bytes(bytes(damaged))
        except ValueError:
            continue
        loaded += 1
        if forest.n_features <= 64:
            forest.predict(rows[:, : forest.n_features], variance=True, missing="split")
    assert loaded < 2000


BAD_CALLS = [
    (dict(kind="forest"), ValueError, "'kind'"),
    (dict(X=np.zeros((10, 2), dtype=np.float32)), TypeError, "'X'"),
    (dict(X=np.zeros(10)), TypeError, "'X'"),
    (dict(y=np.zeros(9)), ValueError, "'y'"),
    (dict(X=np.full((10, 2), np.nan)), ValueError, "'X'"),
    (dict(arm=np.full(10, 2.0)), ValueError, "'arm'"),
    (dict(arm=None), ValueError, "'arm'"),
    (dict(n_trees=3), ValueError, "'n_trees'"),
    (dict(n_trees=0), ValueError, "'n_trees'"),
    (dict(seed=-1), ValueError, "'seed'"),
    (dict(seed=2**64), ValueError, "'seed'"),
    (dict(seed=1.5), TypeError, "'seed'"),
    (dict(sample_fraction=1.5), ValueError, "'sample_fraction'"),
    (dict(honesty_fraction=1.0), ValueError, "'honesty_fraction'"),
    (dict(mtry=5), ValueError, "'mtry'"),
    (dict(X=np.zeros((0, 2)), y=np.zeros(0), w=np.zeros(0), arm=np.zeros(0)), ValueError, "'X'"),
    (dict(progress=1), TypeError, "'progress'"),
]


@pytest.mark.parametrize("change,error,name", BAD_CALLS)
def test_bad_arguments_raise_naming_the_argument(change, error, name):
    rng = np.random.default_rng(0)
    args = dict(kind="causal", X=rng.uniform(size=(10, 2)), y=np.zeros(10), w=np.zeros(10), arm=np.tile([0.0, 1.0], 5))
    settings = dict(SETTINGS, n_trees=2, ci_group_size=2)
    for key in list(change):
        (args if key in args else settings)[key] = change[key]
    with pytest.raises(error, match=name):
        _engine.fit(args.pop("kind"), args.pop("X"), args.pop("y"), args.pop("w"), args.pop("arm"), **settings)


def test_bad_prediction_input_and_missing_arguments():
    X, y, w, arm = make_data(n=100)
    forest, _ = fit("regression", X, y)
    with pytest.raises(ValueError, match="columns"):
        forest.predict(np.zeros((3, 4)))
    with pytest.raises(TypeError, match="'X'"):
        forest.predict([[0.0, 0.0, 0.0]])
    with pytest.raises(TypeError, match="n_trees"):
        _engine.fit("regression", X, y)
    with pytest.raises(TypeError):
        _engine.merge([forest, 1])
    with pytest.raises(ValueError):
        _engine.merge([forest, fit("causal", X, y, w, arm)[0]])
    with pytest.raises(TypeError):
        _engine.Forest()
    # Strided views are read in place with the same result as a copy.
    big = np.zeros((100, 6))
    big[:, ::2] = X
    np.testing.assert_array_equal(fit("regression", big[:, ::2], y)[1], fit("regression", X, y)[1])


def test_progress_reports_each_stage_from_start_to_completion():
    X, y, w, arm = make_data(n=3000)
    calls = []
    forest, oob, var = fit(
        "causal", X, y, w, arm, n_trees=8, oob_variance=True, progress=lambda *args: calls.append(args)
    )
    # Out of bag, each tree walks the rows as blocks of up to 1024 (3 here) for
    # the estimates, then again for the variances.
    steps = 8 * 3 + 8 * 3
    assert calls[0] == ("trees", 0, 8) and ("trees", 8, 8) in calls
    assert calls[calls.index(("trees", 8, 8)) + 1] == ("out-of-bag", 0, steps) and calls[-1] == (
        "out-of-bag",
        steps,
        steps,
    )
    for stage in ("trees", "out-of-bag"):
        done = [d for s, d, _ in calls if s == stage]
        assert done == sorted(set(done))  # only news, in order
    # The counts change nothing.
    again, oob_again, var_again = fit("causal", X, y, w, arm, n_trees=8, oob_variance=True)
    assert forest.to_bytes() == again.to_bytes()
    np.testing.assert_array_equal(oob, oob_again)
    np.testing.assert_array_equal(var, var_again)


class Stop(Exception):
    pass


@pytest.mark.parametrize("raise_at", [1, 2])
def test_an_error_in_progress_stops_the_fit_and_propagates(raise_at):
    # A fit of minutes: the first report comes as the trees begin, the second while
    # they grow (reports are at least 0.1 s apart), inside the parallel loop.
    rng = np.random.default_rng(1)
    X, y = rng.uniform(size=(20000, 4)), rng.normal(size=20000)
    calls = []

    def progress(stage, done, total):
        calls.append((stage, done, total))
        if len(calls) == raise_at:
            raise Stop(f"stopped at {done} of {total}")

    with pytest.raises(Stop, match="stopped at"):
        _engine.fit(
            "regression",
            X,
            y,
            n_trees=100000,
            min_samples_leaf=1,
            mtry=0,
            sample_fraction=1.0,
            honest=False,
            honesty_fraction=0.5,
            max_depth=-1,
            ci_group_size=1,
            seed=1,
            oob=False,
            progress=progress,
        )
    assert len(calls) == raise_at and calls[-1][0] == "trees" and calls[-1][1] < calls[-1][2]
    # The pool is free again: a later fit runs and gives its usual forest.
    X, y, w, arm = make_data()
    assert fit("regression", X, y)[0].to_bytes() == fit("regression", X, y, progress=lambda *a: None)[0].to_bytes()


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
def test_ctrl_c_stops_a_long_fit_promptly():
    script = textwrap.dedent("""
        import signal, sys, time, numpy as np
        from orvanta import _engine
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with it ignored
        rng = np.random.default_rng(0)
        X = rng.uniform(size=(200000, 8)); y = rng.normal(size=200000)
        print("ready", flush=True)
        try:
            _engine.fit("regression", X, y, n_trees=100000, min_samples_leaf=1, mtry=0,
                        sample_fraction=1.0, honest=False, honesty_fraction=0.5, max_depth=-1,
                        ci_group_size=1, seed=1, oob=False)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # well inside the fit
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline().strip()
        elapsed = time.monotonic() - sent
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert line == "interrupted"
    # Generous: the engine polls every 64K rows and the waiter every 50 ms.
    assert elapsed < 5.0
