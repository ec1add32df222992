"""How the nuisance forests' leaf size and tree count move the average effect's bias and coverage.

The doubly robust average divides by e(1 - e); the out-of-bag propensity's error variance
enters its expectation as about -E[Var(e_hat) tau / (e (1 - e))], a bias that does not shrink
with n when the propensity forest's own tree-to-tree noise (which falls only with more trees or
larger leaves) dominates its error. Each configuration supplies y_hat and t_hat from regression
forests with the given trees and min_samples_leaf to the same causal forest.

Designs:
- wa: X uniform on [0,1]^8, tau = xi(x1) xi(x2), e(x) = 0.25 + 0.5 x3, y = 2 x3 + T tau + N(0,1);
  population average effect 2.7776 (by quadrature of xi);
- uplift: bench/uplift_data.py (steep, targeted propensities), the average of the true effects
  of the rows as the target.

Usage: nuisance_study.py DESIGN N REPS CONFIG [CONFIG ...]
       (CONFIG: trees,leaf[,propensity leaf], e.g. 50,5 or 50,5,20: the outcome forest's leaf, and
       the propensity forest's when it differs)
Prints per configuration: mean bias (+/- its standard error), mean SE, bias / SE, coverage of
the 95% interval, per-row RMSE of tau, mean seconds of the three fits, propensity MSE.
Results are appended to bench/results/nuisance_study.json.
"""

import json
import os
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from uplift_data import make_uplift  # noqa: E402
from workload import xi  # noqa: E402

CAUSAL_TREES = 200
THREADS = 2
RESULTS = os.path.join(HERE, "results", "nuisance_study.json")


def wa_truth():
    u = (np.arange(200_000) + 0.5) / 200_000
    return float(np.mean(xi(u)) ** 2)


def data(design, n, rep):
    if design == "wa":
        rng = np.random.default_rng(100 + rep)
        X = rng.uniform(size=(n, 8))
        tau = xi(X[:, 0]) * xi(X[:, 1])
        e = 0.25 + 0.5 * X[:, 2]
        t = (rng.uniform(size=n) < e).astype(float)
        y = 2.0 * X[:, 2] + t * tau + rng.normal(size=n)
        return X, t, y, tau, e, wa_truth()
    X, t, y, tau, _ = make_uplift(n, seed=100 + rep)
    z = (np.log(X[:, 0]) - 4.0) / 0.6
    e = 1.0 / (1.0 + np.exp(-(-0.3 + 1.6 * z + 0.15 * (X[:, 1] - 3.0))))
    return X, t, y, tau, e, float(tau.mean())


def one(design, n, rep, trees, leaf, t_leaf=None):
    import orvanta

    X, t, y, tau, e, truth = data(design, n, rep)
    start = time.perf_counter()
    common = dict(n_estimators=trees, n_jobs=THREADS)
    y_hat = orvanta.RegressionForest(random_state=2 * rep, min_samples_leaf=leaf, **common).fit(X, y).predict_oob()
    t_hat = (
        orvanta.RegressionForest(
            random_state=2 * rep + 1, min_samples_leaf=leaf if t_leaf is None else t_leaf, **common
        )
        .fit(X, t)
        .predict_oob()
    )
    forest = orvanta.CausalForest(CAUSAL_TREES, n_jobs=THREADS, random_state=rep)
    forest.fit(X, t, y, y_hat=y_hat, t_hat=t_hat)
    seconds = time.perf_counter() - start
    a = forest.ate()
    rmse = float(np.sqrt(np.mean((forest.effect_oob() - tau) ** 2)))
    return {
        "bias": a.estimate - truth,
        "se": a.stderr,
        "rmse": rmse,
        "seconds": seconds,
        "e_mse": float(np.mean((t_hat - e) ** 2)),
    }


def summary(rows):
    b = np.array([r["bias"] for r in rows])
    se = np.array([r["se"] for r in rows])
    return {
        "reps": len(rows),
        "bias": float(b.mean()),
        "bias_se": float(b.std(ddof=1) / np.sqrt(len(b))),
        "mean_se": float(se.mean()),
        "bias_over_se": float(b.mean() / se.mean()),
        "coverage": float(np.mean(np.abs(b) <= 1.959964 * se)),
        "rmse": float(np.mean([r["rmse"] for r in rows])),
        "seconds": float(np.mean([r["seconds"] for r in rows])),
        "e_mse": float(np.mean([r["e_mse"] for r in rows])),
    }


def main(argv):
    design, n, reps, configs = argv[0], int(float(argv[1])), int(argv[2]), argv[3:]
    warnings.simplefilter("ignore")
    rows = {c: [] for c in configs}
    for rep in range(reps):
        for c in configs:
            rows[c].append(one(design, n, rep, *(int(v) for v in c.split(","))))
    out = []
    for c in configs:
        s = summary(rows[c])
        out.append({"design": design, "n": n, "config": c, **s})
        print(
            f"{design} n={n} nuisance trees,leaf[,propensity leaf]={c}: bias {s['bias']:+.4f} (+/- {s['bias_se']:.4f}), "
            f"mean SE {s['mean_se']:.4f}, bias/SE {s['bias_over_se']:+.2f}, coverage {s['coverage']:.2f} "
            f"of {s['reps']}, tau RMSE {s['rmse']:.4f}, {s['seconds']:.2f} s, e MSE {s['e_mse']:.5f}",
            flush=True,
        )
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    saved = json.load(open(RESULTS)) if os.path.exists(RESULTS) else []
    with open(RESULTS, "w") as fh:
        json.dump(saved + out, fh, indent=1)


if __name__ == "__main__":
    main(sys.argv[1:])
