"""orvanta.CausalForest against EconML's CausalForestDML: RMSE of the effect, fit + effect time, peak memory.

Data: the Wager-Athey design with confounding (bench/workload.py), p = 16,
200 trees for every library, default settings otherwise, all cores. Each run
is a fresh process, so peak memory is that library's alone. Then the realistic
confounded uplift case: the average effect against the truth and the fixed
forest's.
"""
import json
import math
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREES = 200
P = 16
WORKLOADS = [(10**4, ["orvanta", "econml"]), (10**5, ["orvanta", "econml"]), (10**6, ["orvanta"])]
NOTES = [
    "orvanta: CausalForest(n_estimators=200, random_state=0), nuisance forests included; effect on the training rows",
    "econml: CausalForestDML(n_estimators=200, discrete_treatment=True, random_state=0, n_jobs=-1), "
    "its default nuisance models and inference; effect on the training rows",
    "grf 2.6.1 causal_forest (R, cannot run here): figures quoted from the issue, measured on this machine kind",
]
# Quoted, not measured here: grf 2.6.1, 200 trees, default settings, p = 16.
GRF_QUOTED = {10**4: {"rmse": 0.149}, 10**5: {"rmse": 0.090, "fit": 100.0, "predict": 7.2}}


def fit_effect(lib, X, t, y):
    """Returns (fit seconds, effect seconds, effects)."""
    import numpy as np
    if lib == "orvanta":
        import orvanta
        model = orvanta.CausalForest(n_estimators=TREES, random_state=0)
        s = time.perf_counter()
        model.fit(X, t, y)
        f = time.perf_counter()
        eff = model.effect(X)
    elif lib == "econml":
        from econml.dml import CausalForestDML
        model = CausalForestDML(n_estimators=TREES, discrete_treatment=True, random_state=0, n_jobs=-1)
        s = time.perf_counter()
        model.fit(y, t.astype(int), X=X)
        f = time.perf_counter()
        eff = np.asarray(model.effect(X)).ravel()
    else:
        raise ValueError(lib)
    return f - s, time.perf_counter() - f, eff


def one(lib, n):
    sys.path.insert(0, HERE)
    import numpy as np
    from workload import make
    X, t, y, tau = make(n, P)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    fit_s, eff_s, eff = fit_effect(lib, X, t, y)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    rmse = float(np.sqrt(np.mean((np.asarray(eff) - tau) ** 2)))
    print(json.dumps({"fit": fit_s, "effect": eff_s, "peak_mib": peak / 1024,
                      "extra_mib": (peak - base) / 1024, "rmse": rmse}))


def uplift():
    """Average effect on the uplift data: truth, orvanta.CausalForest, the fixed forest."""
    sys.path.insert(0, HERE)
    import numpy as np
    import _orvanta
    import orvanta
    from uplift_data import make_uplift
    X, t, y, tau, names = make_uplift()
    est = orvanta.CausalForest(n_estimators=500, random_state=0).fit(X, t, y)
    fixed = _orvanta.create_model(np.ascontiguousarray(X, dtype=np.float64), t.astype(np.float64),
                                  y.astype(np.float64), feature_names=list(names))
    print(json.dumps({
        "n": len(y), "p": X.shape[1], "truth": float(np.mean(tau)),
        "orvanta": float(np.mean(est.effect(X))),
        "fixed": float(np.mean(fixed.estimate_effects(X).predictions)),
        "naive": float(y[t == 1].mean() - y[t == 0].mean()),
    }))


def run(args, timeout):
    cmd = [sys.executable, __file__] + args
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"over {timeout:.0f} s"}
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1][:100]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    budget = float(os.environ.get("ORVANTA_BENCH_TIMEOUT", "900"))
    print(__doc__.strip().splitlines()[0])
    for note in NOTES:
        print(f"  note: {note}")
    print(f"  {len(os.sched_getaffinity(0))} processors; one fresh process per cell; timeout {budget:.0f} s\n")
    print(f"{'n':>8} {'library':<16} {'fit s':>8} {'effect s':>9} {'total s':>8} {'peak MiB':>9} "
          f"{'rmse':>6} {'vs ours':>8}")
    results = []
    ours_total = {}
    for n, libs in WORKLOADS:
        for lib in libs:
            r = run(["--one", lib, str(n)], budget)
            r.update(library=lib, n=n, p=P, trees=TREES)
            results.append(r)
            if "error" in r:
                print(f"{n:>8} {lib:<16} {r['error']}", flush=True)
                continue
            total = r["fit"] + r["effect"]
            if lib == "orvanta":
                ours_total[n] = total
            r["ratio"] = total / ours_total[n] if n in ours_total else float("nan")
            print(f"{n:>8} {lib:<16} {r['fit']:>8.2f} {r['effect']:>9.2f} {total:>8.2f} {r['peak_mib']:>9.1f} "
                  f"{r['rmse']:>6.3f} {r['ratio']:>7.1f}x", flush=True)
        if n in GRF_QUOTED:
            q = GRF_QUOTED[n]
            if "fit" in q:
                total = q["fit"] + q["predict"]
                ratio = total / ours_total[n] if n in ours_total else float("nan")
                print(f"{n:>8} {'grf (quoted)':<16} {q['fit']:>8.1f} {q['predict']:>9.1f} {total:>8.1f} "
                      f"{'-':>9} {q['rmse']:>6.3f} {ratio:>7.1f}x")
            else:
                print(f"{n:>8} {'grf (quoted)':<16} {'-':>8} {'-':>9} {'-':>8} {'-':>9} {q['rmse']:>6.3f} {'-':>8}")
    sizes = sorted(ours_total)
    if len(sizes) >= 2:
        lo, hi = sizes[0], sizes[-1]
        slope = math.log(ours_total[hi] / ours_total[lo]) / math.log(hi / lo)
        print(f"\norvanta time from n={lo} to n={hi}: x{ours_total[hi] / ours_total[lo]:.1f} "
              f"(grows as n^{slope:.2f})")
    u = run(["--uplift"], budget)
    results.append({"uplift": u})
    if "error" in u:
        print(f"\nuplift case: {u['error']}")
    else:
        def off(v):
            return f"{100 * (v - u['truth']) / u['truth']:+.0f}%"
        print(f"\nuplift case ({u['n']} rows, {u['p']} features): true average effect {u['truth']:.2f}; "
              f"orvanta.CausalForest {u['orvanta']:.2f} ({off(u['orvanta'])}); "
              f"fixed forest {u['fixed']:.2f} ({off(u['fixed'])}); "
              f"difference in means {u['naive']:.2f} ({off(u['naive'])})")
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "causal_forest.json"), "w") as f:
        json.dump(results, f, indent=2)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        one(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 2 and sys.argv[1] == "--uplift":
        uplift()
    else:
        main()
