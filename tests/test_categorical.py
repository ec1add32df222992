"""Categorical covariates: text, category and boolean DataFrame columns as categories, from fit to predict."""

import pickle

import numpy as np
import pytest

import orvanta

pd = pytest.importorskip("pandas")

LEVELS = [f"r{k:02d}" for k in range(12)]
GROUP = {"r01", "r04", "r06", "r07", "r10"}  # no order of the labels puts them together


def _frame(n=2000, seed=0, nan=False):
    rng = np.random.default_rng(seed)
    region = rng.choice(LEVELS, size=n).astype(object)
    if nan:
        region[rng.uniform(size=n) < 0.1] = None
    X = pd.DataFrame({"region": pd.Categorical(region, categories=LEVELS), "u": rng.uniform(size=n)})
    in_group = np.array([r in GROUP for r in region])
    y = np.where(in_group, 2.0, 0.0) + np.where(pd.isna(region), 1.0, 0.0) + 0.2 * rng.normal(size=n)
    return X, y


def _one_row_per_level(extra=()):
    labels = [*LEVELS, *extra]
    return pd.DataFrame({"region": pd.Categorical(labels, categories=LEVELS), "u": 0.5})


@pytest.fixture(scope="module")
def fitted():
    X, y = _frame(nan=True)
    return orvanta.RegressionForest(n_estimators=40, random_state=0).fit(X, y)


def test_a_group_of_categories_is_learned_and_the_labels_are_kept(fitted):
    assert fitted.feature_categories_ == [tuple(LEVELS), None]
    pred = fitted.predict(_one_row_per_level())
    truth = np.array([2.0 if r in GROUP else 0.0 for r in LEVELS])
    np.testing.assert_allclose(pred, truth, atol=0.25)
    # The column is the more important by far.
    assert fitted.feature_importances_[0] > 3 * fitted.feature_importances_[1]


def test_the_same_labels_in_any_container_predict_alike(fitted):
    rows = _one_row_per_level()
    expected = fitted.predict(rows)
    as_text = rows.assign(region=rows["region"].astype(str))
    # Categories in another order, or only those present: matched by label.
    reordered = rows.assign(region=pd.Categorical(rows["region"].astype(str), categories=LEVELS[::-1]))
    labels = np.array([[r, 0.5] for r in LEVELS], dtype=object)
    codes = np.column_stack([np.arange(12.0), np.full(12, 0.5)])
    for other in (as_text, reordered, labels, codes):
        np.testing.assert_array_equal(fitted.predict(other), expected)


def test_an_unseen_label_follows_missing(fitted):
    rows = _one_row_per_level(extra=[None])
    rows["region"] = rows["region"].astype(object)
    rows.loc[len(LEVELS), "region"] = None
    unseen = rows.copy()
    unseen.loc[len(LEVELS), "region"] = "atlantis"
    pred = fitted.predict(rows)
    # NaN rows of training learned their own side: the missing row is near its 1.0.
    assert abs(pred[-1] - 1.0) < 0.3
    np.testing.assert_array_equal(fitted.predict(unseen), pred)

    X, y = _frame(n=600, seed=1)
    strict = orvanta.RegressionForest(n_estimators=10, random_state=0, missing="error").fit(X, y)
    with pytest.raises(ValueError, match=r"X column 'region' holds 'atlantis' at row 12, a category the fit never saw"):
        strict.predict(unseen.iloc[:, :])
    bad = X.assign(region=X["region"].astype(object))
    bad.loc[3, "region"] = None
    with pytest.raises(ValueError, match=r"'region'"):
        orvanta.RegressionForest(n_estimators=10, missing="error").fit(bad, y)


def test_codes_that_are_no_category_are_refused_naming_the_column(fitted):
    for value in (12.0, -1.0, 0.5):
        with pytest.raises(ValueError, match=r"X column 0 is categorical.*codes 0 to 11"):
            fitted.predict(np.array([[value, 0.5]]))


def test_pickles_keep_the_categories_and_the_forest(fitted):
    again = pickle.loads(pickle.dumps(fitted))
    assert again.feature_categories_ == fitted.feature_categories_
    rows = _one_row_per_level()
    np.testing.assert_array_equal(again.predict(rows), fitted.predict(rows))


def test_booleans_and_text_are_categories_and_too_many_levels_are_refused():
    rng = np.random.default_rng(3)
    n = 800
    flag = rng.uniform(size=n) < 0.5
    colour = rng.choice(["red", "green", "blue"], size=n)
    X = pd.DataFrame({"flag": flag, "colour": colour, "u": rng.uniform(size=n)})
    y = 1.5 * flag + (colour == "green") + 0.1 * rng.normal(size=n)
    est = orvanta.RegressionForest(n_estimators=20, random_state=0).fit(X, y)
    assert est.feature_categories_ == [(False, True), ("blue", "green", "red"), None]
    grid = pd.DataFrame({"flag": [False, True, False, True], "colour": ["red", "red", "green", "green"], "u": 0.5})
    np.testing.assert_allclose(est.predict(grid), [0.0, 1.5, 1.0, 2.5], atol=0.2)

    many = pd.DataFrame({"id": [f"c{k}" for k in range(300)] * 2, "u": rng.uniform(size=600)})
    with pytest.raises(ValueError, match=r"X column 'id' holds 300 categories; at most 255"):
        orvanta.RegressionForest(n_estimators=10).fit(many, rng.normal(size=600))


def test_polars_columns_give_the_forest_pandas_gives():
    pl = pytest.importorskip("polars")
    X, y = _frame(n=1000, seed=2)
    text = X.assign(region=X["region"].astype(str))
    by_pandas = orvanta.RegressionForest(n_estimators=10, random_state=0).fit(text, y)
    frame = pl.DataFrame({"region": text["region"].tolist(), "u": X["u"].to_numpy()})
    for region in (pl.col("region"), pl.col("region").cast(pl.Categorical)):
        by_polars = orvanta.RegressionForest(n_estimators=10, random_state=0).fit(frame.with_columns(region), y)
        assert by_polars.feature_categories_ == by_pandas.feature_categories_
        np.testing.assert_array_equal(by_polars.predict(frame), by_pandas.predict(text))


def test_a_causal_forest_finds_the_effect_of_a_group_of_categories():
    rng = np.random.default_rng(4)
    n = 3000
    region = rng.choice(LEVELS, size=n)
    X = pd.DataFrame({"region": region, "u": rng.uniform(size=n)})
    T = rng.uniform(size=n) < 0.5
    in_group = np.isin(region, list(GROUP))
    y = X["u"] + T * np.where(in_group, 2.0, 0.0) + rng.normal(size=n)
    est = orvanta.CausalForest(n_estimators=100, random_state=0).fit(X, T, y)
    tau = est.effect(_one_row_per_level().assign(region=LEVELS))
    truth = np.array([2.0 if r in GROUP else 0.0 for r in LEVELS])
    assert np.sqrt(np.mean((tau - truth) ** 2)) < 0.5


def test_projection_and_charts_speak_in_the_labels():
    rng = np.random.default_rng(5)
    n = 2000
    colour = rng.choice(["red", "green", "blue"], size=n, p=[0.5, 0.3, 0.2]).astype(object)
    colour[:40] = None
    X = pd.DataFrame({"colour": colour, "u": rng.uniform(size=n)})
    T = rng.uniform(size=n) < 0.5
    effect = np.select([colour == "green", colour == "red"], [1.0, 3.0], 0.0)
    y = X["u"] + T * effect + rng.normal(size=n)
    est = orvanta.CausalForest(n_estimators=50, random_state=0).fit(X, T, y)
    # Indicators beside the first category (blue, the reference), and one of the missing rows.
    blp = est.best_linear_projection()
    assert blp.names[1:] == ("colour=green", "colour=red", "colour=missing", "u")
    assert blp.coef[2] - blp.coef[1] > 1.0
    # The same design from a DataFrame A of the same columns.
    again = est.best_linear_projection(X)
    assert again.names == blp.names
    np.testing.assert_allclose(again.coef, blp.coef)
    # One bar per category, and the missing rows, whatever bins asks.
    chart = est.plot("effect_by_feature", feature="colour", bins=2).to_dict()
    counts = [int(np.sum(colour == c)) for c in ("blue", "green", "red")] + [40]
    assert chart["xAxis"]["data"] == [f"{c}\n{k} rows" for c, k in zip(("blue", "green", "red", "missing"), counts)]


def test_the_survival_models_beside_the_treatment_keep_the_categories(monkeypatch):
    # The causal survival forest grows its event and censoring models on X with the
    # treatment as one more column: X's categorical column must stay categorical
    # there, and the treatment column must not be taken as one.
    from orvanta import _engine

    rng = np.random.default_rng(5)
    n = 600
    X = pd.DataFrame(
        {"region": pd.Categorical(rng.choice(LEVELS, size=n), categories=LEVELS), "u": rng.uniform(size=n)}
    )
    T = (rng.uniform(size=n) < 0.5).astype(float)
    time = rng.exponential(size=n)
    event = (rng.uniform(size=n) < 0.7).astype(float)
    seen = []
    real_fit, real_fit_many = _engine.fit, _engine.fit_many

    def record(kind, X, kwargs):
        seen.append((kind, X.shape[1], None if kwargs.get("categorical") is None else list(kwargs["categorical"])))

    def fit(kind, X, *args, **kwargs):
        record(kind, X, kwargs)
        return real_fit(kind, X, *args, **kwargs)

    def fit_many(calls):  # the event and censoring models, grown together
        for call in calls:
            record(call["kind"], call["X"], call)
        return real_fit_many(calls)

    monkeypatch.setattr(_engine, "fit", fit)
    monkeypatch.setattr(_engine, "fit_many", fit_many)
    orvanta.CausalSurvivalForest(n_estimators=20, horizon=1.0, random_state=0).fit(X, T, time, event)
    survival = [flags for kind, cols, flags in seen if cols == 3]
    assert len(survival) == 2 and all(flags == [1.0, 0.0, 0.0] for flags in survival)
    assert all(flags == [1.0, 0.0] for kind, cols, flags in seen if cols == 2)


def _policy_data(n=400, seed=6):
    rng = np.random.default_rng(seed)
    region = rng.choice(LEVELS[:6], size=n)
    u = np.round(rng.uniform(size=n), 2)
    X = pd.DataFrame({"u": u, "region": pd.Categorical(region, categories=LEVELS[:6])})
    # Treating pays in r01 and r04, and for large u elsewhere.
    gain = np.where(np.isin(region, ["r01", "r04"]), 1.0, u - 0.7) + 0.3 * rng.normal(size=n)
    return X, np.column_stack([np.zeros(n), gain])


def test_a_policy_tree_splits_on_categories_as_on_their_indicator_columns():
    from orvanta.policy import PolicyTree

    X, R = _policy_data()
    # The oracle: the same search on pandas' own indicator columns, in the same column order.
    dummies = pd.concat([X[["u"]], pd.get_dummies(X["region"], prefix="region", prefix_sep="=", dtype=float)], axis=1)
    for depth in (1, 2):
        tree = PolicyTree(depth).fit(X, R)
        plain = PolicyTree(depth).fit(dummies, R)
        assert tree.reward_ == plain.reward_
        np.testing.assert_array_equal(tree.predict(X), plain.predict(dummies))
    # Depth 1 against a brute force over every split: one category against the rest, or a threshold on u.
    best = -np.inf
    for left in [X["region"] != level for level in LEVELS[:6]] + [X["u"] <= v for v in np.unique(X["u"])]:
        left = np.asarray(left)
        best = max(best, R[left].sum(axis=0).max() + R[~left].sum(axis=0).max())
    assert PolicyTree(1).fit(X, R).reward_ == pytest.approx(best, rel=1e-12)
    tree = PolicyTree(2).fit(X, R)
    assert tree.feature_categories_ == [None, tuple(LEVELS[:6])]
    text = tree.describe()
    assert "region != r0" in text and "# region == r0" in text
    assert "region" in str(tree.plot().to_dict())


def test_a_policy_tree_sends_unseen_labels_left_and_refuses_missing_ones():
    from orvanta.policy import PolicyTree

    X, R = _policy_data()
    tree = PolicyTree(1).fit(X, R)
    j, k = int(tree.tree_["feature"][0]), int(tree.tree_["category"][0])
    assert j == 1  # the split is on the region
    rows = pd.DataFrame({"u": [0.5, 0.5], "region": pd.Categorical([LEVELS[k], "r11"], categories=LEVELS)})
    leaves = tree.apply(rows)
    assert leaves[0] == tree.tree_["right"][0] and leaves[1] == tree.tree_["left"][0]
    holes = X.assign(region=X["region"].astype(object).where(np.arange(len(X)) % 50 != 0, None))
    with pytest.raises(ValueError, match="X column 'region' has missing labels"):
        PolicyTree(1).fit(holes, R)
