"""Policy trees: time and in-sample value of orvanta's exact search beside EconML's greedy PolicyTree.

The data: X standard normal (p = 10 features), a randomised treatment
(probability 1/2), outcome y = x0 + t * tau(x) + N(0, 1) with
tau(x) = 1[x0 > 0] - 0.5 + 0.5 * x1 + 0.8 * 1[x2 > 0.5] * 1[x3 < 0], and the doubly
robust rewards built from the true arm means (so the rewards are noisy but
unbiased): R[:, a] = mu_a + 1[t = a] (y - mu_a) / 0.5.

Rows: depth 2 at n = 100,000 and depth 3 at n = 10,000 (exact, then with
split_step so that it runs in about 15 s), each with EconML's greedy tree
of the same depth on the same rewards when econml imports. The value is the
mean reward of the tree's actions on the rows it was fitted to; an exact tree
can never be below a greedy one there.

Run: python bench/policy.py [--quick]  (prints a table, writes bench/results/policy.json)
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


def ours(X, R, depth, split_step=1):
    from orvanta.policy import PolicyTree

    start = time.perf_counter()
    tree = PolicyTree(depth, split_step=split_step).fit(X, R)
    return time.perf_counter() - start, value(tree.predict(X), R)


def econml_greedy(X, R, depth):
    try:
        from econml.policy import PolicyTree as Greedy
    except ImportError:
        return None
    # As free as ours: any leaf size, no honest split, no balance constraint.
    wanted = dict(max_depth=depth, min_samples_leaf=1, min_samples_split=2, honest=False,
                  min_balancedness_tol=0.5, random_state=0)
    accepted = inspect.signature(Greedy).parameters
    start = time.perf_counter()
    tree = Greedy(**{k: v for k, v in wanted.items() if k in accepted}).fit(X, R)
    return time.perf_counter() - start, value(np.asarray(tree.predict(X), dtype=np.int64), R)


def main() -> None:
    quick = "--quick" in sys.argv
    cases = [(2, 100_000, 1), (3, 10_000, 1), (3, 10_000, 50)]
    if quick:
        cases = [(2, 20_000, 1), (3, 2_000, 1), (3, 2_000, 20)]
    rows = []
    print(f"{'depth':>5} {'rows':>8} {'split_step':>10} {'orvanta s':>10} {'value':>8} "
          f"{'econml s':>9} {'value':>8}")
    for depth, n, step in cases:
        X, R = make(n)
        seconds, v = ours(X, R, depth, step)
        greedy = econml_greedy(X, R, depth)
        row = {"depth": depth, "rows": n, "features": X.shape[1], "split_step": step, "seconds": seconds,
               "value": v, "econml_seconds": None if greedy is None else greedy[0],
               "econml_value": None if greedy is None else greedy[1]}
        rows.append(row)
        other = "     (econml not importable)" if greedy is None else f"{greedy[0]:>9.2f} {greedy[1]:>8.4f}"
        print(f"{depth:>5} {n:>8} {step:>10} {seconds:>10.2f} {v:>8.4f} {other}", flush=True)
        if greedy is not None and step == 1 and v < greedy[1] - 1e-9:
            raise SystemExit(f"the exact tree's value {v} is below the greedy tree's {greedy[1]}")
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "policy.json"), "w") as f:
        json.dump(rows, f, indent=2)


if __name__ == "__main__":
    main()
