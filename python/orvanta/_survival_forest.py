"""SurvivalForest and CausalSurvivalForest: time to an event under right censoring (the specs: ``_kinds/survival.py``)."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

from ._estimator import EffectForest, Forest
from ._kinds.survival import curves
from ._validation import check_1d, resolve_n_jobs


class SurvivalForest(Forest):
    """Survival curves S(t | x) = P(T > t | x) from right-censored times.

    Each tree splits on the mean of each row's Nelson-Aalen martingale
    residual (events seen minus events expected under the pooled hazard, the
    numerator of the log-rank statistic), and its honest leaves keep the rows
    that filled them. The curve at x is the Kaplan-Meier estimate over the
    training rows, each weighted by the forest weight alpha_i(x): the mean over
    trees of 1/|leaf| for the rows sharing x's leaf.

    Parameters
    ----------
    n_estimators, min_samples_leaf, max_features, max_samples, honest, random_state, n_jobs, missing, verbose
        As for :class:`RegressionForest`.
    tune : None, "all" or list of str, default=None
        Settings that ``fit`` chooses itself among ``min_samples_leaf``,
        ``max_samples`` and ``max_features`` (``"all"``: every one), as
        :class:`CausalForest` does, by another loss: the out-of-bag integrated
        Brier score of the curves (Graf, Schmoor, Sauerbrei and Schumacher,
        1999), each row's squared error of S(t | x) against 1{T > t} at 18
        quantiles of the event times (the 5th to the 90th percentile), a row
        censored before t left out and the others weighted by the inverse of
        the Kaplan-Meier curve of the censoring. ``tuned_params_`` records the
        choice.

    Attributes
    ----------
    tuned_params_ : dict
        Only after a fit with ``tune``: the settings it chose, by name.
    failure_times_ : numpy.ndarray of float64
        The distinct times at which the training rows had the event: the times
        :meth:`predict` answers at by default.

    Examples
    --------
    >>> import numpy as np, orvanta
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(500, 3)); t = rng.exponential(np.exp(-X[:, 0])); c = rng.exponential(2, 500)
    >>> sf = orvanta.SurvivalForest(n_estimators=50, random_state=0).fit(X, np.minimum(t, c), t <= c)
    >>> sf.predict(X[:2], times=[0.5, 1.0]).shape
    (2, 2)
    """

    _kind = "survival"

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

    def fit(self, X: Any, time: Any, event: Any, *, sample_weight: Any = None, groups: Any = None) -> "SurvivalForest":
        """Grow the forest.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features)
        time : array-like of shape (n_rows,)
            The time observed: of the event, or of censoring. Non-negative.
        event : array-like of shape (n_rows,)
            1 where the event happened at ``time``, 0 where the row was censored then.
        sample_weight, groups : array-like of shape (n_rows,), optional
            As for :meth:`RegressionForest.fit`; the curves weigh each training row by its weight too.

        Raises
        ------
        ValueError
            For negative or non-finite times, events other than 0 and 1, no
            events at all, lengths that differ, and what :meth:`RegressionForest.fit` refuses.
        """
        return self._fit(X, time, event, sample_weight=sample_weight, groups=groups)

    @property
    def failure_times_(self) -> np.ndarray:
        record = self._record()
        return np.unique(record.time[record.event == 1])

    def _times(self, times: Any) -> np.ndarray:
        if times is None:
            return self.failure_times_
        return check_1d(np.atleast_1d(np.asarray(times, dtype=np.float64)), "times")

    def predict(self, X: Any, times: Any = None) -> np.ndarray:
        """Survival curves S(t | x) at ``times`` for each row of X.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features_in_)
        times : array-like of float, optional
            The times t, in any order; by default ``failure_times_``.

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows, n_times)
            P(T > t | x) by Kaplan-Meier over the forest weights of x.
        """
        arr = self._convert_X(X)
        record = self._record()
        return curves(
            self._forest,
            arr,
            record.time,
            record.event,
            record.weight,
            self._times(times),
            resolve_n_jobs(self.n_jobs),
            self._param("missing"),
        )

    def predict_oob(self, times: Any = None) -> np.ndarray:
        """Out-of-bag survival curves of the training rows: each from the trees that did not draw it.

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows, n_times)
            NaN for a row that every tree drew.

        Raises
        ------
        ValueError
            For a forest gathered from Dask partitions, whose trees drew their
            samples from their own partition's rows.
        """
        record = self._record()
        if record.plan is None:
            raise ValueError(
                "this survival forest was gathered from Dask partitions: its trees drew their samples "
                "from their own partition's rows, which it does not keep, so it has no out-of-bag "
                "curves; predict(X, times) works on any rows"
            )
        return curves(
            self._forest,
            record.X,
            record.time,
            record.event,
            record.weight,
            self._times(times),
            resolve_n_jobs(self.n_jobs),
            "split",
            record.plan,
            record.groups,
        )


class CausalSurvivalForest(EffectForest):
    """The effect of a binary treatment on survival, from right-censored times.

    The causal survival forest of Cui, Kosorok, Sverdrup, Wager and Zhu
    (2023). The effect is on the restricted mean survival time up to
    ``horizon``, E[min(T, horizon) | x, treated] - E[... | control]
    (``target="rmst"``), or on the probability of surviving past it
    (``target="survival_probability"``). Out of bag, a propensity forest
    gives e(x) and two :class:`SurvivalForest` s on (x, treatment) give the
    event's survival S(t | x, w) and the censoring's S_C(t | x, w); each row's
    outcome is then replaced by its doubly robust censoring-corrected
    transform (inverse censoring weights augmented by the conditional
    expectation of the outcome past the censoring time), for which the
    paper's estimating equation is the causal forest's: the causal trees
    split and solve on it, and the average effects, intervals, calibration,
    targeting (RATE) and charts are those of :class:`CausalForest` on the
    transformed outcome.

    Parameters
    ----------
    n_estimators : int, default=500
    horizon : float
        The time up to which survival is compared: positive, at most the
        largest time in the data, with events before it. Required.
    target : {"rmst", "survival_probability"}, default="rmst"
    min_samples_leaf, max_features, max_samples, honest, honesty_fraction, max_depth, ci_group_size,
    random_state, n_jobs, missing, verbose
        As for :class:`CausalForest`. The survival forests inside take leaves
        of at least 15 rows.
    tune : None, "all" or list of str, default=None
        As for :class:`CausalForest`: the settings are chosen by the
        out-of-bag R-loss on the censoring-corrected outcomes, with the
        propensity and the survival and censoring models grown once;
        ``tuned_params_`` records the choice.
    """

    _kind = "causal_survival"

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
        horizon: Optional[float] = None,
        target: str = "rmst",
        random_state: int | np.random.Generator | None = None,
        n_jobs: int | None = None,
        missing: str = "split",
        verbose: int = 0,
        tune: str | list[str] | None = None,
    ) -> None:
        self._store_params(locals())

    def fit(
        self, X: Any, T: Any, time: Any, event: Any, *, sample_weight: Any = None, groups: Any = None
    ) -> "CausalSurvivalForest":
        """Fit the nuisance forests and the causal survival forest.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features)
        T : array-like of shape (n_rows,)
            The treatment, 0 or 1.
        time : array-like of shape (n_rows,)
            The time observed (of the event or of censoring), non-negative.
        event : array-like of shape (n_rows,)
            1 where the event happened at ``time``, 0 where the row was censored.
        sample_weight, groups : array-like of shape (n_rows,), optional
            As for :meth:`CausalForest.fit`.

        Raises
        ------
        ValueError
            For negative times, events other than 0 and 1, no events, a
            missing ``horizon`` or one beyond the largest time (or before
            every event), a ``target`` other than the two, and what
            :meth:`CausalForest.fit` refuses; the message names the argument.
        """
        return self._fit(X, time, T, event, sample_weight=sample_weight, groups=groups)


__all__ = ["SurvivalForest", "CausalSurvivalForest"]
