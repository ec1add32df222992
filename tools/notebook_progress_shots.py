"""Pictures of a notebook cell during and after a verbose fit: the progress display as a reader sees it.

Run from the repository after `make venv` and a build: `.venv/bin/python tools/notebook_progress_shots.py OUT`.
It executes a one-cell notebook with nbclient, keeping each update of the cell's display as
it arrives, exports the finished notebook to HTML with nbconvert, and a copy whose display
holds an update from the middle of the fit, and photographs both with Debian's chromium
(headless). Writes OUT/notebook_progress_during.png and OUT/notebook_progress_after.png.
"""

from __future__ import annotations

import copy
import pathlib
import subprocess
import sys
import tempfile

FIT = """\
import numpy as np
import orvanta

rng = np.random.default_rng(0)
n = 100_000
X = rng.uniform(size=(n, 6))
T = rng.uniform(size=n) < 0.3 + 0.4 * X[:, 0]
y = X[:, 0] + T * (X[:, 1] > 0.5) + rng.normal(size=n)
est = orvanta.CausalForest(n_estimators=3000, random_state=0, verbose=1).fit(X, T, y)
"""


def run(folder: pathlib.Path) -> tuple:
    """The executed notebook and the display data of every update the cell received, in order."""
    import nbformat
    from nbclient import NotebookClient

    updates = []

    class Recording(NotebookClient):
        def _update_display_id(self, display_id, msg):  # type: ignore[override]
            updates.append(copy.deepcopy(msg["content"]["data"]))
            super()._update_display_id(display_id, msg)

    nb = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(FIT)])
    nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    Recording(nb, timeout=600, kernel_name="python3", resources={"metadata": {"path": str(folder)}}).execute()
    return nb, updates


def shoot(html: str, folder: pathlib.Path, png: pathlib.Path) -> None:
    page = folder / (png.stem + ".html")
    page.write_text(html, encoding="utf-8")
    subprocess.run(
        [
            "chromium",
            "--headless",
            "--no-sandbox",
            "--hide-scrollbars",
            f"--screenshot={png}",
            "--window-size=1280,900",
            page.as_uri(),
        ],
        check=True,
        capture_output=True,
    )


def main(out: pathlib.Path) -> None:
    from nbconvert import HTMLExporter

    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        nb, updates = run(folder)
        outputs = nb.cells[0].outputs
        print(f"{len(outputs)} output(s) saved in the cell; {len(updates)} updates of its display")
        exporter = HTMLExporter()
        shoot(exporter.from_notebook_node(nb)[0], folder, out / "notebook_progress_after.png")
        # During: the same cell as it stood mid-fit, in the causal forest's stage with the time left.
        during = [u for u in updates if "left" in u.get("text/plain", "")] or updates
        mid = copy.deepcopy(nb)
        mid.cells[0].outputs[0]["data"] = during[len(during) // 2]
        mid.cells[0].execution_count = None
        shoot(exporter.from_notebook_node(mid)[0], folder, out / "notebook_progress_during.png")
        print(during[len(during) // 2]["text/plain"])


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/shots"))
