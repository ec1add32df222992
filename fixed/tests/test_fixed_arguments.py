"""Argument unpacking and conversion: every parser message, and the order of checks."""

import gc
import sys

import numpy as np
import pytest
from fixed_support import make_data

import _orvanta

X, T, Y = make_data(60, 3)
C = "create_model()"


class BadIter(list):
    def __init__(self, exc):
        super().__init__(["a"])
        self.exc = exc

    def __iter__(self):
        raise self.exc


def calls(model, result):
    m, r, cm = model, result, _orvanta.create_model
    return [
        # create_model: arrays
        (lambda: cm([[1.0]], T, Y), TypeError, "argument 'features': 'list' object cannot be converted to 'ndarray'"),
        (
            lambda: cm(X.astype(np.int64), T, Y),
            TypeError,
            "argument 'features': type mismatch:\n from=int64, to=float64",
        ),
        (lambda: cm(X.astype(">f8"), T, Y), TypeError, "argument 'features': type mismatch:\n from=>f8, to=float64"),
        (lambda: cm(X[:, 0], T, Y), TypeError, "argument 'features': dimensionality mismatch:\n from=1, to=2"),
        (lambda: cm(X, X, Y), TypeError, "argument 'treatment': dimensionality mismatch:\n from=2, to=1"),
        (
            lambda: cm(X, T, Y.astype(np.float32)),
            TypeError,
            "argument 'outcome': type mismatch:\n from=float32, to=float64",
        ),
        (lambda: cm(X, T, None), TypeError, "argument 'outcome': 'NoneType' object cannot be converted to 'ndarray'"),
        # create_model: unpacking
        (
            lambda: cm(),
            TypeError,
            f"{C} missing 3 required positional arguments: 'features', 'treatment', and 'outcome'",
        ),
        (lambda: cm(X), TypeError, f"{C} missing 2 required positional arguments: 'treatment' and 'outcome'"),
        (lambda: cm(X, T), TypeError, f"{C} missing 1 required positional argument: 'outcome'"),
        (lambda: cm(X, outcome=Y), TypeError, f"{C} missing 1 required positional argument: 'treatment'"),
        (
            lambda: cm(X, T, Y, "forest", None, 1),
            TypeError,
            f"{C} takes from 3 to 5 positional arguments but 6 were given",
        ),
        (lambda: cm(X, T, Y, methd="linear"), TypeError, f"{C} got an unexpected keyword argument 'methd'"),
        (lambda: cm(X, T, Y, "forest", method="linear"), TypeError, f"{C} got multiple values for argument 'method'"),
        (lambda: cm(X, T, Y, methd="x", method=1), TypeError, f"{C} got an unexpected keyword argument 'methd'"),
        # create_model: text and names
        (
            lambda: cm(X, T, Y, method=None),
            TypeError,
            "argument 'method': 'NoneType' object cannot be converted to 'str'",
        ),
        (lambda: cm(X, T, Y, method="\ud800"), UnicodeEncodeError, None),
        (
            lambda: cm(X, T, Y, feature_names="abc"),
            TypeError,
            "argument 'feature_names': a str cannot be taken as a sequence of feature names",
        ),
        (
            lambda: cm(X, T, Y, feature_names=["a", 1]),
            TypeError,
            "argument 'feature_names': 'int' object cannot be converted to 'str'",
        ),
        (
            lambda: cm(X, T, Y, feature_names={"a", "b"}),
            TypeError,
            "argument 'feature_names': 'set' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: cm(X, T, Y, feature_names={"a": 1}),
            TypeError,
            "argument 'feature_names': 'dict' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: cm(X, T, Y, feature_names=(c for c in "ab")),
            TypeError,
            "argument 'feature_names': 'generator' object cannot be converted to 'Sequence'",
        ),
        (lambda: cm(X, T, Y, feature_names=["\udc80"]), UnicodeEncodeError, None),
        (lambda: cm(X, T, Y, feature_names=BadIter(ValueError("boom"))), ValueError, "boom"),
        (lambda: cm(X, T, Y, feature_names=BadIter(TypeError("boom"))), TypeError, "argument 'feature_names': boom"),
        # order: every argument is converted before the method is checked
        (
            lambda: cm([1], T, Y, method=3),
            TypeError,
            "argument 'features': 'list' object cannot be converted to 'ndarray'",
        ),
        (
            lambda: cm(X, T, Y, "tree", feature_names=[1]),
            TypeError,
            "argument 'feature_names': 'int' object cannot be converted to 'str'",
        ),
        # estimate_effects
        (
            lambda: m.estimate_effects(X, X),
            TypeError,
            "Model.estimate_effects() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda: m.estimate_effects(),
            TypeError,
            "Model.estimate_effects() missing 1 required positional argument: 'x'",
        ),
        (
            lambda: m.estimate_effects(x=[1.0]),
            TypeError,
            "argument 'x': 'list' object cannot be converted to 'ndarray'",
        ),
        (
            lambda: m.estimate_effects(X, x=X),
            TypeError,
            "Model.estimate_effects() got multiple values for argument 'x'",
        ),
        (lambda: m.estimate_effects(X[None]), TypeError, "argument 'x': dimensionality mismatch:\n from=3, to=2"),
        # validate
        (lambda: m.validate(n_folds=-1), OverflowError, None),
        (lambda: m.validate(n_folds=2**64), OverflowError, None),
        (
            lambda: m.validate(n_folds=2.5),
            TypeError,
            "argument 'n_folds': 'float' object cannot be interpreted as an integer",
        ),
        (
            lambda: m.validate(n_folds="3"),
            TypeError,
            "argument 'n_folds': 'str' object cannot be interpreted as an integer",
        ),
        (
            lambda: m.validate(is_time_series=1),
            TypeError,
            "argument 'is_time_series': 'int' object cannot be converted to 'bool'",
        ),
        (
            lambda: m.validate(5, np.bool_(True)),
            TypeError,  # NumPy 2 names it "bool": the module tells it apart
            f"argument 'is_time_series': '{'numpy.bool' if np.bool_.__qualname__ == 'bool' else 'bool_'}' object "
            "cannot be converted to 'bool'",
        ),
        (
            lambda: m.validate(1, True, 3),
            TypeError,
            "Model.validate() takes from 0 to 2 positional arguments but 3 were given",
        ),
        (
            lambda: m.validate(n_folds=1.5, is_time_series=1),
            TypeError,
            "argument 'n_folds': 'float' object cannot be interpreted as an integer",
        ),
        # rendering methods and plot_model
        (lambda: m.to_html(1), TypeError, "argument 'plot_type': 'int' object cannot be converted to 'str'"),
        (
            lambda: m.show("graph", "x"),
            TypeError,
            "Model.show() takes from 0 to 1 positional arguments but 2 were given",
        ),
        (lambda: m.preview(plot=1), TypeError, "Model.preview() got an unexpected keyword argument 'plot'"),
        (lambda: r.to_dict(plot="x"), TypeError, "InferenceResult.to_dict() got an unexpected keyword argument 'plot'"),
        (
            lambda: r.to_visual_tag(plot_type=b"importance"),
            TypeError,
            "argument 'plot_type': 'bytes' object cannot be converted to 'str'",
        ),
        (lambda: r.show(None), TypeError, "argument 'plot_type': 'NoneType' object cannot be converted to 'str'"),
        (lambda: _orvanta.plot_model(1), TypeError, "argument 'model': 'int' object cannot be converted to 'Model'"),
        (
            lambda: _orvanta.plot_model(r),
            TypeError,
            "argument 'model': 'InferenceResult' object cannot be converted to 'Model'",
        ),
        (lambda: _orvanta.plot_model(), TypeError, "plot_model() missing 1 required positional argument: 'model'"),
        (
            lambda: _orvanta.plot_model(m, plot=None),
            TypeError,
            "argument 'plot': 'NoneType' object cannot be converted to 'str'",
        ),
        (
            lambda: _orvanta.plot_model(m, "graph", 1),
            TypeError,
            "plot_model() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (lambda: m.plot_importance(1), TypeError, None),
        (lambda: r.summary(x=1), TypeError, None),
    ]


@pytest.fixture(scope="module")
def model_and_result():
    m = _orvanta.create_model(X, T, Y)
    return m, m.estimate_effects(X)


def test_messages(model_and_result):
    failures = []
    for i, (call, cls, message) in enumerate(calls(*model_and_result)):
        try:
            call()
        except BaseException as e:  # noqa: B902 - the class is what is checked
            if type(e) is not cls or (message is not None and str(e) != message):
                failures.append((i, cls.__name__, message, type(e).__name__, str(e)))
        else:
            failures.append((i, "no exception", message))
    assert failures == []


def test_overflow_has_no_parameter_prefix(model_and_result):
    m, _ = model_and_result
    with pytest.raises(OverflowError) as info:
        m.validate(n_folds=-1)
    assert not str(info.value).startswith("argument")


def test_wrapped_type_error_keeps_the_cause():
    cause = KeyError("inner")
    err = TypeError("boom")
    err.__cause__ = cause
    with pytest.raises(TypeError) as info:
        _orvanta.create_model(X, T, Y, feature_names=BadIter(err))
    assert str(info.value) == "argument 'feature_names': boom"
    assert info.value.__cause__ is cause


@pytest.mark.parametrize("names", [("a", "b"), np.array(["a", "b"]), [], ["a"] * 9, ["x", "x"]])
def test_feature_name_sequences_are_accepted(names):
    m = _orvanta.create_model(X, T, Y, method="linear", feature_names=names)
    labels = m.estimate_effects(X).to_dict()["data"]["labels"]
    assert labels == [str(v) for v in names]


def test_accepted_flag_and_count_forms(model_and_result):
    m, _ = model_and_result
    for n in (np.int64(3), np.uint8(3), 3):
        m.validate(n_folds=n, is_time_series=False)
    m.validate(is_time_series=True)


def test_failed_conversions_leave_reference_counts(model_and_result):
    m, _ = model_and_result
    objs = [X, T, Y, m]
    failing = [c for c, _cls, _msg in calls(*model_and_result)]

    def run(times):
        for _ in range(times):
            for call in failing:
                try:
                    call()
                except BaseException:  # noqa: B902
                    pass
            try:
                _orvanta.create_model(X, T, Y, method="nope", feature_names=["a"])
            except ValueError:
                pass

    run(1)
    gc.collect()
    before = [sys.getrefcount(o) for o in objs]
    run(300)
    gc.collect()
    assert [sys.getrefcount(o) for o in objs] == before
