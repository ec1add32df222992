"""Each average effect is refused only where its own target is not identified: the treated, the controls, overlap."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import orvanta
from orvanta import _methods


def _expit(v):
    return 1.0 / (1.0 + np.exp(-v))


def _design(kind: str, seed: int = 0, n: int = 400):
    """Covariates, (y, t and the true nuisances m, e, tau) of one design, and each target's truth."""
    rng = np.random.default_rng(seed)
    if kind.startswith("job training"):
        # 1% treated, most controls unlike them (propensity near 0), as a survey pool beside an experiment.
        n = 16177
        X = rng.normal(size=(n, 2))
        e = _expit(-7.2 + 1.6 * X[:, 0] + X[:, 1])
        if kind.endswith("arms swapped"):
            e = 1.0 - e
        t = (rng.uniform(size=n) < e).astype(float)
    elif kind == "steep propensity":
        n = 4000
        X = rng.normal(size=(n, 2))
        e = _expit(10.0 * X[:, 1])
        t = (rng.uniform(size=n) < e).astype(float)
    else:  # "decided by X" (n rows): the arm is the sign of x1, and the propensity model smooths the switch
        X = rng.uniform(-1.0, 1.0, size=(n, 2))
        t = (X[:, 1] > 0).astype(float)
        e = np.where(np.abs(X[:, 1]) < 0.02, 0.5, np.where(t == 1.0, 0.98, 0.02))
    tau = 1.0 + X[:, 0]
    mu0 = 2.0 * X[:, 0] + X[:, 1] ** 2
    y = mu0 + t * tau + rng.normal(size=n)
    overlap = e * (1.0 - e)
    truth = {
        "all": tau.mean(),
        "treated": tau[t == 1].mean(),
        "control": tau[t == 0].mean(),
        "overlap": float(overlap @ tau / overlap.sum()),
    }
    return X, (y, t, mu0 + e * tau, e, tau), truth


@pytest.mark.parametrize(
    "kind, target, refusal",
    [
        ("job training", "treated", None),
        ("job training, arms swapped", "control", None),
        ("steep propensity", "overlap", None),
        ("job training", "all", r"'all' average effect is not identified: the arms do not overlap"),
        ("decided by X", "all", r"'all' average effect is not identified: the arms do not overlap"),
        ("decided by X", "treated", r"'treated' .* the control rows stand for \d+% of the \d+ treated rows"),
        ("decided by X", "control", r"'control' .* the treated rows stand for \d+% of the \d+ control rows"),
        ("decided by X", "overlap", r"'overlap' .* as much as it would in \d+ rows with even odds"),
    ],
)
def test_each_target_is_refused_only_where_it_is_not_identified(kind, target, refusal):
    _, rows, truth = _design(kind)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # propensities near 0 or 1 are the point
        if refusal is not None:
            with pytest.raises(ValueError, match=refusal):
                _methods.average_effect(*rows, target=target)
            return
        got = _methods.average_effect(*rows, target=target)
    # The true nuisances make the doubly robust average unbiased: it covers the truth.
    assert np.isfinite(got["stderr"]) and got["stderr"] > 0
    assert abs(got["estimate"] - truth[target]) < 4.0 * got["stderr"]


def test_one_control_at_the_bound_cannot_stand_for_the_treated():
    # No control is like the treated (e = 0.98 on their side), but one control's
    # propensity of 1 - 1e-9 gives it odds of 1e9: capped, it still stands for few.
    _, rows, _ = _design("decided by X", n=4000)
    y, t, m, e, tau = rows
    e = e.copy()
    e[np.flatnonzero(t == 0)[0]] = 1.0 - 1e-9
    with pytest.raises(ValueError, match=r"'treated' .* stand for \d+% of the"):
        _methods.average_effect(y, t, m, e, tau, target="treated")


@pytest.mark.parametrize(
    "kind, n, target, refusal",
    [
        ("job training", None, "treated", None),
        ("steep propensity", None, "overlap", None),
        ("job training", None, "all", "'all' average effect is not identified"),
        *[
            ("decided by X", 8000, target, f"'{target}' average effect is not identified: the arms do not overlap")
            for target in ("treated", "control", "overlap")
        ],
    ],
)
def test_the_forest_refuses_a_target_only_where_it_is_not_identified(kind, n, target, refusal):
    # The forest-level form of the table above, on out-of-bag nuisances: a survey pool's
    # effect on the treated and a steep propensity's overlap-weighted effect are answered
    # and cover their truth; the fit's warning about propensities near 0 or 1 stays.
    X, (y, t, *_), truth = _design(kind, seed=1, **({} if n is None else {"n": n}))
    with pytest.warns(UserWarning, match="within 0.01 of 0 or 1"):
        est = orvanta.CausalForest(n_estimators=50, random_state=0).fit(X, t, y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        if refusal is not None:
            with pytest.raises(ValueError, match=refusal):
                est.ate(target)
            return
        got = est.ate(target)
    assert abs(got.estimate - truth[target]) < 4.0 * got.stderr


@pytest.mark.parametrize(
    "kind, target, large",
    [
        ("job training", "treated", lambda t, e: (t == 0) & (e > 0.95)),
        ("job training, arms swapped", "control", lambda t, e: (t == 1) & (e < 0.05)),
    ],
)
def test_the_warning_counts_the_rows_whose_inverse_weights_are_large_for_the_target(kind, target, large):
    # A pool of controls with propensities near 0 gives them weights e/(1-e) near 0 in the
    # effect on the treated: only controls near 1 make it unstable, and only they are counted.
    _, rows, _ = _design(kind)
    y, t, m, e, tau = rows
    e = e.copy()
    e[np.flatnonzero(t == (0.0 if target == "treated" else 1.0))[:3]] = 0.97 if target == "treated" else 0.03
    count = int(np.count_nonzero(large(t, e)))
    assert count >= 3
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _methods.average_effect(y, t, m, e, tau, target=target)
    messages = [str(w.message) for w in caught]
    assert len(messages) == 1 and messages[0].startswith(f"{count} of {e.size} ")
