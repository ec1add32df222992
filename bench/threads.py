"""How a causal forest's fit + effect scales with threads, beside grf 2.6.1 at the same thread counts.

Data: the Wager-Athey design with confounding (bench/workload.py), 10^5 rows, p = 16, 200 trees, as
in bench/phases.py. For each thread count (1, 2, 4, 8 by default, those above the cores this process
may use are skipped and said so), fit + effect is timed for ours (the median of --reps runs) and,
with --grf DIR (or $ORVANTA_GRF), once for grf's causal_forest with num.threads equal. Each row gives
the speed-up over one thread of the same library (the target for ours: at least 6x at 8 threads) and
the ratio of grf's time to ours at that thread count.

Usage: threads.py [--grf DIR] [--reps K] [--n N] [THREADS ...]; results in bench/results/threads.json
"""

import json
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import grf_peer  # noqa: E402
from workload import make  # noqa: E402

TREES = 200
P = 16
RESULTS = os.path.join(HERE, "results", "threads.json")


def ours(X, t, y, threads):
    """Seconds of one fit + effect with ``threads`` threads."""
    import orvanta

    start = time.perf_counter()
    model = orvanta.CausalForest(TREES, n_jobs=threads, random_state=0).fit(X, t, y)
    model.effect(X)
    return time.perf_counter() - start


def grf(lib, X, t, y, threads):
    fit_s, eff_s, _ = grf_peer.fit_effect(
        lib, "causal_forest(X, Y, W, {common})", {"X": X, "t": t, "y": y}, 1, TREES, threads=threads, timeout=3600
    )
    return fit_s + eff_s


def take(argv, flag, default):
    if flag in argv:
        i = argv.index(flag)
        value = argv[i + 1]
        del argv[i : i + 2]
        return value
    return default


def main(argv):
    argv = list(argv)
    lib = grf_peer.location(grf_peer.option(argv))
    reps = int(take(argv, "--reps", "3"))
    n = int(float(take(argv, "--n", "1e5")))
    wanted = [int(a) for a in argv] or [1, 2, 4, 8]
    cores = len(os.sched_getaffinity(0))
    counts = [k for k in wanted if k <= cores]
    skipped = [k for k in wanted if k > cores]
    if skipped:
        print(f"skipped {skipped} threads: this process may use {cores} cores")
    X, t, y, _ = make(n, P, seed=0)
    ours(X[:2000], t[:2000], y[:2000], 1)  # load the module and warm the allocator
    rows = []
    for k in counts:
        row = {"threads": k, "orvanta": statistics.median(ours(X, t, y, k) for _ in range(reps))}
        if lib is not None:
            row["grf"] = grf(lib, X, t, y, k)
        rows.append(row)
        base = rows[0]
        text = f"{k} threads: orvanta {row['orvanta']:.2f} s ({base['orvanta'] / row['orvanta']:.2f}x its {counts[0]}-thread time)"
        if "grf" in row:
            text += (
                f", grf {row['grf']:.2f} s ({base['grf'] / row['grf']:.2f}x its {counts[0]}-thread time),"
                f" grf/orvanta {row['grf'] / row['orvanta']:.1f}x"
            )
        print(text, flush=True)
    if 8 in counts and counts[0] == 1:
        eight = next(r for r in rows if r["threads"] == 8)
        print(f"8 threads: {rows[0]['orvanta'] / eight['orvanta']:.2f}x the 1-thread time (target: at least 6x)")
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as fh:
        json.dump({"n": n, "trees": TREES, "p": P, "cores": cores, "rows": rows}, fh, indent=1)


if __name__ == "__main__":
    np.seterr(all="ignore")
    main(sys.argv[1:])
