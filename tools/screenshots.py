"""Pictures of the first screen a reader sees: the README (rendered as a code host would) and pages of the built docs site.

Run from the repository after `make docs`: `.venv/bin/python tools/screenshots.py`. Needs
Playwright, Debian's chromium and the docs requirements (python-markdown); writes into
docs/images/. The chart pictures come from `ORVANTA_UPDATE_SCREENSHOTS=1 pytest
tests/test_charts_browser.py -k screenshots`.
"""

from __future__ import annotations

import pathlib
import shutil
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
IMAGES = ROOT / "docs" / "images"
SITE = ROOT / "build" / "site"
LAPTOP = {"width": 1280, "height": 800}

# Close to how code hosts lay out a README: a centred column of about 900 pixels.
STYLE = """
body { margin: 0; background: #fff; color: #1f2328; font: 16px/1.5 -apple-system, 'Segoe UI', sans-serif; }
main { max-width: 880px; margin: 24px auto; padding: 32px; border: 1px solid #d0d7de; border-radius: 6px; }
h1, h2 { border-bottom: 1px solid #d8dee4; padding-bottom: .3em; }
code { background: #eff1f3; padding: .2em .4em; border-radius: 6px; font-size: 85%; }
pre { background: #f6f8fa; padding: 16px; border-radius: 6px; overflow: auto; font-size: 85%; }
pre code { background: none; padding: 0; font-size: 100%; }
table { border-collapse: collapse; } td, th { border: 1px solid #d0d7de; padding: 6px 13px; }
img { max-width: 100%; }
"""


def readme_page() -> str:
    import markdown

    body = markdown.markdown((ROOT / "README.md").read_text(encoding="utf-8"), extensions=["fenced_code", "tables"])
    return (
        f"<!DOCTYPE html><html><head><meta charset='utf-8'><style>{STYLE}</style></head>"
        f"<body><main>{body}</main></body></html>"
    )


def main() -> int:
    from playwright.sync_api import sync_playwright

    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=shutil.which("chromium"), args=["--no-sandbox"])
        page = browser.new_page(viewport=LAPTOP)
        # Only files of the repository load; README images resolve against it.
        page.route("**/*", lambda r: r.continue_() if r.request.url.startswith("file://") else r.abort())
        readme = ROOT / ".readme_screenshot.html"
        try:
            readme.write_text(readme_page(), encoding="utf-8")
            page.goto(readme.as_uri())
            page.screenshot(path=str(IMAGES / "readme_first_screen.png"))
        finally:
            readme.unlink()
        for name, where in (("docs_home", "index.html"), ("docs_charts", "guide/charts/index.html")):
            target = SITE / where
            if not target.is_file():
                print(f"{target} is not built (make docs); skipped", file=sys.stderr)
                continue
            page.goto(target.as_uri())
            page.wait_for_timeout(1500)  # the charts' entrance animation
            page.screenshot(path=str(IMAGES / f"{name}.png"))
        browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
