"""The placebo refutation test, ValidationResult, and the summary report."""

import math
import re

import numpy as np
import pytest
from fixed_support import make_data, relayout

import _orvanta

ROBUST = re.compile(
    r"^Causal structure looks robust\. Placebo effect \((\d+\.\d{4})\) is significantly "
    r"lower than estimated effect \((\d+\.\d{4})\)\. Verified using (\d+) folds\.$"
)
WEAK = re.compile(
    r"^Warning: Causal structure may NOT be robust\. Placebo effect \((\d+\.\d{4})\) is too "
    r"high compared to estimated effect \((\d+\.\d{4})\)\.$"
)


def fmt(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return format(v, ".4f")


def expected_summary(mean, n, importances, names):
    border = "+" + "-" * 28 + "+" + "-" * 16 + "+\n"
    out = border + "| Metric                     | Value          |\n" + border
    out += f"| Average Treatment Effect   | {fmt(mean):>14} |\n"
    out += f"| Number of Observations     | {n:>14} |\n" + border
    out += "\n[Feature Importance]\n"
    for i, v in enumerate(importances):
        label = names[i] if names is not None and i < len(names) else f"Feature {i}"
        out += f"{label:<20}: {fmt(v)}\n"
    out += "\n[Interpretation]\n"
    if mean > 0:
        out += f"The treatment has a POSITIVE average effect of {fmt(mean)}.\n"
    elif mean < 0:
        out += f"The treatment has a NEGATIVE average effect of {fmt(mean)}.\n"
    else:
        out += "The treatment has NO average effect on the outcome.\n"
    return out


def linear_result(ate, rows=3, cols=2, names=None):
    # treatment [1, 0] with outcome [ate, 0] gives exactly that effect
    X = np.zeros((2, 1))
    m = _orvanta.create_model(X, np.array([1.0, 0.0]), np.array([ate, 0.0]), "linear", names)
    return m.estimate_effects(np.zeros((rows, cols)))


SUMMARY_CASES = [
    (-2.5, 4, 2, None),
    (0.0, 1, 0, None),
    (float("nan"), 2, 1, None),
    (float("inf"), 2, 1, None),
    (float("-inf"), 2, 1, None),
    (1e10, 3, 1, None),
    (2.00005, 3, 1, None),
    (1.00005, 3, 1, None),
    (-0.00001, 3, 1, None),
    (0.5, 3, 3, ["age", "income"]),
    (0.5, 3, 1, ["age", "income", "unused"]),
    (0.5, 3, 2, ["a_name_of_twenty_five_ch", "x" * 20]),
    (0.5, 3, 2, ["âge", "日本語の名前"]),
    (0.5, 0, 2, []),
]


@pytest.mark.parametrize("mean,rows,cols,names", SUMMARY_CASES)
def test_summary_against_python_formatting(mean, rows, cols, names):
    r = linear_result(mean, rows, cols, names)
    want = expected_summary(mean, rows, [0.0] * cols, names)
    assert r.summary() == want
    assert repr(r) == str(r) == want


def test_summary_known_lines():
    r = linear_result(-2.5, cols=2)
    text = r.summary()
    assert "| Average Treatment Effect   |        -2.5000 |\n" in text
    assert "Feature 0           : 0.0000\nFeature 1           : 0.0000\n" in text
    assert text.endswith("The treatment has a NEGATIVE average effect of -2.5000.\n")
    big = linear_result(1e10).summary().splitlines()[3]
    assert big == "| Average Treatment Effect   | 10000000000.0000 |" and len(big) == 49
    assert "[Feature Importance]\n\n[Interpretation]" in linear_result(1.0, cols=0).summary()
    assert "|            NaN |" in linear_result(float("nan")).summary()


def test_summary_of_a_forest_uses_its_importances(forest, data):
    r = forest.estimate_effects(data[0])
    assert r.summary() == expected_summary(r.mean_effect, len(data[0]), r.feature_importance, ["a", "b", "c", "d"])
    r.predictions[0] = 1e9  # only the element count is read
    assert r.summary() == expected_summary(r.mean_effect, len(data[0]), r.feature_importance, ["a", "b", "c", "d"])


def strong_model(n=2000):
    rng = np.random.default_rng(5)
    X = rng.uniform(size=(n, 3))
    t = (rng.uniform(size=n) < 0.5).astype(float)
    y = 3.0 * t + X[:, 1] + rng.normal(scale=0.1, size=n)
    return _orvanta.create_model(X, t, y), X


@pytest.mark.parametrize("folds,printed", [(0, "0"), (True, "1"), (10, "10"), (None, "5"), (2**64 - 1, str(2**64 - 1))])
def test_robust_message_carries_the_fold_count(folds, printed):
    m, X = strong_model()
    v = m.validate() if folds is None else m.validate(n_folds=folds, is_time_series=True)
    assert v.is_robust is True
    match = ROBUST.match(v.message)
    assert match, v.message
    assert match.group(3) == printed
    assert match.group(2) == format(abs(m.estimate_effects(X).mean_effect), ".4f")


def test_verdict_follows_the_rule_and_model_is_unchanged():
    X, t, y = make_data(300, 3, seed=3)
    y = y * 0.0 + np.random.default_rng(2).normal(size=300)  # no effect at all
    m = _orvanta.create_model(X, t, y)
    before = m.estimate_effects(X).predictions.copy()
    seen = set()
    for _ in range(6):
        v = m.validate()
        match = ROBUST.match(v.message) or WEAK.match(v.message)
        assert match, v.message
        assert bool(ROBUST.match(v.message)) is v.is_robust
        p, e = float(match.group(1)), float(match.group(2))
        assert match.group(2) == format(abs(m.estimate_effects(X).mean_effect), ".4f")
        if abs(p - 0.2 * e) > 1e-3:
            assert v.is_robust == (p < 0.2 * e)
        seen.add(p)
    np.testing.assert_array_equal(m.estimate_effects(X).predictions, before)
    assert len(seen) > 1  # fresh permutations and fresh trees each time


@pytest.mark.parametrize("folds", [0, 5, 99])
def test_linear_validation_is_fixed(linear, folds):
    v = linear.validate(folds)
    assert v.is_robust is True
    assert v.message == "Validation not implemented for this model type yet."
    assert type(v.message) is str


def test_changed_kept_arrays_are_internal_faults(capfd):
    X, t, y = make_data(100, 4)
    m = _orvanta.create_model(X, t, y)
    relayout(X, shape=(400,))
    with pytest.raises(BaseException) as info:
        m.validate()
    assert type(info.value).__name__ == "InternalFault"
    assert not isinstance(info.value, Exception)
    assert "features" in str(info.value)
    assert "internal fault" in capfd.readouterr().err
    relayout(X, shape=(100, 4))
    m.validate()
    relayout(X, dtype=np.int64)
    with pytest.raises(BaseException, match="features array is no longer float64"):
        _orvanta.plot_model(m)
    relayout(X, dtype=np.float64)
    relayout(t, dtype=np.int64)
    with pytest.raises(BaseException, match="treatment array is no longer float64"):
        m.validate()
    relayout(t, dtype=np.float64)
    m.validate()
