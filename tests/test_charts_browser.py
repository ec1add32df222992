"""orvanta's charts drawn by Chromium: notebook fragments, saved pages and bare options, online and offline."""

from __future__ import annotations

import json
import pathlib

import numpy as np
import pytest
from browser_harness import CDN, ECHARTS, browser, drawn_pixels  # noqa: F401  (fixture)
from test_charts import HOSTILE, every_chart

from orvanta import charts

KINDS = sorted(every_chart())
pytestmark = pytest.mark.slow  # a browser session
ROOT = pathlib.Path(__file__).resolve().parents[1]


def load(browser, html, tmp_path, cdn="serve"):  # noqa: F811
    """Opens html from a file. The CDN address is answered from the local copy ("serve"),
    refused ("fail") or left unanswered ("hang"); every other address is refused."""
    page = browser.new_page(viewport={"width": 1000, "height": 900})
    page.set_default_timeout(120000)  # a busy machine is slow, not broken
    errors, cdn_requests = [], []
    page.on("console", lambda m: errors.append(m.text) if m.type == "error" else None)
    page.on("pageerror", lambda e: errors.append(str(e)))

    def route(r):
        url = r.request.url
        if url.startswith("file://"):
            return r.continue_()
        if url == CDN:
            cdn_requests.append(url)
            if cdn == "serve":
                return r.fulfill(
                    status=200,
                    body=ECHARTS.read_bytes(),
                    headers={"Content-Type": "application/javascript", "Access-Control-Allow-Origin": "*"},
                )
            if cdn == "hang":
                return None
        r.abort()

    page.route("**/*", route)
    path = tmp_path / f"page{len(list(tmp_path.iterdir()))}.html"
    path.write_text(html, encoding="utf-8")
    page.goto(path.as_uri())
    return page, errors, cdn_requests


def chart_ids(page):
    return page.evaluate("[...document.querySelectorAll('div.orvanta-chart')].map(d => d.id)")


def no_injected_markup(page):
    return page.evaluate("document.querySelectorAll('b, i, img, iframe').length") == 0


@pytest.mark.parametrize("offline", [False, True], ids=["online", "offline"])
def test_notebook_fragments_of_every_kind_draw_on_one_page(browser, tmp_path, offline):  # noqa: F811
    made = every_chart()
    body = "".join(made[k].to_html(offline=offline) for k in KINDS)
    page, errors, requests = load(browser, f"<!DOCTYPE html><meta charset='utf-8'><body>{body}</body>", tmp_path)
    ids = chart_ids(page)
    assert len(ids) == len(KINDS)
    for cid in ids:
        assert drawn_pixels(page, f"#{cid}") > 500
    assert errors == []
    assert len(requests) == (0 if offline else 1)  # one download shared by every chart
    assert no_injected_markup(page)
    page.close()


@pytest.mark.parametrize("offline", [False, True], ids=["online", "offline"])
@pytest.mark.parametrize("kind", KINDS)
def test_saved_page_draws(browser, tmp_path, kind, offline):  # noqa: F811
    path = every_chart()[kind].save(tmp_path / f"{kind}.html", offline=offline)
    html = open(path, encoding="utf-8").read()
    page, errors, requests = load(browser, html, tmp_path, cdn="serve" if not offline else "fail")
    assert drawn_pixels(page, "div.orvanta-chart") > 500
    assert errors == [] and len(requests) == (0 if offline else 1)
    assert no_injected_markup(page)
    page.close()


@pytest.mark.parametrize("offline", [False, True], ids=["online", "offline"])
@pytest.mark.parametrize("kind", KINDS)
def test_bare_option_draws_with_plain_echarts(browser, tmp_path, kind, offline):  # noqa: F811
    option = charts.script_json(every_chart()[kind].to_dict())
    library = (
        charts._chart._inline_library()
        if offline
        else f"<script src='{CDN}' integrity='{charts.INTEGRITY}' crossorigin='anonymous'></script>"
    )
    html = (
        f"<!DOCTYPE html><meta charset='utf-8'>{library}<div id='c' style='width:900px;height:480px'></div>"
        f"<script>echarts.init(document.getElementById('c')).setOption({option});</script>"
    )
    page, errors, requests = load(browser, html, tmp_path, cdn="fail" if offline else "serve")
    assert drawn_pixels(page, "#c") > 500
    assert errors == [] and len(requests) == (0 if offline else 1)
    assert no_injected_markup(page)
    page.close()


def instance(cid):
    return f"echarts.getInstanceByDom(document.getElementById('{cid}'))"


# Every element ECharts has drawn, with its box in page pixels (transforms applied), and
# the grid's box: what a reader sees, taken from the drawing itself. A line of text is
# measured by the canvas itself (the ink of its glyphs in its font, from its baseline and
# alignment): ECharts' own text boxes take their height from the width of a CJK glyph,
# far too small where no CJK font is installed.
GEOMETRY = """(cid) => {
  const chart = echarts.getInstanceByDom(document.getElementById(cid));
  const ctx = document.createElement('canvas').getContext('2d');
  const out = [];
  for (const el of chart.getZr().storage.getDisplayList(true)) {
    if (el.invisible || el.ignore) continue;
    const r = el.getBoundingRect().clone();
    if (el.type === 'tspan') {
      ctx.font = el.style.font || '12px sans-serif';
      ctx.textAlign = el.style.textAlign || 'left';
      ctx.textBaseline = el.style.textBaseline || 'alphabetic';
      const ink = ctx.measureText(String(el.style.text));
      const x = el.style.x || 0, y = el.style.y || 0;
      r.x = x - ink.actualBoundingBoxLeft;
      r.width = ink.actualBoundingBoxLeft + ink.actualBoundingBoxRight;
      r.y = y - ink.actualBoundingBoxAscent;
      r.height = ink.actualBoundingBoxAscent + ink.actualBoundingBoxDescent;
    }
    const m = el.getComputedTransform();
    if (m) r.applyTransform(m);
    out.push({text: el.style && el.style.text != null ? String(el.style.text) : null,
              stroke: el.style && typeof el.style.stroke === 'string' ? el.style.stroke.toUpperCase() : null,
              box: [r.x, r.y, r.x + r.width, r.y + r.height]});
  }
  const g = chart.getModel().getComponent('grid', 0).coordinateSystem.getRect();
  return {elements: out, grid: [g.x, g.y, g.x + g.width, g.y + g.height]};
}"""


def drawn_chart(browser, chart, tmp_path):  # noqa: F811
    """The chart's page after its animation, and the geometry of what it drew."""
    page, errors, _ = load(browser, chart.to_page(offline=True), tmp_path, cdn="fail")
    cid = chart_ids(page)[0]
    drawn_pixels(page, f"#{cid}")
    page.evaluate(f"{instance(cid)}.setOption({{animation: false}})")
    return page, cid, page.evaluate(GEOMETRY, cid), errors


def inside(box, area, slack=3.0):  # a stroke's box reaches half its width past the end
    return (
        box[0] >= area[0] - slack
        and box[1] >= area[1] - slack
        and box[2] <= area[2] + slack
        and box[3] <= area[3] + slack
    )


def overlapping(a, b, gap=1.0):
    return a[0] < b[2] + gap and b[0] < a[2] + gap and a[1] < b[3] + gap and b[1] < a[3] + gap


def telling_charts():
    """Charts from numbers that misdrew before: an estimate far beyond its placebos, intervals
    reaching past the estimates, a sensitivity grid up to 0.9."""
    rng = np.random.default_rng(3)
    x = np.linspace(0, 0.9, 41)
    bound = 0.448 - 0.9 * np.sqrt(np.outer(x, x / (1 - x)))
    return {
        "placebo_far": charts.placebo(rng.normal(0, 0.02, 19), 0.448, pvalue=0.05),
        "placebo_below": charts.placebo(rng.normal(0, 0.02, 19), -0.448, pvalue=0.05),
        "calibration_wide": charts.calibration(
            [0.40, 0.43, 0.45, 0.47, 0.50],
            [0.38, 0.44, 0.45, 0.49, 0.53],
            [0.29, 0.33, 0.36, 0.40, 0.44],
            [0.47, 0.55, 0.54, 0.58, 0.63],
        ),
        "sensitivity_wide": charts.sensitivity(
            x, x, bound, robustness_value=0.2, scenario=(0.1, 0.1, 0.338), value_name="Effect nearer zero"
        ),
    }


def gallery_and_telling():
    import sys

    sys.path.insert(0, str(ROOT / "tools"))
    from chart_gallery import gallery

    return {**gallery(), **telling_charts()}


@pytest.mark.parametrize("kind", ["placebo_far", "placebo_below"])
def test_observed_line_is_drawn_inside_the_axis(browser, tmp_path, kind):  # noqa: F811
    chart = telling_charts()[kind]
    page, cid, geo, errors = drawn_chart(browser, chart, tmp_path)
    lines = [e["box"] for e in geo["elements"] if e["stroke"] == charts.PALETTE[1] and e["text"] is None]
    assert lines, "the observed effect's line is not drawn"
    assert all(inside(box, geo["grid"]) for box in lines), (lines, geo["grid"])
    # ... at the observed value, on the axis' own scale.
    observed = chart.to_dict()["series"][1]["markLine"]["data"][0]["xAxis"]
    x, _ = page.evaluate(f"{instance(cid)}.convertToPixel({{seriesIndex: 1}}, [{observed}, 0])")
    assert any(box[0] - 2 <= x <= box[2] + 2 for box in lines)
    assert errors == []
    page.close()


def test_calibration_intervals_are_not_clipped(browser, tmp_path):  # noqa: F811
    page, _, geo, errors = drawn_chart(browser, telling_charts()["calibration_wide"], tmp_path)
    bands = [
        e["box"]
        for e in geo["elements"]
        if e["stroke"] == charts.PALETTE[2] and overlapping(e["box"], geo["grid"], gap=0)
    ]
    assert len(bands) == 5
    assert all(inside(box, geo["grid"]) for box in bands)
    assert errors == []
    page.close()


@pytest.mark.parametrize("kind", sorted(gallery_and_telling()))
def test_labels_do_not_overlap(browser, tmp_path, kind):  # noqa: F811
    page, _, geo, errors = drawn_chart(browser, gallery_and_telling()[kind], tmp_path)
    texts = [e for e in geo["elements"] if e["text"]]
    clashes = [
        (a["text"], b["text"])
        for i, a in enumerate(texts)
        for b in texts[i + 1 :]
        if overlapping(a["box"], b["box"], gap=2.0)
    ]  # closer than 2 px reads as touching
    assert clashes == []
    assert errors == []
    page.close()


@pytest.mark.parametrize("kind", ["sensitivity", "sensitivity_wide", "calibration_wide", "placebo_far"])
def test_value_axes_tick_evenly(browser, tmp_path, kind):  # noqa: F811
    page, cid, _, errors = drawn_chart(browser, gallery_and_telling()[kind], tmp_path)
    for axis in ("xAxis", "yAxis"):
        ticks = page.evaluate(
            f"{instance(cid)}.getModel().getComponent('{axis}', 0).axis.scale.getTicks().map(t => t.value)"
        )
        steps = np.diff(ticks)
        assert steps.size >= 2 and np.allclose(steps, steps[0], rtol=1e-6), (axis, ticks)
    assert errors == []
    page.close()


def test_sensitivity_legend_levels_are_round_and_apart_from_the_marker():
    option = telling_charts()["sensitivity_wide"].to_dict()
    levels = [float(s["name"].rsplit("= ", 1)[1]) for s in option["series"] if "= " in s["name"]]
    assert levels and all(abs(v * 10 - round(v * 10)) < 1e-9 for v in levels)  # 0.1 steps here
    marker = [s for s in option["series"] if s["name"] == "Chosen strengths"][0]
    assert marker["label"]["formatter"] == "0.338"


SCRIPT = "<img src=x onerror=\"window.__ran=(window.__ran||0)+1;document.title='changed'\">"
MARKUP = [SCRIPT, "<b>bold</b><iframe src=x></iframe>", "</script><i>x"]


def hostile_charts(text):
    """Every kind with ``text`` in every argument that reaches the chart as words."""
    rng = np.random.default_rng(2)
    x, y = np.linspace(0, 0.5, 12), np.linspace(0, 0.4, 10)
    return {
        "effect_distribution": charts.effect_distribution(
            rng.normal(1, 0.3, 200), average=1.0, interval=(0.9, 1.1), unit=text, title=text, label=text
        ),
        "importance": charts.importance([0.5, 0.3, 0.2], [text, text + "2", "c"], title=text, measure=text),
        "effect_by_feature": charts.effect_by_feature(
            [text, "b", "c"],
            [1, 2, 3],
            [0.5, 1.5, 2.5],
            [1.5, 2.5, 3.5],
            feature=text,
            counts=[10, 20, 30],
            forest=[1.1, 2.1, 2.9],
            unit=text,
            title=text,
            band=text + " band",
        ),
        "toc": charts.toc(
            np.linspace(0.05, 1, 20),
            np.linspace(0.4, 0, 20),
            np.linspace(0.2, -0.1, 20),
            np.linspace(0.6, 0.1, 20),
            estimate=0.2,
            stderr=0.05,
            target=text,
            unit=text,
            title=text,
        ),
        "calibration": charts.calibration(
            [0.5, 1, 1.5],
            [0.6, 1.1, 1.4],
            [0.3, 0.8, 1.1],
            [0.9, 1.4, 1.7],
            counts=[5, 6, 7],
            subtitle=text,
            unit=text,
            title=text,
        ),
        "placebo": charts.placebo(rng.normal(0, 0.1, 50), 1.0, pvalue=0.01, unit=text, title=text),
        "sensitivity": charts.sensitivity(
            x,
            y,
            1.0 - 4 * np.sqrt(np.outer(y, x)),
            robustness_value=0.2,
            scenario=(0.1, 0.1, 0.4),
            x_name=text,
            y_name=text,
            value_name=text,
            unit=text,
            title=text,
        ),
        "targeting": charts.targeting(
            np.linspace(0.1, 1, 10),
            np.linspace(0.2, 0.5, 10),
            np.linspace(0.1, 0.3, 10),
            np.linspace(0.3, 0.7, 10),
            cost=0.1,
            unit=text,
            band=text,
            title=text,
        ),
        "policy_tree": charts.policy_tree(
            [0, -1, -1],
            [0.5, 0, 0],
            [1, -1, -1],
            [2, -1, -1],
            [-1, 0, 1],
            [30, 12, 18],
            feature_names=[text],
            action_names=[text, text + "2"],
            title=text,
        ),
    }


SHOW_EVERY_TIP = """(cid) => {
  const chart = echarts.getInstanceByDom(document.getElementById(cid));
  let shown = 0;
  chart.getOption().series.forEach((s, i) => {
    const n = Math.max(1, Math.min((s.data || []).length, 4));
    for (let d = 0; d < n; d++) {
      chart.dispatchAction({type: 'showTip', seriesIndex: i, dataIndex: d});
      shown++;
    }
  });
  return shown;
}"""


@pytest.mark.parametrize("kind", KINDS)
def test_show_tip_on_every_series_keeps_hostile_text_as_text(browser, tmp_path, kind):  # noqa: F811
    for text in MARKUP:
        chart = hostile_charts(text)[kind]
        page, errors, _ = load(browser, chart.to_page(offline=True), tmp_path, cdn="fail")
        cid = chart_ids(page)[0]
        drawn_pixels(page, f"#{cid}")
        assert page.evaluate(SHOW_EVERY_TIP, cid) >= len(chart.to_dict()["series"])
        page.wait_for_timeout(100)  # an injected image fails to load, then its handler would run
        assert page.evaluate("window.__ran") is None
        assert no_injected_markup(page)
        assert page.title() == chart.title == text
        assert errors == []
        page.close()


def test_hostile_names_are_shown_as_text(browser, tmp_path):  # noqa: F811
    chart = charts.importance([0.4, 0.3, 0.2, 0.1, 0.05], HOSTILE)
    page, errors, _ = load(browser, chart.to_page(), tmp_path)
    cid = chart_ids(page)[0]
    drawn_pixels(page, f"#{cid}")
    shown = page.evaluate(f"{instance(cid)}.getOption().yAxis[0].data")
    assert shown == HOSTILE
    # The first bar's tooltip is drawn on the canvas and holds the name, character for character.
    page.evaluate(f"{instance(cid)}.dispatchAction({{type: 'showTip', seriesIndex: 0, dataIndex: 0}})")
    page.wait_for_function(
        f"{instance(cid)}.getZr().storage.getDisplayList(true)"
        f".filter(el => el.style && String(el.style.text || '')"
        f".includes({json.dumps(HOSTILE[0])})).length >= 2"
    )  # the axis label and the tooltip
    texts = [e["text"] for e in page.evaluate(GEOMETRY, cid)["elements"] if e["text"]]
    assert not [t for t in texts if "&lt;" in t or "&amp;" in t]  # no entities shown in place of the name
    assert no_injected_markup(page) and errors == []
    page.close()


def test_chart_says_so_when_the_cdn_fails(browser, tmp_path):  # noqa: F811
    chart = every_chart()["toc"]
    page, _, requests = load(browser, chart.to_html(), tmp_path, cdn="fail")
    cid = chart_ids(page)[0]
    page.wait_for_function(
        f"document.getElementById('{cid}-status').textContent.includes('could not be drawn')", timeout=10000
    )
    assert "offline=True" in page.inner_text(f"#{cid}")
    assert page.evaluate(f"document.querySelectorAll('#{cid} canvas').length") == 0
    assert len(requests) == 1
    page.close()


def test_chart_says_so_when_the_cdn_never_answers(browser, tmp_path):  # noqa: F811
    page = browser.new_page()
    if not hasattr(page, "clock"):
        page.close()
        pytest.skip("this Playwright has no controllable clock")
    page.close()
    chart = every_chart()["placebo"]
    html = chart.to_html()
    page = browser.new_page()
    page.clock.install()
    page.route("**/*", lambda r: r.continue_() if r.request.url.startswith("file://") else None)
    path = tmp_path / "hang.html"
    path.write_text(html, encoding="utf-8")
    page.goto(path.as_uri(), wait_until="domcontentloaded")
    cid = chart_ids(page)[0]
    assert "Loading" in page.inner_text(f"#{cid}")
    page.clock.fast_forward((charts._chart.LOAD_TIMEOUT_S + 1) * 1000)
    assert "still waiting" in page.inner_text(f"#{cid}")
    page.close()


@pytest.mark.parametrize("kind", KINDS)
def test_screenshots(browser, tmp_path, kind):  # noqa: F811
    """One picture per kind from the docs' gallery; ORVANTA_UPDATE_SCREENSHOTS=1 refreshes docs/images."""
    import os
    import sys

    sys.path.insert(0, str(ROOT / "tools"))
    from chart_gallery import gallery

    chart = gallery()[kind]
    page, errors, _ = load(browser, chart.to_page(offline=True), tmp_path, cdn="fail")
    page.set_viewport_size({"width": 1000, "height": chart.height + 40})
    cid = chart_ids(page)[0]
    page.evaluate(f"echarts.getInstanceByDom(document.getElementById('{cid}')).resize()")
    assert drawn_pixels(page, f"#{cid}") > 500 and errors == []
    update = os.environ.get("ORVANTA_UPDATE_SCREENSHOTS") == "1"
    target = ROOT / "docs" / "images" if update else tmp_path
    page.locator(f"#{cid}").screenshot(path=str(target / f"chart_{kind}.png"))
    page.close()
