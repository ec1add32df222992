"""MultiArmCausalForest: the effects of several treatment arms against a reference arm (its kind: ``_kinds/multi_arm.py``)."""

from __future__ import annotations

from typing import Any

import numpy as np

from ._estimator import EffectForest

# Names other modules have imported from here; they now live by concern.
from ._inputs import check_arm_labels, check_propensities  # noqa: F401
from ._kinds.multi_arm import MAX_ARMS  # noqa: F401


class MultiArmCausalForest(EffectForest):
    """Causal forest for the effects of several treatment arms against a reference arm.

    The multi-arm causal forest of the generalized random forests (Athey,
    Tibshirani and Wager 2019): one forest whose leaves solve the vector moment
    of all arms at once, tau(x) = Cov(W | x)^-1 Cov(W, y | x) for the vector W
    of residual indicators of the non-reference arms, and whose splits follow
    one joint rule on the arms' pseudo-outcomes. With ``orthogonalize=True``,
    y and each non-reference arm's indicator are first replaced by their
    residuals from out-of-bag predictions: a :class:`RegressionForest` for the
    outcome and one propensity forest for every arm's share, P(T = a | x), whose
    splits follow the regression criterion summed over the arms' indicators
    (with two arms, the binary :class:`CausalForest`'s propensity forest).

    Parameters
    ----------
    n_estimators : int, default=500
        Number of trees, a positive multiple of ``ci_group_size``. Each nuisance
        forest has max(50, n_estimators // 4) trees.
    reference : label or None, default=None
        The arm every effect is measured against: one of the labels of ``T``;
        None for the first of ``arms_``.
    min_samples_leaf, max_features, max_samples, honest, honesty_fraction, max_depth, \
ci_group_size, orthogonalize, random_state, n_jobs, outcome_trend, tune
        As for :class:`CausalForest`; each child of a split needs
        ``min_samples_leaf`` rows of every arm, and at fit each arm must be
        large enough for that.
    verbose : bool or int, default=0
        As for :class:`CausalForest`; the stages are the ``"outcome model"``,
        the ``"treatment model"`` (with two arms named with the treated
        arm, and grown together with the outcome model: both forests'
        trees, then each one's out-of-bag pass) and the ``"multi-arm causal
        forest"``, each with its out-of-bag pass.

    Attributes
    ----------
    arms_ : numpy.ndarray
        The arms present in ``T``, sorted (a pandas categorical's in its
        category order).
    reference_ : label
        The reference arm.
    n_features_in_, feature_names_in_, feature_importances_ :
        As for :class:`CausalForest`.
    y_hat_ : numpy.ndarray of float64, shape (n_rows,)
        The training rows' estimates of E[y | x], in the units of y.
    t_hat_ : numpy.ndarray of float64, shape (n_rows, n_arms)
        The training rows' propensities P(T = arm | x), one column per arm in
        ``arms_`` order: out of bag from each non-reference arm's nuisance
        forest (the arm's share of rows with ``orthogonalize=False``), or
        as given to ``fit``; the reference's column is one minus the others.

    Notes
    -----
    ``ate(arm, target="all")`` averages the doubly robust scores of one arm
    against the reference; ``arm`` is one of ``arms_`` other than
    ``reference_`` (default: the first of them), and

    target : {"all", "treated", "control", "overlap"}
        ``"all"``: the mean of the arm's doubly robust scores (the
        difference of its and the reference's columns of
        :meth:`dr_scores`) over every row. The others compare the two
        arms on the rows that took one of them, as a binary
        :class:`CausalForest` would with ``t_hat`` the share of the arm
        among the two, e_a / (e_a + e_ref): ``"treated"`` averages over
        the rows that took ``arm``, ``"control"`` over those that took the
        reference, ``"overlap"`` weights those rows by the overlap of the
        two arms. Row weights and clusters enter as for
        :meth:`CausalForest.ate`.

    Effects come as one column per non-reference arm, in ``arms_`` order with
    the reference left out. :meth:`ate` averages the doubly robust scores of
    one arm against the reference (see :meth:`dr_scores`);
    :meth:`best_linear_projection`, :meth:`calibration_test`,
    :meth:`rank_average_treatment_effect` and the ``"effect_distribution"``
    and ``"effect_by_feature"`` charts take ``arm=`` (default: the first
    non-reference arm). :meth:`sensitivity`, :meth:`refute` and the
    ``"toc"``, ``"calibration"``, ``"placebo"`` and ``"sensitivity"`` charts
    are for a binary treatment and raise NotImplementedError here.

    Examples
    --------
    >>> import numpy as np, orvanta
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(3000, 3)); T = rng.choice(["none", "email", "call"], size=3000)
    >>> y = X[:, 0] + (T == "email") * 1.0 + (T == "call") * 2.0 * X[:, 1] + rng.normal(size=3000)
    >>> est = orvanta.MultiArmCausalForest(n_estimators=100, reference="none", random_state=0).fit(X, T, y)
    >>> est.arms_.tolist(), est.effect(X[:4]).shape
    (['call', 'email', 'none'], (4, 2))
    """

    _kind = "multi_arm"

    @property
    def arms_(self) -> np.ndarray:
        """The arms present in ``T`` (see the class docstring)."""
        return self._record().arms

    @property
    def reference_(self) -> Any:
        """The reference arm (see the class docstring)."""
        return self._record().reference

    def __init__(
        self,
        n_estimators: int = 500,
        *,
        reference: Any = None,
        min_samples_leaf: int = 5,
        max_features: int | float | None = None,
        max_samples: float = 0.5,
        honest: bool = True,
        honesty_fraction: float = 0.5,
        max_depth: int | None = None,
        ci_group_size: int = 2,
        orthogonalize: bool = True,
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
    ) -> "MultiArmCausalForest":
        """Fit the nuisance forests (when orthogonalising) and the multi-arm forest.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features)
            Covariates, as for :meth:`CausalForest.fit`.
        T : array-like of shape (n_rows,)
            Each row's arm: integers, strings, booleans or a pandas categorical
            (its categories that occur), with 2 to 16 arms present.
        y : array-like of shape (n_rows,)
            Outcome.
        sample_weight : array-like of shape (n_rows,), optional
            Non-negative row weights, not all zero, as for :meth:`CausalForest.fit`:
            :meth:`ate` is then the weighted average effect.
        groups : array-like of shape (n_rows,), optional
            Cluster labels, as for :meth:`CausalForest.fit`: trees draw whole
            clusters and the standard errors of the averages are cluster-robust.
        y_hat : array-like of shape (n_rows,), optional
            Your own estimates of E[y | x] for these rows, as for
            :meth:`CausalForest.fit`; the outcome's nuisance forest is then not grown.
        t_hat : array-like of shape (n_rows, n_arms), optional
            Your own propensities P(T = arm | x), one column per arm in
            ``arms_`` order (sorted labels, or a categorical's category order),
            each strictly inside (0, 1), each row summing to 1: the known
            assignment probabilities of a randomised design, or out-of-fold
            predictions. The propensity forests are then not grown.

        Returns
        -------
        self : MultiArmCausalForest

        Raises
        ------
        ValueError
            For parameters out of range, infinity in X (or NaN with
            ``missing="error"``), NaN or infinity in y, a missing
            label in ``T``, fewer than two or more than 16 arms, a ``reference``
            that is not an arm of ``T``, an arm with too few rows for the honest
            leaves, bad ``sample_weight`` or ``groups``, lengths that differ,
            a ``y_hat`` or ``t_hat`` of the wrong shape, not finite, or (``t_hat``)
            outside (0, 1) or with rows that do not sum to 1; the message names
            the argument.

        Warns
        -----
        UserWarning
            When some arm's propensity lies within 0.01 of 0 or 1 at some rows,
            or the forest has no effect estimate at some training rows.
        """
        return self._fit(X, y, T, sample_weight=sample_weight, groups=groups, y_hat=y_hat, t_hat=t_hat)
