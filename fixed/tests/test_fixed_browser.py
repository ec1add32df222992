"""The fixed module's charts drawn by a real browser: its preview pages and HTML fragments."""

import os
import pathlib

import numpy as np
import pytest
from browser_harness import ECHARTS, browser, drawn_pixels, open_page, wait_for_error  # noqa: F401  (fixture)
from fixed_support import make_data

import _orvanta

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOSTILE = ["</script><b>x", "<!-- y", "a\u2028b", "plain"]

pytestmark = pytest.mark.slow  # a browser session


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
        names = page.evaluate(
            "echarts.getInstanceByDom(document.getElementById('chart')).getOption().series[0].data.map(d => d.name)"
        )
        assert names == ["Treatment", "Outcome"] + HOSTILE
    assert errors == []
    page.close()


GRAPH_OPTION = "echarts.getInstanceByDom(document.querySelector('{}')).getOption().series[0]"
CLASHING_NAMES = {
    "repeated": ["a", "a", "b"],
    "treatment": ["Treatment", "x"],
    "outcome": ["Outcome", "x"],
    "empty": ["", ""],
}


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
