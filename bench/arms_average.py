"""Average effects of a multi-arm forest over replications: bias over standard error and coverage per arm.

Data: bench/kinds.py's arms design (three arms whose propensities move with x2; arm 1's effect
xi(x0) - 1 averages 0.666603, arm 2's 2 x1 averages 1), 200 trees, 2 threads, a new data set and
seed per replication. For each arm against the reference: ate("all") against the population
average, ate("treated") against the mean true effect of the rows that took the arm; the mean of
(estimate - truth) / stderr and the share of 95% intervals that hold the truth.

Usage: arms_average.py [N] [REPS]   (default 100000 20); results in bench/results/arms_average.json
"""

import json
import os
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from kinds import arms_data  # noqa: E402

TREES = 200
THREADS = 2
Z = 1.959963984540054
# E[xi(x0)] - 1 for x0 uniform on [0, 1]: the integral of 1 / (1 + exp(-20 (x - 1/3))).
TRUTH = {1.0: float(np.log1p(np.exp(20 * 2 / 3)) - np.log1p(np.exp(-20 / 3))) / 20, 2.0: 1.0}
RESULTS = os.path.join(HERE, "results", "arms_average.json")


def replication(n, rep):
    import orvanta

    d, tau = arms_data(n, seed=500 + rep)
    est = orvanta.MultiArmCausalForest(TREES, random_state=rep, n_jobs=THREADS).fit(d["X"], d["t"], d["y"])
    out = {}
    for arm in (1.0, 2.0):
        truths = {"all": TRUTH[arm], "treated": float(tau[d["t"] == arm, int(arm) - 1].mean())}
        for target, truth in truths.items():
            a = est.ate(arm, target)
            out[f"arm {int(arm)} {target}"] = {"bias": a.estimate - truth, "se": a.stderr}
    return out


def main(argv):
    n = int(float(argv[0])) if argv else 100_000
    reps = int(argv[1]) if len(argv) > 1 else 20
    start = time.perf_counter()
    runs = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        for rep in range(reps):
            runs.append(replication(n, rep))
    print(f"multi-arm average effects, n={n}, {reps} replications, {TREES} trees ({time.perf_counter() - start:.0f} s)")
    print(f"  {'arm and target':<18} {'bias/SE':>8} {'coverage':>9}")
    summary = {}
    for key in runs[0]:
        b = np.array([r[key]["bias"] for r in runs])
        s = np.array([r[key]["se"] for r in runs])
        summary[key] = {"bias_over_se": float(b.mean() / s.mean()), "coverage": float(np.mean(np.abs(b) <= Z * s))}
        print(f"  {key:<18} {summary[key]['bias_over_se']:>+8.2f} {summary[key]['coverage']:>9.0%}")
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as fh:
        json.dump({"n": n, "reps": reps, "summary": summary, "runs": runs}, fh, indent=1)


if __name__ == "__main__":
    main(sys.argv[1:])
