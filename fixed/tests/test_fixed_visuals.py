"""Visual specifications: JSON text, number forms, histograms, graphs, and the text forms."""

import json
import math

import numpy as np
import pytest
from fixed_support import make_data, relayout
from test_fixed_validate_summary import linear_result

import _orvanta


def body(tag):
    lines = tag.split("\n")
    assert lines[0] == "```json:causal-plot" and lines[-1] == "```"
    return "\n".join(lines[1:-1])


def test_exact_importance_json():
    r = linear_result(1.0, cols=2, names=["a", "b"])
    assert body(r.to_visual_tag()) == (
        '{\n  "visual_type": "feature_importance",\n  "title": "Feature Importance Analysis",\n'
        '  "data": {\n    "labels": [\n      "a",\n      "b"\n    ],\n'
        '    "values": [\n      0.0,\n      0.0\n    ]\n  }\n}'
    )


def test_exact_effect_dist_json():
    r = linear_result(2.0, rows=3, cols=1)
    bins = ",\n".join(f"      {k + 2}.0" for k in range(10))
    counts = ",\n".join("      " + c for c in ["3"] + ["0"] * 9)
    assert body(r.to_visual_tag("effect_dist")) == (
        '{\n  "visual_type": "effect_dist",\n  "title": "Treatment Effect Distribution",\n'
        f'  "data": {{\n    "bins": [\n{bins}\n    ],\n    "counts": [\n{counts}\n    ],\n'
        '    "x_label": "Individual Treatment Effect Distribution",\n    "y_label": "Frequency"\n  }\n}'
    )


def test_exact_graph_json():
    X = np.zeros((2, 2))
    m = _orvanta.create_model(X, np.array([1.0, 0.0]), np.array([1.0, 0.0]), "linear", ["x", "y", "z"])
    node = '      {{\n        "id": "{0}",\n        "label": "{0}",\n        "role": "{1}",\n        "value": {2}\n      }}'
    link = '      {{\n        "source": "{0}",\n        "target": "{1}",\n        "weight": {2}\n      }}'
    nodes = [node.format("Treatment", "treatment", "1.0"), node.format("Outcome", "outcome", "1.0")] + [
        node.format(n, "confounder", w) for n, w in [("x", "0.0"), ("y", "0.0"), ("z", "0.1")]
    ]
    links = [link.format("Treatment", "Outcome", "1.0")]
    for n, w in [("x", "0.0"), ("y", "0.0"), ("z", "0.1")]:
        links += [link.format(n, "Treatment", w), link.format(n, "Outcome", w)]
    assert body(m.to_visual_tag()) == (
        '{\n  "visual_type": "causal_graph",\n  "title": "Causal Structure Graph",\n  "data": {\n'
        '    "links": [\n' + ",\n".join(links) + '\n    ],\n    "nodes": [\n' + ",\n".join(nodes) + "\n    ]\n  }\n}"
    )


def test_empty_lists_and_escapes():
    r = linear_result(1.0, cols=0, names=[])
    assert '"labels": [],\n    "values": []\n' in r.to_visual_tag()
    names = ['q"uote', "back\\slash", "line\nfeed", "\b\t\f\r", "\x01\x1f", "del\x7f", "sl/ash", "âé日"]
    text = body(linear_result(1.0, cols=len(names), names=names).to_visual_tag())
    for escaped in [
        '"q\\"uote"',
        '"back\\\\slash"',
        '"line\\nfeed"',
        '"\\b\\t\\f\\r"',
        '"\\u0001\\u001f"',
        '"del\x7f"',
        '"sl/ash"',
        '"âé日"',
    ]:
        assert escaped in text
    assert json.loads(text)["data"]["labels"] == names


def json_form(v):
    """The expected JSON text of a finite double, from Python's shortest repr."""
    if v == 0:
        return "-0.0" if math.copysign(1, v) < 0 else "0.0"
    sign = "-" if v < 0 else ""
    # Python's repr gives the shortest digits; recover them with their exponent.
    r = repr(abs(v))
    if "e" in r:
        m, e = r.split("e")
        exp10 = int(e)
        digits = m.replace(".", "")
    else:
        ip, _, fp = r.partition(".")
        if ip != "0":
            exp10 = len(ip) - 1
            digits = ip + fp
        else:
            stripped = fp.lstrip("0")
            exp10 = -(len(fp) - len(stripped)) - 1
            digits = stripped
    digits = digits.lstrip("0").rstrip("0") or "0"
    if -5 <= exp10 <= 15:
        if exp10 >= len(digits) - 1:
            return sign + digits + "0" * (exp10 - len(digits) + 1) + ".0"
        if exp10 >= 0:
            return sign + digits[: exp10 + 1] + "." + digits[exp10 + 1 :]
        return sign + "0." + "0" * (-exp10 - 1) + digits
    frac = "." + digits[1:] if len(digits) > 1 else ""
    return f"{sign}{digits[0]}{frac}e{'+' if exp10 > 0 else '-'}{abs(exp10)}"


NUMBERS = [
    3.0,
    120.0,
    0.5,
    2.0,
    0.00012,
    0.00001,
    9.999999999999999e-06,
    123456789012345.6,
    1234567890123456.8,
    1e16,
    1.5e-07,
    2.5e100,
    5e-324,
    1.7976931348623157e308,
    0.1,
    -2.5,
    -1e-7,
    1e15,
    1e-5,
    0.30000000000000004,
    -123.456,
    6.02214076e23,
]


@pytest.mark.parametrize("v", NUMBERS)
def test_number_forms(v):
    known = {
        3.0: "3.0",
        0.00012: "0.00012",
        0.00001: "0.00001",
        123456789012345.6: "123456789012345.6",
        1e16: "1e+16",
        1.5e-07: "1.5e-7",
        2.5e100: "2.5e+100",
        2.0: "2.0",
        0.5: "0.5",
    }
    tag = body(linear_result(v, rows=1).to_visual_tag("effect_dist"))
    first = tag.split('"bins": [\n')[1].split(",")[0].strip()
    assert first == json_form(v)
    if v in known:
        assert first == known[v]
    assert float(first) == v


def histogram(values):
    lo = min((v for v in values if not math.isnan(v)), default=math.inf)
    hi = max((v for v in values if not math.isnan(v)), default=-math.inf)
    width = 1.0 if abs(hi - lo) < 2.0**-52 else (hi - lo) / 10
    bins = [k * width + lo for k in range(10)]
    counts = [0] * 10
    for v in values:
        q = (v - lo) / width
        idx = 0 if not q > 0 else (2**64 - 1 if q >= 2.0**64 else int(q))
        counts[min(idx, 9)] += 1
    return [b if math.isfinite(b) else None for b in bins], counts


HISTOGRAMS = [
    [1.5] * 7,
    [float(k) for k in range(11)],
    [],
    [math.nan] * 4,
    [1.0, math.nan, 3.0, 2.0],
    [0.0, 1.0, math.inf],
    [-math.inf, 0.0, 5.0],
    [-5.0, -1.0, -3.25, -4.0],
    [1e300, -1e300, 0.0],
    [0.1, 0.2, 0.30000000000000004, 0.7],
]


@pytest.mark.parametrize("values", HISTOGRAMS)
def test_histograms(values):
    r = linear_result(0.0, rows=len(values))
    r.predictions[:] = values
    d = r.to_dict("effect_dist")["data"]
    bins, counts = histogram(values)
    assert d["counts"] == counts and sum(counts) == len(values)
    assert d["bins"] == bins


def test_known_histograms():
    r = linear_result(0.0, rows=11)
    r.predictions[:] = np.arange(11.0)
    d = r.to_dict("effect_dist")["data"]
    assert d["bins"] == [float(k) for k in range(10)] and d["counts"] == [1] * 9 + [2]
    empty = linear_result(0.0, rows=0).to_dict("effect_dist")["data"]
    assert empty["bins"] == [None] * 10 and empty["counts"] == [0] * 10


def test_graph_shapes(data):
    X, t, y = data
    plain = _orvanta.plot_model(_orvanta.create_model(X, t, y))
    assert [n["id"] for n in plain["data"]["nodes"]] == ["Treatment", "Outcome"]
    assert plain["data"]["links"] == [{"source": "Treatment", "target": "Outcome", "weight": 1.0}]
    m = _orvanta.create_model(X, t, y, feature_names=["a", "b"])
    imp = m.estimate_effects(X).feature_importance
    g = _orvanta.plot_model(m, "graph")
    assert g == _orvanta.plot_model(m)
    assert list(g) == ["visual_type", "title", "data"] and list(g["data"]) == ["links", "nodes"]
    nodes = g["data"]["nodes"][2:]
    assert [(n["id"], n["label"], n["role"], n["value"]) for n in nodes] == [
        ("a", "a", "confounder", imp[0]),
        ("b", "b", "confounder", imp[1]),
    ]
    assert [(l["source"], l["target"], l["weight"]) for l in g["data"]["links"][1:]] == [
        ("a", "Treatment", imp[0]),
        ("a", "Outcome", imp[0]),
        ("b", "Treatment", imp[1]),
        ("b", "Outcome", imp[1]),
    ]
    assert list(g["data"]["nodes"][0]) == ["id", "label", "role", "value"]


def test_plot_types(forest, data):
    X = data[0]
    r = forest.estimate_effects(X)
    assert r.to_dict("graph")["visual_type"] == "feature_importance"
    assert r.to_dict("importance") == r.to_dict() == r.to_dict("anything")
    eff = _orvanta.plot_model(forest, plot="effect_dist")
    assert eff["visual_type"] == "effect_dist" and sum(eff["data"]["counts"]) == len(X)
    assert list(eff["data"]) == ["bins", "counts", "x_label", "y_label"]
    imp = _orvanta.plot_model(forest, "importance")
    assert imp["data"] == {"labels": ["a", "b", "c", "d"], "values": r.feature_importance}
    lin = _orvanta.create_model(*data, method="linear")
    assert _orvanta.plot_model(lin, "Importance")["data"]["labels"] == [
        "Feature 0",
        "Feature 1",
        "Feature 2",
        "Feature 3",
    ]
    no_names = _orvanta.create_model(*data).estimate_effects(X).to_dict()
    assert no_names["data"]["labels"] == ["Feature 0", "Feature 1", "Feature 2", "Feature 3"]


def test_printing_forms(capfd, forest, data):
    r = forest.estimate_effects(data[0])
    capfd.readouterr()
    for obj, arg in [(r, None), (r, "effect_dist"), (forest, None), (forest, "effect_dist")]:
        assert (obj.show() if arg is None else obj.show(arg)) is None
        want = obj.to_visual_tag() if arg is None else obj.to_visual_tag(arg)
        assert capfd.readouterr().out == want + "\n"
    assert forest.plot_importance() is None
    assert capfd.readouterr().out == forest.to_visual_tag("importance") + "\n"
    assert forest.plot_effects() is None
    assert capfd.readouterr().out == forest.to_visual_tag("effect_dist") + "\n"


def test_model_visual_predict_failure_is_a_fault():
    X, t, y = make_data(300, 3)
    m = _orvanta.create_model(X, t, y)
    relayout(X, shape=(900, 1))  # the same bytes, one column: a split on a later column is reached
    with pytest.raises(BaseException) as info:
        _orvanta.plot_model(m)
    assert type(info.value).__name__ == "InternalFault"
    assert str(info.value).startswith("FeatureOutOfBounds(")
