"""Estimator conventions shared by the forests: parameters, cloning, fitted checks."""

from __future__ import annotations

import inspect
import sys
from typing import Any, Dict, List, Optional, Tuple

# scikit-learn's exception when scikit-learn was imported before orvanta. Importing
# it here would cost about a second (the whole of sklearn), so it is never imported
# for this: code that catches scikit-learn's exception has imported it already, and
# the error raised is then of a class deriving from both (see _not_fitted).
_sklearn_exceptions = sys.modules.get("sklearn.exceptions")
_BASES: Tuple[type, ...] = (ValueError, AttributeError)
if _sklearn_exceptions is not None:
    _BASES = (_sklearn_exceptions.NotFittedError,)


class NotFittedError(*_BASES):  # type: ignore[misc]
    """Raised when a method that needs a fitted estimator is called before ``fit``.

    It derives from both :class:`ValueError` and :class:`AttributeError`, as
    scikit-learn's exception of the same name does, so code written for either
    convention catches it. When scikit-learn is imported, the error raised is
    also a ``sklearn.exceptions.NotFittedError`` (without orvanta depending on
    or importing scikit-learn).
    """


_with_sklearn: Dict[type, type] = {}


def _not_fitted(message: str) -> NotFittedError:
    """A NotFittedError that is scikit-learn's too when scikit-learn has been imported."""
    module = sys.modules.get("sklearn.exceptions")
    theirs = getattr(module, "NotFittedError", None)
    if theirs is None or issubclass(NotFittedError, theirs):
        return NotFittedError(message)
    cls = _with_sklearn.get(theirs)
    if cls is None:
        cls = type(
            "NotFittedError", (NotFittedError, theirs), {"__module__": __name__, "__doc__": NotFittedError.__doc__}
        )
        _with_sklearn[theirs] = cls
    return cls(message)


class BaseEstimator:
    """Parameter handling in scikit-learn's style, without depending on it.

    The constructor of a subclass stores each argument unchanged under its own
    name; :meth:`get_params` reads them back through the constructor's signature,
    which is what ``sklearn.base.clone`` relies on.
    """

    @classmethod
    def _get_param_names(cls) -> List[str]:
        signature = inspect.signature(cls.__init__)
        names = []
        for name, param in signature.parameters.items():
            if name == "self":
                continue
            if param.kind in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
                raise TypeError(f"{cls.__name__} must take explicit parameters, not *args or **kwargs")
            names.append(name)
        return sorted(names)

    def _store_params(self, arguments: Dict[str, Any]) -> None:
        """Store the constructor's arguments (its ``locals()``) unchanged, each under its own name.

        A parameter that a wrapper of the constructor adds (not among its
        ``locals()``) is stored by that wrapper.
        """
        for name in self._get_param_names():
            if name in arguments:
                setattr(self, name, arguments[name])

    def get_params(self, deep: bool = True) -> Dict[str, Any]:
        """Return the estimator's parameters.

        Parameters
        ----------
        deep : bool, default=True
            Accepted for compatibility; these estimators hold no nested estimators
            as parameters, so the result is the same either way.

        Returns
        -------
        dict
            Parameter names mapped to their values.
        """
        return {name: getattr(self, name) for name in self._get_param_names()}

    def set_params(self, **params: Any) -> "BaseEstimator":
        """Set parameters; they are checked when ``fit`` is next called.

        Parameters
        ----------
        **params
            Parameter names and new values.

        Returns
        -------
        self
            The estimator itself.

        Raises
        ------
        ValueError
            For a name that is not a parameter of this estimator.
        """
        valid = set(self._get_param_names())
        for name, value in params.items():
            if name not in valid:
                raise ValueError(
                    f"invalid parameter {name!r} for {type(self).__name__}; valid parameters are {sorted(valid)}"
                )
            setattr(self, name, value)
        return self

    def __repr__(self) -> str:
        # Show only the parameters that differ from the constructor's defaults.
        signature = inspect.signature(type(self).__init__)
        shown = []
        for name in self._get_param_names():
            value = getattr(self, name)
            default = signature.parameters[name].default
            if default is inspect.Parameter.empty or not _same(value, default):
                shown.append(f"{name}={value!r}")
        return f"{type(self).__name__}({', '.join(shown)})"

    # Estimator type for scikit-learn's tags: None, or "regressor" for a regressor.
    _estimator_type: Optional[str] = None

    def __sklearn_tags__(self) -> Any:
        # Called only by scikit-learn (1.6 and later), so importing it here is safe.
        from sklearn.utils import InputTags, RegressorTags, Tags, TargetTags

        regressor = self._estimator_type == "regressor"
        # NaN in X is split on unless missing="error"; sparse input is refused.
        return Tags(
            estimator_type=self._estimator_type,
            target_tags=TargetTags(required=True),
            regressor_tags=RegressorTags() if regressor else None,
            input_tags=InputTags(allow_nan=getattr(self, "missing", "split") == "split"),
        )

    def __sklearn_is_fitted__(self) -> bool:
        return self._is_fitted()

    # Fitted attributes every fitted estimator has; reading one before fit is
    # the NotFittedError, as for scikit-learn's forests.
    _fitted_attributes: Tuple[str, ...] = ("n_features_in_", "feature_importances_")

    def __getattr__(self, name: str) -> Any:
        # Reached only for attributes that are not set.
        if name in type(self)._fitted_attributes and "n_features_in_" not in self.__dict__:
            self._check_fitted()
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def _is_fitted(self) -> bool:
        return "n_features_in_" in self.__dict__

    def _check_fitted(self) -> None:
        """Raise :class:`NotFittedError` unless ``fit`` has completed."""
        if not self._is_fitted():
            raise _not_fitted(
                f"this {type(self).__name__} instance is not fitted yet; "
                "call 'fit' with appropriate arguments before using this estimator"
            )


def _same(a: Any, b: Any) -> bool:
    try:
        return bool(a is b or (type(a) is type(b) and a == b))
    except Exception:  # values whose comparison is not a plain truth value
        return False
