"""The built documentation site: a page of charts draws in Chromium with no network at all."""
from __future__ import annotations

import os
import pathlib

import pytest

from test_browser import browser, drawn_pixels  # noqa: F401  (fixture)

ROOT = pathlib.Path(__file__).resolve().parents[1]
SITE = pathlib.Path(os.environ.get("ORVANTA_DOCS_SITE", ROOT / "build" / "site")).resolve()


@pytest.mark.slow
@pytest.mark.parametrize("where", ["guide/charts", "notebooks/uplift"])
def test_chart_page_draws_offline(browser, where):  # noqa: F811
    page_file = SITE / where / "index.html"
    if not page_file.is_file():
        if os.environ.get("ORVANTA_DOCS_REQUIRED") == "1":
            pytest.fail(f"the documentation site was not built at {SITE} (make docs)")
        pytest.skip("the documentation site is not built (make docs)")
    page = browser.new_page(viewport={"width": 1200, "height": 900})
    errors, remote = [], []
    page.on("console", lambda m: errors.append(m.text) if m.type == "error" else None)
    page.on("pageerror", lambda e: errors.append(str(e)))

    def route(r):
        if r.request.url.startswith("file://"):
            return r.continue_()
        remote.append(r.request.url)
        r.abort()

    page.route("**/*", route)
    page.goto(page_file.as_uri())
    ids = page.evaluate("[...document.querySelectorAll('div.orvanta-chart')].map(d => d.id)")
    assert len(ids) == 7
    for cid in ids:
        page.locator(f"#{cid}").scroll_into_view_if_needed()
        assert drawn_pixels(page, f"#{cid}") > 500
    assert not [u for u in remote if "echarts" in u]
    assert errors == []
    page.close()
