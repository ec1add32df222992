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

With grf found, its causal_forest is also timed on the same rows, trees and threads (fit + effect,
inside R) for n up to 10^5, and the ratio to ours printed: both measured in this one run. With 10^5
and 10^6 among the sizes, the ratio of their times is printed, in total and for each prediction pass
(the effect, the out-of-bag passes and `effect_stderr(X)`, timed apart): the target is at most 11.

Training memory: a fresh process fits the causal kind's engine alone (two trees, so that the trees
themselves weigh nothing) with out-of-bag estimates and reports its peak resident memory beyond the
data, per row, beside p + 48 bytes; and again after a small first fit, which leaves out the engine's
threads and their allocator arenas, started once per process (a fixed 2.5 MB or so).

Usage: phases.py [--grf DIR] [N ...]   (default 100000 1000000); results in bench/results/phases.json
"""

import json
import os
import pickle
import subprocess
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

    X, t, y, tau = make(n, P, seed=0)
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

    real_fit_many = getattr(_engine, "fit_many", None)

    def fit_many(calls):
        # Nuisance forests grown together: their trees, then their out-of-bag passes.
        marks = {}

        def progress(stage, done, total):
            marks.setdefault(stage, time.perf_counter())

        start = time.perf_counter()
        out = real_fit_many([{**call, "progress": progress} for call in calls])
        end = time.perf_counter()
        oob_start = marks.get("out-of-bag", end)
        phases["nuisance trees"] += oob_start - start
        phases["nuisance out-of-bag"] += end - oob_start
        return out

    _engine.fit = fit
    if real_fit_many is not None:
        _engine.fit_many = fit_many
    try:
        model = orvanta.CausalForest(TREES, n_jobs=THREADS, random_state=0)
        start = time.perf_counter()
        model.fit(X, t, y)
        fitted = time.perf_counter()
        effect = model.effect(X)
        done = time.perf_counter()
    finally:
        _engine.fit = real_fit
        if real_fit_many is not None:
            _engine.fit_many = real_fit_many
    phases["effect"] = done - fitted
    # Timed apart: not part of fit + effect, but its pass scales with n as the others must.
    started = time.perf_counter()
    model.effect_stderr(X)
    stderr_s = time.perf_counter() - started
    # Binning: X is binned once per fit, before its first forest.
    phases["other (checks, binning)"] = (fitted - start) - sum(v for k, v in phases.items() if k != "effect")
    total = done - start
    size = {
        "bytes per causal tree": len(model._forest.to_bytes()) / TREES,
        "pickle bytes": len(pickle.dumps(model)),
    }
    rmse = float(np.sqrt(np.mean((effect - tau) ** 2)))
    return {"n": n, "total": total, "rmse": rmse, "phases": phases, "effect_stderr": stderr_s, "size": size}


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


GRF_TIMED_UP_TO = 100_000


def grf_time(n, lib):
    """grf's causal_forest fit + effect on the same rows, trees and threads, and its RMSE."""
    X, t, y, tau = make(n, P, seed=0)
    fit_s, eff_s, eff = grf_peer.fit_effect(
        lib, "causal_forest(X, Y, W, {common})", {"X": X, "t": t, "y": y}, 1, TREES, threads=THREADS, timeout=3600
    )
    return {"total": fit_s + eff_s, "rmse": float(np.sqrt(np.mean((eff - tau) ** 2)))}


def training_memory(n, started=False):
    """Peak resident bytes per row beyond the data of the causal kind's engine fit, in a fresh process.

    With ``started``, after a fit of 300 rows in the same process: the engine's
    threads and their allocator arenas (about 2.5 MB on a few cores, whatever
    the rows) are then there before, and the figure is the fit's own.
    """
    code = f"""
import json, sys
sys.path.insert(0, {HERE!r})
import numpy as np
from orvanta import _engine
from workload import make
fit = dict(n_trees=2, min_samples_leaf=5, mtry={P}, sample_fraction=0.5, honest=True, honesty_fraction=0.5,
           max_depth=-1, ci_group_size=2, seed=1, n_threads={THREADS}, oob=True)
if {started!r}:
    Xs, ts, ys, _ = make(300, {P}, seed=1)
    _engine.fit("causal", Xs, ys - ys.mean(), ts - ts.mean(), ts, **fit)
X, t, y, _ = make({n}, {P}, seed=0)
w = t - t.mean(); r = y - y.mean()
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
base = status("VmRSS")
open("/proc/self/clear_refs", "w").write("5")  # the peak (VmHWM) restarts from here
_engine.fit("causal", X, r, w, t, **fit)
print(json.dumps((status("VmHWM") - base) / {n}))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main(argv):
    lib = grf_peer.location(grf_peer.option(argv))
    sizes = [int(float(a)) for a in argv] or [100_000, 1_000_000]
    results = []
    for n in sizes:
        r = timed_fit(n)
        results.append(r)
        parts = ", ".join(f"{k} {v:.2f} s ({100 * v / r['total']:.0f}%)" for k, v in r["phases"].items())
        print(
            f"n={n}: fit + effect {r['total']:.2f} s (RMSE {r['rmse']:.4f}): {parts}; "
            f"{r['size']['bytes per causal tree']:.0f} bytes per causal tree, pickle {r['size']['pickle bytes']} bytes; "
            f"effect_stderr(X) {r['effect_stderr']:.2f} s more",
            flush=True,
        )
        r["training bytes per row"] = training_memory(n)
        r["training bytes per row, engine started"] = training_memory(n, started=True)
        print(
            f"  training memory beyond the data: {r['training bytes per row']:.1f} bytes per row (p + 48 = {P + 48}); "
            f"{r['training bytes per row, engine started']:.1f} after a first fit started the engine's threads",
            flush=True,
        )
        if lib is not None and n <= GRF_TIMED_UP_TO:
            r["grf time"] = grf_time(n, lib)
            print(
                f"  grf 2.6.1, same rows, trees and {THREADS} threads: fit + effect {r['grf time']['total']:.2f} s, "
                f"RMSE {r['grf time']['rmse']:.4f}, {r['grf time']['total'] / r['total']:.1f}x ours",
                flush=True,
            )
        if lib is not None:
            r["grf"] = grf_size(n, lib)
            print(
                f"  grf 2.6.1, the same rows and trees: {r['grf']['bytes per tree']:.0f} bytes per tree, "
                f"saved object {r['grf']['saved bytes']:.0f} bytes",
                flush=True,
            )
    by_n = {r["n"]: r for r in results}
    if 100_000 in by_n and 1_000_000 in by_n:
        small, large = by_n[100_000], by_n[1_000_000]
        passes = {
            name: large["phases"][name] / small["phases"][name]
            for name in ("effect", "causal out-of-bag", "nuisance out-of-bag")
        }
        passes["effect_stderr"] = large["effect_stderr"] / small["effect_stderr"]
        shown = ", ".join(f"{name} {ratio:.1f}x" for name, ratio in passes.items())
        print(
            f"10^6 rows took {large['total'] / small['total']:.1f}x the time of 10^5; {shown} (target: each at most 11)"
        )
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as fh:
        json.dump(results, fh, indent=1)


if __name__ == "__main__":
    main(sys.argv[1:])
