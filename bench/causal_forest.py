"""orvanta.CausalForest against EconML's CausalForestDML and grf's causal_forest: RMSE of the effect, fit + effect time, peak memory.

Data: the Wager-Athey design with confounding (bench/workload.py), p = 16,
200 trees for every library, default settings otherwise, all cores. Each run
is a fresh process, so peak memory is that library's alone. grf 2.6.1 (R)
runs when found at --grf DIR or $ORVANTA_GRF (see bench/grf_peer.py), its
rows are skipped otherwise; its times are taken inside R. Then the realistic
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
sys.path.insert(0, HERE)
import grf_peer  # noqa: E402

TREES = 200
P = 16
WORKLOADS = [(10**4, ["orvanta", "econml"]), (10**5, ["orvanta", "econml"]), (10**6, ["orvanta"])]
NOTES = [
    "orvanta: CausalForest(n_estimators=200, random_state=0), nuisance forests included; effect on the training rows",
    "econml: CausalForestDML(n_estimators=200, discrete_treatment=True, random_state=0, n_jobs=-1), "
    "its default nuisance models and inference; effect on the training rows",
    "grf 2.6.1 causal_forest(X, Y, W, num.trees=200, seed=1), default settings and threads; effect on the "
    "training rows (predict with newdata); time inside R, without R's start and the data transfer",
]
GRF_SIZES = (10**4, 10**5)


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
    cpu0 = _cpu_seconds()
    fit_s, eff_s, eff = fit_effect(lib, X, t, y)
    cpu = _cpu_seconds() - cpu0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    rmse = float(np.sqrt(np.mean((np.asarray(eff) - tau) ** 2)))
    print(
        json.dumps(
            {
                "fit": fit_s,
                "effect": eff_s,
                "cpu": cpu,
                "peak_mib": peak / 1024,
                "extra_mib": (peak - base) / 1024,
                "rmse": rmse,
            }
        )
    )


def _cpu_seconds():
    # Processor time of this process's threads and of its finished child
    # processes: on a shared machine wall time also counts waiting for a core.
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        r = resource.getrusage(who)
        total += r.ru_utime + r.ru_stime
    return total


def uplift():
    """Average effect on the uplift data: truth, orvanta.CausalForest, the fixed forest."""
    sys.path.insert(0, HERE)
    import numpy as np
    from uplift_data import make_uplift

    import _orvanta
    import orvanta

    X, t, y, tau, names = make_uplift()
    est = orvanta.CausalForest(n_estimators=500, random_state=0).fit(X, t, y)
    fixed = _orvanta.create_model(
        np.ascontiguousarray(X, dtype=np.float64), t.astype(np.float64), y.astype(np.float64), feature_names=list(names)
    )
    print(
        json.dumps(
            {
                "n": len(y),
                "p": X.shape[1],
                "truth": float(np.mean(tau)),
                "orvanta": float(np.mean(est.effect(X))),
                "fixed": float(np.mean(fixed.estimate_effects(X).predictions)),
                "naive": float(y[t == 1].mean() - y[t == 0].mean()),
            }
        )
    )


def run(args, timeout):
    cmd = [sys.executable, __file__] + args
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"over {timeout:.0f} s"}
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1][:100]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def grf_cell(lib, n, timeout):
    """grf's row at size n on the same data, or an error row."""
    import numpy as np
    from workload import make

    X, t, y, tau = make(n, P)
    try:
        fit_s, eff_s, eff = grf_peer.fit_effect(
            lib, "causal_forest(X, Y, W, {common})", {"X": X, "t": t, "y": y}, 1, TREES, timeout=timeout
        )
    except Exception as exc:  # a failed or timed-out peer run is reported, not fatal
        return {"error": str(exc)[:100]}
    return {"fit": fit_s, "effect": eff_s, "rmse": float(np.sqrt(np.mean((eff - tau) ** 2)))}


def main(grf_lib=None):
    # Ours may take long on a loaded machine; a peer's cell stops earlier and
    # is then reported as a lower bound.
    budget = float(os.environ.get("ORVANTA_BENCH_TIMEOUT", "2400"))
    peer_budget = float(os.environ.get("ORVANTA_BENCH_PEER_TIMEOUT", "900"))
    print(__doc__.strip().splitlines()[0])
    for note in NOTES:
        print(f"  note: {note}")
    if grf_lib is None:
        print(f"  grf not found (give --grf DIR or ${grf_peer.ENV}): its rows are skipped")
    print(
        f"  {len(os.sched_getaffinity(0))} processors; one fresh process per cell; timeout {budget:.0f} s "
        f"(peers {peer_budget:.0f} s); load average before: {os.getloadavg()[0]:.1f}"
    )
    print("  times are wall seconds; cpu s is processor time (for EconML it misses worker processes still alive)\n")
    print(
        f"{'n':>8} {'library':<16} {'fit s':>8} {'effect s':>9} {'total s':>8} {'cpu s':>8} {'peak MiB':>9} "
        f"{'rmse':>6} {'vs ours':>8}"
    )
    results = []
    ours_total = {}
    for n, libs in WORKLOADS:
        for lib in libs:
            limit = budget if lib == "orvanta" else peer_budget
            r = run(["--one", lib, str(n)], limit)
            r.update(library=lib, n=n, p=P, trees=TREES)
            results.append(r)
            if "error" in r:
                bound = f" (>= {limit / ours_total[n]:.1f}x ours)" if n in ours_total else ""
                print(f"{n:>8} {lib:<16} {r['error']}{bound}", flush=True)
                continue
            total = r["fit"] + r["effect"]
            if lib == "orvanta":
                ours_total[n] = total
            r["ratio"] = total / ours_total[n] if n in ours_total else float("nan")
            print(
                f"{n:>8} {lib:<16} {r['fit']:>8.2f} {r['effect']:>9.2f} {total:>8.2f} {r['cpu']:>8.1f} {r['peak_mib']:>9.1f} "
                f"{r['rmse']:>6.3f} {r['ratio']:>7.1f}x",
                flush=True,
            )
        if n in GRF_SIZES and grf_lib is not None:
            r = grf_cell(grf_lib, n, peer_budget)
            r.update(library="grf", n=n, p=P, trees=TREES)
            results.append(r)
            if "error" in r:
                print(f"{n:>8} {'grf':<16} {r['error']}", flush=True)
                continue
            total = r["fit"] + r["effect"]
            r["ratio"] = total / ours_total[n] if n in ours_total else float("nan")
            print(
                f"{n:>8} {'grf':<16} {r['fit']:>8.2f} {r['effect']:>9.2f} {total:>8.2f} {'-':>8} {'-':>9} "
                f"{r['rmse']:>6.3f} {r['ratio']:>7.1f}x",
                flush=True,
            )
    sizes = sorted(ours_total)
    if len(sizes) >= 2:
        lo, hi = sizes[0], sizes[-1]
        slope = math.log(ours_total[hi] / ours_total[lo]) / math.log(hi / lo)
        print(f"\norvanta time from n={lo} to n={hi}: x{ours_total[hi] / ours_total[lo]:.1f} (grows as n^{slope:.2f})")
    print(f"load average after: {os.getloadavg()[0]:.1f}")
    u = run(["--uplift"], budget)
    results.append({"uplift": u})
    if "error" in u:
        print(f"\nuplift case: {u['error']}")
    else:

        def off(v):
            return f"{100 * (v - u['truth']) / u['truth']:+.0f}%"

        print(
            f"\nuplift case ({u['n']} rows, {u['p']} features): true average effect {u['truth']:.2f}; "
            f"orvanta.CausalForest {u['orvanta']:.2f} ({off(u['orvanta'])}); "
            f"fixed forest {u['fixed']:.2f} ({off(u['fixed'])}); "
            f"difference in means {u['naive']:.2f} ({off(u['naive'])})"
        )
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "causal_forest.json"), "w") as f:
        json.dump(results, f, indent=2)


if __name__ == "__main__":
    grf_lib = grf_peer.location(grf_peer.option(sys.argv))
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        one(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 2 and sys.argv[1] == "--uplift":
        uplift()
    else:
        main(grf_lib)
