"""The notebook fragment and the preview page: fixed pieces, ids, hostile labels, the preview file."""

import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import webbrowser

import pytest
from test_fixed_validate_summary import linear_result

CDN = "https://cdn.jsdelivr.net/npm/echarts@5.4.3/dist/echarts.min.js"
SRI = "sha384-BQKzmHvQLMCAnL3UtDBA1Al5tFjsCz1wrMlIUA1wkzo14DYkRWjywW+p9pCj0cwd"
HOSTILE = ["</script><b>x", "<!--", "a\u2028b", "c\u2029d", "</SCRIPT >", "<script>alert(1)</script>"]


def payload(html):
    raw = html.split("const rawData = ", 1)[1].split(";\n", 1)[0]
    assert "<" not in raw
    return json.loads(raw)


def test_fragment_pieces():
    r = linear_result(1.0, cols=2, names=["a", "b"])
    html = r.to_html()
    fid = re.search(r'<div id="(causal-plot-[0-9a-f]{1,16})"', html).group(1)
    assert not fid[len("causal-plot-") :].startswith("0") or fid == "causal-plot-0"
    assert html.startswith(
        f'\n<div id="{fid}" style="width: 100%; height: 500px; min-height: 400px; background: #1a1a2e; '
        'border-radius: 8px; padding: 10px;"></div>\n<script>\n(function() {\n    const render = () => {\n'
        f"        const chartDom = document.getElementById('{fid}');\n"
    )
    assert html.endswith("    render();\n})();\n</script>\n")
    for piece in [
        "        // Ensure ECharts is loaded\n        if (typeof echarts === 'undefined') {\n",
        "            if (!window._echartsLoading) {\n                window._echartsLoading = true;\n",
        f"                script.src = '{CDN}';\n",
        f"                script.integrity = '{SRI}';\n                script.crossOrigin = 'anonymous';\n",
        "                    window._echartsLoaded = true;\n",
        "                    document.dispatchEvent(new Event('echarts-ready'));\n",
        "                document.head.appendChild(script);\n",
        "            document.addEventListener('echarts-ready', render);\n            return;\n",
        "        const chart = echarts.init(chartDom, 'dark');\n        let option = {};\n",
        "        chart.setOption(option);\n        // Handle Resize\n"
        "        window.addEventListener('resize', () => chart.resize());\n",
        "symbolSize: 40,",
        "fontSize: 10",
        "repulsion: 300, edgeLength: 100",
        "title: { text: rawData.title, left: 'center', textStyle: { color: '#4fc3f7' } },",
        "'#ff7043'",
        "'#66bb6a'",
        "'#81c784'",
    ]:
        assert piece in html, piece
    assert html.index("script.integrity") < html.index("appendChild(script)")
    assert payload(html) == r.to_dict()


def test_page_pieces(monkeypatch, tmp_path):
    pages = preview_pages(monkeypatch, tmp_path, linear_result(1.0, cols=1).preview)
    page = pages[0]
    assert page.startswith(
        '\n<!DOCTYPE html>\n<html>\n<head>\n    <meta charset="UTF-8">\n'
        "    <title>Orvanta Preview: Feature Importance Analysis</title>\n"
        f'    <script src="{CDN}" integrity="{SRI}" crossorigin="anonymous"></script>\n'
        "    <style>\n"
        "        body { font-family: sans-serif; background: #1a1a2e; color: #fff; margin: 0; padding: 20px; }\n"
        "        #chart { width: 100%; height: 600px; }\n"
        "        h1 { color: #4fc3f7; text-align: center; }\n"
        "    </style>\n</head>\n<body>\n"
        "    <h1>Orvanta: Feature Importance Analysis</h1>\n"
        '    <div id="chart"></div>\n    <script>\n        const rawData = {\n'
    )
    assert page.endswith("        chart.setOption(option);\n    </script>\n</body>\n</html>\n")
    assert "const chart = echarts.init(document.getElementById('chart'), 'dark');" in page
    assert "title: { text: 'Causal structure', left: 'center' }," in page
    assert "symbolSize: 50," in page and "repulsion: 1000" in page and "resize" not in page


def test_fragment_id_is_siphash_of_the_clock():
    if sys.version_info < (3, 11):
        pytest.skip("hash(bytes) is SipHash-1-3 from Python 3.11 on")
    code = textwrap.dedent("""
        import re, time, numpy as np, _orvanta
        m = _orvanta.create_model(np.zeros((2, 1)), np.array([1.0, 0.0]), np.array([1.0, 0.0]), "linear")
        off = 116444736000000000
        checked = 0
        while checked < 20:
            t0 = time.time_ns() // 100 + off
            html = m.to_html()
            t1 = time.time_ns() // 100 + off
            if t1 - t0 > 10**5:
                continue  # descheduled for over 10 ms: too many ticks to try, take another
            fid = re.search(r'id="causal-plot-([0-9a-f]+)"', html).group(1)
            ids = {format(hash(k.to_bytes(8, "little")) % 2**64, "x") for k in range(t0, t1 + 1)}
            assert fid in ids, (fid, t0, t1)
            checked += 1
        print("ok")
    """)
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


@pytest.mark.parametrize("make", ["fragment", "page"])
def test_hostile_labels(make, monkeypatch, tmp_path):
    r = linear_result(1.0, cols=len(HOSTILE), names=HOSTILE)
    html = r.to_html() if make == "fragment" else preview_pages(monkeypatch, tmp_path, r.preview)[0]
    assert len(re.findall(r"<script", html, re.I)) == (1 if make == "fragment" else 2)
    assert len(re.findall(r"</script", html, re.I)) == (1 if make == "fragment" else 2)
    assert "<!--" not in html
    assert payload(html)["data"]["labels"] == HOSTILE


def preview_pages(monkeypatch, tmp_path, call, times=1):
    """Runs a preview with the file and browser calls observed; returns the written pages."""
    opened, made = [], []
    real = tempfile.mkstemp

    def mkstemp(*args):
        fd, path = real(*args, dir=tmp_path)
        made.append((args, fd, path))
        return fd, path

    monkeypatch.setattr(tempfile, "mkstemp", mkstemp)
    monkeypatch.setattr(webbrowser, "open", lambda url: opened.append(url) or True)
    for _ in range(times):
        assert call() is None
    assert all(args == (".html",) for args, _, _ in made)
    assert opened == ["file://" + path for _, _, path in made]
    preview_pages.made = made
    with open(made[0][2], encoding="utf-8") as f:
        return [f.read()]


def test_preview_file_url_and_announcement(monkeypatch, tmp_path, capfd, forest):
    capfd.readouterr()
    page = preview_pages(monkeypatch, tmp_path, forest.preview)[0]
    path = preview_pages.made[0][2]
    assert capfd.readouterr().out == f"\n[Preview] Opening visualization in browser: {path}\n"
    assert "<title>Orvanta Preview: Causal Structure Graph</title>" in page
    assert page.split("const rawData = ")[1].startswith('{\n  "visual_type": "causal_graph"')


def test_preview_path_with_unusual_characters(monkeypatch, tmp_path):
    odd = tmp_path / "a b#c%d é"
    odd.mkdir()
    opened = []
    monkeypatch.setattr(tempfile, "tempdir", str(odd))
    monkeypatch.setattr(webbrowser, "open", lambda url: opened.append(url))
    linear_result(1.0).preview()
    from urllib.parse import urlparse
    from urllib.request import url2pathname

    url = opened[0]
    assert url.startswith("file://") and " " not in url and "#" not in url[7:]
    path = url2pathname(urlparse(url).path)
    assert os.path.dirname(path) == str(odd) and os.path.isfile(path)


def test_preview_does_not_leak_descriptors(monkeypatch, tmp_path):
    r = linear_result(1.0)
    before = len(os.listdir("/proc/self/fd"))
    preview_pages(monkeypatch, tmp_path, r.preview, times=100)
    assert len(os.listdir("/proc/self/fd")) == before


def test_preview_errors_propagate_unchanged(monkeypatch):
    class Boom(Exception):
        pass

    def mkstemp(*args):
        raise Boom("no temp")

    monkeypatch.setattr(tempfile, "mkstemp", mkstemp)
    with pytest.raises(Boom, match="no temp"):
        linear_result(1.0).preview()
    monkeypatch.setattr(tempfile, "mkstemp", lambda *a: (os.open(os.devnull, os.O_RDONLY), 7))
    with pytest.raises(TypeError):
        linear_result(1.0).preview()


def test_preview_writes_utf8_under_an_ascii_locale(tmp_path):
    code = textwrap.dedent("""
        import tempfile, webbrowser, numpy as np, _orvanta
        tempfile.tempdir = %r
        webbrowser.open = lambda url: False
        m = _orvanta.create_model(np.zeros((2, 1)), np.array([1.0, 0.0]), np.array([1.0, 0.0]),
                                  "linear", ["\\u00e2ge"])
        m.estimate_effects(np.zeros((1, 1))).preview()
    """) % str(tmp_path)
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONIOENCODING="ascii")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True)
    assert out.returncode == 0, out.stderr
    (page,) = list(tmp_path.iterdir())
    assert '"âge"' in page.read_bytes().decode("utf-8")
    assert out.stdout.decode().startswith("\n[Preview] Opening visualization in browser: ")
