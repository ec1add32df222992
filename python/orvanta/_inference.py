"""The inference methods of every causal kind, written once over its spec's scores (one contrast or several)."""

from __future__ import annotations

import math
import warnings
from typing import TYPE_CHECKING, Any, Dict, Tuple

import numpy as np

from . import _doubly_robust, _methods, _normal, _rows
from ._inputs import plain as _plain
from ._progress import Progress
from ._results import (
    ArmEffects,
    AverageEffect,
    AverageEffects,
    BestLinearProjection,
    CalibrationTest,
    ClusteredCalibration,
    ClusteredProjection,
    RankAverageEffect,
    Refutation,
    Sensitivity,
    Summary,
)
from ._validation import generator, outcome_scale, unscale

# What each refutation can and cannot show, stated once for the result objects,
# the docstrings and the README.
_NO_CONFOUNDING = (
    "unobserved confounding: a variable that drives both treatment and outcome and is not "
    "in X leaves every refit equally biased, so no refutation here can reveal it "
    "(use sensitivity() to ask how strong it would have to be)."
)
_CHECKS = {
    "placebo": (
        "an estimator or pipeline that finds effects where none exist: with the treatment "
        "permuted there is no effect, so the placebo effects should centre on zero and the "
        "real estimate should lie outside them.",
        "whether the effect is causal: permutation destroys confounded and causal associations "
        "alike, so a confounded estimate stands out from the placebos just as a causal one "
        "does. It cannot detect " + _NO_CONFOUNDING,
    ),
    "random_common_cause": (
        "instability: adding an independent random column should leave the average effect within its standard error.",
        "whether the columns already in X are the right ones. It cannot detect " + _NO_CONFOUNDING,
    ),
    "subset": (
        "dependence on a few rows: refits on random subsets should agree with the full "
        "estimate up to their larger sampling error.",
        "bias shared by every subset. It cannot detect " + _NO_CONFOUNDING,
    ),
}
_PROGRESS = {
    "placebo": "Placebo test: refitting the forest with permuted treatment",
    "random_common_cause": "Random common cause: refitting the forest with a random column added",
    "subset": "Subset check: refitting the forest on random subsets of the rows",
}
_DEFAULT_SIMULATIONS = {"placebo": 19, "random_common_cause": 5, "subset": 10}


class CausalInferenceMixin:
    """Inference methods of the causal forests, over the training-row record and the kind's spec.

    The methods read the training-row record (every quantity out of bag, so
    each training row's own outcome never enters its own nuisance or effect
    estimate) and the engine forest ``_forest``; the kind supplies the doubly
    robust scores of each contrast (one arm against the reference) and says
    which methods the kind supports. A kind of several contrasts takes
    ``arm=``; the default is its first.
    """

    if TYPE_CHECKING:  # provided by the estimator this mixin is combined with
        _forest: Any
        n_jobs: Any

        @property
        def arms_(self) -> np.ndarray: ...
        @property
        def reference_(self) -> Any: ...

        def _spec(self) -> Any: ...
        def _training_rows(self) -> Any: ...
        def _rows_with_variance(self) -> Any: ...
        def _rows_not_kept(self, argument: str) -> str: ...
        def _check_fitted(self) -> None: ...
        def _convert_X(self, X: Any, name: str = "X") -> np.ndarray: ...
        def _training_X(self, X: Any = None) -> np.ndarray: ...
        def _no_rows(self) -> np.ndarray: ...
        def _param(self, name: str) -> Any: ...
        def _fitted_parameters(self) -> Dict[str, Any]: ...
        @property
        def y_hat_(self) -> np.ndarray: ...
        @property
        def t_hat_(self) -> np.ndarray: ...

    # ------------------------------------------------------------------ per-row

    def _in_outcome_units(self, res: Dict[str, Any], what: str, *keys: str) -> Dict[str, Any]:
        """``res`` with the named entries multiplied back from the engine's units of y / scale."""
        scale = outcome_scale(self)
        return {k: unscale(v, scale, f"{what} ({k})") if k in keys else v for k, v in res.items()}

    def _variance_rows(self, X: Any) -> tuple[np.ndarray, np.ndarray]:
        """(effect, standard error) at each row, in the outcome's units; out of bag when X is None."""
        from ._validation import resolve_n_jobs

        self._check_fitted()
        group = self._param("ci_group_size")
        if group < 2:
            raise ValueError(
                f"per-row variances need trees fitted in groups sharing a half-sample; this forest "
                f"has ci_group_size={group}. Refit with ci_group_size=2 or more (the default is 2)"
            )
        if X is None:
            rows = self._rows_with_variance()
            est, var = rows.effect_oob(), rows.effect_oob_variance()
        else:
            arr = self._convert_X(X)
            if arr.shape[0] == 0:
                return self._no_rows(), self._no_rows()
            est, var = self._forest.predict(
                arr, variance=True, n_threads=resolve_n_jobs(self.n_jobs), missing=self._param("missing")
            )
        scale = outcome_scale(self)
        return (
            unscale(np.asarray(est, dtype=np.float64), scale, "effect"),
            unscale(np.sqrt(np.asarray(var, dtype=np.float64)), scale, "effect's standard error"),
        )

    def effect_stderr(self, X: Any = None) -> np.ndarray:
        r"""Standard error of the estimated effect at each row.

        With ``X`` omitted, the training rows' standard errors out of bag: those
        of :meth:`effect_oob`, from the groups of trees none of which drew the
        row (about half the groups with the default ``max_samples=0.5``), so a
        row's own outcome plays no part, as in its out-of-bag effect. Given the
        training rows as ``X``, the whole forest is used instead, the row's own
        trees included: those in-sample intervals are narrower than they should
        be and hold the truth less often (the coverage study shows both).

        The little-bags estimator of generalized random forests: trees come in
        groups of ``ci_group_size`` sharing a half-sample of the rows. For the
        forest's solution at x, each tree's local moment :math:`\psi_b` (with row
        weights, times its leaf's mean weight over the trees' mean, as the leaf
        counts in the estimate) is averaged within its group (:math:`\Psi_g`); the between-group spread
        :math:`\frac{1}{G}\sum_g \Psi_g^2` minus the within-group noise divided by the
        group size estimates the variance of the moment, and the delta method
        divides by the squared local treatment variance :math:`H^2`.

        Only groups whose every tree has a nonempty leaf at x take part. With
        few trees, or where the true variance is small, the noise correction
        often exceeds the spread and the difference is negative. Rather than
        clamping at zero, which gives zero-width intervals, the variance used is
        the posterior mean of a non-negative variance under a flat prior, given
        that noisy difference :math:`\hat V` and its standard error :math:`s`
        across groups: :math:`\hat V + s\,\varphi(z)/\Phi(z)`,
        :math:`z = \hat V/s`. It is always positive, equal to the plain
        difference when that is well determined, and wider when more trees are
        needed. A row with fewer than two complete groups gets NaN.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features_in_), optional
            Rows to estimate at; omitted, the training rows out of bag (NaN for
            a row that fewer than two groups of trees left out).

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows,)

        Raises
        ------
        ValueError
            When the forest was fitted with ``ci_group_size < 2``, or for bad ``X``.
        """
        return self._variance_rows(X)[1]

    def effect_interval(self, X: Any = None, alpha: float = 0.05) -> tuple[np.ndarray, np.ndarray]:
        """Normal ``1 - alpha`` confidence interval of the effect at each row.

        ``effect(X) -/+ z_{1-alpha/2} * effect_stderr(X)``; the estimator is
        asymptotically normal around the true conditional effect (Wager and Athey
        2018), so on average about ``1 - alpha`` of rows' intervals cover it.
        With ``X`` omitted, the training rows' intervals out of bag,
        ``effect_oob() -/+ z * effect_stderr()``.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features_in_), optional
        alpha : float in (0, 1)

        Returns
        -------
        (lower, upper) : tuple of numpy.ndarray

        Raises
        ------
        ValueError
            When ``ci_group_size < 2``, ``alpha`` is outside (0, 1), or for bad ``X``.
        """
        z = _normal.critical_value(alpha)
        est, se = self._variance_rows(X)
        half = z * se
        return est - half, est + half

    # ------------------------------------------------------------------ averages

    def _nuisance(self) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """(y, t, y_hat, t_hat, tau) for the training rows, as recorded at fit.

        y, y_hat and tau are in the engine's units, y divided by ``_y_scale``.
        """
        return self._training_rows().columns()

    def _t_hat_pair(self) -> np.ndarray | None:
        """The propensity forest's two halves of trees, out of bag, for doubly cross-fitted
        scores; None when the propensity was given, is a constant, or was not kept."""
        return self._training_rows().t_hat_pair

    def _contrast(self, arm: Any) -> Any:
        """``arm`` as the kind's contrast: None picks the first (the only one of a binary forest)."""
        return self._spec().contrast(self, arm)

    def _dr_scores(self) -> np.ndarray:
        """The doubly robust scores of the first contrast, in the engine's units."""
        return self._arm_scores(self._contrast(None))

    def _arm_scores(self, contrast: Any) -> np.ndarray:
        """The training rows' doubly robust scores of ``contrast``, in the engine's units."""
        return self._spec().scores(self, contrast)

    def _arm_column(self, values: np.ndarray, contrast: Any) -> np.ndarray:
        """The effects of ``contrast`` from a per-row array of effects."""
        return self._spec().column(self, values, contrast)

    def _without_arms(self) -> str | None:
        """What the forest's treatment is when it has no two arms (arm targets, trimming and the
        sensitivity bounds then do not apply), else None."""
        return self._spec().without_arms

    def _require(self, feature: str, what: str, why: str) -> None:
        """Refuse ``what`` with NotImplementedError unless the kind supports ``feature``."""
        spec = self._spec()
        if feature not in spec.supports:
            raise NotImplementedError(f"{what} is not available for {type(self).__name__}: {why}")

    def _row_design(self) -> Tuple[Any, Any]:
        """(row weights, cluster codes) the forest was fitted with, each None when not used."""
        return self.__dict__.get("_sample_weight"), self.__dict__.get("_groups")

    def _split_arm_target(self, arm: Any, target: Any) -> Tuple[Any, str]:
        # A forest of one contrast has no arm to name, and its first positional
        # argument has always been the target: ate("treated").
        if not self._spec().named_contrasts and arm is not None and target is None:
            return None, arm
        return arm, self._spec().default_target if target is None else target

    def ate(self, arm: Any = None, target: str | None = None, *, trim: float | None = None) -> AverageEffect:
        """Doubly robust average treatment effect with its standard error.

        A forest of one effect takes the target first, ``ate("treated")``; a
        :class:`MultiArmCausalForest` takes the arm first, ``ate("email")`` or
        ``ate("email", "overlap")`` (see the class notes).

        Built from augmented inverse-propensity scores of the training rows,
        using the out-of-bag estimates of E[y|X], the propensity and the effect
        (see :func:`orvanta._methods.average_effect` for the formulas). The
        ``"overlap"`` target is instead the residual-on-residual regression
        sum (T - e)(y - m) / sum (T - e)^2 of the outcome's residual on the
        treatment's, with a heteroskedasticity-robust (sandwich) standard error;
        it needs only the nuisances ``y_hat_`` and ``t_hat_``. When the forest
        grew its propensity forest, the scores are doubly cross-fitted: the
        out-of-bag propensities of its even and of its odd trees take turns
        weighting and centring (and divide the overlap ratio as
        (T - e_a)(T - e_b)), so that the propensity's noise does not bias the
        average (see the intervals guide).

        Parameters
        ----------
        arm : label, optional
            The arm of a multi-arm forest compared with the reference (default:
            the first other arm); for a forest of one effect, the target.
        target : {"all", "treated", "control", "overlap"}
            ``"all"``: everyone; ``"treated"``/``"control"``: the rows in that arm;
            ``"overlap"``: rows weighted by e(1-e), emphasising those that could
            have gone either way (stable when propensities are extreme).
        trim : float in (0, 0.5), optional
            Drop rows with estimated propensity outside ``[trim, 1 - trim]``; the
            estimate is then the average over the remaining rows (for
            ``"overlap"``, the e(1-e)-weighted average over them).

        Returns
        -------
        AverageEffect
            ``estimate``, ``stderr``, ``ci(alpha)``, ``pvalue``.

        Warns
        -----
        UserWarning
            When propensities come within 0.05 of 0 or 1 (with their count) and
            neither trimming nor the overlap target is used.

        Raises
        ------
        ValueError
            When the data cannot identify the target's average, saying why: the
            arms do not overlap (the overlap weights e(1-e) rest on fewer than a
            quarter of the rows, as when X decides treatment), or a propensity
            is 0 or 1 where the target needs the other arm ("all": either bound,
            "treated": 1, "control": 0). Also when the average lies beyond the
            float64 range.
        """
        self._check_fitted()
        arm, target = self._split_arm_target(arm, target)
        spec, contrast = self._spec(), self._contrast(arm)
        res = spec.average(self, contrast, target, trim)
        return AverageEffect(
            **self._in_outcome_units(res, "average effect", "estimate", "stderr"), **spec.result_labels(self, contrast)
        )

    def dr_scores(self) -> np.ndarray:
        r"""Doubly robust rewards of the two actions for each training row, shape (n, 2).

        Column 0 is the row's estimated outcome under control, column 1 under
        treatment: the arm means :math:`\mu_0 = m - e\tau` and :math:`\mu_1 = m + (1-e)\tau`
        from the out-of-bag nuisances ``y_hat_``, ``t_hat_`` and effects, each corrected by
        the row's inverse-propensity weighted residual in the arm it was in (see
        :func:`orvanta._doubly_robust.arm_scores`). Column 1 minus column 0 is the score behind
        :meth:`ate`, so ``(R[:, 1] - R[:, 0]).mean()`` equals ``ate().estimate`` for a
        forest fitted without ``sample_weight`` (with weights, ``ate`` is their weighted
        mean). These are the rewards :class:`orvanta.policy.PolicyTree`,
        :func:`orvanta.policy.policy_value` and :func:`orvanta.policy.targeting_curve` take.
        Rows are in the training order, in the outcome's units.

        Returns
        -------
        numpy.ndarray of float64, shape (n_training_rows, 2)

        Raises
        ------
        ValueError
            For a continuous treatment or an instrumental forest (no two arms to reward),
            or when a propensity is 0 or 1 or the arms do not overlap (as for ``ate``).
        """
        self._check_fitted()
        spec = self._spec()
        if "rewards" not in spec.supports:
            raise ValueError(f"dr_scores() gives a reward per treatment arm, which {spec.without_arms} does not have")
        scores = spec.rewards(self)
        return np.asarray(unscale(scores, outcome_scale(self), "doubly robust rewards"), dtype=np.float64)

    def best_linear_projection(self, A: Any = None, *, arm: Any = None) -> BestLinearProjection:
        """Best linear projection of the conditional effect on the columns of ``A``.

        The doubly robust scores regressed on an intercept and ``A`` by least
        squares, with HC3 heteroskedasticity-robust standard errors. A coefficient
        says how the average effect changes with that column, the others held
        fixed; it summarises the forest's heterogeneity without assuming the
        effect is linear.

        Parameters
        ----------
        A : array-like of shape (n_train, k), optional
            Covariates for the training rows (DataFrame column names are used).
            Default: the training X (kept in memory after ``fit``, not after
            unpickling).
        arm : label, optional
            For a multi-arm forest, the arm whose effect against the reference
            is projected (default: the first other arm).

        Returns
        -------
        BestLinearProjection
            Columns that are linear combinations of earlier ones (a constant
            column, the last of a full set of indicators) are left out of the fit
            and reported in ``aliased`` with NaN coefficients, as R's ``lm`` does.

        Raises
        ------
        ValueError
            When the independent columns, with the intercept, are not fewer than
            the rows.
        """
        return self._projection(A, self._contrast(arm))

    def _projection(self, A: Any, arm: Any) -> BestLinearProjection:
        from . import _categories
        from ._validation import check_2d, check_finite

        if A is None:
            if self.__dict__.get("_X") is None:
                self._check_fitted()
                raise ValueError(self._rows_not_kept("A"))
            arr = self._training_X()
            names = getattr(self, "feature_names_in_", None)
            # A categorical column enters as indicators of its categories.
            arr, names = _categories.one_hot(arr, names, self.__dict__.get("feature_categories_"))
            if np.isnan(arr).any():
                row, col = (int(i) for i in np.argwhere(np.isnan(arr))[0])
                raise ValueError(
                    f"best_linear_projection() regresses on the training X, which holds NaN (first at "
                    f"row {row}, column {col}); a linear projection cannot use it: pass A=, covariates "
                    "without NaN (imputed, or with missingness indicators)"
                )
        else:
            A, categories = _categories.encode_training(A)
            arr, names = check_2d(A, "A", finite=categories is None)
            if categories is not None:
                # Missing categories get their own indicator; other columns must be finite.
                arr, names = _categories.one_hot(arr, names, categories)
                check_finite(arr, "A", None if names is None else np.asarray(names, dtype=object))
        names = None if names is None else [str(v) for v in names]
        weight, codes = self._row_design()
        res = _methods.best_linear_projection(self._arm_scores(arm), arr, names, weight=weight, clusters=codes)
        result = BestLinearProjection if codes is None else ClusteredProjection
        return result(**self._in_outcome_units(res, "projection", "coef", "stderr"))

    def calibration_test(self, *, arm: Any = None) -> CalibrationTest:
        """Test of how well the forest's effects are calibrated.

        The doubly robust scores are regressed (no intercept) on the mean forest
        prediction and on the differential prediction ``tau_oob - mean``. A mean
        coefficient near 1 means the average is right; a differential coefficient
        near 1 means the predicted heterogeneity is real and well scaled, and a
        small one-sided p-value for it rejects "no heterogeneity". For a
        multi-arm forest, ``arm`` names the arm tested against the reference
        (default: the first other arm).

        Returns
        -------
        CalibrationTest
        """
        return self._calibration(self._contrast(arm))

    def _calibration(self, arm: Any) -> CalibrationTest:
        weight, codes = self._row_design()
        result = CalibrationTest if codes is None else ClusteredCalibration
        return result(
            **_methods.calibration_test(
                self._arm_scores(arm), self._arm_column(self._nuisance()[4], arm), weight=weight, clusters=codes
            )
        )

    def rank_average_treatment_effect(
        self,
        priorities: Any,
        target: str = "AUTOC",
        *,
        arm: Any = None,
        n_bootstrap: int = 200,
        random_state: Any = None,
    ) -> RankAverageEffect:
        """How well ``priorities`` rank the training rows by their treatment effect.

        Treating rows in decreasing priority, the TOC curve gives, at each
        fraction q treated, the average effect among them minus the overall
        average; AUTOC is its area, QINI weights it by q. Both are 0 for
        priorities unrelated to the effect. Standard errors come from
        ``n_bootstrap`` resamples of the rows, reproducible with ``random_state``.

        Parameters
        ----------
        priorities : array-like of shape (n_train,)
            One value per training row, larger first. They must not be fitted on
            these rows' outcomes (use a model fitted elsewhere, or out-of-bag
            estimates such as ``effect_oob()``); otherwise the statistic is optimistic.
        target : {"AUTOC", "QINI"}
        arm : label, optional
            For a multi-arm forest, the arm whose effect against the reference
            is ranked (default: the first other arm).
        n_bootstrap : int
        random_state : int, numpy.random.Generator or None

        Returns
        -------
        RankAverageEffect
        """
        return self._rate(priorities, target, n_bootstrap, random_state, self._contrast(arm))

    def _rate(self, priorities: Any, target: str, n_bootstrap: int, random_state: Any, arm: Any) -> RankAverageEffect:
        from ._validation import check_1d

        _rows.not_with(self, "rank_average_treatment_effect", clusters=False)
        p = check_1d(priorities, "priorities")
        res = _methods.rank_average_effect(
            p, self._arm_scores(arm), target, n_bootstrap, random_state, clusters=self._row_design()[1]
        )
        return RankAverageEffect(**self._in_outcome_units(res, "rank-weighted effect", "estimate", "stderr", "toc"))

    def sensitivity(
        self,
        r2_outcome: float = 0.1,
        r2_treatment: float = 0.1,
        *,
        rho: float = 1.0,
        alpha: float = 0.05,
    ) -> Sensitivity:
        """Bounds on the average effect under an unobserved confounder of given strength.

        Omitted-variable bias bounds in the style of Chernozhukov, Cinelli, Newey,
        Sharma and Syrgkanis (2022). A confounder that explains ``r2_outcome`` of
        the outcome's residual variance and ``r2_treatment`` of the variation of
        the inverse-propensity weights can move the average effect by at most
        ``bias_bound``. The robustness value ``rv`` is the common strength that
        would explain the effect away entirely. See
        :func:`orvanta._methods.sensitivity_bounds` for the formulas. For a
        forest fitted with ``sample_weight`` the estimate and the moments of
        the bound are weighted means; with ``groups`` the standard error is
        cluster-robust.

        Parameters
        ----------
        r2_outcome, r2_treatment : float in [0, 1)
        rho : float in [0, 1]
            Correlation of the confounder's effects on outcome and weights (1: worst case).
        alpha : float in (0, 1)

        Returns
        -------
        Sensitivity
        """
        self._check_fitted()
        self._require(
            "sensitivity",
            "sensitivity()",
            "its bounds are derived for the inverse-propensity weights "
            f"of a binary treatment, and this forest has {self._without_arms() or 'several arms'}",
        )
        weight, codes = self._row_design()
        res = _methods.sensitivity_bounds(
            *self._nuisance(),
            r2_outcome=r2_outcome,
            r2_treatment=r2_treatment,
            rho=rho,
            alpha=alpha,
            weight=weight,
            clusters=codes,
            t_hat_pair=self._t_hat_pair(),
        )
        res = self._in_outcome_units(
            res, "sensitivity bound", "estimate", "stderr", "S", "bias_bound", "lower", "upper", "ci_lower", "ci_upper"
        )
        scale = outcome_scale(self)
        what = "sensitivity's sigma2 (the outcome's residual variance, in squared units of y)"
        res["sigma2"] = unscale(unscale(res["sigma2"], scale, what), scale, what)
        return Sensitivity(**res)

    # ------------------------------------------------------------------ refutations

    def _refit_ate(
        self, X: np.ndarray, t: np.ndarray, y: np.ndarray, seed: int, rows: Any = slice(None), permuted: bool = False
    ) -> float:
        params = self._fitted_parameters()
        params["random_state"] = seed
        if "verbose" in params:
            params["verbose"] = 0  # the refutation's own line counts the refits
        # Nuisances the caller gave to fit are given to the refit too (of the rows it
        # keeps), except the propensity once T is permuted: it no longer describes T.
        given_y, given_t = getattr(self.__dict__.get("_kind_state"), "nuisance_given", (False, False))
        given = {}
        if given_y:
            given["y_hat"] = self.y_hat_[rows]
        if given_t and not permuted:
            given["t_hat"] = self.t_hat_[rows]
        with warnings.catch_warnings():  # the original fit has said it already
            warnings.simplefilter("ignore", UserWarning)
            cls: Any = type(self)
            return cls(**params).fit(X, t, y, **given).ate().estimate

    def refute(
        self,
        kind: str,
        *,
        n_simulations: int | None = None,
        fraction: float = 0.8,
        random_state: Any = None,
        X: Any = None,
        verbose: bool = False,
    ) -> Refutation:
        """Refit the forest on altered data and compare the average effects.

        - ``"placebo"``: the treatment permuted at random ``n_simulations`` times
          (default 19). Reports the placebo effects, where the real estimate sits
          among them and the p-value ``(1 + #{|placebo| >= |estimate|}) / (n + 1)``;
          its smallest value is ``1 / (n + 1)``, so a 5% test needs 19 or more refits.
        - ``"random_common_cause"``: an independent standard normal column added
          to X (default 5 refits); reports the change of the average effect.
        - ``"subset"``: refits on random subsets of ``fraction`` of the rows
          (default 10); reports their spread.

        Each result states what it can and cannot detect. None of them detects
        unobserved confounding: a confounder missing from X biases every refit
        alike. Use :meth:`sensitivity` for that question.

        Every refit is a full fit with this estimator's parameters, so a
        refutation costs ``n_simulations`` fits. Nuisances given to ``fit``
        (``y_hat``, ``t_hat``) are given to the refits as well, for the rows
        they keep; a placebo refit estimates its own propensity, since the
        given one does not describe the permuted treatment.

        Parameters
        ----------
        kind : {"placebo", "random_common_cause", "subset"}
        n_simulations : int, optional
        fraction : float in (0, 1)
            Share of rows kept by ``"subset"``.
        random_state : int, numpy.random.Generator or None
            Seeds the alterations and the refits.
        X : array-like, optional
            The training rows, needed after unpickling (the fitted forest keeps
            them only in memory).
        verbose : bool, default False
            Report the refits done so far on one line of standard error.

        Returns
        -------
        Refutation
        """
        self._check_fitted()
        self._require("refute", "refute()", "the refutations refit a binary or continuous causal forest")
        _check_kind(kind, "kind")
        _rows.not_with(self, "refute()")
        if n_simulations is None:
            n_simulations = _DEFAULT_SIMULATIONS[kind]
        if isinstance(n_simulations, bool) or not isinstance(n_simulations, (int, np.integer)) or n_simulations < 1:
            raise ValueError(f"n_simulations must be a positive integer, got {n_simulations!r}")
        fraction = float(fraction)
        if not 0.0 < fraction < 1.0:
            raise ValueError(f"fraction must lie strictly between 0 and 1, got {fraction!r}")
        arr = self._training_X(X)
        # The refits see the outcome in its own units, as the user passed it.
        rows = self._training_rows()
        y, t = unscale(rows.y, outcome_scale(self)), rows.t
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            estimate = self.ate().estimate
        rng = generator(random_state)
        n = arr.shape[0]
        sims = []
        with Progress(n_simulations, _PROGRESS[kind], unit="refits", verbose=verbose) as progress:
            for _ in range(int(n_simulations)):
                seed = int(rng.integers(0, 2**63))
                if kind == "placebo":
                    sims.append(self._refit_ate(arr, rng.permutation(t), y, seed, permuted=True))
                elif kind == "random_common_cause":
                    extra = np.column_stack([arr, rng.standard_normal(n)])
                    sims.append(self._refit_ate(extra, t, y, seed))
                else:
                    rows = np.sort(rng.choice(n, size=max(2, int(round(fraction * n))), replace=False))
                    sims.append(self._refit_ate(arr[rows], t[rows], y[rows], seed, rows))
                progress.update()
        sims_arr = np.asarray(sims)
        pvalue = math.nan
        if kind == "placebo":
            pvalue = (1 + int(np.count_nonzero(np.abs(sims_arr) >= abs(estimate)))) / (len(sims) + 1)
        detects, misses = _CHECKS[kind]
        return Refutation(
            kind=kind, estimate=estimate, simulations=sims_arr, pvalue=pvalue, detects=detects, misses=misses
        )

    # ------------------------------------------------------------------ report

    def summary(self, *, alpha: float = 0.05, refutations: tuple[str, ...] = (), random_state: Any = None) -> Summary:
        """One report: average effects, calibration, projection and sensitivity.

        Every part that can be computed is reported; a part that cannot (an
        average effect that the data do not identify, a projection on columns
        that outnumber the rows, effects too flat to calibrate) is left out and
        ``notes`` says why.

        Parameters
        ----------
        alpha : float in (0, 1)
            Level of the sensitivity robustness value (intervals print at 95%).
        refutations : tuple of str
            Refutation kinds to run as well (each refits the forest several times),
            e.g. ``("placebo",)``.
        random_state : int, numpy.random.Generator or None
            For the refutations.

        Returns
        -------
        Summary
            ``str(summary)`` is a text report; notebooks show HTML tables.

        Raises
        ------
        TypeError
            When ``refutations`` is a string rather than a tuple of kinds.
        ValueError
            For an unknown refutation kind or ``alpha`` outside (0, 1).
        """
        self._check_fitted()
        kinds = _refutation_kinds(refutations)
        _normal.check_alpha(alpha)
        if kinds:
            self._require("refute", "refute()", "the refutations refit a binary or continuous causal forest")
        if self._spec().named_contrasts:
            return self._arms_summary()
        sections: list[Any] = []
        notes: list[str] = []

        def attempt(label: str, compute: Any) -> Any:
            try:
                return compute()
            except (ValueError, NotImplementedError) as exc:
                notes.append(f"{label}: {exc}")
                return None

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UserWarning)
            effects = [
                attempt(f"average effect ({target})", lambda target=target: self.ate(target))
                for target in (("all",) if self._without_arms() else _doubly_robust.TARGETS)
            ]
        if any(e is not None for e in effects):
            sections.append(AverageEffects(tuple(e for e in effects if e is not None)))
        sections.append(attempt("calibration test", self.calibration_test))
        sections.append(attempt("best linear projection", self.best_linear_projection))
        sections.append(attempt("sensitivity", lambda: self.sensitivity(alpha=alpha)))
        sections += [
            attempt(f"refutation {kind!r}", lambda kind=kind: self.refute(kind, random_state=random_state))
            for kind in kinds
        ]
        title = f"{type(self).__name__} on {self._training_rows().y.shape[0]} rows"
        if caught:
            title += f" (warning: {caught[0].message})"
        return Summary(title=title, sections=tuple(s for s in sections if s is not None), notes=tuple(notes))

    def _arms_summary(self) -> Summary:
        """The average effect of each arm against the reference, in one table.

        An arm whose average the data cannot identify is left out, and
        ``notes`` says why.
        """
        spec = self._spec()
        effects, labels, notes = [], [], []
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UserWarning)
            for j in spec.contrasts(self):
                try:
                    res = spec.average(self, j, "all", None)
                    effects.append(
                        AverageEffect(
                            **self._in_outcome_units(res, "average effect", "estimate", "stderr"),
                            **spec.result_labels(self, j),
                        )
                    )
                    labels.append(str(_plain(self.arms_[j])))
                except ValueError as exc:
                    notes.append(f"average effect of arm {spec.label(self, j)}: {exc}")
        sections = (ArmEffects(str(self.reference_), tuple(labels), tuple(effects)),) if effects else ()
        title = (
            f"{type(self).__name__} on {self._training_rows().y.shape[0]} rows, "
            f"{self.arms_.shape[0]} arms against {self.reference_!r}"
        )
        if caught:
            title += f" (warning: {caught[0].message})"
        return Summary(title=title, sections=sections, notes=tuple(notes))


def _refutation_kinds(refutations: Any) -> tuple[str, ...]:
    """``summary``'s refutations checked before any work: a sequence of known kinds."""
    if isinstance(refutations, (str, bytes)):
        raise TypeError(
            f"refutations must be a tuple of kinds, e.g. ({refutations!r},), not a string; got {refutations!r}"
        )
    try:
        kinds = tuple(refutations)
    except TypeError:
        raise TypeError(
            f"refutations must be a tuple of kinds from {', '.join(map(repr, _CHECKS))}; got {refutations!r}"
        ) from None
    for kind in kinds:
        _check_kind(kind, "each of refutations")
    return kinds


def _check_kind(kind: Any, name: str) -> None:
    if not isinstance(kind, str) or kind not in _CHECKS:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, _CHECKS))}; got {kind!r}")
