"""The fixed module's example notebook runs headless, and its charts draw in Chromium."""

import pytest
from browser_harness import browser, drawn_pixels, open_page  # noqa: F401  (fixture)
from test_notebook import execute


@pytest.mark.slow
def test_fixed_module_notebook_executes_and_draws(browser, tmp_path):  # noqa: F811
    text, html = execute("fixed_module.ipynb", tmp_path)
    assert "Average Treatment Effect" in text and "Placebo effect" in text
    ids = [line.split('"')[1] for line in html.splitlines() if line.startswith('<div id="causal-plot-')]
    assert len(ids) == 3
    page, _errors = open_page(browser, html, tmp_path)  # the page's own assets are not served
    for fid in ids:
        assert drawn_pixels(page, f"#{fid}") > 500
    page.close()
