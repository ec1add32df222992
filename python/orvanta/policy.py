"""Whom to treat: policy trees (exact, or deeper by look-ahead), the value of a policy and the targeting curve.

All three read a reward matrix: one row per unit, one column per action, each
entry an estimate of the unit's outcome under that action, such as the doubly
robust rewards of :meth:`orvanta.CausalForest.dr_scores`. Learn a policy on one
part of the data and judge it on another: on the rows a tree was fitted to,
its value is biased upwards.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from . import _categories
from ._base import BaseEstimator, NotFittedError
from ._estimators import ratio_estimate
from ._normal import critical_value
from ._results import AverageEffect, _frozen_array, _Result
from ._rows import check_groups, per_row
from ._validation import _as_numeric, _column_names, _first_nonfinite, check_2d, check_finite, check_text
from .charts import Chart
from .charts import policy_tree as _tree_chart
from .charts import targeting as _targeting_chart

__all__ = ["PolicyTree", "PolicyValue", "TargetingCurve", "policy_value", "targeting_curve"]


def _engine() -> Any:
    from . import _engine as engine

    return engine


def _rewards(value: Any, n: Optional[int] = None) -> Tuple[np.ndarray, Optional[List[str]]]:
    """``rewards`` as a finite float64 (n, K) array and its column names (None without)."""
    names = _column_names(value)
    arr = _as_numeric(value, "rewards")
    if arr.ndim != 2:
        raise ValueError(f"rewards must be 2-D (one row per unit, one column per action), got {arr.ndim}-D")
    if arr.shape[1] == 0:
        raise ValueError("rewards has no columns; it needs one column per action")
    if n is not None and arr.shape[0] != n:
        raise ValueError(f"rewards has {arr.shape[0]} rows, but X has {n}")
    check_finite(arr, "rewards")
    return arr, None if names is None else [str(v) for v in names]


def _int_param(value: Any, name: str, low: int, high: Optional[int] = None) -> int:
    if (
        isinstance(value, (bool, np.bool_))
        or not isinstance(value, (int, np.integer))
        or value < low
        or (high is not None and value > high)
    ):
        span = f"from {low} to {high}" if high is not None else f"at least {low}"
        raise ValueError(f"{name} must be an integer {span}, got {value!r}")
    return int(value)


def _check_complete(arr: np.ndarray, names: Any, categories: Any) -> None:
    """Refuse, naming the column, a categorical column with missing labels, and NaN or infinity elsewhere."""
    for j, labels in enumerate(categories):
        if labels is not None and np.isnan(arr[:, j]).any():
            name = repr(str(names[j])) if names is not None else str(j)
            raise ValueError(
                f"X column {name} has missing labels at {int(np.isnan(arr[:, j]).sum())} rows: a policy tree "
                "needs every row's category; fill them (for example with a label of their own) or drop those rows"
            )
    numeric = [j for j, labels in enumerate(categories) if labels is None]
    check_finite(arr[:, numeric], "X", None if names is None else np.asarray(names, dtype=object)[numeric])


def _indicators(arr: np.ndarray, categories: Any) -> Tuple[np.ndarray, List[Tuple[int, int]]]:
    """The matrix the search runs on: numeric columns as they are, each categorical one as one 0/1 column
    per category; and per searched column its (column of X, category code or -1)."""
    if categories is None:
        return arr, [(j, -1) for j in range(arr.shape[1])]
    parts, columns = [], []
    for j, labels in enumerate(categories):
        if labels is None:
            parts.append(arr[:, j])
            columns.append((j, -1))
            continue
        for k in range(len(labels)):
            parts.append((arr[:, j] == k).astype(np.float64))
            columns.append((j, k))
    return np.ascontiguousarray(np.column_stack(parts)), columns


def _from_indicators(tree: Dict[str, Any], columns: List[Tuple[int, int]]) -> Dict[str, Any]:
    """The searched tree with its indicator splits as splits on X's categorical columns."""
    feature = np.asarray(tree["feature"], dtype=np.int64)
    threshold = np.asarray(tree["threshold"], dtype=np.float64).copy()
    category = np.full(feature.shape, -1, dtype=np.int64)
    out_feature = feature.copy()
    for i, f in enumerate(feature):
        if f < 0:
            continue
        j, k = columns[int(f)]
        out_feature[i] = j
        if k >= 0:
            # The indicator's split is "<= some value in [0, 1)": category k goes right.
            category[i] = k
            threshold[i] = np.nan
    return {**tree, "feature": out_feature, "threshold": threshold, "category": category}


class PolicyTree(BaseEstimator):
    """The tree of at most ``depth`` levels whose actions maximise the total reward: exact, or by look-ahead.

    Given a reward matrix ``R`` (one column per action), it finds the tree with
    splits ``x[feature] <= threshold`` and an action at each leaf that maximises
    the sum over rows of ``R[i, action(x_i)]``, over every feature and every split
    point: no greedy step, the optimum among all trees of that depth (up to 3).

    Deeper trees (``depth`` 4 to 20) need ``search_depth`` below ``depth``: the
    hybrid tree of the policy-tree literature. At each node the best exact tree
    of ``search_depth`` levels is found and only its root split kept; each side
    is then grown the same way with one level fewer, and exactly once the depth
    left is ``search_depth``. At every node the greedy subtree (best single
    split, then the same below) is compared with that and kept where it does
    better, so the tree's value is never below the greedy tree's. With
    ``search_depth == depth`` the tree is the exact one.

    Cost, for n rows, p features and K actions (each feature is sorted once first):

    - ``depth=1``: one pass over each feature with per-action prefix sums,
      O(p K n).
    - ``depth=2``: for each pair of root feature and child feature, the root's split
      point sweeps across the rows while a segment tree over the child feature's
      values keeps, for each pair of actions, the best child split of the rows on
      each side: O(p^2 K^2 n log n) time and O(K^2 n) memory per thread. About a
      second at n = 100,000, p = 10, K = 2 on two cores (``min_samples_leaf``
      above 1 costs nearly twice that: each query then walks the tree).
    - ``depth=3``: a root split with the best two-level tree on each side. Each
      two-level evaluation costs as much as a ``depth=2`` fit; branch and bound
      over each feature's split points (the value between two evaluated split
      points is bounded by how much the rows between them can add or take) skips
      most of them, but the work still grows about as n^2 p^3: seconds at a
      thousand rows, about 9 seconds at n = 10,000, p = 10, K = 2 on two cores
      (the tasks take candidate root splits of every feature from one queue,
      best bound first). On larger data use ``search_depth=2``: exact depth 3
      at n = 100,000 takes over half a minute even with ``split_step=2000``.
    - ``depth`` above ``search_depth``: one exact ``search_depth``-level search
      per node down to the last ``search_depth`` levels, each on that node's
      rows, so a level of the tree costs about one search on all rows: depth 4
      with ``search_depth=2`` takes a few seconds at n = 100,000, p = 10.

    Categorical columns of a pandas or polars DataFrame (category, text and
    boolean columns, as the forests take them) enter the search as one
    indicator per category: a split on such a column sends the rows of one
    category right and every other row left, and the search stays exact over
    those splits. Rules then read ``region == north``; at ``predict`` a label the
    fit never saw is no trained category, so it goes left at every such split.
    Missing labels are refused at ``fit`` (as NaN is in numeric columns).

    Parameters
    ----------
    depth : int from 1 to 20, default 2
        Most levels of splits. Above 3, ``search_depth`` must be given.
    min_samples_leaf : int, default 1
        Every leaf holds at least this many training rows.
    split_step : int, default 1
        Split points only at every ``split_step``-th distinct value of each feature
        (the first, then every ``split_step``-th after it); the search is exact among
        those. With 1, every split point.
    search_depth : {None, 1, 2, 3}, default None
        Levels searched exactly at each node. None means ``depth``: the exact
        tree (so ``depth`` at most 3). Below ``depth``, the hybrid tree above;
        at most ``depth``.
    random_state : None
        Accepted for the API shared with other estimators: the search is
        deterministic. Ties within rounding (a relative 1e-10 of the rows' absolute
        rewards) go to the fewer splits, then the lower feature index, then the
        lower threshold, and among actions to the lower index.

    Attributes
    ----------
    n_features_in_ : int
    feature_names_in_ : numpy.ndarray of str
        Only when ``X`` had column names.
    feature_categories_ : list
        Per column of X its category labels, or None for a numeric column;
        only when X had categorical columns.
    n_actions_ : int
        Columns of the rewards; ``predict`` returns indices 0 to ``n_actions_ - 1``.
    action_names_ : list of str
        The rewards' column names, or "0", "1", ...
    reward_ : float
        The tree's total reward on the training rows (the maximum found, when exact).
    tree_ : dict of numpy.ndarray
        Nodes in preorder (root first): ``feature`` (-1 at leaves), ``threshold``
        (rows with ``x <= threshold`` go left), ``left``, ``right``, ``action``
        (-1 at splits), ``count`` (training rows) and ``reward`` (their total);
        with categorical columns also ``category``: at a split on one, the code
        of the category whose rows go right (its label is
        ``feature_categories_[feature][category]``; threshold NaN), -1 elsewhere.
    """

    def __init__(
        self,
        depth: int = 2,
        *,
        search_depth: Optional[int] = None,
        min_samples_leaf: int = 1,
        split_step: int = 1,
        random_state: Any = None,
    ) -> None:
        self._store_params(locals())

    def fit(self, X: Any, rewards: Any) -> "PolicyTree":
        """Find the best tree for the rows of ``X`` and their rewards.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features)
            Covariates the tree splits on; DataFrame column names are kept.
        rewards : array-like of shape (n_rows, n_actions)
            Each row's reward under each action (finite).

        Returns
        -------
        PolicyTree
            self.

        Raises
        ------
        ValueError
            For a bad parameter (naming it), NaN or infinity in ``X`` or ``rewards``,
            or shapes that do not match.
        KeyboardInterrupt
            On Ctrl-C; the search stops within a moment and the estimator keeps its
            previous state.
        """
        depth = _int_param(self.depth, "depth", 1, 20)
        if self.search_depth is None:
            if depth > 3:
                raise ValueError(
                    f"depth {depth} needs search_depth (1 to 3): an exact search goes three levels "
                    "deep at most; deeper trees look ahead search_depth levels at each node"
                )
            search_depth = depth
        else:
            search_depth = _int_param(self.search_depth, "search_depth", 1, 3)
            if search_depth > depth:
                raise ValueError(f"search_depth must be at most depth ({depth}), got {search_depth}")
        leaf = _int_param(self.min_samples_leaf, "min_samples_leaf", 1)
        step = _int_param(self.split_step, "split_step", 1)
        coded, categories = _categories.encode_training(X)
        arr, names = check_2d(coded, "X", finite=categories is None)
        if categories is not None:
            _check_complete(arr, names, categories)
        if arr.shape[0] == 0:
            raise ValueError("X has no rows")
        R, action_names = _rewards(rewards, arr.shape[0])
        search, columns = _indicators(arr, categories)
        if names is not None:
            for name in names:
                check_text(str(name), "X's column names")
        # Rewards near the float64 limit are searched divided by a power of two (exactly), so
        # that no sum over rows overflows; the tree's rewards are multiplied back.
        exponent = _reward_exponent(float(np.max(np.abs(R), initial=0.0)))
        tree = _engine().policy_tree(
            search, np.ldexp(R, -exponent) if exponent else R, depth, leaf, step, search_depth=search_depth
        )
        if categories is not None:
            tree = _from_indicators(tree, columns)
        node_rewards = np.asarray(tree["reward"], dtype=np.float64)
        if exponent:
            with np.errstate(over="ignore"):
                node_rewards = np.ldexp(node_rewards, exponent)
            if not np.all(np.isfinite(node_rewards)):
                raise ValueError(
                    "the policy tree's total reward lies beyond the float64 range (about 1.8e308): "
                    "the rewards are too large to sum; express them in larger units"
                )
            tree = {**tree, "reward": node_rewards}
        self.__dict__.pop("feature_names_in_", None)
        self.__dict__.pop("feature_categories_", None)
        if names is not None:
            self.feature_names_in_ = np.asarray(names, dtype=object)
        if categories is not None:
            self.feature_categories_ = categories
        self.n_features_in_ = int(arr.shape[1])
        self.n_actions_ = int(R.shape[1])
        self.action_names_ = action_names or [str(a) for a in range(R.shape[1])]
        self.tree_ = {key: np.asarray(value) for key, value in tree.items()}
        self.reward_ = float(self.tree_["reward"][0])
        return self

    def _check_fitted(self) -> None:
        if not hasattr(self, "tree_"):
            raise NotFittedError("This PolicyTree is not fitted yet; call fit(X, rewards) first")

    def _feature_names(self) -> List[str]:
        names = getattr(self, "feature_names_in_", None)
        return [str(v) for v in names] if names is not None else [f"x{i}" for i in range(self.n_features_in_)]

    def _leaves(self, X: Any) -> np.ndarray:
        self._check_fitted()
        categories = getattr(self, "feature_categories_", None)
        if categories is not None:
            X = _categories.encode(X, categories)
        arr, names = check_2d(X, "X", finite=categories is None)
        if categories is not None:
            _categories.check_codes(arr, categories)
            # An unseen label (NaN here) is no trained category: it goes left at every categorical split.
            arr = np.where(np.isnan(arr) & np.asarray(_categories.flags(categories))[None, :], -1.0, arr)
            check_finite(arr, "X", names)
        fitted = getattr(self, "feature_names_in_", None)
        if fitted is not None and names is not None and list(names) != list(fitted):
            raise ValueError(f"X has columns {list(names)}, but the tree was fitted on {list(fitted)}")
        if arr.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {arr.shape[1]} columns, but the tree was fitted with {self.n_features_in_}")
        t = self.tree_
        node = np.zeros(arr.shape[0], dtype=np.int64)
        rows = np.arange(arr.shape[0])
        for _ in range(t["feature"].size):  # one level a pass, until every row is at a leaf
            feature = t["feature"][node]
            inner = feature >= 0
            if not inner.any():
                break
            x = arr[rows, np.maximum(feature, 0)]
            left = x <= t["threshold"][node]
            if "category" in t:
                category = t["category"][node]
                left = np.where(category >= 0, x != category, left)
            node = np.where(inner, np.where(left, t["left"][node], t["right"][node]), node)
        return node

    def _rules(self) -> List[Tuple[str, str]]:
        """Per node, its rule and the rule's negation in the user's names and labels ("" at leaves)."""
        t, names = self.tree_, self._feature_names()
        categories = getattr(self, "feature_categories_", None)
        out = []
        for i in range(t["feature"].size):
            j = int(t["feature"][i])
            if j < 0:
                out.append(("", ""))
            elif "category" in t and t["category"][i] >= 0:
                name = _categories.label(categories, j, int(t["category"][i]))
                out.append((f"{names[j]} != {name}", f"{names[j]} == {name}"))
            else:
                out.append((f"{names[j]} <= {t['threshold'][i]:.6g}", f"{names[j]} > {t['threshold'][i]:.6g}"))
        return out

    def predict(self, X: Any) -> np.ndarray:
        """The action (column index of the rewards) the tree assigns to each row.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features_in_)

        Returns
        -------
        numpy.ndarray of int64, shape (n_rows,)
        """
        return self.tree_["action"][self._leaves(X)].astype(np.int64)

    def apply(self, X: Any) -> np.ndarray:
        """The leaf (index into ``tree_``'s arrays) each row reaches."""
        return self._leaves(X)

    def describe(self) -> str:
        """The tree as indented text: each split's rule with the feature's name, each leaf's action.

        Returns
        -------
        str
        """
        self._check_fitted()
        t, actions, rules = self.tree_, self.action_names_, self._rules()
        lines: List[str] = []

        def walk(i: int, indent: str) -> None:
            if t["feature"][i] < 0:
                lines.append(
                    f"{indent}action {actions[t['action'][i]]}  ({t['count'][i]} rows, reward {t['reward'][i]:.6g})"
                )
                return
            rule, otherwise = rules[i]
            lines.append(f"{indent}if {rule}:")
            walk(int(t["left"][i]), indent + "    ")
            lines.append(f"{indent}else:  # {otherwise}")
            walk(int(t["right"][i]), indent + "    ")

        walk(0, "")
        return "\n".join(lines)

    def plot(self, *, title: str = "Policy tree") -> Chart:
        """The tree as a chart: each split's rule, each leaf's action and training rows.

        Returns
        -------
        orvanta.charts.Chart
        """
        self._check_fitted()
        check_text(title, "title")
        t = self.tree_
        return _tree_chart(
            t["feature"].tolist(),
            t["threshold"].tolist(),
            t["left"].tolist(),
            t["right"].tolist(),
            t["action"].tolist(),
            t["count"].tolist(),
            feature_names=self._feature_names(),
            action_names=[f"action {a}" for a in self.action_names_],
            title=title,
            rules=[rule for rule, _ in self._rules()],
        )

    def __repr__(self) -> str:
        search = "" if self.search_depth is None else f", search_depth={self.search_depth!r}"
        return (
            f"PolicyTree(depth={self.depth!r}{search}, min_samples_leaf={self.min_samples_leaf!r}, "
            f"split_step={self.split_step!r})"
        )


@dataclass(frozen=True, eq=False, repr=False)
class PolicyValue(AverageEffect):
    """The value of a policy (mean reward of its actions), or its difference from a baseline."""

    _title = "Policy value"


def _actions(value: Any, name: str, n: int, k: int) -> np.ndarray:
    """Action indices in [0, k) for n rows; a single integer means that action for every row."""
    arr = np.asarray(value)
    arr = per_row(np.full(n, arr) if arr.ndim == 0 else arr, name, "action", "entries", n, "rewards")
    if arr.dtype.kind == "f":
        whole = np.isfinite(arr) & (arr == np.round(arr))
        if not whole.all():
            row = int(np.flatnonzero(~whole)[0])
            raise ValueError(f"{name} must hold action indices (integers); row {row} holds {arr[row]!r}")
    elif arr.dtype.kind not in "iub":
        raise ValueError(f"{name} must hold action indices 0 to {k - 1}, not values of type {arr.dtype}")
    out = arr.astype(np.int64)
    bad = np.flatnonzero((out < 0) | (out >= k))
    if bad.size:
        row = int(bad[0])
        raise ValueError(
            f"{name} must hold action indices 0 to {k - 1} (one per rewards column); row {row} holds {out[row]}"
        )
    return out


# Rewards reaching beyond this magnitude are divided by a power of two before any sum
# or difference (exactly), so that those of n rows stay inside the float64 range.
_LARGE_REWARD = 2.0**480


def _reward_exponent(*peaks: float) -> int:
    """The power of two k with max(peaks) * 2**-k below 1, or 0 while the values are ordinary.

    Results computed from the values times 2**-k are scaled back by 2**k with
    :func:`_scaled_back`; both steps are exact, and k = 0 leaves every bit as it was.
    """
    peak = max(peaks)
    return math.frexp(peak)[1] if peak > _LARGE_REWARD else 0


def _scaled_back(value: float, exponent: int, name: str, what: str) -> float:
    """``value * 2**exponent``, or ValueError naming ``name`` when that lies beyond the float64 range."""
    try:
        out = math.ldexp(value, exponent) if exponent else value
    except OverflowError:
        out = math.inf
    if not math.isfinite(out):
        raise ValueError(
            f"the {what} lies beyond the float64 range (about 1.8e308): the {name} are too large "
            "to average; express them in larger units"
        )
    return out


def policy_value(actions: Any, rewards: Any, *, baseline: Any = None, groups: Any = None) -> PolicyValue:
    """The value of a policy, its mean reward, with a standard error; or its gain over a baseline.

    The estimate is the mean over rows of ``rewards[i, actions[i]]`` (minus
    ``rewards[i, baseline[i]]`` with a baseline: both policies on the same rows,
    so the standard error is that of the paired difference). Its standard error
    is the sample standard deviation over the square root of n, or cluster-robust
    with ``groups`` (the sum of the rows' deviations within each cluster; Liang
    and Zeger 1986). With doubly robust rewards on rows the policy was not
    learned from, this is the doubly robust policy value of Athey and Wager (2021).

    Parameters
    ----------
    actions : array-like of int, shape (n_rows,)
        The action index (rewards column) chosen for each row, e.g. ``PolicyTree.predict``.
    rewards : array-like of shape (n_rows, n_actions)
    baseline : int or array-like of int, optional
        Another policy's actions; an integer means that action for everyone
        (with binary rewards, ``baseline=0`` is treating no one, ``1`` everyone).
    groups : array-like of shape (n_rows,), optional
        Cluster labels for a cluster-robust standard error.

    Returns
    -------
    PolicyValue
        An :class:`orvanta.AverageEffect` (``estimate``, ``stderr``, ``ci(alpha)``,
        ``pvalue``) with ``target`` "policy" or "policy - baseline".

    Raises
    ------
    ValueError
        For shapes that do not match, an action outside the rewards' columns,
        non-finite rewards, fewer than two rows (or clusters).
    """
    R, _ = _rewards(rewards)
    n, k = R.shape
    rows = np.arange(n)
    chosen = _actions(actions, "actions", n, k)
    other = None if baseline is None else _actions(baseline, "baseline", n, k)
    exponent = _reward_exponent(float(np.max(np.abs(R), initial=0.0)))
    if exponent:
        R = np.ldexp(R, -exponent)
    scores = R[rows, chosen]
    target = "policy"
    if other is not None:
        scores = scores - R[rows, other]
        target = "policy - baseline"
    codes = check_groups(groups, n)
    if n < 2:
        raise ValueError("policy_value needs at least two rows for a standard error")
    estimate, stderr = ratio_estimate(scores, np.ones(n), None, codes)
    return PolicyValue(
        target=target,
        estimate=_scaled_back(estimate, exponent, "rewards", "policy value"),
        stderr=_scaled_back(stderr, exponent, "rewards", "policy value's standard error"),
        n=n,
    )


DEFAULT_FRACTIONS = np.arange(1, 21) / 20.0


@dataclass(frozen=True, eq=False, repr=False)
class TargetingCurve(_Result):
    """Gain over treating no one when the highest-priority share of rows is treated.

    Attributes
    ----------
    fractions : numpy.ndarray
        Shares treated, in (0, 1].
    gain : numpy.ndarray
        Average gain per row (over all rows, treated or not) at each share, net of ``cost``.
    stderr : numpy.ndarray
        Its standard errors (the priorities taken as given).
    cost : float
        Cost per treated row.
    n : int
        Rows.
    """

    fractions: np.ndarray
    gain: np.ndarray
    stderr: np.ndarray
    cost: float
    n: int
    _title = "Targeting curve"
    _header = ("share treated", "gain", "stderr")

    def __post_init__(self) -> None:
        for name in ("fractions", "gain", "stderr"):
            object.__setattr__(self, name, _frozen_array(getattr(self, name)))

    def ci(self, alpha: float = 0.05) -> Tuple[np.ndarray, np.ndarray]:
        """Pointwise normal ``1 - alpha`` intervals ``(lower, upper)`` of the gains."""
        z = critical_value(alpha)
        return self.gain - z * self.stderr, self.gain + z * self.stderr

    def _rows(self) -> List[Tuple[Any, ...]]:
        return [(float(q), float(g), float(s)) for q, g, s in zip(self.fractions, self.gain, self.stderr)]

    def to_frame(self) -> Any:
        """One row per share treated: ``fraction``, ``gain``, ``stderr``, ``ci_lower``, ``ci_upper`` (95%)."""
        try:
            import pandas as pd
        except ImportError as exc:  # pragma: no cover - depends on the environment
            raise ImportError("to_frame() requires pandas; install it or use to_dict()") from exc
        lo, hi = self.ci()
        return pd.DataFrame(
            {"fraction": self.fractions, "gain": self.gain, "stderr": self.stderr, "ci_lower": lo, "ci_upper": hi}
        )

    def plot(
        self,
        *,
        alpha: float = 0.05,
        unit: Optional[str] = None,
        title: str = "Gain from treating the highest priorities",
    ) -> Chart:
        """The chart of kind "targeting": gain against the share treated, with its ``1 - alpha`` band."""
        check_text(title, "title")
        if unit is not None:
            check_text(unit, "unit")
        lo, hi = self.ci(alpha)
        return _targeting_chart(
            self.fractions, self.gain, lo, hi, cost=self.cost, unit=unit, band=f"{1 - alpha:.0%} band", title=title
        )

    def __repr__(self) -> str:
        return (
            f"TargetingCurve(n={self.n}, cost={self.cost!r}, shares={len(self.fractions)}, "
            f"gain at 1={float(self.gain[-1]) if self.fractions[-1] == 1 else math.nan:.4g})"
        )


def _effect_rewards(rewards: Any) -> np.ndarray:
    """``rewards`` checked: two finite columns (control, treated), or a finite 1-D vector of gains."""
    arr = _as_numeric(rewards, "rewards")
    if arr.ndim == 2 and arr.shape[1] == 2:
        check_finite(arr, "rewards")
        return arr
    if arr.ndim == 1:
        bad = _first_nonfinite(arr)
        if bad is not None:
            raise ValueError(f"rewards holds a non-finite value at row {bad[0]}")
        return arr
    raise ValueError(
        "rewards must have two columns (control, treated) or be 1-D (the gain of treating "
        f"each row); got shape {arr.shape}"
    )


def _net_gains(arr: np.ndarray, cost: float) -> Tuple[np.ndarray, int]:
    """Per-row gains of treating net of ``cost``, times 2**-k, and k (see :func:`_reward_exponent`).

    The gain is column 1 minus column 0 of two-column rewards, or the 1-D
    vector as given; the subtractions act on the scaled values, so that they
    cannot overflow.
    """
    exponent = _reward_exponent(float(np.max(np.abs(arr), initial=0.0)), abs(cost))
    if exponent:
        arr, cost = np.ldexp(arr, -exponent), math.ldexp(cost, -exponent)
    gamma = arr[:, 1] - arr[:, 0] if arr.ndim == 2 else arr
    return gamma - cost, exponent


def targeting_curve(priorities: Any, rewards: Any, *, cost: float = 0.0, fractions: Any = None) -> TargetingCurve:
    r"""The gain from treating the top share ``q`` of rows by priority, over treating no one.

    Rows are ranked by ``priorities``, highest first, and the top :math:`qn` are
    treated; rows tied with the last one treated share the remaining places
    equally, so the curve does not depend on the rows' order. With
    :math:`\Gamma_i` = ``rewards[i, 1] - rewards[i, 0]`` and :math:`w_i` the
    share of row i treated, the gain is :math:`\frac1n\sum_i w_i(\Gamma_i - c)`
    (average over all rows, net of the cost c per treated row), and its standard
    error the sample standard deviation of :math:`w_i(\Gamma_i - c)` over
    :math:`\sqrt n`, the priorities taken as given (fitted on other rows). At
    q = 1 the gain is the average effect minus the cost; the q where the curve
    peaks is the share worth treating.

    Parameters
    ----------
    priorities : array-like of shape (n_rows,)
        Higher means treat first (e.g. estimated effects from another sample).
    rewards : array-like of shape (n_rows, 2) or (n_rows,)
        Rewards of control and treatment (e.g. ``CausalForest.dr_scores()``), or directly
        the per-row gain of treating.
    cost : float, default 0.0
        Cost per treated row, in the rewards' units.
    fractions : array-like of float in (0, 1], optional
        Shares treated; by default 0.05, 0.10, ..., 1.0.

    Returns
    -------
    TargetingCurve
        ``fractions``, ``gain``, ``stderr``, ``ci(alpha)``, ``to_frame()``, ``plot()``.

    Raises
    ------
    ValueError
        For shapes that do not match, non-finite values, a fraction outside (0, 1]
        or fewer than two rows.
    """
    arr = _effect_rewards(rewards)
    n = arr.shape[0]
    prio = _as_numeric(priorities, "priorities")
    if prio.ndim == 2 and prio.shape[1] == 1:
        prio = prio[:, 0]
    if prio.ndim != 1 or prio.shape[0] != n:
        raise ValueError(f"priorities must be 1-D with one value per rewards row ({n}), got shape {prio.shape}")
    bad = _first_nonfinite(prio)
    if bad is not None:
        raise ValueError(f"priorities holds a non-finite value at row {bad[0]}")
    if (
        isinstance(cost, (bool, np.bool_))
        or not isinstance(cost, (int, float, np.integer, np.floating))
        or not math.isfinite(float(cost))
    ):
        raise ValueError(f"cost must be a finite number, got {cost!r}")
    q = DEFAULT_FRACTIONS if fractions is None else _as_numeric(fractions, "fractions").ravel()
    if q.size == 0 or not np.all((q > 0) & (q <= 1)):
        raise ValueError("fractions must be shares treated in (0, 1]")
    net, exponent = _net_gains(arr, float(cost))
    if n < 2:
        raise ValueError("targeting_curve needs at least two rows for standard errors")
    order = np.argsort(-prio, kind="stable")
    sorted_prio, sorted_net = prio[order], net[order]
    # Runs of tied priorities: start of each run and the start of the next.
    starts = np.flatnonzero(np.concatenate([[True], sorted_prio[1:] != sorted_prio[:-1]]))
    ends = np.append(starts[1:], n)
    run_of = np.repeat(np.arange(starts.size), ends - starts)
    gain, stderr = np.empty(q.size), np.empty(q.size)
    for i, share in enumerate(q):
        m = share * n
        w = np.zeros(n)
        full = ends <= m + 1e-9
        w[full[run_of]] = 1.0
        partial = np.flatnonzero((starts < m - 1e-9) & ~full)
        for r in partial:  # at most one run straddles the cut
            w[starts[r] : ends[r]] = (m - starts[r]) / (ends[r] - starts[r])
        s = w * sorted_net
        gain[i] = _scaled_back(float(s.mean()), exponent, "rewards", "gain")
        stderr[i] = _scaled_back(float(s.std(ddof=1) / math.sqrt(n)), exponent, "rewards", "gain's standard error")
    return TargetingCurve(fractions=q.astype(np.float64), gain=gain, stderr=stderr, cost=float(cost), n=n)
