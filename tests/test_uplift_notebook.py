"""The uplift notebook runs headless on orvanta.CausalForest and its charts draw in Chromium."""

from __future__ import annotations

import os
import pathlib

import pytest
from browser_harness import browser, drawn_pixels, open_page  # noqa: F401  (fixture)

ROOT = pathlib.Path(__file__).resolve().parents[1]
REQUIRED = os.environ.get("ORVANTA_NOTEBOOK_REQUIRED") == "1"
CHARTS = 7


def execute(folder):
    import nbformat
    from nbclient import NotebookClient

    nb = nbformat.read(ROOT / "examples" / "uplift.ipynb", as_version=4)
    # Run in a folder of its own: the notebook needs nothing beside it.
    NotebookClient(nb, timeout=900, kernel_name="python3", resources={"metadata": {"path": str(folder)}}).execute()
    return nb


@pytest.mark.slow
def test_uplift_notebook_executes_and_draws(browser, tmp_path):  # noqa: F811
    if not REQUIRED:
        pytest.importorskip("nbclient")
        pytest.importorskip("orvanta._engine")
    from nbconvert import HTMLExporter

    nb = execute(tmp_path)
    outputs = [o for c in nb.cells if c.cell_type == "code" for o in c.outputs]
    errors = [o for o in outputs if o.get("output_type") == "error"]
    assert errors == []
    text = "".join(o.get("text", "") for o in outputs)
    assert "Fixed forest's average effect" in text and "True average effect" in text
    tables = "".join(o.get("data", {}).get("text/html", "") for o in outputs)
    assert tables.count('class="orvanta-chart"') == CHARTS
    html, _ = HTMLExporter().from_notebook_node(nb)
    page, page_errors = open_page(browser, html, tmp_path)
    ids = page.evaluate("[...document.querySelectorAll('div.orvanta-chart')].map(d => d.id)")
    assert len(ids) == CHARTS
    for cid in ids:
        page.locator(f"#{cid}").scroll_into_view_if_needed()
        assert drawn_pixels(page, f"#{cid}") > 500
    page.close()
    if os.environ.get("ORVANTA_UPDATE_NOTEBOOK") == "1":
        import nbformat

        nbformat.write(nb, ROOT / "examples" / "uplift.ipynb")
