"""The orvanta example notebooks run headless, and their charts draw in Chromium. The fixed
module's notebook is in fixed/tests/test_fixed_notebook.py."""

import os
import pathlib

import pytest
from browser_harness import browser, drawn_pixels, open_page  # noqa: F401  (fixture)

ROOT = pathlib.Path(__file__).resolve().parents[1]
REQUIRED = os.environ.get("ORVANTA_NOTEBOOK_REQUIRED") == "1"


def run(nb, tmp_path):
    """Execute ``nb`` in place in a fresh kernel started in ``tmp_path``."""
    from nbclient import NotebookClient

    NotebookClient(
        nb, timeout=300, startup_timeout=300, kernel_name="python3", resources={"metadata": {"path": str(tmp_path)}}
    ).execute()


def execute(name, tmp_path):
    if not REQUIRED:
        pytest.importorskip("nbclient")
    import nbformat
    from nbconvert import HTMLExporter

    nb = nbformat.read(ROOT / "examples" / name, as_version=4)
    run(nb, tmp_path)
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
    text, html = execute("policy.ipynb", tmp_path)  # a folder with nothing beside it
    assert "Gain over sending no coupons" in text and "policy - baseline" in text
    assert_orvanta_charts_draw(browser, html, tmp_path, 2)


VERBOSE_FIT = """\
import numpy as np
import orvanta

rng = np.random.default_rng(0)
X = rng.uniform(size=(600, 4))
T = rng.uniform(size=600) < 0.5
y = X[:, 0] + T * X[:, 1] + rng.normal(size=600)
est = orvanta.CausalForest(n_estimators=40, random_state=0, verbose=1).fit(X, T, y)
"""


@pytest.mark.slow
def test_verbose_fit_in_a_notebook_leaves_one_output(tmp_path):
    if not REQUIRED:
        pytest.importorskip("nbclient")
        pytest.importorskip("orvanta._engine")
    import nbformat

    nb = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(VERBOSE_FIT)])
    run(nb, tmp_path)
    outputs = nb.cells[0].outputs
    # One display, updated in place: no stderr stream of redraws (the kernel would save each).
    assert [o.output_type for o in outputs] == ["display_data"], outputs
    if "application/vnd.jupyter.widget-view+json" in outputs[0].data:
        return  # tqdm's notebook bar, where tqdm and ipywidgets are installed: its state lives in the widget
    lines = outputs[0].data["text/plain"].splitlines()
    # The two nuisance forests grow in one engine call: both their trees, then each one's pass.
    assert [line.rsplit(": ", 1)[0] for line in lines] == [
        "outcome model",
        "treatment model",
        "outcome model: out-of-bag pass",
        "treatment model: out-of-bag pass",
        "causal forest",
        "causal forest: out-of-bag pass",
    ]
    assert all(" of " in line and "|" + "#" * 20 + "|" in line for line in lines), lines
    assert 'class="orvanta-progress"' in outputs[0].data["text/html"]
