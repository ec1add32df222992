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

Every kind's default average (``kinds-table``), on bench/kinds.py's designs (10 covariates
uniform on [0,1], 200 trees, one thread per fit):
- wa (above): CausalForest's ate(), the binary treatment's average effect;
- dose: CausalForest(treatment="continuous")'s ate(), the average partial effect, against
  E[xi(x0)] = 1.666603 (T = x2 - 0.5 + N(0,1), slope xi(x0)); grf's causal_forest with the real W;
- arms: MultiArmCausalForest's ate(arm) of arms 1 and 2 against the reference 0, against
  0.666603 and 1 (bench/arms_average.py); grf's multi_arm_causal_forest;
- instrument: InstrumentalForest's ate(), the compliance-weighted effect, against 1.666603
  (compliance moves with x2 only, the effect with x0 only, so the complier average is the
  population average); grf has no such target, so no grf row.

Results are kept per (library, design, n, replication) in bench/results/coverage_sizes.json,
so that runs add up and a replication is never run twice:

  python coverage_study.py sizes DESIGN N REPS [--libs orvanta,dask,grf] [--grf DIR]
  python coverage_study.py sizes-table        # the markdown table of everything kept (wa, uplift)
  python coverage_study.py kinds-table        # every kind's default average (wa, dose, arms, instrument)

REPS is a count (replications 0 to REPS - 1) or a range FIRST:END, so that several processes
can share the replications of one cell; the results file is locked while a process writes it.
Each cell of the table is the mean bias over the mean standard error, +/- its Monte Carlo
standard error (the spread of the biases over the root of the replications, in the same
units), then the share of replications whose 95% interval holds the truth.
"""

from __future__ import annotations

import fcntl
import json
import math
import os
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import grf_peer  # noqa: E402
from arms_average import TRUTH as ARM_TRUTH  # noqa: E402
from kinds import DATA as KIND_DATA  # noqa: E402
from nuisance_study import data  # noqa: E402

TREES = 200
TEST_ROWS = 2000
PARTITIONS = 4
TARGETS = ("all", "treated", "control", "overlap")
Z = 1.959963984540054
RESULTS = os.path.join(HERE, "results", "coverage_sizes.json")
# E[xi(x0)] for x0 uniform on [0, 1]: the dose's and the instrument's truth.
MEAN_XI = 1.0 + float(np.log1p(np.exp(20 * 2 / 3)) - np.log1p(np.exp(-20 / 3))) / 20
# The designs of the other kinds (bench/kinds.py's data), each with its default averages' truths.
KIND_DESIGNS = {
    "dose": ("continuous", {"all": MEAN_XI}),
    "arms": ("arms", {"arm 1": ARM_TRUTH[1.0], "arm 2": ARM_TRUTH[2.0]}),
    "instrument": ("instrument", {"compliance-weighted": MEAN_XI}),
}
# The kinds' default averages in kinds-table order: (design, target) with its label.
DEFAULT_AVERAGES = (
    ("wa", "all", "binary: ate()"),
    ("dose", "all", "dose: ate(), average partial effect"),
    ("arms", "arm 1", "arms: ate(1) against 0"),
    ("arms", "arm 2", "arms: ate(2) against 0"),
    ("instrument", "compliance-weighted", "instrument: ate(), compliance-weighted"),
)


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


def kind_data(design, n, rep):
    d, _ = KIND_DATA[KIND_DESIGNS[design][0]](n, seed=900_000 + rep)
    return d


def run_kind_orvanta(design, n, rep):
    """The default averages of the kind of ``design`` (one thread), against their truths."""
    import orvanta

    d = kind_data(design, n, rep)
    truth = KIND_DESIGNS[design][1]
    start = time.perf_counter()
    common = dict(n_estimators=TREES, random_state=rep, n_jobs=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        if design == "dose":
            est = orvanta.CausalForest(treatment="continuous", **common).fit(d["X"], d["t"], d["y"])
            got = {"all": est.ate()}
        elif design == "arms":
            est = orvanta.MultiArmCausalForest(reference=0.0, **common).fit(d["X"], d["t"], d["y"])
            got = {f"arm {int(a)}": est.ate(a) for a in (1.0, 2.0)}
        else:
            est = orvanta.InstrumentalForest(**common).fit(d["X"], d["t"], d["y"], Z=d["z"])
            got = {"compliance-weighted": est.ate()}
    return {
        "seconds": time.perf_counter() - start,
        "targets": {k: {"bias": a.estimate - truth[k], "se": a.stderr} for k, a in got.items()},
    }


def run_kind_grf(design, n, rep, lib):
    """grf's average effects on the same data: causal_forest with a real W, multi_arm_causal_forest."""
    d = kind_data(design, n, rep)
    truth = KIND_DESIGNS[design][1]
    call = {"dose": "causal_forest(X, Y, W", "arms": "multi_arm_causal_forest(X, Y, as.factor(W)"}[design]
    script = f"""
X <- rd("X"); Y <- rd("y"); W <- rd("t")
start <- clock()
forest <- {call}, num.trees = {TREES}, seed = {rep + 1}, num.threads = 1)
a <- average_treatment_effect(forest)
seconds <- clock() - start
# A forest of one effect gives a named vector; of several, a table with a row per arm.
m <- if (is.data.frame(a)) cbind(a$estimate, a$std.err) else rbind(c(a[["estimate"]], a[["std.err"]]))
wr("ate", t(m)); wr("seconds", seconds)
"""
    names = list(truth)
    out = grf_peer.run(lib, script, {"X": d["X"], "y": d["y"], "t": d["t"]}, {"ate": (len(names), 2), "seconds": (1,)})
    return {
        "seconds": float(out["seconds"][0]),
        "targets": {
            k: {"bias": float(out["ate"][i, 0]) - truth[k], "se": float(out["ate"][i, 1])} for i, k in enumerate(names)
        },
    }


def _normal_cdf(v):
    return 0.5 * (1.0 + np.vectorize(math.erf)(v / math.sqrt(2.0)))


def oracle(design, n, rep):
    """Each default average's estimate and standard error from its scores with the true nuisances
    (E[y | x], E[T | x] or the propensities, the true effects) on the replication's own data.

    The spread of these over the replications against their standard errors is what the same
    replications allow an exact method: a reference for the forest's sd/SE that shares its luck.
    """
    if design == "wa":
        X, t, y, tau, e, truth = data(design, n, rep)
        m = 2.0 * X[:, 2] + e * tau
        scores = {"all": tau + (t - e) / (e * (1 - e)) * (y - m - (t - e) * tau)}
        truths = {"all": truth}
    else:
        d = kind_data(design, n, rep)
        X, t, y = d["X"], d["t"], d["y"]
        truths = KIND_DESIGNS[design][1]
        xi0 = 1.0 + 1.0 / (1.0 + np.exp(-20.0 * (X[:, 0] - 1.0 / 3.0)))
        if design == "dose":
            e = X[:, 2] - 0.5
            m = 2.0 * X[:, 2] + X[:, 3] + xi0 * e
            scores = {"all": xi0 + (t - e) * (y - m - (t - e) * xi0)}
        elif design == "arms":
            score = np.stack([np.zeros(n), X[:, 2] - 0.5, 0.5 - X[:, 2]], axis=1)
            e = np.exp(score) / np.exp(score).sum(axis=1, keepdims=True)
            tau = np.stack([xi0 - 1.0, 2.0 * X[:, 1]], axis=1)
            mu0 = 2.0 * X[:, 2] + X[:, 3]
            scores = {}
            for a in (1, 2):
                mua = mu0 + tau[:, a - 1]
                gain = (t == a) * (y - mua) / e[:, a] - (t == 0) * (y - mu0) / e[:, 0]
                scores[f"arm {a}"] = tau[:, a - 1] + gain
        else:
            # P(T = 1 | Z = z, x) = Phi(1.5 z - 0.75 + c), the hidden v independent of Z and X.
            c = 0.5 * (X[:, 2] - 0.5)
            high, low = _normal_cdf(0.75 + c), _normal_cdf(-0.75 + c)
            comp, t_hat = high - low, 0.5 * (high + low)
            y_hat = X[:, 2] + xi0 * t_hat
            rz = d["z"] - 0.5
            a = xi0 * comp + rz / 0.25 * (y - y_hat - rz * xi0 * comp)
            b = comp + rz / 0.25 * (t - t_hat - rz * comp)
            theta = a.mean() / b.mean()
            se = (a - theta * b).std(ddof=1) / np.sqrt(n) / b.mean()
            return {"compliance-weighted": (theta - truths["compliance-weighted"], float(se))}
    return {k: (float(g.mean() - truths[k]), float(g.std(ddof=1) / np.sqrt(n))) for k, g in scores.items()}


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
            if design in KIND_DESIGNS:
                if lib == "dask" or (lib == "grf" and (design == "instrument" or not grf_lib)):
                    continue
                value = run_kind_grf(design, n, rep, grf_lib) if lib == "grf" else run_kind_orvanta(design, n, rep)
            elif lib == "grf":
                if not grf_lib:
                    continue
                value = run_grf(design, n, rep, grf_lib)
            else:
                value = (run_orvanta if lib == "orvanta" else run_dask)(design, n, rep)
            save(key, value)
            line = " ".join(f"{k} bias {t['bias']:+.4f} se {t['se']:.4f}" for k, t in value["targets"].items())
            print(f"{key}: {line} {value['seconds']:.1f} s", flush=True)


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
        if design in KIND_DESIGNS:
            continue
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


def kinds_table():
    """Every kind's default average per size and library: bias/SE, coverage and sd/SE, each with its Monte Carlo error."""
    kept = load()
    groups = {}
    for key, value in kept.items():
        lib, design, n, rep = key.split()
        if lib != "dask":
            groups.setdefault((design, int(n[2:]), lib), []).append(dict(value, rep=int(rep[4:])))
    lines = [
        "| average | n | library | reps | bias/SE | coverage | sd/SE | sd/SE, true nuisances | s |",
        "|---|---:|---|---:|---|---|---|---|---:|",
    ]
    for design, target, name in DEFAULT_AVERAGES:
        for (d, n, lib), runs in sorted(groups.items(), key=lambda kv: (kv[0][1], kv[0][2] != "orvanta")):
            if d != design:
                continue
            b = np.array([r["targets"][target]["bias"] for r in runs])
            s = np.array([r["targets"][target]["se"] for r in runs])
            label = {"orvanta": "orvanta", "grf": "grf 2.6.1"}[lib]
            if np.isnan(b).any() or len(b) < 2:
                lines.append(f"| {name} | {n:,} | {label} | {len(b)} | - | - | - | - | - |")
                continue
            exact = np.array([oracle(design, n, r["rep"])[target] for r in runs])
            exact_ratio = exact[:, 0].std(ddof=1) / exact[:, 1].mean()
            reps = len(b)
            cover = np.mean(np.abs(b) <= Z * s)
            ratio = b.std(ddof=1) / s.mean()
            # Monte Carlo errors: of the mean bias (in units of the SE), of a share, and of a
            # spread (a normal sample's standard deviation has relative error 1 / sqrt(2 (R - 1))).
            lines.append(
                f"| {name} | {n:,} | {label} | {reps} | {b.mean() / s.mean():+.2f} ± {ratio / np.sqrt(reps):.2f} | "
                f"{cover:.0%} ± {np.sqrt(cover * (1 - cover) / reps):.0%} | "
                f"{ratio:.2f} ± {ratio / np.sqrt(2 * (reps - 1)):.2f} | {exact_ratio:.2f} | "
                f"{np.mean([r['seconds'] for r in runs]):.1f} |"
            )
    text = "\n".join(lines)
    print(text)
    return text


def main(argv):
    if argv and argv[0] == "sizes-table":
        table()
        return 0
    if argv and argv[0] == "kinds-table":
        kinds_table()
        return 0
    run(argv[1:] if argv and argv[0] == "sizes" else argv)
    return 0


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    sys.exit(main(sys.argv[1:]))
