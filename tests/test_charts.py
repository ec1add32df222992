"""orvanta's chart options and HTML forms, checked against NumPy, Python's format, json and html."""

from __future__ import annotations

import base64
import hashlib
import html.parser
import json
import pathlib
import re

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from orvanta import charts
from orvanta.charts import _assets

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOSTILE = ["</script><b>x", "<!-- y", "a\u2028b\u2029c & d", "plain", "]]>'\"{b}"]


class Tags(html.parser.HTMLParser):
    """Every element the browser's tokenizer would see, and the text of each script."""

    def __init__(self):
        super().__init__()
        self.tags, self.scripts, self.title, self._in = [], [], [], None

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self._in = (tag, dict(attrs))
        if tag == "script":
            self.scripts.append([dict(attrs), ""])

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in and self._in[0] == "script":
            self.scripts[-1][1] += data
        elif self._in and self._in[0] == "title":
            self.title.append(data)


def parse(text):
    p = Tags()
    p.feed(text)
    p.close()
    return p


def every_chart(names=HOSTILE):
    rng = np.random.default_rng(1)
    x, y = np.linspace(0, 0.5, 12), np.linspace(0, 0.4, 10)
    return {
        "effect_distribution": charts.effect_distribution(rng.normal(1, 0.3, 500), average=1.0, interval=(0.9, 1.1)),
        "importance": charts.importance(rng.uniform(size=len(names)), names),
        "effect_by_feature": charts.effect_by_feature(
            [0.1, 0.3, 0.5], [1, 2, 3], [0.5, 1.5, 2.5], [1.5, 2.5, 3.5], feature=names[0], counts=[10, 20, 30]
        ),
        "toc": charts.toc(
            np.linspace(0.05, 1, 20),
            np.linspace(0.4, 0, 20),
            np.linspace(0.2, -0.1, 20),
            np.linspace(0.6, 0.1, 20),
            estimate=0.2,
            stderr=0.05,
        ),
        "calibration": charts.calibration([0.5, 1, 1.5], [0.6, 1.1, 1.4], [0.3, 0.8, 1.1], [0.9, 1.4, 1.7]),
        "placebo": charts.placebo(rng.normal(0, 0.1, 100), 1.0, pvalue=0.01),
        "sensitivity": charts.sensitivity(x, y, 1.0 - 4 * np.sqrt(np.outer(y, x)), robustness_value=0.2),
        "targeting": charts.targeting(
            np.linspace(0.1, 1, 10),
            np.linspace(0.2, 0.5, 10),
            np.linspace(0.1, 0.3, 10),
            np.linspace(0.3, 0.7, 10),
            cost=0.1,
        ),
        "policy_tree": charts.policy_tree(
            [0, 1, -1, -1, -1],
            [0.5, 2.0, 0, 0, 0],
            [1, 2, -1, -1, -1],
            [4, 3, -1, -1, -1],
            [-1, -1, 0, 1, 1],
            [30, 20, 12, 8, 10],
            feature_names=names[:2],
            action_names=["none", names[2]],
        ),
    }


def test_histogram_matches_numpy_on_round_edges():
    values = np.random.default_rng(3).normal(9.241705863811292, 2.0, 1000)
    option = charts.effect_distribution(values, average=9.3, interval=(9.1, 9.5), bins=25).to_dict()
    axis = option["xAxis"][0]
    step = axis["interval"]
    # The axis runs from tick to round tick, and the bins cut each step evenly.
    assert axis["min"] / step == pytest.approx(round(axis["min"] / step))
    assert axis["max"] / step == pytest.approx(round(axis["max"] / step))
    assert axis["min"] <= values.min() and values.max() <= axis["max"]
    n_bins = len(option["series"][0]["data"])
    edges = np.linspace(axis["min"], axis["max"], n_bins + 1)
    counts, _ = np.histogram(values, bins=edges)
    assert [d["value"] for d in option["series"][0]["data"]] == counts.tolist()
    assert round((axis["max"] - axis["min"]) / step) * round(n_bins / ((axis["max"] - axis["min"]) / step)) == n_bins
    centres = (edges[:-1] + edges[1:]) / 2
    assert option["xAxis"][1]["data"] == [format(c, ".3g") for c in centres]
    marks = option["series"][1]
    assert marks["markLine"]["data"][0]["xAxis"] == 9.3
    assert marks["markLine"]["data"][0]["label"]["formatter"] == "Average effect 9.3 (95%: 9.1 to 9.5)"
    assert [p["xAxis"] for p in marks["markArea"]["data"][0]] == [9.1, 9.5]
    assert axis["name"] and option["yAxis"]["name"]


@pytest.mark.parametrize("observed", [2.0, 0.448, -3.0, 0.5])
def test_marks_outside_the_data_lie_strictly_inside_the_axis(observed):
    option = charts.placebo([0.0, 0.01, -0.02, 0.05], observed).to_dict()
    axis = option["xAxis"][0]
    assert axis["min"] < observed < axis["max"]
    assert charts.sig(observed) in option["title"]["subtext"]


@pytest.mark.parametrize(
    "lo, hi, step", [(0, 0.9, 0.1), (0, 0.4, 0.05), (0, 1, 0.1), (0.1, 0.35, 0.025), (0, 2.5, 0.25)]
)
def test_even_step_divides_the_range(lo, hi, step):
    assert charts._options.even_step(lo, hi) == pytest.approx(step)


@pytest.mark.parametrize(
    "critical, start, expected",
    [(0, 0.448, [0.4, 0.3, 0.2, 0.1]), (0, 9.2, [8, 6, 4, 2]), (0, -1.7, [-1.5, -1.0, -0.5]), (1.0, 1.3, [1.2, 1.1])],
)
def test_sensitivity_levels_are_round(critical, start, expected):
    assert charts._options.round_levels(critical, start) == pytest.approx(expected)


def test_every_tooltip_draws_as_text():
    for kind, chart in every_chart().items():
        tip = chart.to_dict()["tooltip"]
        assert tip["renderMode"] == "richText", kind
    assert charts.Chart({"tooltip": [{"trigger": "item"}]}).to_dict()["tooltip"][0]["renderMode"] == "richText"


def test_bin_labels_grow_digits_only_when_they_would_collide():
    edges = 1000 + np.arange(5) * 0.01
    labels = charts._options.bin_labels(edges)
    assert len(set(labels)) == 4 and all(format(float(v), ".3g") != v for v in labels)


def test_importance_sorted_largest_first_with_full_names_and_rounded_values():
    vals = np.array([0.1234567, 0.5, 0.0, 0.3765433, 0.0])
    names = HOSTILE
    option = charts.importance(vals, names).to_dict()
    order = sorted(range(5), key=lambda i: (-vals[i], i))
    assert option["yAxis"]["data"] == [names[i] for i in order]
    assert option["yAxis"]["inverse"] is True
    assert option["series"][0]["data"] == [float(format(vals[i], ".3g")) for i in order]
    assert option["series"][0]["label"]["show"] is True
    top = charts.importance(vals, names, top=2).to_dict()
    assert top["yAxis"]["data"] == [names[1], names[3]]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: charts.importance([0.5, np.nan]), "NaN"),
        (lambda: charts.importance([0.5, 0.5], ["a"]), "names"),
        (lambda: charts.effect_distribution([]), "empty"),
        (lambda: charts.effect_by_feature([1, 2], [1], [0], [2], feature="f"), "one entry per bin"),
        (lambda: charts.sensitivity([0, 1], [0, 1, 2], np.zeros((2, 2))), "shape"),
    ],
)
def test_bad_inputs_say_what_is_wrong(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_toc_is_put_on_a_uniform_grid_by_interpolation():
    q = np.array([0.25, 0.5, 0.75, 1.0])
    curve = np.array([0.3, 0.2, 0.1, 0.0])
    option = charts.toc(q, curve, curve - 0.1, curve + 0.1).to_dict()
    grid = np.arange(101) / 100
    assert option["xAxis"]["data"] == [format(g, ".3g") for g in grid]
    line = next(s for s in option["series"] if s["name"] == "TOC")["data"]
    assert line[:25] == [None] * 25
    np.testing.assert_allclose(line[25:], np.interp(grid[25:], q, curve), atol=5e-4)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([-2.37, 27.1], (-10.0, 30.0, 10.0)),
        ([0.012, 0.049], (0.01, 0.05, 0.01)),
        ([3.0, 3.0], (2.4, 3.6, 0.2)),
        ([-0.6, -0.1, float("nan")], (-0.6, -0.1, 0.1)),
    ],
)
def test_nice_range_ends_on_round_steps(values, expected):
    assert charts._options.nice_range(values) == pytest.approx(expected)


def test_band_below_zero_is_stacked_on_non_negative_values():
    option = charts.effect_by_feature(
        ["a", "b", "c"], [-1.0, 0.5, 2.0], [-3.0, -0.5, 1.0], [1.0, 1.5, 3.0], feature="f"
    ).to_dict()
    bottom = option["yAxis"][0]["min"]
    lower = next(s for s in option["series"] if s["name"] == "95% band (lower)")
    width = next(s for s in option["series"] if s["name"] == "95% band")
    assert lower["yAxisIndex"] == width["yAxisIndex"] == 1 and lower["stack"] == width["stack"]
    assert [v + bottom for v in lower["data"]] == pytest.approx([-3.0, -0.5, 1.0])
    assert width["data"] == pytest.approx([4.0, 2.0, 2.0])


def test_contour_segments_lie_on_the_level_of_a_linear_surface():
    x, y = np.linspace(0, 1, 9), np.linspace(0, 1, 7)
    z = x[None, :] + 2 * y[:, None]
    segs = charts._options.contour_segments(x, y, z, 1.3)
    assert segs
    pts = np.array([p for s in segs for p in s])
    np.testing.assert_allclose(pts[:, 0] + 2 * pts[:, 1], 1.3, atol=1e-12)


def test_display_values_keep_four_digits_of_the_spread():
    out = charts._options.display_values([100.01234, 100.02345, float("nan")])
    assert out == [100.01234, 100.02345, None]
    assert charts._options.display_values([0.123456, 0.223456]) == [0.1235, 0.2235]


@given(st.text())
def test_script_json_is_inert_in_html_and_round_trips(s):
    text = charts.script_json({"name": s, "list": [s]})
    assert not set(text) & {"<", ">", "&", "\u2028", "\u2029"}
    assert json.loads(text) == {"name": s, "list": [s]}


@pytest.mark.parametrize("kind", sorted(every_chart()))
def test_html_forms_keep_hostile_names_as_data(kind):
    chart = every_chart()[kind]
    forms = [chart.to_html(), chart.to_page(), chart._repr_html_()]
    if charts.offline_available():
        forms.append(chart.to_page(offline=True))  # the inlined library must not end its element
    for text in forms:
        doc = parse(text)
        assert set(doc.tags) <= {"html", "head", "meta", "title", "style", "body", "div", "script"}
        options = [body for attrs, body in doc.scripts if attrs.get("type") == "application/json"]
        assert len(options) == 1 and json.loads(options[0]) == chart.to_dict()
        for name in HOSTILE[:3]:
            assert name not in text
    page = parse(chart.to_page())
    assert "".join(page.title) == chart.title


def test_page_title_is_escaped(tmp_path):
    option = charts.importance([1.0], ["x"]).to_dict()
    option["title"]["text"] = "</title><script>alert(1)</script>"
    chart = charts.Chart(option)
    path = chart.save(tmp_path / "c.html")
    doc = parse(pathlib.Path(path).read_text(encoding="utf-8"))
    assert "".join(doc.title) == option["title"]["text"]
    assert [body for attrs, body in doc.scripts if body.strip() == "alert(1)"] == []
    assert len(doc.scripts) == 2


def test_chart_rejects_values_that_are_not_json():
    with pytest.raises(ValueError):
        charts.Chart({"series": [{"data": [float("nan")]}]})
    with pytest.raises(TypeError):
        charts.Chart({"series": [{"data": [object()]}]})


def test_online_form_pins_the_cdn_with_integrity():
    text = every_chart()["toc"].to_html(offline=False)
    assert json.dumps(charts.CDN_URL) in text and json.dumps(charts.INTEGRITY) in text
    assert "crossOrigin = 'anonymous'" in text
    assert "could not be drawn" in text


def test_pinned_hash_agrees_with_the_fixed_module_and_the_build():
    cpp = (ROOT / "fixed" / "bindings" / "html_forms.cpp").read_text()
    assert re.search(r'"(sha384-[A-Za-z0-9+/=]+)"', cpp).group(1) == charts.INTEGRITY
    cmake = (ROOT / "python" / "echarts.cmake").read_text()
    hexdigest = re.search(r'"([0-9a-f]{96})"', cmake).group(1)
    assert bytes.fromhex(hexdigest) == base64.b64decode(charts.INTEGRITY.split("-", 1)[1])
    # The copy the repository vendors is the published build, with its licence and notice.
    vendored = ROOT / "third_party" / "echarts-5.4.3"
    assert hashlib.sha384((vendored / "echarts.min.js").read_bytes()).hexdigest() == hexdigest
    assert "Apache License" in (vendored / "LICENSE").read_text()
    assert "Apache ECharts" in (vendored / "NOTICE").read_text()


@pytest.fixture
def no_vendored(tmp_path, monkeypatch):
    monkeypatch.setattr(_assets, "VENDOR_DIR", tmp_path / "nowhere")
    monkeypatch.setattr(_assets, "_cache", {})
    monkeypatch.delenv("ORVANTA_ECHARTS", raising=False)
    return tmp_path


def test_offline_without_the_script_explains_how_to_get_it(no_vendored):
    chart = every_chart()["importance"]
    with pytest.raises(charts.EChartsUnavailableError, match="reinstall orvanta") as err:
        chart.to_html(offline=True)
    assert "does not exist" in str(err.value)
    assert not charts.offline_available()
    assert "orvanta-chart" in chart.to_html(offline=False)


def test_offline_refuses_an_altered_script(no_vendored, monkeypatch):
    fake = no_vendored / "echarts.min.js"
    fake.write_text("window.echarts = {init: function () {}};")
    monkeypatch.setenv("ORVANTA_ECHARTS", str(fake))
    with pytest.raises(charts.EChartsUnavailableError, match="SHA-384"):
        charts.importance([1.0]).save(no_vendored / "x.html", offline=True)


def test_wheel_ships_the_verified_script_with_its_licence():
    script = _assets.VENDOR_DIR / "echarts.min.js"
    assert _assets.digest_matches(script.read_bytes())
    assert "Apache License" in (_assets.VENDOR_DIR / "LICENSE").read_text()
    assert "Apache ECharts" in (_assets.VENDOR_DIR / "NOTICE").read_text()
    text = every_chart()["placebo"].to_html(offline=True)
    assert script.read_bytes().decode("utf-8") in text


def test_sensitivity_legend_says_what_each_line_is():
    # A bound of 1 - x - y: the line named for a value lies where x + y = 1 - value.
    x = y = np.linspace(0, 1, 11)
    bound = 1 - x[None, :] - y[:, None]
    for critical, away in [
        (0.0, "Confounders that explain the effect away"),
        (0.2, "Confounders that bring the bound on the average effect to 0.2"),
    ]:
        option = charts.sensitivity(x, y, bound, levels=[critical, 0.5], critical=critical).to_dict()
        lines = {s["name"]: np.array([p for d in s["data"] for p in d["coords"]]) for s in option["series"]}
        assert set(lines) == {away, "Confounders that leave the bound on the average effect = 0.5"}
        for name, level in [(away, critical), ("Confounders that leave the bound on the average effect = 0.5", 0.5)]:
            np.testing.assert_allclose(lines[name].sum(axis=1), 1 - level, atol=1e-12)
        assert option["legend"]["data"][0] == away
    named = charts.sensitivity(x, y, bound, levels=[0, 0.5], value_name="Effect nearer zero", unit="EUR").to_dict()
    assert "Confounders that leave the effect nearer zero = 0.5 EUR" in named["legend"]["data"]


def test_effect_by_feature_counts_rows_under_each_label():
    option = charts.effect_by_feature([0.1, "b"], [1, 2], [0, 1], [2, 3], feature="f", counts=[1, 25]).to_dict()
    assert option["xAxis"]["data"] == ["0.1\n1 row", "b\n25 rows"]
    assert charts.effect_by_feature([0.1, "b"], [1, 2], [0, 1], [2, 3], feature="f").to_dict()["xAxis"]["data"] == [
        "0.1",
        "b",
    ]
    with pytest.raises(ValueError, match="counts"):
        charts.effect_by_feature([0.1, "b"], [1, 2], [0, 1], [2, 3], feature="f", counts=[3])
