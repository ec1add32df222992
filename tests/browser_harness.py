"""A real browser for the chart tests of both layers: Chromium through Playwright, ECharts served locally."""

import os
import pathlib
import shutil

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
ECHARTS = ROOT / "third_party" / "echarts-5.4.3" / "echarts.min.js"  # the vendored copy
CDN = "https://cdn.jsdelivr.net/npm/echarts@5.4.3/dist/echarts.min.js"


def _missing():
    if shutil.which("chromium") is None:
        return "Debian's chromium is not installed"
    if not ECHARTS.is_file():
        return f"the ECharts script is not at {ECHARTS}"
    try:
        import playwright.sync_api  # noqa: F401
    except ImportError:
        return "playwright is not installed"
    return None


@pytest.fixture(scope="module")
def browser():
    reason = _missing()
    if reason:
        if os.environ.get("CI") == "true":
            pytest.fail(f"browser tests cannot run under CI: {reason}")
        pytest.skip(reason)
    from playwright.sync_api import sync_playwright

    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=shutil.which("chromium"), args=["--no-sandbox"])
        yield b
        b.close()


def open_page(browser, html, tmp_path, body=None):
    """Loads html from a file; only the ECharts URL is answered, from the local copy."""
    script = ECHARTS.read_bytes() if body is None else body
    page = browser.new_page(viewport={"width": 1000, "height": 800})
    page.set_default_timeout(120000)  # a busy machine is slow, not broken
    errors = []
    page.on("console", lambda m: errors.append(m.text) if m.type == "error" else None)
    page.on("pageerror", lambda e: errors.append(str(e)))

    def route(r):
        if r.request.url.startswith("file://"):
            r.continue_()
        elif r.request.url == CDN:
            r.fulfill(
                status=200,
                body=script,
                headers={"Content-Type": "application/javascript", "Access-Control-Allow-Origin": "*"},
            )
        else:
            r.abort()

    page.route("**/*", route)
    path = tmp_path / f"page{len(list(tmp_path.iterdir()))}.html"
    path.write_text(html, encoding="utf-8")
    page.goto(path.as_uri())
    return page, errors


DRAWN = """(el) => {
    const canvas = el.querySelector('canvas');
    if (!canvas) return 0;
    const ctx = canvas.getContext('2d');
    const d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4)
        if (d[i] !== d[0] || d[i + 1] !== d[1] || d[i + 2] !== d[2]) n++;
    return n;
}"""


def drawn_pixels(page, selector, enough=500):
    """Pixels that differ from the corner's, once more than `enough` are drawn.

    Waits for the drawing instead of for a fixed time, so that a busy machine
    makes the test slower, not wrong; a chart that never draws fails after a
    minute."""
    from playwright.sync_api import TimeoutError as Timeout

    try:
        page.wait_for_function(
            f"(el => el !== null && ({DRAWN})(el) > {enough})(document.querySelector({selector!r}))",
            timeout=60000,
            polling=100,
        )
    except Timeout:
        pass  # the count below fails the caller's assertion with its figure
    return page.eval_on_selector(selector, DRAWN)


def wait_for_error(page, errors, text):
    """Waits up to a minute for a console error holding `text`."""
    for _ in range(600):
        if any(text in e for e in errors):
            return True
        page.wait_for_timeout(100)
    return False
