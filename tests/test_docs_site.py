"""The built documentation site: a page of charts draws in Chromium with no network at all."""

from __future__ import annotations

import os
import pathlib

import pytest
from browser_harness import browser, drawn_pixels  # noqa: F401  (fixture)

ROOT = pathlib.Path(__file__).resolve().parents[1]
SITE = pathlib.Path(os.environ.get("ORVANTA_DOCS_SITE", ROOT / "build" / "site")).resolve()

pytestmark = pytest.mark.slow  # needs the built site and the docs tools (make test-docs)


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


def built_pages():
    if not SITE.is_dir():
        if os.environ.get("ORVANTA_DOCS_REQUIRED") == "1":
            pytest.fail(f"the documentation site was not built at {SITE} (make docs)")
        pytest.skip("the documentation site is not built (make docs)")
    return sorted(SITE.rglob("index.html"))


def nav_titles():
    """Every title of mkdocs.yml's navigation, by page."""
    import yaml

    config = yaml.safe_load((ROOT / "mkdocs.yml").read_text(encoding="utf-8").replace("!!python", "#"))
    titles = {}

    def walk(items):
        for item in items:
            for title, target in item.items():
                if isinstance(target, list):
                    walk(target)
                else:
                    titles[target] = title

    walk(config["nav"])
    return titles


def page_file(source):
    stem = source.rsplit(".", 1)[0]
    return SITE / ("index.html" if stem == "index" else f"{stem}/index.html")


def test_no_unresolved_roles_and_no_cut_titles():
    import html
    import re

    pages = built_pages()
    role = re.compile(r":(?:py:)?(?:class|meth|func|attr|mod|exc|obj|data|const|math|ref):")
    for page in pages:
        text = page.read_text(encoding="utf-8")
        assert not role.search(text), f"{page.relative_to(SITE)} shows a reference role as text"
    home = (SITE / "index.html").read_text(encoding="utf-8")
    shown = {html.unescape(t.strip()) for t in re.findall(r'<span class="md-ellipsis">\s*(.*?)\s*</span>', home, re.S)}
    for source, title in nav_titles().items():
        assert title in shown, f"the navigation shows no '{title}' ({source})"
        if source == "index.md":
            continue  # the home page carries the site's name
        page_title = re.search(r"<title>(.*?)</title>", page_file(source).read_text(encoding="utf-8")).group(1)
        assert html.unescape(page_title).startswith(title), (source, page_title)


@pytest.mark.slow
def test_code_blocks_fit_a_laptop_screen(browser):  # noqa: F811
    """Code a reader copies fits a 1280-pixel-wide page; measured output tables (text
    blocks) keep their columns and may scroll sideways."""
    pages = built_pages()
    page = browser.new_page(viewport={"width": 1280, "height": 800})
    page.route("**/*", lambda r: r.continue_() if r.request.url.startswith("file://") else r.abort())
    wide = []
    for path in pages:
        page.goto(path.as_uri())
        wide += [
            (str(path.relative_to(SITE)), text)
            for text in page.evaluate(
                "[...document.querySelectorAll('pre > code')].filter(c => !c.closest('.language-text'))"
                ".filter(c => c.scrollWidth > c.clientWidth + 1)"
                ".map(c => c.textContent.split('\\n').reduce((a, b) => b.length > a.length ? b : a, ''))"
            )
        ]
    page.close()
    assert wide == [], "\n".join(f"{p}: {t}" for p, t in wide)


def notebook_plugin_reads(config_file, monkeypatch):
    """The pages mkdocs.yml's notebook plugin takes, and the files it hands jupytext to decide."""
    if os.environ.get("ORVANTA_DOCS_REQUIRED") != "1":
        pytest.importorskip("mkdocs_jupyter")
    import jupytext
    from mkdocs.config import load_config
    from mkdocs.structure.files import get_files

    config = load_config(str(config_file))
    plugin = config.plugins["mkdocs-jupyter"]
    read = []
    monkeypatch.setattr(jupytext, "read", lambda path, *args, **kwargs: read.append(path) or {})
    taken = [f.src_uri for f in get_files(config) if plugin.should_include(f)]
    return taken, read


def test_markdown_pages_never_reach_jupytext(monkeypatch):
    """jupytext sends a Markdown page with ':::' lines through pandoc when pandoc is on PATH,
    in time that doubles with each such line: the notebook plugin must take the notebooks
    and never open a Markdown page."""
    taken, read = notebook_plugin_reads(ROOT / "mkdocs.yml", monkeypatch)
    assert read == []
    assert sorted(taken) == sorted(s for s in nav_titles() if s.endswith(".ipynb"))


def test_api_pages_show_public_names_without_private_bases():
    import re

    built_pages()
    heading = re.compile(r'<h[1-6] id="([^"]+)" class="doc doc-heading"')
    pages = sorted(p for p in (SITE / "api").glob("*/index.html"))  # api/index.html: the index
    assert len(pages) >= 9
    for page in pages:
        text = page.read_text(encoding="utf-8")
        assert "Bases:" not in text, page
        names = heading.findall(text)
        assert names, f"{page.relative_to(SITE)} documents nothing"
        # The result classes have no public module yet; every other object is shown
        # under the name users import, and no private member is listed.
        private = [
            n
            for n in names
            if any(part.startswith("_") for part in n.replace("orvanta._results.", "orvanta.").split("."))
        ]
        assert private == [], (page.relative_to(SITE), private)
