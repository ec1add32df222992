"""Charts drawn by a real browser: Chromium through Playwright, ECharts served locally."""
import os
import pathlib
import shutil

import numpy as np
import pytest

import _orvanta
from conftest import make_data

ROOT = pathlib.Path(__file__).resolve().parents[1]
ECHARTS = ROOT / "third_party" / "echarts-5.4.3" / "echarts.min.js"  # the vendored copy
CDN = "https://cdn.jsdelivr.net/npm/echarts@5.4.3/dist/echarts.min.js"
HOSTILE = ["</script><b>x", "<!-- y", "a\u2028b", "plain"]

pytestmark = pytest.mark.slow  # a browser session


def _missing():
    if shutil.which("chromium") is None:
        return "Debian's chromium is not installed"
    if not ECHARTS.is_file():
        return f"the ECharts script is not at {ECHARTS}"
    try:
        import playwright.sync_api  # noqa: F401
    except ImportError:
        return "playwright is not installed"
    return None


@pytest.fixture(scope="module")
def browser():
    reason = _missing()
    if reason:
        if os.environ.get("CI") == "true":
            pytest.fail(f"browser tests cannot run under CI: {reason}")
        pytest.skip(reason)
    from playwright.sync_api import sync_playwright
    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=shutil.which("chromium"), args=["--no-sandbox"])
        yield b
        b.close()


def open_page(browser, html, tmp_path, body=None):
    """Loads html from a file; only the ECharts URL is answered, from the local copy."""
    script = ECHARTS.read_bytes() if body is None else body
    page = browser.new_page(viewport={"width": 1000, "height": 800})
    page.set_default_timeout(120000)  # a busy machine is slow, not broken
    errors = []
    page.on("console", lambda m: errors.append(m.text) if m.type == "error" else None)
    page.on("pageerror", lambda e: errors.append(str(e)))

    def route(r):
        if r.request.url.startswith("file://"):
            r.continue_()
        elif r.request.url == CDN:
            r.fulfill(status=200, body=script, headers={
                "Content-Type": "application/javascript", "Access-Control-Allow-Origin": "*"})
        else:
            r.abort()

    page.route("**/*", route)
    path = tmp_path / f"page{len(list(tmp_path.iterdir()))}.html"
    path.write_text(html, encoding="utf-8")
    page.goto(path.as_uri())
    return page, errors


DRAWN = """(el) => {
    const canvas = el.querySelector('canvas');
    if (!canvas) return 0;
    const ctx = canvas.getContext('2d');
    const d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4)
        if (d[i] !== d[0] || d[i + 1] !== d[1] || d[i + 2] !== d[2]) n++;
    return n;
}"""


def drawn_pixels(page, selector, enough=500):
    """Pixels that differ from the corner's, once more than `enough` are drawn.

    Waits for the drawing instead of for a fixed time, so that a busy machine
    makes the test slower, not wrong; a chart that never draws fails after a
    minute."""
    from playwright.sync_api import TimeoutError as Timeout
    try:
        page.wait_for_function(f"(el => el !== null && ({DRAWN})(el) > {enough})(document.querySelector({selector!r}))",
                               timeout=60000, polling=100)
    except Timeout:
        pass  # the count below fails the caller's assertion with its figure
    return page.eval_on_selector(selector, DRAWN)


def wait_for_error(page, errors, text):
    """Waits up to a minute for a console error holding `text`."""
    for _ in range(600):
        if any(text in e for e in errors):
            return True
        page.wait_for_timeout(100)
    return False


@pytest.fixture(scope="module")
def model():
    X, t, y = make_data(600, 4)
    return _orvanta.create_model(X, t, y, feature_names=HOSTILE), X


def sources(model):
    m, X = model
    r = m.estimate_effects(X)
    return {"graph": (m, "graph"), "effect_dist": (r, "effect_dist"), "importance": (r, "importance")}


def page_html(obj, kind, monkeypatch, tmp_path):
    import tempfile
    import webbrowser
    made = []
    real = tempfile.mkstemp
    monkeypatch.setattr(tempfile, "mkstemp", lambda *a: made.append(real(*a, dir=tmp_path)) or made[-1])
    monkeypatch.setattr(webbrowser, "open", lambda url: True)
    obj.preview(kind)
    return pathlib.Path(made[-1][1]).read_text(encoding="utf-8")


@pytest.mark.parametrize("kind", ["graph", "effect_dist", "importance"])
def test_preview_page_draws(browser, model, kind, tmp_path, monkeypatch):
    obj, arg = sources(model)[kind]
    shots = tmp_path / "shots"
    shots.mkdir()
    page, errors = open_page(browser, page_html(obj, arg, monkeypatch, shots), tmp_path)
    assert drawn_pixels(page, "#chart") > 500
    assert page.evaluate("document.querySelectorAll('b').length") == 0
    if kind == "importance":
        labels = page.evaluate("echarts.getInstanceByDom(document.getElementById('chart')).getOption().yAxis[0].data")
        assert labels == HOSTILE
    if kind == "graph":
        names = page.evaluate("echarts.getInstanceByDom(document.getElementById('chart')).getOption().series[0].data.map(d => d.name)")
        assert names == ["Treatment", "Outcome"] + HOSTILE
    assert errors == []
    page.close()


GRAPH_OPTION = "echarts.getInstanceByDom(document.querySelector('{}')).getOption().series[0]"
CLASHING_NAMES = {"repeated": ["a", "a", "b"], "treatment": ["Treatment", "x"], "outcome": ["Outcome", "x"],
                  "empty": ["", ""]}


def graph_model(names):
    X, t, y = make_data(300, len(names))
    return _orvanta.create_model(X, t, y, feature_names=names)


def assert_graph_drawn(page, selector, names):
    """Names stay the labels; every feature's node points at Treatment and Outcome."""
    assert drawn_pixels(page, selector) > 500
    series = GRAPH_OPTION.format(selector)
    assert page.evaluate(f"{series}.data.map(d => d.name)") == ["Treatment", "Outcome"] + names
    edges = page.evaluate(f"{series}.links.map(l => [Number(l.source), Number(l.target)])")
    assert sorted(edges) == sorted([[0, 1]] + [[i + 2, j] for i in range(len(names)) for j in (0, 1)])


@pytest.mark.parametrize("case", list(CLASHING_NAMES))
def test_graph_page_draws_names_that_are_not_unique(browser, case, tmp_path, monkeypatch):
    names = CLASHING_NAMES[case]
    page, errors = open_page(browser, page_html(graph_model(names), "graph", monkeypatch, tmp_path), tmp_path)
    assert_graph_drawn(page, "#chart", names)
    assert errors == []
    page.close()


def test_graph_fragments_draw_names_that_are_not_unique(browser, tmp_path):
    import re
    fragments = [graph_model(names).to_html() for names in CLASHING_NAMES.values()]
    ids = [re.search(r'id="(causal-plot-[0-9a-f]+)"', f).group(1) for f in fragments]
    if len(set(ids)) < len(ids):
        pytest.skip("two fragments were made in the same clock tick")
    html = "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>" + "".join(fragments) + "</body></html>"
    page, errors = open_page(browser, html, tmp_path)
    for fid, names in zip(ids, CLASHING_NAMES.values()):
        assert_graph_drawn(page, f"#{fid}", names)
    assert errors == []
    page.close()


@pytest.mark.parametrize("kind", ["graph", "effect_dist", "importance"])
def test_screenshots(browser, kind, tmp_path, monkeypatch):
    """One picture per kind; ORVANTA_UPDATE_SCREENSHOTS=1 refreshes those in docs/images."""
    rng = np.random.default_rng(7)
    X = rng.uniform(size=(3000, 4))
    t = (rng.uniform(size=3000) < 1 / (1 + np.exp(-2 * (X[:, 0] - 0.5)))).astype(float)
    y = X[:, 0] + X[:, 1] + t * (1 + 2 * (X[:, 0] > 0.5)) + rng.normal(scale=0.3, size=3000)
    m = _orvanta.create_model(X, t, y, feature_names=["age", "income", "tenure", "visits"])
    obj, arg = sources((m, X))[kind]
    page, errors = open_page(browser, page_html(obj, arg, monkeypatch, tmp_path), tmp_path)
    assert drawn_pixels(page, "#chart") > 500 and errors == []
    page.wait_for_timeout(1500)  # a picture of the chart after its entry animation
    target = ROOT / "docs" / "images" if os.environ.get("ORVANTA_UPDATE_SCREENSHOTS") == "1" else tmp_path
    page.screenshot(path=str(target / f"{kind}.png"))
    page.close()


@pytest.mark.parametrize("kind", ["graph", "effect_dist", "importance"])
def test_two_fragments_share_one_load(browser, model, kind, tmp_path):
    obj, arg = sources(model)[kind]
    first = obj.to_html(arg)
    second = obj.to_html(arg)
    import re
    ids = [re.search(r'id="(causal-plot-[0-9a-f]+)"', f).group(1) for f in (first, second)]
    if ids[0] == ids[1]:
        pytest.skip("both fragments were made in the same clock tick")
    html = "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>" + first + second + "</body></html>"
    page, errors = open_page(browser, html, tmp_path)
    for fid in ids:
        assert drawn_pixels(page, f"#{fid}") > 500
    assert page.evaluate("document.querySelectorAll('script[src]').length") == 1
    assert page.evaluate("window._echartsLoading === true && window._echartsLoaded === true")
    assert page.evaluate("document.querySelectorAll('b').length") == 0
    assert errors == []
    page.close()


def test_tampered_script_is_refused(browser, model, tmp_path, monkeypatch):
    obj, arg = sources(model)["importance"]
    tampered = ECHARTS.read_bytes() + b"\n/* changed */"
    for html in (obj.to_html(arg), page_html(obj, arg, monkeypatch, tmp_path)):
        page, errors = open_page(browser, html, tmp_path, body=tampered)
        assert wait_for_error(page, errors, "integrity"), errors
        assert page.evaluate("typeof echarts") == "undefined"
        page.close()
