"""Fingerprints of every public forest's results on fixed data: run before and after a refactor.

Each line names a forest and a result (per-row effects, standard errors,
out-of-bag effects, the average effect) and gives the SHA-256 of its bytes,
so that two runs on two builds show at a glance which results changed.
"""

from __future__ import annotations

import hashlib
import sys

import numpy as np

import orvanta


def _digest(values) -> str:
    arr = np.ascontiguousarray(np.asarray(values, dtype=np.float64))
    return hashlib.sha256(arr.tobytes()).hexdigest()[:16]


def _data(n: int = 1200, p: int = 5, seed: int = 7):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    e = 1 / (1 + np.exp(-X[:, 1]))
    T = (rng.uniform(size=n) < e).astype(float)
    y = X[:, 0] + T * (1 + X[:, 2]) + rng.normal(size=n)
    dose = X[:, 1] + rng.normal(size=n)
    y_dose = X[:, 0] + dose * (1 + 0.5 * X[:, 2]) + rng.normal(size=n)
    arms = np.where(rng.uniform(size=n) < 0.3, "a", np.where(rng.uniform(size=n) < 0.5, "b", "none"))
    y_arms = X[:, 0] + (arms == "a") * 1.0 + (arms == "b") * X[:, 2] + rng.normal(size=n)
    Z = (rng.uniform(size=n) < 0.5).astype(float)
    hidden = rng.normal(size=n)
    T_iv = (0.2 + 0.6 * Z + 0.3 * hidden + 0.2 * X[:, 1] > 0.6).astype(float)
    y_iv = T_iv * (1 + X[:, 0]) + hidden + rng.normal(size=n)
    w = rng.uniform(0.5, 2.0, size=n)
    groups = rng.integers(0, 60, size=n)
    return X, T, y, dose, y_dose, arms, y_arms, Z, T_iv, y_iv, w, groups


def _causal_lines(name: str, est, X) -> list:
    out = [
        (name, "effect", est.effect(X)),
        (name, "effect_oob", est.effect_oob()),
        (name, "effect_stderr", est.effect_stderr(X)),
        (name, "effect_stderr_oob", est.effect_stderr()),
    ]
    return out


def main() -> None:
    X, T, y, dose, y_dose, arms, y_arms, Z, T_iv, y_iv, w, groups = _data()
    common = dict(n_estimators=100, random_state=3, n_jobs=2)
    rows = []

    reg = orvanta.RegressionForest(**common).fit(X, y)
    rows += [("regression", "predict", reg.predict(X)), ("regression", "predict_oob", reg.predict_oob())]

    for weighted in (False, True):
        extra = dict(sample_weight=w, groups=groups) if weighted else {}
        tag = "+weights,groups" if weighted else ""
        est = orvanta.CausalForest(**common).fit(X, T, y, **extra)
        rows += _causal_lines("causal" + tag, est, X)
        ate = est.ate()
        rows.append(("causal" + tag, "ate", [ate.estimate, ate.stderr]))
        est = orvanta.CausalForest(treatment="continuous", **common).fit(X, dose, y_dose, **extra)
        rows += _causal_lines("continuous" + tag, est, X)
        ate = est.ate()
        rows.append(("continuous" + tag, "ate", [ate.estimate, ate.stderr]))
        est = orvanta.MultiArmCausalForest(reference="none", **common).fit(X, arms, y_arms, **extra)
        rows += _causal_lines("multi_arm" + tag, est, X)
        for arm in ("a", "b"):
            ate = est.ate(arm)
            rows.append(("multi_arm" + tag, f"ate[{arm}]", [ate.estimate, ate.stderr]))
        est = orvanta.InstrumentalForest(**common).fit(X, T_iv, y_iv, Z, **extra)
        rows += _causal_lines("instrumental" + tag, est, X)
        ate = est.ate()
        rows.append(("instrumental" + tag, "ate", [ate.estimate, ate.stderr]))

    for forest, what, values in rows:
        print(f"{forest:28s} {what:20s} {_digest(values)}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
