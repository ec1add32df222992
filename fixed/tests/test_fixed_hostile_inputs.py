"""Hostile and careless callers: arrays resized mid-call, forking signal handlers,
lying lengths and type names, odd temp paths, reshaped results, Ctrl-C in long loops."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import textwrap
import webbrowser

import numpy as np
import pytest
from fixed_support import make_data, relayout

import _orvanta


def run_python(code, timeout=300):
    """Runs code in a fresh interpreter; returns its stdout, failing on a non-zero exit."""
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    assert out.returncode == 0, (out.returncode, out.stdout[-2000:], out.stderr[-2000:])
    return out.stdout


# ---- arrays resized while the call converts or reads them -------------------


def test_arrays_resized_while_the_names_are_read_are_read_as_resized():
    # The tuple holds the arrays' only references, so NumPy's reference check
    # lets the names object resize them in the middle of the conversion.
    n = 10_000
    rng = np.random.default_rng(0)
    args = (np.zeros((n, 2)), (rng.uniform(size=n) < 0.5) * 1.0, rng.normal(size=n))

    class Names:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            return "ab"[i]

        def __iter__(self):
            args[1].resize(2 * n)
            args[1][n:] = 1.0
            args[2].resize(2 * n)
            args[2][n:] = 100.0
            return iter("ab")

    m = _orvanta.create_model(*args, method="linear", feature_names=Names())
    t, y = args[1], args[2]
    want = y[t == 1].mean() - y[t == 0].mean()
    assert m.estimate_effects(np.zeros((1, 2))).mean_effect == pytest.approx(want, rel=1e-9)


def test_a_resize_while_the_forest_trains_is_refused_or_seen():
    out = run_python("""
        import signal, numpy as np, _orvanta
        rng = np.random.default_rng(0)

        def data(n):
            # A tuple holding the only references, as in a call create_model(*args).
            return (rng.uniform(size=(n, 8)), (rng.uniform(size=n) < .5) * 1.0, rng.normal(size=n))

        # Shrunk while the names are read: the forest trains on what is left.
        n = 400_000
        args = data(n)
        class Names:
            def __len__(self): return 8
            def __getitem__(self, i): return "abcdefgh"[i]
            def __iter__(self):
                args[0].resize((n // 4, 8))
                return iter("abcdefgh")
        m = _orvanta.create_model(*args, feature_names=Names())
        assert len(m.estimate_effects(args[0]).predictions) == n // 4

        # Shrunk by a signal handler during training: NumPy refuses, since the
        # call holds the arrays until it returns.
        big = data(400_000)
        state = {"in_call": False, "ran_in_call": None}
        def shrink(signum, frame):
            state["ran_in_call"] = state["in_call"]
            big[0].resize((1000, 8))
        signal.signal(signal.SIGALRM, shrink)
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        state["in_call"] = True
        try:
            _orvanta.create_model(*big)
            print("not refused")
        except ValueError as e:
            assert "resize" in str(e), e
        state["in_call"] = False
        assert state["ran_in_call"] is True, state
        assert big[0].shape == (400_000, 8)
        print("ok")
    """)
    assert out.strip() == "ok"


# ---- a signal handler that forks while the pool trains ----------------------


def test_a_child_forked_by_a_signal_handler_during_training_never_hangs():
    out = run_python("""
        import os, signal, time, numpy as np, _orvanta
        rng = np.random.default_rng(0)
        n = 400_000
        X = rng.uniform(size=(n, 8)); t = (rng.uniform(size=n) < .5) * 1.0; y = X[:, 0] + t
        _orvanta.create_model(X[:1000], t[:1000], y[:1000])  # the pool exists

        # A repeating timer, and the fork only from a signal that lands inside a
        # call: on a fast machine one training may end before the first signal.
        state = {"in_call": False, "ran_in_call": None, "pid": None}
        def fork_now(signum, frame):
            if state["in_call"] and state["pid"] is None:
                state["ran_in_call"] = True
                state["pid"] = os.fork()
        signal.signal(signal.SIGALRM, fork_now)
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        for attempt in range(400):
            state["in_call"] = True
            try:
                _orvanta.create_model(X, t, y)
                outcome = 10  # finished
            except RuntimeError as e:
                outcome = 11 if "forked" in str(e) else 12
            state["in_call"] = False
            if state["pid"] is not None:
                break
        signal.setitimer(signal.ITIMER_REAL, 0)

        if state["pid"] == 0:  # the child, back from the handler
            try:
                _orvanta.create_model(X[:5000], t[:5000], y[:5000])  # a new pool works
            except BaseException:
                os._exit(13)
            os._exit(outcome)

        assert outcome == 10 and state["ran_in_call"] is True, (outcome, state)
        # Generous: when the fork came before the pool started, the child trains all
        # 400,000 rows itself, beside the parent, which under the sanitizers on a
        # busy two-core machine has taken over a minute. A hang never ends.
        deadline = time.monotonic() + 300
        while True:
            pid, status = os.waitpid(state["pid"], os.WNOHANG)
            if pid:
                print(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(state["pid"], signal.SIGKILL)
                os.waitpid(state["pid"], 0)
                print("child hung")
                break
            time.sleep(0.05)
    """)
    # 11: the training failed in the child with the fork named (the signal came
    # while the pool trained); 10: the child finished it (the signal came while
    # the calling thread checked the data, before the pool started).
    assert out.strip() in ("11", "10"), out


# ---- lying lengths, hostile type names --------------------------------------


@pytest.mark.parametrize("claimed", [2**60, 2**40, 0])
def test_a_length_hint_only_reserves_room(claimed):
    class Names:
        def __len__(self):
            return claimed

        def __getitem__(self, i):
            return ["a", "b"][i]

        def __iter__(self):
            return iter(["a", "b"])

    X, t, y = make_data(100, 2)
    r = _orvanta.create_model(X, t, y, feature_names=Names()).estimate_effects(X)
    assert r.to_dict("importance")["data"]["labels"] == ["a", "b"]


class _StrSubclass(str):
    pass


def _raise(cls):
    raise RuntimeError("no name")


@pytest.mark.parametrize(
    "answer, shown",
    [
        (lambda cls: 12345, "Hostile"),
        (lambda cls: None, "Hostile"),
        (lambda cls: b"bytes", "Hostile"),
        (lambda cls: _StrSubclass("Fake"), "Hostile"),
        (_raise, "Hostile"),
        (lambda cls: "Fake", "Fake"),  # a str is used as given
    ],
)
def test_a_metaclass_qualname_that_is_not_text(answer, shown):
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                return answer(cls)
            return super().__getattribute__(name)

    hostile = Meta("Hostile", (), {})()
    X, t, y = make_data(50, 2)
    with pytest.raises(TypeError) as info:
        _orvanta.create_model(hostile, t, y)
    assert str(info.value) == f"argument 'features': '{shown}' object cannot be converted to 'ndarray'"


str_named_class = type("str", (), {})  # a bare name that equals the expected kind


def test_a_type_named_like_the_expected_kind_is_named_with_its_module():
    # NumPy 2's bool scalar is the case in test_arguments; this one is ours.
    X, t, y = make_data(50, 2)
    with pytest.raises(TypeError) as info:
        _orvanta.create_model(X, t, y, method=str_named_class())
    assert str(info.value) == f"argument 'method': '{__name__}.str' object cannot be converted to 'str'"


# ---- the preview's temporary file --------------------------------------------


def test_preview_closes_its_descriptor_when_the_path_is_not_utf8(monkeypatch, tmp_path, linear):
    odd = os.fsdecode(os.fsencode(str(tmp_path)) + b"/not-utf8-\xff")
    os.mkdir(odd)
    monkeypatch.setattr(tempfile, "tempdir", odd)
    monkeypatch.setattr(webbrowser, "open", lambda url: pytest.fail("nothing may be opened"))
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        with pytest.raises(UnicodeEncodeError):
            linear.preview()
    assert len(os.listdir("/proc/self/fd")) == before


# ---- a result whose predictions the caller reshaped or retyped ----------------


@pytest.mark.parametrize("shape", [(10, 10), (5, 4, 5), "columns-first"])
def test_reshaped_predictions_still_draw_in_element_order(shape):
    X, t, y = make_data(100, 2)
    m = _orvanta.create_model(X, t, y)
    r, flat = m.estimate_effects(X), m.estimate_effects(X)
    p = r.predictions
    if shape == "columns-first":
        relayout(p, shape=(10, 10), fortran=True)  # the same bytes, read down the columns
    else:
        relayout(p, shape=shape)
    p.flat[1] = 1e3  # writes are still seen
    flat.predictions[:] = p.ravel()
    for plot in ("effect_dist", "importance"):
        assert r.to_dict(plot) == flat.to_dict(plot)
        assert (
            r.to_html(plot).split("const rawData = ")[1].split(";\n")[0]
            == flat.to_html(plot).split("const rawData = ")[1].split(";\n")[0]
        )


def test_retyped_predictions_raise_an_ordinary_error_naming_them():
    X, t, y = make_data(100, 2)
    r = _orvanta.create_model(X, t, y).estimate_effects(X)
    relayout(r.predictions, dtype=np.int64)
    with pytest.raises(ValueError, match="predictions array's dtype was changed in place to int64"):
        r.to_dict("effect_dist")
    assert r.to_dict("importance")["visual_type"] == "feature_importance"  # the rest still works
    relayout(r.predictions, dtype=np.float64)
    assert r.to_dict("effect_dist")["visual_type"] == "effect_dist"


# ---- Ctrl-C in loops over caller-sized data ---------------------------------

# Calls call() while a helper process sends SIGINT `delay` seconds after the
# call began; returns the seconds from the send to the KeyboardInterrupt (the
# helper reports when it sent, on the machine-wide monotonic clock).
INTERRUPT = """
import os, signal, subprocess, sys, time
# Python keeps SIGINT ignored when it starts so (as in a background job of a
# script); Ctrl-C's own handler is what the test is about.
signal.signal(signal.SIGINT, signal.default_int_handler)
SENDER = (
    "import os, signal, sys, time\\n"
    "sys.stdin.readline()\\n"
    "time.sleep(float(sys.argv[2]))\\n"
    "sent = time.monotonic()\\n"
    "os.kill(int(sys.argv[1]), signal.SIGINT)\\n"
    "print(repr(sent), flush=True)\\n")

def seconds_to_stop(call, delay=1.0):
    helper = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid()), str(delay)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    helper.stdin.write("go\\n")
    helper.stdin.flush()
    try:
        call()
    except KeyboardInterrupt:
        stopped = time.monotonic()
    else:
        raise SystemExit("the call ended before the signal")
    sent = float(helper.stdout.readline())
    helper.wait()
    return stopped - sent
"""


@pytest.mark.parametrize("loop", ["finiteness-scan", "prediction-rows"])
def test_ctrl_c_stops_a_loop_over_caller_sized_data(loop):
    # Unpolled, the scan of 1.6e10 broadcast elements went on for 10 s or more
    # after the signal, and so did prediction over 4e7 rows.
    out = run_python(
        INTERRUPT
        + textwrap.dedent(f"""
        import numpy as np, _orvanta
        from fixed_support import make_data
        if {loop!r} == "finiteness-scan":
            n, p = 400_000, 40_000
            X = np.broadcast_to(np.linspace(0.0, 1.0, p), (n, p))
            t = np.arange(n) % 2 * 1.0
            call = lambda: _orvanta.create_model(X, t, t)
        else:
            m = _orvanta.create_model(*make_data(2000, 4))
            big = np.broadcast_to(make_data(1, 4)[0][0], (40_000_000, 4))
            call = lambda: m.estimate_effects(big)
        print(seconds_to_stop(call))
    """)
    )
    late = float(out)
    assert late < 5.0, f"KeyboardInterrupt {late:.2f} s after the signal"
