"""Where a causal forest's fit + effect spends its time: nuisance forests, causal trees, out-of-bag passes, effect.

Data: the Wager-Athey design with confounding (bench/workload.py), p = 16, 200 trees, 2 threads, as in
bench/causal_forest.py. Each engine call of the fit is timed from its progress reports (the trees
stage, then the out-of-bag stage), so the split needs no change to the package. Also the size of
the fitted forest: bytes per tree of the causal forest's byte form and the pickle of the whole
estimator (which keeps the training rows' nuisance estimates, 7 numbers a row, for the averages).

With --grf DIR (or $ORVANTA_GRF), grf 2.6.1's causal_forest grown on the same rows with the same
trees is measured beside: its serialized size (saveRDS without compression: the object a user
saves, which keeps the training data and nuisance estimates) and the bytes per tree of that size
less the stored training data (X.orig, Y.orig, W.orig, Y.hat, W.hat), against the byte form of our
causal trees and the pickle of our whole estimator (which keeps its nuisance forests and a record
per training row, not X).

Usage: phases.py [--grf DIR] [N ...]   (default 50000 100000 1000000); results in bench/results/phases.json
"""
import json
import os
import pickle
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import grf_peer  # noqa: E402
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


def grf_size(n, lib):
    """grf's causal_forest on the same rows and trees: its saved size, and bytes per tree without the data."""
    X, t, y, _ = make(n, P, seed=0)
    script = f"""
X <- rd("X"); Y <- rd("y"); W <- rd("t")
forest <- causal_forest(X, Y, W, num.trees = {TREES}, seed = 1)
size <- function(o) {{ f <- tempfile(); saveRDS(o, f, compress = FALSE); s <- file.size(f); unlink(f); s }}
trees <- forest
for (name in c("X.orig", "Y.orig", "W.orig", "Y.hat", "W.hat")) trees[[name]] <- NULL
wr("size", c(size(forest), size(trees)))
"""
    out = grf_peer.run(lib, script, {"X": X, "y": y, "t": t}, {"size": (2,)}, timeout=3600)["size"]
    return {"saved bytes": float(out[0]), "bytes per tree": float(out[1]) / TREES}


def main(argv):
    lib = grf_peer.location(grf_peer.option(argv))
    sizes = [int(float(a)) for a in argv] or [50_000, 100_000, 1_000_000]
    results = []
    for n in sizes:
        r = timed_fit(n)
        results.append(r)
        parts = ", ".join(f"{k} {v:.2f} s ({100 * v / r['total']:.0f}%)" for k, v in r["phases"].items())
        print(f"n={n}: fit + effect {r['total']:.2f} s: {parts}; "
              f"{r['size']['bytes per causal tree']:.0f} bytes per causal tree, pickle {r['size']['pickle bytes']} bytes",
              flush=True)
        if lib is not None:
            r["grf"] = grf_size(n, lib)
            print(f"  grf 2.6.1, the same rows and trees: {r['grf']['bytes per tree']:.0f} bytes per tree, "
                  f"saved object {r['grf']['saved bytes']:.0f} bytes", flush=True)
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as fh:
        json.dump(results, fh, indent=1)


if __name__ == "__main__":
    main(sys.argv[1:])
