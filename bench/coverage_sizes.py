"""Average effects and intervals at growing n: bias and coverage of every target, grf and Dask beside.

Designs (bench/nuisance_study.py):
- wa: X uniform on [0,1]^8, tau = xi(x1) xi(x2), e(x) = 0.25 + 0.5 x3, y = 2 x3 + T tau + N(0,1);
  every target's truth is the population average effect 2.7776 (tau does not depend on x3);
- uplift: bench/uplift_data.py (steep, targeted propensities); each target's truth is the
  average of the rows' true effects over its population ("overlap": weighted by e(1 - e)).

Per replication and library (200 trees): the average effect of each target with its 95%
interval, per-row 95% interval coverage on 2,000 fresh rows and on the training rows (out of
bag; orvanta also from every tree), RMSE of the effects on the fresh rows, seconds for fit +
effect. Libraries: orvanta's CausalForest; orvanta's DaskCausalForest on 4 row partitions (a
local cluster of 2 single-thread workers; its average effects and fresh-row intervals); grf
2.6.1's causal_forest (with --grf DIR).

Results are kept per (library, design, n, replication) in bench/results/coverage_sizes.json,
so that runs add up and a replication is never run twice:

  python coverage_study.py sizes DESIGN N REPS [--libs orvanta,dask,grf] [--grf DIR]
  python coverage_study.py sizes-table        # the markdown table of everything kept

REPS is a count (replications 0 to REPS - 1) or a range FIRST:END, so that several processes
can share the replications of one cell; the results file is locked while a process writes it.
Each cell of the table is the mean bias over the mean standard error, +/- its Monte Carlo
standard error (the spread of the biases over the root of the replications, in the same
units), then the share of replications whose 95% interval holds the truth.
"""

from __future__ import annotations

import fcntl
import json
import os
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import grf_peer  # noqa: E402
from nuisance_study import data  # noqa: E402

TREES = 200
TEST_ROWS = 2000
PARTITIONS = 4
TARGETS = ("all", "treated", "control", "overlap")
Z = 1.959963984540054
RESULTS = os.path.join(HERE, "results", "coverage_sizes.json")


def truths(design, t, tau, e, population):
    if design == "wa":
        return {target: population for target in TARGETS}
    w = e * (1.0 - e)
    return {
        "all": float(tau.mean()),
        "treated": float(tau[t == 1].mean()),
        "control": float(tau[t == 0].mean()),
        "overlap": float(np.sum(w * tau) / np.sum(w)),
    }


def test_rows(design, rep):
    X, _, _, tau, _, _ = data(design, TEST_ROWS, 700_000 + rep)
    return X, tau


def covered(lo, hi, truth):
    return float(np.nanmean((lo <= truth) & (truth <= hi)))


def averages(ate, truth):
    out = {}
    for target in TARGETS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            a = ate(target)
        out[target] = {"bias": a.estimate - truth[target], "se": a.stderr}
    return out


def run_orvanta(design, n, rep):
    import orvanta

    X, t, y, tau, e, population = data(design, n, rep)
    Xt, taut = test_rows(design, rep)
    start = time.perf_counter()
    est = orvanta.CausalForest(TREES, n_jobs=2, random_state=rep).fit(X, t, y)
    effect = est.effect(Xt)
    seconds = time.perf_counter() - start
    lo, hi = est.effect_interval(Xt)
    oob_lo, oob_hi = est.effect_interval()
    all_lo, all_hi = est.effect_interval(X)
    return {
        "seconds": seconds,
        "rmse": float(np.sqrt(np.mean((effect - taut) ** 2))),
        "rows": covered(lo, hi, taut),
        "train_oob": covered(oob_lo, oob_hi, tau),
        "train_all": covered(all_lo, all_hi, tau),
        "targets": averages(est.ate, truths(design, t, tau, e, population)),
    }


_CLIENT = None


def client():
    global _CLIENT
    if _CLIENT is None:
        from distributed import Client, LocalCluster

        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
        _CLIENT = Client(cluster)
    return _CLIENT


def run_dask(design, n, rep):
    import dask.array as da

    from orvanta.dask import DaskCausalForest

    X, t, y, tau, e, population = data(design, n, rep)
    Xt, taut = test_rows(design, rep)
    chunk = -(-n // PARTITIONS)
    start = time.perf_counter()
    est = DaskCausalForest(n_estimators=TREES, random_state=rep, client=client()).fit(
        da.from_array(X, chunks=(chunk, -1)), da.from_array(t, chunks=chunk), da.from_array(y, chunks=chunk)
    )
    Xd = da.from_array(Xt, chunks=(TEST_ROWS, -1))
    effect = est.effect(Xd).compute()
    seconds = time.perf_counter() - start
    lo, hi = (v.compute() for v in est.effect_interval(Xd))
    return {
        "seconds": seconds,
        "rmse": float(np.sqrt(np.mean((effect - taut) ** 2))),
        "rows": covered(lo, hi, taut),
        "targets": averages(est.ate, truths(design, t, tau, e, population)),
    }


def run_grf(design, n, rep, lib):
    X, t, y, tau, e, population = data(design, n, rep)
    Xt, taut = test_rows(design, rep)
    script = f"""
X <- rd("X"); Y <- rd("y"); W <- rd("t"); Xt <- rd("Xt")
start <- clock()
forest <- causal_forest(X, Y, W, num.trees = {TREES}, seed = {rep + 1}, num.threads = 2)
p <- predict(forest, Xt, estimate.variance = TRUE)
seconds <- clock() - start
o <- predict(forest, estimate.variance = TRUE)
a <- sapply(c("all", "treated", "control", "overlap"), function(s) {{
  r <- average_treatment_effect(forest, target.sample = s); c(r[["estimate"]], r[["std.err"]]) }})
wr("test", c(p$predictions, p$variance.estimates)); wr("train", c(o$predictions, o$variance.estimates))
wr("ate", a); wr("seconds", seconds)
"""
    out = grf_peer.run(
        lib,
        script,
        {"X": X, "y": y, "t": t, "Xt": Xt},
        {"test": (2, TEST_ROWS), "train": (2, n), "ate": (4, 2), "seconds": (1,)},
    )
    truth = truths(design, t, tau, e, population)
    est, se = out["test"][0], np.sqrt(out["test"][1])
    oob, oob_se = out["train"][0], np.sqrt(out["train"][1])
    return {
        "seconds": float(out["seconds"][0]),
        "rmse": float(np.sqrt(np.mean((est - taut) ** 2))),
        "rows": covered(est - Z * se, est + Z * se, taut),
        "train_oob": covered(oob - Z * oob_se, oob + Z * oob_se, tau),
        "targets": {
            target: {"bias": float(out["ate"][k, 0]) - truth[target], "se": float(out["ate"][k, 1])}
            for k, target in enumerate(TARGETS)
        },
    }


def load():
    return json.load(open(RESULTS)) if os.path.exists(RESULTS) else {}


def save(key, value):
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    # Several processes may add replications at once: one writer at a time, each
    # re-reading what the others kept.
    with open(RESULTS + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        kept = load()
        kept[key] = value
        with open(RESULTS + ".tmp", "w") as fh:
            json.dump(kept, fh, indent=1)
        os.replace(RESULTS + ".tmp", RESULTS)


def replications(text):
    """Replication numbers from a count ("20") or a range ("10:20")."""
    first, _, end = text.rpartition(":")
    return range(int(first) if first else 0, int(end))


def run(argv):
    grf_lib = grf_peer.location(grf_peer.option(argv))
    libs = ["orvanta"]
    if "--libs" in argv:
        i = argv.index("--libs")
        libs = argv[i + 1].split(",")
        del argv[i : i + 2]
    design, n, reps = argv[0], int(float(argv[1])), replications(argv[2])
    for rep in reps:
        for lib in libs:
            key = f"{lib} {design} n={n} rep={rep}"
            if key in load():
                continue
            if lib == "grf":
                if not grf_lib:
                    continue
                value = run_grf(design, n, rep, grf_lib)
            else:
                value = (run_orvanta if lib == "orvanta" else run_dask)(design, n, rep)
            save(key, value)
            t = value["targets"]["all"]
            print(
                f"{key}: all bias {t['bias']:+.4f} se {t['se']:.4f} rows {value['rows']:.3f} {value['seconds']:.1f} s",
                flush=True,
            )


def table():
    kept = load()
    groups = {}
    for key, value in kept.items():
        lib, design, n, _ = key.split()
        groups.setdefault((design, int(n[2:]), lib), []).append(value)
    order = {"orvanta": 0, "dask": 1, "grf": 2}
    lines = [
        "| design | n | library | reps | "
        + " | ".join(f"{t}: bias/SE, cov" for t in TARGETS)
        + " | all: sd/SE | rows cov (new) | train cov (oob) | train cov (all trees) | RMSE | s |",
        "|---|---:|---|---:|" + "---|" * len(TARGETS) + "---:|---:|---:|---:|---:|---:|",
    ]
    for (design, n, lib), runs in sorted(groups.items(), key=lambda kv: (kv[0][0], kv[0][1], order[kv[0][2]])):
        cells = []
        for target in TARGETS:
            b = np.array([r["targets"][target]["bias"] for r in runs])
            s = np.array([r["targets"][target]["se"] for r in runs])
            # grf's average is NaN where its propensities reach 0 or 1.
            if np.isnan(b).any():
                cells.append("NaN")
                continue
            mc = b.std(ddof=1) / np.sqrt(len(b)) / s.mean() if len(b) > 1 else float("nan")
            cells.append(f"{b.mean() / s.mean():+.2f} ± {mc:.2f}, {np.mean(np.abs(b) <= Z * s):.0%}")

        def mean(name, fmt, runs=runs):
            vals = [r[name] for r in runs if name in r]
            return format(float(np.mean(vals)), fmt) if vals else "-"

        # The spread of the estimates over the mean standard error: 1 when the errors are right.
        est = np.array([r["targets"]["all"]["bias"] for r in runs])
        spread = (
            "-"
            if np.isnan(est).any() or len(runs) < 2
            else format(est.std(ddof=1) / np.mean([r["targets"]["all"]["se"] for r in runs]), ".2f")
        )
        label = {"orvanta": "orvanta", "dask": f"orvanta Dask ({PARTITIONS} partitions)", "grf": "grf 2.6.1"}[lib]
        lines.append(
            f"| {design} | {n:,} | {label} | {len(runs)} | "
            + " | ".join(cells)
            + f" | {spread} | {mean('rows', '.3f')} | {mean('train_oob', '.3f')} | {mean('train_all', '.3f')}"
            f" | {mean('rmse', '.4f')} | {mean('seconds', '.1f')} |"
        )
    text = "\n".join(lines)
    print(text)
    return text


def main(argv):
    if argv and argv[0] == "sizes-table":
        table()
        return 0
    run(argv[1:] if argv and argv[0] == "sizes" else argv)
    return 0


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    sys.exit(main(sys.argv[1:]))
