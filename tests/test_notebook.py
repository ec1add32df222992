"""The orvanta example notebooks run headless, and their charts draw in Chromium. The fixed
module's notebook is in fixed/tests/test_fixed_notebook.py."""
import os
import pathlib

import pytest

from browser_harness import browser, drawn_pixels, open_page  # noqa: F401  (fixture)

ROOT = pathlib.Path(__file__).resolve().parents[1]
REQUIRED = os.environ.get("ORVANTA_NOTEBOOK_REQUIRED") == "1"


def execute(name, tmp_path):
    if not REQUIRED:
        pytest.importorskip("nbclient")
    import nbformat
    from nbclient import NotebookClient
    from nbconvert import HTMLExporter

    nb = nbformat.read(ROOT / "examples" / name, as_version=4)
    NotebookClient(nb, timeout=300, startup_timeout=300, kernel_name="python3",
                   resources={"metadata": {"path": str(tmp_path)}}).execute()
    outputs = [o for c in nb.cells if c.cell_type == "code" for o in c.outputs]
    assert [o for o in outputs if o.get("output_type") == "error"] == []
    text = "".join(o.get("text", "") + o.get("data", {}).get("text/plain", "") for o in outputs)
    html, _ = HTMLExporter().from_notebook_node(nb)
    return text, html


def assert_orvanta_charts_draw(browser, html, tmp_path, count):  # noqa: F811
    page, _errors = open_page(browser, html, tmp_path)
    ids = page.evaluate("[...document.querySelectorAll('div.orvanta-chart')].map(d => d.id)")
    assert len(ids) == count
    for cid in ids:
        page.locator(f"#{cid}").scroll_into_view_if_needed()
        assert drawn_pixels(page, f"#{cid}") > 500
    page.close()


@pytest.mark.slow
def test_orvanta_notebook_executes_and_draws(browser, tmp_path):  # noqa: F811
    if not REQUIRED:
        pytest.importorskip("orvanta._engine")
    text, html = execute("causal_forest.ipynb", tmp_path)
    assert "true average effect" in text and "AverageEffect(target=all" in text
    assert_orvanta_charts_draw(browser, html, tmp_path, 2)


@pytest.mark.slow
def test_policy_notebook_executes_and_draws(browser, tmp_path):  # noqa: F811
    if not REQUIRED:
        pytest.importorskip("orvanta._engine")
    # Run beside the notebook: it reads the data generator from ../bench.
    text, html = execute("policy.ipynb", ROOT / "examples")
    assert "Gain over sending no coupons" in text and "policy - baseline" in text
    assert_orvanta_charts_draw(browser, html, tmp_path, 2)
