"""Policy learning: exact trees against brute force, deeper trees against a greedy oracle, policy values and
targeting curves against NumPy."""

import math
import pickle
import warnings

import numpy as np
import pytest

import orvanta
from orvanta.policy import PolicyTree, policy_value, targeting_curve


def candidate_thresholds(x, step):
    """Every step-th distinct value, the last excluded (nothing would go right)."""
    v = np.unique(x)
    blocks = [v[min((b + 1) * step - 1, v.size - 1)] for b in range((v.size + step - 1) // step)]
    return blocks[:-1]


def brute_force(X, R, rows, depth, leaf, cuts):
    """The best total reward of any tree of at most `depth` levels, by plain enumeration."""
    best = R[rows].sum(axis=0).max()
    if depth == 0:
        return best
    for j, thresholds in enumerate(cuts):
        for t in thresholds:
            left, right = rows[X[rows, j] <= t], rows[X[rows, j] > t]
            if left.size >= leaf and right.size >= leaf:
                best = max(
                    best,
                    brute_force(X, R, left, depth - 1, leaf, cuts) + brute_force(X, R, right, depth - 1, leaf, cuts),
                )
    return best


# (depth, n, p, actions, min_samples_leaf, split_step, integer-valued X: many ties)
CASES = [
    (1, 40, 3, 3, 1, 1, False),
    (1, 40, 2, 2, 6, 2, True),
    (2, 40, 3, 2, 1, 1, False),
    (2, 40, 2, 3, 3, 1, True),
    (2, 50, 3, 3, 4, 3, False),
    (2, 12, 2, 2, 5, 1, True),
    (3, 22, 2, 2, 1, 1, False),
    (3, 24, 3, 3, 2, 1, True),
    (3, 22, 2, 3, 3, 2, False),
    (3, 9, 2, 2, 4, 1, False),
    # Five features (child features go in pairs: one left over), four actions (no two-lane path).
    (2, 36, 5, 2, 1, 1, False),
    (2, 30, 3, 4, 2, 1, True),
    (3, 20, 3, 4, 1, 1, False),
    (3, 18, 3, 2, 1, 1, True),
]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_tree_reaches_the_brute_force_optimum(case, seed):
    depth, n, p, k, leaf, step, ties = case
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 6, size=(n, p)).astype(float) if ties else rng.normal(size=(n, p))
    R = rng.normal(size=(n, k)) + np.where(X[:, :1] > np.median(X[:, 0]), 1.0, -1.0) * np.arange(k) / 2
    tree = PolicyTree(depth, min_samples_leaf=leaf, split_step=step).fit(X, R)
    actions = tree.predict(X)
    value = R[np.arange(n), actions].sum()
    cuts = [candidate_thresholds(X[:, j], step) for j in range(p)]
    assert value == pytest.approx(brute_force(X, R, np.arange(n), depth, leaf, cuts), abs=1e-9)
    assert tree.reward_ == pytest.approx(value, abs=1e-9)
    leaves = tree.apply(X)
    counts = np.bincount(leaves, minlength=tree.tree_["feature"].size)[tree.tree_["feature"] < 0]
    assert counts.min() >= leaf
    inner = tree.tree_["feature"] >= 0
    for j, t in zip(tree.tree_["feature"][inner], tree.tree_["threshold"][inner]):
        assert t in cuts[j]


def test_same_tree_on_any_number_of_threads():
    # Depth 3 shares its candidate root splits among the tasks: the tree must not depend on their timing.
    from orvanta import _engine

    rng = np.random.default_rng(11)
    X = np.round(rng.normal(size=(300, 4)), 1)  # ties between split points too
    R = rng.normal(size=(300, 2)) + np.where(X[:, :1] > 0, 0.4, -0.4) * [0, 1]
    trees = [_engine.policy_tree(X, R, 3, 1, 1, threads) for threads in (1, 2, 4)]
    for tree in trees[1:]:
        assert all(np.array_equal(tree[key], trees[0][key]) for key in trees[0])


def greedy_value(X, R, rows, depth, leaf):
    """The value of the greedy tree: the best single split at each node (kept only if it beats a leaf)."""
    stay = R[rows].sum(axis=0).max()
    if depth == 0:
        return stay
    best, where = stay, None
    for j in range(X.shape[1]):
        for t in candidate_thresholds(X[rows, j], 1):
            left, right = rows[X[rows, j] <= t], rows[X[rows, j] > t]
            if left.size >= leaf and right.size >= leaf:
                v = R[left].sum(axis=0).max() + R[right].sum(axis=0).max()
                if v > best + 1e-9:
                    best, where = v, (left, right)
    if where is None:
        return stay
    return greedy_value(X, R, where[0], depth - 1, leaf) + greedy_value(X, R, where[1], depth - 1, leaf)


# (depth, search_depth, n, p, actions, min_samples_leaf)
HYBRID = [
    (2, 1, 40, 3, 2, 1),
    (3, 1, 24, 2, 3, 2),
    (3, 2, 22, 2, 2, 1),
    (4, 2, 60, 3, 2, 1),
    (4, 3, 40, 2, 2, 2),
    (5, 1, 80, 3, 3, 1),
    (6, 2, 90, 2, 2, 3),
]


@pytest.mark.parametrize("case", HYBRID)
@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_hybrid_between_greedy_and_exact(case, seed):
    depth, search, n, p, k, leaf = case
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    # An interaction a greedy first split cannot see: the effect's sign flips with x0 * x1.
    R = rng.normal(scale=0.5, size=(n, k)) + np.sign(X[:, :1] * X[:, 1:2]) * np.arange(k)
    tree = PolicyTree(depth, search_depth=search, min_samples_leaf=leaf).fit(X, R)
    value = R[np.arange(n), tree.predict(X)].sum()
    assert tree.reward_ == pytest.approx(value, abs=1e-9)
    assert value >= greedy_value(X, R, np.arange(n), depth, leaf) - 1e-9
    # The look-ahead keeps the exact search_depth tree's root split, so it is never below that tree ...
    assert value >= PolicyTree(search, min_samples_leaf=leaf).fit(X, R).reward_ - 1e-9
    # ... and never above the optimum of its depth.
    if depth <= 3:
        cuts = [candidate_thresholds(X[:, j], 1) for j in range(p)]
        assert value <= brute_force(X, R, np.arange(n), depth, leaf, cuts) + 1e-9
    t = tree.tree_
    counts = np.bincount(tree.apply(X), minlength=t["feature"].size)
    assert counts[t["feature"] < 0].min() >= leaf and np.array_equal(
        counts[t["feature"] < 0], t["count"][t["feature"] < 0]
    )


def test_hybrid_at_full_search_depth_is_the_exact_tree():
    rng = np.random.default_rng(8)
    X, R = rng.normal(size=(50, 3)), rng.normal(size=(50, 3))
    for depth in (1, 2, 3):
        exact = PolicyTree(depth).fit(X, R).tree_
        hybrid = PolicyTree(depth, search_depth=depth).fit(X, R).tree_
        assert all(np.array_equal(exact[key], hybrid[key]) for key in exact)


def test_deep_tree_predicts_describes_plots_pickles_and_clones():
    rng = np.random.default_rng(6)
    n = 400
    X = rng.uniform(size=(n, 2))
    # Eight bands of x0 with alternating best actions: only a tree of depth 3 or more separates them.
    band = np.floor(X[:, 0] * 8).astype(int)
    R = np.column_stack([np.zeros(n), np.where(band % 2 == 0, 1.0, -1.0)])
    tree = PolicyTree(5, search_depth=2).fit(X, R)
    assert tree.predict(X).tolist() == (band % 2 == 0).astype(int).tolist()
    t = tree.tree_
    leaves = tree.apply(X)
    assert (t["feature"][leaves] == -1).all() and np.array_equal(t["action"][leaves], tree.predict(X))
    text = tree.describe()
    assert text.count("action ") == (t["feature"] < 0).sum() and "            if " in text  # three levels in
    option = tree.plot().to_dict()
    assert sum(c["value"] for c in option["series"][0]["data"][0]["children"]) == n
    copy = pickle.loads(pickle.dumps(tree))
    assert np.array_equal(copy.predict(X), tree.predict(X)) and copy.describe() == text
    params = tree.get_params()
    assert params["search_depth"] == 2 and params["depth"] == 5
    again = type(tree)(**params).fit(X, R)
    assert all(np.array_equal(again.tree_[key], t[key]) for key in t)
    assert repr(again) == "PolicyTree(depth=5, search_depth=2, min_samples_leaf=1, split_step=1)"


def test_ties_prefer_no_split_and_same_answer_every_time():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(60, 3))
    flat = PolicyTree(3).fit(X, np.tile([1.0, 2.0, 2.0], (60, 1)))
    assert flat.tree_["feature"].tolist() == [-1] and flat.predict(X[:3]).tolist() == [1, 1, 1]
    R = rng.normal(size=(60, 2))
    first = PolicyTree(3).fit(X, R).tree_
    again = PolicyTree(3, random_state=7).fit(X, R).tree_
    assert all(np.array_equal(first[k], again[k]) for k in first)


def test_dataframe_names_describe_plot_and_pickle():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(3)
    X = pd.DataFrame({"age": rng.integers(20, 70, 80).astype(float), "income": rng.normal(50, 10, 80)})
    R = pd.DataFrame({"none": np.zeros(80), "coupon": np.where(X["age"] > 40, 1.0, -1.0)})
    tree = PolicyTree(2).fit(X, R)
    assert tree.predict(X).tolist() == (X["age"] > 40).astype(int).tolist()
    assert tree.tree_["feature"].tolist() == [0, -1, -1]  # one split, not two as good
    cut = f"{X['age'][X['age'] <= 40].max():g}"
    text = tree.describe()
    assert text.splitlines()[0] == f"if age <= {cut}:" and "action coupon" in text and "action none" in text
    option = tree.plot().to_dict()
    root = option["series"][0]["data"][0]
    assert root["name"] == f"age <= {cut}" and sum(c["value"] for c in root["children"]) == 80
    copy = pickle.loads(pickle.dumps(tree))
    assert np.array_equal(copy.predict(X), tree.predict(X)) and copy.describe() == text
    with pytest.raises(ValueError, match="columns"):
        tree.predict(X[["income", "age"]])


@pytest.mark.parametrize(
    "change, match",
    [
        (dict(rewards=np.zeros((9, 2))), "rewards has 9 rows"),
        (dict(rewards=np.zeros(10)), "rewards must be 2-D"),
        (dict(rewards=np.where(np.eye(10, 2) > 0, np.nan, 0.0)), "rewards contains NaN at row 0"),
        (dict(X=np.where(np.eye(10, 2) > 0, np.nan, 0.0)), "X contains NaN at row 0"),
        (dict(depth=0), "depth must be an integer from 1 to 20"),
        (dict(depth=21, search_depth=2), "depth must be an integer from 1 to 20"),
        (dict(depth=4), "depth 4 needs search_depth"),
        (dict(depth=4, search_depth=4), "search_depth must be an integer from 1 to 3"),
        (dict(depth=2, search_depth=3), "search_depth must be at most depth"),
        (dict(depth=4, search_depth=1.0), "search_depth must be an integer"),
        (dict(depth=4, search_depth=True), "search_depth must be an integer"),
        (dict(min_samples_leaf=0), "min_samples_leaf"),
        (dict(split_step=1.5), "split_step"),
    ],
)
def test_bad_input_names_the_argument_and_keeps_the_fit(change, match):
    rng = np.random.default_rng(0)
    X, R = rng.normal(size=(10, 2)), rng.normal(size=(10, 2))
    tree = PolicyTree(2).fit(X, R)
    before = tree.predict(X)
    args = dict(X=X, rewards=R)
    params = {k: change.pop(k) for k in list(change) if k not in args}
    args.update(change)
    with pytest.raises(ValueError, match=match):
        tree.set_params(**params).fit(args["X"], args["rewards"])
    assert np.array_equal(tree.predict(X), before)


def test_engine_refuses_bad_input_by_name():
    from orvanta import _engine

    X, R = np.zeros((4, 2)), np.zeros((4, 2))
    with pytest.raises(ValueError, match="'rewards' has 3 rows"):
        _engine.policy_tree(X, R[:3], 2, 1, 1)
    with pytest.raises(ValueError, match="'X' holds NaN at row 1, column 0"):
        _engine.policy_tree(np.array([[0.0, 0], [np.nan, 0], [1, 1], [2, 2]]), R, 2, 1, 1)
    with pytest.raises(ValueError, match="'depth' must be in"):
        _engine.policy_tree(X, R, 21, 1, 1)
    with pytest.raises(ValueError, match="'depth' above 3 needs 'search_depth'"):
        _engine.policy_tree(X, R, 4, 1, 1)
    with pytest.raises(ValueError, match="'search_depth' must be at most 'depth'"):
        _engine.policy_tree(X, R, 2, 1, 1, search_depth=3)
    # Many actions over many split points: refused before the memory is taken.
    n = 1 << 17
    with pytest.raises(ValueError, match="GiB of memory; use a larger split_step"):
        _engine.policy_tree(np.arange(n, dtype=float)[:, None], np.zeros((n, 64)), 2, 1, 1)


def test_policy_value_and_difference_match_numpy():
    rng = np.random.default_rng(1)
    R = rng.normal(size=(200, 3))
    a, b = rng.integers(0, 3, 200), rng.integers(0, 3, 200)
    chosen = R[np.arange(200), a]
    v = policy_value(a, R)
    assert isinstance(v, orvanta._results.AverageEffect)
    assert (v.estimate, v.stderr) == pytest.approx((chosen.mean(), chosen.std(ddof=1) / np.sqrt(200)))
    d = chosen - R[np.arange(200), b]
    diff = policy_value(a, R, baseline=b)
    assert (diff.estimate, diff.stderr) == pytest.approx((d.mean(), d.std(ddof=1) / np.sqrt(200)))
    treat_none = policy_value(a, R, baseline=0)
    assert treat_none.estimate == pytest.approx((chosen - R[:, 0]).mean())
    # Clusters: the deviations summed within each, with G / (G - 1).
    g = np.repeat(np.arange(40), 5)
    sums = np.bincount(g, weights=chosen - chosen.mean()) / 200
    clustered = policy_value(a, R, groups=g)
    assert clustered.stderr == pytest.approx(np.sqrt(40 / 39 * np.sum(sums**2)))
    for bad, match in [
        (np.full(200, 3), "actions must hold action indices 0 to 2"),
        (a[:5], "actions has 5 entries"),
        (a + 0.5, "integers"),
    ]:
        with pytest.raises(ValueError, match=match):
            policy_value(bad, R)


def test_targeting_curve_by_hand():
    # Priorities 4, 3, 3, 1 and gains 2, 1, -1, 5: at half the rows the tied pair shares
    # one place, each counted at one half.
    prio = np.array([3.0, 4.0, 1.0, 3.0])
    R = np.column_stack([np.zeros(4), [1.0, 2.0, 5.0, -1.0]])
    curve = targeting_curve(prio, R, fractions=[0.25, 0.5, 0.75, 1.0])
    assert curve.gain == pytest.approx(np.array([2, 2 + 0.5 * 1 + 0.5 * -1, 2 + 1 - 1, 7]) / 4)
    w = np.array([1.0, 0.5, 0.5, 0.0])
    s = w * np.array([2.0, 1.0, -1.0, 5.0])
    assert curve.stderr[1] == pytest.approx(s.std(ddof=1) / 2)
    costly = targeting_curve(prio, R[:, 1] - R[:, 0], cost=0.5, fractions=[1.0])
    assert costly.gain[0] == pytest.approx(R[:, 1].mean() - 0.5)
    lo, hi = curve.ci(0.1)
    assert hi - lo == pytest.approx(2 * 1.6448536 * curve.stderr)
    try:
        import pandas  # noqa: F401  (optional: the interpreter matrix runs without it)
    except ImportError:
        with pytest.raises(ImportError, match="to_frame\\(\\) requires pandas"):
            curve.to_frame()
    else:
        assert list(curve.to_frame().columns) == ["fraction", "gain", "stderr", "ci_lower", "ci_upper"]
    assert targeting_curve(prio, R).fractions.tolist() == pytest.approx(np.arange(1, 21) / 20)
    with pytest.raises(ValueError, match="fractions"):
        targeting_curve(prio, R, fractions=[0.0, 0.5])
    with pytest.raises(ValueError, match="priorities"):
        targeting_curve(prio[:3], R)


@pytest.fixture(scope="module")
def causal():
    rng = np.random.default_rng(4)
    n = 600
    X = rng.normal(size=(n, 3))
    t = (rng.uniform(size=n) < 0.5).astype(float)
    y = X[:, 0] + t * (X[:, 1] > 0) + rng.normal(scale=0.5, size=n)
    return X, t, y, orvanta.CausalForest(n_estimators=100, random_state=0).fit(X, t, y * 1e130)


def test_dr_scores_average_to_ate_and_feed_the_policy_tools(causal):
    X, t, y, est = causal
    R = est.dr_scores()
    assert R.shape == (X.shape[0], 2)
    assert (R[:, 1] - R[:, 0]).mean() == pytest.approx(est.ate().estimate, rel=1e-12)
    # Under control, the treated rows' column 0 is the arm mean alone, from the two
    # halves of the propensity forest in turn.
    y_hat, tau = est.y_hat_, est.effect_oob()
    e = est._rows.t_hat_pair.mean(axis=1)
    treated = t == 1
    assert R[treated, 0] == pytest.approx((y_hat - e * tau)[treated], rel=1e-9)
    curve = targeting_curve(est.effect_oob(), R, fractions=[0.5, 1.0])
    assert curve.gain[-1] == pytest.approx(est.ate().estimate, rel=1e-12)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        option = est.plot("targeting", cost=1e129).to_dict()
    assert "cost" in option["title"]["subtext"]


def test_dr_scores_need_two_arms():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 2))
    dose = rng.uniform(size=300)
    est = orvanta.CausalForest(treatment="continuous", n_estimators=20, random_state=0).fit(X, dose, X[:, 0] + dose)
    with pytest.raises(ValueError, match="dr_scores"):
        est.dr_scores()


def test_rewards_near_the_float64_limit_give_the_tree_of_the_scaled_rewards():
    # Oracle: the same rewards divided by 2**1000 (exact), whose sums are ordinary.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 3))
    small = np.column_stack([X[:, 0] > 0, X[:, 1] < 0.5]).astype(float) + rng.normal(size=(300, 2))
    small *= 1e-3
    big = np.ldexp(small, 1000)
    want, got = PolicyTree(depth=2).fit(X, small), PolicyTree(depth=2).fit(X, big)
    np.testing.assert_array_equal(got.predict(X), want.predict(X))
    assert got.reward_ == math.ldexp(want.reward_, 1000)
    with pytest.raises(ValueError, match="total reward lies beyond the float64 range"):
        PolicyTree(depth=1).fit(X, np.full((300, 2), 1e308))
