"""The module's exported surface: names, signatures, classes and their flags."""

import pathlib
import shutil
import subprocess
import sys

import pytest

import _orvanta

SIGNATURES = [
    (_orvanta.analyze_flow, "()"),
    (_orvanta.create_model, '(features, treatment, outcome, method="forest", feature_names=None)'),
    (_orvanta.plot_model, '(model, plot="graph")'),
    (_orvanta.Model.to_visual_tag, '($self, plot_type="graph")'),
    (_orvanta.Model.show, '($self, plot_type="graph")'),
    (_orvanta.Model.preview, '($self, plot_type="graph")'),
    (_orvanta.Model.to_html, '($self, plot_type="graph")'),
    (_orvanta.Model.estimate_effects, "($self, x)"),
    (_orvanta.Model.validate, "($self, n_folds=5, is_time_series=False)"),
    (_orvanta.Model.plot_importance, "($self)"),
    (_orvanta.Model.plot_effects, "($self)"),
    (_orvanta.InferenceResult.to_visual_tag, '($self, plot_type="importance")'),
    (_orvanta.InferenceResult.to_dict, '($self, plot_type="importance")'),
    (_orvanta.InferenceResult.show, '($self, plot_type="importance")'),
    (_orvanta.InferenceResult.preview, '($self, plot_type="importance")'),
    (_orvanta.InferenceResult.to_html, '($self, plot_type="importance")'),
    (_orvanta.InferenceResult.summary, "($self)"),
]

CLASSES = [_orvanta.Model, _orvanta.InferenceResult, _orvanta.ValidationResult]


def test_all_and_attribute_order():
    assert _orvanta.__all__ == [
        "analyze_flow",
        "create_model",
        "plot_model",
        "Model",
        "InferenceResult",
        "ValidationResult",
    ]
    names = [k for k in vars(_orvanta) if not k.startswith("__") or k == "__all__"]
    assert names[-7:] == ["__all__"] + _orvanta.__all__
    assert _orvanta.__doc__ == ""


@pytest.mark.parametrize("fn,sig", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", v))
def test_signatures(fn, sig):
    assert fn.__text_signature__ == sig
    assert fn.__doc__ is None


def test_functions_are_bound_to_the_module():
    for fn in (_orvanta.analyze_flow, _orvanta.create_model, _orvanta.plot_model):
        assert fn.__self__ is _orvanta
        assert fn.__module__ == "_orvanta"
    assert _orvanta.analyze_flow() == "Native core analysis results"
    with pytest.raises(TypeError):
        _orvanta.analyze_flow(1)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_flags(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__flags__ & (1 << 14) == 0  # no cyclic GC
    assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)


def test_instances_have_no_dict_or_weakref(forest, data):
    import weakref

    result = forest.estimate_effects(data[0])
    for obj in (forest, result, forest.validate()):
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


def test_getters_are_read_only(forest, data):
    result = forest.estimate_effects(data[0])
    validation = forest.validate()
    for obj, name in [
        (result, "mean_effect"),
        (result, "predictions"),
        (result, "confidence_intervals"),
        (result, "feature_importance"),
        (validation, "message"),
        (validation, "is_robust"),
    ]:
        with pytest.raises(AttributeError):
            setattr(obj, name, None)
    assert repr(forest).startswith("<builtins.Model object at ")


def test_second_initialisation_is_refused():
    code = (
        "import importlib.util, sys, _orvanta\n"
        "spec = importlib.util.find_spec('_orvanta')\n"
        "del sys.modules['_orvanta']\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "_orvanta may be initialised only once per interpreter process"


def test_library_exports_only_the_init_symbol():
    path = pathlib.Path(_orvanta.__file__)
    assert path.name == "_orvanta.abi3.so"
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(
        [nm, "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True
    ).stdout.split()
    assert [w for w in out if not all(c in "0123456789abcdef" for c in w) and len(w) > 1] == ["PyInit__orvanta"]


@pytest.mark.slow
def test_stubtest_finds_no_drift(tmp_path):
    pytest.importorskip("mypy")
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_orvanta"], capture_output=True, text=True, cwd=tmp_path
    )
    assert out.returncode == 0, out.stdout + out.stderr
