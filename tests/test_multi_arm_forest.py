"""MultiArmCausalForest: arms and labels, its agreement with the binary forest, leaf solves, scores and errors."""

import pickle
import warnings

import numpy as np
import pytest

import orvanta

SMALL = dict(n_estimators=40, min_samples_leaf=5, random_state=3)


def make_data(n=900, arms=("a", "b", "c"), seed=0):
    """Covariates, arm labels and an outcome whose effects differ by arm (arm k adds k * (1 + x0))."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 3))
    k = rng.integers(0, len(arms), size=n)
    y = X[:, 1] + k * (1.0 + X[:, 0]) + rng.normal(size=n)
    return X, np.asarray(arms, dtype=object)[k], y, k


@pytest.fixture(scope="module")
def fitted():
    X, T, y, _ = make_data()
    return X, T, y, orvanta.MultiArmCausalForest(reference="b", **SMALL).fit(X, T, y)


def test_two_arms_give_the_binary_causal_forest():
    # Seeds are laid out so that two arms grow the binary forest's nuisance and causal
    # trees; the engine's 1 x 1 solve differs from the binary division by rounding only.
    X, _, y, k = make_data(n=800, arms=("u", "v"), seed=1)
    binary = orvanta.CausalForest(**SMALL).fit(X, k, y)
    labels = np.where(k == 1, "treated", "control")
    multi = orvanta.MultiArmCausalForest(**SMALL).fit(X, labels, y)
    assert multi.arms_.tolist() == ["control", "treated"] and multi.reference_ == "control"
    close = dict(rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(multi.effect(X)[:, 0], binary.effect(X), **close)
    np.testing.assert_allclose(multi.effect_stderr(X[:50])[:, 0], binary.effect_stderr(X[:50]), rtol=1e-7)
    np.testing.assert_allclose(multi.effect_oob()[:, 0], binary.effect_oob(), **close)
    np.testing.assert_array_equal(multi.y_hat_, binary.y_hat_)
    np.testing.assert_allclose(multi.t_hat_, np.column_stack([1 - binary.t_hat_, binary.t_hat_]), **close)
    np.testing.assert_array_equal(multi.feature_importances_, binary.feature_importances_)
    # The propensity forest's halves are the binary forest's, the reference's their complement,
    # so every target's cross-fitted average and the rewards are the binary forest's own.
    np.testing.assert_allclose(multi._training_rows().t_hat_pair[:, 0, :], binary._t_hat_pair(), **close)
    np.testing.assert_allclose(multi.dr_scores(), binary.dr_scores(), rtol=1e-8, atol=1e-10)
    for target in ("all", "treated", "control", "overlap"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            a, b = multi.ate("treated", target), binary.ate(target)
        assert a.target == target and a.n == b.n
        np.testing.assert_allclose([a.estimate, a.stderr], [b.estimate, b.stderr], rtol=1e-8)
    # Given nuisances stand in for the forests as in the binary fit.
    e, m = np.full(800, 0.4), X[:, 1]
    binary = orvanta.CausalForest(**SMALL).fit(X, k, y, y_hat=m, t_hat=e)
    multi = orvanta.MultiArmCausalForest(**SMALL).fit(X, labels, y, y_hat=m, t_hat=np.column_stack([1 - e, e]))
    np.testing.assert_allclose(multi.effect(X)[:, 0], binary.effect(X), **close)
    np.testing.assert_array_equal(multi.t_hat_[:, 1], e)
    assert multi.ate("treated").estimate == pytest.approx(binary.ate().estimate, rel=1e-9)


@pytest.mark.parametrize("weighted", [False, True])
def test_one_leaf_of_all_rows_gives_the_differences_of_arm_means(weighted):
    # Without orthogonalising, W is the arm indicators minus their shares, and the
    # leaf solve Cov(W)^-1 Cov(W, y) is least squares of y on the indicators: the
    # (weighted) mean outcome of each arm minus the reference's.
    X, T, y, k = make_data(n=400, arms=("p", "q", "r", "s"), seed=2)
    weight = np.random.default_rng(4).uniform(0.5, 2.0, size=len(y)) if weighted else None
    # Each child of a split would need min_samples_leaf rows of every arm: no split is possible.
    leaf = int(np.bincount(k).min())
    est = orvanta.MultiArmCausalForest(
        n_estimators=1,
        ci_group_size=1,
        max_samples=1.0,
        honest=False,
        min_samples_leaf=leaf,
        orthogonalize=False,
        reference="r",
        random_state=0,
    )
    est.fit(X, T, y, sample_weight=weight)
    w = np.ones(len(y)) if weight is None else weight
    means = {a: np.average(y[T == a], weights=w[T == a]) for a in "pqrs"}
    expected = [means[a] - means["r"] for a in "pqs"]
    np.testing.assert_allclose(est.effect(X[:5]), np.tile(expected, (5, 1)), rtol=1e-9)
    np.testing.assert_allclose(est.t_hat_, np.tile([np.average(T == a, weights=w) for a in "pqrs"], (400, 1)))


def test_labels_of_any_kind_map_to_their_arms():
    pd = pytest.importorskip("pandas")
    # Constant nuisances, so that only the order of the arms changes between the fits.
    X, _, y, k = make_data(n=600, seed=5)
    params = dict(SMALL, orthogonalize=False)
    codes = orvanta.MultiArmCausalForest(reference=2, **params).fit(X, k, y)
    # The same arms as strings, a categorical with its own category order, and a Series.
    words = np.array(["high", "low", "none"], dtype=object)[k]
    ordered = pd.Categorical(words, categories=["unused", "none", "low", "high"])
    for T, arms in (
        (words, ["high", "low", "none"]),
        (ordered, ["none", "low", "high"]),
        (pd.Series(words), ["high", "low", "none"]),
    ):
        est = orvanta.MultiArmCausalForest(reference="none", **params).fit(X, T, y)
        assert est.arms_.tolist() == arms and est.reference_ == "none"
        columns = [{"high": 0, "low": 1}[a] for a in arms if a != "none"]
        # Arm 0 ("high") and arm 1 ("low") against the reference 2 ("none").
        np.testing.assert_allclose(est.effect(X[:30]), codes.effect(X[:30])[:, columns], rtol=1e-6)
        assert est.ate("high").estimate == pytest.approx(codes.ate(0).estimate, rel=1e-6)
    flags = orvanta.MultiArmCausalForest(**params).fit(X, k > 0, y)
    assert flags.arms_.tolist() == [False, True] and flags.reference_ is False
    with pytest.raises(ValueError, match="^T holds a missing arm label at row 0"):
        orvanta.MultiArmCausalForest(**params).fit(X, pd.Categorical(np.where(np.arange(600) == 0, None, words)), y)
    # Column names of a DataFrame are kept and checked, and name the features of the charts.
    frame = pd.DataFrame(X, columns=["age", "income", "visits"])
    named = orvanta.MultiArmCausalForest(reference="none", **params).fit(frame, words, y)
    assert named.feature_names_in_.tolist() == ["age", "income", "visits"]
    np.testing.assert_array_equal(named.effect(frame), named.effect(X))
    assert "arm low against none" in named.plot("effect_by_feature", feature="age", arm="low").to_html()
    named.plot("effect_distribution", X=frame.iloc[:50], arm="high")


def _halves_of_every_arm(est):
    """The two propensity tables of the cross-fitted scores, by hand from the stored halves."""
    e, pair = est.t_hat_, est._training_rows().t_hat_pair
    ref = est.arms_.tolist().index(est.reference_)
    others = [j for j in range(e.shape[1]) if j != ref]
    tables = []
    for h in (0, 1):
        table = e.copy()
        table[:, others] = pair[:, :, h]
        table[:, ref] = np.clip(1.0 - pair[:, :, h].sum(axis=1), e[:, ref] / 2, (1 + e[:, ref]) / 2)
        tables.append(table)
    return tables


def test_dr_scores_are_the_cross_fitted_aipw_rewards_and_average_to_ate(fitted):
    X, T, y, est = fitted
    R = est.dr_scores()
    assert R.shape == (len(y), 3)
    ref = est.arms_.tolist().index("b")
    e, tau = est.t_hat_, est.effect_oob()
    assert not np.isnan(tau).any()
    # Each arm's halves are its propensity forest's even and odd trees: they straddle
    # nothing in particular, but stay within [e/2, (1+e)/2] and average near e.
    halves = _halves_of_every_arm(est)
    for table in halves:
        assert np.all((table >= e / 2) & (table <= (1 + e) / 2))
    assert np.abs((halves[0] + halves[1]) / 2 - e).mean() < 0.05
    # The augmented inverse-propensity rewards, the means centred on one half and the
    # weights from the other, both orders averaged.
    taken = T[:, None] == est.arms_[None, :]
    expected = np.zeros_like(R)
    for w, c in ((halves[0], halves[1]), (halves[1], halves[0])):
        mu_ref = est.y_hat_ - (c[:, 0] * tau[:, 0] + c[:, 2] * tau[:, 1])
        mu = np.column_stack([mu_ref + tau[:, 0], mu_ref, mu_ref + tau[:, 1]])
        expected += 0.5 * (mu + taken * (y[:, None] - mu) / w)
    np.testing.assert_allclose(R, expected, rtol=1e-10)
    for j, arm in ((0, "a"), (2, "c")):
        np.testing.assert_allclose((R[:, j] - R[:, ref]).mean(), est.ate(arm).estimate, rtol=1e-12)
    # The effect on the rows that took "c": the binary treated formula on the rows of "c" and
    # "b", with the share e_c / (e_c + e_b) of each half in the two roles.
    on, off = T == "c", T == "b"
    mu_ref = est.y_hat_ - (e[:, 0] * tau[:, 0] + e[:, 2] * tau[:, 1])
    share = e[:, 2] / (e[:, 2] + e[:, 1])
    a = np.zeros_like(y)
    for w, c in ((halves[0], halves[1]), (halves[1], halves[0])):
        sw, sc = w[:, 2] / (w[:, 2] + w[:, 1]), c[:, 2] / (c[:, 2] + c[:, 1])
        resid0 = y - mu_ref - (share - sc) * tau[:, 1]
        a += 0.5 * np.where(on, resid0, np.where(off, -sw / (1 - sw) * resid0, 0.0))
    assert est.ate("c", "treated").estimate == pytest.approx(a.sum() / on.sum(), rel=1e-10)
    # Given propensities have no halves: one propensity in both roles.
    given = orvanta.MultiArmCausalForest(reference="b", **SMALL).fit(X, T, y, t_hat=e)
    assert given._training_rows().t_hat_pair is None
    e2, tau2 = given.t_hat_, given.effect_oob()
    mu_ref = given.y_hat_ - (e2[:, 0] * tau2[:, 0] + e2[:, 2] * tau2[:, 1])
    mu = np.column_stack([mu_ref + tau2[:, 0], mu_ref, mu_ref + tau2[:, 1]])
    np.testing.assert_allclose(given.dr_scores(), mu + taken * (y[:, None] - mu) / e2, rtol=1e-10)


def test_weights_and_clusters():
    X, T, y, _ = make_data(n=600, seed=6)
    plain = orvanta.MultiArmCausalForest(**SMALL).fit(X, T, y)
    for extra in (dict(sample_weight=np.ones(600)), dict(groups=np.arange(600) + 10)):
        same = orvanta.MultiArmCausalForest(**SMALL).fit(X, T, y, **extra)
        np.testing.assert_array_equal(same.effect(X), plain.effect(X))
        assert same.ate("c").stderr == plain.ate("c").stderr
    weight = np.random.default_rng(7).integers(1, 4, size=600).astype(float)
    weighted = orvanta.MultiArmCausalForest(**SMALL).fit(X, T, y, sample_weight=weight)
    R = weighted.dr_scores()
    assert weighted.ate("c").estimate == pytest.approx(np.average(R[:, 2] - R[:, 0], weights=weight), rel=1e-12)
    # Clusters: the standard error is the sandwich of the scores summed within clusters.
    groups = np.arange(600) // 6
    clustered = orvanta.MultiArmCausalForest(**SMALL).fit(X, T, y, groups=groups)
    R = clustered.dr_scores()
    sums = np.bincount(groups, weights=R[:, 1] - R[:, 0] - (R[:, 1] - R[:, 0]).mean()) / 600
    assert clustered.ate("b").stderr == pytest.approx(np.sqrt(100 / 99 * np.sum(sums**2)), rel=1e-10)


def test_an_arm_decided_by_X_is_warned_about_and_its_average_refused():
    X, T, y, _ = make_data(n=900, seed=9)
    T = np.where(X[:, 0] > 0.7, "c", np.where(T == "c", "a", T))
    with pytest.warns(UserWarning, match="within 0.01 of 0 or 1 for arms .*'c' \\(\\d+ rows\\)"):
        est = orvanta.MultiArmCausalForest(reference="b", **SMALL).fit(X, T, y)
    with pytest.raises(ValueError, match="average effect of arm 'c' is not identified: the arms do not overlap"):
        est.ate("c")
    with pytest.raises(ValueError, match="reward of arm .* is not identified"):
        est.dr_scores()


def test_pickle_round_trip_and_parameters(fitted):
    X, _, _, est = fitted
    copy = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(copy.effect(X), est.effect(X))
    np.testing.assert_array_equal(copy.dr_scores(), est.dr_scores())
    assert copy.ate("c").estimate == est.ate("c").estimate and copy.reference_ == "b"
    assert copy.arms_.tolist() == ["a", "b", "c"]
    state = est.__getstate__()
    # The joint propensity forest travels as the engine's bytes; other bytes or another forest are refused.
    blob = state["_kind_state"]["t_forest"]
    assert isinstance(blob, bytes) and copy._kind_state.t_forest.to_bytes() == blob
    for bad, match in ((blob[:-5], "invalid forest bytes"), (est._forest.to_bytes(), "multi_arm forest of 2")):
        with pytest.raises(ValueError, match=f"cannot restore MultiArmCausalForest: .*{match}"):
            orvanta.MultiArmCausalForest().__setstate__(
                {**state, "_kind_state": {**state["_kind_state"], "t_forest": bad}}
            )
    state["_kind_state"]["arms"] = state["_kind_state"]["arms"][:2]
    with pytest.raises(ValueError, match="estimate 2 effects, expected 1"):
        orvanta.MultiArmCausalForest().__setstate__(state)
    with pytest.raises(ValueError, match="expected multi_arm"):
        orvanta.MultiArmCausalForest().__setstate__(
            orvanta.CausalForest(n_estimators=4).fit(X, np.arange(len(X)) % 2, X[:, 0]).__getstate__()
        )
    assert est.get_params()["reference"] == "b"
    assert repr(orvanta.MultiArmCausalForest().set_params(reference="c")) == "MultiArmCausalForest(reference='c')"


def test_per_arm_methods_and_charts(fitted):
    X, T, y, est = fitted
    assert est.effect(X[:0]).shape == (0, 2) and est.effect_stderr(X[:0]).shape == (0, 2)
    lower, upper = est.effect_interval(X[:7])
    assert lower.shape == upper.shape == (7, 2) and np.all(lower < upper)
    # The projection of arm "c" is that of its column of scores.
    R = est.dr_scores()
    projection = est.best_linear_projection(arm="c")
    design = np.column_stack([np.ones(len(y)), X])
    np.testing.assert_allclose(projection.coef, np.linalg.lstsq(design, R[:, 2] - R[:, 1], rcond=None)[0], rtol=1e-9)
    assert est.calibration_test().mean_coef == est.calibration_test(arm="a").mean_coef
    rate = est.rank_average_treatment_effect(est.effect_oob()[:, 1], arm="c", n_bootstrap=20, random_state=0)
    assert np.isfinite(rate.estimate)
    text = str(est.summary())
    assert "against arm b" in text and "\na " in text and "\nc " in text
    assert "arm c against b" in est.plot("effect_by_feature", feature=0, arm="c").to_html()
    assert "arm a against b" in est.plot("effect_distribution", target="treated").to_html()
    est.plot("importance")
    # The targeting chart of arm "c": the gain at q = 1 is that arm's average effect.
    chart = est.plot("targeting", arm="c", fractions=[0.5, 1.0])
    assert "arm c against b" in chart.to_html()
    from orvanta.policy import targeting_curve

    curve = targeting_curve(est.effect_oob()[:, 1], R[:, 2] - R[:, 1], fractions=[0.5, 1.0])
    np.testing.assert_allclose(curve.gain[-1], est.ate("c").estimate, rtol=1e-9)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda est, X: est.sensitivity(), NotImplementedError, "sensitivity.*MultiArmCausalForest"),
        (lambda est, X: est.refute("placebo"), NotImplementedError, "refute.*MultiArmCausalForest"),
        (lambda est, X: est.plot("toc"), NotImplementedError, "plot\\('toc'\\).*MultiArmCausalForest"),
        (lambda est, X: est.plot("placebo"), NotImplementedError, "plot\\('placebo'\\).*MultiArmCausalForest"),
        (lambda est, X: est.ate("z"), ValueError, "^arm must be one of .*'a', 'c'; got 'z'$"),
        (lambda est, X: est.ate("b"), ValueError, "^arm .*got 'b' \\(it is the reference\\)"),
        (lambda est, X: est.ate("c", target="treatd"), ValueError, "^target must be one of"),
        (lambda est, X: est.plot("effect_distribution", arm=["c"]), ValueError, "^arm must be"),
        (lambda est, X: est.best_linear_projection(arm=5), ValueError, "^arm must be"),
    ],
)
def test_methods_that_do_not_apply_or_get_a_bad_arm(fitted, call, error, message):
    X, _, _, est = fitted
    with pytest.raises(error, match=message):
        call(est, X)


def bad_fits():
    X, T, y, k = make_data(n=300, seed=8)
    nan_codes = k.astype(float)
    nan_codes[7] = np.nan
    with_none = T.copy()
    with_none[3] = None
    return (
        X,
        T,
        y,
        [
            (dict(T=np.full(300, "a")), {}, "^T holds one arm only \\('a' at every row\\)"),
            (dict(T=np.arange(300) % 17), {}, "^T holds 17 arms"),
            (dict(T=nan_codes), {}, "^T contains NaN at row 7"),
            (dict(T=with_none), {}, "^T holds a missing arm label \\(None\\) at row 3"),
            (dict(T=np.where(k == 0, 1, T)), {}, "^T holds labels of kinds that cannot be sorted together"),
            (dict(T=T[:299]), {}, "^X has 300 rows but T has 299"),
            (dict(T=np.where(k == 0, "a", "b")), dict(reference="c"), "^reference must be one of the arms of T"),
            (dict(T=T), dict(reference=[1]), "^reference must be None or one arm label"),
            (dict(T=T, sample_weight=-np.ones(300)), {}, "^sample_weight must be non-negative"),
            (dict(T=T, groups=np.arange(299)), {}, "^groups has 299 labels"),
            (dict(T=np.where(np.arange(300) < 4, "rare", T)), {}, "^T has 4 arm 'rare' rows, too few"),
            (dict(T=T, y_hat=y[:200]), {}, "^y_hat has 200 values"),
            (dict(T=T, t_hat=np.full((300, 2), 0.5)), {}, "^t_hat has shape \\(300, 2\\); .*'a', 'b', 'c'"),
            (dict(T=T, t_hat=np.tile([0.0, 0.5, 0.5], (300, 1))), {}, "^t_hat must lie strictly between 0 and 1"),
            (
                dict(T=T, t_hat=np.tile([0.2, 0.2, 0.2], (300, 1))),
                {},
                "^each row of t_hat must sum to 1 .*; row 0 sums to 0.6",
            ),
        ],
    )


@pytest.mark.parametrize("case", range(15))
def test_bad_inputs_raise_naming_the_argument(case):
    X, _, y, cases = bad_fits()
    inputs, params, message = cases[case]
    est = orvanta.MultiArmCausalForest(n_estimators=4, **params)
    with pytest.raises(ValueError, match=message):
        est.fit(X, y=y, **inputs)
    assert "arms_" not in est.__dict__
