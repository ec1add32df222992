"""The Chart object: an ECharts option with notebook, standalone-page and dict forms."""

from __future__ import annotations

import copy
import html
import json
import os
import uuid
from typing import Any, Dict, Union

from ._assets import CDN_URL, INTEGRITY, offline_script

# Seconds a chart waits for the CDN before it says in words that the script has not come.
LOAD_TIMEOUT_S = 12


def script_json(value: Any) -> str:
    """JSON text that is safe inside an HTML ``<script>`` element.

    ``<``, ``>`` and ``&`` become ``\\u`` escapes so that no string can close the element or
    start a comment, and U+2028/U+2029 are escaped for older JavaScript parsers.
    """
    text = json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    for raw, escaped in (
        ("&", "\\u0026"),
        ("<", "\\u003c"),
        (">", "\\u003e"),
        ("\u2028", "\\u2028"),
        ("\u2029", "\\u2029"),
    ):
        text = text.replace(raw, escaped)
    return text


def text_only_tooltips(option: Dict[str, Any]) -> None:
    """Make every tooltip of ``option`` draw on the canvas, in place.

    ECharts builds its HTML tooltips with innerHTML, and some of its default tooltips (those
    of "lines" series, for one) put series names in unescaped; a name, unit or title from a
    caller could then run script. Drawn on the canvas ("richText"), a tooltip holds text only,
    whatever the text, and that holds for the bare option of ``Chart.to_dict`` too.
    """
    tips = option.get("tooltip")
    for tip in tips if isinstance(tips, list) else [tips]:
        if isinstance(tip, dict):
            tip["renderMode"] = "richText"


# One loader shared by every chart on a page: the first chart that finds no ECharts adds
# the script once; the others queue behind it. An AMD loader (classic Jupyter's
# require.js) is hidden while the script runs so that ECharts lands on window.echarts.
_LOADER = """(function () {
  var id = %(id)s, url = %(url)s, integrity = %(integrity)s, timeout = %(timeout)d;
  var el = document.getElementById(id);
  var status = document.getElementById(id + '-status');
  var option = JSON.parse(document.getElementById(id + '-option').textContent);
  var drawn = false;
  function say(text) { if (!drawn && status) { status.textContent = text; status.style.display = 'flex'; } }
  function draw() {
    if (drawn) return;
    drawn = true;
    if (status) status.parentNode.removeChild(status);
    var chart = echarts.init(el);
    chart.setOption(option);
    window.addEventListener('resize', function () { chart.resize(); });
  }
  function failed() {
    say('The chart could not be drawn: the ECharts script did not load from ' + url +
        ' (no internet access, or the download was blocked or altered). ' +
        'Create the chart with offline=True to embed the script instead.');
  }
  if (window.echarts && window.echarts.init) { draw(); return; }
  var w = window, loader = w.__orvantaEchartsLoader;
  if (!loader) {
    loader = w.__orvantaEchartsLoader = { state: 'loading', waiting: [] };
    var amd = (typeof w.define === 'function' && w.define.amd) ? w.define : null;
    var done = function (ok) {
      if (amd) w.define = amd;
      loader.state = ok && w.echarts ? 'loaded' : 'failed';
      var queue = loader.waiting; loader.waiting = [];
      queue.forEach(function (f) { f(); });
    };
    var s = document.createElement('script');
    s.src = url; s.integrity = integrity; s.crossOrigin = 'anonymous';
    s.onload = function () { done(true); };
    s.onerror = function () { done(false); };
    if (amd) w.define = undefined;
    document.head.appendChild(s);
  }
  var settle = function () { if (loader.state === 'loaded') draw(); else failed(); };
  if (loader.state === 'loading') loader.waiting.push(settle); else settle();
  setTimeout(function () {
    if (!drawn && loader.state === 'loading')
      say('The chart is still waiting for the ECharts script from ' + url + ' after ' + timeout +
          ' s: without internet access it cannot be drawn. Create the chart with offline=True ' +
          'to embed the script instead.');
  }, timeout * 1000);
})();"""


def _inline_library() -> str:
    # Runs once per page however many charts embed it; the shadowed module names make the
    # UMD wrapper attach ECharts to window even where an AMD or CommonJS loader exists.
    return (
        "<script>if (!(window.echarts && window.echarts.init)) {(function (define, module, exports) {\n"
        + offline_script()
        + "\n}).call(window);}</script>\n"
    )


class Chart:
    """An interactive chart drawn by ECharts 5.4.3 from a plain option dictionary.

    Parameters
    ----------
    option : dict
        An ECharts option made only of JSON values (dicts, lists, strings, finite
        numbers, booleans and None).
    height : int, default 420
        Height of the drawing area in CSS pixels; the width follows the container.

    Notes
    -----
    Every text (titles, feature names, labels, tooltips) is drawn by ECharts as text on a
    canvas: the tooltip component is always set to ``renderMode="richText"``, because
    ECharts' HTML tooltips would interpret markup in series names. The option travels as
    JSON escaped for HTML, so a name such as ``"</script>"`` is shown as it is and never
    interpreted. orvanta's charts use ECharts' default tooltips: a string formatter would
    show markup in names as HTML entities on the canvas.
    """

    def __init__(self, option: Dict[str, Any], *, height: int = 420) -> None:
        # A JSON round trip proves the option holds plain values only and detaches it.
        self._option = json.loads(json.dumps(option, allow_nan=False))
        text_only_tooltips(self._option)
        self.height = int(height)

    @property
    def title(self) -> str:
        """The chart's title text ('' when it has none)."""
        title = self._option.get("title") or {}
        if isinstance(title, list):
            title = title[0] if title else {}
        return str(title.get("text", ""))

    def to_dict(self) -> Dict[str, Any]:
        """The ECharts option as a new dictionary (``echarts.init(el).setOption(...)``)."""
        return copy.deepcopy(self._option)

    def to_html(self, offline: bool = False) -> str:
        """An HTML fragment that draws the chart where it is inserted (e.g. a notebook cell).

        Parameters
        ----------
        offline : bool, default False
            True embeds the ECharts script shipped with orvanta (about 1 MB), so the chart
            draws without internet access. False loads it from the CDN, pinned with
            Subresource Integrity; if it cannot load, the chart area says so in words.

        Raises
        ------
        EChartsUnavailableError
            ``offline=True`` in an installation built without the ECharts script.
        """
        library = _inline_library() if offline else ""
        cid = "orvanta-chart-" + uuid.uuid4().hex
        loader = _LOADER % {
            "id": json.dumps(cid),
            "url": json.dumps(CDN_URL),
            "integrity": json.dumps(INTEGRITY),
            "timeout": LOAD_TIMEOUT_S,
        }
        return (
            library + f'<div class="orvanta-chart" id="{cid}" style="position:relative;width:100%;'
            f'max-width:1000px;height:{self.height}px;">'
            f'<div id="{cid}-status" style="position:absolute;inset:0;display:flex;align-items:center;'
            "justify-content:center;text-align:center;padding:1em;box-sizing:border-box;"
            'font:14px sans-serif;color:#555;border:1px dashed #bbb;">Loading the chart\u2026 If this message '
            "stays, this viewer does not run JavaScript: open the notebook in Jupyter, or save the chart "
            "with chart.save(path, offline=True).</div></div>\n"
            f'<script type="application/json" id="{cid}-option">{script_json(self._option)}</script>\n'
            f"<script>\n{loader}\n</script>\n"
        )

    def _repr_html_(self) -> str:
        return self.to_html(offline=False)

    def save(self, path: Union[str, os.PathLike], offline: bool = False) -> str:
        """Write a standalone HTML page holding the chart and return its path.

        Parameters
        ----------
        path : str or path-like
            File to write (UTF-8).
        offline : bool, default False
            As in ``to_html``: True makes the page work without internet access.
        """
        page = self.to_page(offline=offline)
        with open(path, "w", encoding="utf-8") as f:
            f.write(page)
        return os.fspath(path)

    def to_page(self, offline: bool = False) -> str:
        """The standalone page ``save`` writes, as text."""
        title = html.escape(self.title or "Orvanta chart")
        return (
            '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f"<title>{title}</title>\n"
            "<style>body{margin:0;padding:16px;font-family:sans-serif;background:#fff;}</style>\n"
            "</head>\n<body>\n" + self.to_html(offline=offline) + "</body>\n</html>\n"
        )

    def __repr__(self) -> str:
        return f"Chart(title={self.title!r})"
