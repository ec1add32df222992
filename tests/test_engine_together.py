"""Several fits on one X: fit_many's forests and a shared bin_features are each fit()'s own, bit for bit."""

from __future__ import annotations

import numpy as np
import pytest

from orvanta import _engine

SETTINGS = dict(
    kind="regression",
    min_samples_leaf=3,
    mtry=0,
    sample_fraction=0.5,
    honest=True,
    honesty_fraction=0.5,
    max_depth=-1,
    ci_group_size=2,
)


def data(n=700, seed=0, nan=False):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 4))
    X[:, 3] = rng.integers(0, 5, size=n)  # category codes, for the fits that flag column 3
    if nan:
        X[rng.uniform(size=n) < 0.1, 1] = np.nan
    y = X[:, 0] + (X[:, 3] == 2) + rng.normal(size=n)
    t = (rng.uniform(size=n) < 0.3 + 0.4 * X[:, 2]).astype(float)
    return X, y, t


def answers(out):
    forest, *rest = out
    return forest.to_bytes(), [np.asarray(r) for r in rest]


def assert_same(a, b):
    (bytes_a, rest_a), (bytes_b, rest_b) = answers(a), answers(b)
    assert bytes_a == bytes_b
    assert len(rest_a) == len(rest_b)
    for u, v in zip(rest_a, rest_b):
        np.testing.assert_array_equal(u, v)


CATEGORICAL = np.array([0.0, 0.0, 0.0, 1.0])

# Settings every call of a case shares: the rows' weights and clusters, NaN, categories, threads.
CASES = {
    "plain": {},
    "weighted": {"sample_weight": np.random.default_rng(5).uniform(0.5, 3.0, size=700)},
    "clusters": {"groups": (np.arange(700) % 37).astype(float)},
    "nan and categories": {"missing": "split", "categorical": CATEGORICAL},
    "one thread": {"n_threads": 1},
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_fit_many_gives_each_fit_s_answers(case):
    X, y, t = data(nan=case == "nan and categories")
    common = {**SETTINGS, "X": X, "n_threads": 3, **CASES[case]}
    calls = [
        dict(common, y=y, seed=1, n_trees=6, first_tree=4, oob_variance=True),
        dict(common, y=t, seed=2, n_trees=4, oob_halves=True),
        dict(common, y=y - t, seed=3, n_trees=2, oob=False),
    ]
    together = _engine.fit_many(calls)
    assert len(together) == len(calls)
    for call, out in zip(calls, together):
        assert_same(out, _engine.fit(**call))
    # A shared binning gives the same again, in fit_many and in fit.
    binned = _engine.bin_features(X, categorical=common.get("categorical"), n_threads=2)
    for call, out in zip(calls, _engine.fit_many([dict(c, binned=binned) for c in calls])):
        assert_same(out, _engine.fit(**call))
        assert_same(out, _engine.fit(**dict(call, binned=binned)))


def test_a_binned_x_is_refused_for_another_x_or_other_categories():
    X, y, t = data()
    call = dict(SETTINGS, X=X, y=y, seed=1, n_trees=2)
    binned = _engine.bin_features(X)
    cases = [
        (dict(X=X[:-1], y=y[:-1]), ValueError, r"of shape \(700, 4\), not \(699, 4\)"),
        (dict(X=X.copy()), ValueError, "another X"),
        (dict(categorical=CATEGORICAL), ValueError, "other categorical columns"),
        (dict(binned=X), TypeError, "'binned' must be a Binned object"),
    ]
    for change, error, match in cases:
        with pytest.raises(error, match=match):
            _engine.fit(**{"binned": binned, **call, **change})
    # Binning checks X as fit() does: NaN is for the fit to allow or refuse.
    bad = X.copy()
    bad[3, 2] = np.inf
    with pytest.raises(ValueError, match="'X'"):
        _engine.bin_features(bad)
    with pytest.raises(ValueError, match="categorical"):
        _engine.bin_features(X, categorical=np.array([1.0, 0.0, 0.0, 0.0]))  # not category codes
    nan = X.copy()
    nan[0, 0] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        _engine.fit(**dict(call, X=nan, binned=_engine.bin_features(nan)))
    with pytest.raises(TypeError):
        _engine.Binned()


def test_fit_many_refuses_calls_it_cannot_share():
    X, y, t = data()
    call = dict(SETTINGS, X=X, y=y, seed=1, n_trees=2)
    cases = [
        ([call, dict(call, X=X.copy())], ValueError, "same X"),
        ([call, dict(call, kind="causal", w=t - 0.5, arm=t)], ValueError, "one kind"),
        ([call, dict(call, categorical=CATEGORICAL)], ValueError, "same 'categorical'"),
        ([], ValueError, "at least one"),
        ([call, [1]], TypeError, "dicts"),
        (call, TypeError, "list or tuple"),
    ]
    for calls, error, match in cases:
        with pytest.raises(error, match=match):
            _engine.fit_many(calls)
    # Each call's arguments are checked as fit() checks them, with its messages.
    bad = y.copy()
    bad[5] = np.nan
    with pytest.raises(ValueError) as alone:
        _engine.fit(**dict(call, y=bad))
    with pytest.raises(ValueError) as together:
        _engine.fit_many([call, dict(call, y=bad)])
    assert str(together.value) == str(alone.value)


def test_fit_many_reports_each_forest_to_its_own_callable():
    X, y, t = data(n=3000)
    heard = []

    def listener(k):
        return lambda stage, done, total: heard.append((k, stage, done, total))

    calls = [dict(SETTINGS, X=X, y=v, seed=k, n_trees=8, n_threads=2) for k, v in enumerate((y, t))]
    out = _engine.fit_many([dict(c, progress=listener(k)) for k, c in enumerate(calls)])
    # Each stage from its start to its total, in the order the forests come: both
    # forests' trees, then each one's out-of-bag pass.
    firsts = [(k, stage) for k, stage, done, total in heard if done == 0]
    lasts = [(k, stage) for k, stage, done, total in heard if done == total]
    order = [(0, "trees"), (1, "trees"), (0, "out-of-bag"), (1, "out-of-bag")]
    assert firsts == order and lasts == order
    for k, stage in order:
        done = [d for j, s, d, _ in heard if (j, s) == (k, stage)]
        assert done == sorted(set(done))
    for call, got in zip(calls, out):
        assert_same(got, _engine.fit(**call))


class Stop(Exception):
    pass


def test_an_error_in_a_progress_callable_stops_fit_many():
    rng = np.random.default_rng(1)
    X, y = rng.uniform(size=(20000, 4)), rng.normal(size=20000)
    long = dict(SETTINGS, X=X, y=y, seed=1, n_trees=100000, min_samples_leaf=1, honest=False, ci_group_size=1)

    def second(stage, done, total):
        raise Stop("stopped")

    with pytest.raises(Stop):
        # The second forest's stage begins once the first's two trees are grown.
        _engine.fit_many([dict(long, n_trees=2, progress=lambda *a: None), dict(long, seed=2, progress=second)])
    # The pool is free again.
    X, y, t = data()
    call = dict(SETTINGS, X=X, y=y, seed=1, n_trees=2)
    assert_same(_engine.fit_many([call])[0], _engine.fit(**call))


def multi_arm_fit(arms):
    def fit(X, y, t):
        import orvanta

        T = np.array(["a", "b", "c"])[np.random.default_rng(1).integers(0, arms, size=X.shape[0])]
        return orvanta.MultiArmCausalForest(n_estimators=20, random_state=3).fit(X, T, y)

    return fit


def instrumental_fit(values):
    def fit(X, y, t):
        import orvanta

        rng = np.random.default_rng(1)
        z = rng.integers(0, values, size=X.shape[0]).astype(float) if values else rng.uniform(size=X.shape[0])
        return orvanta.InstrumentalForest(n_estimators=20, random_state=3).fit(X, t + z, y, z)

    return fit


def answers_of(est):
    # The effects' trees, the kept nuisance forests' trees, and every per-row estimate.
    record = est._kind_state
    models = [record.y_model, getattr(record, "t_model", None), getattr(record, "z_model", None)]
    models += list(getattr(record, "t_models", ()))
    trees = [m._forest.to_bytes() for m in models if m is not None]
    if getattr(record, "t_forest", None) is not None:
        trees.append(record.t_forest.to_bytes())
    rows = [est.y_hat_, est.t_hat_, est._training_rows().tau]
    rows += [getattr(record, name, None) for name in ("z_hat", "z_cov", "y_cov")]
    return [est._forest.to_bytes(), *trees], [np.asarray(r) for r in rows if r is not None]


# (fit, its engine calls in order: a kind, or a list of the kinds grown in one call)
FITS = {
    "two arms": (multi_arm_fit(2), [["regression", "regression"], "multi_arm"]),
    "three arms": (multi_arm_fit(3), ["regression", "propensity", "multi_arm"]),
    "binary instrument": (instrumental_fit(2), [["regression"] * 3, "instrumental", ["regression"] * 2]),
    "real instrument": (instrumental_fit(0), [["regression"] * 3, "instrumental", "regression"]),
}


@pytest.mark.parametrize("nan", [False, True], ids=["plain", "nan"])
@pytest.mark.parametrize("case", FITS, ids=list(FITS))
def test_a_fit_bins_X_once_and_grows_its_nuisance_forests_together(monkeypatch, case, nan):
    fit, expected = FITS[case]
    X, y, t = data(nan=nan)
    real_fit, real_fit_many, real_bin = _engine.fit, _engine.fit_many, _engine.bin_features
    calls, bins = [], []

    def one(*args, **kwargs):
        calls.append((kwargs.get("kind", args[0] if args else None), kwargs.get("binned")))
        return real_fit(*args, **kwargs)

    def many(group):
        calls.append([(call["kind"], call.get("binned")) for call in group])
        return real_fit_many(group)

    def binning(*args, **kwargs):
        bins.append(real_bin(*args, **kwargs))
        return bins[-1]

    monkeypatch.setattr(_engine, "fit", one)
    monkeypatch.setattr(_engine, "fit_many", many)
    monkeypatch.setattr(_engine, "bin_features", binning)
    together = answers_of(fit(X, y, t))
    assert len(bins) == 1
    flat = [c for call in calls for c in (call if isinstance(call, list) else [call])]
    assert all(binned is bins[0] for _, binned in flat)
    assert [[k for k, _ in c] if isinstance(c, list) else c[0] for c in calls] == expected

    # As before X was binned once: each forest its own binning and engine call.
    def own(*args, binned=None, **kwargs):
        return real_fit(*args, **kwargs)

    monkeypatch.setattr(_engine, "fit", own)
    monkeypatch.setattr(_engine, "fit_many", lambda group: [own(**call) for call in group])
    alone = answers_of(fit(X, y, t))
    assert together[0] == alone[0]
    assert len(together[1]) == len(alone[1])
    for u, v in zip(together[1], alone[1]):
        np.testing.assert_array_equal(u, v)
