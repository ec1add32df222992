"""No leaks, no hangs: repeated errors and cycles, fork, Ctrl-C, and inputs too large to train."""

import ctypes
import gc
import os
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from fixed_support import make_data

import _orvanta

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "bench"))
import latency  # noqa: E402

X, T, Y = make_data(200, 3)


def heap_bytes():
    libc = ctypes.CDLL("libc.so.6")

    class MallInfo2(ctypes.Structure):
        _fields_ = [
            (name, ctypes.c_size_t)
            for name in (
                "arena",
                "ordblks",
                "smblks",
                "hblks",
                "hblkhd",
                "usmblks",
                "fsmblks",
                "uordblks",
                "fordblks",
                "keepcost",
            )
        ]

    libc.mallinfo2.restype = MallInfo2
    return libc.mallinfo2().uordblks


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def measure(fn, times, warm_up):
    """Runs fn `times` times after a warm-up and checks that nothing stays behind.

    A leak repeats in every window of `times` calls; the interpreter's own
    caches and free lists settle on a level with some noise. So the smallest
    growth of three windows must stay under the bounds."""
    for _ in range(warm_up):
        fn()  # warm up caches, free lists, interned names and the pool
    growth = []
    for _ in range(3):
        gc.collect()
        counts = [sys.getrefcount(a) for a in (X, T, Y)]
        blocks, heap, fds = sys.getallocatedblocks(), heap_bytes(), open_fds()
        for _ in range(times):
            fn()
        gc.collect()
        assert [sys.getrefcount(a) for a in (X, T, Y)] == counts
        assert open_fds() == fds
        growth.append((sys.getallocatedblocks() - blocks, heap_bytes() - heap))
        if growth[-1][0] < 50 and growth[-1][1] < 1 << 20:
            return
    raise AssertionError(f"memory grows in every window: {growth}")


def error_cases():
    m = _orvanta.create_model(X, T, Y)
    bad_t = T.copy()
    bad_t[0] = 2.0
    nan_x = X.copy()
    nan_x[1, 1] = np.nan
    return [
        lambda: _orvanta.create_model(X, T),
        lambda: _orvanta.create_model(X, T, Y, "nope", ["a", "b"]),
        lambda: _orvanta.create_model(X, bad_t, Y),
        lambda: _orvanta.create_model(nan_x, T, Y),
        lambda: _orvanta.create_model(np.empty((0, 3)), T, Y),
        lambda: _orvanta.create_model(X, T[:5], Y),
        lambda: _orvanta.create_model(X.astype(np.float32), T, Y),
        lambda: _orvanta.create_model(X, T, Y, feature_names=["a", 1]),
        lambda: _orvanta.create_model(X, T, Y, method="\ud800"),
        lambda: m.estimate_effects(np.empty((0, 3))),
        lambda: m.estimate_effects(np.zeros((2, 0))),
        lambda: m.estimate_effects([1]),
        lambda: m.validate(n_folds=-1),
        lambda: m.validate(is_time_series=0),
        lambda: m.to_html(5),
        lambda: _orvanta.plot_model(5),
        lambda: _orvanta.Model(),
    ]


@pytest.mark.parametrize("case", range(len(error_cases())))
def test_error_cases_do_not_leak(case):
    fn = error_cases()[case]

    def run():
        try:
            fn()
        except (TypeError, ValueError, OverflowError, UnicodeEncodeError):
            pass

    measure(run, 10_000, 1_000)


def test_full_cycles_do_not_leak(capfd):
    def cycle():
        for method in ("forest", "linear"):
            m = _orvanta.create_model(X, T, Y, method, ["a", "b", "c"])
            r = m.estimate_effects(X)
            r.summary(), r.to_dict(), r.to_html(), r.to_visual_tag("effect_dist")
            r.confidence_intervals, r.feature_importance, r.predictions, r.mean_effect
            v = m.validate()
            v.message, v.is_robust
            m.to_html(), m.to_visual_tag("effect_dist"), _orvanta.plot_model(m), m.show()

    measure(cycle, 200, 100)
    capfd.readouterr()


def run_script(code, timeout=600, **env):
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ, **env),
    )
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout


def test_fit_across_forks():
    out = run_script("""
        import os, numpy as np, _orvanta
        rng = np.random.default_rng(0)
        X = rng.uniform(size=(3000, 4)); t = (rng.uniform(size=3000) < .5) * 1.0; y = X[:, 0] + t
        probe = X[:50]
        def fit():
            return _orvanta.create_model(X, t, y).estimate_effects(probe).predictions
        fit()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            mine = fit()
            pid2 = os.fork()
            if pid2 == 0:
                fit()
                os._exit(0)
            _, status = os.waitpid(pid2, 0)
            os.write(w, mine.tobytes())
            os._exit(status)
        parent = fit()
        _, status = os.waitpid(pid, 0)
        child = np.frombuffer(os.read(r, 50 * 8), dtype=np.float64)
        assert status == 0, status
        assert not np.array_equal(child, parent)
        print("ok")
    """)
    assert out.strip() == "ok"


def test_multiprocessing_fork_pool():
    out = run_script("""
        import multiprocessing as mp, numpy as np, _orvanta
        rng = np.random.default_rng(1)
        X = rng.uniform(size=(2000, 4)); t = (rng.uniform(size=2000) < .5) * 1.0; y = X[:, 0] + t
        _orvanta.create_model(X, t, y)
        def work(i):
            return _orvanta.create_model(X, t, y).estimate_effects(X[:20]).mean_effect
        with mp.get_context("fork").Pool(2) as pool:
            print(len(pool.map(work, range(4))))
    """)
    assert out.strip() == "4"


def test_fork_while_another_thread_fits():
    out = run_script("""
        import os, threading, numpy as np, _orvanta
        rng = np.random.default_rng(2)
        X = rng.uniform(size=(400000, 8)); t = (rng.uniform(size=400000) < .5) * 1.0; y = X[:, 0] + t
        # Load NumPy's interface first: a fork during any first import in
        # another thread leaves the child waiting on that import's lock.
        _orvanta.create_model(X[:100], t[:100], y[:100])
        th = threading.Thread(target=lambda: _orvanta.create_model(X, t, y))
        th.start()
        pid = os.fork()
        if pid == 0:
            _orvanta.create_model(X[:5000], t[:5000], y[:5000])
            os._exit(0)
        th.join()
        _, status = os.waitpid(pid, 0)
        print(status)
    """)
    assert out.strip() == "0"


@pytest.mark.slow
@pytest.mark.parametrize("what", ["fit", "validate", "policy"])
def test_ctrl_c_stops_a_long_call(what):
    """Counted from the moment the signal is sent; `make bench` reports the
    precise figure. The bound tells "stopped" from "never" or "seconds late",
    on a machine as busy as it may be."""
    r = latency.measure(what)
    assert r["interrupted"], "the call was never interrupted"
    assert r["latency"] < 5.0, r
    assert r["threads"] <= r["baseline"], r


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


@pytest.mark.slow
def test_huge_broadcast_inputs_fail_cleanly():
    row = np.array([0.1, 0.2, 0.3, 0.4])
    before = peak_rss()
    X = np.broadcast_to(row, (2 * 10**9, 4))
    t = np.broadcast_to(1.0, (2 * 10**9,))
    with pytest.raises(MemoryError):
        _orvanta.create_model(X, t, t)
    small = _orvanta.create_model(*make_data(100, 4))
    with pytest.raises(MemoryError):
        small.estimate_effects(X)
    assert peak_rss() - before < 200 << 20


@pytest.mark.slow
def test_vectors_beyond_two_to_the_31():
    n = 2**31 + 5
    ones = np.broadcast_to(1.0, (n,))
    m = _orvanta.create_model(np.zeros((1, 1)), ones, ones, "linear")
    assert m.estimate_effects(np.zeros((1, 1))).mean_effect == 0.0


def test_estimate_effects_reads_a_broadcast_matrix_in_place():
    # 10^7 rows of 50 columns is 4 GB nominal; only the answers may be allocated.
    out = run_script(
        """
        import resource, numpy as np, _orvanta
        rng = np.random.default_rng(4)
        X = rng.uniform(size=(2000, 50)); t = (rng.uniform(size=2000) < .5) * 1.0; y = X[:, 0] + t
        m = _orvanta.create_model(X, t, y)
        n = 10**7
        big = np.broadcast_to(X[0], (n, 50))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        r = m.estimate_effects(big)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
        assert len(r.predictions) == n
        assert grown <= 48 * n + (64 << 20), grown / n
        print("ok")
    """,
        timeout=300,
    )
    assert out.strip() == "ok"


@pytest.mark.slow
def test_training_does_not_copy_the_matrix():
    out = run_script(
        """
        import resource, numpy as np, _orvanta
        rng = np.random.default_rng(5)
        n = (2 << 30) // (64 * 8)  # a 2 GB matrix of 64 columns
        X = rng.random((n, 64)); t = (rng.random(n) < .5) * 1.0; y = X[:, 0] + t
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        _orvanta.create_model(X, t, y)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
        # A copy would add X.nbytes. What training does add is each tree's own row
        # buffers, about 25 bytes a row, for as many of the 10 trees as there are
        # cores at once: half of X.nbytes with all ten together on a large machine.
        assert grown < 0.75 * X.nbytes, grown / X.nbytes
        print("ok")
    """,
        timeout=1800,
    )
    assert out.strip() == "ok"
