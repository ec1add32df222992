"""orvanta.CausalSurvivalForest against grf's causal_survival_forest: RMSE of the RMST effects, fit + effect
time at the same threads, and the coverage of the average effect's interval over replications.

Data: five uniform covariates; the treatment is more likely at high x0
(propensity 0.25 + 0.5 x0: confounded); event times are exponential with
rate exp(x0 - 0.5), cut to 0.4 of it by treatment where x1 > 0.5 and
unchanged elsewhere; censoring is uniform on (0, 3); horizon 1. The RMST
effect up to the horizon has a closed form per row. 200 trees for both,
default settings otherwise, effects out of bag on the training rows. grf
2.6.1 (R) runs when found at --grf DIR or $ORVANTA_GRF (bench/grf_peer.py),
its rows are skipped otherwise; its times are taken inside R. grf is given
failure.times, the grid of at most 200 times below the horizon on which
orvanta evaluates its nuisance curves: with its default (every distinct
event time) it cannot fit 5 x 10^4 rows here.
"""

import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import grf_peer  # noqa: E402

TREES = 200
P = 5
HORIZON = 1.0
THREADS = 2
SIZES = (5_000, 50_000)
COVERAGE_ROWS, COVERAGE_RUNS = 2_000, 100


def design(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, P))
    W = (rng.uniform(size=n) < 0.25 + 0.5 * X[:, 0]).astype(float)
    base = np.exp(X[:, 0] - 0.5)
    ratio = np.where(X[:, 1] > 0.5, 0.4, 1.0)
    t = rng.exponential(1.0 / (base * np.where(W == 1, ratio, 1.0)))
    c = rng.uniform(0, 3, size=n)
    time_, event = np.minimum(t, c), (t <= c).astype(float)

    def rmst(rate):
        return (1 - np.exp(-rate * HORIZON)) / rate

    return X, W, time_, event, rmst(ratio * base) - rmst(base)


def orvanta_run(n, seed):
    import orvanta

    X, W, t, d, truth = design(n, seed)
    s = time.perf_counter()
    est = orvanta.CausalSurvivalForest(TREES, horizon=HORIZON, random_state=0, n_jobs=THREADS).fit(X, W, t, d)
    tau = est.effect_oob()
    elapsed = time.perf_counter() - s
    ate = est.ate()
    return {
        "seconds": elapsed,
        "rmse": float(np.sqrt(np.mean((tau - truth) ** 2))),
        "ate": ate.estimate,
        "stderr": ate.stderr,
        "truth": float(truth.mean()),
    }


GRF_SCRIPT = r"""
X <- rd("X"); W <- rd("W"); Y <- rd("Y"); D <- rd("D"); grid <- rd("grid")
s <- clock()
cs <- causal_survival_forest(X, Y, W, D, horizon = %(h)s, target = "RMST", num.trees = %(trees)d,
                             failure.times = grid, num.threads = %(threads)d, seed = 1)
tau <- predict(cs)$predictions
f <- clock()
a <- average_treatment_effect(cs)
wr("tau", tau); wr("seconds", f - s); wr("ate", a)
"""


def grf_run(lib, n, seed):
    from orvanta._survival import time_grid

    X, W, t, d, truth = design(n, seed)
    # grf's curves on every distinct event time need n x n matrices (at 5 x 10^4 rows it stops):
    # it is given the grid of times our nuisance curves use, as its failure.times.
    grid = time_grid(t, HORIZON)[1:]
    out = grf_peer.run(
        lib,
        GRF_SCRIPT % {"h": repr(HORIZON), "trees": TREES, "threads": THREADS},
        {"X": X, "W": W, "Y": t, "D": d, "grid": grid},
        {"tau": (n,), "seconds": (1,), "ate": (2,)},
        timeout=7200,
    )
    return {
        "seconds": float(out["seconds"][0]),
        "rmse": float(np.sqrt(np.mean((out["tau"] - truth) ** 2))),
        "ate": float(out["ate"][0]),
        "stderr": float(out["ate"][1]),
        "truth": float(truth.mean()),
    }


def main(argv):
    lib = grf_peer.location(grf_peer.option(argv))
    if "--one" in argv:  # a fresh process per run: python survival.py --one n seed
        i = argv.index("--one")
        print(json.dumps(orvanta_run(int(argv[i + 1]), int(argv[i + 2]))))
        return
    sizes = [int(a) for a in argv[1:]] or list(SIZES)
    print(
        f"Causal survival forest, RMST up to {HORIZON}, {TREES} trees, {THREADS} threads each, "
        "effects out of bag on the training rows"
    )
    print("| rows | library | fit + effect, s | RMSE of the effects | ATE (truth) | time against orvanta |")
    print("|---|---|---|---|---|---|")
    for n in sizes:
        ours = json.loads(
            subprocess.run(
                [sys.executable, __file__, "--one", str(n), "0"], capture_output=True, text=True, check=True
            ).stdout
        )
        rows = [("orvanta", ours)]
        if lib:
            rows.append((f"grf {grf_peer.version(lib)} causal_survival_forest", grf_run(lib, n, 0)))
        for name, r in rows:
            print(
                f"| {n:,} | {name} | {r['seconds']:.2f} | {r['rmse']:.4f} | {r['ate']:.4f} ({r['truth']:.4f}) | "
                f"{r['seconds'] / ours['seconds']:.1f}x |",
                flush=True,
            )
    if not lib:
        print("(grf not found: pass --grf DIR or set ORVANTA_GRF to compare)")
    covered = 0
    for seed in range(COVERAGE_RUNS):
        r = orvanta_run(COVERAGE_ROWS, 1000 + seed)
        covered += abs(r["ate"] - r["truth"]) <= 1.959964 * r["stderr"]
    print(
        f"ATE 95% interval coverage of the sample's mean RMST effect, {COVERAGE_RUNS} replications of "
        f"{COVERAGE_ROWS:,} rows: {covered / COVERAGE_RUNS:.0%}"
    )


if __name__ == "__main__":
    main(sys.argv)
