"""The example notebook runs headless, and its three charts draw in Chromium."""
import os
import pathlib

import pytest

from test_browser import browser, drawn_pixels, open_page  # noqa: F401  (fixture)

ROOT = pathlib.Path(__file__).resolve().parents[1]
REQUIRED = os.environ.get("ORVANTA_NOTEBOOK_REQUIRED") == "1"


@pytest.mark.slow
def test_notebook_executes_and_draws(browser, tmp_path):  # noqa: F811
    if not REQUIRED:
        pytest.importorskip("nbclient")
    import nbformat
    from nbclient import NotebookClient
    from nbconvert import HTMLExporter

    nb = nbformat.read(ROOT / "examples" / "causal_forest.ipynb", as_version=4)
    NotebookClient(nb, timeout=300, startup_timeout=300, kernel_name="python3", resources={"metadata": {"path": str(tmp_path)}}).execute()
    text = "".join(o.get("text", "") for c in nb.cells if c.cell_type == "code" for o in c.outputs)
    assert "Average Treatment Effect" in text and "Placebo effect" in text
    html, _ = HTMLExporter().from_notebook_node(nb)
    ids = [line.split('"')[1] for line in html.splitlines() if line.startswith('<div id="causal-plot-')]
    assert len(ids) == 3
    page, _errors = open_page(browser, html, tmp_path)  # the page's own assets are not served
    for fid in ids:
        assert drawn_pixels(page, f"#{fid}") > 500
    page.close()
