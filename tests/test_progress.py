"""The progress line of long calls: redrawn where the stream can, plain lines elsewhere, nothing unless verbose."""
from __future__ import annotations

import io

import numpy as np
import pytest

import orvanta
from orvanta._progress import Progress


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
