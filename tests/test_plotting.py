"""est.plot(kind): the chart data of each kind against NumPy computations on small data."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from orvanta._inference import CausalInferenceMixin
from orvanta._kinds import kind
from orvanta._plotting import KINDS, PlotMixin, feature_bins, sensitivity_grid
from orvanta._results import Refutation
from orvanta._state import TrainingRows

NAMES = ["age", "</script><b>income", "tenure"]


class Fitted(PlotMixin, CausalInferenceMixin):
    """A fitted causal forest reduced to the arrays plot() and inference read: known nuisances
    and effects stand in for the forests, so the charts can be checked without the engine."""

    def __init__(self, n=400, seed=0):
        rng = np.random.default_rng(seed)
        self._X = rng.uniform(size=(n, 3))
        self._X[:, 2] = rng.integers(0, 3, size=n)  # a feature with three values
        self._t_hat = 0.3 + 0.4 * self._X[:, 1]
        self._t = (rng.uniform(size=n) < self._t_hat).astype(float)
        self._tau_oob = 1.0 + self._X[:, 0]
        self._y_hat = self._X[:, 1] + self._t_hat * self._tau_oob
        self._y = self._y_hat + (self._t - self._t_hat) * self._tau_oob + rng.normal(scale=0.5, size=n)
        self.feature_importances_ = np.array([0.5, 0.2, 0.3])
        self.feature_names_in_ = np.array(NAMES, dtype=object)
        self.n_features_in_ = 3

    def _check_fitted(self):
        pass

    def _spec(self):
        return kind("causal")

    def _training_rows(self):
        return TrainingRows(
            self._y, self._t, self._y_hat, self._t_hat, self._tau_oob, np.zeros(self._y.shape[0], dtype=bool)
        )

    def _training_X(self, X=None):
        return self._X

    def _convert_X(self, X, name="X"):
        return np.asarray(X, dtype=float)

    def effect_oob(self):
        return self._tau_oob.copy()

    def effect(self, X):
        return 1.0 + np.asarray(X, dtype=float)[:, 0]

    def effect_interval(self, X, alpha=0.05):
        tau = self.effect(X)
        return tau - 0.2, tau + 0.2

    def refute(self, kind, n_simulations=None, random_state=None, verbose=False):
        n_simulations = n_simulations or 19
        sims = np.random.default_rng(random_state).normal(scale=0.1, size=n_simulations)
        return Refutation(
            kind=kind, estimate=1.5, simulations=sims, pvalue=1 / (n_simulations + 1), detects="d", misses="m"
        )


def scores(f):
    e, tau = f._t_hat, f._tau_oob
    return tau + (f._t - e) / (e * (1 - e)) * (f._y - f._y_hat - (f._t - e) * tau)


def series(option, name):
    return next(s for s in option["series"] if s["name"] == name)


@pytest.fixture(scope="module")
def fitted():
    return Fitted()


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_gives_a_chart_with_named_axes(fitted, kind):
    options = {"feature": "age"} if kind == "effect_by_feature" else {}
    if kind == "toc":
        options = {"n_bootstrap": 20, "random_state": 0}
    chart = fitted.plot(kind, **options)
    option = chart.to_dict()
    assert option["title"]["text"]
    axes = [a for key in ("xAxis", "yAxis") for a in (option[key] if isinstance(option[key], list) else [option[key]])]
    assert all(a.get("name") for a in axes if a.get("show", True))


def test_effect_distribution_marks_the_doubly_robust_average(fitted):
    option = fitted.plot("effect_distribution").to_dict()
    g = scores(fitted)
    mark = series(option, "marks")
    assert mark["markLine"]["data"][0]["xAxis"] == pytest.approx(g.mean())
    half = 1.959964 * g.std(ddof=1) / np.sqrt(g.size)
    lo, hi = (p["xAxis"] for p in mark["markArea"]["data"][0])
    assert (lo, hi) == (pytest.approx(g.mean() - half, rel=1e-3), pytest.approx(g.mean() + half, rel=1e-3))
    assert sum(d["value"] for d in series(option, "Rows")["data"]) == g.size
    new = fitted.plot("effect_distribution", X=fitted._X[:50]).to_dict()
    assert series(new, "marks")["markLine"]["data"][0]["xAxis"] == pytest.approx(1 + fitted._X[:50, 0].mean())


def test_effect_by_feature_bins_average_the_scores(fitted):
    by_name = fitted.plot("effect_by_feature", feature="age", bins=4).to_dict()
    by_index = fitted.plot("effect_by_feature", feature=0, bins=4).to_dict()
    assert by_name == by_index
    x, g = fitted._X[:, 0], scores(fitted)
    edges = np.quantile(x, [0, 0.25, 0.5, 0.75, 1])
    codes = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, 3)
    means = [g[codes == k].mean() for k in range(4)]
    shown = [d["value"] for d in series(by_name, "Average effect")["data"]]
    np.testing.assert_allclose(shown, means, atol=2e-3 * np.ptp(means))
    counted = [f"{np.count_nonzero(codes == k)} rows" for k in range(4)]
    assert [d["name"] for d in series(by_name, "Average effect")["data"]] == counted
    assert [label.split("\n")[1] for label in by_name["xAxis"]["data"]] == counted  # under each bin's label
    discrete = fitted.plot("effect_by_feature", feature=2).to_dict()
    values = fitted._X[:, 2]
    assert discrete["xAxis"]["data"] == [f"{v}\n{np.count_nonzero(values == v)} rows" for v in (0, 1, 2)]
    assert NAMES[2] in discrete["title"]["subtext"]


def test_effect_by_feature_on_new_rows_averages_intervals():
    f = Fitted()
    option = f.plot("effect_by_feature", X=f._X[:100], feature=0, bins=2).to_dict()
    x = f._X[:100, 0]
    half = x <= np.median(x)
    np.testing.assert_allclose(series(option, "Average effect")["data"][0]["value"], 1 + x[half].mean(), atol=1e-3)
    np.testing.assert_allclose(series(option, "95% lower end")["data"][0], 0.8 + x[half].mean(), atol=1e-3)


def test_feature_bins_cover_every_row_once():
    x = np.random.default_rng(2).normal(size=1000)
    codes, labels = feature_bins(x, 10)
    assert len(labels) == 10 and np.bincount(codes).tolist() == [100] * 10
    codes, labels = feature_bins(np.array([3.0, 1.0, 3.0]), 10)
    assert codes.tolist() == [1, 0, 1] and labels == ["1", "3"]


def test_calibration_groups_by_predicted_effect(fitted):
    option = fitted.plot("calibration", groups=4).to_dict()
    order = np.argsort(fitted._tau_oob)
    groups = np.array_split(order, 4)
    points = series(option, "Groups")["data"]
    np.testing.assert_allclose([p["value"][0] for p in points], [fitted._tau_oob[i].mean() for i in groups], atol=1e-3)
    np.testing.assert_allclose([p["value"][1] for p in points], [scores(fitted)[i].mean() for i in groups], atol=5e-3)
    assert "differential" in option["title"]["subtext"]


def test_toc_band_surrounds_the_curve(fitted):
    option = fitted.plot("toc", n_bootstrap=30, random_state=1).to_dict()
    curve = series(option, "TOC")["data"]
    lower = series(option, "95% band (lower)")["data"]
    width = series(option, "95% band")["data"]
    bottom = option["yAxis"][0]["min"]
    # The band sits on a hidden axis starting at the visible axis' bottom, so ECharts
    # stacks only non-negative values (it stacks each sign apart).
    assert option["yAxis"][1]["max"] == option["yAxis"][0]["max"] - bottom
    assert min(lower[1:]) >= 0 and min(width[1:]) >= 0
    for c, lo, w in zip(curve[1:], lower[1:], width[1:]):
        assert lo + bottom <= c + 1e-3 and c <= lo + bottom + w + 1e-3
    assert fitted.plot("toc", n_bootstrap=30, random_state=1).to_dict() == option


def test_placebo_uses_a_given_result(fitted):
    result = fitted.refute("placebo", n_simulations=50, random_state=3)
    option = fitted.plot("placebo", result=result).to_dict()
    assert series(option, "marks")["markLine"]["data"][0]["xAxis"] == 1.5
    assert sum(d["value"] for d in option["series"][0]["data"]) == 50


def test_sensitivity_zero_contour_passes_through_the_robustness_value(fitted):
    result = fitted.sensitivity(r2_outcome=0.05, r2_treatment=0.05)
    x, y, z = sensitivity_grid(result)
    assert z[0, 0] == pytest.approx(result.estimate)
    option = fitted.plot("sensitivity", result=result).to_dict()
    zero = option["series"][0]
    pts = np.array([p for d in zero["data"] for p in d["coords"]])
    nearest = np.min(np.hypot(pts[:, 0] - result.rv, pts[:, 1] - result.rv))
    assert nearest < (x[1] - x[0])
    assert series(option, "Robustness value")["data"][0]["value"] == [result.rv, result.rv]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda f: f.plot("pie"), ValueError, "kind must be one of"),
        (lambda f: f.plot("importance", colour="red"), TypeError, "colour"),
        (lambda f: f.plot("toc", X=f._X), ValueError, "training rows"),
        (lambda f: f.plot("effect_by_feature"), ValueError, "feature="),
        (lambda f: f.plot("effect_by_feature", feature="height"), ValueError, "feature names"),
        (lambda f: f.plot("effect_by_feature", feature=7), ValueError, "out of range"),
        (lambda f: f.plot("placebo", result=f.refute("subset")), ValueError, "placebo"),
    ],
)
def test_plot_errors(fitted, call, error, message):
    with pytest.raises(error, match=message):
        call(fitted)


def test_warnings_point_at_the_callers_line():
    f = Fitted()
    f._t_hat = f._t_hat.copy()
    f._t_hat[:5] = 0.01  # extreme propensities: ate() warns
    with pytest.warns(UserWarning, match="propensit") as record:
        f.plot("effect_distribution")
    assert record[0].filename == __file__


def test_importance_needs_no_effects():
    class Regression(PlotMixin):
        feature_importances_ = np.array([0.2, 0.8])
        n_features_in_ = 2

        def _check_fitted(self):
            pass

        def _spec(self):
            return kind("regression")

    option = Regression().plot("importance").to_dict()
    assert option["yAxis"]["data"] == ["x1", "x0"]
    with pytest.raises(ValueError, match="CausalForest"):
        Regression().plot("toc")


def test_real_forest_draws_every_kind():
    pytest.importorskip("orvanta._engine")
    import orvanta

    rng = np.random.default_rng(5)
    X = rng.uniform(size=(600, 3))
    t = (rng.uniform(size=600) < 0.3 + 0.4 * X[:, 1]).astype(float)
    y = X[:, 1] + t * (1 + X[:, 0]) + rng.normal(scale=0.3, size=600)
    est = orvanta.CausalForest(n_estimators=40, min_samples_leaf=10, random_state=0).fit(X, t, y)
    options = {
        "effect_by_feature": {"feature": 0},
        "toc": {"n_bootstrap": 10, "random_state": 0},
        "placebo": {"n_simulations": 2, "random_state": 0},
    }
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        for chart in KINDS:
            option = est.plot(chart, **options.get(chart, {})).to_dict()
            assert option["series"], chart
        new = est.plot("effect_by_feature", X=X[:100], feature=1).to_dict()
    assert sum(int(d["name"].split()[0]) for d in series(new, "Average effect")["data"]) == 100
    rf = orvanta.RegressionForest(n_estimators=20, random_state=0).fit(X, y)
    assert rf.plot("importance").to_dict()["yAxis"]["data"][0] == "x1"
