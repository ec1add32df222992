"""MkDocs hooks: README and CONTRIBUTING sections included by heading, chart placeholders filled, ECharts served from the site."""

from __future__ import annotations

import pathlib
import posixpath
import re
import shutil
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
INCLUDE = re.compile(r'\{\{\s*(readme|contributing)\("([^"]+)"\)\s*\}\}')
# The repository's files a page may include sections of, by the name of the include.
SOURCES = {"readme": "README.md", "contributing": "CONTRIBUTING.md"}
PLACEHOLDER = re.compile(r'<div data-orvanta-chart="([a-z_]+)"></div>')
SCRIPT_DIR = "assets/echarts"


def readme_section(heading: str, depth: int, source: str = "README.md") -> str:
    """The body of ``source``'s section (README.md by default) titled ``heading`` (at any level from ``##`` down), its
    headings one level down and its docs/ links made relative to a page ``depth`` folders deep."""
    lines = (ROOT / source).read_text(encoding="utf-8").splitlines()
    level = next(
        (
            len(line) - len(line.lstrip("#"))
            for line in lines
            if line.lstrip("#") == f" {heading}" and line.startswith("##")
        ),
        None,
    )
    if level is None:
        raise ValueError(f"{source} has no section titled '{heading}'")
    start = lines.index("#" * level + f" {heading}") + 1
    fence = False
    end = len(lines)
    for i in range(start, len(lines)):
        fence ^= lines[i].startswith("```")
        if not fence and re.match(r"#{1,%d} " % level, lines[i]):
            end = i
            break
    body = "\n".join(lines[start:end])
    body = re.sub(r"^(#{3,5}) ", lambda m: "#" + m.group(1) + " ", body, flags=re.M)
    return body.replace("](docs/", "](" + "../" * depth)


def on_page_markdown(markdown, page, config, files):
    depth = page.file.src_uri.count("/")
    return INCLUDE.sub(lambda m: readme_section(m.group(2), depth, SOURCES[m.group(1)]), markdown)


_charts = {}


# A Sphinx role left in a docstring (":class:`Chart`") reaches the page as its name before
# the code; the name goes, the code stays.
ROLE = re.compile(r":(?:py:)?(?:class|meth|func|attr|mod|exc|obj|data|const|math|ref):(?=<code>)")


def on_post_page(output, page, config):
    output = ROLE.sub("", output)
    if PLACEHOLDER.search(output):
        if not _charts:
            sys.path.insert(0, str(ROOT / "tools"))
            from chart_gallery import gallery

            _charts.update(gallery())
        output = PLACEHOLDER.sub(lambda m: _charts[m.group(1)].to_html(offline=False), output)
    if 'class="orvanta-chart"' in output or 'id="causal-plot-' in output:
        # Charts on this page (orvanta's and the fixed module's) find ECharts already loaded
        # from the site and never ask the CDN.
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
