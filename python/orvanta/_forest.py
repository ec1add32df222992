"""The public forests of one outcome model and one treatment effect: RegressionForest and CausalForest."""

from __future__ import annotations

from typing import Any

import numpy as np

from ._estimator import EffectForest, Forest

# Names other modules have imported from here; they now live by concern.
from ._inputs import check_training_rows  # noqa: F401
from ._kinds.causal import grow_causal  # noqa: F401
from ._nuisance import grow_treatment_variance, propensity_pair  # noqa: F401
from ._params import engine_options, nuisance_params  # noqa: F401
from ._state import TrainingRows  # noqa: F401


class RegressionForest(Forest):
    """Honest random forest for a conditional mean E[y | X].

    Trees are grown on the native histogram engine: each draws ``max_samples``
    of the rows without replacement and, when ``honest``, half of them choose
    the splits and the other half fill the leaves.

    Parameters
    ----------
    n_estimators : int, default=500
        Number of trees.
    min_samples_leaf : int, default=5
        Minimum number of rows on each side of a split.
    max_features : int, float or None, default=None
        Candidate columns drawn at each split: an int in [1, p], a fraction of p
        in (0, 1], or None for min(ceil(sqrt(p) + 20), p).
    max_samples : float, default=0.5
        Fraction of the rows each tree draws, without replacement, in (0, 1].
    honest : bool, default=True
        Use separate rows for choosing splits and for the leaf values.
    random_state : int, numpy.random.Generator or None, default=None
        An int gives bit-identical forests on every run and with any ``n_jobs``;
        None draws fresh entropy.
    n_jobs : int or None, default=None
        Threads: None or -1 for every core this process may run on, a positive
        number, or -k for all but k - 1 cores.
    missing : {"split", "error"}, default="split"
        NaN in ``X``: ``"split"`` lets each split learn which side its rows
        with NaN go to (a NaN is a bin of its own, tried on both sides of
        every threshold); ``"error"`` refuses NaN with a ValueError naming
        ``X``. Infinity is refused either way. Prediction routes NaN as the
        split learned; where a split's feature held no NaN in its training
        rows, NaN goes to the side that held more of them (the guide's
        "Missing covariate values" has the details). With complete data
        both give the same forest, bit for bit.
    verbose : bool or int, default=0
        0 (or False) is silent. 1 (or more, or True) reports on standard error
        each stage of ``fit`` (the trees, then the out-of-bag pass) with its
        count done of its total, on a line with a bar redrawn in place in a
        terminal or a notebook; elsewhere (a log file) each stage writes an
        opening and a closing line. The forest is the same either way, bit
        for bit.
    tune : None, "all" or list of str, default=None
        Settings that ``fit`` chooses itself by out-of-bag mean squared error:
        any of ``min_samples_leaf``, ``max_samples`` and ``max_features``;
        ``"all"`` tunes the three. Forests of 50 trees over a quasi-random
        sample of settings are scored out of bag; the best settings then grow
        the full forest, and ``tuned_params_`` records them (see
        :class:`CausalForest`).

    Attributes
    ----------
    tuned_params_ : dict
        Only after a fit with ``tune``: the settings it chose, by name.
    n_features_in_ : int
        Number of columns seen during ``fit``.
    feature_names_in_ : numpy.ndarray of str
        Column names seen during ``fit``, only when ``X`` had string column names.
    feature_importances_ : numpy.ndarray of float64
        Split frequencies weighted by depth, one per column, summing to 1.

    Notes
    -----
    ``fit`` works on its own copy of ``X`` and ``y`` (it copies them unless
    their conversion to float64 already made new arrays), so the caller may
    reuse or change them during and after ``fit``; the copy is dropped when
    ``fit`` returns. The fitted forest keeps its trees and the out-of-bag
    predictions (8 bytes per training row); a pickle holds the same.

    Examples
    --------
    >>> import numpy as np, orvanta
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(1000, 3)); y = X[:, 0] + rng.normal(size=1000)
    >>> rf = orvanta.RegressionForest(n_estimators=50, random_state=0).fit(X, y)
    >>> rf.predict(X[:2]).shape
    (2,)
    """

    _kind = "regression"
    _estimator_type = "regressor"

    def __init__(
        self,
        n_estimators: int = 500,
        *,
        min_samples_leaf: int = 5,
        max_features: int | float | None = None,
        max_samples: float = 0.5,
        honest: bool = True,
        random_state: int | np.random.Generator | None = None,
        n_jobs: int | None = None,
        missing: str = "split",
        verbose: int = 0,
        tune: str | list[str] | None = None,
    ) -> None:
        self._store_params(locals())

    def fit(self, X: Any, y: Any, *, sample_weight: Any = None, groups: Any = None) -> "RegressionForest":
        """Grow the forest.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features)
            Covariates: a NumPy array of any real dtype, a pandas or polars
            DataFrame, or nested lists. String column names become
            ``feature_names_in_``.
        y : array-like of shape (n_rows,)
            Outcome.
        sample_weight : array-like of shape (n_rows,), optional
            Non-negative finite row weights, not all zero: splits and leaf means
            are weighted, so the forest estimates the weighted conditional mean.
            The trees' weighted sums and weights are averaged apart (a tree
            whose leaf holds heavy rows counts more), so every training row
            counts by its forest weight times its own weight. Weights that are
            all 1 give the same forest as none, bit for bit.
        groups : array-like of shape (n_rows,), optional
            Cluster labels of any hashable type (integers, strings, a pandas
            categorical). Trees then draw whole clusters rather than rows, and a
            row is out of bag when no tree drew its cluster. One cluster per row
            is the same as none.

        Returns
        -------
        self : RegressionForest
            The fitted forest.

        Raises
        ------
        ValueError
            For parameters out of range, NaN or infinity (NaN in ``X`` only with
            ``missing="error"``), lengths that differ,
            no rows, negative or all-zero ``sample_weight``, or ``groups`` with
            a missing label or one cluster only; the message names the argument
            and the first offending row or column.
        """
        if y is None:
            raise ValueError("RegressionForest requires y to be passed, but the target y is None")
        return self._fit(X, y, sample_weight=sample_weight, groups=groups)

    def predict(self, X: Any) -> np.ndarray:
        """Predict E[y | X] for each row.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features_in_)
            Rows with the fitted columns (same names and order for a DataFrame).

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows,)
            The average over trees of the leaf means.

        Raises
        ------
        NotFittedError
            Before ``fit``.
        ValueError
            For other columns than at fit, infinity, or NaN with ``missing="error"``.
        """
        return self._wrap(self._predict_rows(X), X, "prediction")

    def score(self, X: Any, y: Any, *, sample_weight: Any = None) -> float:
        """The coefficient of determination R^2 of :meth:`predict` on ``X`` and ``y``, as for a scikit-learn regressor.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features_in_)
        y : array-like of shape (n_rows,)
        sample_weight : array-like of shape (n_rows,), optional

        Returns
        -------
        float
            1 - sum w (y - prediction)^2 / sum w (y - weighted mean of y)^2.
        """
        from ._validation import check_1d

        pred = self._predict_rows(X)
        yv = check_1d(y, "y")
        if yv.shape[0] != pred.shape[0]:
            raise ValueError(f"y has {yv.shape[0]} rows, X has {pred.shape[0]}")
        w = np.ones_like(yv) if sample_weight is None else check_1d(sample_weight, "sample_weight")
        if w.shape[0] != yv.shape[0]:
            raise ValueError(f"sample_weight has {w.shape[0]} rows, y has {yv.shape[0]}")
        total = float(np.sum(w * (yv - np.sum(w * yv) / np.sum(w)) ** 2))
        residual = float(np.sum(w * (yv - pred) ** 2))
        if total == 0.0:
            return 1.0 if residual == 0.0 else 0.0
        return 1.0 - residual / total

    def predict_oob(self) -> np.ndarray:
        """Out-of-bag predictions for the training rows.

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows,)
            For each training row the average over the trees whose sample left it
            out; NaN for a row that every tree drew (rare unless there are few trees).

        Raises
        ------
        ValueError
            For a forest taken from a Dask cluster without its training rows.
        """
        oob = self._record().oob
        if oob is None:
            raise ValueError(self.__dict__.get("_rows_missing") or "this forest has no training rows")
        return oob.copy()


class CausalForest(EffectForest):
    """Causal forest for the conditional average effect of a binary or real-valued treatment.

    The generalized random forest of Athey, Tibshirani and Wager (2019) for
    heterogeneous effects (Wager and Athey, 2018). With ``orthogonalize=True``
    the outcome and the treatment are first replaced by their residuals from
    out-of-bag predictions of two :class:`RegressionForest` s (E[y | X] and the
    propensity E[T | X]), which removes the confounding carried by the
    covariates; the causal trees then split where the effect differs most
    (gradient-based rule) and each leaf keeps sufficient statistics, so that
    the effect at a row is the forest-weighted local solution.

    Parameters
    ----------
    n_estimators : int, default=500
        Number of trees, a positive multiple of ``ci_group_size``. Each nuisance
        forest has max(50, n_estimators // 4) trees.
    min_samples_leaf : int, default=5
        Minimum rows in each child of a split, and at least 5% of its parent's
        rows; each child also needs at least ``min_samples_leaf`` treated and
        ``min_samples_leaf`` control rows. At fit, each arm must be large
        enough that a tree's leaves can hold ``min_samples_leaf`` of its rows.
    max_features : int, float or None, default=None
        Candidate columns at each split: an int in [1, p], a fraction of p in
        (0, 1], or None for min(ceil(sqrt(p) + 20), p).
    max_samples : float, default=0.5
        Fraction of all rows each tree draws without replacement, in (0, 1];
        at most 0.5 when ``ci_group_size >= 2``, because the rows are then
        drawn from the group's half-sample.
    honest : bool, default=True
        Use separate rows for choosing splits and for the leaf statistics.
    honesty_fraction : float, default=0.5
        Share of a tree's rows that choose the splits, in (0, 1).
    max_depth : int or None, default=None
        Maximum depth of a tree; None for no limit.
    ci_group_size : int, default=2
        Trees per group sharing one half-sample; 2 or more makes the variance
        estimate available.
    orthogonalize : bool, default=True
        Residualise y and T on out-of-bag forest predictions before the causal
        forest. With False the constant means of y and T are used instead,
        which is right only when treatment is randomised.
    treatment : {"binary", "continuous"}, default="binary"
        ``"binary"``: T holds two arms (0/1). ``"continuous"``: T is any real
        value (a dose, a price; it must not be constant) and the forest is the
        generalized random forest with a real-valued treatment: :meth:`effect`
        is the local slope dE[y | x, T]/dT, and :meth:`ate` the average partial
        effect E[slope] (target ``"all"`` only) with doubly robust scores
        whose debiasing weights (T - E[T|x]) / Var(T|x) use a third
        regression forest, of the squared treatment residual, for Var(T|x)
        (grown when an average first needs it), cross-fitted on the treatment
        forest's even and odd trees as a binary treatment's scores are.
        Sensitivity bounds are for binary treatments only.
    random_state : int, numpy.random.Generator or None, default=None
        An int gives bit-identical results on every run, with any ``n_jobs``,
        and after pickling; None draws fresh entropy.
    n_jobs : int or None, default=None
        Threads: None or -1 for every core this process may run on, a positive
        number, or -k for all but k - 1 cores.
    missing : {"split", "error"}, default="split"
        NaN in ``X``, as for :class:`RegressionForest`: split on it (each
        split learns which side NaN goes to) or refuse it. The nuisance
        forests take the same setting.
    verbose : bool or int, default=0
        0 (or False) is silent. 1 (or more, or True) reports on standard error
        each stage of ``fit`` with its count done of its total: the
        ``"outcome model"`` and ``"treatment model"`` forests that are grown
        (grown together: both forests' trees, then each one's out-of-bag
        pass), then the ``"causal forest"`` and its out-of-bag pass, on
        a line with a bar redrawn in place in a terminal or a notebook;
        elsewhere (a log file) each stage writes an opening and a closing
        line. The answers are the same either way, bit for bit.
    outcome_trend : {"linear", None}, default="linear"
        How the outcome's nuisance forest models E[y | x]: ``"linear"`` grows
        it on the residuals of a least-squares fit of y on X and adds the fit
        back, left out row by row (each row's own outcome never enters its
        estimate); None grows it on y alone. A forest alone flattens a trend
        towards the edges of the covariates, where the propensity's errors
        tend to point the same way, and their product biases the average
        effects (measured in the benchmarks).
    tune : None, "all" or list of str, default=None
        Settings that ``fit`` chooses itself, by cross-validated R-loss
        (Nie and Wager 2021): any of ``min_samples_leaf``, ``max_samples``, ``max_features`` and ``honesty_fraction``. ``"all"`` tunes every one of them.
        Small forests of 50 trees over a quasi-random sample of settings
        are scored out of bag on the training rows, with the nuisance
        estimates grown once; the best settings then grow the full forest,
        and ``tuned_params_`` records them. The search costs at most about
        one untuned fit (so a tuned fit takes at most three), is seeded from
        ``random_state`` (an int gives the same choice on every run), and
        ``verbose`` prints each setting tried with its loss. The constructor's
        parameters keep their values; the fitted forest uses the tuned ones.

    Attributes
    ----------
    tuned_params_ : dict
        Only after a fit with ``tune``: the settings it chose, by name.
    n_features_in_ : int
        Number of columns seen during ``fit``.
    feature_names_in_ : numpy.ndarray of str
        Column names seen during ``fit``, only when ``X`` had string column names.
    feature_importances_ : numpy.ndarray of float64
        Split frequencies of the causal trees weighted by depth, one per column,
        summing to 1.
    y_hat_ : numpy.ndarray of float64, shape (n_rows,)
        The estimates of E[y | x] for the training rows that the outcome was
        residualised on, in the units of y: out of bag from the outcome's
        nuisance forest, the ``y_hat`` given to ``fit``, or the mean of y when
        ``orthogonalize=False``. A copy; the same values after pickling.
    t_hat_ : numpy.ndarray of float64, shape (n_rows,)
        The same for the propensity P(T = 1 | x): out of bag from the
        treatment's nuisance forest, the ``t_hat`` given to ``fit``, or the
        share of treated rows when ``orthogonalize=False``.

    Notes
    -----
    **Nuisance forests.** With ``orthogonalize=True``, each nuisance not given
    to ``fit`` is estimated by a :class:`RegressionForest` of
    max(50, n_estimators // 4) trees (y on X, and T on X), whose out-of-bag
    predictions are the residualising estimates. These forests take
    ``min_samples_leaf``, ``max_features``, ``max_samples``, ``honest`` and
    ``n_jobs`` from the causal forest; they always use ``ci_group_size=1``,
    ``honesty_fraction=0.5`` and no depth limit, whatever the causal forest's
    ``ci_group_size``, ``honesty_fraction`` and ``max_depth``. Their seeds
    derive from ``random_state`` apart from the causal trees' seed, so the
    causal trees are the same whether or not the nuisance forests are grown.

    A fitted forest never reads the caller's arrays again: ``fit`` copies
    ``X``, ``T`` and ``y`` (unless their conversion to float64 already made new
    arrays) before checking them, so the caller may reuse or change them during
    and after ``fit``. Besides its trees it keeps

    - its copy of ``X`` (8 bytes per value, ``8 * n_rows * n_features``), for
      :meth:`best_linear_projection`, :meth:`refute`, :meth:`summary` and the
      charts; it is not pickled, so after unpickling these take ``X=`` (or
      ``A=``);
    - per training row: ``y``, ``T``, the out-of-bag estimates of E[y | X], of
      the propensity and of the effect, the out-of-bag effect's variance, and
      whether any tree left the row out (49 bytes), filled once at fit; with
      the out-of-bag predictions of the two nuisance forests (16 bytes) that
      makes 65 bytes per row, in memory
      and in a pickle, so the average effects, the calibration test and the
      sensitivity bounds work on an unpickled forest.

    The parameters are read once, at ``fit``: changing one later with
    :meth:`set_params` affects the next ``fit`` only, never the fitted forest's
    answers (``n_jobs`` excepted, which only sets how many threads predict).

    Examples
    --------
    >>> import numpy as np, orvanta
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(2000, 4))
    >>> T = rng.uniform(size=2000) < 0.3 + 0.4 * X[:, 0]
    >>> y = X[:, 0] + T * (1 + X[:, 1]) + rng.normal(size=2000)
    >>> est = orvanta.CausalForest(n_estimators=100, random_state=0).fit(X, T, y)
    >>> est.effect(X).shape
    (2000,)
    """

    _kind = "causal"
    _kind_by = ("treatment", {"binary": "causal", "continuous": "causal_continuous"})

    def __init__(
        self,
        n_estimators: int = 500,
        *,
        min_samples_leaf: int = 5,
        max_features: int | float | None = None,
        max_samples: float = 0.5,
        honest: bool = True,
        honesty_fraction: float = 0.5,
        max_depth: int | None = None,
        ci_group_size: int = 2,
        orthogonalize: bool = True,
        treatment: str = "binary",
        random_state: int | np.random.Generator | None = None,
        n_jobs: int | None = None,
        missing: str = "split",
        verbose: int = 0,
        tune: str | list[str] | None = None,
        outcome_trend: str | None = "linear",
    ) -> None:
        self._store_params(locals())

    def fit(
        self,
        X: Any,
        T: Any,
        y: Any,
        *,
        sample_weight: Any = None,
        groups: Any = None,
        y_hat: Any = None,
        t_hat: Any = None,
    ) -> "CausalForest":
        """Fit the nuisance forests (when orthogonalising) and the causal forest.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features)
            Covariates: a NumPy array of any real dtype, a pandas or polars
            DataFrame, or nested lists. String column names become
            ``feature_names_in_``; they must be distinct.
        T : array-like of shape (n_rows,)
            Treatment: two arms, 0/1 or False/True, with ``treatment="binary"``;
            any real values, not all equal, with ``treatment="continuous"``.
        y : array-like of shape (n_rows,)
            Outcome.
        sample_weight : array-like of shape (n_rows,), optional
            Non-negative finite row weights (survey or design weights), not all
            zero. The nuisance and causal forests weight their splits and leaf
            statistics, each tree's leaf counting in the forest by its rows'
            mean weight (the forest weights times the row weights), and :meth:`ate`, :meth:`best_linear_projection`,
            :meth:`calibration_test` and :meth:`sensitivity` weight their
            averages, so ``ate()`` is the weighted average effect. Weights that are all 1 give the same
            forest and answers as none, bit for bit.
        groups : array-like of shape (n_rows,), optional
            Cluster labels of any hashable type (a school, a customer). Trees
            draw whole clusters (half-samples, subsamples and honesty at the
            cluster level); a row is out of bag when no tree drew its cluster;
            per-row standard errors come from cluster-level half-samples, and
            :meth:`ate` and :meth:`sensitivity` (scores summed within clusters),
            :meth:`best_linear_projection` and :meth:`calibration_test` (CR1
            sandwich) and :meth:`rank_average_treatment_effect` (clusters
            resampled whole) are cluster-robust. One cluster per row is the
            same as none. :meth:`refute`, weighted RATE and the ``"toc"``,
            ``"calibration"`` and training-row ``"effect_by_feature"`` charts
            raise NotImplementedError for a forest fitted with weights or
            clusters.
        y_hat : array-like of shape (n_rows,), optional
            Your own estimates of E[y | x] for these rows, in the units of y,
            such as out-of-fold predictions of a model of yours: each row's
            estimate should not have seen that row's outcome. When given, the
            outcome's nuisance forest is not grown and y is residualised on
            these values, with or without ``orthogonalize``.
        t_hat : array-like of shape (n_rows,), optional
            Your own propensities P(T = 1 | x), strictly inside (0, 1) (with
            ``treatment="continuous"``: estimates of E[T | x], any finite values): a
            known propensity from a randomised design (a constant array works)
            or out-of-fold predictions. When given, the treatment's nuisance
            forest is not grown and T is residualised on these values, with or
            without ``orthogonalize``. ``orthogonalize`` only decides what
            stands in for a nuisance that is not given: an out-of-bag forest,
            or the constant mean.

        Returns
        -------
        self : CausalForest
            The fitted estimator.

        Raises
        ------
        ValueError
            For parameters out of range, NaN or infinity (NaN in ``X`` only with
            ``missing="error"``), a treatment value other
            than the two arms (or a constant continuous one), bad
            ``sample_weight`` (negative, all zero, wrong length) or ``groups``
            (wrong length, missing labels, one cluster), an arm with too few rows for the honest leaves
            (the message says how many it needs), duplicate column names,
            lengths that differ or no rows, ``y_hat`` or ``t_hat`` of another
            length than the rows, not finite, or (``t_hat``) outside (0, 1); the
            message names the argument and the first offending row or column.

        Warns
        -----
        UserWarning
            When the forest has no effect estimate (NaN) at some training rows.
        """
        return self._fit(X, y, T, sample_weight=sample_weight, groups=groups, y_hat=y_hat, t_hat=t_hat)
