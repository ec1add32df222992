"""A tuned CausalForest (tune="all") against the default one and grf's: RMSE of the effects and fit time.

Designs: the Wager-Athey design with confounding (bench/workload.py, p = 16),
a smooth one (a linear effect, p = 10) and a nearly constant effect under
loud noise, where leaves of 5 rows are too small (p = 10); each at
two sizes, over a few seeds. orvanta's rows: CausalForest(random_state=seed)
with its defaults (500 trees), and the same with tune="all"; the tuned fit's
time includes its search, and the ratio to the untuned fit is printed. grf
2.6.1 (R, at --grf DIR or $ORVANTA_GRF, see bench/grf_peer.py) runs with its
defaults and given the settings our search chose. grf's own
tune.parameters = "all" needs DiceKriging, which neither Debian nor PyPI
offers, so it cannot run here; its row is left out and the page says so.

    python bench/tuning.py [--grf DIR] [--quick]

Results go to bench/results/tuning.json and are printed as a Markdown table.
"""

import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import grf_peer  # noqa: E402
from workload import make  # noqa: E402

RESULTS = os.path.join(HERE, "results", "tuning.json")
TREES = 500
THREADS = 2


def smooth(n, seed=0, p=10):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    tau = 1.0 + 0.5 * X[:, 0]
    e = 1 / (1 + np.exp(-0.5 * X[:, 1]))
    t = (rng.uniform(size=n) < e).astype(np.float64)
    y = X[:, 1] + 0.5 * X[:, 2] + tau * t + rng.normal(size=n)
    return X, t, y, tau


def noisy(n, seed=0, p=10):
    # A nearly constant effect under loud noise: leaves of 5 rows are too small here.
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    e = 1 / (1 + np.exp(-0.5 * X[:, 1]))
    t = (rng.uniform(size=n) < e).astype(np.float64)
    tau = 1.0 + 0.2 * (X[:, 0] > 0)
    y = X[:, 1] + tau * t + 4.0 * rng.normal(size=n)
    return X, t, y, tau


DESIGNS = {"wager-athey p=16": lambda n, s: make(n, 16, seed=s), "linear effect p=10": smooth, "noisy step p=10": noisy}


def ours(X, t, y, seed, tune):
    import orvanta

    est = orvanta.CausalForest(TREES, random_state=seed, n_jobs=THREADS, tune=tune)
    start = time.perf_counter()
    est.fit(X, t, y)
    seconds = time.perf_counter() - start
    return seconds, est.effect(X), getattr(est, "tuned_params_", None)


def grf(lib, X, t, y, settings):
    extra = ""
    if settings:
        p = X.shape[1]
        mtry = settings.get("max_features") or min(int(np.ceil(np.sqrt(p) + 20)), p)
        extra = (
            f", min.node.size = {settings['min_samples_leaf']}, sample.fraction = {settings['max_samples']}"
            f", mtry = {mtry}, honesty.fraction = {settings['honesty_fraction']}"
        )
    call = "causal_forest(X, Y, W, {common}" + extra + ")"
    fit_s, _, tau = grf_peer.fit_effect(lib, call, {"X": X, "y": y, "t": t}, 1, TREES, threads=THREADS)
    return fit_s, tau


def main(argv):
    lib = grf_peer.location(grf_peer.option(argv))
    quick = "--quick" in argv
    sizes, seeds = ((2000,), (0,)) if quick else ((2000, 10000), (0, 1, 2))
    rows = []
    for design, maker in DESIGNS.items():
        for n in sizes:
            cell = {"design": design, "n": n, "seeds": len(seeds)}
            acc = {k: [] for k in ("default", "tuned", "grf", "grf_ours", "t_default", "t_tuned", "t_grf")}
            for seed in seeds:
                X, t, y, tau = maker(n, seed)
                s0, e0, _ = ours(X, t, y, seed, None)
                s1, e1, chosen = ours(X, t, y, seed, "all")
                acc["default"].append(np.sqrt(np.mean((e0 - tau) ** 2)))
                acc["tuned"].append(np.sqrt(np.mean((e1 - tau) ** 2)))
                acc["t_default"].append(s0)
                acc["t_tuned"].append(s1)
                print(
                    f"{design} n={n} seed={seed}: default {acc['default'][-1]:.4f} ({s0:.2f} s), "
                    f"tuned {acc['tuned'][-1]:.4f} ({s1:.2f} s) {chosen}",
                    file=sys.stderr,
                )
                if lib is not None:
                    g0, tau_g = grf(lib, X, t, y, None)
                    _, tau_go = grf(lib, X, t, y, chosen)
                    acc["grf"].append(np.sqrt(np.mean((tau_g - tau) ** 2)))
                    acc["grf_ours"].append(np.sqrt(np.mean((tau_go - tau) ** 2)))
                    acc["t_grf"].append(g0)
            cell.update({k: float(np.mean(v)) if v else None for k, v in acc.items()})
            rows.append(cell)
    result = {
        "rows": rows,
        "grf": None if lib is None else grf_peer.version(lib),
        "when": time.strftime("%Y-%m-%d %H:%M"),
        "trees": TREES,
        "threads": THREADS,
    }
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as f:
        json.dump(result, f, indent=2)
    print(markdown(result))


def _cell(value, digits=4):
    return "" if value is None else f"{value:.{digits}f}"


def markdown(result):
    lines = [
        '| design | rows | RMSE default | RMSE tune="all" | RMSE grf default | RMSE grf with our tuned '
        "settings | fit s default | fit s tuned | tuned / default | grf fit s |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in result["rows"]:
        ratio = r["t_tuned"] / r["t_default"]
        lines.append(
            f"| {r['design']} | {r['n']:,} | {_cell(r['default'])} | {_cell(r['tuned'])} | "
            f"{_cell(r['grf'])} | {_cell(r['grf_ours'])} | {_cell(r['t_default'], 2)} | "
            f"{_cell(r['t_tuned'], 2)} | {ratio:.1f}x | {_cell(r['t_grf'], 2)} |"
        )
    note = (
        f"{result['trees']} trees, {result['threads']} threads, mean over {result['rows'][0]['seeds']} seeds; "
        f"grf {result['grf'] or 'not found'}; grf's tune.parameters='all' cannot run here (no DiceKriging)."
    )
    return "\n".join(lines) + "\n\n" + note


if __name__ == "__main__":
    main(sys.argv[1:])
