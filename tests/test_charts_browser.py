"""orvanta's charts drawn by Chromium: notebook fragments, saved pages and bare options, online and offline."""
from __future__ import annotations

import itertools
import pathlib
import time

import pytest

from orvanta import charts
from test_browser import CDN, ECHARTS, browser, drawn_pixels  # noqa: F401  (fixture)
from test_charts import HOSTILE, every_chart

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
                return r.fulfill(status=200, body=ECHARTS.read_bytes(), headers={
                    "Content-Type": "application/javascript", "Access-Control-Allow-Origin": "*"})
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
    library = (charts._chart._inline_library() if offline else
               f"<script src='{CDN}' integrity='{charts.INTEGRITY}' crossorigin='anonymous'></script>")
    html = (f"<!DOCTYPE html><meta charset='utf-8'>{library}<div id='c' style='width:900px;height:480px'></div>"
            f"<script>echarts.init(document.getElementById('c')).setOption({option});</script>")
    page, errors, requests = load(browser, html, tmp_path, cdn="fail" if offline else "serve")
    assert drawn_pixels(page, "#c") > 500
    assert errors == [] and len(requests) == (0 if offline else 1)
    assert no_injected_markup(page)
    page.close()


def test_hostile_names_are_shown_as_text(browser, tmp_path):  # noqa: F811
    chart = charts.importance([0.4, 0.3, 0.2, 0.1, 0.05], HOSTILE)
    page, errors, _ = load(browser, chart.to_page(), tmp_path)
    cid = chart_ids(page)[0]
    drawn_pixels(page, f"#{cid}")
    shown = page.evaluate(f"echarts.getInstanceByDom(document.getElementById('{cid}')).getOption().yAxis[0].data")
    assert shown == HOSTILE
    # Hover the first bar: the tooltip holds the hostile name as text, not markup.
    box = page.locator(f"#{cid} canvas").bounding_box()
    x, y = page.evaluate(f"echarts.getInstanceByDom(document.getElementById('{cid}'))"
                         ".convertToPixel({seriesIndex: 0}, [0.2, 0])")
    # A pointer that arrives while the bars still grow in finds nothing under
    # it, and the tooltip waits for the next move: nudge it until the tooltip
    # holds the name (a busy machine animates slowly), then read it.
    texts = f"[...document.querySelectorAll('#{cid} div')].map(d => d.textContent).join('|')"
    deadline = time.monotonic() + 60
    for k in itertools.count():
        page.mouse.move(box["x"] + x + k % 2, box["y"] + y)
        if HOSTILE[0] in page.evaluate(texts) or time.monotonic() > deadline:
            break
        page.wait_for_timeout(200)
    tip = page.evaluate(texts)
    assert HOSTILE[0] in tip
    assert no_injected_markup(page) and errors == []
    page.close()


def test_chart_says_so_when_the_cdn_fails(browser, tmp_path):  # noqa: F811
    chart = every_chart()["toc"]
    page, _, requests = load(browser, chart.to_html(), tmp_path, cdn="fail")
    cid = chart_ids(page)[0]
    page.wait_for_function(f"document.getElementById('{cid}-status').textContent.includes('could not be drawn')",
                           timeout=10000)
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
