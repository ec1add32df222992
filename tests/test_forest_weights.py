"""Row weights enter the forest average as the forest weights times the row weights, against NumPy's weighted means."""

import warnings

import numpy as np
import pytest
from test_engine import leaves_of

from orvanta import CausalForest, RegressionForest


def per_tree_average(forest, X):
    """What equal weight per tree gives: the mean over trees of each tree's weighted leaf mean."""
    table = []
    for t in range(forest.n_trees):
        tree = forest.tree(t)
        leaf = leaves_of(tree, X)
        means = tree["mean_y"][leaf].copy()
        means[tree["leaf_count"][leaf] == 0] = np.nan
        table.append(means)
    return np.nanmean(np.stack(table), axis=0)


@pytest.mark.parametrize("seed", [0, 1])
def test_rare_heavy_rows_on_noise_give_the_weighted_mean(seed):
    # X is pure noise, so every row's prediction estimates the weighted mean of y. A leaf of a few
    # rows rarely holds a heavy one: averaging each tree's weighted leaf means alike lets the many
    # light leaves outvote the heavy rows; averaging weighted sums and weights apart does not.
    rng = np.random.default_rng(seed)
    n = 10_000
    X = rng.uniform(size=(n, 3))
    y = (rng.uniform(size=n) < 0.048).astype(float)
    w = 1 + 19 * y
    target = np.average(y, weights=w)
    stderr = np.sqrt(np.sum(w**2 * (y - target) ** 2)) / w.sum()
    est = RegressionForest(n_estimators=100, random_state=seed).fit(X, y, sample_weight=w)
    assert abs(est.predict(X).mean() - target) < 2 * stderr
    assert abs(est.predict_oob().mean() - target) < 2 * stderr
    assert target - per_tree_average(est._forest, X).mean() > 5 * stderr


def test_weighted_causal_forest_averages_to_the_weighted_difference_in_means():
    # A randomised treatment whose effect is 5 on a tenth of the rows (invisible to X, weight 5)
    # and 1 elsewhere: the weighted average effect is the weighted difference in means.
    gaps = []
    for seed in range(3):
        rng = np.random.default_rng(seed)
        n = 2000
        X = rng.uniform(size=(n, 3))
        T = (rng.uniform(size=n) < 0.5).astype(float)
        heavy = rng.uniform(size=n) < 0.1
        w = np.where(heavy, 5.0, 1.0)
        y = T * np.where(heavy, 5.0, 1.0) + rng.normal(size=n)
        target = np.average(y[T == 1], weights=w[T == 1]) - np.average(y[T == 0], weights=w[T == 0])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            est = CausalForest(n_estimators=100, random_state=seed).fit(X, T, y, sample_weight=w)
        gaps.append(est.effect(X).mean() - target)
    assert abs(np.mean(gaps)) < 0.08, gaps
