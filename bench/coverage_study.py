"""Coverage study of orvanta's intervals and checks, beside EconML's CausalForestDML on the same data.

(Not named coverage.py: that name would shadow the coverage package, which numba imports under EconML.)

Design (Wager and Athey, with confounding): X uniform on [0,1]^p,
tau(x) = xi(x1) xi(x2), xi(u) = 1 + 1/(1 + exp(-20(u - 1/3))), e(x) = 0.25 + 0.5 x3,
y = 2 x3 - 1 + T tau(x) + N(0, 1) (bench/workload.py).

Per replication: per-row 95% interval coverage on fresh test rows (and on the
training rows, out of bag and from every tree), the average
effect's 95% interval against the population average effect, and, on data with
no effect at all, the placebo refutation's p-value and the calibration test's
differential p-value (both should be roughly uniform, rejecting at about 5%).

Size from the environment (defaults are the full study):
  ORVANTA_COVERAGE_REPS=50  ORVANTA_COVERAGE_N=4000  ORVANTA_COVERAGE_TREES=1000
  ORVANTA_COVERAGE_P=10  ORVANTA_COVERAGE_TEST=1000
  ORVANTA_COVERAGE_NULL_TREES=100 (trees of the zero-effect fits and their placebo refits)
  ORVANTA_COVERAGE_PLACEBO=9 (placebo refits per replication; p-values in steps of 0.1)
  ORVANTA_COVERAGE_ECONML=1 (0 skips the comparator)
  ORVANTA_COVERAGE_ECONML_REPS=<REPS> (run the comparator on the first k replications only)
  ORVANTA_COVERAGE_ORVANTA=1 (0 runs only the comparator, e.g. to fill its cache ahead)
  --grf DIR or ORVANTA_GRF=DIR adds grf 2.6.1's causal_forest (R) beside, on every replication
Results are stored per replication and size in bench/results/coverage_econml_cache.json;
the comparator's are reused (about a minute per fit here), orvanta's only with
ORVANTA_COVERAGE_CACHE=all.
Quick run: ORVANTA_COVERAGE_REPS=5 ORVANTA_COVERAGE_TREES=200 ORVANTA_COVERAGE_PLACEBO=9

The average effects of every target at 10^4 to 2 x 10^5 rows, grf and Dask beside:
``coverage_study.py sizes DESIGN N REPS [--libs orvanta,dask,grf] [--grf DIR]`` and
``coverage_study.py sizes-table`` (bench/coverage_sizes.py); every kind's default average (designs
dose, arms, instrument beside wa) with ``coverage_study.py kinds-table``.
"""

from __future__ import annotations

import datetime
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
from workload import make  # noqa: E402  (the shared benchmark design)


def _env(name: str, default: int) -> int:
    return int(os.environ.get(f"ORVANTA_COVERAGE_{name}", default))


REPS = _env("REPS", 50)
N = _env("N", 4000)
P = _env("P", 10)
TREES = _env("TREES", 1000)
N_TEST = _env("TEST", 1000)
NULL_TREES = _env("NULL_TREES", 100)
PLACEBO = _env("PLACEBO", 9)
ECONML = _env("ECONML", 1) == 1
ECONML_REPS = _env("ECONML_REPS", REPS) if ECONML else 0
ORVANTA = _env("ORVANTA", 1) == 1
CACHE = os.path.join(HERE, "results", "coverage_econml_cache.json")
# What to take from the cache: "econml" (default: the comparator does not change
# with our code), "all" (also orvanta's results, to assemble a table from runs
# made in parallel with the same code) or "none".
CACHED = os.environ.get("ORVANTA_COVERAGE_CACHE", "econml")


def cached(lib, rep, run, *args):
    extra = f" null_trees={NULL_TREES} placebo={PLACEBO}" if lib == "null" else ""
    key = ("" if lib == "econml" else f"{lib} ") + f"n={N} p={P} trees={TREES} test={N_TEST}{extra} rep={rep}"
    use = CACHED == "all" or CACHED == lib
    cache = {}
    if os.path.exists(CACHE):
        with open(CACHE) as f:
            cache = json.load(f)
    if key in cache and use:
        return cache[key]
    cache[key] = run(rep, *args)
    # Re-read before writing so that two runs filling the cache keep each other's entries.
    if os.path.exists(CACHE):
        with open(CACHE) as f:
            cache = {**json.load(f), key: cache[key]}
    os.makedirs(os.path.dirname(CACHE), exist_ok=True)
    with open(CACHE + ".tmp", "w") as f:
        json.dump(cache, f)
    os.replace(CACHE + ".tmp", CACHE)
    return cache[key]


def true_ate() -> float:
    # x1 and x2 are independent, so E[tau] = E[xi(U)]^2, and the logistic integrates in closed form.
    mean_xi = 1.0 + (math.log1p(math.exp(40.0 / 3.0)) - math.log1p(math.exp(-20.0 / 3.0))) / 20.0
    return mean_xi**2


def run_orvanta(rep, X, t, y, X_test, tau_test, ate, tau_train):
    import orvanta

    start = time.perf_counter()
    est = orvanta.CausalForest(n_estimators=TREES, random_state=rep).fit(X, t, y)
    lo, hi = est.effect_interval(X_test)
    seconds = time.perf_counter() - start
    # The training rows' intervals both ways: out of bag, and from every tree (the row's own included).
    oob_lo, oob_hi = est.effect_interval()
    all_lo, all_hi = est.effect_interval(X)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        a = est.ate()
    a_lo, a_hi = a.ci()
    return {
        "row_coverage": float(np.mean((lo <= tau_test) & (tau_test <= hi))),
        "row_width": float(np.mean(hi - lo)),
        "rmse": float(np.sqrt(np.mean((est.effect(X_test) - tau_test) ** 2))),
        "ate": a.estimate,
        "ate_stderr": a.stderr,
        "ate_covered": bool(a_lo <= ate <= a_hi),
        "train_coverage_oob": float(np.nanmean((oob_lo <= tau_train) & (tau_train <= oob_hi))),
        "train_coverage_all": float(np.mean((all_lo <= tau_train) & (tau_train <= all_hi))),
        "seconds": seconds,
    }


def run_econml(rep, X, t, y, X_test, tau_test, ate):
    from econml.dml import CausalForestDML
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    start = time.perf_counter()
    est = CausalForestDML(
        model_y=RandomForestRegressor(n_estimators=100, min_samples_leaf=5, random_state=rep),
        model_t=RandomForestClassifier(n_estimators=100, min_samples_leaf=5, random_state=rep),
        discrete_treatment=True,
        n_estimators=TREES,
        min_samples_leaf=5,
        random_state=rep,
        n_jobs=-1,
    )
    est.fit(y, t, X=X)
    lo, hi = est.effect_interval(X_test, alpha=0.05)
    a_lo, a_hi = est.ate_interval(X, alpha=0.05)
    point = float(est.ate(X))
    return {
        "row_coverage": float(np.mean((lo <= tau_test) & (tau_test <= hi))),
        "row_width": float(np.mean(hi - lo)),
        "rmse": float(np.sqrt(np.mean((est.effect(X_test) - tau_test) ** 2))),
        "ate": point,
        "ate_stderr": float((a_hi - a_lo) / (2 * 1.959964)),
        "ate_covered": bool(a_lo <= ate <= a_hi),
        "seconds": time.perf_counter() - start,
    }


def run_grf(lib, rep, X, t, y, X_test, tau_test, ate, tau_train):
    """grf 2.6.1's causal_forest on the same rows: its per-row intervals (new rows, and the
    training rows out of bag) and its doubly robust average effect."""
    start = time.perf_counter()
    script = f"""
X <- rd("X"); Y <- rd("y"); W <- rd("t"); Xt <- rd("Xt")
forest <- causal_forest(X, Y, W, num.trees = {TREES}, seed = {rep + 1})
p <- predict(forest, Xt, estimate.variance = TRUE)
o <- predict(forest, estimate.variance = TRUE)
a <- average_treatment_effect(forest)
wr("test", c(p$predictions, p$variance.estimates)); wr("train", c(o$predictions, o$variance.estimates))
wr("ate", c(a[["estimate"]], a[["std.err"]]))
"""
    out = grf_peer.run(
        lib,
        script,
        {"X": X, "y": y, "t": t, "Xt": X_test},
        {"test": (2, len(X_test)), "train": (2, len(X)), "ate": (2,)},
    )
    z = 1.959963984540054
    est, se = out["test"][0], np.sqrt(out["test"][1])
    oob, oob_se = out["train"][0], np.sqrt(out["train"][1])
    point, stderr = (float(v) for v in out["ate"])
    return {
        "row_coverage": float(np.mean(np.abs(est - tau_test) <= z * se)),
        "row_width": float(np.mean(2 * z * se)),
        "rmse": float(np.sqrt(np.mean((est - tau_test) ** 2))),
        "ate": point,
        "ate_stderr": stderr,
        "ate_covered": bool(abs(point - ate) <= z * stderr),
        "train_coverage_oob": float(np.mean(np.abs(oob - tau_train) <= z * oob_se)),
        "seconds": time.perf_counter() - start,
    }


def run_null(rep, X, t, y):
    import orvanta

    est = orvanta.CausalForest(n_estimators=NULL_TREES, random_state=10_000 + rep).fit(X, t, y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        cal = est.calibration_test()
        placebo = est.refute("placebo", n_simulations=PLACEBO, random_state=rep)
    return {"calibration_pvalue": cal.differential_pvalue, "placebo_pvalue": placebo.pvalue}


def summarise(rows):
    keys = rows[0].keys()
    return {k: float(np.mean([r[k] for r in rows])) for k in keys}


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] in ("sizes", "sizes-table", "kinds-table"):
        import coverage_sizes

        warnings.simplefilter("ignore")
        coverage_sizes.main(sys.argv[1:])
        return
    ate = true_ate()
    grf_lib = grf_peer.location(grf_peer.option(sys.argv))
    libs = (["orvanta"] if ORVANTA else []) + (["econml"] if ECONML_REPS > 0 else []) + (["grf"] if grf_lib else [])
    results = {lib: [] for lib in libs}
    null = []
    for rep in range(REPS):
        X, t, y, tau_train = make(N, P, seed=rep)
        X_test, _, _, tau_test = make(N_TEST, P, seed=500_000 + rep)
        if ORVANTA:
            results["orvanta"].append(cached("orvanta", rep, run_orvanta, X, t, y, X_test, tau_test, ate, tau_train))
            # The same design with the effect removed: every true effect is zero.
            Xn, tn, yn, taun = make(N, P, seed=1_000_000 + rep)
            null.append(cached("null", rep, run_null, Xn, tn, yn - taun * tn))
        if rep < ECONML_REPS:
            results["econml"].append(cached("econml", rep, run_econml, X, t, y, X_test, tau_test, ate))
        if grf_lib:
            results["grf"].append(run_grf(grf_lib, rep, X, t, y, X_test, tau_test, ate, tau_train))
        line = "  ".join(
            f"{lib}: rows {results[lib][-1]['row_coverage']:.3f} ate {results[lib][-1]['ate_covered']}"
            for lib in libs
            if len(results[lib]) == rep + 1
        )
        if null and len(null) == rep + 1:
            line += (
                f"  null: placebo p {null[-1]['placebo_pvalue']:.3f} calibration p {null[-1]['calibration_pvalue']:.3f}"
            )
        print(f"rep {rep + 1}/{REPS}  {line}", flush=True)
    if not ORVANTA:
        return

    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    lines = [
        f"coverage study, {stamp}: Wager-Athey design with confounding, n={N}, p={P}, {REPS} replications, "
        f"{TREES} trees, {N_TEST} test rows; true ATE {ate:.4f}"
        + (f"; EconML on the first {ECONML_REPS}" if ECONML and ECONML_REPS < REPS else ""),
        f"{'library':<10}{'row cov':>9}{'row width':>11}{'RMSE':>8}{'ATE cov':>9}{'ATE bias':>10}"
        f"{'mean se':>9}{'sd est':>8}{'s/fit':>8}",
    ]
    for lib in libs:
        s = summarise(results[lib])
        sd = float(np.std([r["ate"] for r in results[lib]], ddof=1)) if len(results[lib]) > 1 else math.nan
        lines.append(
            f"{lib:<10}{s['row_coverage']:>9.3f}{s['row_width']:>11.3f}{s['rmse']:>8.3f}"
            f"{s['ate_covered']:>9.3f}{s['ate'] - ate:>10.4f}{s['ate_stderr']:>9.4f}{sd:>8.4f}"
            f"{s['seconds']:>8.1f}"
        )
    train = [r for r in results["orvanta"] if "train_coverage_oob" in r]
    if train:
        lines.append(
            f"orvanta, the training rows' 95% intervals: out of bag (effect_interval()) "
            f"{np.mean([r['train_coverage_oob'] for r in train]):.3f}, every tree (effect_interval(X_train)) "
            f"{np.mean([r['train_coverage_all'] for r in train]):.3f}"
        )
    if results.get("grf"):
        lines.append(
            f"grf, the training rows' 95% intervals out of bag (predict() without newdata): "
            f"{np.mean([r['train_coverage_oob'] for r in results['grf']]):.3f}"
        )
    cal = np.array([r["calibration_pvalue"] for r in null])
    plc = np.array([r["placebo_pvalue"] for r in null])
    lines += [
        f"zero effect ({NULL_TREES} trees, {PLACEBO} placebo refits per replication; orvanta only):",
        f"  placebo p-values: mean {plc.mean():.3f} (uniform: 0.5), share <= 0.05 {np.mean(plc <= 0.05):.3f}, "
        f"share <= 0.10 {np.mean(plc <= 0.10):.3f}",
        f"  calibration differential: rejection rate at 0.05 {np.mean(cal < 0.05):.3f}, "
        f"at 0.10 {np.mean(cal < 0.10):.3f}, mean p {cal.mean():.3f}",
    ]
    text = "\n".join(lines)
    print(text)
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "coverage.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(HERE, "results", "coverage.json"), "w") as f:
        json.dump(
            {
                "settings": {
                    "reps": REPS,
                    "econml_reps": ECONML_REPS,
                    "n": N,
                    "p": P,
                    "trees": TREES,
                    "test": N_TEST,
                    "null_trees": NULL_TREES,
                    "placebo": PLACEBO,
                },
                "true_ate": ate,
                "runs": results,
                "null": null,
            },
            f,
            indent=1,
        )


if __name__ == "__main__":
    sys.exit(main())
