"""The progress line of long calls: redrawn where the stream can, plain lines elsewhere, nothing unless verbose."""

from __future__ import annotations

import functools
import io
import math
import re
import sys
import warnings

import numpy as np
import pytest

import orvanta
from orvanta import _progress, _warnings
from orvanta._progress import Progress, reports_progress


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, redraws", [(Terminal(), True), (io.StringIO(), False)])
def test_progress_redraws_only_where_the_stream_can(stream, redraws):
    with Progress(3, "Refitting", unit="refits", stream=stream) as progress:
        for _ in range(3):
            progress.update()
    text = stream.getvalue()
    assert text.endswith("\n") and "Refitting: 3 of 3 refits" in text.splitlines()[-1].split("\r")[-1]
    assert ("\r" in text) == redraws
    assert text.count("\n") == (1 if redraws else 2)  # one line in place, or opening and closing lines


def test_progress_is_silent_unless_verbose():
    stream = Terminal()
    with Progress(2, "Refitting", stream=stream, verbose=False) as progress:
        progress.update(2)
    assert stream.getvalue() == ""


def test_plot_placebo_says_what_it_runs(capsys):
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(300, 3))
    T = rng.uniform(size=300) < 0.5
    y = X[:, 0] + T + rng.normal(size=300)
    est = orvanta.CausalForest(n_estimators=20, random_state=0).fit(X, T, y)
    chart = est.plot("placebo", n_simulations=3, random_state=0)
    err = capsys.readouterr().err
    assert "Placebo test: refitting the forest with permuted treatment" in err and "3 of 3 refits" in err
    assert "3 permutations" in chart.to_dict()["title"]["subtext"]
    est.plot("placebo", n_simulations=2, random_state=0, verbose=False)
    assert capsys.readouterr().err == ""


# ---------------------------------------------------------------------------- verbose fits

N = 300


def fit_data(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(N, 3))
    T = rng.uniform(size=N) < 0.5
    Z = rng.uniform(size=N) < 0.5
    arms = np.array(["a", "b", "c"])[rng.integers(0, 3, size=N)]
    y = X[:, 0] + T + rng.normal(size=N)
    return X, T, Z, arms, y


def oob_steps(trees, variance):
    # A tree's walk of a block of rows: for the estimates, blocks of an eighth of
    # the rows, within 1024 to 65536 (one block here); blocks of 1024 for the
    # variances of forests grown in groups (which fit leaves to their first use,
    # so no fit below counts them).
    block = min(max(math.ceil(N / 8), 1024), 65536)
    return trees * math.ceil(N / block) + (trees * math.ceil(N / 1024) if variance else 0)


NUISANCE, CAUSAL = 50, 20  # max(50, 20 // 4) trees per nuisance forest
OUTCOME, TREATMENT = ((name, NUISANCE, oob_steps(NUISANCE, False)) for name in ("outcome model", "treatment model"))
# Apart: each forest's trees, then its out-of-bag pass. Together (one engine call,
# as a causal forest grows its two nuisance forests): each one's trees, then each
# one's out-of-bag pass.
FOREST = [[OUTCOME], [TREATMENT]]
TOGETHER = [[OUTCOME, TREATMENT]]

# (estimator, fit arguments from the data, its stages: groups of forests grown in one
# engine call, each forest as (name, trees, out-of-bag steps))
FITS = [
    (
        lambda **kw: orvanta.RegressionForest(n_estimators=CAUSAL, **kw),
        lambda X, T, Z, arms, y: (X, y),
        [[("regression forest", CAUSAL, oob_steps(CAUSAL, False))]],
    ),
    (
        lambda **kw: orvanta.CausalForest(n_estimators=CAUSAL, **kw),
        lambda X, T, Z, arms, y: (X, T, y),
        [*TOGETHER, [("causal forest", CAUSAL, oob_steps(CAUSAL, False))]],
    ),
    (
        lambda **kw: orvanta.CausalForest(n_estimators=CAUSAL, treatment="continuous", **kw),
        lambda X, T, Z, arms, y: (X, X[:, 1] + T, y),
        [*TOGETHER, [("causal forest", CAUSAL, oob_steps(CAUSAL, False))]],
    ),
    (
        lambda **kw: orvanta.InstrumentalForest(n_estimators=CAUSAL, **kw),
        lambda X, T, Z, arms, y: (X, T, y, Z),
        [
            [OUTCOME, TREATMENT, ("instrument model", NUISANCE, oob_steps(NUISANCE, False))],
            [("instrumental forest", CAUSAL, oob_steps(CAUSAL, False))],
            [
                ("treatment-instrument covariance model", NUISANCE, oob_steps(NUISANCE, False)),
                ("outcome-instrument covariance model", NUISANCE, oob_steps(NUISANCE, False)),
            ],
        ],
    ),
    (
        # Three arms: one propensity forest of all arms' shares, apart from the outcome's.
        lambda **kw: orvanta.MultiArmCausalForest(n_estimators=CAUSAL, **kw),
        lambda X, T, Z, arms, y: (X, arms, y),
        [*FOREST, [("multi-arm causal forest", CAUSAL, oob_steps(CAUSAL, False))]],
    ),
    (
        # Two arms: the outcome's and the arm's regression forests together.
        lambda **kw: orvanta.MultiArmCausalForest(n_estimators=CAUSAL, **kw),
        lambda X, T, Z, arms, y: (X, np.where(T, "b", "a"), y),
        [
            [OUTCOME, ("treatment model (arm 'b')", NUISANCE, oob_steps(NUISANCE, False))],
            [("multi-arm causal forest", CAUSAL, oob_steps(CAUSAL, False))],
        ],
    ),
]
LINE = re.compile(r"^(.+): (\d+) of (\d+) (trees|steps) \(\d+\.\d s\)$")


def answers(est):
    oob = est.predict_oob() if isinstance(est, orvanta.RegressionForest) else est.effect_oob()
    return est._forest.to_bytes(), oob


@pytest.mark.parametrize(
    "make, args, stages", FITS, ids=["regression", "causal", "continuous", "instrumental", "multi_arm", "two_arms"]
)
def test_verbose_fit_reports_each_stage_and_changes_nothing(make, args, stages, capsys):
    data = fit_data()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        silent = make(random_state=0).fit(*args(*data))
        assert capsys.readouterr().err == ""
        loud = make(random_state=0, verbose=1).fit(*args(*data))
    err = capsys.readouterr().err
    # Not a terminal: an opening and a closing line per stage, no redraws, no bar.
    assert "\r" not in err and "|" not in err
    lines = [LINE.match(line) for line in err.splitlines()]
    assert all(lines), err
    expected = []
    for group in stages:
        expected += [
            line for name, trees, _ in group for line in ((name, 0, trees, "trees"), (name, trees, trees, "trees"))
        ]
        expected += [
            line
            for name, _, steps in group
            for line in (
                (f"{name}: out-of-bag pass", 0, steps, "steps"),
                (f"{name}: out-of-bag pass", steps, steps, "steps"),
            )
        ]
    assert [(m[1], int(m[2]), int(m[3]), m[4]) for m in lines] == expected
    (silent_trees, silent_oob), (loud_trees, loud_oob) = answers(silent), answers(loud)
    assert loud_trees == silent_trees  # nuisance forests included: the effects' trees grow on their residuals
    np.testing.assert_array_equal(loud_oob, silent_oob)
    assert loud.get_params()["verbose"] == 1 and silent.get_params()["verbose"] == 0


def test_verbose_fit_redraws_a_bar_in_a_terminal(monkeypatch):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    X, T, Z, arms, y = fit_data()
    orvanta.RegressionForest(n_estimators=10, random_state=0, verbose=True).fit(X, y)
    text = terminal.getvalue()
    trees, oob, end = text.split("\n")  # one line per stage, redrawn in place
    assert end == ""
    assert trees.split("\r")[-1].startswith("regression forest: 10 of 10 trees |" + "#" * 20 + "|")
    assert oob.split("\r")[-1].startswith("regression forest: out-of-bag pass: 10 of 10 steps |")
    assert text.count("\r") >= 4


@pytest.mark.parametrize("value", [-1, 1.5, "yes", None, [1]])
def test_verbose_must_be_a_bool_or_a_non_negative_integer(value):
    X, T, Z, arms, y = fit_data()
    for est in (orvanta.RegressionForest(verbose=value), orvanta.CausalForest(verbose=value)):
        assert est.verbose is value  # stored as given
        with pytest.raises(ValueError, match="verbose"):
            est.fit(X, y) if isinstance(est, orvanta.RegressionForest) else est.fit(X, T, y)


def test_refits_of_a_verbose_forest_stay_quiet(capsys):
    X, T, Z, arms, y = fit_data()
    est = orvanta.CausalForest(n_estimators=20, random_state=0, verbose=1).fit(X, T, y)
    capsys.readouterr()
    est.refute("placebo", n_simulations=2, random_state=0)
    assert capsys.readouterr().err == ""


# ---------------------------------------------------------------------------- where the text goes


class KernelStream(io.StringIO):
    """Stands for ipykernel's OutStream, the sys.stderr of a notebook's kernel."""


KernelStream.__module__ = "ipykernel.iostream"


class FakeDisplays:
    """IPython's display(..., display_id=True) and its handle's update(), recorded."""

    def __init__(self):
        self.shown, self.updates = [], []

    def __call__(self, bundle):
        self.shown.append(bundle)
        displays = self

        class Handle:
            def update(self, bundle, raw=False):
                assert raw
                displays.updates.append(bundle)

        return Handle()


class FakeTqdm:
    """tqdm.notebook.tqdm's calls that the notebook bar makes."""

    made = []

    def __init__(self, total, desc, unit, leave):
        self.total, self.desc, self.unit, self.n, self.closed = total, desc, unit, 0, False
        self.stages = [(desc, total)]
        FakeTqdm.made.append(self)

    def reset(self, total):
        self.total, self.n = total, 0

    def set_description(self, desc, refresh=True):
        self.desc = desc
        self.stages.append((desc, self.total))

    def refresh(self):
        assert self.n <= self.total

    def close(self):
        self.closed = True


def in_kernel(monkeypatch, bar=None):
    """sys.stderr as in a kernel (set in the test's body: pytest's capture replaces it after
    fixtures), with recorded displays and tqdm's notebook bar class ``bar`` (None: not installed)."""
    stream, displays = KernelStream(), FakeDisplays()
    monkeypatch.setattr(sys, "stderr", stream)
    monkeypatch.setattr(_progress, "_tqdm_notebook", lambda: bar)
    monkeypatch.setattr(_progress, "_display", displays)
    # A kernel always has IPython; the interpreter matrix's environments do not.
    monkeypatch.setattr(_progress, "_can_display", lambda: True)
    return stream, displays


# A causal forest's lines, in the order they are shown.
CAUSAL_LINES = [
    line for group in FITS[1][2] for line in [g[0] for g in group] + [f"{g[0]}: out-of-bag pass" for g in group]
]


def test_a_fit_in_a_notebook_is_one_display_updated_in_place(monkeypatch):
    kernel, displays = in_kernel(monkeypatch)
    X, T, Z, arms, y = fit_data()
    orvanta.CausalForest(n_estimators=CAUSAL, random_state=0, verbose=1).fit(X, T, y)
    assert kernel.getvalue() == ""  # nothing on the kernel's stderr: no stream of red lines
    assert len(displays.shown) == 1 and len(displays.updates) >= len(CAUSAL_LINES) - 1
    last = displays.updates[-1]
    lines = last["text/plain"].splitlines()  # every stage keeps its final line, in order
    expected = CAUSAL_LINES
    assert [line.rsplit(": ", 1)[0] for line in lines] == expected
    assert all(re.search(r": (\d+) of \1 (trees|steps) \|#{20}\| \(\d+\.\d s\)$", line) for line in lines), lines
    assert last["text/html"].count("<tr") == len(expected) and "causal forest: out-of-bag pass" in last["text/html"]


def test_a_fit_in_a_notebook_uses_one_tqdm_bar_when_installed(monkeypatch):
    FakeTqdm.made = []
    kernel, displays = in_kernel(monkeypatch, FakeTqdm)
    X, T, Z, arms, y = fit_data()
    orvanta.CausalForest(n_estimators=CAUSAL, random_state=0, verbose=1).fit(X, T, y)
    assert kernel.getvalue() == "" and displays.shown == []  # tqdm draws the bar
    [bar] = FakeTqdm.made
    assert bar.closed and bar.n == bar.total
    assert [desc for desc, _ in bar.stages] == CAUSAL_LINES


def test_html_of_a_notebook_line_keeps_names_as_text(monkeypatch):
    kernel, displays = in_kernel(monkeypatch)
    with Progress(2, "<b>refits</b>", unit="refits") as progress:
        progress.update(2)
    assert kernel.getvalue() == "" and len(displays.shown) == 1
    assert "&lt;b&gt;refits&lt;/b&gt;" in displays.updates[-1]["text/html"]
    assert displays.updates[-1]["text/plain"].startswith("<b>refits</b>: 2 of 2 refits |")


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_terminal_line_shows_the_time_left_once_the_stage_has_run_a_moment(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(_progress.time, "monotonic", clock)
    terminal = Terminal()
    with Progress(10, "Growing", unit="trees", stream=terminal) as progress:
        clock.now += 0.5
        progress.update(1)  # too early for a rate
        clock.now += 1.5
        progress.update(3)  # 4 of 10 in 2 s: 6 more at that rate take 3 s
        clock.now += 3.0
        progress.update(6)
    text = terminal.getvalue()
    draws = text.split("\r")[1:]
    assert draws[1].startswith("Growing: 1 of 10 trees |##------------------| (0.5 s)")
    assert draws[2] == "Growing: 4 of 10 trees |########------------| (2.0 s, about 3 s left)"
    # What the screen shows at the end: each redraw overwrites the line from its start, and
    # the shorter last line blanks what the longer one before it would leave.
    screen = ""
    for draw in draws:
        draw = draw.rstrip("\n")
        screen = draw + screen[len(draw) :]
    assert screen.rstrip() == "Growing: 10 of 10 trees |####################| (5.0 s)"
    assert text.count("\n") == 1 and text.endswith("\n")


def test_ended_stages_keep_their_own_time_in_the_notebook_display(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(_progress.time, "monotonic", clock)
    kernel, displays = in_kernel(monkeypatch)
    fit = _progress.FitProgress(True)
    report = fit.engine("outcome model")
    report("trees", 0, 10)
    clock.now += 2.0
    report("trees", 10, 10)
    clock.now += 5.0  # between stages: counted in neither
    report("out-of-bag", 0, 4)
    clock.now += 1.0
    report("out-of-bag", 4, 4)
    clock.now += 9.0
    fit.close()
    assert displays.updates[-1]["text/plain"].splitlines() == [
        "outcome model: 10 of 10 trees |####################| (2.0 s)",
        "outcome model: out-of-bag pass: 4 of 4 steps |####################| (1.0 s)",
    ]
    assert len(displays.shown) == 1 and kernel.getvalue() == ""


@pytest.mark.parametrize("seconds, text", [(0.2, "1 s"), (8.4, "8 s"), (200, "3 min 20 s"), (7500, "2 h 05 min")])
def test_time_left_reads_at_a_glance(seconds, text):
    assert _progress._duration(seconds) == text


def test_a_log_file_gets_two_lines_without_time_left(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(_progress.time, "monotonic", clock)
    log = io.StringIO()
    with Progress(100, "Growing", unit="trees", stream=log) as progress:
        for _ in range(100):
            clock.now += 0.5
            progress.update()
    assert log.getvalue() == "Growing: 0 of 100 trees (0.0 s)\nGrowing: 100 of 100 trees (50.0 s)\n"


# ---------------------------------------------------------------------------- warnings at the user's line


def test_warnings_point_at_the_users_line_through_internal_frames():
    # The package's own decorator stands for any depth of internal calls between the
    # user's line and the check that warns.
    for through in (
        _warnings.warn,
        reports_progress(_warnings.warn),
        reports_progress(reports_progress(_warnings.warn)),
    ):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            line = sys._getframe().f_lineno + 1
            through("weak instrument")
        [warning] = caught
        assert (warning.filename, warning.lineno) == (__file__, line)
        assert warning.category is UserWarning and str(warning.message) == "weak instrument"


def decided_data(seed=0):
    """Rows where X nearly decides the arm (extreme propensities), and an instrument that moves nothing."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(N, 3))
    T = rng.uniform(size=N) < np.clip(3 * X[:, 0] - 1, 0.001, 0.999)
    arms = np.where(T, "b", np.array(["a", "c"])[rng.integers(0, 2, size=N)])
    Z = rng.uniform(size=N) < 0.5
    return X, T, Z, arms, X[:, 0] + T + rng.normal(size=N)


def quiet_fit(make, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return make().fit(*args)


WARNING_CALLS = [
    pytest.param(
        lambda X, T, Z, arms, y: quiet_fit(lambda: orvanta.CausalForest(n_estimators=20, random_state=0), X, T, y).ate,
        "propensities",
        id="ate-extremes",
    ),
    pytest.param(
        lambda X, T, Z, arms, y: functools.partial(
            orvanta.MultiArmCausalForest(n_estimators=20, random_state=0).fit, X, arms, y
        ),
        "propensity",
        id="multi-arm-fit-overlap",
    ),
    pytest.param(
        lambda X, T, Z, arms, y: functools.partial(
            orvanta.InstrumentalForest(n_estimators=20, random_state=0).fit, X, T, y, Z
        ),
        "instrument barely moves",
        id="weak-instrument",
    ),
]


@pytest.mark.parametrize("call, words", WARNING_CALLS)
def test_estimators_warnings_name_the_users_line(call, words):
    prepared = call(*decided_data())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = sys._getframe().f_lineno + 1
        prepared()
    mine = [w for w in caught if words in str(w.message)]
    assert mine and all((w.filename, w.lineno) == (__file__, line) for w in mine), [
        (w.filename, w.lineno, str(w.message)[:60]) for w in caught
    ]
