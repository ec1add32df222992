"""Policy trees: time and value of orvanta's exact and hybrid searches beside EconML's greedy PolicyTree.

The data: X standard normal (p = 10 features), a randomised treatment
(probability 1/2), outcome y = x0 + t * tau(x) + N(0, 1) with
tau(x) = 1[x0 > 0] - 0.5 + 0.5 * x1 + 0.8 * 1[x2 > 0.5] * 1[x3 < 0], and the doubly
robust rewards built from the true arm means (so the rewards are noisy but
unbiased): R[:, a] = mu_a + 1[t = a] (y - mu_a) / 0.5.

Rows, at n = 10,000 and n = 100,000 training rows: depth 2 (exact), depth 3
(exact at 10,000; at 100,000 exact with split_step=2000, 50 split points per
feature, and the hybrid with search_depth=2), depth 4 (hybrid,
search_depth=2), each beside EconML's greedy tree of the same depth on the
same rewards when econml imports. Two values
per tree: the mean reward of its actions on the rows it was fitted to (an
exact or hybrid tree is never below the greedy one there: the run stops if
it is), and on 100,000 held-out rows of the same design, with their rewards
computed the same way.

Both libraries run on two processors (the process's CPU affinity, which
orvanta's pool follows; EconML's tree is single-threaded).

Run: python bench/policy.py [--quick] [--threads N]  (prints a table, writes bench/results/policy.json)
"""

from __future__ import annotations

import inspect
import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def make(n: int, p: int = 10, seed: int = 0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    tau = (X[:, 0] > 0) - 0.5 + 0.5 * X[:, 1] + 0.8 * ((X[:, 2] > 0.5) & (X[:, 3] < 0))
    t = rng.uniform(size=n) < 0.5
    y = X[:, 0] + t * tau + rng.standard_normal(n)
    mu0, mu1 = X[:, 0], X[:, 0] + tau
    R = np.column_stack([mu0 + (~t) * (y - mu0) / 0.5, mu1 + t * (y - mu1) / 0.5])
    return X, R


def value(actions: np.ndarray, R: np.ndarray) -> float:
    return float(R[np.arange(R.shape[0]), actions].mean())


def ours(X, R, depth, search_depth=None, split_step=1):
    from orvanta.policy import PolicyTree

    start = time.perf_counter()
    tree = PolicyTree(depth, search_depth=search_depth, split_step=split_step).fit(X, R)
    return time.perf_counter() - start, tree.predict


def econml_greedy(X, R, depth):
    try:
        from econml.policy import PolicyTree as Greedy
    except ImportError:
        return None
    # As free as ours: any leaf size, no honest split, no balance constraint.
    wanted = dict(
        max_depth=depth, min_samples_leaf=1, min_samples_split=2, honest=False, min_balancedness_tol=0.5, random_state=0
    )
    accepted = inspect.signature(Greedy).parameters
    start = time.perf_counter()
    tree = Greedy(**{k: v for k, v in wanted.items() if k in accepted}).fit(X, R)
    return time.perf_counter() - start, lambda Z: np.asarray(tree.predict(Z), dtype=np.int64)


def main() -> None:
    quick = "--quick" in sys.argv
    threads = int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 2
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:threads])  # before orvanta's pool starts
    # (depth, search_depth or None for exact, split_step) per training size
    sizes = {
        10_000: [(2, None, 1), (3, None, 1), (4, 2, 1)],
        100_000: [(2, None, 1), (3, None, 2000), (3, 2, 1), (4, 2, 1)],
    }
    n_test = 100_000
    if quick:
        sizes = {2_000: [(2, None, 1), (3, None, 1), (4, 2, 1)], 20_000: [(2, None, 1), (4, 2, 1)]}
        n_test = 20_000
    X_test, R_test = make(n_test, seed=1)
    rows = []
    print(
        f"{'rows':>7} {'depth':>5} {'search':>6} {'step':>4} {'orvanta s':>9} {'value':>7} {'held-out':>8} "
        f"{'econml s':>8} {'value':>7} {'held-out':>8} {'time ratio':>10}"
    )
    for n, cases in sizes.items():
        X, R = make(n)
        for depth, search, step in cases:
            seconds, predict = ours(X, R, depth, search, step)
            v, v_test = value(predict(X), R), value(predict(X_test), R_test)
            greedy = econml_greedy(X, R, depth)
            g = None if greedy is None else (greedy[0], value(greedy[1](X), R), value(greedy[1](X_test), R_test))
            rows.append(
                {
                    "rows": n,
                    "features": X.shape[1],
                    "depth": depth,
                    "search_depth": search,
                    "split_step": step,
                    "threads": threads,
                    "seconds": seconds,
                    "value": v,
                    "held_out_value": v_test,
                    "econml_seconds": None if g is None else g[0],
                    "econml_value": None if g is None else g[1],
                    "econml_held_out_value": None if g is None else g[2],
                }
            )
            kind = "exact" if search is None else str(search)
            other = (
                "  (econml not importable)"
                if g is None
                else f"{g[0]:>8.2f} {g[1]:>7.4f} {g[2]:>8.4f} {seconds / g[0]:>9.0f}x"
            )
            print(f"{n:>7} {depth:>5} {kind:>6} {step:>4} {seconds:>9.2f} {v:>7.4f} {v_test:>8.4f} {other}", flush=True)
            if g is not None and step == 1 and v < g[1] - 1e-9:
                raise SystemExit(f"the tree's value {v} is below the greedy tree's {g[1]} ({n} rows, depth {depth})")
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "policy.json"), "w") as f:
        json.dump(rows, f, indent=2)


if __name__ == "__main__":
    main()
