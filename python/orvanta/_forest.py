"""The public forests: RegressionForest and CausalForest on the native histogram engine."""
from __future__ import annotations

from typing import Any, Dict, Optional

import numpy as np

from ._base import BaseEstimator
from ._inference import CausalInferenceMixin
from ._plotting import PlotMixin
from ._scores import warn_no_overlap
from ._validation import (
    check_1d,
    check_2d,
    check_bool,
    check_finite,
    check_fraction,
    check_int,
    check_lengths,
    check_treatment,
    engine_seeds,
    outcome_scale,
    resolve_max_depth,
    resolve_max_features,
    resolve_n_jobs,
    scaled_outcome,
    unscale,
)

# Version of the pickled state written by __getstate__; the trees themselves
# carry the engine's own versioned binary form.
_STATE_FORMAT = 1


def _engine() -> Any:
    # Imported on first use so that parameter handling works, and the package
    # imports, even in a source tree where the native module is not built.
    from . import _engine as engine

    return engine


class _Forest(PlotMixin, BaseEstimator):
    """Fitting, prediction and persistence shared by the public forests."""

    _kind = ""
    # Settings the subclass does not expose as parameters.
    _fixed: Dict[str, Any] = {}

    # ------------------------------------------------------------------ parameters

    def _param(self, name: str) -> Any:
        return getattr(self, name) if name in self._get_param_names() else self._fixed[name]

    def _engine_options(self, n_features: Optional[int]) -> Dict[str, Any]:
        """Checked parameters as keyword arguments of ``_engine.fit`` (all but seed and data).

        With ``n_features`` None, ``max_features`` is checked without the column
        count and ``mtry`` is left out. Raises ``ValueError`` naming the first
        parameter out of range.
        """
        group = check_int(self._param("ci_group_size"), "ci_group_size", 1)
        n_trees = self.n_estimators
        if not (isinstance(n_trees, (int, np.integer)) and not isinstance(n_trees, (bool, np.bool_))
                and n_trees >= 1 and n_trees % group == 0):
            raise ValueError(
                f"n_estimators must be a positive multiple of ci_group_size={group}, got {n_trees!r}"
            )
        leaf = check_int(self.min_samples_leaf, "min_samples_leaf", 1)
        fraction = check_fraction(self.max_samples, "max_samples", closed_right=True)
        if group >= 2 and fraction > 0.5:
            raise ValueError(
                f"max_samples must be <= 0.5 when ci_group_size >= 2, got {self.max_samples!r}: "
                "each group of trees shares a half-sample of the rows and every tree draws "
                "max_samples of all rows from it; set ci_group_size=1 for larger samples"
            )
        honest = check_bool(self.honest, "honest")
        honesty = check_fraction(self._param("honesty_fraction"), "honesty_fraction", closed_right=False)
        depth = resolve_max_depth(self._param("max_depth"))
        mtry = resolve_max_features(self.max_features, n_features)
        n_threads = resolve_n_jobs(self.n_jobs)
        options = dict(
            n_trees=int(n_trees), min_samples_leaf=leaf, mtry=mtry, sample_fraction=fraction,
            honest=honest, honesty_fraction=honesty, max_depth=depth, ci_group_size=group,
            n_threads=n_threads,
        )
        if n_features is None:
            del options["mtry"]
        return options

    def _check_params(self) -> None:
        # Everything that does not depend on the data, before any data is converted.
        self._engine_options(None)
        if not (self.random_state is None or isinstance(self.random_state, np.random.Generator)):
            engine_seeds(self.random_state, 0)

    # ------------------------------------------------------------------ columns

    def _set_columns(self, n_features: int, names: Optional[np.ndarray]) -> Dict[str, Any]:
        fitted: Dict[str, Any] = {"n_features_in_": n_features}
        if names is not None:
            fitted["feature_names_in_"] = names
        return fitted

    def _convert_X(self, X: Any, name: str = "X") -> np.ndarray:
        """``X`` as a float64 2-D array with the columns the forest was fitted on.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features_in_)
        name : str
            The argument's name in error messages.

        Returns
        -------
        numpy.ndarray of float64
            A view of ``X`` when it already is float64.

        Raises
        ------
        NotFittedError
            Before ``fit``.
        ValueError
            For other column names or order than at fit, another column count,
            NaN or infinity.
        """
        self._check_fitted()
        arr, names = check_2d(X, name, finite=False)
        fitted = getattr(self, "feature_names_in_", None)
        if fitted is not None and names is not None and list(names) != list(fitted):
            raise ValueError(_column_mismatch(name, list(names), list(fitted)))
        if arr.shape[1] != self.n_features_in_:
            raise ValueError(
                f"{name} has {arr.shape[1]} columns, but {type(self).__name__} was fitted "
                f"with {self.n_features_in_}"
            )
        check_finite(arr, name, names)
        return arr

    def _assign(self, fitted: Dict[str, Any]) -> None:
        # A refit replaces every fitted attribute, including names from an earlier fit.
        self.__dict__.pop("feature_names_in_", None)
        self.__dict__.update(fitted)

    def _training_X(self, X: Any = None) -> np.ndarray:
        """The training rows: ``X`` converted when given, else the kept reference.

        The reference is not pickled, so after unpickling ``X`` must be passed.
        """
        if X is not None:
            arr = self._convert_X(X)
            if arr.shape[0] != self._n_rows:
                raise ValueError(
                    f"X has {arr.shape[0]} rows, but the forest was fitted on {self._n_rows}; "
                    "pass the training rows"
                )
            return arr
        self._check_fitted()
        kept = self.__dict__.get("_X")
        if kept is None:
            raise ValueError(
                "the training rows are not kept in a pickled forest; pass X=, the rows it was fitted on"
            )
        return kept

    def _predict_rows(self, X: Any) -> np.ndarray:
        arr = self._convert_X(X)
        if arr.shape[0] == 0:
            return np.empty(0, dtype=np.float64)
        out = self._forest.predict(arr, n_threads=resolve_n_jobs(self.n_jobs))
        # A regression forest averages outcomes; an effect may exceed every outcome.
        return unscale(np.asarray(out, dtype=np.float64), outcome_scale(self),
                       None if self._kind == "regression" else "effect")

    # ------------------------------------------------------------------ persistence

    def __getstate__(self) -> Dict[str, Any]:
        state = self.__dict__.copy()
        state.pop("_X", None)
        forest = state.get("_forest")
        if forest is not None:
            state["_forest"] = forest.to_bytes()
        state["_orvanta_state"] = _STATE_FORMAT
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        if not isinstance(state, dict):
            raise ValueError(f"cannot restore {type(self).__name__}: the pickled state is not a dict")
        state = dict(state)
        version = state.pop("_orvanta_state", None)
        if version != _STATE_FORMAT:
            raise ValueError(
                f"cannot restore {type(self).__name__}: pickled state format {version!r} is not "
                f"{_STATE_FORMAT}; it was written by another version of orvanta"
            )
        blob = state.get("_forest")
        if blob is not None:
            if not isinstance(blob, (bytes, bytearray, memoryview)):
                raise ValueError(f"cannot restore {type(self).__name__}: the trees are not bytes")
            try:
                forest = _engine().Forest.from_bytes(bytes(blob))
            except ValueError as exc:
                raise ValueError(f"cannot restore {type(self).__name__}: {exc}") from None
            expected = state.get("n_features_in_")
            if str(forest.kind) != self._kind or forest.n_features != expected:
                raise ValueError(
                    f"cannot restore {type(self).__name__}: the stored trees are a {forest.kind} "
                    f"forest on {forest.n_features} columns, expected {self._kind} on {expected}"
                )
            state["_forest"] = forest
        self.__dict__.update(state)


def _column_mismatch(name: str, got: list, expected: list) -> str:
    if set(got) == set(expected) and len(got) == len(expected):
        return (f"{name} has the fitted column names in another order: got {got}, "
                f"expected {expected}")
    unexpected = [c for c in got if c not in set(expected)]
    missing = [c for c in expected if c not in set(got)]
    parts = [f"{name} has column names that differ from those seen at fit:"]
    if unexpected:
        parts.append(f"unexpected {unexpected}")
    if missing:
        parts.append(f"missing {missing}")
    if not unexpected and not missing:
        parts.append(f"got {got}, expected {expected}")
    return " ".join(parts)


class RegressionForest(_Forest):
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

    Attributes
    ----------
    n_features_in_ : int
        Number of columns seen during ``fit``.
    feature_names_in_ : numpy.ndarray of str
        Column names seen during ``fit``, only when ``X`` had string column names.
    feature_importances_ : numpy.ndarray of float64
        Split frequencies weighted by depth, one per column, summing to 1.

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
    _fixed = {"ci_group_size": 1, "honesty_fraction": 0.5, "max_depth": None}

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
    ) -> None:
        self.n_estimators = n_estimators
        self.min_samples_leaf = min_samples_leaf
        self.max_features = max_features
        self.max_samples = max_samples
        self.honest = honest
        self.random_state = random_state
        self.n_jobs = n_jobs

    def fit(self, X: Any, y: Any) -> "RegressionForest":
        """Grow the forest.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features)
            Covariates: a NumPy array of any real dtype, a pandas or polars
            DataFrame, or nested lists. String column names become
            ``feature_names_in_``.
        y : array-like of shape (n_rows,)
            Outcome.

        Returns
        -------
        self : RegressionForest
            The fitted forest.

        Raises
        ------
        ValueError
            For parameters out of range, NaN or infinity, lengths that differ or
            no rows; the message names the argument and the first offending row
            or column.
        """
        self._check_params()
        arr, names = check_2d(X, "X")
        yv = check_1d(y, "y")
        check_lengths(arr.shape[0], y=yv.shape[0])
        seed = engine_seeds(self.random_state, 1)[0]
        self._assign(self._grow(arr, yv, names, seed))
        return self

    def _grow(self, arr: np.ndarray, yv: np.ndarray, names: Optional[np.ndarray], seed: int) -> Dict[str, Any]:
        """Fit on checked arrays with an explicit engine seed; return the fitted attributes."""
        options = self._engine_options(arr.shape[1])
        ys, scale = scaled_outcome(yv)
        forest, oob = _engine().fit("regression", arr, ys, seed=seed, oob=True, **options)
        fitted = self._set_columns(arr.shape[1], names)
        fitted.update(
            feature_importances_=np.asarray(forest.feature_importances(), dtype=np.float64),
            _forest=forest, _oob=unscale(np.asarray(oob, dtype=np.float64), scale), _n_rows=arr.shape[0],
            _X=arr, _y_scale=scale,
        )
        return fitted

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
            For other columns than at fit, NaN or infinity.
        """
        return self._predict_rows(X)

    def predict_oob(self) -> np.ndarray:
        """Out-of-bag predictions for the training rows.

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows,)
            For each training row the average over the trees whose sample left it
            out; NaN for a row that every tree drew (rare unless there are few trees).
        """
        self._check_fitted()
        return self._oob.copy()


class CausalForest(CausalInferenceMixin, _Forest):
    """Causal forest for the conditional average effect of a binary treatment.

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
        Minimum rows in each child of a split; each child also needs at least
        max(1, min_samples_leaf // 2) treated and as many control rows.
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
    random_state : int, numpy.random.Generator or None, default=None
        An int gives bit-identical results on every run, with any ``n_jobs``,
        and after pickling; None draws fresh entropy.
    n_jobs : int or None, default=None
        Threads: None or -1 for every core this process may run on, a positive
        number, or -k for all but k - 1 cores.

    Attributes
    ----------
    n_features_in_ : int
        Number of columns seen during ``fit``.
    feature_names_in_ : numpy.ndarray of str
        Column names seen during ``fit``, only when ``X`` had string column names.
    feature_importances_ : numpy.ndarray of float64
        Split frequencies of the causal trees weighted by depth, one per column,
        summing to 1.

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
    ) -> None:
        self.n_estimators = n_estimators
        self.min_samples_leaf = min_samples_leaf
        self.max_features = max_features
        self.max_samples = max_samples
        self.honest = honest
        self.honesty_fraction = honesty_fraction
        self.max_depth = max_depth
        self.ci_group_size = ci_group_size
        self.orthogonalize = orthogonalize
        self.random_state = random_state
        self.n_jobs = n_jobs

    def _check_params(self) -> None:
        super()._check_params()
        check_bool(self.orthogonalize, "orthogonalize")

    def _nuisance_forest(self) -> RegressionForest:
        return RegressionForest(
            n_estimators=max(50, int(self.n_estimators) // 4), min_samples_leaf=self.min_samples_leaf,
            max_features=self.max_features, max_samples=self.max_samples, honest=self.honest,
            n_jobs=self.n_jobs,
        )

    def fit(self, X: Any, T: Any, y: Any) -> "CausalForest":
        """Fit the nuisance forests (when orthogonalising) and the causal forest.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features)
            Covariates: a NumPy array of any real dtype, a pandas or polars
            DataFrame, or nested lists. String column names become
            ``feature_names_in_``.
        T : array-like of shape (n_rows,)
            Treatment with two arms: 0/1 or False/True.
        y : array-like of shape (n_rows,)
            Outcome.

        Returns
        -------
        self : CausalForest
            The fitted estimator.

        Raises
        ------
        ValueError
            For parameters out of range, NaN or infinity, a treatment value other
            than the two arms, a treatment with one arm only (effects are not
            identified), lengths that differ or no rows; the message names the
            argument and the first offending row or column.
        """
        self._check_params()
        arr, names = check_2d(X, "X")
        t = check_treatment(T, "T")
        yv = check_1d(y, "y")
        check_lengths(arr.shape[0], T=t.shape[0], y=yv.shape[0])
        # Kept and used in units of y / scale; results are multiplied back.
        yv, scale = scaled_outcome(yv)
        options = self._engine_options(arr.shape[1])
        y_seed, t_seed, tau_seed = engine_seeds(self.random_state, 3)
        y_model: Optional[RegressionForest] = None
        t_model: Optional[RegressionForest] = None
        if self.orthogonalize:
            y_model = self._nuisance_forest()
            y_model._assign(y_model._grow(arr, yv, names, y_seed))
            t_model = self._nuisance_forest()
            t_model._assign(t_model._grow(arr, t, names, t_seed))
            y_hat = _fill_oob(y_model, arr)
            t_hat = _fill_oob(t_model, arr)
        else:
            y_hat = np.full(arr.shape[0], yv.mean())
            t_hat = np.full(arr.shape[0], t.mean())
        forest, tau_oob = _engine().fit(
            "causal", arr, yv - y_hat, w=t - t_hat, arm=t, seed=tau_seed, oob=True, **options
        )
        fitted = self._set_columns(arr.shape[1], names)
        fitted.update(
            feature_importances_=np.asarray(forest.feature_importances(), dtype=np.float64),
            _forest=forest, _y_model=y_model, _t_model=t_model, _n_rows=arr.shape[0], _X=arr,
            _y=yv, _t=t,
            _y_hat=y_hat, _t_hat=t_hat, _tau_oob=np.asarray(tau_oob, dtype=np.float64), _y_scale=scale,
        )
        self._assign(fitted)
        warn_no_overlap(t_hat)
        return self

    def effect(self, X: Any) -> np.ndarray:
        """Conditional average treatment effect for each row.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features_in_)
            Rows with the fitted columns (same names and order for a DataFrame).

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows,)
            The estimated effect of treatment (1 versus 0) at each row.

        Raises
        ------
        NotFittedError
            Before ``fit``.
        ValueError
            For other columns than at fit, NaN or infinity.
        """
        return self._predict_rows(X)

    def effect_oob(self) -> np.ndarray:
        """Out-of-bag effects for the training rows.

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows,)
            For each training row the effect from the trees whose sample left
            it out; NaN for a row that every tree drew (rare unless there are
            few trees).
        """
        self._check_fitted()
        return unscale(self._tau_oob.copy(), outcome_scale(self), "effect")


def _fill_oob(model: RegressionForest, arr: np.ndarray) -> np.ndarray:
    """Out-of-bag predictions, with the whole forest's prediction for rows no tree left out."""
    oob = model._oob.copy()
    missing = np.isnan(oob)
    if missing.any():
        oob[missing] = model._forest.predict(arr[missing], n_threads=resolve_n_jobs(model.n_jobs))
    return oob
