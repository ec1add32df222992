"""Progress lines for long calls: redrawn in place on stderr in a terminal or a notebook, silent unless asked.

The bar is our own rather than a library's. tqdm is well kept and would fit,
but it would be a second runtime dependency besides NumPy for one line of
text, and what these calls need is small: the engine already throttles its
reports (at most ten a second, from the waiting thread), and a log file or a
pipe should get an opening and a closing line per stage, not a redraw per
update. The few lines here do that and nothing more.
"""
from __future__ import annotations

import contextvars
import functools
import numbers
import sys
import time
from typing import Any, Callable, Optional, TextIO, Tuple

_BAR_WIDTH = 20


def _redraws(stream: Any) -> bool:
    """Whether ``stream`` shows a carriage return by redrawing the line: a terminal, or a
    Jupyter kernel's stream (its front ends apply ``\\r`` to the cell's output)."""
    try:
        if stream.isatty():
            return True
    except (AttributeError, ValueError):
        pass
    return type(stream).__module__.startswith("ipykernel")


def _bar(done: int, total: int, stream: Any) -> str:
    """A bar of ``_BAR_WIDTH`` cells, filled in the share done: block characters where the
    stream writes UTF-8, else ``#`` and ``-``."""
    filled = _BAR_WIDTH if total <= 0 else min(_BAR_WIDTH, _BAR_WIDTH * max(done, 0) // total)
    encoding = str(getattr(stream, "encoding", None) or "").lower().replace("-", "")
    full, empty = ("\u2588", "\u2591") if encoding == "utf8" else ("#", "-")
    return "|" + full * filled + empty * (_BAR_WIDTH - filled) + "|"


class Progress:
    """Counts steps of a long call and reports them on one line of ``stderr``.

    With ``verbose=False`` it writes nothing. Where the stream can redraw a line it is
    rewritten, with a bar, after each step (at most ten times a second, and always for
    the last step); elsewhere (a log file, a pipe) only the opening and the closing line
    are written, without a bar.

    Parameters
    ----------
    total : int
        Number of steps.
    what : str
        What the call does, e.g. ``"Placebo test: refitting the forest with permuted treatment"``.
    unit : str
        Name of a step in the count ("refits").
    verbose : bool
        Report at all.
    stream : file-like, optional
        Where to write; ``sys.stderr`` at each write by default (so a notebook's capture is used).
    """

    def __init__(self, total: int, what: str, *, unit: str = "steps", verbose: bool = True,
                 stream: Optional[TextIO] = None) -> None:
        self.total, self.what, self.unit, self.verbose = int(total), what, unit, bool(verbose)
        self._stream = stream
        self.done = 0
        self._start = time.monotonic()
        self._last_draw = -1.0
        self._closed = False

    @property
    def stream(self) -> Any:
        return self._stream if self._stream is not None else sys.stderr

    def _line(self, redraw: bool) -> str:
        elapsed = time.monotonic() - self._start
        bar = f" {_bar(self.done, self.total, self.stream)}" if redraw else ""
        return f"{self.what}: {self.done} of {self.total} {self.unit}{bar} ({elapsed:.1f} s)"

    def _write(self, text: str) -> None:
        try:
            self.stream.write(text)
            self.stream.flush()
        except (AttributeError, ValueError, OSError):
            pass  # a closed or missing stream must not stop the computation

    def __enter__(self) -> "Progress":
        if self.verbose:
            redraw = _redraws(self.stream)
            self._write(("\r" if redraw else "") + self._line(redraw) + ("" if redraw else "\n"))
        return self

    def update(self, steps: int = 1) -> None:
        """Count ``steps`` more steps as done and redraw the line when due."""
        self.done += int(steps)
        if not self.verbose or not _redraws(self.stream):
            return
        now = time.monotonic()
        if self.done >= self.total or now - self._last_draw >= 0.1:
            self._last_draw = now
            self._write("\r" + self._line(True))

    def update_to(self, done: int) -> None:
        """Set the count of steps done (reports that give a running total) and redraw when due."""
        if int(done) != self.done:
            self.update(int(done) - self.done)

    def close(self) -> None:
        """End the line (written once, also when the call stopped early)."""
        if self.verbose and not self._closed:
            self._closed = True
            redraw = _redraws(self.stream)
            self._write(("\r" if redraw else "") + self._line(redraw) + "\n")

    def __exit__(self, *exc: Any) -> None:
        self.close()


# ---------------------------------------------------------------------------- estimators' fits


def check_verbose(value: Any) -> int:
    """The ``verbose`` parameter: a bool or an integer >= 0 (0 is silent)."""
    if isinstance(value, numbers.Integral) and int(value) >= 0:
        return int(value)
    raise ValueError(f"verbose must be a bool or a non-negative integer, got {value!r}")


class FitProgress:
    """The lines of one estimator's fit: one per stage of each forest it grows.

    The engine reports each forest's stages, ``"trees"`` (trees grown) and
    ``"out-of-bag"`` (its steps: a tree's walk of a block of rows), through the
    callable :meth:`engine` gives; each stage gets a line of its own, named for
    the forest (``"outcome model"``, ``"causal forest: out-of-bag pass"``), closed
    when the stage is complete or the fit stops.
    """

    def __init__(self, verbose: bool, stream: Optional[TextIO] = None) -> None:
        self.verbose = verbose
        self._stream = stream
        self._line: Optional[Progress] = None
        self._key: Optional[Tuple[str, str]] = None

    def engine(self, forest: str) -> Optional[Callable[[str, int, int], None]]:
        """The ``progress`` argument of the engine's ``fit`` for the forest named ``forest``
        (None when silent, so the engine counts nothing)."""
        if not self.verbose:
            return None

        def report(stage: str, done: int, total: int) -> None:
            line = self._line
            if line is None or self._key != (forest, stage):
                self.close()
                what = forest if stage == "trees" else f"{forest}: out-of-bag pass"
                unit = "trees" if stage == "trees" else "steps"
                line = Progress(total, what, unit=unit, stream=self._stream).__enter__()
                self._line, self._key = line, (forest, stage)
            line.update_to(done)
            if done >= total:
                self.close()

        return report

    def close(self) -> None:
        """End the open line, if any."""
        if self._line is not None:
            self._line.close()
        self._line, self._key = None, None


# The fit in progress on this thread (or task), if any: the functions that grow its
# forests read it, so that no reporter is passed through every call between them.
_current: contextvars.ContextVar[Optional[FitProgress]] = contextvars.ContextVar("orvanta_fit", default=None)


def reports_progress(fit: Callable[..., Any]) -> Callable[..., Any]:
    """Decorate an estimator's ``fit``: its forests report as the estimator's ``verbose`` says.

    A nested fit (a refit inside another call) reports under its own ``verbose``.
    """

    @functools.wraps(fit)
    def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
        # A subclass whose constructor does not take ``verbose`` is silent.
        report = FitProgress(bool(check_verbose(getattr(self, "verbose", 0))))
        token = _current.set(report)
        try:
            return fit(self, *args, **kwargs)
        finally:
            _current.reset(token)
            report.close()

    return wrapper


def engine_progress(forest: str) -> Optional[Callable[[str, int, int], None]]:
    """The engine's ``progress`` argument for a forest of the fit in progress (None outside one)."""
    report = _current.get()
    return None if report is None else report.engine(forest)
