"""Side-by-side benchmark against the libraries users would pick instead.

Every library runs on the same data in a fresh process of its own, so that
one library's memory does not hide another's. Settings are matched: 10 trees,
depth 5, at least 5 rows per leaf, sqrt(p) candidate features, honest
splitting where the library has it, all cores.
"""

import json
import math
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LIBS = ["orvanta", "econml", "causalml", "sklearn"]
NOTES = {
    "econml": "econml.grf.CausalForest: subforest_size=2 so that 10 trees are accepted (the default 4 needs a multiple of 4); inference=False",
    "causalml": "causalml CausalRandomForestRegressor with its default criterion; treatment passed as integers",
    "sklearn": "scikit-learn RandomForestRegressor on [X, t]; effect = f(X, 1) - f(X, 0)",
}


def fit_predict(lib, X, t, y):
    """Returns (fit seconds, predict seconds, effects)."""
    import numpy as np

    p = X.shape[1]
    m = max(1, int(math.sqrt(p)))
    if lib == "orvanta":
        import _orvanta

        s = time.perf_counter()
        model = _orvanta.create_model(X, t, y)
        f = time.perf_counter()
        eff = model.estimate_effects(X).predictions
    elif lib == "econml":
        from econml.grf import CausalForest

        model = CausalForest(
            n_estimators=10,
            subforest_size=2,
            max_depth=5,
            min_samples_leaf=5,
            max_features=m,
            honest=True,
            inference=False,
            n_jobs=-1,
        )
        s = time.perf_counter()
        model.fit(X, t, y)
        f = time.perf_counter()
        eff = model.predict(X).ravel()
    elif lib == "causalml":
        from causalml.inference.tree import CausalRandomForestRegressor

        model = CausalRandomForestRegressor(n_estimators=10, max_depth=5, min_samples_leaf=5, max_features=m, n_jobs=-1)
        s = time.perf_counter()
        model.fit(X, t.astype(int), y)
        f = time.perf_counter()
        eff = np.asarray(model.predict(X)).ravel()
    elif lib == "sklearn":
        from sklearn.ensemble import RandomForestRegressor

        model = RandomForestRegressor(n_estimators=10, max_depth=5, min_samples_leaf=5, max_features="sqrt", n_jobs=-1)
        s = time.perf_counter()
        model.fit(np.column_stack([X, t]), y)
        f = time.perf_counter()
        ones = np.column_stack([X, np.ones(len(X))])
        zeros = np.column_stack([X, np.zeros(len(X))])
        eff = model.predict(ones) - model.predict(zeros)
    else:
        raise ValueError(lib)
    e = time.perf_counter()
    return f - s, e - f, eff


def one(lib, n, p):
    sys.path.insert(0, HERE)
    import numpy as np
    from workload import make

    X, t, y, tau = make(n, p)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    fit_s, pred_s, eff = fit_predict(lib, X, t, y)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    rmse = float(np.sqrt(np.mean((np.asarray(eff) - tau) ** 2)))
    print(
        json.dumps(
            {"fit": fit_s, "predict": pred_s, "peak_mib": peak / 1024, "extra_mib": (peak - base) / 1024, "rmse": rmse}
        )
    )


def run(lib, n, p, timeout, repeats=3):
    """The fastest of `repeats` fresh processes (fit plus predict)."""
    best = None
    for _ in range(repeats):
        cmd = [sys.executable, __file__, "--one", lib, str(n), str(p)]
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return {"error": f"over {timeout} s"}
        if out.returncode != 0:
            return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1][:80]}
        r = json.loads(out.stdout.strip().splitlines()[-1])
        if best is None or r["fit"] + r["predict"] < best["fit"] + best["predict"]:
            best = r
    return best


def main():
    budget = float(os.environ.get("ORVANTA_BENCH_TIMEOUT", "420"))
    workloads = [(10**4, 16), (10**5, 16), (10**5, 64), (10**6, 16)]
    print(__doc__.strip().splitlines()[0])
    for note in NOTES.values():
        print(f"  note: {note}")
    print(
        f"  {len(os.sched_getaffinity(0))} processors; each library in fresh processes, best of 3; timeout {budget:.0f} s\n"
    )
    header = f"{'n':>8} {'p':>3} {'library':<9} {'fit s':>8} {'predict s':>9} {'peak MiB':>9} {'rmse':>7} {'total / ours':>12}"
    print(header)
    results = []
    for n, p in workloads:
        ours = None
        for lib in LIBS:
            r = run(lib, n, p, budget)
            r.update(library=lib, n=n, p=p)
            results.append(r)
            if "error" in r:
                print(f"{n:>8} {p:>3} {lib:<9} {r['error']}", flush=True)
                continue
            total = r["fit"] + r["predict"]
            if lib == "orvanta":
                ours = total
            ratio = total / ours if ours else float("nan")
            r["ratio"] = ratio
            print(
                f"{n:>8} {p:>3} {lib:<9} {r['fit']:>8.3f} {r['predict']:>9.3f} {r['peak_mib']:>9.1f} "
                f"{r['rmse']:>7.3f} {ratio:>11.1f}x",
                flush=True,
            )
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "compare.json"), "w") as f:
        json.dump(results, f, indent=2)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--one":
        one(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
