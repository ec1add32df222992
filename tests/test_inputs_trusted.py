"""A fit's inputs never give a silent wrong answer: units, leaked nuisances, index order, column kinds, thin arms."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import orvanta

# The interpreter matrix has no pandas; the main run tests these once.
pd = pytest.importorskip("pandas")

N = 400


def _rows(seed=0, n=N):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    t = (rng.uniform(size=n) < 1 / (1 + np.exp(-X[:, 1]))).astype(float)
    dose = X[:, 1] + rng.normal(size=n)
    y = X[:, 0] + t * (1 + X[:, 2]) + rng.normal(size=n)
    return rng, X, t, dose, y


# ---------------------------------------------------------------------- units of T and Z


@pytest.fixture(scope="module")
def dose_forest():
    _, X, _, dose, y = _rows()
    return X, dose, y, orvanta.CausalForest(treatment="continuous", n_estimators=20, random_state=0).fit(X, dose, y)


@pytest.mark.parametrize("exponent", [266, 505, 531, -332, -565])
def test_a_dose_of_any_power_of_two_scale_gives_effects_per_unit_exactly(dose_forest, exponent):
    # T times 2^k divides every effect by 2^k exactly: the forest on the dose itself is the oracle
    # (2^266 is about 1e80, 2^505 1e152, 2^531 1e160, 2^-332 1e-100, 2^-565 1e-170).
    X, dose, y, base = dose_forest
    c = 2.0**exponent
    est = orvanta.CausalForest(treatment="continuous", n_estimators=20, random_state=0).fit(X, dose * c, y)
    np.testing.assert_array_equal(est.effect(X[:40]) * c, base.effect(X[:40]))
    se = est.effect_stderr(X[:40])
    np.testing.assert_array_equal(se * c, base.effect_stderr(X[:40]))
    assert np.all(np.isfinite(se) & (se > 0))
    a, b = est.ate(), base.ate()
    assert (a.estimate * c, a.stderr * c) == (b.estimate, b.stderr)
    np.testing.assert_array_equal(est.t_hat_, base.t_hat_ * c)
    np.testing.assert_array_equal(est.y_hat_, base.y_hat_)


@pytest.mark.parametrize("exponent", [-330, 270])
def test_an_instrument_of_any_power_of_two_scale_gives_the_same_forest(exponent):
    # The instrument's scale cancels in the ratio: the oracle is the forest on Z itself.
    rng, X, _, _, _ = _rows()
    z = (rng.uniform(size=N) < 0.5).astype(float)
    hidden = rng.normal(size=N)
    t = (0.6 * z + 0.3 * hidden > 0.4).astype(float)
    y = t * (1 + X[:, 0]) + hidden + rng.normal(size=N)
    fits = [
        orvanta.InstrumentalForest(n_estimators=20, random_state=1).fit(X, t, y, s * z) for s in (1.0, 2.0**exponent)
    ]
    np.testing.assert_array_equal(fits[1].effect(X[:40]), fits[0].effect(X[:40]))
    se = fits[1].effect_stderr(X[:40])
    np.testing.assert_array_equal(se, fits[0].effect_stderr(X[:40]))
    assert np.all(np.isfinite(se) & (se > 0))
    assert fits[1].ate().estimate == fits[0].ate().estimate


# ---------------------------------------------------------------------- leaked outcome model


@pytest.mark.parametrize("forest", ["binary", "multi-arm"])
def test_an_outcome_model_that_is_the_outcome_is_refused(forest):
    rng, X, t, _, y = _rows()
    if forest == "binary":
        est, T = orvanta.CausalForest(n_estimators=20), t
    else:
        est, T = orvanta.MultiArmCausalForest(n_estimators=20), rng.choice(["a", "b", "c"], size=N)
    with pytest.raises(ValueError, match=r"y_hat equals y at every row: it is the outcome itself"):
        est.fit(X, T, y, y_hat=y.copy())
    with pytest.raises(ValueError, match=r"y_hat is y shifted by one constant"):
        est.fit(X, T, y, y_hat=y - 0.5)


# ---------------------------------------------------------------------- pandas rows by index


def test_pandas_inputs_meet_X_by_index_label():
    rng, X, t, _, y = _rows()
    index = rng.permutation(N) + 1000
    Xd = pd.DataFrame(X, columns=["a", "b", "c"], index=index)
    Ts, ys = pd.Series(t, index=index), pd.Series(y, index=index)
    w = pd.Series(rng.uniform(0.5, 2.0, size=N), index=index)
    base = orvanta.CausalForest(n_estimators=20, random_state=0).fit(X, t, y, sample_weight=w.to_numpy())
    p, q = rng.permutation(N), rng.permutation(N)
    shuffled = orvanta.CausalForest(n_estimators=20, random_state=0).fit(
        Xd, Ts.iloc[p], ys.iloc[q], sample_weight=w.iloc[q[::-1]]
    )
    np.testing.assert_array_equal(shuffled.effect(X), base.effect(X))
    assert shuffled.ate().estimate == base.ate().estimate
    # Other labels than X's are refused, naming the input; NumPy inputs pair by position.
    with pytest.raises(ValueError, match=r"^y is a pandas Series whose index has labels X's index does not hold"):
        orvanta.CausalForest(n_estimators=20).fit(Xd, Ts, ys.reset_index(drop=True))
    positional = orvanta.CausalForest(n_estimators=20, random_state=0).fit(Xd, t, y, sample_weight=w.to_numpy())
    np.testing.assert_array_equal(positional.effect(X), base.effect(X))


# ---------------------------------------------------------------------- column kinds


@pytest.mark.parametrize(
    "column, message",
    [
        (pd.date_range("2020-01-01", periods=N, freq="D"), r"X column 'when' holds dates or times"),
        (pd.to_timedelta(np.arange(N), unit="h"), r"X column 'when' holds dates or times"),
    ],
)
def test_a_covariate_that_is_not_a_number_is_refused_naming_its_column(column, message):
    _, X, t, _, y = _rows()
    frame = pd.DataFrame({"a": X[:, 0], "when": column})
    with pytest.raises(ValueError, match=message):
        orvanta.CausalForest(n_estimators=20).fit(frame, t, y)


def test_a_polars_column_that_is_not_a_number_is_refused_naming_it():
    pl = pytest.importorskip("polars")
    _, X, t, _, y = _rows()
    for column, message in ((pd.date_range("2020-01-01", periods=N, freq="D"), "holds dates or times"),):
        with pytest.raises(ValueError, match=f"^X column 'when' {message}"):
            orvanta.CausalForest(n_estimators=20).fit(pl.DataFrame({"a": X[:, 0], "when": column}), t, y)


# ---------------------------------------------------------------------- thin or odd inputs


def _fit(est, X, T, y, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return est.fit(X, T, y, **kw).ate()


def test_thin_or_odd_inputs_get_an_error_naming_them():
    rng, X, t, _, y = _rows()
    one = np.zeros(N)
    one[5] = 1.0
    cases = [
        (
            lambda: _fit(orvanta.CausalForest(n_estimators=20), X, t, y, t_hat=np.full(N, 1e-300)),
            r"^t_hat holds 1e-300 at row 0, within float64's precision",
        ),
        (
            lambda: _fit(
                orvanta.MultiArmCausalForest(n_estimators=20),
                X,
                rng.choice(["a", "b", "c"], size=N),
                y,
                t_hat=np.column_stack([np.full(N, 1e-300), np.full(N, 0.5), np.full(N, 0.5)]),
            ),
            r"^t_hat holds 1e-300 at row 0 for arm 'a', within float64's precision",
        ),
        (
            lambda: _fit(orvanta.CausalForest(n_estimators=20), X, t, y, sample_weight=one),
            r"sample_weight is positive at only one of 400 rows",
        ),
        (
            lambda: _fit(orvanta.CausalForest(n_estimators=20), X, t, y, sample_weight=(np.arange(N) < 20) * 1.0),
            r"T has \d+ treated \(1\) rows of positive sample_weight, too few",
        ),
        (
            lambda: _fit(
                orvanta.MultiArmCausalForest(n_estimators=20),
                X,
                np.array([True, 1, 2] * (N // 3) + [2] * (N % 3), dtype=object),
                y,
            ),
            r"T mixes booleans \(row 0: True\) with numbers \(row 1: 1\)",
        ),
        (
            lambda: _fit(orvanta.CausalForest(treatment="continuous", n_estimators=20), X, one, y),
            r"T has 1 dosed \(T other than 0\.0\) rows, too few",
        ),
    ]
    for run, message in cases:
        with pytest.raises(ValueError, match=message):
            run()


def test_the_multi_arm_overlap_advice_offers_only_what_its_ate_takes():
    rng, X, _, _, y = _rows()
    # Arm c is likely where X1 > 1.2, so a and b have propensities near 0 there.
    share = np.where(X[:, 1] > 1.2, 0.9, 0.3)
    u = rng.uniform(size=N)
    arm = np.where(u < share, "c", np.where(u < share + (1 - share) / 2, "a", "b"))
    est = orvanta.MultiArmCausalForest(n_estimators=50, random_state=0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est.fit(X, arm, y)
        est.ate("b")
    said = [str(w.message) for w in caught]
    assert any("inverse-propensity weights there are large" in m for m in said)
    assert not any("trim" in m for m in said)


def test_an_instrument_that_is_the_treatment_is_named_in_a_warning():
    rng, X, _, _, _ = _rows()
    hidden = rng.normal(size=N)
    t = (hidden + X[:, 1] > 0).astype(float)
    y = 1.5 * t + hidden + rng.normal(size=N)
    with pytest.warns(UserWarning, match=r"^Z equals T at every row: the instrument is the treatment itself"):
        orvanta.InstrumentalForest(n_estimators=20, random_state=0).fit(X, t, y, t.copy())
    with pytest.warns(UserWarning, match=r"^Z is a one-to-one function of T"):
        orvanta.InstrumentalForest(n_estimators=20, random_state=0).fit(X, t, y, 3.0 - 2.0 * t)


def test_a_dose_that_X_decides_is_named_in_a_warning_and_an_ordinary_one_is_not():
    rng, X, _, dose, _ = _rows(n=1000)
    decided = X[:, 0] + 1e-6 * rng.normal(size=1000)
    for T, warned in ((decided, True), (X[:, 1] + rng.normal(size=1000), False)):
        est = orvanta.CausalForest(treatment="continuous", n_estimators=50, random_state=0).fit(
            X, T, X[:, 0] + 2 * T + rng.normal(size=1000)
        )
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            est.ate()
        said = [w for w in caught if "variance of T given X is below 0.01" in str(w.message)]
        assert bool(said) == warned
        assert all(w.filename == __file__ for w in said)


def test_a_first_stage_near_zero_warns_for_the_per_row_effects():
    # A real instrument of correlation 0.2 with T: its estimated first stage nears zero at a few rows.
    rng = np.random.default_rng(0)
    n = 2000
    X, Z, hidden = rng.normal(size=(n, 4)), rng.normal(size=n), rng.normal(size=n)
    T = 0.2 * Z + 0.98 * (0.7 * hidden + 0.7 * rng.normal(size=n))
    y = 1.5 * T + hidden + X[:, 0] + rng.normal(size=n)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        orvanta.InstrumentalForest(n_estimators=100, random_state=0).fit(X, T, y, Z)
    messages = [str(w.message) for w in caught]
    assert any(m.startswith("the estimated first stage (Cov(T, Z | X)) is near zero") for m in messages)
    assert not any(m.startswith("Z ") for m in messages)  # Z is no function of T
