"""MkDocs hooks: README sections included by heading, chart placeholders filled, ECharts served from the site."""
from __future__ import annotations

import pathlib
import posixpath
import re
import shutil

ROOT = pathlib.Path(__file__).resolve().parents[1]
INCLUDE = re.compile(r'\{\{\s*readme\("([^"]+)"\)\s*\}\}')
PLACEHOLDER = re.compile(r'<div data-orvanta-chart="([a-z_]+)"></div>')
SCRIPT_DIR = "assets/echarts"


def readme_section(heading: str, depth: int) -> str:
    """The body of README.md's '## heading' section, its headings one level down and its
    docs/ links made relative to a page ``depth`` folders deep."""
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    try:
        start = lines.index(f"## {heading}") + 1
    except ValueError:
        raise ValueError(f"README.md has no section '## {heading}'") from None
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    body = "\n".join(lines[start:end])
    body = re.sub(r"^(#{3,5}) ", lambda m: "#" + m.group(1) + " ", body, flags=re.M)
    return body.replace("](docs/", "](" + "../" * depth)


def on_page_markdown(markdown, page, config, files):
    depth = page.file.src_uri.count("/")
    return INCLUDE.sub(lambda m: readme_section(m.group(1), depth), markdown)


def _gallery():
    # Built once per build: the charts of the user guide, from small fixed data.
    import numpy as np
    from orvanta import charts

    rng = np.random.default_rng(7)
    tau = np.concatenate([rng.normal(6.0, 2.0, 1500), rng.normal(15.0, 3.0, 700)])
    q = np.arange(1, 101) / 100
    curve = 5.0 * (1 - q) ** 1.5
    x = np.linspace(0, 0.4, 41)
    bound = 9.2 - 60.0 * np.sqrt(np.outer(x, x / (1 - x)))
    names = ["past_spend", "visits", "tenure_years", "age", "email_open_rate", "region", "discount_seeker",
             "days_since_last"]
    return {
        "effect_distribution": charts.effect_distribution(tau, average=9.1, interval=(8.6, 9.6), unit="currency units"),
        "importance": charts.importance([0.08, 0.05, 0.03, 0.02, 0.25, 0.01, 0.41, 0.15], names),
        "effect_by_feature": charts.effect_by_feature(
            ["0 to 0.1", "0.1 to 0.2", "0.2 to 0.3", "0.3 to 0.45", "0.45 to 0.9"], [6.0, 7.1, 8.4, 9.6, 11.8],
            [5.1, 6.3, 7.4, 8.5, 10.2], [6.9, 7.9, 9.4, 10.7, 13.4], feature="email_open_rate",
            counts=[410, 400, 405, 395, 390], forest=[6.3, 7.3, 8.3, 9.4, 11.2]),
        "toc": charts.toc(q, curve, curve - 0.8 * np.sqrt(q[::-1] + 0.1), curve + 0.8 * np.sqrt(q[::-1] + 0.1),
                          estimate=1.9, stderr=0.3),
        "calibration": charts.calibration([4.1, 6.5, 8.9, 12.0, 16.2], [4.5, 6.1, 9.4, 11.6, 16.9],
                                          [3.2, 4.9, 8.1, 10.1, 15.0], [5.8, 7.3, 10.7, 13.1, 18.8],
                                          subtitle="calibration test: mean prediction 1.01, differential 0.97"),
        "placebo": charts.placebo(rng.normal(0, 0.4, 40), 9.1, pvalue=1 / 41),
        "sensitivity": charts.sensitivity(x, x, bound, robustness_value=0.133, scenario=(0.05, 0.05, 6.1),
                                          value_name="Effect nearer zero"),
    }


_charts = {}


def on_post_page(output, page, config):
    if PLACEHOLDER.search(output):
        if not _charts:
            _charts.update(_gallery())
        output = PLACEHOLDER.sub(lambda m: _charts[m.group(1)].to_html(offline=False), output)
    if 'class="orvanta-chart"' in output:
        # Charts on this page find ECharts already loaded from the site and never ask the CDN.
        depth = posixpath.normpath(page.url or ".").count("/") + (1 if page.url else 0)
        src = "../" * depth + SCRIPT_DIR + "/echarts.min.js"
        output = output.replace("<head>", f'<head>\n<script src="{src}"></script>', 1)
    return output


def on_post_build(config):
    from orvanta.charts._assets import offline_script_path

    script = offline_script_path()  # raises, naming how to get it, when there is none
    target = pathlib.Path(config["site_dir"]) / SCRIPT_DIR
    target.mkdir(parents=True, exist_ok=True)
    for name in ("echarts.min.js", "LICENSE", "NOTICE"):
        shutil.copyfile(script.parent / name, target / name)
