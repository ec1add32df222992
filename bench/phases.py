"""Where a causal forest's fit + effect spends its time: nuisance forests, causal trees, out-of-bag passes, effect.

Data: the Wager-Athey design with confounding (bench/workload.py), p = 16, 200 trees, 2 threads, as in
bench/causal_forest.py. Each engine call of the fit is timed from its progress reports (the trees
stage, then the out-of-bag stage), so the split needs no change to the package. Also the size of
the fitted forest: bytes per tree of the causal forest's byte form and the pickle of the whole
estimator (which keeps the training rows' nuisance estimates, 7 numbers a row, for the averages).

Usage: phases.py [N ...]   (default 50000 100000 1000000); results in bench/results/phases.json
"""
import json
import os
import pickle
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from workload import make  # noqa: E402

TREES = 200
THREADS = 2
P = 16
RESULTS = os.path.join(HERE, "results", "phases.json")


def timed_fit(n):
    """Seconds per phase of one fit + effect at n rows, and the forest's sizes."""
    import orvanta
    from orvanta import _engine

    X, t, y, _ = make(n, P, seed=0)
    phases = {"nuisance trees": 0.0, "nuisance out-of-bag": 0.0, "causal trees": 0.0, "causal out-of-bag": 0.0}
    real_fit = _engine.fit

    def fit(kind, *args, **kwargs):
        role = "nuisance" if kind == "regression" else "causal"
        marks = {}

        def progress(stage, done, total):
            marks.setdefault(stage, time.perf_counter())

        kwargs["progress"] = progress
        start = time.perf_counter()
        out = real_fit(kind, *args, **kwargs)
        end = time.perf_counter()
        oob_start = marks.get("out-of-bag", end)
        phases[f"{role} trees"] += oob_start - start
        phases[f"{role} out-of-bag"] += end - oob_start
        return out

    _engine.fit = fit
    try:
        model = orvanta.CausalForest(TREES, n_jobs=THREADS, random_state=0)
        start = time.perf_counter()
        model.fit(X, t, y)
        fitted = time.perf_counter()
        model.effect(X)
        done = time.perf_counter()
    finally:
        _engine.fit = real_fit
    phases["effect"] = done - fitted
    phases["other (checks, binning inside trees)"] = (fitted - start) - sum(
        v for k, v in phases.items() if k != "effect")
    total = done - start
    size = {
        "bytes per causal tree": len(model._forest.to_bytes()) / TREES,
        "pickle bytes": len(pickle.dumps(model)),
    }
    return {"n": n, "total": total, "phases": phases, "size": size}


def main(argv):
    sizes = [int(float(a)) for a in argv] or [50_000, 100_000, 1_000_000]
    results = []
    for n in sizes:
        r = timed_fit(n)
        results.append(r)
        parts = ", ".join(f"{k} {v:.2f} s ({100 * v / r['total']:.0f}%)" for k, v in r["phases"].items())
        print(f"n={n}: fit + effect {r['total']:.2f} s: {parts}; "
              f"{r['size']['bytes per causal tree']:.0f} bytes per causal tree, pickle {r['size']['pickle bytes']} bytes",
              flush=True)
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as fh:
        json.dump(results, fh, indent=1)


if __name__ == "__main__":
    main(sys.argv[1:])
