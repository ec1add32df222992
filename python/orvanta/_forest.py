"""The public forests: RegressionForest and CausalForest on the native histogram engine."""
from __future__ import annotations

import functools
import inspect
import math
import warnings
from dataclasses import dataclass, fields, replace
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

from ._base import BaseEstimator
from ._inference import CausalInferenceMixin
from ._plotting import PlotMixin
from ._trend import linear_trend
from ._progress import check_verbose, engine_progress, reports_progress
from ._continuous import check_binary_treatment, check_real_treatment, check_treatment_kind
from ._scores import warn_no_overlap
from ._weights import check_groups, check_sample_weight, engine_rows, weighted_mean
from ._validation import (
    check_1d,
    check_2d,
    check_bool,
    check_finite,
    check_fraction,
    check_int,
    check_lengths,
    check_missing,
    engine_seeds,
    outcome_power,
    outcome_scale,
    resolve_max_depth,
    resolve_max_features,
    resolve_n_jobs,
    scaled_outcome,
    unscale,
)

# Version of the pickled state written by __getstate__; the trees themselves
# carry the engine's own versioned binary form. Format 1 kept the training-row
# arrays as separate attributes; it is still read.
_STATE_FORMAT = 2
_READABLE_FORMATS = (1, 2)

# The native engine's upper bounds, checked here so that messages name the
# estimator's own parameters.
_MAX_TREES = 1 << 24
_MAX_LEAF = 1 << 31
_MAX_DEPTH = 1 << 30
_MAX_GROUP = 1 << 16


def _engine() -> Any:
    # Imported on first use so that parameter handling works, and the package
    # imports, even in a source tree where the native module is not built.
    from . import _engine as engine

    return engine


# ---------------------------------------------------------------------------- training inputs


def _is_private(arr: np.ndarray, source: Any) -> bool:
    """Whether converting ``source`` certainly made ``arr`` a new array that nothing else holds.

    Only a conversion that had to make new values is trusted: from Python
    sequences, or from a NumPy array of another dtype. A DataFrame may hand out
    its own memory, so its conversion is always copied.
    """
    if arr is source or arr.base is not None:
        return False
    return isinstance(source, (list, tuple)) or (isinstance(source, np.ndarray) and source.dtype != arr.dtype)


def _checked_copy(check: Any, value: Any, name: str) -> np.ndarray:
    """``check(value, name)``, repeated on a copy unless the conversion already made one.

    A fitted forest must not change when the caller later writes to the arrays
    it was fitted on, nor see a value change between its checks and its use
    while another thread writes: so the checks run on the copy that is kept.
    """
    out = check(value, name)
    return out if _is_private(out, value) else check(out.copy(order="K"), name)


def check_training_X(X: Any, missing: str = "error") -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Training covariates as a private float64 array, with their distinct column names.

    No infinity; no NaN either unless ``missing="split"``.
    """
    arr, names = check_2d(X, "X", finite=False)
    if not _is_private(arr, X):
        arr = arr.copy(order="K")
    check_finite(arr, "X", names, missing)
    check_distinct_names(names)
    return arr, names


def check_distinct_names(names: Optional[Any]) -> None:
    """Refuse training column names that repeat: later calls match columns by name."""
    if names is None:
        return
    seen: Dict[str, int] = {}
    for name in names:
        seen[name] = seen.get(name, 0) + 1
    repeated = [name for name, count in seen.items() if count > 1]
    if repeated:
        raise ValueError(
            f"X has duplicate column names {repeated}; give every column its own name, since "
            "the columns of later calls are matched to these by name"
        )


def check_training_rows(X: Any, T: Any, y: Any, treatment: str = "binary", missing: str = "error",
                        ) -> Tuple[np.ndarray, np.ndarray, np.ndarray, Optional[np.ndarray]]:
    """``X``, ``T`` and ``y`` of a causal fit as private checked arrays, with X's column names."""
    arr, names = check_training_X(X, missing)
    t = _checked_copy(check_real_treatment if treatment == "continuous" else check_binary_treatment, T, "T")
    yv = _checked_copy(check_1d, y, "y")
    check_lengths(arr.shape[0], T=t.shape[0], y=yv.shape[0])
    return arr, t, yv, names


def check_nuisance(value: Any, name: str, n: int, probability: bool = True) -> Optional[np.ndarray]:
    """A caller's nuisance estimate (``y_hat`` or ``t_hat``) as a private checked array, or None.

    Finite, one value per training row; a propensity (``probability``) strictly
    inside (0, 1), where both arms can occur and the residual T - t_hat is informative.
    """
    if value is None:
        return None
    arr = _checked_copy(check_1d, value, name)
    if arr.shape[0] != n:
        raise ValueError(f"{name} has {arr.shape[0]} values, but X has {n} rows: give one per training row")
    if name == "t_hat" and probability:
        outside = (arr <= 0.0) | (arr >= 1.0)
        if outside.any():
            row = int(np.argmax(outside))
            raise ValueError(
                f"t_hat must lie strictly between 0 and 1 (it estimates P(T=1 | x)); row {row} "
                f"holds {float(arr[row])!r}, and {int(outside.sum())} of {n} rows lie outside"
            )
    return arr


@dataclass(frozen=True)
class TrainingRows:
    """The training rows' quantities that every average-effect method reads, filled once at fit.

    ``tau`` is each row's out-of-bag effect; for the rows every tree drew
    (``no_oob``), which have none, it holds the whole forest's effect.
    ``tau_var`` is the variance of the out-of-bag effect from the groups of
    trees that left the row out (NaN where fewer than two did); None for a
    forest grown without groups of trees or pickled before it was kept.
    ``t_hat_pair`` holds the propensity forest's even and odd trees' out-of-bag
    propensities apart, shape (n, 2), or (n, arms - 1, 2) for a multi-arm
    forest, for doubly cross-fitted scores (see ``propensity_pair``); None
    where the propensity was given or is a constant.
    """

    y: np.ndarray
    t: np.ndarray
    y_hat: np.ndarray
    t_hat: np.ndarray
    tau: np.ndarray
    no_oob: np.ndarray
    tau_var: Optional[np.ndarray] = None
    t_hat_pair: Optional[np.ndarray] = None

    def columns(self) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """(y, t, y_hat, t_hat, tau), the arguments of the doubly robust scores."""
        return self.y, self.t, self.y_hat, self.t_hat, self.tau

    def effect_oob(self) -> np.ndarray:
        """The out-of-bag effects, NaN for rows that no tree left out."""
        out = self.tau.copy()
        out[self.no_oob] = np.nan
        return out

    def effect_oob_variance(self) -> np.ndarray:
        """The out-of-bag effects' variances, NaN for rows that no tree left out."""
        if self.tau_var is None:
            raise ValueError(
                "this forest kept no out-of-bag variances of the training rows (it was grown with "
                "ci_group_size=1, or pickled by an older version of orvanta); pass X= for the "
                "variances of the whole forest's estimates, or refit")
        out = self.tau_var.copy()
        out[self.no_oob] = np.nan
        return out

    def to_state(self) -> Dict[str, np.ndarray]:
        return {f.name: getattr(self, f.name) for f in fields(self) if getattr(self, f.name) is not None}

    @classmethod
    def from_state(cls, state: Any, n_rows: Any, outputs: Optional[int] = None) -> "TrainingRows":
        """Rebuild from :meth:`to_state`; raises ValueError for anything else.

        With ``outputs``, ``t_hat`` and ``tau`` hold that many columns (one per
        arm besides the reference); otherwise every array is one value per row.
        """
        names = [f.name for f in fields(cls)]
        optional = {"tau_var", "t_hat_pair"}
        required = [name for name in names if name not in optional]
        if not isinstance(state, dict) or sorted(set(state) - optional) != sorted(required) \
                or not set(state) <= set(names):
            raise ValueError(f"the training rows are not a dict of {names}")
        names = [name for name in names if name in state]
        for name in names:
            value = state[name]
            kind = "b" if name == "no_oob" else "f"
            shape = (n_rows, outputs) if outputs is not None and name in ("t_hat", "tau", "tau_var") else (n_rows,)
            if name == "t_hat_pair":
                shape = (n_rows, 2) if outputs is None else (n_rows, outputs, 2)
            if not (isinstance(value, np.ndarray) and value.shape == shape and value.dtype.kind == kind):
                raise ValueError(f"the training rows' {name!r} is not an array of shape {shape}")
        return cls(**{name: state[name] for name in names})

    @classmethod
    def concatenate(cls, parts: Sequence["TrainingRows"]) -> "TrainingRows":
        """The rows of several partitions, in order."""
        names = [f.name for f in fields(cls) if all(getattr(p, f.name) is not None for p in parts)]
        return cls(**{name: np.concatenate([getattr(p, name) for p in parts]) for name in names})


def _oob_filled(forest: Any, oob: Any, X: np.ndarray, n_threads: int) -> Tuple[np.ndarray, np.ndarray]:
    """Out-of-bag estimates, the whole forest's for rows no tree left out; and those rows.

    For a forest of several outputs (one column per arm) a row is filled whole.
    """
    out = np.asarray(oob, dtype=np.float64).copy()
    missing = np.asarray(np.isnan(out) if out.ndim == 1 else np.isnan(out).any(axis=1))
    if missing.any():
        # X are the checked training rows: NaN there is what the forest was fit on.
        out[missing] = forest.predict(X[missing], n_threads=n_threads, missing="split")
    return out, missing


def grow_nuisance(X: np.ndarray, values: np.ndarray, seed: int, params: Dict[str, Any], *, n_threads: int,
                  rows: Dict[str, Any], first_tree: int = 0, label: str = "nuisance model",
                  halves: bool = False, trend: bool = False) -> Tuple[Any, Any, np.ndarray, Optional[np.ndarray]]:
    """A causal forest's nuisance regression of ``values`` on X: ``(forest, raw oob, filled oob, pair)``.

    ``rows`` holds the engine's row weights and cluster codes (see ``engine_rows``);
    ``label`` names the forest in progress lines. With ``halves``, ``pair`` is
    the propensity pair of :func:`propensity_pair` (else None). With ``trend``,
    the forest learns the residuals of a linear fit (see ``linear_trend``) and the
    filled estimates add the fit, left out row by row, back; the raw ones do not.
    """
    options = engine_options({**RegressionForest._fixed, **nuisance_params(params)}, X.shape[1])
    options.update(first_tree=first_tree, n_threads=n_threads)
    line = linear_trend(X, values, rows.get("sample_weight")) if trend else None
    target = values if line is None else line[1]
    forest, oob, *rest = _engine().fit("regression", X, target, seed=seed, oob=True, oob_halves=halves,
                                       progress=engine_progress(label), **options, **rows)
    filled = _oob_filled(forest, oob, X, n_threads)[0]
    if line is not None:
        filled = filled + line[0]
    return forest, oob, filled, (propensity_pair(rest[0], filled) if halves else None)


def grow_propensities(X: np.ndarray, labels: np.ndarray, seed: int, params: Dict[str, Any], *, n_threads: int,
                      rows: Dict[str, Any], label: str = "treatment model") -> Tuple[np.ndarray, np.ndarray]:
    """P(T = a | x) of the arms a = 1..D besides the reference 0, from one forest for all arms.

    ``labels`` are the engine's arm codes 0..D. The forest takes the nuisance
    forests' settings (``nuisance_params``) and learns the arms' shares jointly
    (one split rule on the vector of arm indicators). Returns the training
    rows' out-of-bag shares, shape (n, D), filled as ``_oob_filled`` does, and
    each arm's propensity pair (``propensity_pair``), shape (n, D, 2).
    """
    options = engine_options({**RegressionForest._fixed, **nuisance_params(params)}, X.shape[1])
    options.update(n_threads=n_threads)
    forest, oob, halves = _engine().fit("propensity", X, labels, seed=seed, oob=True, oob_halves=True,
                                        progress=engine_progress(label), **options, **rows)
    filled = _oob_filled(forest, oob, X, n_threads)[0]
    halves = np.asarray(halves).reshape(X.shape[0], 2, filled.shape[1])
    pairs = np.stack([propensity_pair(halves[:, :, c], filled[:, c]) for c in range(filled.shape[1])], axis=1)
    return filled, pairs


def propensity_pair(halves: np.ndarray, t_hat: np.ndarray) -> np.ndarray:
    """Two propensities of independent errors per row, for doubly cross-fitted scores.

    ``halves`` are the out-of-bag propensities of the forest's even and odd
    trees apart. A half that never left the row out takes the whole forest's
    ``t_hat``; each half is kept within [t_hat / 2, (1 + t_hat) / 2], so that a
    few trees' 0 or 1 cannot make an inverse weight explode where the whole
    forest's propensity is inside (0, 1).
    """
    pair = np.where(np.isnan(halves), t_hat[:, None], halves)
    return np.clip(pair, (t_hat / 2)[:, None], ((1.0 + t_hat) / 2)[:, None])


def nuisance_model(X: np.ndarray, names: Optional[np.ndarray], forest: Any, oob: Any, params: Dict[str, Any],
                   scale: float = 1.0) -> "RegressionForest":
    """A grown nuisance forest as a fitted ``RegressionForest`` (its values divided by ``scale``)."""
    model = RegressionForest(**nuisance_params(params))
    model._assign(model._fitted(X, names, forest, oob, model._current_params(), scale))
    return model


def fit_nuisance(X: np.ndarray, names: Optional[np.ndarray], values: np.ndarray, seed: int, params: Dict[str, Any],
                 *, n_threads: int, rows: Dict[str, Any], weight: Optional[np.ndarray], scale: float = 1.0,
                 label: str = "nuisance model", trend: bool = False) -> Tuple[np.ndarray, Optional["RegressionForest"]]:
    """The training rows' estimate of E[values | x] and the forest behind it.

    Out of bag from a grown nuisance forest (returned as a fitted
    ``RegressionForest``, its values divided by ``scale``) when
    ``params["orthogonalize"]``; else the (weighted) mean at every row, and None.
    """
    if not params["orthogonalize"]:
        return np.full(X.shape[0], weighted_mean(values, weight)), None
    forest, oob, filled, _ = grow_nuisance(X, values, seed, params, n_threads=n_threads, rows=rows, label=label,
                                           trend=trend)
    return filled, nuisance_model(X, names, forest, oob, params, scale)


def _warn_nan_effects(tau: np.ndarray, where: str, stacklevel: int) -> None:
    # Rows, not values: a row of a multi-arm forest has one effect per arm.
    nan = np.isnan(tau)
    missing = int(np.count_nonzero(nan if nan.ndim == 1 else nan.any(axis=1)))
    arms = "both arms" if nan.ndim == 1 else "every arm"
    consequence = ", so the average effects are NaN too" if where == "training rows" else ""
    if missing:
        warnings.warn(
            f"the forest has no effect estimate (NaN) at {missing} of {tau.shape[0]} {where}: no "
            f"tree's leaf there holds rows of {arms}{consequence}. Use fewer, larger leaves "
            "(raise min_samples_leaf), a lower honesty_fraction or more trees",
            UserWarning, stacklevel=stacklevel,
        )


# ---------------------------------------------------------------------------- shared base


class _Forest(PlotMixin, BaseEstimator):
    """Fitting, prediction and persistence shared by the public forests."""

    _kind = ""
    # Settings the subclass does not expose as parameters.
    _fixed: Dict[str, Any] = {}

    def __init_subclass__(cls, **kwargs: Any) -> None:
        # Every forest takes ``missing``: a subclass whose constructor does not
        # list it gets it as a keyword-only parameter, so that get_params,
        # clone and repr see it like any other.
        super().__init_subclass__(**kwargs)
        init = cls.__dict__.get("__init__")
        if init is None:
            return
        signature = inspect.signature(init)
        if "missing" in signature.parameters:
            return

        @functools.wraps(init)
        def __init__(self: Any, *args: Any, missing: str = "split", **kw: Any) -> None:
            self.missing = missing
            init(self, *args, **kw)

        extra = inspect.Parameter("missing", inspect.Parameter.KEYWORD_ONLY, default="split", annotation="str")
        __init__.__signature__ = signature.replace(  # type: ignore[attr-defined]
            parameters=[*signature.parameters.values(), extra])
        cls.__init__ = __init__  # type: ignore[method-assign]

    # ------------------------------------------------------------------ parameters

    def _current_params(self) -> Dict[str, Any]:
        return {**self._fixed, **self.get_params()}

    def _param(self, name: str) -> Any:
        """A parameter as the forest was fitted with it (its current value before ``fit``)."""
        fitted = self.__dict__.get("_fitted_params")
        return (fitted if fitted is not None else self._current_params())[name]

    def _fitted_parameters(self) -> Dict[str, Any]:
        """The constructor's parameters as they were at ``fit``."""
        self._check_fitted()
        fitted = self.__dict__.get("_fitted_params")
        if fitted is None:
            return self.get_params()
        return {name: fitted[name] for name in self._get_param_names()}

    def _engine_options(self, n_features: Optional[int]) -> Dict[str, Any]:
        """The current parameters checked, as :func:`engine_options` gives them."""
        return engine_options(self._current_params(), n_features)

    def _check_params(self) -> None:
        # Everything that does not depend on the data, before any data is converted.
        check_missing(self.missing)
        check_verbose(getattr(self, "verbose", 0))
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
            infinity, or NaN when the forest was fitted with ``missing="error"``.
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
        check_finite(arr, name, names, self._param("missing"))
        return arr

    def _assign(self, fitted: Dict[str, Any]) -> None:
        # A refit replaces every fitted attribute, including those only some fits set.
        for name in ("feature_names_in_", "_from_cluster", "_rows_missing", "_sample_weight", "_groups",
                     "_t_var", "_v_model", "_v_seed", "_oob_variance_args"):
            self.__dict__.pop(name, None)
        self.__dict__.update(fitted)

    def _fitted_state(self, n_features: int, names: Optional[np.ndarray], forest: Any,
                      params: Dict[str, Any], **extra: Any) -> Dict[str, Any]:
        """The fitted attributes every forest has, with the parameters it was fitted with."""
        fitted = self._set_columns(n_features, names)
        fitted.update(
            feature_importances_=np.asarray(forest.feature_importances(), dtype=np.float64),
            _forest=forest, _fitted_params=dict(params), **extra,
        )
        return fitted

    def _training_X(self, X: Any = None) -> np.ndarray:
        """The training rows: ``X`` converted when given, else the forest's own copy.

        The copy is not pickled, so after unpickling ``X`` must be passed.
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
            raise ValueError(self._rows_not_kept("X"))
        return kept

    def _rows_with_variance(self) -> "TrainingRows":
        """The training rows with their out-of-bag variances, computed on first use.

        ``fit`` leaves them out: they take a second walk of every tree over every
        row, which only the training rows' standard errors need. They are computed
        from the sample plan ``fit`` used, so they are what an eager fit gives.
        """
        rows = self._training_rows()
        args = self.__dict__.get("_oob_variance_args")
        kept = self.__dict__.get("_X")
        if args is not None and kept is not None:
            codes = self.__dict__.get("_groups")
            var = self._forest.oob_variance(kept, groups=None if codes is None else codes.astype(np.float64),
                                            n_threads=resolve_n_jobs(self.n_jobs), **args)
            rows = replace(rows, tau_var=np.asarray(var, dtype=np.float64))
            self.__dict__["_rows"] = rows
            del self.__dict__["_oob_variance_args"]
        return rows

    def _rows_not_kept(self, argument: str) -> str:
        """Why the training covariates are missing, and which argument supplies them."""
        where = ("taken from a DaskCausalForest" if self.__dict__.get("_from_cluster")
                 else "loaded from a pickle or joblib file")
        return (f"this forest was {where}, which does not keep the covariates it was fitted on; "
                f"pass {argument}=, the covariates of the rows it was fitted on")

    def _no_rows(self) -> np.ndarray:
        """The answer of a per-row method for no rows: one value per row, so an empty array."""
        return np.empty(0, dtype=np.float64)

    def _predict_rows(self, X: Any) -> np.ndarray:
        arr = self._convert_X(X)
        if arr.shape[0] == 0:
            return self._no_rows()
        out = self._forest.predict(arr, n_threads=resolve_n_jobs(self.n_jobs), missing=self._param("missing"))
        # A regression forest averages outcomes; an effect may exceed every outcome.
        return unscale(np.asarray(out, dtype=np.float64), outcome_scale(self),
                       None if self._kind == "regression" else "effect")

    # ------------------------------------------------------------------ persistence

    def __getstate__(self) -> Dict[str, Any]:
        # The covariates are not pickled: compute what needs them first.
        if "_v_seed" in self.__dict__ and "_t_var" not in self.__dict__:
            self._treatment_variance()
        if "_oob_variance_args" in self.__dict__:
            self._rows_with_variance()
        state = self.__dict__.copy()
        state.pop("_X", None)
        forest = state.get("_forest")
        if forest is not None:
            state["_forest"] = forest.to_bytes()
        rows = state.get("_rows")
        if isinstance(rows, TrainingRows):
            state["_rows"] = rows.to_state()
        state["_orvanta_state"] = _STATE_FORMAT
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        if not isinstance(state, dict):
            raise ValueError(f"cannot restore {type(self).__name__}: the pickled state is not a dict")
        state = dict(state)
        # A forest pickled before ``missing`` existed was fitted refusing NaN; one
        # pickled before ``verbose`` existed was silent.
        state.setdefault("missing", "error")
        state.setdefault("verbose", 0)
        if isinstance(state.get("_fitted_params"), dict):
            state["_fitted_params"] = {"missing": "error", "verbose": 0, **state["_fitted_params"]}
        version = state.pop("_orvanta_state", None)
        if version not in _READABLE_FORMATS:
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
            kind = self._stored_kind(state)
            if str(forest.kind) != kind or forest.n_features != expected:
                raise ValueError(
                    f"cannot restore {type(self).__name__}: the stored trees are a {forest.kind} "
                    f"forest on {forest.n_features} columns, expected {kind} on {expected}"
                )
            state["_forest"] = forest
        params = state.get("_fitted_params")
        if params is not None and not (isinstance(params, dict)
                                       and {*self._fixed, *self._get_param_names()} <= set(params)):
            raise ValueError(f"cannot restore {type(self).__name__}: the fitted parameters are not "
                             "a dict of this estimator's parameters")
        try:
            self._restore_rows(state, version)
        except ValueError as exc:
            raise ValueError(f"cannot restore {type(self).__name__}: {exc}") from None
        self.__dict__.update(state)

    def _stored_kind(self, state: Dict[str, Any]) -> str:
        """The engine kind of the trees a pickled state must hold."""
        return self._kind

    def _restore_rows(self, state: Dict[str, Any], version: int) -> None:
        """Turn the pickled training-row quantities into their fitted form, in place."""


def engine_options(p: Dict[str, Any], n_features: Optional[int]) -> Dict[str, Any]:
    """Checked parameters as keyword arguments of ``_engine.fit`` (all but seed and data).

    ``p`` maps every parameter the engine reads to its value. With ``n_features``
    None, ``max_features`` is checked without the column count and ``mtry`` is
    left out. Raises ``ValueError`` naming the first parameter out of range.
    """
    group = _bounded(p["ci_group_size"], "ci_group_size", 1, _MAX_GROUP)
    n_trees = p["n_estimators"]
    if not (isinstance(n_trees, (int, np.integer)) and not isinstance(n_trees, (bool, np.bool_))
            and n_trees >= 1 and n_trees % group == 0):
        raise ValueError(
            f"n_estimators must be a positive multiple of ci_group_size={group}, got {n_trees!r}"
        )
    if n_trees > _MAX_TREES:
        raise ValueError(f"n_estimators must be at most {_MAX_TREES}, got {n_trees!r}")
    leaf = _bounded(p["min_samples_leaf"], "min_samples_leaf", 1, _MAX_LEAF)
    fraction = check_fraction(p["max_samples"], "max_samples", closed_right=True)
    if group >= 2 and fraction > 0.5:
        raise ValueError(
            f"max_samples must be <= 0.5 when ci_group_size >= 2, got {p['max_samples']!r}: "
            "each group of trees shares a half-sample of the rows and every tree draws "
            "max_samples of all rows from it; set ci_group_size=1 for larger samples"
        )
    honest = check_bool(p["honest"], "honest")
    honesty = check_fraction(p["honesty_fraction"], "honesty_fraction", closed_right=False)
    depth = resolve_max_depth(p["max_depth"])
    if depth > _MAX_DEPTH:
        raise ValueError(f"max_depth must be None or at most {_MAX_DEPTH}, got {p['max_depth']!r}")
    mtry = resolve_max_features(p["max_features"], n_features)
    n_threads = resolve_n_jobs(p["n_jobs"])
    options = dict(
        n_trees=int(n_trees), min_samples_leaf=leaf, mtry=mtry, sample_fraction=fraction,
        honest=honest, honesty_fraction=honesty, max_depth=depth, ci_group_size=group,
        n_threads=n_threads, missing=check_missing(p.get("missing", "error")),
    )
    if n_features is None:
        del options["mtry"]
    return options


def _bounded(value: Any, name: str, low: int, high: int) -> int:
    """An integer in [low, high]."""
    value = check_int(value, name, low)
    if value > high:
        raise ValueError(f"{name} must be an integer in [{low}, {high}], got {value!r}")
    return value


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

    Attributes
    ----------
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
        missing: str = "split",
        verbose: int = 0,
    ) -> None:
        self._store_params(locals())

    @reports_progress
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
            Weights that are all 1 give the same forest as none, bit for bit.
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
        self._check_params()
        arr, names = check_training_X(X, self.missing)
        yv = _checked_copy(check_1d, y, "y")
        check_lengths(arr.shape[0], y=yv.shape[0])
        rows = engine_rows(check_sample_weight(sample_weight, arr.shape[0]), check_groups(groups, arr.shape[0]))
        seed = engine_seeds(self.random_state, 1)[0]
        params = self._current_params()
        ys, scale = scaled_outcome(yv)
        forest, oob = _engine().fit("regression", arr, ys, seed=seed, oob=True,
                                    progress=engine_progress("regression forest"),
                                    **engine_options(params, arr.shape[1]), **rows)
        self._assign(self._fitted(arr, names, forest, oob, params, scale))
        return self

    def _fitted(self, arr: np.ndarray, names: Optional[np.ndarray], forest: Any, oob: Any,
                params: Dict[str, Any], scale: float = 1.0) -> Dict[str, Any]:
        """The fitted attributes of a forest grown on the rows of ``arr`` with y divided by ``scale``."""
        return self._fitted_state(arr.shape[1], names, forest, params,
                                  _oob=unscale(np.asarray(oob, dtype=np.float64), scale),
                                  _n_rows=arr.shape[0], _y_scale=scale)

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
        (grown when an average first needs it).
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
        ``"outcome model"`` and ``"treatment model"`` forests that are grown,
        then the ``"causal forest"``, each followed by its out-of-bag pass, on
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

    Attributes
    ----------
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
        outcome_trend: str | None = "linear",
    ) -> None:
        self._store_params(locals())

    def _check_params(self) -> None:
        super()._check_params()
        check_bool(self.orthogonalize, "orthogonalize")
        check_treatment_kind(self.treatment)
        check_outcome_trend(self.outcome_trend)

    def __setstate__(self, state: Dict[str, Any]) -> None:
        # Forests pickled before the treatment parameter existed all had a binary treatment.
        if isinstance(state, dict):
            state = without_trend_before(state)
            state.setdefault("treatment", "binary")
            if isinstance(state.get("_fitted_params"), dict):
                state["_fitted_params"] = {"treatment": "binary", **state["_fitted_params"]}
        super().__setstate__(state)

    def _stored_kind(self, state: Dict[str, Any]) -> str:
        params = state.get("_fitted_params")
        continuous = isinstance(params, dict) and params.get("treatment") == "continuous"
        return "causal_continuous" if continuous else self._kind

    def _continuous(self) -> bool:
        """Whether the fitted forest's treatment is real-valued."""
        fitted = self.__dict__.get("_fitted_params") or {}
        return fitted.get("treatment", "binary") == "continuous"

    def _treatment_variance(self) -> np.ndarray:
        """Var(T | x) at the training rows of a real-valued treatment, grown on first use.

        Only the average partial effect reads it, so ``fit`` leaves it to the first
        call that does; the forest is then grown from the seed ``fit`` drew, and the
        answer is the one an eager fit would give.
        """
        self._check_fitted()
        kept = self.__dict__.get("_t_var")
        if kept is not None:
            return kept
        params = self._fitted_params
        arr = self._training_X()
        grown, t_var = grow_treatment_variance(
            arr, self._training_rows(), params, self._v_seed, n_threads=resolve_n_jobs(params["n_jobs"]),
            weight=self.__dict__.get("_sample_weight"), codes=self.__dict__.get("_groups"))
        model = None if grown is None else nuisance_model(arr, getattr(self, "feature_names_in_", None),
                                                          grown[0], grown[1], params)
        self.__dict__.update(_t_var=t_var, _v_model=model)
        return t_var

    @reports_progress
    def fit(self, X: Any, T: Any, y: Any, *, sample_weight: Any = None, groups: Any = None,
            y_hat: Any = None, t_hat: Any = None) -> "CausalForest":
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
            statistics, and :meth:`ate`, :meth:`best_linear_projection`,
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
        self._check_params()
        continuous = self.treatment == "continuous"
        arr, t, yv, names = check_training_rows(X, T, y, self.treatment, self.missing)
        weight = check_sample_weight(sample_weight, arr.shape[0])
        codes = check_groups(groups, arr.shape[0])
        m = check_nuisance(y_hat, "y_hat", arr.shape[0])
        e = check_nuisance(t_hat, "t_hat", arr.shape[0], probability=not continuous)
        # Kept and used in units of y / scale; results are multiplied back. A given
        # y_hat takes part in choosing the scale, so that y - y_hat suits the engine too.
        scale = outcome_power(yv) if m is None else outcome_power(yv, m)
        if scale != 1.0:
            yv = yv / scale
            m = None if m is None else m / scale
        params = self._current_params()
        engine_options(params, arr.shape[1])  # max_features against the columns, before the seeds
        seeds = engine_seeds(self.random_state, 4 if continuous else 3)
        n_threads = resolve_n_jobs(params["n_jobs"])
        forest, rows, nuisance = grow_causal(arr, t, yv, params, seeds, n_threads=n_threads,
                                             weight=weight, codes=codes, y_hat=m, t_hat=e, lazy_variance=True)
        # The training rows' variances wait for their first use (see _rows_with_variance).
        extra: Dict[str, Any] = {"_oob_variance_args": variance_plan(engine_options(params, arr.shape[1]), seeds[2])}
        if continuous:
            # Var(T | x) serves only the average partial effect: its forest is
            # grown on first use, from the seed drawn here (see _treatment_variance).
            extra["_v_seed"] = seeds[3]
        models: list = [None, None]
        for k, grown in enumerate(nuisance):
            if grown is not None:
                models[k] = nuisance_model(arr, names, grown[0], grown[1], params, scale if k == 0 else 1.0)
        self._assign(self._fitted_state(
            arr.shape[1], names, forest, params, _y_model=models[0], _t_model=models[1],
            _n_rows=arr.shape[0], _X=arr, _rows=rows, _y_scale=scale,
            _nuisance_given=(m is not None, e is not None), _sample_weight=weight,
            _groups=codes, **extra,
        ))
        if not continuous:
            warn_no_overlap(rows.t_hat)
        _warn_nan_effects(rows.tau, "training rows", stacklevel=3)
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
            For other columns than at fit, infinity, or NaN with ``missing="error"``.

        Warns
        -----
        UserWarning
            When the forest has no estimate (NaN) at some rows, with their count.
        """
        tau = self._predict_rows(X)
        _warn_nan_effects(tau, "rows", stacklevel=3)
        return tau

    def effect_oob(self) -> np.ndarray:
        """Out-of-bag effects for the training rows.

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows,)
            For each training row the effect from the trees whose sample left
            it out; NaN for a row that every tree drew (rare unless there are
            few trees).
        """
        return unscale(self._training_rows().effect_oob(), outcome_scale(self), "effect")

    # ------------------------------------------------------------------ training rows

    def _training_rows(self) -> TrainingRows:
        """The training-row quantities, or a ValueError saying how to get them."""
        self._check_fitted()
        rows = self.__dict__.get("_rows")
        if rows is None:
            raise ValueError(self.__dict__.get("_rows_missing") or "this forest has no training rows")
        return rows

    # What the inference methods read, as the record holds it.
    _y = property(lambda self: self._training_rows().y)
    _t = property(lambda self: self._training_rows().t)
    _y_hat = property(lambda self: self._training_rows().y_hat)
    _fitted_attributes = (*_Forest._fitted_attributes, "y_hat_", "t_hat_")

    @property
    def y_hat_(self) -> np.ndarray:
        """The training rows' estimates of E[y | x], in the units of y (see the class docstring)."""
        return np.array(unscale(self._training_rows().y_hat, outcome_scale(self)), dtype=np.float64)

    @property
    def t_hat_(self) -> np.ndarray:
        """The training rows' propensities P(T = 1 | x) (see the class docstring)."""
        return self._training_rows().t_hat.copy()

    _t_hat = property(lambda self: self._training_rows().t_hat)
    _tau_oob = property(lambda self: self._training_rows().tau)

    def _t_hat_pair(self) -> Optional[np.ndarray]:
        return self._training_rows().t_hat_pair

    def _restore_rows(self, state: Dict[str, Any], version: int) -> None:
        if version == 1:
            old = [state.pop(name, None) for name in ("_y", "_t", "_y_hat", "_t_hat", "_tau_oob")]
            if old[0] is None:
                return
            missing = np.isnan(np.asarray(old[4], dtype=np.float64))
            if missing.any():
                state["_rows"] = None
                state["_rows_missing"] = (
                    "this forest was pickled by an earlier version of orvanta without the effects "
                    "of the rows every tree drew; fit it again to use the average-effect methods"
                )
                return
            state["_rows"] = {"y": old[0], "t": old[1], "y_hat": old[2], "t_hat": old[3],
                              "tau": old[4], "no_oob": missing}
        if isinstance(state.get("_rows"), dict):
            state["_rows"] = TrainingRows.from_state(state["_rows"], state.get("_n_rows"))
        elif state.get("_rows") is not None:
            raise ValueError("the training rows are not a dict")


def nuisance_params(params: Dict[str, Any]) -> Dict[str, Any]:
    """Parameters of a causal forest's nuisance forests, given the causal forest's."""
    names = RegressionForest._get_param_names()
    # The fit that grows them reports their progress; the models themselves stay quiet.
    out = {name: params[name] for name in names if name not in ("random_state", "verbose")}
    out["n_estimators"] = max(50, int(params["n_estimators"]) // 4)
    return out


def check_arms(t: np.ndarray, options: Dict[str, Any]) -> None:
    """Refuse a treatment with an arm too small for the honest leaves of one tree.

    A tree draws ``s`` of the ``n`` rows and fills its leaves from ``f`` of them
    (all of them without honesty); a causal leaf needs ``min_samples_leaf`` rows
    of each arm, so an arm of ``k`` rows, of which a tree's leaves see about
    ``k f / n``, needs ``k >= min_samples_leaf n / f``.
    """
    treated = int(np.count_nonzero(t))
    check_arm_counts(t.shape[0], (("treated (1)", treated), ("control (0)", t.shape[0] - treated)), options)


def check_arm_counts(n: int, counts: Sequence[Tuple[str, int]], options: Dict[str, Any]) -> None:
    """:func:`check_arms` for ``n`` rows whose arms, described in ``counts`` as (name, rows), are given."""
    pool = n // 2 if options["ci_group_size"] >= 2 else n
    drawn = min(max(1, math.ceil(options["sample_fraction"] * n)), pool)
    honest = options["honest"]
    filling = drawn - math.floor(options["honesty_fraction"] * drawn) if honest else drawn
    leaf = options["min_samples_leaf"]
    for arm, count in counts:
        if count * filling >= leaf * n:
            continue
        how = ("lower min_samples_leaf" + (" or honesty_fraction" if honest else "")
               + ", raise max_samples, or add rows of that arm")
        needed = -(-leaf * n // filling)
        raise ValueError(
            f"T has {count} {arm} rows, too few to estimate effects: each tree draws {drawn} of the "
            f"{n} rows and fills its leaves from {filling} of them, and a leaf needs "
            f"min_samples_leaf={leaf} rows of each arm, so each arm needs at least {needed} rows; "
            f"{how}"
        )


def grow_causal(
    X: np.ndarray, t: np.ndarray, y: np.ndarray, params: Dict[str, Any], seeds: Sequence[int], *,
    n_threads: int, first_tree: int = 0, nuisance_first: int = 0,
    y_hat: Optional[np.ndarray] = None, t_hat: Optional[np.ndarray] = None,
    weight: Optional[np.ndarray] = None, codes: Optional[np.ndarray] = None, lazy_variance: bool = False,
) -> Tuple[Any, TrainingRows, list]:
    """The fit of a causal forest on checked rows, shared by the local and the Dask estimators.

    Nuisance forests first when ``params["orthogonalize"]`` (out-of-bag inside
    these rows), then the causal trees on the residuals. A given ``y_hat`` or
    ``t_hat`` (checked, y_hat in units of ``y``) stands in for its forest, which
    is then not grown; the other seeds are used as always. ``first_tree`` and
    ``nuisance_first`` are the global indices of the first trees, which key
    their generators, so that a share of the trees grown elsewhere is the same
    as in one forest. ``weight`` and ``codes`` are the checked row weights and
    cluster codes (None when not used); ``params["treatment"]`` (default
    "binary") chooses the causal kind. With ``lazy_variance`` the out-of-bag
    variances are left for later (``rows.tau_var`` None; see ``variance_plan``).

    Returns
    -------
    (forest, rows, nuisance)
        The engine's causal forest, the training-row record, and the outcome's
        and the treatment's nuisance forests with their raw out-of-bag
        predictions, ``[(forest, oob) or None] * 2`` (None where not grown).
    """
    engine = _engine()
    options = engine_options(params, X.shape[1])
    continuous = params.get("treatment", "binary") == "continuous"
    if not continuous:
        check_arms(t, options)
    rows = engine_rows(weight, codes)
    y_seed, t_seed, tau_seed = seeds[:3]
    nuisance: list = [None, None]
    hats = []
    pair = None
    for k, (v, seed, given) in enumerate(((y, y_seed, y_hat), (t, t_seed, t_hat))):
        if given is not None:
            hats.append(given)
        elif params["orthogonalize"]:
            # A binary treatment's propensity forest also gives its two halves of
            # trees apart: the average effects' scores are doubly cross-fitted.
            grown, oob, filled, halves = grow_nuisance(X, v, seed, params, n_threads=n_threads, rows=rows,
                                                       first_tree=nuisance_first,
                                                       label=("outcome model", "treatment model")[k],
                                                       halves=k == 1 and not continuous,
                                                       trend=k == 0 and outcome_trend(params))
            nuisance[k] = (grown, oob)
            hats.append(filled)
            pair = halves if k == 1 else pair
        else:
            hats.append(np.full(X.shape[0], weighted_mean(v, weight)))
    y_hat, t_hat = hats
    options.update(first_tree=first_tree, n_threads=n_threads, progress=engine_progress("causal forest"))
    if continuous:
        forest, tau_oob, *var = engine.fit("causal_continuous", X, y - y_hat, w=t - t_hat, seed=tau_seed,
                                           **oob_outputs(options, lazy_variance), **options, **rows)
    else:
        forest, tau_oob, *var = engine.fit("causal", X, y - y_hat, w=t - t_hat, arm=t, seed=tau_seed,
                                           **oob_outputs(options, lazy_variance), **options, **rows)
    tau_var = var[0] if var else None
    tau, no_oob = _oob_filled(forest, tau_oob, X, n_threads)
    return forest, TrainingRows(y, t, y_hat, t_hat, tau, no_oob, tau_var, pair), nuisance


def outcome_trend(params: Dict[str, Any]) -> bool:
    """Whether the outcome's nuisance forest grows on the residuals of a linear fit."""
    return params.get("outcome_trend") == "linear"


def without_trend_before(state: Any) -> Any:
    """A pickled state from before ``outcome_trend`` existed: an outcome forest on y alone."""
    if not isinstance(state, dict):
        return state
    state = {"outcome_trend": None, **state}
    if isinstance(state.get("_fitted_params"), dict):
        state["_fitted_params"] = {"outcome_trend": None, **state["_fitted_params"]}
    return state


def check_outcome_trend(value: Any) -> None:
    if value is not None and not (isinstance(value, str) and value == "linear"):
        raise ValueError(f"outcome_trend must be 'linear' or None, got {value!r}")


def oob_outputs(options: Dict[str, Any], lazy: bool = False) -> Dict[str, bool]:
    """The engine's out-of-bag outputs for a forest of effects: the estimates and, unless
    ``lazy``, their variances (NaN throughout when the trees do not come in groups)."""
    return {"oob": True, "oob_variance": not lazy}


def variance_plan(options: Dict[str, Any], seed: int, first_tree: int = 0) -> Dict[str, Any]:
    """What ``Forest.oob_variance`` needs besides the rows and their clusters to give the
    out-of-bag variances a fit with ``oob_variance=True`` would have given."""
    return {"seed": seed, "first_tree": first_tree, "sample_fraction": options["sample_fraction"],
            "honest": options["honest"], "honesty_fraction": options["honesty_fraction"],
            "missing": options["missing"]}


def grow_treatment_variance(
    X: np.ndarray, rows: TrainingRows, params: Dict[str, Any], seed: int, *, n_threads: int,
    weight: Optional[np.ndarray] = None, codes: Optional[np.ndarray] = None, first_tree: int = 0,
) -> Tuple[Optional[Tuple[Any, Any]], np.ndarray]:
    """Var(T | x) at the training rows of a continuous treatment: ``((forest, raw oob) or None, values)``.

    The debiasing weights of the average partial effect need it: a regression
    forest of the squared treatment residual (Athey, Tibshirani and Wager 2019,
    section 6.1), out of bag, or its (weighted) mean without ``orthogonalize``.
    """
    resid2 = (rows.t - rows.t_hat) ** 2
    if params["orthogonalize"]:
        forest, oob, filled, _ = grow_nuisance(X, resid2, seed, params, n_threads=n_threads,
                                            rows=engine_rows(weight, codes), first_tree=first_tree,
                                            label="treatment variance model")
        return (forest, oob), filled
    return None, np.full(X.shape[0], weighted_mean(resid2, weight))
