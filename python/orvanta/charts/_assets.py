"""Where the ECharts 5.4.3 script comes from: the pinned CDN address or the copy every wheel ships."""

from __future__ import annotations

import base64
import hashlib
import os
import pathlib
import re

ECHARTS_VERSION = "5.4.3"
CDN_URL = "https://cdn.jsdelivr.net/npm/echarts@5.4.3/dist/echarts.min.js"
# Subresource Integrity of the published 5.4.3 build; the fixed module pins the same value,
# and the build checks the copy it puts into the wheel against it.
INTEGRITY = "sha384-BQKzmHvQLMCAnL3UtDBA1Al5tFjsCz1wrMlIUA1wkzo14DYkRWjywW+p9pCj0cwd"

VENDOR_DIR = pathlib.Path(__file__).resolve().parent.parent / "_vendor"

_HOW_TO_GET = (
    "offline=True needs the ECharts {version} script, and this installation of orvanta "
    "has no usable copy ({why}). Every build of orvanta ships the script in orvanta/_vendor; "
    "reinstall orvanta if that folder was removed or altered, or set the environment variable "
    "ORVANTA_ECHARTS to the path of an unaltered echarts.min.js of ECharts {version} ({url}). "
    "offline=False loads the same script from the CDN instead."
)

_cache: dict = {}


class EChartsUnavailableError(RuntimeError):
    """Raised when a chart is asked for offline but no verified ECharts script is at hand."""


def digest_matches(data: bytes) -> bool:
    """True when ``data`` is exactly the pinned ECharts build."""
    expected = base64.b64decode(INTEGRITY.split("-", 1)[1])
    return hashlib.sha384(data).digest() == expected


def _candidates() -> list:
    paths = []
    if os.environ.get("ORVANTA_ECHARTS"):
        paths.append(pathlib.Path(os.environ["ORVANTA_ECHARTS"]))
    paths.append(VENDOR_DIR / "echarts.min.js")
    return paths


def offline_script() -> str:
    """The verified ECharts source, ready to sit inside a ``<script>`` element.

    Raises
    ------
    EChartsUnavailableError
        When neither ``ORVANTA_ECHARTS`` nor the wheel holds the pinned build.
    """
    return _cache[str(offline_script_path())]


def offline_script_path() -> pathlib.Path:
    """Path of the verified ECharts script (its LICENSE and NOTICE lie beside it in the wheel)."""
    reasons = []
    for path in _candidates():
        key = str(path)
        if key in _cache:
            return path
        if not path.is_file():
            reasons.append(f"{path} does not exist")
            continue
        data = path.read_bytes()
        if not digest_matches(data):
            reasons.append(f"{path} is not the published {ECHARTS_VERSION} build (SHA-384 differs)")
            continue
        text = data.decode("utf-8")
        # Inlined text must not be able to close its element or open an HTML comment.
        if re.search(r"</script|<!--", text, re.IGNORECASE):
            reasons.append(f"{path} holds a sequence that would end an inline script")
            continue
        _cache[key] = text
        return path
    raise EChartsUnavailableError(_HOW_TO_GET.format(version=ECHARTS_VERSION, url=CDN_URL, why="; ".join(reasons)))


def offline_available() -> bool:
    """Whether ``offline=True`` can be honoured in this installation."""
    try:
        offline_script()
    except EChartsUnavailableError:
        return False
    return True
