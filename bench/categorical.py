"""A categorical covariate split by sets of categories against the same column as one-hot columns.

Design: a 30-level column `region` (levels equally likely) whose effect is 2
for a group of 10 levels scattered among the 30 and 0 for the others, plus 5
uniform covariates of which the first confounds the treatment and shifts the
outcome. CausalForest(n_estimators=500, random_state=seed) is fitted on the
DataFrame with `region` as a category column, and on the same rows with
`region` as 30 one-hot columns (pandas.get_dummies), at the same trees and
settings. Reported: the effect RMSE on 2,000 fresh rows against the truth,
and fit seconds, mean over the seeds, at two sizes.

    python bench/categorical.py [--quick]

Results go to bench/results/categorical.json and are printed as a Markdown table.
"""

import json
import os
import sys
import time

import numpy as np
import pandas as pd

import orvanta

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results", "categorical.json")
LEVELS = [f"region{k:02d}" for k in range(30)]
GROUP = set(LEVELS[k] for k in (1, 3, 4, 8, 12, 15, 19, 22, 26, 29))
TREES = 500
THREADS = 2


def design(n, seed):
    rng = np.random.default_rng(seed)
    region = rng.choice(LEVELS, size=n)
    U = rng.uniform(size=(n, 5))
    X = pd.DataFrame({"region": pd.Categorical(region, categories=LEVELS)})
    for j in range(5):
        X[f"u{j}"] = U[:, j]
    tau = np.where(np.isin(region, list(GROUP)), 2.0, 0.0)
    t = (rng.uniform(size=n) < 0.3 + 0.4 * U[:, 0]).astype(np.float64)
    y = U[:, 0] + 0.5 * U[:, 1] + tau * t + rng.normal(size=n)
    return X, t, y, tau


def one_hot(X):
    return pd.get_dummies(X, columns=["region"], dtype=np.float64)


def run(n, seed):
    X, t, y, _ = design(n, seed)
    Xt, _, _, tau = design(2000, seed + 1000)
    out = {}
    for name, fx, ft in (("categorical", X, Xt), ("one-hot", one_hot(X), one_hot(Xt))):
        est = orvanta.CausalForest(n_estimators=TREES, random_state=seed, n_jobs=THREADS)
        start = time.perf_counter()
        est.fit(fx, t, y)
        seconds = time.perf_counter() - start
        rmse = float(np.sqrt(np.mean((est.effect(ft) - tau) ** 2)))
        out[name] = {"rmse": rmse, "seconds": seconds}
    return out


def main():
    quick = "--quick" in sys.argv
    sizes = [2000] if quick else [2000, 10000]
    seeds = range(2) if quick else range(5)
    rows = []
    for n in sizes:
        runs = [run(n, s) for s in seeds]
        row = {"n": n, "seeds": len(runs)}
        for name in ("categorical", "one-hot"):
            row[name] = {k: float(np.mean([r[name][k] for r in runs])) for k in ("rmse", "seconds")}
        rows.append(row)
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as f:
        json.dump({"trees": TREES, "threads": THREADS, "rows": rows}, f, indent=2)
    print(f"Effect RMSE and fit seconds, {TREES} trees, {THREADS} threads, mean over seeds")
    print()
    print("| rows | categorical RMSE | one-hot RMSE | categorical s | one-hot s | time ratio |")
    print("|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        c, o = r["categorical"], r["one-hot"]
        print(
            f"| {r['n']} | {c['rmse']:.3f} | {o['rmse']:.3f} | {c['seconds']:.2f} | {o['seconds']:.2f} "
            f"| {c['seconds'] / o['seconds']:.2f} |"
        )


if __name__ == "__main__":
    main()
