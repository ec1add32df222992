"""ECharts options for policy learning: the targeting curve and the policy tree."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from ._chart import Chart
from ._options import BLUE, TEXT, VERMILLION, X_LABELS, _axis_name, _band, _base, _finite, _legend, display_values, sig


def targeting(
    fractions: Any,
    gain: Any,
    lower: Any = None,
    upper: Any = None,
    *,
    cost: float = 0.0,
    unit: Optional[str] = None,
    band: str = "95% band",
    title: str = "Gain from treating the highest priorities",
) -> Chart:
    """The targeting curve: the gain over treating no one when the top share ``q`` is treated.

    Parameters
    ----------
    fractions : array-like of float
        Shares treated, in (0, 1]; the curve starts at (0, 0), treating no one.
    gain : array-like of float
        Average gain per row (over all rows) at each share, net of ``cost`` per treated row.
    lower, upper : array-like of float, optional
        The ends of a pointwise interval, drawn as a band.
    cost : float
        The cost per treated row the gains are net of (shown in the subtitle).
    """
    q = _finite(fractions, "fractions")
    g = _finite(gain, "gain")
    if g.size != q.size:
        raise ValueError("fractions and gain must have one entry per share treated")
    order = np.argsort(q, kind="stable")
    q, g = np.concatenate([[0.0], q[order]]), np.concatenate([[0.0], g[order]])
    subtitle = f"net of a cost of {sig(cost)} per treated row" if cost else ""
    option = _base(title, subtitle)
    option["tooltip"] = {"trigger": "axis", "confine": True}
    option["xAxis"] = {
        "type": "category",
        "data": [sig(v) for v in q],
        "boundaryGap": False,
        "name": "Share of rows treated, highest priority first",
        "nameLocation": "middle",
        "nameGap": 32,
        "nameTextStyle": {"color": TEXT, "fontSize": 13},
        "axisLabel": dict(X_LABELS, hideOverlap=True),
    }
    y_name = _axis_name("Gain per row over treating no one", unit)
    names = ["Gain"]
    series: List[Dict[str, Any]] = []
    option["yAxis"] = {
        "type": "value",
        "name": y_name,
        "nameLocation": "middle",
        "nameGap": 48,
        "nameTextStyle": {"color": TEXT, "fontSize": 13},
        "axisLabel": {"color": TEXT},
    }
    if lower is not None and upper is not None:
        lo = np.concatenate([[0.0], _finite(lower, "lower")[order]])
        hi = np.concatenate([[0.0], _finite(upper, "upper")[order]])
        option["yAxis"], series = _band(lo, hi, band, y_name, [g, [0.0]])
        names.append(band)
    series.append(
        {
            "type": "line",
            "name": "Gain",
            "data": display_values(g),
            "symbolSize": 6,
            "lineStyle": {"color": BLUE, "width": 2},
            "itemStyle": {"color": BLUE},
            "markLine": {
                "symbol": "none",
                "silent": True,
                "label": {"formatter": "treating no one", "position": "insideStartTop"},
                "lineStyle": {"color": "#777777", "type": "dashed"},
                "data": [{"yAxis": 0}],
            },
        }
    )
    option["series"] = series
    option["legend"] = _legend(names)
    return Chart(option)


def policy_tree(
    feature: Sequence[int],
    threshold: Sequence[float],
    left: Sequence[int],
    right: Sequence[int],
    action: Sequence[int],
    count: Sequence[int],
    *,
    feature_names: Sequence[str],
    action_names: Sequence[str],
    title: str = "Policy tree",
    rules: Optional[Sequence[str]] = None,
) -> Chart:
    """A policy tree drawn top-down: each split with its rule, each leaf with its action and rows.

    The node arrays are in preorder as :class:`orvanta.policy.PolicyTree` keeps them
    (``feature`` -1 at leaves; rows with ``x <= threshold`` go left). ``rules``,
    when given, is each node's rule as text (a split on a category's rows).
    """

    def node(i: int, edge: str) -> Dict[str, Any]:
        if feature[i] < 0:
            label = f"{edge}{action_names[action[i]]} ({count[i]} rows)"
            return {"name": label, "value": int(count[i]), "itemStyle": {"color": VERMILLION}, "label": {"color": TEXT}}
        rule = rules[i] if rules is not None else f"{feature_names[feature[i]]} <= {sig(threshold[i], 4)}"
        return {
            "name": f"{edge}{rule}",
            "value": int(count[i]),
            "itemStyle": {"color": BLUE},
            "children": [node(int(left[i]), "yes: "), node(int(right[i]), "no: ")],
        }

    option = _base(title)
    option["series"] = [
        {
            "type": "tree",
            "data": [node(0, "")],
            "orient": "TB",
            "top": 70,
            "bottom": 70,
            "left": 40,
            "right": 40,
            "symbolSize": 10,
            "expandAndCollapse": False,
            "initialTreeDepth": -1,
            "label": {"position": "top", "color": TEXT, "fontSize": 12},
            "leaves": {"label": {"position": "bottom"}},
            "lineStyle": {"color": "#999999"},
        }
    ]
    return Chart(option)
