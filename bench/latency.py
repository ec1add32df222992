"""Ctrl-C latency: seconds from a real SIGINT to KeyboardInterrupt during a long fit, validate or policy search.

The signal comes from a second process that notes the moment it sends it
(CLOCK_MONOTONIC is shared by every process), so the figure excludes process
start-up and counts only how long the call takes to notice and stop.
fixed/tests/test_fixed_resilience.py runs `measure` once with a generous bound; this
script repeats it and reports the figures.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Waits for a line, then sends SIGINT to the process named by argv[1] and
# prints the moment it did.
KILLER = (
    "import os, signal, sys, time; sys.stdin.readline(); time.sleep(0.3); "
    "sent = time.monotonic(); os.kill(int(sys.argv[1]), signal.SIGINT); print(repr(sent))"
)

# A real SIGINT, as Ctrl-C sends: a Python timer thread could not run while
# the call holds the interpreter lock.
CHILD = """
import json, os, signal, subprocess, sys, time
import numpy as np
import _orvanta

# A process started in the background of a non-interactive shell inherits
# SIGINT ignored, and Python then leaves it so: install the usual handler.
signal.signal(signal.SIGINT, signal.default_int_handler)

what, n, p, killer_code = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = np.random.default_rng(3)
X = rng.uniform(size=(n, p)); t = (rng.uniform(size=n) < .5) * 1.0; y = X[:, 0] + t
_orvanta.create_model(X[:2000], t[:2000], y[:2000])
tasks = lambda: len(os.listdir("/proc/self/task"))
model = _orvanta.create_model(X, t, y) if what == "validate" else None
if what == "policy":
    from orvanta.policy import PolicyTree
    R = np.column_stack([np.zeros(n), y + rng.normal(size=n)])
    PolicyTree(depth=2).fit(X[:200], R[:200])  # the engine's pool exists before the baseline
    long_call = lambda: PolicyTree(depth=3).fit(X, R)
else:
    long_call = lambda: _orvanta.create_model(X, t, y) if model is None else model.validate()
baseline = tasks()
killer = subprocess.Popen([sys.executable, "-c", killer_code, str(os.getpid())],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
caught = None
try:
    killer.stdin.write("go\\n")
    killer.stdin.flush()
    # A call that ends before the signal arrives (a slow killer) is repeated.
    for _ in range(3):
        long_call()
except KeyboardInterrupt:
    caught = time.monotonic()
sent = float(killer.communicate()[0])
# The workers go back to waiting: no thread beyond the baseline stays.
for _ in range(300):
    if tasks() <= baseline:
        break
    time.sleep(0.1)
threads = tasks()
_orvanta.create_model(X[:2000], t[:2000], y[:2000])  # the pool still works
print(json.dumps({"interrupted": caught is not None, "latency": None if caught is None else caught - sent,
                  "threads": threads, "baseline": baseline}))
"""


# The depth-3 policy search takes minutes on far fewer rows than a fit.
SIZES = {"policy": (3000, 8)}


def measure(what: str, n: int = 3_000_000, p: int = 16, timeout: float = 900) -> dict:
    """One interrupted call in a fresh process: what is "fit", "validate" or "policy"."""
    n, p = SIZES.get(what, (n, p))
    out = subprocess.run(
        [sys.executable, "-c", CHILD, what, str(n), str(p), KILLER], capture_output=True, text=True, timeout=timeout
    )
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    repeats = 5
    print(
        f"Ctrl-C latency, SIGINT to KeyboardInterrupt, 3,000,000 x 16 (policy: a depth-3 tree, "
        f"3,000 x 8); {repeats} runs each"
    )
    print(f"{'call':>9} {'median s':>9} {'max s':>7}")
    rows = []
    for what in ("fit", "validate", "policy"):
        runs = [measure(what) for _ in range(repeats)]
        if not all(r["interrupted"] for r in runs):
            raise SystemExit(f"{what}: a call was never interrupted: {runs}")
        lat = [r["latency"] for r in runs]
        rows.append({"call": what, "latencies": lat, "median": statistics.median(lat), "max": max(lat)})
        print(f"{what:>9} {statistics.median(lat):>9.3f} {max(lat):>7.3f}", flush=True)
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "latency.json"), "w") as f:
        json.dump(rows, f, indent=2)


if __name__ == "__main__":
    main()
