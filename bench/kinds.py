"""The newer forest kinds beside grf 2.6.1 on identical data: accuracy and speed, and the inference of clusters and weights.

Parts (run any subset; each keeps its own results in bench/results/kinds.json):

- continuous: CausalForest(treatment="continuous") against grf's causal_forest with a real W;
- arms: MultiArmCausalForest (when this orvanta has it) against multi_arm_causal_forest;
- instrument: InstrumentalForest against instrumental_forest;
  each: RMSE of the effects against the truth on the training rows, and the wall time of fit + effect, with
  the same trees (200) and threads (2);
- clusters: treatment assigned by cluster with a cluster effect in y, over replications: the mean
  cluster-robust ATE standard error against the spread of the estimates, and 95% coverage, beside the same
  forest ignoring the clusters;
- weights: a design whose weighted average effect differs from the unweighted one, over replications.

Usage: kinds.py [--grf DIR] [--n N] [--reps R] [part ...]   (default: every part, n = 50000, R = 50)
       kinds.py --markdown                                   (the saved results as Markdown tables)
grf is read from --grf DIR or $ORVANTA_GRF; its rows are skipped when it is absent.
"""

import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import grf_peer  # noqa: E402
from workload import xi  # noqa: E402

TREES = 200
THREADS = 2
P = 10
RESULTS = os.path.join(HERE, "results", "kinds.json")
SPEED_PARTS = ("continuous", "arms", "instrument")
STUDY_PARTS = ("clusters", "weights")

# ---------------------------------------------------------------------------- data


def continuous_data(n, seed=0):
    """A dose confounded by x2, a slope that rises in x0."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, P))
    t = X[:, 2] - 0.5 + rng.normal(size=n)
    tau = xi(X[:, 0])
    y = 2.0 * X[:, 2] + X[:, 3] + tau * t + rng.normal(size=n)
    return {"X": X, "t": t, "y": y}, tau


def arms_data(n, seed=0):
    """Arms 0, 1, 2 with propensities that move with x2; arm 1's effect rises in x0, arm 2's in x1."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, P))
    score = np.stack([np.zeros(n), X[:, 2] - 0.5, 0.5 - X[:, 2]], axis=1)
    prob = np.exp(score) / np.exp(score).sum(axis=1, keepdims=True)
    t = (rng.uniform(size=(n, 1)) > np.cumsum(prob, axis=1)).sum(axis=1).astype(np.float64)
    tau = np.stack([xi(X[:, 0]) - 1.0, 2.0 * X[:, 1]], axis=1)
    gain = np.where(t == 1, tau[:, 0], np.where(t == 2, tau[:, 1], 0.0))
    y = 2.0 * X[:, 2] + X[:, 3] + gain + rng.normal(size=n)
    return {"X": X, "t": t, "y": y}, tau


def instrument_data(n, seed=0):
    """A binary treatment confounded by a hidden v that also moves y; a randomised binary instrument."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, P))
    z = (rng.uniform(size=n) < 0.5).astype(np.float64)
    v = rng.normal(size=n)
    t = (1.5 * z - 0.75 + 0.5 * (X[:, 2] - 0.5) + v > 0).astype(np.float64)
    tau = xi(X[:, 0])
    y = X[:, 2] + tau * t + v + rng.normal(size=n)
    return {"X": X, "t": t, "y": y, "z": z}, tau


DATA = {"continuous": continuous_data, "arms": arms_data, "instrument": instrument_data}

CLUSTERS, PER_CLUSTER = 100, 20
CLUSTER_ATE = 1.5
WEIGHTED_ATE, UNWEIGHTED_ATE = 2.3, 2.0


def cluster_data(rep):
    """A cluster-randomised design: whole clusters treated with probability 1/2, a cluster effect in y.

    No covariate is constant within a cluster: one would let a forest that ignores the clusters
    recognise them, and its out-of-bag propensities would then be 0 or 1.
    """
    rng = np.random.default_rng(1000 + rep)
    g = np.repeat(np.arange(CLUSTERS), PER_CLUSTER)
    treated = rng.uniform(size=CLUSTERS) < 0.5
    shock = rng.normal(size=CLUSTERS)
    n = g.shape[0]
    X = rng.uniform(size=(n, 5))
    t = treated[g].astype(np.float64)
    y = X[:, 2] + shock[g] + t * (1.0 + X[:, 0]) + rng.normal(size=n)  # E[1 + x0] = 1.5
    return {"X": X, "t": t, "y": y, "g": g.astype(np.float64)}


def weight_data(rep, n=2000):
    """Rows with x0 > 0.5 weigh 4, the others 1; the effect 1 + 2 x0 averages 2.3 weighted, 2.0 not."""
    rng = np.random.default_rng(2000 + rep)
    X = rng.uniform(size=(n, 5))
    t = (rng.uniform(size=n) < 0.3 + 0.4 * X[:, 2]).astype(np.float64)
    y = X[:, 2] + t * (1.0 + 2.0 * X[:, 0]) + rng.normal(size=n)
    w = np.where(X[:, 0] > 0.5, 4.0, 1.0)
    return {"X": X, "t": t, "y": y, "w": w}


# ---------------------------------------------------------------------------- the two libraries


def ours(kind, d):
    """(fit seconds, effect seconds, effects) of orvanta's forest of this kind, or None when absent."""
    import orvanta

    common = dict(random_state=0, n_jobs=THREADS)
    if kind == "continuous":
        model, args = orvanta.CausalForest(TREES, treatment="continuous", **common), (d["X"], d["t"], d["y"])
    elif kind == "arms":
        if not hasattr(orvanta, "MultiArmCausalForest"):
            return None
        model, args = orvanta.MultiArmCausalForest(TREES, **common), (d["X"], d["t"], d["y"])
    else:
        model, args = orvanta.InstrumentalForest(TREES, **common), (d["X"], d["t"], d["y"], d["z"])
    start = time.perf_counter()
    model.fit(*args)
    fitted = time.perf_counter()
    effect = np.asarray(model.effect(d["X"]))
    return fitted - start, time.perf_counter() - fitted, effect


_GRF_CALL = {
    "continuous": "causal_forest(X, Y, W, {common})",
    "arms": "multi_arm_causal_forest(X, Y, as.factor(W), {common})",
    "instrument": "instrumental_forest(X, Y, W, rd('z'), {common})",
}


def grf(lib, kind, d, width):
    """(fit seconds, effect seconds, effects) of grf's forest of this kind on the same rows."""
    return grf_peer.fit_effect(lib, _GRF_CALL[kind], d, width, TREES, THREADS)


# ---------------------------------------------------------------------------- parts


def speed(kind, n, lib):
    d, truth = DATA[kind](n)
    width = 1 if truth.ndim == 1 else truth.shape[1]
    rows = []
    for name in ("orvanta", "grf"):
        if name == "grf" and lib is None:
            print(f"  {kind} n={n}: grf skipped (give --grf DIR or ${grf_peer.ENV})")
            continue
        got = ours(kind, d) if name == "orvanta" else grf(lib, kind, d, width)
        if got is None:
            print(f"  {kind} n={n}: orvanta has no MultiArmCausalForest here; its row is skipped")
            continue
        fit_s, eff_s, eff = got
        rmse = float(np.sqrt(np.mean((np.asarray(eff) - truth) ** 2)))
        rows.append(
            {"kind": kind, "n": n, "library": name, "fit": fit_s, "effect": eff_s, "total": fit_s + eff_s, "rmse": rmse}
        )
    totals = {r["library"]: r["total"] for r in rows}
    for r in rows:
        r["grf_over_ours"] = totals["grf"] / totals["orvanta"] if len(totals) == 2 else None
        ratio = "" if r["grf_over_ours"] is None else f"{r['grf_over_ours']:.1f}x"
        print(
            f"  {kind:<11} {n:>7} {r['library']:<8} {r['fit']:>8.2f} {r['effect']:>8.2f} "
            f"{r['total']:>8.2f} {r['rmse']:>7.4f} {ratio:>8}",
            flush=True,
        )
    return rows


def _summary(estimates, stderrs, truth):
    estimates, stderrs = np.asarray(estimates), np.asarray(stderrs)
    sd = float(np.std(estimates, ddof=1))
    covered = np.abs(estimates - truth) <= 1.959964 * stderrs
    return {
        "mean": float(estimates.mean()),
        "bias": float(estimates.mean() - truth),
        "sd": sd,
        "mean_se": float(stderrs.mean()),
        "se_over_sd": float(stderrs.mean() / sd),
        "coverage": float(covered.mean()),
        "truth": truth,
    }


def study(part, reps, lib):
    """Average effects over replications, with and without the design (clusters or weights)."""
    import orvanta

    make, key, ours_arg, grf_arg = (
        (cluster_data, "g", "groups", "clusters")
        if part == "clusters"
        else (weight_data, "w", "sample_weight", "sample.weights")
    )
    with_design = "clusters" if part == "clusters" else "weights"
    data = [make(r) for r in range(reps)]
    runs = {("orvanta", with_design): [], ("orvanta", "ignored"): []}
    start = time.perf_counter()
    for r, d in enumerate(data):
        for variant, kwargs in ((with_design, {ours_arg: d[key]}), ("ignored", {})):
            est = orvanta.CausalForest(TREES, random_state=r, n_jobs=THREADS).fit(d["X"], d["t"], d["y"], **kwargs)
            a = est.ate()
            runs[("orvanta", variant)].append((a.estimate, a.stderr))
    print(f"  orvanta: {2 * reps} fits in {time.perf_counter() - start:.0f} s", flush=True)
    if lib is not None:
        script = f"""
R <- {reps}; out <- matrix(NA, R, 4)
for (r in 1:R) {{
  X <- rd(paste0("X", r)); Y <- rd(paste0("y", r)); W <- rd(paste0("t", r)); D <- rd(paste0("{key}", r))
  a <- average_treatment_effect(causal_forest(X, Y, W, {grf_arg} = D, num.trees = {TREES},
                                              num.threads = {THREADS}, seed = r))
  b <- average_treatment_effect(causal_forest(X, Y, W, num.trees = {TREES}, num.threads = {THREADS}, seed = r))
  out[r, ] <- c(a[["estimate"]], a[["std.err"]], b[["estimate"]], b[["std.err"]])
}}
wr("ate", t(out))
"""
        inputs = {f"{name}{r + 1}": d[name] for r, d in enumerate(data) for name in ("X", "y", "t", key)}
        start = time.perf_counter()
        ate = grf_peer.run(lib, script, inputs, {"ate": (reps, 4)})["ate"]
        print(f"  grf: {2 * reps} fits in {time.perf_counter() - start:.0f} s", flush=True)
        runs[("grf", with_design)] = [tuple(v) for v in ate[:, :2]]
        runs[("grf", "ignored")] = [tuple(v) for v in ate[:, 2:]]
    else:
        print(f"  grf skipped (give --grf DIR or ${grf_peer.ENV})")
    rows = []
    for (name, variant), pairs in runs.items():
        est, se = zip(*pairs)
        if part == "clusters":
            truths = [("ATE", CLUSTER_ATE)]
        else:
            truths = [("weighted ATE", WEIGHTED_ATE), ("unweighted ATE", UNWEIGHTED_ATE)]
        for label, truth in truths:
            if variant == "weights" and truth != WEIGHTED_ATE:
                continue
            s = _summary(est, se, truth)
            s.update(part=part, library=name, design=variant, target=label, reps=reps)
            rows.append(s)
            print(
                f"  {name:<8} {variant:<9} vs {label:<15} mean {s['mean']:.3f} bias {s['bias']:+.3f} "
                f"sd {s['sd']:.3f} mean se {s['mean_se']:.3f} se/sd {s['se_over_sd']:.2f} "
                f"coverage {s['coverage']:.2f}",
                flush=True,
            )
    return rows


# ---------------------------------------------------------------------------- results


def _load():
    if os.path.exists(RESULTS):
        with open(RESULTS) as f:
            return json.load(f)
    return {}


def _save(results):
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as f:
        json.dump(results, f, indent=2)


def markdown(results):
    """The saved results as the Markdown tables of the Benchmarks page."""
    lines = []
    speed_rows = [r for part in SPEED_PARTS for r in results.get(part, {}).get("rows", [])]
    if speed_rows:
        lines += [
            "| kind | n | library | fit s | effect s | total s | RMSE | grf time / ours |",
            "|---|---:|---|---:|---:|---:|---:|---:|",
        ]
        for r in sorted(speed_rows, key=lambda r: (SPEED_PARTS.index(r["kind"]), r["n"], r["library"] != "orvanta")):
            ratio = "" if r["grf_over_ours"] is None or r["library"] != "grf" else f"{r['grf_over_ours']:.1f}x"
            lines.append(
                f"| {r['kind']} | {r['n']:,} | {r['library']} | {r['fit']:.2f} | {r['effect']:.2f} | "
                f"{r['total']:.2f} | {r['rmse']:.4f} | {ratio} |"
            )
        lines.append("")
    for part in STUDY_PARTS:
        rows = results.get(part, {}).get("rows", [])
        if not rows:
            continue
        lines += [
            f"| {part}: library | design | against | mean | bias | sd of estimates | mean SE | SE / sd | "
            "95% coverage |",
            "|---|---|---|---:|---:|---:|---:|---:|---:|",
        ]
        for r in rows:
            lines.append(
                f"| {r['library']} | {r['design']} | {r['target']} {r['truth']:g} | {r['mean']:.3f} | "
                f"{r['bias']:+.3f} | {r['sd']:.3f} | {r['mean_se']:.3f} | {r['se_over_sd']:.2f} | "
                f"{r['coverage']:.0%} ({r['reps']} reps) |"
            )
        lines.append("")
    return "\n".join(lines)


def main(argv):
    lib = grf_peer.location(grf_peer.option(argv))
    if "--markdown" in argv:
        print(markdown(_load()))
        return
    sizes, reps, parts = [], 50, []
    while argv:
        arg = argv.pop(0)
        if arg == "--n":
            sizes.append(int(float(argv.pop(0))))
        elif arg == "--reps":
            reps = int(argv.pop(0))
        elif arg in SPEED_PARTS + STUDY_PARTS:
            parts.append(arg)
        else:
            raise SystemExit(f"unknown argument {arg!r}\n\n{__doc__}")
    sizes = sizes or [50_000]
    parts = parts or list(SPEED_PARTS + STUDY_PARTS)
    print(__doc__.strip().splitlines()[0])
    print(
        f"  {TREES} trees, {THREADS} threads each; grf: "
        f"{'version ' + grf_peer.version(lib) + ' at ' + lib if lib else 'absent, its rows skipped'}; "
        f"load average before: {os.getloadavg()[0]:.1f}"
    )
    results = _load()
    for part in parts:
        print(f"\n{part}:")
        if part in SPEED_PARTS:
            print(
                f"  {'kind':<11} {'n':>7} {'library':<8} {'fit s':>8} {'eff s':>8} {'total s':>8} {'rmse':>7} "
                f"{'grf/ours':>8}"
            )
            rows = [r for n in sizes for r in speed(part, n, lib)]
            # Sizes not run now keep their earlier figures.
            kept = [r for r in results.get(part, {}).get("rows", []) if r["n"] not in sizes]
            rows = kept + rows
        else:
            # Other replication counts keep their earlier figures.
            kept = [r for r in results.get(part, {}).get("rows", []) if r["reps"] != reps]
            rows = kept + study(part, reps, lib)
        results[part] = {"rows": rows, "grf": lib is not None, "when": time.strftime("%Y-%m-%d %H:%M")}
        _save(results)
    print(f"\nload average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main(sys.argv[1:])
