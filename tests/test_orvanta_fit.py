"""orvanta forests on the engine: reproducibility, input kinds, column checks, persistence."""

import copyreg
import io
import pickle

import numpy as np
import pytest

import orvanta
from orvanta import CausalForest, RegressionForest, _methods


def confounded(n=600, p=4, seed=0, effect=1.0):
    """Integer-valued covariates (exact in every dtype); x0 drives treatment and outcome."""
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 8, size=(n, p))
    T = rng.uniform(size=n) < 0.2 + 0.08 * X[:, 0]
    y = 2.0 * X[:, 0] + effect * T + rng.normal(size=n)
    return X, T, y


@pytest.fixture(scope="module")
def data():
    return confounded()


@pytest.fixture(scope="module")
def fitted(data):
    X, T, y = data
    return CausalForest(n_estimators=40, random_state=3).fit(X, T, y)


def left_out_line(X, y, weight=None):
    """Each row's prediction from the (weighted) least-squares line on the other rows, one NumPy fit per row."""
    A = np.column_stack([np.ones(len(X)), np.nan_to_num(X, nan=0.0)])
    w = np.ones(len(X)) if weight is None else weight
    out = np.empty(len(X))
    for i in range(len(X)):
        keep = np.arange(len(X)) != i
        root = np.sqrt(w[keep])
        out[i] = A[i] @ np.linalg.lstsq(A[keep] * root[:, None], y[keep] * root, rcond=None)[0]
    return out


def test_linear_trend_leaves_each_row_out():
    # Against a NumPy fit per row: weights (some zero), a constant and a duplicated column.
    from orvanta._trend import linear_trend

    rng = np.random.default_rng(5)
    X = rng.lognormal(size=(120, 3)) * [1.0, 100.0, 1e-3]
    X = np.column_stack([X, X[:, 0], np.full(120, 7.0)])
    y = X[:, 1] * 0.3 - 2.0 * X[:, 0] + rng.normal(size=120)
    weight = rng.integers(0, 3, size=120).astype(float)
    for w in (None, weight):
        left_out, residual = linear_trend(X, y, w)
        np.testing.assert_allclose(left_out, left_out_line(X[:, :3], y, w), rtol=1e-8, atol=1e-9)
        root = np.sqrt(np.ones(120) if w is None else w)
        A = np.column_stack([np.ones(120), X[:, :3]])
        fit = A @ np.linalg.lstsq(A * root[:, None], y * root, rcond=None)[0]
        np.testing.assert_allclose(residual, y - fit, rtol=1e-8, atol=1e-9)
    # The same bits from a column-major copy: the forest grown on them must not depend on layout.
    assert np.array_equal(linear_trend(np.asfortranarray(X), y)[0], linear_trend(X, y)[0])


def test_reproducible_across_runs_and_threads(data, fitted):
    X, T, y = data
    tau = fitted.effect(X)
    assert tau.dtype == np.float64 and tau.shape == (len(X),)
    for n_jobs in (1, 2, -1):
        again = CausalForest(n_estimators=40, random_state=3, n_jobs=n_jobs).fit(X, T, y)
        np.testing.assert_array_equal(again.effect(X), tau)
        np.testing.assert_array_equal(again.effect_oob(), fitted.effect_oob())
        np.testing.assert_array_equal(again._y_hat, fitted._y_hat)
    other = CausalForest(n_estimators=40, random_state=4).fit(X, T, y)
    assert not np.array_equal(other.effect(X), tau)
    # Without a seed each fit draws fresh entropy.
    a = CausalForest(n_estimators=40).fit(X, T, y).effect(X)
    b = CausalForest(n_estimators=40).fit(X, T, y).effect(X)
    assert not np.array_equal(a, b)


def test_reproducible_with_large_nodes():
    # Enough rows that a tree's upper nodes may be split across threads.
    X, T, y = confounded(n=40_000, p=3, seed=5)
    X = X + np.random.default_rng(0).uniform(size=X.shape)
    runs = [CausalForest(n_estimators=4, orthogonalize=False, random_state=1, n_jobs=j).fit(X, T, y) for j in (1, 2, 2)]
    for other in runs[1:]:
        np.testing.assert_array_equal(other.effect(X[:2000]), runs[0].effect(X[:2000]))
        np.testing.assert_array_equal(other.effect_oob(), runs[0].effect_oob())


def test_fitted_attributes(data, fitted):
    X, T, y = data
    n, p = X.shape
    assert fitted.n_features_in_ == p and not hasattr(fitted, "feature_names_in_")
    imp = fitted.feature_importances_
    assert imp.shape == (p,) and np.all(imp >= 0) and imp.sum() == pytest.approx(1.0)
    np.testing.assert_array_equal(fitted._t, T.astype(float))
    np.testing.assert_array_equal(fitted._y, y)
    assert fitted._t.dtype == np.float64
    for name in ("_y_hat", "_t_hat", "_tau_oob"):
        arr = getattr(fitted, name)
        assert arr.shape == (n,) and np.isfinite(arr).all(), name
    np.testing.assert_array_equal(fitted.effect_oob(), fitted._tau_oob)
    assert fitted._forest.kind == "causal" and fitted._forest.n_trees == 40
    # What was residualised: the outcome's least-squares line, each row's from the
    # other rows, plus the out-of-bag forest on the line's residuals.
    np.testing.assert_allclose(
        left_out_line(X, y) + fitted._kind_state.y_model.predict_oob(), fitted._y_hat, rtol=1e-9, atol=1e-12
    )
    assert fitted._X is not None and fitted._training_X() is fitted._X


def test_orthogonalisation_removes_confounding():
    # Treatment and outcome both rise with x0: the raw difference in means is
    # far above the true effect of 1; the residualised forest is not.
    X, T, y = confounded(n=3000, effect=1.0, seed=1)
    naive = y[T].mean() - y[~T].mean()
    assert naive > 3.0
    est = CausalForest(n_estimators=100, random_state=0).fit(X, T, y)
    assert abs(est.effect(X).mean() - 1.0) < 0.35
    plain = CausalForest(n_estimators=100, orthogonalize=False, random_state=0).fit(X, T, y)
    np.testing.assert_allclose(plain._t_hat, T.mean())


def test_input_kinds_give_the_same_forest(data, fitted):
    X, T, y = data
    expected = fitted.effect(X)
    kinds = [
        (X.astype(np.float32), T.astype(int), y),
        (X.astype(np.int64), T.astype(np.float64), list(y)),
        (X.tolist(), T.tolist(), y.tolist()),
        (np.asfortranarray(X.astype(np.float64)), T, y),
        (X.astype(np.uint8), T.astype(np.int8), y.astype(np.float64)),
    ]
    for Xk, Tk, yk in kinds:
        est = CausalForest(n_estimators=40, random_state=3).fit(Xk, Tk, yk)
        np.testing.assert_array_equal(est.effect(Xk), expected)


def test_pandas_and_polars(data, fitted):
    X, T, y = data
    names = ["age", "income", "tenure", "visits"]
    expected = fitted.effect(X)
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(X, columns=names)
    est = CausalForest(n_estimators=40, random_state=3).fit(frame, pd.Series(T), pd.Series(y))
    assert list(est.feature_names_in_) == names
    np.testing.assert_array_equal(est.effect(frame), expected)
    np.testing.assert_array_equal(est.effect(X), expected)  # plain arrays are accepted
    with pytest.raises(ValueError, match=r"another order: got \['income', 'age'"):
        est.effect(frame[["income", "age", "tenure", "visits"]])
    with pytest.raises(ValueError, match=r"unexpected \['salary'\] missing \['income'\]"):
        est.effect(frame.rename(columns={"income": "salary"}))
    with pytest.raises(ValueError, match="X has 3 columns, but CausalForest was fitted with 4"):
        est.effect(X[:, :3])
    # A refit on an array forgets the names.
    est.fit(X, T, y)
    assert not hasattr(est, "feature_names_in_")

    pl = pytest.importorskip("polars")
    pframe = pl.DataFrame({n: X[:, i] for i, n in enumerate(names)})
    est = CausalForest(n_estimators=40, random_state=3).fit(pframe, pl.Series(T), pl.Series(y))
    assert list(est.feature_names_in_) == names
    np.testing.assert_array_equal(est.effect(pframe), expected)
    with pytest.raises(ValueError, match="another order"):
        est.effect(pframe.select(names[::-1]))


def test_effect_input_errors(fitted):
    bad = np.zeros((3, 4))
    bad[2, 1] = np.inf
    with pytest.raises(ValueError, match="X contains infinity at row 2, column 1"):
        fitted.effect(bad)
    with pytest.raises(ValueError, match="X must be 2-D"):
        fitted.effect(np.zeros(4))
    assert fitted.effect(np.zeros((0, 4))).shape == (0,)


def test_regression_forest(data):
    X, _, y = data
    rf = RegressionForest(n_estimators=30, random_state=0).fit(X, y)
    pred = rf.predict(X)
    assert pred.shape == (len(X),) and rf.predict_oob().shape == (len(X),)
    # y = 2 x0 + noise: the forest follows x0, and leans on it.
    assert np.corrcoef(pred, X[:, 0])[0, 1] > 0.9
    assert np.argmax(rf.feature_importances_) == 0
    # A constant outcome: every leaf mean, and so every prediction, is that constant.
    const = RegressionForest(n_estimators=10, random_state=0).fit(X, np.full(len(X), 2.5))
    np.testing.assert_array_equal(const.predict(X[:20]), 2.5)
    np.testing.assert_array_equal(
        RegressionForest(n_estimators=30, random_state=0, n_jobs=1).fit(X, y).predict(X), pred
    )


@pytest.mark.parametrize(
    "dump, load",
    [
        (pickle.dumps, pickle.loads),
        ("joblib", "joblib"),
    ],
)
def test_persistence_round_trip(data, fitted, dump, load):
    X, T, y = data
    if dump == "joblib":
        joblib = pytest.importorskip("joblib")

        def dump(obj):
            buf = io.BytesIO()
            joblib.dump(obj, buf)
            return buf.getvalue()

        def load(blob):
            return joblib.load(io.BytesIO(blob))

    # The pickle holds the trees, not the training rows.
    assert "_X" not in fitted.__getstate__() and fitted._X is not None
    back = load(dump(fitted))
    np.testing.assert_array_equal(back.effect(X), fitted.effect(X))
    np.testing.assert_array_equal(back.effect_oob(), fitted.effect_oob())
    np.testing.assert_array_equal(back._kind_state.y_model.predict(X), fitted._kind_state.y_model.predict(X))
    assert back.get_params() == fitted.get_params()
    with pytest.raises(ValueError, match="loaded from a pickle or joblib file.*pass X="):
        back._training_X()
    np.testing.assert_array_equal(back._training_X(X), X)
    rf = RegressionForest(n_estimators=10, random_state=0).fit(X, y)
    np.testing.assert_array_equal(load(dump(rf)).predict(X), rf.predict(X))
    unfitted = load(dump(CausalForest(n_estimators=8)))
    assert unfitted.n_estimators == 8 and not hasattr(unfitted, "n_features_in_")


class _Carrier:
    """Pickles as a CausalForest with the given state, as a tampered file would."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return (copyreg._reconstructor, (CausalForest, object, None), self.state)


def _load(state):
    return pickle.loads(pickle.dumps(_Carrier(state)))


def test_loader_fuzzed_through_pickle(data, fitted):
    X = data[0][:50]
    state = fitted.__getstate__()
    blob = state["_forest"]
    assert isinstance(blob, bytes) and blob[:4] == b"ORVF"
    np.testing.assert_array_equal(_load(state).effect(X), fitted.effect(X))

    def expect_error(forest_bytes):
        with pytest.raises(ValueError, match="cannot restore CausalForest"):
            _load({**state, "_forest": forest_bytes})

    # Every truncation is refused.
    for cut in sorted(set(np.linspace(0, len(blob) - 1, 200).astype(int))):
        expect_error(blob[:cut])
    expect_error(b"XXXX" + blob[4:])
    expect_error(blob[:4] + (999).to_bytes(4, "little") + blob[8:])
    expect_error(blob + b"\0")
    # Random corruption: refused, or loaded into a forest that still predicts.
    rng = np.random.default_rng(0)
    refused = 0
    for _ in range(400):
        mutated = bytearray(blob)
        for pos in rng.integers(0, len(blob), size=rng.integers(1, 4)):
            mutated[pos] = rng.integers(0, 256)
        try:
            est = _load({**state, "_forest": bytes(mutated)})
        except ValueError:
            refused += 1
        else:
            assert est.effect(X).shape == (50,)
    assert refused > 0
    # The state itself: unknown format, trees that are not bytes, a forest of another kind.
    with pytest.raises(ValueError, match="format 7"):
        _load({**state, "_orvanta_state": 7})
    with pytest.raises(ValueError, match="not bytes"):
        _load({**state, "_forest": 12})
    regression_bytes = fitted._kind_state.y_model.__getstate__()["_forest"]
    with pytest.raises(ValueError, match="expected causal"):
        _load({**state, "_forest": regression_bytes})


# ---------------------------------------------------------------------------- what a fitted forest owns


def test_average_effects_after_unpickling_a_forest_of_few_trees():
    # With four trees many rows are drawn by every tree; their effects are filled at
    # fit, so the pickled forest needs no training rows for the average effects.
    X, T, y = confounded(n=400)
    est = CausalForest(n_estimators=4, random_state=0).fit(X, T, y)
    assert np.isnan(est.effect_oob()).sum() > 50
    back = pickle.loads(pickle.dumps(est))
    for target in ("all", "treated", "overlap"):
        assert back.ate(target).estimate == est.ate(target).estimate
    np.testing.assert_array_equal(back.effect_oob(), est.effect_oob())
    assert back.calibration_test().mean_coef == est.calibration_test().mean_coef
    assert "CausalForest on 400 rows" in str(back.summary())


def single_propensity_ate(est):
    """The average effect from the whole propensity forest in both roles of the scores."""
    return est._y_scale * _methods.average_effect(*est._nuisance())["estimate"]


def test_a_pickle_of_the_earlier_format_is_read(data, fitted):
    state = fitted.__getstate__()
    rows = state.pop("_rows")
    old = {
        **state,
        "_orvanta_state": 1,
        "_y": rows["y"],
        "_t": rows["t"],
        "_y_hat": rows["y_hat"],
        "_t_hat": rows["t_hat"],
        "_tau_oob": rows["tau"],
    }
    del old["_fitted_params"]
    back = _load(old)
    assert back.ate().estimate == pytest.approx(single_propensity_ate(fitted), rel=1e-12)
    old["_tau_oob"] = np.where(np.arange(len(rows["tau"])) == 3, np.nan, rows["tau"])
    with pytest.raises(ValueError, match="earlier version of orvanta.*fit it again"):
        _load(old).ate()
    with pytest.raises(ValueError, match="cannot restore CausalForest: the training rows' 'tau'"):
        _load({**state, "_rows": {**rows, "tau": rows["tau"][:5]}})
    with pytest.raises(ValueError, match="cannot restore CausalForest: the fitted parameters"):
        _load({**state, "_rows": rows, "_fitted_params": {"n_estimators": 4}})


def _frame(X):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(X, columns=["a", "b", "c", "d"], copy=False)


def _series(v):
    pd = pytest.importorskip("pandas")
    return pd.Series(v, copy=False)


def _polars(X):
    pl = pytest.importorskip("polars")
    return pl.from_numpy(X, schema=["a", "b", "c", "d"])


# How the caller's data reach fit: each shares the memory the caller later writes to.
HOLDERS = {
    "ndarray": lambda X, T, y: (X, T, y),
    "fortran": lambda X, T, y: (X, T, y[:, None]),
    "pandas": lambda X, T, y: (_frame(X), _series(T), _series(y)),
    "polars": lambda X, T, y: (_polars(X), T, y),
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_the_callers_arrays_can_be_reused_after_fit(holder):
    X, T, y = confounded(n=400)
    X, T = X.astype(np.float64), T.astype(np.float64)
    arrays = [np.asfortranarray(X) if holder == "fortran" else X.copy(), T.copy(), y.copy()]
    Xc, Tc, yc = HOLDERS[holder](*arrays)
    est = CausalForest(n_estimators=20, random_state=0).fit(Xc, Tc, yc)
    rf = RegressionForest(n_estimators=10, random_state=0).fit(Xc, yc)

    def outputs():
        return (
            est.ate().estimate,
            est.ate("treated").estimate,
            est.effect_oob(),
            est.best_linear_projection().coef,
            est.refute("subset", n_simulations=1, random_state=0).simulations,
            est.plot("effect_by_feature", feature=0).to_dict(),
            rf.predict_oob(),
            rf.predict(X[:20]),
        )

    before = outputs()
    # The caller reuses every array it passed.
    for a, value in zip(arrays, (7.0, 1.0, 0.0)):
        a[...] = value
    after = outputs()
    for b, a in zip(before, after):
        if isinstance(b, dict):
            assert a == b
        else:
            np.testing.assert_array_equal(a, b)
    assert est.ate().estimate == pytest.approx(
        CausalForest(n_estimators=20, random_state=0).fit(X, T, y).ate().estimate, abs=0
    )


# (parameter changed after fit, what the change would break if the current value were read)
CHANGES = [
    ({"ci_group_size": 1}, "variance"),  # ci_group_size=1 has no variance estimate
    ({"n_estimators": 7}, "refit"),  # not a multiple of the fitted group size
    ({"orthogonalize": False}, "refit"),
    ({"min_samples_leaf": 60}, "refit"),
]


@pytest.mark.parametrize("change, what", CHANGES)
def test_fitted_behaviour_follows_the_fitted_parameters(change, what):
    X, T, y = confounded(n=300)
    est = CausalForest(n_estimators=20, random_state=0).fit(X, T, y)
    stderr = est.effect_stderr(X[:20])
    placebo = est.refute("placebo", n_simulations=2, random_state=1).simulations
    est.set_params(**change)
    assert est.get_params()[next(iter(change))] == next(iter(change.values()))
    np.testing.assert_array_equal(est.effect_stderr(X[:20]), stderr)
    np.testing.assert_array_equal(est.refute("placebo", n_simulations=2, random_state=1).simulations, placebo)
    # And the other way round: a forest fitted without groups has no variances, whatever is set later.
    plain = CausalForest(n_estimators=20, ci_group_size=1, random_state=0).fit(X, T, y)
    plain.set_params(ci_group_size=2)
    with pytest.raises(ValueError, match="this forest has ci_group_size=1"):
        plain.effect_stderr(X[:2])


def test_nan_effects_are_reported():
    # Tiny leaves filled from a tenth of each tree's rows: at many rows no tree has
    # rows of both arms, and the forest has no effect there.
    X, T, y = confounded(n=400)
    with pytest.warns(UserWarning, match=r"no effect estimate \(NaN\) at \d+ of 400 training rows.*NaN too"):
        est = CausalForest(
            n_estimators=2, ci_group_size=1, min_samples_leaf=1, honesty_fraction=0.9, random_state=0
        ).fit(X, T, y)
    with pytest.warns(UserWarning, match=r"no effect estimate \(NaN\) at \d+ of 400 rows") as caught:
        tau = est.effect(X)
    assert np.isnan(tau).any()
    assert caught[0].filename == __file__  # the warning points at the caller's line


def test_writes_to_X_while_the_engine_fits_do_not_reach_it(monkeypatch):
    # The worst moment for another thread's write: after the checks, while the
    # engine reads X. The forest fitted is the one of the rows as they were.
    import orvanta._engine as engine

    X, T, y = confounded(n=300)
    X = X.astype(np.float64)
    expected = CausalForest(n_estimators=8, random_state=0).fit(X, T, y).effect(X)
    caller = X.copy()

    def written_while(real):
        # Each engine call that reads X: its binning, the forests grown together, and each fit.
        def call(*args, **kwargs):
            caller[:, 1] = np.inf
            return real(*args, **kwargs)

        return call

    for name in ("fit", "fit_many", "bin_features"):
        monkeypatch.setattr(engine, name, written_while(getattr(engine, name)))
    est = CausalForest(n_estimators=8, random_state=0).fit(caller, T, y)
    monkeypatch.undo()
    np.testing.assert_array_equal(est.effect(X), expected)


def test_every_forest_fitted_during_concurrent_writes_unpickles():
    import threading

    X, T, y = confounded(n=2000)
    X = X.astype(np.float64)
    rng = np.random.default_rng(0)
    for k in range(30):
        stop = threading.Event()

        def write():
            # Finite values, each after a moment as infinity.
            values = [1e300, -1e300, 3.5]
            i = 0
            while not stop.is_set():
                row, col = i % len(X), i % 4
                X[row, col] = np.inf
                X[row, col] = values[i % 3]
                i += 1

        writer = threading.Thread(target=write)
        writer.start()
        try:
            est = CausalForest(n_estimators=4, random_state=k, n_jobs=1).fit(X, T, y)
        except ValueError as exc:
            assert str(exc).startswith("X contains"), exc
            est = None
        finally:
            stop.set()
            writer.join()
        X[:] = rng.integers(0, 8, size=X.shape)
        if est is not None:
            back = pickle.loads(pickle.dumps(est))
            np.testing.assert_array_equal(back.effect(X[:50]), est.effect(X[:50]))


# ---------------------------------------------------------------------- nuisances given to fit


def test_given_nuisances_reproduce_the_forest_bit_for_bit(data, fitted):
    X, T, y = data
    y_hat, t_hat = fitted.y_hat_, fitted.t_hat_
    np.testing.assert_array_equal(t_hat, fitted._kind_state.t_model.predict_oob())
    variants = [
        dict(y_hat=y_hat, t_hat=t_hat),
        dict(t_hat=t_hat),  # the outcome's forest grown, the treatment's given
        dict(y_hat=list(y_hat), t_hat=t_hat, orthogonalize=False),  # given ones win over the means
    ]
    for kwargs in variants:
        orthogonalize = kwargs.pop("orthogonalize", True)
        kwargs = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in kwargs.items()}
        given = {k: np.array(v) for k, v in kwargs.items()}
        est = CausalForest(n_estimators=40, random_state=3, orthogonalize=orthogonalize).fit(X, T, y, **kwargs)
        np.testing.assert_array_equal(est.effect(X), fitted.effect(X))
        np.testing.assert_array_equal(est.effect_oob(), fitted.effect_oob())
        # A given propensity has no halves of trees: its average takes it whole.
        assert est._rows.t_hat_pair is None
        assert est.ate().estimate == pytest.approx(single_propensity_ate(fitted), rel=1e-12)
        assert (est._kind_state.y_model is None) == ("y_hat" in given) and est._kind_state.t_model is None
        for v in kwargs.values():
            if isinstance(v, np.ndarray):
                v += 1.0  # the caller's arrays are not the forest's
        for name, v in given.items():
            np.testing.assert_array_equal(getattr(est, name + "_"), v)
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.y_hat_, y_hat)
    np.testing.assert_array_equal(back.t_hat_, t_hat)
    with pytest.raises(AttributeError, match="not fitted"):
        CausalForest().y_hat_


def test_given_outcome_estimates_are_in_the_units_of_y(data):
    # Outcomes beyond the engine's range are scaled inside; y_hat_ and a given y_hat are in y's units.
    X, T, y = data
    big = CausalForest(n_estimators=20, random_state=1).fit(X, T, y * 2.0**900)
    small = CausalForest(n_estimators=20, random_state=1).fit(X, T, y)
    np.testing.assert_array_equal(big.y_hat_, small.y_hat_ * 2.0**900)
    np.testing.assert_allclose(
        big.y_hat_, left_out_line(X, y * 2.0**900) + big._kind_state.y_model.predict_oob(), rtol=1e-9
    )
    again = CausalForest(n_estimators=20, random_state=1).fit(X, T, y * 2.0**900, y_hat=big.y_hat_)
    np.testing.assert_array_equal(again.effect(X), big.effect(X))
    # A given y_hat far beyond y takes part in the scaling instead of overflowing the engine.
    wild = CausalForest(n_estimators=20, random_state=1).fit(X, T, y, y_hat=np.full(len(y), 1e300))
    assert np.isfinite(wild.effect(X)).all() and wild.y_hat_[0] == 1e300


N_GIVEN = 600
BAD_NUISANCES = [
    (dict(y_hat=np.zeros(N_GIVEN - 1)), r"y_hat has 599 values, but X has 600 rows"),
    (dict(t_hat=np.full(N_GIVEN + 1, 0.5)), r"t_hat has 601 values, but X has 600 rows"),
    (dict(y_hat=np.r_[np.zeros(3), np.nan, np.zeros(N_GIVEN - 4)]), r"y_hat contains NaN at row 3"),
    (dict(y_hat=np.r_[np.inf, np.zeros(N_GIVEN - 1)]), r"y_hat contains infinity at row 0"),
    (dict(t_hat=np.r_[np.full(5, 0.5), np.nan, np.full(N_GIVEN - 6, 0.5)]), r"t_hat contains NaN at row 5"),
    (
        dict(t_hat=np.r_[np.full(7, 0.5), 0.0, np.full(N_GIVEN - 8, 0.5)]),
        r"t_hat must lie strictly between 0 and 1 .* row 7 holds 0\.0, and 1 of 600",
    ),
    (dict(t_hat=np.ones(N_GIVEN)), r"t_hat must lie strictly between 0 and 1 .* row 0 holds 1\.0, and 600 of"),
    (dict(t_hat=np.r_[0.5, -0.1, np.full(N_GIVEN - 2, 0.5)]), r"t_hat .* row 1 holds -0\.1"),
    (dict(t_hat=np.full((N_GIVEN, 2), 0.5)), r"t_hat must be 1-D"),
    (dict(y_hat=["a"] * N_GIVEN), r"y_hat"),
    (dict(t_hat=0.5), r"t_hat must be 1-D"),
]


@pytest.mark.parametrize("kwargs, message", BAD_NUISANCES)
def test_bad_given_nuisances_are_refused_and_leave_the_forest_as_it_was(data, kwargs, message):
    X, T, y = data
    est = CausalForest(n_estimators=20, random_state=0).fit(X, T, y)
    before = est.effect(X[:50])
    with pytest.raises(ValueError, match=message):
        est.fit(X, T, y, **kwargs)
    np.testing.assert_array_equal(est.effect(X[:50]), before)
    np.testing.assert_array_equal(est.t_hat_, est._kind_state.t_model.predict_oob())


def test_a_known_constant_propensity(data):
    # A randomised design: the propensity is known, so no treatment forest is grown.
    X, _, y = data
    T = np.random.default_rng(9).uniform(size=len(y)) < 0.5
    est = CausalForest(n_estimators=40, random_state=0).fit(X, T, y, t_hat=np.full(len(y), 0.5))
    assert est._kind_state.t_model is None and est._kind_state.y_model is not None
    np.testing.assert_array_equal(est.t_hat_, 0.5)
    x, r = T - 0.5, y - est.y_hat_
    assert est.ate("overlap").estimate == pytest.approx(np.sum(x * r) / np.sum(x * x), rel=1e-12)
    assert np.isfinite(est.ate().estimate) and np.isfinite(est.effect_stderr(X[:5])).all()


def test_refutation_refits_take_the_given_nuisances(data, monkeypatch):
    X, T, y = data
    y_hat, t_hat = np.asarray(y, float) * 0.5, np.full(len(y), 0.4)
    est = CausalForest(n_estimators=20, random_state=0).fit(X, T, y, y_hat=y_hat, t_hat=t_hat)
    seen = []
    real_fit = CausalForest.fit

    def spy(self, X, T, y, **given):
        seen.append({k: np.asarray(v) for k, v in given.items()})
        return real_fit(self, X, T, y, **given)

    monkeypatch.setattr(CausalForest, "fit", spy)
    est.refute("subset", n_simulations=1, fraction=0.5, random_state=0)
    est.refute("placebo", n_simulations=1, random_state=0)
    subset, placebo = seen
    assert len(subset["y_hat"]) == 300 and np.isin(subset["y_hat"], y_hat).all()
    np.testing.assert_array_equal(subset["t_hat"], 0.4)
    # The given propensity described the real treatment, not a permuted one.
    assert set(placebo) == {"y_hat"}


@pytest.mark.parametrize(
    "make",
    [
        lambda: CausalForest(n_estimators=20, random_state=4),
        lambda: orvanta.MultiArmCausalForest(n_estimators=20, random_state=4),
        lambda: orvanta.InstrumentalForest(n_estimators=20, random_state=4),
    ],
    ids=["causal", "multi_arm", "instrumental"],
)
def test_training_rows_variances_wait_for_their_first_use(make):
    # fit leaves the out-of-bag variances out; the first method that needs them
    # computes them from the fit's sample plan, and a pickle taken before that
    # carries them already (the covariates are not pickled).
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(600, 3))
    T = (rng.uniform(size=600) < 0.5).astype(float)
    y = X[:, 0] * T + rng.normal(size=600)
    groups = np.arange(600) // 4
    est = make()
    args = (
        (X, np.where(T == 1, "b", np.where(X[:, 1] < 0.5, "a", "c")), y)
        if "MultiArm" in type(est).__name__
        else (X, T, y, X[:, 2] + T)
        if "Instrumental" in type(est).__name__
        else (X, T, y)
    )
    est.fit(*args, groups=groups)
    assert est._rows.tau_var is None
    early = pickle.loads(pickle.dumps(est))
    assert early._rows.tau_var is not None
    se = est.effect_stderr()
    assert "_oob_variance_args" not in est.__dict__ and np.isfinite(se).mean() > 0.5
    np.testing.assert_array_equal(early.effect_stderr(), se)
