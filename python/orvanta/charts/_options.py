"""ECharts options for orvanta's charts, built from plain arrays so they can be read and tested."""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ._chart import Chart

# Okabe and Ito's palette: distinguishable with the common colour-vision deficiencies.
BLUE, VERMILLION, ORANGE, SKY, GREEN, PURPLE, YELLOW, BLACK = (
    "#0072B2",
    "#D55E00",
    "#E69F00",
    "#56B4E9",
    "#009E73",
    "#CC79A7",
    "#F0E442",
    "#000000",
)
PALETTE = [BLUE, VERMILLION, ORANGE, SKY, GREEN, PURPLE, YELLOW, BLACK]
TEXT = "#222222"
GRID_LINE = "#e4e4e4"
# Labels of a horizontal axis sit a little lower than ECharts' default, so that the first
# one keeps clear of the vertical axis' bottom label where the two axes meet.
X_LABELS = {"color": TEXT, "margin": 12}


def sig(x: Any, digits: int = 3) -> str:
    """``x`` written with ``digits`` significant digits (Python's ``g`` format)."""
    return format(float(x), f".{digits}g")


def pvalue_text(p: float) -> str:
    """A p-value for a caption: two significant digits, or "< 0.001"."""
    return "< 0.001" if p < 0.001 else sig(p, 2)


def _finite(values: Any, what: str) -> np.ndarray:
    arr = np.asarray(values, dtype=float).ravel()
    if arr.size == 0:
        raise ValueError(f"{what} is empty: there is nothing to draw")
    if not np.all(np.isfinite(arr)):
        bad = int(np.flatnonzero(~np.isfinite(arr))[0])
        raise ValueError(f"{what} holds NaN or infinity (first at position {bad})")
    return arr


def display_values(values: Any) -> List[Optional[float]]:
    """Values rounded for tooltips: four significant digits of the values' spread.

    Keeps curves smooth (the spread, not each value, sets the precision) while tooltips
    show short numbers. NaN becomes None (a gap).
    """
    arr = np.asarray(values, dtype=float).ravel()
    finite = arr[np.isfinite(arr)]
    if finite.size == 0:
        return [None] * arr.size
    spread = float(np.ptp(finite)) or float(np.max(np.abs(finite))) or 1.0
    decimals = 3 - int(math.floor(math.log10(spread)))
    return [float(round(v, decimals)) if math.isfinite(v) else None for v in arr.tolist()]


def _axis_name(label: str, unit: Optional[str]) -> str:
    return f"{label} ({unit})" if unit else label


def _value_axis(name: str, *, gap: int = 30, **extra: Any) -> Dict[str, Any]:
    axis = {
        "type": "value",
        "name": name,
        "nameLocation": "middle",
        "nameGap": gap,
        "nameTextStyle": {"color": TEXT, "fontSize": 13},
        "axisLabel": {"color": TEXT},
        "splitLine": {"lineStyle": {"color": GRID_LINE}},
        "scale": True,
    }
    axis.update(extra)
    return axis


def _base(title: str, subtitle: str = "") -> Dict[str, Any]:
    return {
        "color": PALETTE,
        "backgroundColor": "#ffffff",
        "textStyle": {"fontFamily": "sans-serif", "color": TEXT},
        "title": {
            "text": title,
            "subtext": subtitle,
            "left": "center",
            "top": 6,
            "textStyle": {"fontSize": 16, "color": TEXT},
            "subtextStyle": {"color": "#555555"},
        },
        "grid": {"left": 70, "right": 40, "top": 80 if subtitle else 60, "bottom": 64, "containLabel": True},
        "tooltip": {"trigger": "item", "confine": True},
        "aria": {"enabled": True},
    }


def _legend(names: Sequence[str]) -> Dict[str, Any]:
    return {"data": list(names), "bottom": 0, "textStyle": {"color": TEXT}}


def bin_labels(edges: Any) -> List[str]:
    """Labels of histogram bins: the centres at 3 significant digits, more only if two collide."""
    arr = np.asarray(edges, dtype=float)
    centres = (arr[:-1] + arr[1:]) / 2
    for digits in range(3, 10):
        labels = [sig(c, digits) for c in centres]
        if len(set(labels)) == len(labels):
            return labels
    return labels


def histogram_edges(values: np.ndarray, bins: int, marks: Sequence[float]) -> Tuple[np.ndarray, float]:
    """Bin edges on a round grid that holds the values and every mark strictly inside.

    The axis runs between round ticks (``nice_range``); each tick step is cut into the same
    whole number of bins, as near ``bins`` in all as that allows. A mark on the axis' very
    end would be drawn on its border or dropped, so such an end moves out by a step.
    Returns the edges and the tick step."""
    points = np.concatenate([values, np.asarray(list(marks), dtype=float)])
    bottom, top, step = nice_range(points)
    if marks:
        slack = step * 1e-6
        if min(marks) <= bottom + slack:
            bottom -= step
        if max(marks) >= top - slack:
            top += step
    steps = max(1, int(round((top - bottom) / step)))
    per_step = max(1, int(round(int(bins) / steps)))
    edges = bottom + np.arange(steps * per_step + 1) * (step / per_step)
    edges[-1] = top  # no rounding drift at the end
    return edges, step


def _histogram_option(
    values: np.ndarray, bins: int, marks: Sequence[float], *, title: str, subtitle: str, x_name: str, bar_name: str
) -> Tuple[Dict[str, Any], np.ndarray]:
    """Bars on a hidden category axis over a visible value axis spanning the same round range:
    the value axis gives evenly spaced round ticks, and lines and bands are placed on it at
    exact positions."""
    if int(bins) < 1:
        raise ValueError(f"bins must be a positive integer, got {bins!r}")
    edges, step = histogram_edges(values, int(bins), marks)
    counts, _ = np.histogram(values, bins=edges)
    option = _base(title, subtitle)
    # The visible axis comes first: ECharts sends a grid's second x axis to the top.
    option["xAxis"] = [
        _value_axis(
            x_name,
            gap=34,
            min=float(edges[0]),
            max=float(edges[-1]),
            interval=step,
            scale=False,
            axisLabel=X_LABELS,
            position="bottom",
            splitLine={"show": False},
            axisLine={"show": True, "onZero": False},
            axisTick={"show": True},
        ),
        {"type": "category", "data": bin_labels(edges), "show": False},
    ]
    option["yAxis"] = _value_axis("Rows", gap=44, minInterval=1, scale=False, axisLine={"show": True, "onZero": False})
    option["series"] = [
        {
            "type": "bar",
            "name": bar_name,
            "xAxisIndex": 1,
            "barCategoryGap": "4%",
            "itemStyle": {"color": SKY},
            "data": [
                {"value": int(c), "name": f"{sig(a)} to {sig(b)}"} for c, a, b in zip(counts, edges[:-1], edges[1:])
            ],
        }
    ]
    return option, edges


def _marks_series(y: float, lines: List[Dict[str, Any]], areas: List[Any]) -> Dict[str, Any]:
    """An invisible series on the value axis that carries marked lines and bands."""
    return {
        "type": "line",
        "name": "marks",
        "xAxisIndex": 0,
        "data": [[lines[0]["xAxis"], y]] if lines else [],
        "symbol": "none",
        "lineStyle": {"opacity": 0},
        "silent": True,
        "tooltip": {"show": False},
        "markLine": {"symbol": "none", "data": lines, "silent": False},
        "markArea": {"data": areas, "silent": True},
    }


def effect_distribution(
    effects: Any,
    *,
    average: Optional[float] = None,
    interval: Optional[Tuple[float, float]] = None,
    bins: int = 30,
    unit: Optional[str] = None,
    title: str = "Distribution of estimated effects",
    label: str = "Average effect",
) -> Chart:
    """Histogram of per-row effects with the average effect and its interval marked.

    Parameters
    ----------
    effects : array-like of float
        One estimated effect per row.
    average : float, optional
        The average effect to mark (for example ``est.ate().estimate``).
    interval : (float, float), optional
        Its confidence interval, drawn as a shaded band.
    bins : int, default 30
    unit : str, optional
        Unit of the outcome, shown in the axis name.
    """
    values = _finite(effects, "effects")
    marks = [m for m in ([average] if average is not None else []) + list(interval or [])]
    subtitle = f"{values.size} rows"
    if average is not None:
        subtitle += f"; {label.lower()} {sig(average)}"
        if interval is not None:
            subtitle += f" (95% interval {sig(interval[0])} to {sig(interval[1])})"
    option, edges = _histogram_option(
        values,
        bins,
        marks,
        title=title,
        subtitle=subtitle,
        x_name=_axis_name("Estimated effect", unit),
        bar_name="Rows",
    )
    lines, areas = [], []
    if average is not None:
        text = f"{label} {sig(average)}"
        if interval is not None:
            text += f" (95%: {sig(interval[0])} to {sig(interval[1])})"
        lines.append(
            {
                "xAxis": float(average),
                "name": label,
                "lineStyle": {"color": VERMILLION, "width": 2, "type": "solid"},
                "label": {"formatter": text, "color": VERMILLION, "position": "end"},
            }
        )
    if interval is not None:
        # The band's meaning is in the line's label and the subtitle; its own label would
        # sit on the line.
        areas.append(
            [
                {
                    "xAxis": float(interval[0]),
                    "name": "95% interval",
                    "itemStyle": {"color": ORANGE, "opacity": 0.25},
                    "label": {"show": False},
                },
                {"xAxis": float(interval[1])},
            ]
        )
    if lines or areas:
        option["series"].append(_marks_series(0, lines, areas))
    return Chart(option)


def importance(
    values: Any,
    names: Optional[Sequence[str]] = None,
    *,
    title: str = "Feature importance",
    measure: str = "Share of splits, weighted by depth",
    top: Optional[int] = None,
) -> Chart:
    """Horizontal bars, largest first, with full feature names and their values.

    Parameters
    ----------
    values : array-like of float
        One importance per feature (``est.feature_importances_``).
    names : sequence of str, optional
        Feature names; ``x0, x1, ...`` by default.
    top : int, optional
        Show only the ``top`` largest.
    """
    vals = _finite(values, "importances")
    labels = [str(n) for n in names] if names is not None else [f"x{i}" for i in range(vals.size)]
    if len(labels) != vals.size:
        raise ValueError(f"names has {len(labels)} entries for {vals.size} importances")
    order = np.argsort(-vals, kind="stable")
    if top is not None:
        order = order[: int(top)]
    option = _base(title, f"{vals.size} features" + (f", top {len(order)} shown" if len(order) < vals.size else ""))
    option["grid"].update({"left": 16, "right": 70})
    option["yAxis"] = {
        "type": "category",
        "inverse": True,
        "data": [labels[i] for i in order],
        "name": "Feature",
        "nameLocation": "start",
        "nameTextStyle": {"color": TEXT, "fontSize": 13},
        "axisLabel": {"color": TEXT, "width": 300, "overflow": "breakAll", "interval": 0},
        "axisTick": {"show": False},
    }
    option["xAxis"] = _value_axis(measure, scale=False, gap=30, axisLabel=X_LABELS)
    option["series"] = [
        {
            "type": "bar",
            "name": "Importance",
            "itemStyle": {"color": BLUE},
            "barMaxWidth": 28,
            "data": [float(sig(vals[i])) for i in order],
            "label": {"show": True, "position": "right", "color": TEXT, "formatter": "{c}"},
        }
    ]
    return Chart(option, height=max(320, 110 + 30 * len(order)))


def nice_range(values: Any) -> Tuple[float, float, float]:
    """Axis limits on a round step (1, 2, 2.5 or 5 times a power of ten) around the finite values."""
    arr = np.asarray(values, dtype=float).ravel()
    arr = arr[np.isfinite(arr)]
    lo, hi = (float(arr.min()), float(arr.max())) if arr.size else (0.0, 1.0)
    if hi == lo:
        lo, hi = lo - 0.5, hi + 0.5
    raw = (hi - lo) / 5.0
    mag = 10.0 ** math.floor(math.log10(raw))
    step = next(m * mag for m in (1.0, 2.0, 2.5, 5.0, 10.0) if m * mag >= raw * (1 - 1e-9))
    decimals = max(0, 1 - int(math.floor(math.log10(step))))
    return (
        round(math.floor(lo / step) * step, decimals),
        round(math.ceil(hi / step) * step, decimals),
        round(step, decimals),
    )


ROUND_STEPS = (1.0, 2.0, 2.5, 5.0)


def even_step(lo: float, hi: float, most: int = 10) -> float:
    """The smallest round step (1, 2, 2.5 or 5 times a power of ten) that divides [lo, hi]
    into whole steps, at most ``most`` of them: ticks then fall evenly up to both ends."""
    span = hi - lo
    if not span > 0:
        return 1.0
    mag = 10.0 ** math.floor(math.log10(span / most))
    for scale in (mag, mag * 10, mag * 100):
        for m in ROUND_STEPS:
            step = m * scale
            count = span / step
            if count <= most * (1 + 1e-9) and abs(count - round(count)) < 1e-6:
                return step
    return span  # no round step divides it: one step from end to end


def round_levels(critical: float, start: float, most: int = 4) -> List[float]:
    """Round values strictly between ``critical`` and ``start``, at most ``most``, ordered from
    ``start`` towards ``critical``: contour levels whose printed value is the level itself."""
    lo, hi = sorted((float(critical), float(start)))
    if not hi > lo:
        return []
    _, _, step = nice_range([lo, hi])
    while True:
        first = math.floor(lo / step) + 1
        ticks = [
            float(format(k * step, ".12g"))
            for k in range(first, first + most * 10)
            if lo + step * 1e-9 < k * step < hi - step * 1e-9
        ]
        if len(ticks) <= most:
            break
        step *= 2
    return sorted(ticks, key=lambda v: abs(v - start)) or [(lo + hi) / 2]


def _band(
    lower: Any, upper: Any, name: str, axis_name: str, others: Sequence[Any] = ()
) -> Tuple[List[Dict[str, Any]], List[Dict[str, Any]]]:
    """Value axes and series for a shaded band between two curves.

    ECharts fills an area only down to the series stacked below it, and stacks only values of
    one sign; so the band lives on a hidden axis shifted to start at zero, the lower curve
    invisible and the width stacked on it, while the visible axis has the same scale."""
    lo_arr, hi_arr = np.asarray(lower, dtype=float), np.asarray(upper, dtype=float)
    bottom, top, step = nice_range(
        np.concatenate([lo_arr, hi_arr, *[np.asarray(o, dtype=float).ravel() for o in others]])
    )
    axes = [
        _value_axis(axis_name, gap=48, min=bottom, max=top, interval=step, scale=False),
        {"type": "value", "show": False, "min": 0, "max": top - bottom, "scale": False},
    ]
    lo = display_values(lo_arr - bottom)
    width = display_values(hi_arr - lo_arr)
    hidden = {
        "type": "line",
        "yAxisIndex": 1,
        "symbol": "none",
        "lineStyle": {"opacity": 0},
        "silent": True,
        "tooltip": {"show": False},
        "stack": name,
        "itemStyle": {"color": ORANGE},
    }
    return axes, [
        dict(hidden, name=name + " (lower)", data=lo),
        dict(hidden, name=name, data=width, areaStyle={"color": ORANGE, "opacity": 0.3}),
    ]


def _rows_text(count: Any) -> str:
    return f"{int(count)} row" + ("" if int(count) == 1 else "s")


def effect_by_feature(
    labels: Sequence[Any],
    estimate: Any,
    lower: Any,
    upper: Any,
    *,
    feature: str,
    counts: Optional[Sequence[int]] = None,
    forest: Any = None,
    unit: Optional[str] = None,
    title: Optional[str] = None,
    band: str = "95% band",
) -> Chart:
    """Average effect and its band in each bin of one feature.

    Parameters
    ----------
    labels : sequence
        One label per bin (numbers are written at 3 significant digits).
    estimate, lower, upper : array-like of float
        Average effect in each bin and the ends of its interval.
    feature : str
        The feature's name (shown as text).
    counts : sequence of int, optional
        Rows per bin, shown under each bin's label (and so in the tooltip's heading).
    forest : array-like of float, optional
        A second line, e.g. the forest's mean prediction per bin.
    band : str
        Legend name of the band.
    """
    est = np.asarray(estimate, dtype=float)
    lo, hi = np.asarray(lower, dtype=float), np.asarray(upper, dtype=float)
    if not (len(labels) == est.size == lo.size == hi.size):
        raise ValueError("labels, estimate, lower and upper must have one entry per bin")
    cats = [sig(v) if isinstance(v, (float, np.floating)) else str(v) for v in labels]
    if counts is not None:
        if len(counts) != len(cats):
            raise ValueError("counts must have one entry per bin")
        # Each bin's row count under its label: a bin's average rests on that many rows, and
        # the axis tooltip's heading is the label, so the count shows there too.
        cats = [f"{c}\n{_rows_text(k)}" for c, k in zip(cats, counts)]
    option = _base(title or "Average effect by feature", f"by bins of {feature}")
    option["tooltip"] = {"trigger": "axis", "confine": True}
    option["grid"]["bottom"] = 80 if counts is None else 88
    # Labels sit in the middle of their bins (boundaryGap), so the first one keeps clear of
    # the value axis' bottom label and the last one of the chart's edge.
    option["xAxis"] = {
        "type": "category",
        "data": cats,
        "name": str(feature),
        "nameLocation": "middle",
        "nameGap": 32 if counts is None else 56,
        "boundaryGap": True,
        "nameTextStyle": {"color": TEXT, "fontSize": 13},
        "axisLabel": dict(X_LABELS, hideOverlap=True, lineHeight=16),
    }
    option["yAxis"], band_series = _band(
        lo, hi, band, _axis_name("Average effect", unit), [est] + ([forest] if forest is not None else [])
    )
    points = display_values(est)
    data = points if counts is None else [{"value": v, "name": _rows_text(c)} for v, c in zip(points, counts)]
    edge = {
        "type": "line",
        "symbol": "none",
        "lineStyle": {"color": ORANGE, "type": "dashed", "width": 1},
        "itemStyle": {"color": ORANGE},
    }
    option["series"] = band_series + [
        {
            "type": "line",
            "name": "Average effect",
            "data": data,
            "symbolSize": 7,
            "itemStyle": {"color": BLUE},
            "lineStyle": {"color": BLUE, "width": 2},
        },
        dict(edge, name=band.replace("band", "lower end"), data=display_values(lo)),
        dict(edge, name=band.replace("band", "upper end"), data=display_values(hi)),
    ]
    names = ["Average effect", band]
    if forest is not None:
        option["series"].append(
            {
                "type": "line",
                "name": "Forest's mean estimate",
                "data": display_values(forest),
                "symbol": "diamond",
                "symbolSize": 7,
                "itemStyle": {"color": VERMILLION},
                "lineStyle": {"color": VERMILLION, "width": 1.5, "type": "dotted"},
            }
        )
        names.append("Forest's mean estimate")
    option["legend"] = _legend(names)
    return Chart(option)


def toc(
    fractions: Any,
    curve: Any,
    lower: Any = None,
    upper: Any = None,
    *,
    estimate: Optional[float] = None,
    stderr: Optional[float] = None,
    target: str = "AUTOC",
    unit: Optional[str] = None,
    title: str = "Targeting operator characteristic (TOC)",
) -> Chart:
    """The TOC curve: how much the effect among the top-ranked fraction exceeds the average.

    Parameters
    ----------
    fractions : array-like of float
        Fractions ``q`` of rows treated, highest priority first, in (0, 1].
    curve : array-like of float
        TOC(q): average effect among the top ``q`` minus the overall average effect.
    lower, upper : array-like of float, optional
        A pointwise 95% band.
    estimate, stderr : float, optional
        The rank-weighted average treatment effect (area under the curve) and its standard error.
    """
    q = _finite(fractions, "fractions")
    order = np.argsort(q, kind="stable")
    q = q[order]
    # A uniform grid of fractions lets a category axis (which can hold a filled band) keep
    # true distances.
    grid = np.arange(0, 101) / 100.0

    def on_grid(v: Any) -> np.ndarray:
        out = np.interp(grid, q, np.asarray(v, dtype=float)[order])
        out[grid < q[0] - 1e-12] = np.nan  # no extrapolation below the smallest fraction
        return out

    subtitle = ""
    if estimate is not None:
        subtitle = f"{target} {sig(estimate)}" + (f" (standard error {sig(stderr)})" if stderr is not None else "")
    option = _base(title, subtitle)
    option["tooltip"] = {"trigger": "axis", "confine": True}
    option["xAxis"] = {
        "type": "category",
        "data": [sig(v) for v in grid],
        "boundaryGap": False,
        "name": "Fraction of rows treated, highest priority first",
        "nameLocation": "middle",
        "nameGap": 32,
        "nameTextStyle": {"color": TEXT, "fontSize": 13},
        "axisLabel": dict(X_LABELS, interval=9),
        "axisTick": {"interval": 9},
    }
    y_name = _axis_name("Effect among treated minus average effect", unit)
    option["yAxis"] = _value_axis(y_name, gap=48)
    names = ["TOC"]
    series: List[Dict[str, Any]] = []
    if lower is not None and upper is not None:
        option["yAxis"], series = _band(on_grid(lower), on_grid(upper), "95% band", y_name, [on_grid(curve), [0.0]])
        names.append("95% band")
    series.append(
        {
            "type": "line",
            "name": "TOC",
            "data": display_values(on_grid(curve)),
            "symbol": "none",
            "lineStyle": {"color": BLUE, "width": 2},
            "itemStyle": {"color": BLUE},
            "markLine": {
                "symbol": "none",
                "silent": True,
                "label": {"formatter": "no gain from targeting", "position": "insideStartTop"},
                "lineStyle": {"color": "#777777", "type": "dashed"},
                "data": [{"yAxis": 0}],
            },
        }
    )
    option["series"] = series
    option["legend"] = _legend(names)
    return Chart(option)


def calibration(
    predicted: Any,
    observed: Any,
    lower: Any,
    upper: Any,
    *,
    counts: Optional[Sequence[int]] = None,
    subtitle: str = "",
    unit: Optional[str] = None,
    title: str = "Calibration of the estimated effects",
) -> Chart:
    """Groups of rows by predicted effect: mean prediction against a doubly robust estimate.

    Parameters
    ----------
    predicted : array-like of float
        Mean predicted effect in each group.
    observed, lower, upper : array-like of float
        Doubly robust average effect of each group and its 95% interval.
    subtitle : str
        For example the calibration test's coefficients.
    """
    px = _finite(predicted, "predicted")
    ob = np.asarray(observed, dtype=float)
    lo, hi = np.asarray(lower, dtype=float), np.asarray(upper, dtype=float)
    span = np.concatenate([px, ob[np.isfinite(ob)]])
    a, b = float(span.min()), float(span.max())
    option = _base(title, subtitle)
    option["legend"] = _legend(["Groups", "95% interval", "Perfect calibration"])
    # ECharts leaves "lines" series out of an axis' automatic extent, so the intervals would
    # be cut at the axis' end: both axes are set to round limits around everything drawn.
    x_lo, x_hi, x_step = nice_range(np.concatenate([px, [a, b]]))
    y_lo, y_hi, y_step = nice_range(np.concatenate([ob, lo, hi, [a, b]]))
    option["xAxis"] = _value_axis(
        _axis_name("Predicted effect (group mean)", unit),
        min=x_lo,
        max=x_hi,
        axisLabel=X_LABELS,
        gap=32,
        interval=x_step,
        scale=False,
    )
    option["yAxis"] = _value_axis(
        _axis_name("Estimated effect (doubly robust)", unit), gap=48, min=y_lo, max=y_hi, interval=y_step, scale=False
    )
    xs, ys = display_values(px), display_values(ob)
    los, his = display_values(lo), display_values(hi)
    names = [f"group {i + 1}" + (f", {counts[i]} rows" if counts is not None else "") for i in range(px.size)]
    option["series"] = [
        {
            "type": "line",
            "name": "Perfect calibration",
            "data": [[a, a], [b, b]],
            "symbol": "none",
            "lineStyle": {"color": "#777777", "type": "dashed"},
            "silent": True,
            "tooltip": {"show": False},
        },
        {
            "type": "lines",
            "name": "95% interval",
            "coordinateSystem": "cartesian2d",
            "lineStyle": {"color": ORANGE, "width": 3, "opacity": 0.8},
            "silent": True,
            "data": [{"coords": [[x, l], [x, h]]} for x, l, h in zip(xs, los, his) if l is not None and h is not None],
        },
        {
            "type": "scatter",
            "name": "Groups",
            "symbolSize": 10,
            "itemStyle": {"color": BLUE},
            "data": [{"name": n, "value": [x, y]} for n, x, y in zip(names, xs, ys)],
        },
    ]
    return Chart(option)


def placebo(
    simulated: Any,
    observed: float,
    *,
    pvalue: Optional[float] = None,
    bins: int = 20,
    unit: Optional[str] = None,
    title: str = "Placebo test: effects with permuted treatment",
) -> Chart:
    """Histogram of effects re-estimated with permuted treatments, the observed effect marked."""
    values = _finite(simulated, "simulated effects")
    subtitle = f"{values.size} permutations; observed effect {sig(observed)}"
    if pvalue is not None:
        subtitle += f", p-value {pvalue_text(pvalue)}"
    option, _ = _histogram_option(
        values,
        bins,
        [float(observed)],
        title=title,
        subtitle=subtitle,
        x_name=_axis_name("Average effect", unit),
        bar_name="Permutations",
    )
    option["yAxis"]["name"] = "Permutations"
    line = {
        "xAxis": float(observed),
        "name": "Observed",
        "lineStyle": {"color": VERMILLION, "width": 2, "type": "solid"},
        "label": {"formatter": f"Observed {sig(observed)}", "color": VERMILLION, "position": "end"},
    }
    option["series"].append(_marks_series(0, [line], []))
    return Chart(option)


def contour_segments(x: np.ndarray, y: np.ndarray, z: np.ndarray, level: float) -> List[List[List[float]]]:
    """Line segments where ``z`` (shape len(y) x len(x)) crosses ``level``: marching squares."""
    segs = []
    for j in range(len(y) - 1):
        for i in range(len(x) - 1):
            corners = [
                (x[i], y[j], z[j, i]),
                (x[i + 1], y[j], z[j, i + 1]),
                (x[i + 1], y[j + 1], z[j + 1, i + 1]),
                (x[i], y[j + 1], z[j + 1, i]),
            ]
            points = []
            for k in range(4):
                (x0, y0, z0), (x1, y1, z1) = corners[k], corners[(k + 1) % 4]
                if (z0 < level) != (z1 < level):
                    t = (level - z0) / (z1 - z0)
                    points.append([float(x0 + t * (x1 - x0)), float(y0 + t * (y1 - y0))])
            for k in range(0, len(points) - 1, 2):
                segs.append([points[k], points[k + 1]])
    return segs


def sensitivity(
    x: Any,
    y: Any,
    z: Any,
    *,
    levels: Optional[Sequence[float]] = None,
    critical: float = 0.0,
    robustness_value: Optional[float] = None,
    scenario: Optional[Tuple[float, float, float]] = None,
    x_name: str = "Confounder strength with treatment (partial R\u00b2)",
    y_name: str = "Confounder strength with outcome (partial R\u00b2)",
    value_name: str = "Bound on the average effect",
    unit: Optional[str] = None,
    title: str = "Sensitivity to unobserved confounding",
) -> Chart:
    """Contour lines of a bound on the average effect over the strengths of a hidden confounder.

    Parameters
    ----------
    x, y : array-like of float
        Grid of confounder strengths (with treatment, with outcome).
    z : array-like of float, shape (len(y), len(x))
        The bound at each grid point.
    levels : sequence of float, optional
        Contour levels; by default where the value at the grid's origin (no confounding)
        has shrunk to 75%, 50% and 25% of its distance from ``critical``.
    critical : float, default 0
        The level at which the effect is explained away, drawn thick.
    robustness_value : float, optional
        Equal strengths that explain the effect away, marked as a point.
    scenario : (x, y, value), optional
        One chosen pair of strengths and the bound there, marked as a point.
    """
    xs, ys = _finite(x, "x"), _finite(y, "y")
    zz = np.asarray(z, dtype=float)
    if zz.shape != (ys.size, xs.size):
        raise ValueError(f"z has shape {zz.shape}, expected ({ys.size}, {xs.size})")
    finite = zz[np.isfinite(zz)]
    if levels is None:
        # Round levels between the unconfounded value and the critical one, so that a
        # legend entry never reads like a near miss of the chosen strengths' value.
        start = float(zz[0, 0]) if np.isfinite(zz[0, 0]) and zz[0, 0] != critical else float(finite.max())
        levels = round_levels(critical, start)
    option = _base(title, f"{value_name} by the strength of an unobserved confounder")
    x_lo, x_hi, y_lo, y_hi = float(xs.min()), float(xs.max()), float(ys.min()), float(ys.max())
    option["xAxis"] = _value_axis(
        x_name, min=x_lo, max=x_hi, interval=even_step(x_lo, x_hi), scale=False, axisLabel=X_LABELS, gap=32
    )
    option["yAxis"] = _value_axis(y_name, min=y_lo, max=y_hi, interval=even_step(y_lo, y_hi), scale=False, gap=48)
    series, names = [], []
    others = [v for v in levels if not math.isclose(v, critical)]
    colours = [BLUE, SKY, GREEN, PURPLE, BLACK]
    # The legend says what a line is: the confounders (pairs of strengths) at which the
    # bound takes that value; a bare "value = 1.5" left the reader to guess.
    quantity = value_name[:1].lower() + value_name[1:] if value_name[1:2].islower() else value_name
    for k, level in enumerate(others):
        name = f"Confounders that leave the {quantity} = {sig(level)}" + (f" {unit}" if unit else "")
        names.append(name)
        series.append(
            {
                "type": "lines",
                "name": name,
                "coordinateSystem": "cartesian2d",
                "silent": True,
                "lineStyle": {"color": colours[k % len(colours)], "width": 1.5, "opacity": 1},
                "data": [{"coords": s} for s in contour_segments(xs, ys, zz, level)],
            }
        )
    crit_name = (
        "Confounders that explain the effect away"
        if critical == 0
        else f"Confounders that bring the {quantity} to {sig(critical)}" + (f" {unit}" if unit else "")
    )
    names.insert(0, crit_name)
    series.insert(
        0,
        {
            "type": "lines",
            "name": crit_name,
            "coordinateSystem": "cartesian2d",
            "silent": True,
            "lineStyle": {"color": VERMILLION, "width": 3, "opacity": 1},
            "data": [{"coords": s} for s in contour_segments(xs, ys, zz, critical)],
        },
    )
    if robustness_value is not None:
        rv = float(robustness_value)
        names.append("Robustness value")
        series.append(
            {
                "type": "scatter",
                "name": "Robustness value",
                "symbolSize": 11,
                "itemStyle": {"color": VERMILLION, "borderColor": "#ffffff"},
                "data": [{"name": f"robustness value {sig(rv)}", "value": [rv, rv]}],
                "label": {"show": True, "position": "right", "formatter": f"RV {sig(rv)}"},
            }
        )
    if scenario is not None:
        sx, sy, sv = (float(v) for v in scenario)
        names.append("Chosen strengths")
        series.append(
            {
                "type": "scatter",
                "name": "Chosen strengths",
                "symbol": "diamond",
                "symbolSize": 12,
                "itemStyle": {"color": BLACK},
                "data": [{"name": f"{value_name} {sig(sv)}", "value": [sx, sy]}],
                "label": {"show": True, "position": "top", "formatter": f"{sig(sv)}"},
            }
        )
    option["series"] = series
    option["legend"] = _legend(names)
    option["grid"]["bottom"] = 90
    return Chart(option, height=480)
