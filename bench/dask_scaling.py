"""Dask scaling benchmark: rows per second and peak memory per worker for 1 and 2 local workers,
and what splitting rows across partitions does to accuracy and coverage.

Part 1 (scaling): the Wager-Athey design with confounding (bench/workload.py), generated
on the workers in 4 row partitions and held there; DaskCausalForest fitted on a
LocalCluster of 1 and then 2 worker processes with one thread each. Both clusters
grow the same trees (the same partitions and seeds), so only the parallelism differs.
Peak memory is each worker process's peak resident set, from a fresh cluster.
The causal trees alone are timed (orthogonalize=False, few trees): the nuisance
trees cost about as much per row as causal ones, so the cost per row and tree,
printed beside rows per second, prices any forest size (README, "Scaling").
Then the lazy effect over all rows, twice (the first call also sends the forest to
every worker; the second reuses it), beside the same forest's effect on the client
in one thread: the second call should take about the local time divided by the
workers, and the worker CPU per row and tree should match the local engine's.

Part 2 (statistics): replications of the same design at a moderate size; on the same
data, orvanta.CausalForest on all rows beside DaskCausalForest on K partitions:
RMSE of the effect against the true effect on fresh rows, per-row 95% interval
coverage, and the average effect's 95% interval coverage.

Settings from the environment (defaults are the full run):
  ORVANTA_DASK_ROWS=1000000,10000000  ORVANTA_DASK_P=10  ORVANTA_DASK_TREES=8
  ORVANTA_DASK_STAT_REPS=10  ORVANTA_DASK_STAT_N=10000  ORVANTA_DASK_STAT_TREES=200
  ORVANTA_DASK_STAT_PARTS=4,16
Quick run: ORVANTA_DASK_ROWS=200000 ORVANTA_DASK_STAT_REPS=3 ORVANTA_DASK_STAT_N=5000
"""

from __future__ import annotations

import datetime
import json
import os
import resource
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from coverage_study import true_ate  # noqa: E402
from workload import make  # noqa: E402  (the shared benchmark design)

PARTITIONS = 4  # row partitions of the scaling data, the same for 1 and 2 workers


def _env(name: str, default: str) -> str:
    return os.environ.get(f"ORVANTA_DASK_{name}", default)


ROWS = [int(float(v)) for v in _env("ROWS", "1000000,10000000").split(",")]
P = int(_env("P", "10"))
TREES = int(_env("TREES", "8"))
STAT_REPS = int(_env("STAT_REPS", "10"))
STAT_N = int(_env("STAT_N", "10000"))
STAT_TREES = int(_env("STAT_TREES", "200"))
STAT_PARTS = [int(v) for v in _env("STAT_PARTS", "4,16").split(",")]
STAT_TEST = 2000


def _part(k: int, rows: int, p: int, here: str = HERE) -> tuple:
    # Runs in a worker process, which does not have bench/ on its path.
    if here not in sys.path:
        sys.path.insert(0, here)
    from workload import make as make_rows

    X, t, y, _ = make_rows(rows, p, seed=1000 + k)
    return X, t, y


def _peak_rss_bytes() -> int:
    # The peak of this process's own address space (VmHWM). ru_maxrss is not: Linux
    # carries it across exec, so a worker process would report the client's resident
    # set at the moment it was started if that was larger (after a local reference run).
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _cpu_seconds() -> float:
    # CPU time of the worker process, all threads: unlike wall time, it does not
    # grow when other programs share the machine.
    use = resource.getrusage(resource.RUSAGE_SELF)
    return use.ru_utime + use.ru_stime


def _cluster(workers: int):
    from distributed import Client, LocalCluster

    cluster = LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0", memory_limit=0
    )
    return cluster, Client(cluster)


def _timed_effect(client, est, X) -> tuple:
    """Wall seconds of the lazy effect over all rows, and the workers' CPU seconds in it."""
    cpu = client.run(_cpu_seconds)
    start = time.perf_counter()
    est.effect(X).sum().compute()
    seconds = time.perf_counter() - start
    return seconds, sum(client.run(_cpu_seconds).values()) - sum(cpu.values())


def scaling_run(n: int, workers: int, local_effect: bool = False) -> dict:
    """Fit on n rows in PARTITIONS partitions with a fresh cluster of ``workers`` processes.

    Then the lazy effect over all rows twice: the first call also sends the
    forest to every worker, the second reuses it. With ``local_effect`` the
    rows are also brought to the client and the same forest's local effect
    (one thread) timed there, the reference the cluster's effect divides.
    """
    import dask
    import dask.array as da
    from distributed import wait

    from orvanta.dask import DaskCausalForest

    cluster, client = _cluster(workers)
    try:
        rows = n // PARTITIONS
        pieces = [dask.delayed(_part, pure=True)(k, rows, P) for k in range(PARTITIONS)]
        X = da.concatenate([da.from_delayed(d[0], shape=(rows, P), dtype=np.float64) for d in pieces])
        t = da.concatenate([da.from_delayed(d[1], shape=(rows,), dtype=np.float64) for d in pieces])
        y = da.concatenate([da.from_delayed(d[2], shape=(rows,), dtype=np.float64) for d in pieces])
        X, t, y = client.persist([X, t, y])  # the rows live on the workers from here on
        wait([X, t, y])
        before = client.run(_peak_rss_bytes)
        cpu = client.run(_cpu_seconds)
        load = os.getloadavg()[0]
        start = time.perf_counter()
        est = DaskCausalForest(n_estimators=TREES, random_state=0, n_jobs=1, orthogonalize=False, client=client).fit(
            X, t, y
        )
        seconds = time.perf_counter() - start
        # Every row belongs to one partition, so it is visited by that partition's trees.
        row_trees = float(np.sum(est.trees_per_partition_ * (n // PARTITIONS)))
        cpu_seconds = sum(client.run(_cpu_seconds).values()) - sum(cpu.values())
        first_seconds, _ = _timed_effect(client, est, X)
        effect_seconds, effect_cpu = _timed_effect(client, est, X)
        peaks = client.run(_peak_rss_bytes)
        local = est.to_local()
        out = {
            "n": n,
            "workers": workers,
            "fit_seconds": seconds,
            "effect_first_seconds": first_seconds,
            "effect_seconds": effect_seconds,
            "effect_cpu_seconds": effect_cpu,
            # Prediction visits every tree for every row.
            "effect_cpu_ns_per_row_tree": effect_cpu / (n * TREES) * 1e9,
            "rows_per_second": n / seconds,
            "cpu_ns_per_row_tree": cpu_seconds / row_trees * 1e9,
            "cpu_seconds": cpu_seconds,
            "load_average": load,
            "peak_rss_per_worker": max(peaks.values()),
            "rss_after_data_per_worker": max(before.values()),
            "forest_bytes": len(local._forest.to_bytes()),
            "trees": local._forest.to_bytes(),
        }
        if local_effect:
            rows_here = X.compute()
            start = time.perf_counter()
            local.effect(rows_here)
            out["local_effect_seconds"] = time.perf_counter() - start
        return out
    finally:
        client.close()
        cluster.close()


def scaling() -> list[str]:
    fit_lines = [
        f"DaskCausalForest scaling: Wager-Athey design, p={P}, {TREES} causal trees, "
        f"orthogonalize=False, {PARTITIONS} row partitions, workers of 1 thread; "
        f"{os.cpu_count()} processors",
        f"{'rows':>10} {'workers':>7} {'fit s':>8} {'rows/s':>10} {'speed-up':>8} {'CPU ns/row/tree':>15} {'load':>5} "
        f"{'forest':>9} {'peak RSS/worker':>16} {'of it data+base':>16}",
    ]
    effect_lines = [
        "lazy effect over all rows: the first call also sends the forest to the workers; local: the same "
        "forest's effect on the client, one thread",
        f"{'rows':>10} {'workers':>7} {'local s':>8} {'first s':>8} {'again s':>8} {'local/again':>11} "
        f"{'CPU s':>7} {'CPU ns/row/tree':>15}",
    ]
    runs = []
    for n in ROWS:
        one = None
        for workers in (1, 2):
            r = scaling_run(n, workers, local_effect=one is None)
            if one is None:
                one = r
            elif r["trees"] != one["trees"]:
                raise SystemExit("1 and 2 workers grew different trees from the same partitions")
            runs.append(r)
            fit_lines.append(
                f"{n:>10} {workers:>7} {r['fit_seconds']:>8.1f} {r['rows_per_second']:>10.0f} "
                f"{one['fit_seconds'] / r['fit_seconds']:>7.2f}x {r['cpu_ns_per_row_tree']:>15.0f} "
                f"{r['load_average']:>5.1f} "
                f"{r['forest_bytes'] / 2**20:>5.0f} MiB "
                f"{r['peak_rss_per_worker'] / 2**20:>13.0f} MiB {r['rss_after_data_per_worker'] / 2**20:>12.0f} MiB"
            )
            local = one["local_effect_seconds"]
            effect_lines.append(
                f"{n:>10} {workers:>7} {local:>8.1f} {r['effect_first_seconds']:>8.1f} "
                f"{r['effect_seconds']:>8.1f} {local / r['effect_seconds']:>10.2f}x "
                f"{r['effect_cpu_seconds']:>7.1f} {r['effect_cpu_ns_per_row_tree']:>15.0f}"
            )
            print(fit_lines[-1], "\n" + effect_lines[-1], flush=True)
    lines = fit_lines + [""] + effect_lines
    _save("dask_scaling", lines, [{k: v for k, v in r.items() if k != "trees"} for r in runs])
    return lines


def _stats(est, X_test, tau_test, ate, effect, interval) -> dict:
    lo, hi = interval
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        a = est.ate()
    a_lo, a_hi = a.ci()
    return {
        "rmse": float(np.sqrt(np.mean((effect - tau_test) ** 2))),
        "row_coverage": float(np.mean((lo <= tau_test) & (tau_test <= hi))),
        "row_width": float(np.mean(hi - lo)),
        "ate": a.estimate,
        "ate_stderr": a.stderr,
        "ate_covered": bool(a_lo <= ate <= a_hi),
    }


def statistics() -> list[str]:
    import dask.array as da

    import orvanta
    from orvanta.dask import DaskCausalForest

    ate = true_ate()
    names = ["all rows"] + [f"{k} partitions" for k in STAT_PARTS]
    results: dict = {name: [] for name in names}
    cluster, client = _cluster(2)
    try:
        for rep in range(STAT_REPS):
            X, t, y, _ = make(STAT_N, P, seed=rep)
            X_test, _, _, tau_test = make(STAT_TEST, P, seed=500_000 + rep)
            local = orvanta.CausalForest(n_estimators=STAT_TREES, random_state=rep).fit(X, t, y)
            results["all rows"].append(
                _stats(local, X_test, tau_test, ate, local.effect(X_test), local.effect_interval(X_test))
            )
            test = da.from_array(X_test, chunks=(STAT_TEST // 2, -1))
            for k in STAT_PARTS:
                rows = -(-STAT_N // k)
                est = DaskCausalForest(n_estimators=STAT_TREES, random_state=rep, client=client).fit(
                    da.from_array(X, chunks=(rows, -1)), da.from_array(t, chunks=rows), da.from_array(y, chunks=rows)
                )
                lo, hi = est.effect_interval(test)
                results[f"{k} partitions"].append(
                    _stats(est, X_test, tau_test, ate, est.effect(test).compute(), (lo.compute(), hi.compute()))
                )
            print(
                f"rep {rep + 1}/{STAT_REPS}: "
                + "  ".join(
                    f"{name} RMSE {results[name][-1]['rmse']:.3f} cov {results[name][-1]['row_coverage']:.2f}"
                    for name in names
                ),
                flush=True,
            )
    finally:
        client.close()
        cluster.close()
    lines = [
        f"distributed against single-machine fit, same data: Wager-Athey design, n={STAT_N}, p={P}, "
        f"{STAT_TREES} trees, {STAT_REPS} replications, {STAT_TEST} test rows; true ATE {ate:.4f}",
        f"{'fit':<15}{'RMSE':>7}{'row cov':>9}{'row width':>11}{'ATE cov':>9}{'ATE bias':>10}"
        f"{'mean se':>9}{'sd est':>8}",
    ]
    for name in names:
        rs = results[name]
        mean = {key: float(np.mean([r[key] for r in rs])) for key in rs[0]}
        sd = float(np.std([r["ate"] for r in rs], ddof=1)) if len(rs) > 1 else float("nan")
        lines.append(
            f"{name:<15}{mean['rmse']:>7.3f}{mean['row_coverage']:>9.3f}{mean['row_width']:>11.3f}"
            f"{mean['ate_covered']:>9.2f}{mean['ate'] - ate:>10.4f}{mean['ate_stderr']:>9.4f}{sd:>8.4f}"
        )
    _save("dask_statistics", lines, results)
    return lines


def _save(name: str, lines: list, data) -> None:
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", f"{name}.txt"), "w") as f:
        f.write(f"{stamp}\n" + "\n".join(lines) + "\n")
    with open(os.path.join(HERE, "results", f"{name}.json"), "w") as f:
        json.dump(data, f, indent=1)


def main() -> None:
    text = scaling()
    text += [""] + statistics()
    print("\n".join(text))


if __name__ == "__main__":
    main()
