"""Charts of a fitted forest, reached through ``plot()``: estimator results turned into chart data."""

from __future__ import annotations

import inspect
import math
import warnings
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

from . import _warnings, charts
from ._results import AverageEffect, Sensitivity
from ._rows import not_with
from ._validation import check_text, generator, outcome_scale, unscale
from .charts import Chart, sig
from .charts._options import pvalue_text

KINDS = (
    "effect_distribution",
    "importance",
    "effect_by_feature",
    "toc",
    "targeting",
    "calibration",
    "placebo",
    "sensitivity",
)


def _z(alpha: float) -> float:
    from ._normal import critical_value

    return critical_value(alpha)


# Charts are at most 1000 CSS pixels wide: more bars than that cannot be told apart.
MAX_BINS = 1000


def _check_bins(bins: Any) -> int:
    """``bins`` as an int in [1, MAX_BINS], or ValueError naming it."""
    if isinstance(bins, (bool, np.bool_)) or not isinstance(bins, (int, np.integer)) or not 1 <= bins <= MAX_BINS:
        raise ValueError(f"bins must be an integer from 1 to {MAX_BINS}, got {bins!r}")
    return int(bins)


def _outcome_means(
    est: Any, codes: np.ndarray, k: int, values: np.ndarray
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """:func:`_group_means` of training-row values kept in the engine's units, in the outcome's units."""
    n, mean, se = _group_means(codes, k, values)
    scale = outcome_scale(est)
    return n, unscale(mean, scale, "chart's group mean"), unscale(se, scale, "chart's group standard error")


def feature_bins(x: np.ndarray, bins: int, categories: Optional[Sequence[Any]] = None) -> Tuple[np.ndarray, List[str]]:
    """Codes 0..k-1 for each row and a label per bin: one bin per value when there are at most
    ``bins`` distinct values, else quantile bins (ties may merge some); NaN rows, when there
    are any, form one more bin, the last, labelled "missing". A categorical column (its
    ``categories``, the labels of its codes) has one bin per category, whatever ``bins``."""
    nan = np.isnan(x)
    if categories is not None:
        codes = np.where(nan, len(categories), np.nan_to_num(x)).astype(np.intp)
        return codes, [str(c) for c in categories] + (["missing"] if nan.any() else [])
    if nan.any():
        codes = np.empty(x.shape[0], dtype=np.intp)
        labels: List[str] = []
        if not nan.all():
            codes[~nan], labels = feature_bins(x[~nan], bins)
        codes[nan] = len(labels)
        return codes, [*labels, "missing"]
    values = np.unique(x)
    if values.size <= bins:
        return np.searchsorted(values, x), [sig(v) for v in values]
    edges = np.unique(np.quantile(x, np.linspace(0.0, 1.0, bins + 1)))
    codes = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, edges.size - 2)
    return codes, [f"{sig(a)} to {sig(b)}" for a, b in zip(edges[:-1], edges[1:])]


def _group_means(codes: np.ndarray, k: int, values: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per group: count, mean and standard error of the mean (NaN below two rows)."""
    n = np.bincount(codes, minlength=k).astype(float)
    total = np.bincount(codes, weights=values, minlength=k)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = total / n
        sq = np.bincount(codes, weights=(values - mean[codes]) ** 2, minlength=k)
        se = np.sqrt(sq / (n - 1) / n)
    return n.astype(int), mean, se


class PlotMixin:
    """Chart methods of the orvanta forests (``plot``)."""

    if TYPE_CHECKING:  # provided by the estimator this mixin is combined with
        feature_importances_: np.ndarray
        n_features_in_: int

        def _check_fitted(self) -> None: ...
        def _spec(self) -> Any: ...
        def _training_X(self, X: Any = None) -> np.ndarray: ...
        def _convert_X(self, X: Any, name: str = "X") -> np.ndarray: ...

    def plot(self, kind: str, X: Any = None, **options: Any) -> Chart:
        """Draw one chart of the fitted forest.

        Parameters
        ----------
        kind : str
            One of

            - ``"effect_distribution"``: histogram of the effects (out-of-bag for the
              training rows, or ``effect(X)``), with the doubly robust average effect and
              its interval marked. Options: ``bins=30``, ``target="all"``, ``alpha=0.05``.
            - ``"importance"``: feature importances, largest first. Option: ``top=30``
              (``None`` shows every feature).
            - ``"effect_by_feature"``: the average effect and its ``1 - alpha`` band in bins
              of one feature. Options: ``feature=`` (name or index, required), ``bins=10``,
              ``alpha=0.05``. For the training rows (``X=None``) each bin's average is the
              mean of its doubly robust scores with their standard error; for new rows it is
              the mean of ``effect(X)``, and the band the mean of the per-row interval ends
              (conservative: it treats the rows' errors as perfectly correlated).
            - ``"toc"``: the TOC curve of the rank-weighted average effect with a pointwise
              bootstrap band. Options: ``priorities=None`` (the out-of-bag effects),
              ``target="AUTOC"``, ``n_bootstrap=200``, ``random_state=None``, ``alpha=0.05``.
            - ``"targeting"``: the gain per row over treating no one when the highest-priority
              share of the training rows is treated, with a pointwise ``1 - alpha`` band (see
              :func:`orvanta.policy.targeting_curve`, fed the doubly robust rewards
              :meth:`dr_scores`). Options: ``priorities=None`` (the out-of-bag effects),
              ``cost=0.0`` per treated row, ``fractions=None`` (0.05 to 1 by 0.05), ``alpha=0.05``.
            - ``"calibration"``: rows grouped by predicted effect, the mean prediction
              against the doubly robust average of each group, with the calibration test.
              Options: ``groups=5``, ``alpha=0.05``.
            - ``"placebo"``: the placebo test as a histogram: the average effect refitted
              with the treatment permuted at random, the observed effect marked. Without
              ``result=`` (a ``refute("placebo")`` result) it runs the test first, which
              refits the whole forest ``n_simulations`` times (19 by default) and reports
              the refits done on standard error (``verbose=False`` silences it). Options:
              ``result=``, ``n_simulations=None``, ``random_state=None``, ``verbose=True``,
              ``bins=20``.
            - ``"sensitivity"``: contours of the effect's bound nearer zero over the
              strengths of an unobserved confounder, with the robustness value. Options:
              ``result=`` a ``sensitivity()`` result, or its arguments.
        X : array-like, optional
            Rows to describe (``effect_distribution``, ``effect_by_feature``); the training
            rows by default.
        **options
            As listed above; every kind also takes ``title=`` and ``unit=`` (the outcome's
            unit, shown in axis names). ``bins`` is an integer from 1 to 1000; ``groups``
            from 1 to half the training rows.

        Returns
        -------
        orvanta.charts.Chart
            Shown in notebooks; ``save(path)``, ``to_html()`` and ``to_dict()`` give the
            other forms, each with ``offline=True`` to embed the chart script.

        Raises
        ------
        ValueError
            For an unknown kind, an option out of range (naming it) or text that is not
            valid Unicode (a lone surrogate).
        TypeError
            For an option the kind does not take, or a ``result`` of the wrong kind.
        """
        if kind not in KINDS:
            raise ValueError(f"kind must be one of {', '.join(map(repr, KINDS))}; got {kind!r}")
        self._check_fitted()
        spec = self._spec()
        if kind not in spec.charts:
            if spec.output == "prediction":
                raise ValueError(f"plot({kind!r}) needs a CausalForest; {type(self).__name__} has no effects")
            raise NotImplementedError(
                f"plot({kind!r}) is not available for {type(self).__name__}; it draws "
                + ", ".join(repr(k) for k in KINDS if k in spec.charts)
                + (" (each but 'importance' with arm=)" if spec.named_contrasts else "")
            )
        builder: Callable[..., Chart] = getattr(self, "_plot_" + kind)
        accepted = set(inspect.signature(builder).parameters) - {"X"}
        unknown = sorted(set(options) - accepted)
        if unknown:
            raise TypeError(
                f"plot({kind!r}) got unexpected option(s) {', '.join(unknown)}; "
                f"it accepts {', '.join(sorted(accepted))}"
            )
        if X is not None and kind not in ("effect_distribution", "effect_by_feature"):
            raise ValueError(f"plot({kind!r}) describes the training rows; X is not used for it")
        for name, value in options.items():
            if isinstance(value, str):
                check_text(value, name)
        if "bins" in options:
            options["bins"] = _check_bins(options["bins"])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            chart = builder(X=X, **options)
        for w in caught:  # reported at the caller's line, not inside the chart code
            _warnings.warn(str(w.message), w.category)
        return chart

    # ------------------------------------------------------------------ kinds

    def _names(self) -> List[str]:
        names = getattr(self, "feature_names_in_", None)
        return [str(v) for v in names] if names is not None else [f"x{i}" for i in range(self.n_features_in_)]

    def _plot_importance(
        self, X: Any = None, top: Optional[int] = 30, title: str = "Feature importance", unit: Optional[str] = None
    ) -> Chart:
        if top is not None and (isinstance(top, (bool, np.bool_)) or not isinstance(top, (int, np.integer)) or top < 1):
            raise ValueError(f"top must be None (every feature) or an integer >= 1, got {top!r}")
        return charts.importance(self.feature_importances_, self._names(), top=top, title=title)

    def _chart_title(self, title: Optional[str], what: str, contrast: Any, default: Optional[str]) -> Optional[str]:
        """A chart's title: the caller's, else one naming the arm of a multi-arm forest, else ``default``."""
        if title is not None:
            return title
        spec = self._spec()
        return spec.chart_title(self, None, what, contrast) if spec.named_contrasts else default

    def _plot_effect_distribution(
        self,
        X: Any = None,
        arm: Any = None,
        bins: int = 30,
        target: str = "all",
        alpha: float = 0.05,
        title: Optional[str] = None,
        unit: Optional[str] = None,
    ) -> Chart:
        est: Any = self
        c = est._contrast(arm)
        what = "Distribution of estimated effects"
        return self._effect_distribution(
            X, c, bins, target, alpha, self._chart_title(title, what, c, what) or what, unit
        )

    def _effect_distribution(
        self, X: Any, arm: Any, bins: int, target: str, alpha: float, title: str, unit: Optional[str]
    ) -> Chart:
        est: Any = self
        if X is None:
            tau = est._arm_column(est.effect_oob(), arm)
            tau = tau[np.isfinite(tau)]
            res = est._spec().average(est, arm, target, None)
            average = AverageEffect(**est._in_outcome_units(res, "average effect", "estimate", "stderr"))
            return charts.effect_distribution(
                tau,
                average=average.estimate,
                interval=average.ci(alpha),
                bins=bins,
                unit=unit,
                title=title,
                label="Average effect" if target == "all" else f"Average effect ({target})",
            )
        tau = est._arm_column(est.effect(X), arm)
        return charts.effect_distribution(
            tau, average=float(np.mean(tau)), bins=bins, unit=unit, title=title, label="Mean of the effects"
        )

    def _feature_column(self, feature: Any) -> Tuple[int, str]:
        names = self._names()
        if isinstance(feature, (int, np.integer)) and not isinstance(feature, bool):
            if not -len(names) <= feature < len(names):
                raise ValueError(f"feature index {feature} is out of range for {len(names)} features")
            return int(feature) % len(names), names[int(feature)]
        if isinstance(feature, str) and feature in names:
            return names.index(feature), feature
        raise ValueError(f"feature must be a column index or one of the feature names; got {feature!r}")

    def _categories_of(self, col: int) -> Optional[Sequence[Any]]:
        """The labels of a categorical column's codes, or None for a column of numbers."""
        categories = self.__dict__.get("feature_categories_")
        return None if categories is None else categories[col]

    def _plot_effect_by_feature(
        self,
        X: Any = None,
        arm: Any = None,
        feature: Any = None,
        bins: int = 10,
        alpha: float = 0.05,
        title: Optional[str] = None,
        unit: Optional[str] = None,
    ) -> Chart:
        est: Any = self
        c = est._contrast(arm)
        return self._effect_by_feature(
            X, c, feature, bins, alpha, self._chart_title(title, "Average effect by feature", c, None), unit
        )

    def _effect_by_feature(
        self, X: Any, arm: Any, feature: Any, bins: int, alpha: float, title: Optional[str], unit: Optional[str]
    ) -> Chart:
        est: Any = self
        if feature is None:
            raise ValueError("plot('effect_by_feature') needs feature=, a column name or index")
        col, name = self._feature_column(feature)
        z = _z(alpha)
        if X is None:
            not_with(self, "plot('effect_by_feature') of the training rows")
            x = self._training_X()[:, col]
            codes, labels = feature_bins(x, int(bins), self._categories_of(col))
            n, mean, se = _outcome_means(est, codes, len(labels), est._arm_scores(arm))
            _, forest, _ = _outcome_means(est, codes, len(labels), est._arm_column(est._nuisance()[4], arm))
            lower, upper = mean - z * se, mean + z * se
        else:
            arr = self._convert_X(X)
            x = arr[:, col]
            codes, labels = feature_bins(x, int(bins), self._categories_of(col))
            lo, hi = (est._arm_column(end, arm) for end in est.effect_interval(arr, alpha=alpha))
            # The intervals are symmetric about the effect: one prediction serves both.
            n, mean, _ = _group_means(codes, len(labels), (lo + hi) / 2.0)
            lower = _group_means(codes, len(labels), lo)[1]
            upper = _group_means(codes, len(labels), hi)[1]
            forest = None
        keep = n > 0
        pick = lambda a: None if a is None else np.asarray(a)[keep]
        return charts.effect_by_feature(
            [lab for lab, k in zip(labels, keep) if k],
            pick(mean),
            pick(lower),
            pick(upper),
            feature=name,
            counts=[int(c) for c in n[keep]],
            forest=pick(forest),
            unit=unit,
            title=title,
            band=f"{1 - alpha:.0%} band",
        )

    def _plot_toc(
        self,
        X: Any = None,
        priorities: Any = None,
        target: str = "AUTOC",
        n_bootstrap: int = 200,
        random_state: Any = None,
        alpha: float = 0.05,
        title: str = "Targeting operator characteristic (TOC)",
        unit: Optional[str] = None,
    ) -> Chart:
        from . import _methods

        est: Any = self
        not_with(self, "plot('toc')")
        if priorities is None:
            priorities = est._nuisance()[4]
        rate = est.rank_average_treatment_effect(
            priorities, target=target, n_bootstrap=n_bootstrap, random_state=random_state
        )
        lower, upper = _toc_band(
            np.asarray(priorities, dtype=float), est._dr_scores(), n_bootstrap, random_state, _z(alpha), _methods
        )
        scale = outcome_scale(est)
        lower, upper = unscale(lower, scale, "TOC band"), unscale(upper, scale, "TOC band")
        grid = np.arange(1, 101) / 100.0
        return charts.toc(
            grid,
            np.interp(grid, rate.q, rate.toc),
            lower,
            upper,
            estimate=rate.estimate,
            stderr=rate.stderr,
            target=rate.target,
            unit=unit,
            title=title,
        )

    def _plot_targeting(
        self,
        X: Any = None,
        arm: Any = None,
        priorities: Any = None,
        cost: float = 0.0,
        fractions: Any = None,
        alpha: float = 0.05,
        title: Optional[str] = None,
        unit: Optional[str] = None,
    ) -> Chart:
        from .policy import targeting_curve

        est: Any = self
        not_with(self, "plot('targeting')")
        c = est._contrast(arm)
        what = "Gain from treating the highest priorities"
        if priorities is None:
            priorities = est._arm_column(est._nuisance()[4], c)
        if est._spec().named_contrasts:
            # Giving arm c rather than the reference: the per-row gain is the difference of their rewards.
            gains = unscale(est._arm_scores(c), outcome_scale(est), "doubly robust reward")
        else:
            gains = est.dr_scores()
        curve = targeting_curve(priorities, gains, cost=cost, fractions=fractions)
        return curve.plot(alpha=alpha, unit=unit, title=self._chart_title(title, what, c, what) or what)

    def _plot_calibration(
        self,
        X: Any = None,
        groups: int = 5,
        alpha: float = 0.05,
        title: str = "Calibration of the estimated effects",
        unit: Optional[str] = None,
    ) -> Chart:
        est: Any = self
        not_with(self, "plot('calibration')")
        tau = est._nuisance()[4]
        most = tau.size // 2  # every group needs two rows for its standard error
        if isinstance(groups, (bool, np.bool_)) or not isinstance(groups, (int, np.integer)) or not 1 <= groups <= most:
            raise ValueError(
                f"groups must be an integer from 1 to {most} (half the {tau.size} training rows, "
                f"so that each group has two), got {groups!r}"
            )
        scores = est._dr_scores()
        codes = np.minimum((np.argsort(np.argsort(tau, kind="stable")) * int(groups)) // tau.size, int(groups) - 1)
        n, observed, se = _outcome_means(est, codes, int(groups), scores)
        _, predicted, _ = _outcome_means(est, codes, int(groups), tau)
        test = est.calibration_test()
        z = _z(alpha)
        subtitle = (
            f"calibration test: mean prediction {sig(test.mean_coef)} (SE {sig(test.mean_stderr, 2)}), "
            f"differential {sig(test.differential_coef)} (SE {sig(test.differential_stderr, 2)}, "
            f"p {pvalue_text(test.differential_pvalue)}); 1 is ideal for both"
        )
        return charts.calibration(
            predicted,
            observed,
            observed - z * se,
            observed + z * se,
            counts=n.tolist(),
            subtitle=subtitle,
            unit=unit,
            title=title,
        )

    def _plot_placebo(
        self,
        X: Any = None,
        result: Any = None,
        n_simulations: Optional[int] = None,
        random_state: Any = None,
        verbose: bool = True,
        bins: int = 20,
        title: str = "Placebo test: effects with permuted treatment",
        unit: Optional[str] = None,
    ) -> Chart:
        est: Any = self
        if result is None:
            result = est.refute("placebo", n_simulations=n_simulations, random_state=random_state, verbose=verbose)
        if getattr(result, "kind", None) != "placebo":
            raise ValueError("result must come from refute('placebo')")
        return charts.placebo(
            result.simulations, result.estimate, pvalue=result.pvalue, bins=bins, unit=unit, title=title
        )

    def _plot_sensitivity(
        self,
        X: Any = None,
        result: Any = None,
        r2_outcome: float = 0.1,
        r2_treatment: float = 0.1,
        rho: float = 1.0,
        alpha: float = 0.05,
        title: str = "Sensitivity to unobserved confounding",
        unit: Optional[str] = None,
    ) -> Chart:
        est: Any = self
        if result is None:
            result = est.sensitivity(r2_outcome=r2_outcome, r2_treatment=r2_treatment, rho=rho, alpha=alpha)
        elif not isinstance(result, Sensitivity):
            raise TypeError(f"result must be a Sensitivity, the value of sensitivity(); got {type(result).__name__}")
        x, y, z = sensitivity_grid(result)
        return charts.sensitivity(
            x,
            y,
            z,
            robustness_value=result.rv,
            scenario=(result.r2_treatment, result.r2_outcome, result.lower if result.estimate >= 0 else result.upper),
            value_name="Effect nearer zero",
            unit=unit,
            title=title,
            x_name="Confounder's share of the treatment weights' variation (R\u00b2)",
            y_name="Confounder's share of the outcome's residual variance (R\u00b2)",
        )


def sensitivity_grid(result: Any, points: int = 41) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The effect's bound nearer zero on a grid of confounder strengths (treatment, outcome).

    Uses the bias bound ``rho * S * sqrt(r2_outcome * r2_treatment / (1 - r2_treatment))``
    of the sensitivity result; z has shape (len(y), len(x)).
    """
    top = max(0.1, 2.5 * result.rv, 1.5 * result.r2_treatment, 1.5 * result.r2_outcome)
    top = min(0.9, math.ceil(top * 10 - 1e-9) / 10)  # a round axis end
    x = np.linspace(0.0, top, points)
    y = np.linspace(0.0, min(1.0, top), points)
    bias = result.rho * result.S * np.sqrt(np.outer(y, x / (1.0 - x)))
    sign = 1.0 if result.estimate >= 0 else -1.0
    return x, y, sign * (abs(result.estimate) - bias)


def _toc_band(
    priorities: np.ndarray, scores: np.ndarray, n_bootstrap: int, random_state: Any, z: float, _methods: Any
) -> Tuple[np.ndarray, np.ndarray]:
    """Pointwise band of the TOC curve on q = 0.01..1: z bootstrap standard deviations around it."""
    grid = np.arange(1, 101) / 100.0
    n = scores.size
    order = np.argsort(-priorities, kind="stable")
    p_sorted, g_sorted = priorities[order], scores[order]
    rng = generator(random_state)
    curves = np.empty((int(n_bootstrap), grid.size))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for b in range(int(n_bootstrap)):
            counts = np.bincount(rng.integers(0, n, size=n), minlength=n)[order]
            g = _methods._sorted_by_priority(np.repeat(p_sorted, counts), np.repeat(g_sorted, counts))
            curves[b] = np.interp(grid, np.arange(1, n + 1) / n, _methods._toc_from_sorted(g))
    centre = np.interp(
        grid, np.arange(1, n + 1) / n, _methods._toc_from_sorted(_methods._sorted_by_priority(priorities, scores))
    )
    spread = z * np.std(curves, axis=0, ddof=1)
    return centre - spread, centre + spread


__all__ = ["PlotMixin", "KINDS", "feature_bins", "sensitivity_grid"]
