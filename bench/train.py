"""Training benchmark: seconds, rows per second and peak memory of a forest fit,
and the speed-up from one worker to two. Each figure comes from a fresh process."""

import json
import os
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def one(n, p):
    sys.path.insert(0, HERE)
    from workload import make

    import _orvanta

    X, t, y, _ = make(n, p)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    _orvanta.create_model(X, t, y)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "extra_bytes_per_row": (peak - base) * 1024 / n}))


def run(n, p, cpus):
    cmd = [sys.executable, __file__, "--one", str(n), str(p)]
    if cpus and shutil.which("taskset"):
        cmd = ["taskset", "-c", cpus] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    ncpu = len(os.sched_getaffinity(0))
    print(f"forest training, 10 trees of depth 5; {ncpu} processors; best of 3 runs each")
    print("row-visits: rows scanned by split searches and partitions, counted as if every node")
    print("above depth 5 splits (10 trees x 5 levels x (n/2 x candidates + n)): an upper bound")
    print(
        f"{'n':>9} {'p':>3} {'seconds':>9} {'rows/s':>12} {'visits/s/core':>14} {'extra B/row':>12} "
        f"{'1 worker s':>11} {'speed-up':>9}"
    )
    rows = []
    for n in (10**4, 10**5, 10**6):
        for p in (4, 16, 64):
            both = min((run(n, p, None) for _ in range(3)), key=lambda r: r["seconds"])
            single = min((run(n, p, "0") for _ in range(3)), key=lambda r: r["seconds"])
            speed = single["seconds"] / both["seconds"]
            m = int(p**0.5)
            visits = 10 * 5 * (n // 2 * m + n)
            per_core = visits / (single["seconds"])
            rows.append(
                {
                    "n": n,
                    "p": p,
                    **both,
                    "one_worker_seconds": single["seconds"],
                    "speedup": speed,
                    "row_visits_per_second_per_core": per_core,
                }
            )
            print(
                f"{n:>9} {p:>3} {both['seconds']:>9.3f} {n / both['seconds']:>12.0f} {per_core:>14.3g} "
                f"{both['extra_bytes_per_row']:>12.1f} {single['seconds']:>11.3f} {speed:>8.2f}x",
                flush=True,
            )
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "train.json"), "w") as f:
        json.dump(rows, f, indent=2)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        one(int(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
