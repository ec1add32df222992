"""InstrumentalForest: conditional local average treatment effects from an instrument (its kind: ``_kinds/instrumental.py``)."""

from __future__ import annotations

from typing import Any

import numpy as np

from ._estimator import EffectForest, held_out_score

# Names other modules have imported from here; they now live by concern.
from ._kinds.instrumental import WEAK_CORRELATION, WEAK_SHARE, instrumental_scores  # noqa: F401


class InstrumentalForest(EffectForest):
    """Instrumental forest for the conditional local average treatment effect.

    The generalized random forest of Athey, Tibshirani and Wager (2019, section
    5) with an instrument Z for a treatment T that is itself confounded: the
    effect at x is the forest-weighted ratio Cov(Y, Z | x) / Cov(T, Z | x) of
    residuals. With ``orthogonalize=True``, y, T and Z are first replaced by
    their residuals from out-of-bag predictions of three
    :class:`RegressionForest` s. T and Z may be binary or real.

    Parameters
    ----------
    n_estimators, min_samples_leaf, max_features, max_samples, honest, honesty_fraction, max_depth, \
ci_group_size, orthogonalize, random_state, n_jobs, missing, outcome_trend, tune
        As for :class:`CausalForest`; ``min_samples_leaf`` is the minimum rows
        on each side of a split (there are no arms to count). The nuisance
        forests take leaves of twice ``min_samples_leaf``: the effect is a
        ratio of covariances of residuals, and their noise enters both.
    verbose : bool or int, default=0
        As for :class:`CausalForest`; the stages are the ``"outcome model"``,
        ``"treatment model"`` and ``"instrument model"`` (grown together:
        the three forests' trees, then each one's out-of-bag pass), the
        ``"instrumental forest"`` and its out-of-bag pass, then the
        ``"treatment-instrument covariance model"`` (with a two-valued
        instrument together with the ``"outcome-instrument covariance
        model"``), likewise.

    Notes
    -----
    :meth:`ate` gives the compliance-weighted effect by default (target
    ``"compliance-weighted"``): the ratio of the doubly robust reduced form to
    the doubly robust first stage, which for a binary instrument is the local
    average treatment effect (the compliers' average effect) and for a real
    one the partialled-out instrumental-variable estimate; it stays estimable
    where the instrument barely moves the treatment in some cells. Target
    ``"all"`` averages the conditional effects instead, with doubly robust
    scores whose debiasing weight is (Z - E[Z|x]) / C(x), C(x) = Cov(T, Z | x)
    from a fourth regression forest (see :func:`instrumental_scores`); it warns
    when those weights are extreme. ``fit`` warns when the conditional
    correlation of T and Z lies below 0.1 at a quarter of the rows or more.
    :meth:`sensitivity`, :meth:`refute` and the ``"sensitivity"`` and
    ``"placebo"`` charts are not available.

    Examples
    --------
    >>> import numpy as np, orvanta
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(2000, 3)); Z = rng.uniform(size=2000) < 0.5
    >>> hidden = rng.normal(size=2000)
    >>> T = (0.2 + 0.6 * Z + 0.2 * hidden > 0.5).astype(float)
    >>> y = T * (1 + X[:, 0]) + hidden + rng.normal(size=2000)
    >>> est = orvanta.InstrumentalForest(n_estimators=100, random_state=0).fit(X, T, y, Z)
    >>> est.effect(X[:3]).shape
    (3,)
    """

    _kind = "instrumental"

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
        random_state: int | np.random.Generator | None = None,
        n_jobs: int | None = None,
        missing: str = "split",
        verbose: int = 0,
        tune: str | list[str] | None = None,
        outcome_trend: str | None = "linear",
    ) -> None:
        self._store_params(locals())

    def fit(
        self, X: Any, T: Any, y: Any, Z: Any, *, sample_weight: Any = None, groups: Any = None
    ) -> "InstrumentalForest":
        """Fit the nuisance forests (when orthogonalising), the instrumental forest and the first-stage model.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features)
            Covariates, as for :meth:`CausalForest.fit`.
        T : array-like of shape (n_rows,)
            Treatment, binary or real, not constant.
        y : array-like of shape (n_rows,)
            Outcome.
        Z : array-like of shape (n_rows,)
            Instrument, binary or real, not constant: it moves T and reaches y
            only through T.
        sample_weight : array-like of shape (n_rows,), optional
            Non-negative row weights, not all zero, as for :meth:`CausalForest.fit`.
        groups : array-like of shape (n_rows,), optional
            Cluster labels, as for :meth:`CausalForest.fit`.

        Returns
        -------
        self : InstrumentalForest

        Raises
        ------
        ValueError
            For parameters out of range, NaN or infinity (NaN in ``X`` only with
            ``missing="error"``), a constant ``T`` or
            ``Z``, bad ``sample_weight`` or ``groups``, lengths that differ;
            the message names the argument.

        Warns
        -----
        UserWarning
            When the instrument barely moves the treatment at a quarter of the
            rows or more, or the forest has no estimate at some rows.
        """
        return self._fit(X, y, T, Z, sample_weight=sample_weight, groups=groups)

    def score(self, X: Any = None, T: Any = None, y: Any = None, Z: Any = None, *, sample_weight: Any = None) -> float:
        """Minus the instrumental R-loss of the forest's effects: larger is better.

        The loss is mean[((y - m(x)) - beta (Z - E[Z | x]) tau(x))^2]: the
        instrumented part of T's residual, beta (Z - E[Z | x]), stands for
        T - e(x), with beta the least-squares slope of T's residual on Z's.
        Under a first stage linear in Z the loss is smallest at the true effect
        although T itself is confounded. It compares forests and settings on
        the same rows (see :func:`orvanta.cross_val_score`).

        Parameters
        ----------
        X, T, y, Z : optional
            Other rows (held out), all four together: m and E[Z | x] are the
            forest's outcome and instrument models at them (without
            ``orthogonalize``, the training rows' means), and beta stays the
            training rows' slope, so that the held-out loss estimates the same
            population quantity as the out-of-bag one (T is checked, and enters
            only through beta). With none of them, the training rows out of bag.
        sample_weight : array-like of shape (n_rows,), optional
            Row weights of the held-out rows.

        Returns
        -------
        float
            Minus the loss, in the units of y squared.

        Raises
        ------
        ValueError
            For some but not all of X, T, y and Z, or lengths that differ; for
            held-out rows of a forest that keeps no instrument model (taken
            from a Dask cluster, or pickled by an older version).
        """
        return held_out_score(self, {"X": X, "T": T, "y": y, "Z": Z}, sample_weight)
