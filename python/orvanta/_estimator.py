"""The estimator base of every forest: declared parameters, the one fit template, prediction and pickling."""

from __future__ import annotations

import functools
import inspect
import warnings
from dataclasses import replace
from typing import Any, ClassVar, Dict, Optional, Tuple

import numpy as np

from . import _categories
from ._base import BaseEstimator
from ._inference import CausalInferenceMixin
from ._inputs import align_by_index, column_mismatch, scale_inputs
from ._kinds import KindSpec, kind
from ._kinds.causal import treatment_variance, warn_nan_effects
from ._nuisance import engine
from ._params import check_params, check_signature, engine_options
from ._plotting import PlotMixin
from ._progress import reports_progress
from ._rows import check_groups, check_sample_weight
from ._state import STATE_FORMAT, TrainingRows, migrate
from ._validation import check_2d, check_finite, engine_seeds, outcome_power, outcome_scale, resolve_n_jobs, unscale

# Fitted attributes that some kinds or fits set and others do not: a refit drops them all first.
_OPTIONAL_FITTED = (
    "feature_names_in_",
    "feature_categories_",
    "tuned_params_",
    "_kind_state",
    "_X",
    "_rows",
    "_rows_missing",
    "_sample_weight",
    "_groups",
    "_oob_variance_args",
    "_from_cluster",
    "_outcome_line",
)


def check_outcome_line(line: Any, n_features: Any) -> None:
    """A pickled outcome line (see ``_tuning.outcome_line``) is None or (centre, coefficients) of the columns."""
    if line is None:
        return
    shapes = ((n_features,), (1 + n_features,)) if isinstance(n_features, int) else None
    if not (
        isinstance(line, tuple)
        and len(line) == 2
        and all(isinstance(a, np.ndarray) and a.dtype == np.float64 for a in line)
        and shapes == (line[0].shape, line[1].shape)
        and all(np.isfinite(a).all() for a in line)
    ):
        raise ValueError(f"the outcome's linear trend is not two finite float64 arrays of shapes {shapes}")


def refuse_sparse(X: Any, name: str) -> None:
    """A TypeError for a SciPy sparse matrix or array (recognised without importing SciPy)."""
    if type(X).__module__.startswith("scipy.sparse"):
        raise TypeError(
            f"{name} is a SciPy sparse matrix; sparse input is not supported: "
            f"pass {name}.toarray() (the forests read dense columns)"
        )


def _with_missing(init: Any) -> Any:
    """``init`` taking ``missing`` (default "split") as one more keyword-only parameter."""
    signature = inspect.signature(init)

    @functools.wraps(init)
    def __init__(self: Any, *args: Any, missing: str = "split", **kw: Any) -> None:
        self.missing = missing
        init(self, *args, **kw)

    extra = inspect.Parameter("missing", inspect.Parameter.KEYWORD_ONLY, default="split", annotation="str")
    __init__.__signature__ = signature.replace(  # type: ignore[attr-defined]
        parameters=[*signature.parameters.values(), extra]
    )
    return __init__


class Forest(PlotMixin, BaseEstimator):
    """Fitting, prediction and persistence shared by the public forests, run over their kind's spec.

    A public forest names its kind (``_kind``, a key of the kind registry) and,
    when one parameter chooses among several kinds (``treatment``), that
    parameter and the kinds it chooses (``_kind_by``).
    """

    _kind: ClassVar[str] = ""
    _kind_by: ClassVar[Optional[Tuple[str, Dict[Any, str]]]] = None

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        init = cls.__dict__.get("__init__")
        if init is None or not cls._kind:
            return
        cls._fitted_attributes = (*BaseEstimator._fitted_attributes, *kind(cls._kind).fitted_attributes)
        if cls.__module__.startswith("orvanta."):
            check_signature(cls, kind(cls._kind).parameters)
        elif "missing" not in inspect.signature(init).parameters:
            # A caller's subclass whose constructor does not list ``missing`` gets it
            # as a keyword-only parameter, so that get_params, clone and repr see it.
            cls.__init__ = _with_missing(init)  # type: ignore[method-assign]

    # ------------------------------------------------------------------ kind and parameters

    def _kind_name(self, params: Optional[Dict[str, Any]] = None) -> str:
        """The kind of the forest with these parameters (by default as fitted, or as set before fit)."""
        if self._kind_by is None:
            return self._kind
        name, kinds = self._kind_by
        if params is None:
            params = self.__dict__.get("_fitted_params") or self.__dict__
        return kinds.get(params.get(name), self._kind)

    def _spec(self) -> KindSpec:
        return kind(self._kind_name())

    def _current_params(self) -> Dict[str, Any]:
        return {**kind(self._kind).fixed, **self.get_params()}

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

    def _check_params(self) -> None:
        # Everything that does not depend on the data, before any data is converted.
        spec = kind(self._kind)
        check_params(self.get_params(), spec.parameters, spec.fixed)

    # ------------------------------------------------------------------ the fit template

    @reports_progress
    def _fit(
        self,
        X: Any,
        y: Any,
        T: Any = None,
        Z: Any = None,
        *,
        sample_weight: Any = None,
        groups: Any = None,
        y_hat: Any = None,
        t_hat: Any = None,
        first_tree: int = 0,
        nuisance_first: int = 0,
    ) -> Any:
        """Check, scale, seed, grow (nuisances, the engine's forest, out of bag), record, warn.

        Every kind is fitted by these steps; its spec supplies the checks of its
        inputs and what it grows. Nothing of the estimator changes until every
        check has passed and the forest is grown. ``first_tree`` and
        ``nuisance_first`` place the trees in a larger forest (see ``FitData``).
        """
        self._check_params()
        refuse_sparse(X, "X")
        if self.__dict__.get("tune") is not None:
            return self._tuned_fit(
                X,
                y,
                T,
                Z,
                sample_weight=sample_weight,
                groups=groups,
                y_hat=y_hat,
                t_hat=t_hat,
                first_tree=first_tree,
                nuisance_first=nuisance_first,
            )
        spec = kind(self._kind_name(self.get_params()))
        # pandas inputs meet X's rows by index label, as pandas pairs them.
        given = align_by_index(X, T=T, y=y, Z=Z, sample_weight=sample_weight, groups=groups, y_hat=y_hat, t_hat=t_hat)
        T, y, Z, sample_weight, groups, y_hat, t_hat = (
            given[k] for k in ("T", "y", "Z", "sample_weight", "groups", "y_hat", "t_hat")
        )
        # Text, category and boolean columns of a DataFrame become category codes.
        X, categories = _categories.encode_training(X)
        data = spec.check_inputs(self, X, T, y, Z)
        data.weight = check_sample_weight(sample_weight, data.n)
        data.codes = check_groups(groups, data.n)
        data.first_tree, data.nuisance_first = first_tree, nuisance_first
        spec.check_given(data, y_hat, t_hat)
        # The outcome is kept and used in units of y / scale, a power of two, so
        # that the engine's sums cannot overflow; results are multiplied back. A
        # given y_hat takes part in choosing the scale, so that y - y_hat suits the engine too.
        data.scale = outcome_power(data.y) if data.y_hat is None else outcome_power(data.y, data.y_hat)
        if data.scale != 1.0:
            data.y = data.y / data.scale
            data.y_hat = None if data.y_hat is None else data.y_hat / data.scale
        # A real-valued treatment or instrument as its kind declares (see scale_inputs).
        scale_inputs(data, spec.real_inputs)
        params = self._current_params()
        if categories is not None:
            params.update(_categorical=_categories.flags(categories), _categories=categories)
        options = engine_options(params, data.X.shape[1])  # max_features against the columns, before the seeds
        spec.check_options(data, options)
        seeds = engine_seeds(self.random_state, spec.n_seeds(data))
        grown = spec.grow(data, params, seeds, options, resolve_n_jobs(params["n_jobs"]))
        forest = grown.pop("_forest")
        self._assign(
            self._fitted_state(
                data.X.shape[1],
                data.names,
                forest,
                params,
                **{
                    "_n_rows": data.n,
                    "_y_scale": data.scale,
                    "_t_scale": data.t_scale,
                    "_z_scale": data.z_scale,
                    **({} if categories is None else {"feature_categories_": categories}),
                    **grown,
                },
            )
        )
        # user -> fit -> progress wrapper -> _fit -> warn
        spec.warn(self)
        return self

    def _tuned_fit(self, X: Any, y: Any, T: Any, Z: Any, **fit_args: Any) -> Any:
        """Choose the settings of ``tune`` (see ``orvanta._tuning.search``), then grow the forest with them.

        The constructor's parameters are set to the tuned values for the fit
        and restored after it, whatever happens: ``get_params`` is unchanged,
        and ``_fitted_params`` (what the fitted forest's methods read, and
        what a refit inside a method uses) holds the tuned values.
        """
        from ._tuning import search

        def fit_small(params: Dict[str, Any], seed: int) -> Any:
            small = type(self)(**{**params, "random_state": seed})
            # Its warnings (overlap, a weak instrument) are the final fit's to give.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return small._fit(X, y, T, Z, **fit_args)

        best, _ = search(self, fit_small, X, y, fit_args.get("sample_weight"), fit_args.get("groups"))
        saved = {name: self.__dict__[name] for name in (*best, "tune")}
        try:
            self.__dict__.update(best, tune=None)
            self._fit(X, y, T, Z, **fit_args)
        finally:
            self.__dict__.update(saved)
        self.__dict__["tuned_params_"] = best
        return self

    def _assign(self, fitted: Dict[str, Any]) -> None:
        # A refit replaces every fitted attribute, including those only some kinds or fits set.
        for name in _OPTIONAL_FITTED:
            self.__dict__.pop(name, None)
        self.__dict__.update(fitted)

    def _fitted_state(
        self, n_features: int, names: Optional[np.ndarray], forest: Any, params: Dict[str, Any], **extra: Any
    ) -> Dict[str, Any]:
        """The fitted attributes every forest has, with the parameters it was fitted with."""
        fitted = self._set_columns(n_features, names)
        fitted.update(
            feature_importances_=np.asarray(forest.feature_importances(), dtype=np.float64),
            _forest=forest,
            _fitted_params=dict(params),
            **extra,
        )
        return fitted

    # ------------------------------------------------------------------ output containers

    def set_output(self, *, transform: Optional[str] = None) -> Any:
        """Choose the container of per-row results, in scikit-learn's ``set_output`` style.

        Parameters
        ----------
        transform : {"default", "pandas"} or None
            ``"pandas"``: per-row results (``predict``, ``effect``,
            ``effect_stderr``, ``effect_interval``, ``effect_oob``) come back as
            pandas objects indexed like ``X`` when ``X`` is a pandas DataFrame
            (a default RangeIndex otherwise): a Series for one effect, a
            DataFrame with a column per arm for several arms, and for an
            interval a DataFrame with ``lower`` and ``upper`` columns (above the
            arms for several arms). ``"default"`` gives NumPy arrays again; None
            leaves the choice as it is.

        Returns
        -------
        self
        """
        if transform is None:
            return self
        if not (isinstance(transform, str) and transform in ("default", "pandas")):
            raise ValueError(f"transform must be 'default', 'pandas' or None, got {transform!r}")
        if transform == "pandas":
            import pandas  # noqa: F401  (refused here, not at the first result, when pandas is missing)
        self._output = transform
        return self

    def _wrap(self, values: Any, X: Any, name: str) -> Any:
        """``values`` (one row each of ``X``) as the container ``set_output`` chose."""
        if self.__dict__.get("_output", "default") != "pandas":
            return values
        import pandas as pd

        index = X.index if isinstance(X, pd.DataFrame) else None
        if isinstance(values, tuple):
            lower, upper = (self._wrap(v, X, name) for v in values)
            if isinstance(lower, pd.Series):
                return pd.DataFrame({"lower": lower, "upper": upper})
            return pd.concat({"lower": lower, "upper": upper}, axis=1)
        if values.ndim == 1:
            return pd.Series(values, index=index, name=name)
        return pd.DataFrame(values, index=index, columns=self._output_columns())

    def _output_columns(self) -> Optional[list]:
        """The column labels of a result of several effects: the arms besides the reference."""
        contrasts = self._spec().contrasts(self)
        if contrasts == [None]:
            return None
        return [self.arms_[j].item() if hasattr(self.arms_[j], "item") else self.arms_[j] for j in contrasts]

    def plot(self, kind: str, X: Any = None, **options: Any) -> Any:
        # The charts read the per-row results as arrays, whatever set_output chose.
        saved = self.__dict__.pop("_output", None)
        try:
            return super().plot(kind, X, **options)
        finally:
            if saved is not None:
                self.__dict__["_output"] = saved

    plot.__doc__ = PlotMixin.plot.__doc__

    # ------------------------------------------------------------------ columns and rows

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
        refuse_sparse(X, name)
        categories = self.__dict__.get("feature_categories_")
        arr, names = check_2d(_categories.encode(X, categories, name, self._param("missing")), name, finite=False)
        fitted = getattr(self, "feature_names_in_", None)
        if fitted is not None and names is not None and list(names) != list(fitted):
            raise ValueError(column_mismatch(name, list(names), list(fitted)))
        if arr.shape[1] != self.n_features_in_:
            # The parenthesis is scikit-learn's wording, which its checks look for.
            k, m, cls = arr.shape[1], self.n_features_in_, type(self).__name__
            raise ValueError(
                f"{name} has {k} columns, but {cls} was fitted with {m} "
                f"({name} has {k} features, but {cls} is expecting {m} features as input)"
            )
        _categories.check_codes(arr, categories, name)
        check_finite(arr, name, names, self._param("missing"))
        return arr

    def _training_X(self, X: Any = None) -> np.ndarray:
        """The training rows: ``X`` converted when given, else the forest's own copy.

        The copy is not pickled, so after unpickling ``X`` must be passed.
        """
        if X is not None:
            arr = self._convert_X(X)
            if arr.shape[0] != self._n_rows:
                raise ValueError(
                    f"X has {arr.shape[0]} rows, but the forest was fitted on {self._n_rows}; pass the training rows"
                )
            return arr
        self._check_fitted()
        kept = self.__dict__.get("_X")
        if kept is None:
            raise ValueError(self._rows_not_kept("X"))
        return kept

    def _rows_not_kept(self, argument: str) -> str:
        """Why the training covariates are missing, and which argument supplies them."""
        where = (
            f"taken from a Dask{type(self).__name__}"
            if self.__dict__.get("_from_cluster")
            else "loaded from a pickle or joblib file"
        )
        return (
            f"this forest was {where}, which does not keep the covariates it was fitted on; "
            f"pass {argument}=, the covariates of the rows it was fitted on"
        )

    def _no_rows(self) -> np.ndarray:
        """The answer of a per-row method for no rows: one value (or one per contrast) per row."""
        return self._spec().no_rows(self)

    def _predict_rows(self, X: Any) -> np.ndarray:
        arr = self._convert_X(X)
        if arr.shape[0] == 0:
            return self._no_rows()
        out = self._forest.predict(arr, n_threads=resolve_n_jobs(self.n_jobs), missing=self._param("missing"))
        # A regression forest averages outcomes; an effect may exceed every outcome.
        return unscale(
            np.asarray(out, dtype=np.float64),
            outcome_scale(self),
            None if self._spec().output == "prediction" else "effect",
        )

    def _rows_with_variance(self) -> TrainingRows:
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
            var = self._forest.oob_variance(
                kept,
                groups=None if codes is None else codes.astype(np.float64),
                n_threads=resolve_n_jobs(self.n_jobs),
                **args,
            )
            rows = replace(rows, tau_var=np.asarray(var, dtype=np.float64))
            self.__dict__["_rows"] = rows
            del self.__dict__["_oob_variance_args"]
        return rows

    def _record(self) -> Any:
        """The kind's own fitted state (its spec's ``record``)."""
        self._check_fitted()
        return self.__dict__["_kind_state"]

    def _training_rows(self) -> TrainingRows:
        """The training-row quantities, or a ValueError saying how to get them."""
        self._check_fitted()
        rows = self.__dict__.get("_rows")
        if rows is None:
            raise ValueError(self.__dict__.get("_rows_missing") or "this forest has no training rows")
        return rows

    # ------------------------------------------------------------------ persistence

    def __getstate__(self) -> Dict[str, Any]:
        # The covariates are not pickled: compute what needs them first.
        record = self.__dict__.get("_kind_state")
        if record is not None and getattr(record, "v_seed", None) is not None and record.t_var is None:
            from ._kinds.causal import treatment_variance

            treatment_variance(self)
        if "_oob_variance_args" in self.__dict__:
            self._rows_with_variance()
        state = self.__dict__.copy()
        params = self.__dict__.get("_fitted_params") or {}
        if getattr(record, "y_model", None) is not None and params.get("outcome_trend") == "linear":
            from ._tuning import outcome_line

            # The held-out score adds the outcome's line back at new rows; it is fitted on X.
            state["_outcome_line"] = outcome_line(self)
        state.pop("_X", None)
        forest = state.get("_forest")
        if forest is not None:
            state["_forest"] = forest.to_bytes()
        rows = state.get("_rows")
        if isinstance(rows, TrainingRows):
            state["_rows"] = rows.to_state()
        if record is not None:
            state["_kind_state"] = record.to_state()
        state["_orvanta_state"] = STATE_FORMAT
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        owner = type(self).__name__
        if not isinstance(state, dict):
            raise ValueError(f"cannot restore {owner}: the pickled state is not a dict")
        params = state.get("_fitted_params")
        spec = kind(self._kind_name(params if isinstance(params, dict) else state))
        state, version = migrate(state, owner, kind(self._kind).parameters, spec.record)
        params = state.get("_fitted_params")
        spec = kind(self._kind_name(params if isinstance(params, dict) else state))
        blob = state.get("_forest")
        if blob is not None:
            if not isinstance(blob, (bytes, bytearray, memoryview)):
                raise ValueError(f"cannot restore {owner}: the trees are not bytes")
            try:
                forest = engine().Forest.from_bytes(bytes(blob))
            except ValueError as exc:
                raise ValueError(f"cannot restore {owner}: {exc}") from None
            expected = state.get("n_features_in_")
            if str(forest.kind) != spec.name or forest.n_features != expected:
                raise ValueError(
                    f"cannot restore {owner}: the stored trees are a {forest.kind} "
                    f"forest on {forest.n_features} columns, expected {spec.name} on {expected}"
                )
            state["_forest"] = forest
        if params is not None and not (
            isinstance(params, dict) and {*spec.fixed, *self._get_param_names()} <= set(params)
        ):
            raise ValueError(
                f"cannot restore {owner}: the fitted parameters are not a dict of this estimator's parameters"
            )
        try:
            if "_kind_state" in state:
                state["_kind_state"] = spec.record.from_state(state["_kind_state"])
            spec.restore(state, version)
            check_outcome_line(state.get("_outcome_line"), state.get("n_features_in_"))
        except ValueError as exc:
            raise ValueError(f"cannot restore {owner}: {exc}") from None
        self.__dict__.update(state)


def held_out_score(est: Any, given: Dict[str, Any], sample_weight: Any) -> float:
    """``score()``: minus the out-of-bag R-loss with none of ``given`` (the named rows), minus the
    held-out one with all of them."""
    from ._tuning import held_out_loss, training_loss

    if all(v is None for v in given.values()):
        if sample_weight is not None:
            raise ValueError("sample_weight weights held-out rows; the training rows keep the fit's weights")
        return -training_loss(est)
    if any(v is None for v in given.values()):
        names = list(given)
        listed = ", ".join(names[:-1]) + f" and {names[-1]}"
        raise ValueError(f"score() takes {listed} together (other rows), or none of them (the training rows)")
    return -held_out_loss(est, given["X"], given["T"], given["y"], sample_weight, Z=given.get("Z"))


class EffectForest(CausalInferenceMixin, Forest):
    """A forest of effects: per-row effects, their out-of-bag values and the training-row record."""

    def effect(self, X: Any) -> np.ndarray:
        """Conditional average treatment effect for each row.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features_in_)
            Rows with the fitted columns (same names and order for a DataFrame).

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows,), or (n_rows, n_arms - 1) for a multi-arm forest
            The estimated effect at each row: of treatment (1 versus 0), of the
            treatment's level (a slope), of the instrumented treatment, or of
            each arm besides the reference against it (one column per arm, in
            ``arms_`` order).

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
        warn_nan_effects(tau, "rows")
        return self._wrap(tau, X, "effect")

    def effect_stderr(self, X: Any = None) -> Any:
        return self._wrap(super().effect_stderr(X), X, "stderr")

    def effect_interval(self, X: Any = None, alpha: float = 0.05) -> Any:
        return self._wrap(super().effect_interval(X, alpha), X, "interval")

    effect_stderr.__doc__ = CausalInferenceMixin.effect_stderr.__doc__
    effect_interval.__doc__ = CausalInferenceMixin.effect_interval.__doc__

    def effect_oob(self) -> np.ndarray:
        """Out-of-bag effects for the training rows.

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows,), or (n_rows, n_arms - 1) for a multi-arm forest
            For each training row the effect from the trees whose sample left
            it out; NaN for a row that every tree drew (rare unless there are
            few trees).
        """
        return self._wrap(unscale(self._training_rows().effect_oob(), outcome_scale(self), "effect"), None, "effect")

    def score(self, X: Any = None, T: Any = None, y: Any = None, *, sample_weight: Any = None) -> float:
        """Minus the R-loss of the forest's effects (Nie and Wager 2021): larger is better.

        The R-loss is mean[((y - m(x)) - (T - e(x)) tau(x))^2], with m and e the
        forest's nuisance estimates: it compares forests and settings on the
        same rows (see :func:`orvanta.cross_val_score`). For several arms
        T - e(x) is the vector of the arms' indicators minus their
        propensities, one per arm besides the reference.

        Parameters
        ----------
        X, T, y : optional
            Other rows (held out), scored with the forest's nuisance models at
            them (without ``orthogonalize``, the training rows' means): a
            :class:`CausalForest` or a :class:`MultiArmCausalForest`, whose
            ``T`` holds arms it was fitted on. With none of them, the training
            rows out of bag (every kind).
        sample_weight : array-like of shape (n_rows,), optional
            Row weights of the held-out rows.

        Returns
        -------
        float
            Minus the loss, in the units of y squared.

        Raises
        ------
        ValueError
            For some but not all of X, T and y; for held-out rows of a forest
            fitted with ``y_hat`` or ``t_hat`` given, or one that keeps no
            nuisance models (taken from a Dask cluster, or a multi-arm forest
            pickled by an older version); for an arm in ``T`` the forest was not
            fitted on.
        """
        return held_out_score(self, {"X": X, "T": T, "y": y}, sample_weight)

    @property
    def y_hat_(self) -> np.ndarray:
        """The training rows' estimates of E[y | x], in the units of y (see the class docstring)."""
        return np.array(unscale(self._training_rows().y_hat, outcome_scale(self, per_unit=False)), dtype=np.float64)

    @property
    def t_hat_(self) -> np.ndarray:
        """The training rows' propensities, or estimates of E[T | x] (see the class docstring)."""
        return self._spec().t_hat(self)

    def _treatment_variance(self) -> np.ndarray:
        """Var(T | x) at the training rows of a real-valued treatment (see ``treatment_variance``)."""
        return treatment_variance(self)

    # The record's columns under the names the inference code has always read.
    _y = property(lambda self: self._training_rows().y)
    _t = property(lambda self: self._training_rows().t)
    _y_hat = property(lambda self: self._training_rows().y_hat)
    _t_hat = property(lambda self: self._training_rows().t_hat)
    _tau_oob = property(lambda self: self._training_rows().tau)
