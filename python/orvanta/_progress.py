"""Progress of long calls: one display updated in place in a notebook, a redrawn bar in a terminal, two lines in a log.

The bar is our own rather than a library's: tqdm is well kept and would fit,
but it would be a second runtime dependency besides NumPy for one line of
text. What these calls need is small: the engine already throttles its
reports (at most ten a second, from the waiting thread), and each place the
text can go wants its own form:

- a Jupyter kernel: one display that is updated in place (tqdm's notebook bar
  when tqdm and ipywidgets are installed, else an IPython display handle with
  a small HTML bar), so a saved notebook holds one output per call rather than
  a stderr line per update;
- a terminal: the line redrawn with ``\\r``, with an estimate of the time left;
- a log file or a pipe: an opening and a closing line per stage.

tqdm and IPython are only imported when present: neither is a dependency.
"""

from __future__ import annotations

import contextvars
import functools
import html
import numbers
import sys
import time
from typing import Any, Callable, Dict, List, Optional, TextIO, Tuple

_BAR_WIDTH = 20
# Redraws at most this often (seconds), and always for the last step.
_REDRAW_EVERY = 0.1
# The time left is shown once a stage has run this long (seconds): before, the rate is noise.
_ETA_AFTER = 1.0


def _in_kernel(stream: Any) -> bool:
    """Whether ``stream`` is a Jupyter kernel's output stream (ipykernel's ``OutStream``)."""
    return type(stream).__module__.startswith("ipykernel")


def _redraws(stream: Any) -> bool:
    """Whether ``stream`` shows a carriage return by redrawing the line: a terminal, or a
    Jupyter kernel's stream (its front ends apply ``\\r`` to the cell's output)."""
    try:
        if stream.isatty():
            return True
    except (AttributeError, ValueError):
        pass
    return _in_kernel(stream)


def _bar(done: int, total: int, stream: Any) -> str:
    """A bar of ``_BAR_WIDTH`` cells, filled in the share done: block characters where the
    stream writes UTF-8, else ``#`` and ``-``."""
    filled = _filled(done, total)
    encoding = str(getattr(stream, "encoding", None) or "").lower().replace("-", "")
    full, empty = ("\u2588", "\u2591") if encoding == "utf8" else ("#", "-")
    return "|" + full * filled + empty * (_BAR_WIDTH - filled) + "|"


def _filled(done: int, total: int) -> int:
    return _BAR_WIDTH if total <= 0 else min(_BAR_WIDTH, _BAR_WIDTH * max(done, 0) // total)


def _duration(seconds: float) -> str:
    """A time left in words a reader takes in at a glance: "8 s", "3 min 20 s", "2 h 05 min"
    (never "0 s": a stage still running has some time left)."""
    s = max(1, int(round(seconds)))
    if s < 60:
        return f"{s} s"
    if s < 3600:
        return f"{s // 60} min {s % 60:02d} s"
    return f"{s // 3600} h {s % 3600 // 60:02d} min"


# ---------------------------------------------------------------------------- notebook displays


def _tqdm_notebook() -> Any:
    """tqdm's notebook bar class when tqdm and ipywidgets are importable, else None."""
    try:
        import ipywidgets  # noqa: F401  (tqdm's notebook bar is a widget; without it tqdm warns and prints)
        from tqdm.notebook import tqdm
    except Exception:  # any failure to import means: draw our own
        return None
    return tqdm


def _display(bundle: Dict[str, str]) -> Any:
    """Show a MIME bundle as a new display of the cell; returns its handle (``.update(bundle, raw=True)``)."""
    from IPython.display import display

    return display(bundle, raw=True, display_id=True)


def _can_display() -> bool:
    try:
        import IPython.display  # noqa: F401
    except Exception:
        return False
    return True


class _HandleBoard:
    """One display in a notebook cell holding a call's progress lines: stages that have
    ended keep their last line, the running one is updated in place."""

    def __init__(self) -> None:
        self._handle: Any = None
        self._lines: List["Progress"] = []

    def draw(self, progress: "Progress") -> None:
        if not self._lines or self._lines[-1] is not progress:
            self._lines.append(progress)
        bundle = {
            "text/plain": "\n".join(p._line(True, p.stream, ascii_bar=True) for p in self._lines),
            "text/html": _html_board(self._lines),
        }
        try:
            if self._handle is None:
                self._handle = _display(bundle)
            else:
                self._handle.update(bundle, raw=True)
        except Exception:
            pass  # a front end that went away must not stop the computation

    def close(self) -> None:
        pass


def _html_board(lines: List["Progress"]) -> str:
    # A table keeps the bars in one column; inline styles, since the front end's own table
    # styles (right-aligned cells, striped rows) suit data, not a progress display.
    cell = "border:none;background:transparent;padding:1px 0.8em 1px 0;text-align:left;white-space:nowrap"
    rows = []
    for p in lines:
        share = 100.0 if p.total <= 0 else min(100.0, 100.0 * max(p.done, 0) / p.total)
        colour = "#009E73" if p.done >= p.total else "#0072B2"
        bar = (
            '<span style="display:inline-block;width:12em;height:0.75em;background:#e4e4e4;'
            'border-radius:2px;vertical-align:middle">'
            f'<span style="display:block;width:{share:.1f}%;height:100%;background:{colour};'
            'border-radius:2px"></span></span>'
        )
        rows.append(
            f'<tr style="background:transparent"><td style="{cell}">{html.escape(p.what)}</td>'
            f'<td style="{cell}">{bar}</td><td style="{cell}">{html.escape(p._count_text())}</td></tr>'
        )
    return (
        '<table class="orvanta-progress" style="border-collapse:collapse;margin:0;font-family:monospace;'
        'font-size:12px;line-height:1.5"><tbody>' + "".join(rows) + "</tbody></table>"
    )


class _TqdmBoard:
    """tqdm's notebook bar, one for the whole call: each stage resets it with its own total."""

    def __init__(self, bar_class: Any) -> None:
        self._class = bar_class
        self._bar: Any = None
        self._stage: Optional["Progress"] = None

    def draw(self, progress: "Progress") -> None:
        try:
            if self._bar is None:
                self._bar = self._class(total=progress.total, desc=progress.what, unit=progress.unit, leave=True)
            elif self._stage is not progress:
                self._bar.reset(total=progress.total)
                self._bar.set_description(progress.what, refresh=False)
                self._bar.unit = progress.unit
            self._stage = progress
            self._bar.n = progress.done
            self._bar.refresh()
        except Exception:
            pass  # as for the display handle: a bar that cannot be drawn must not stop the fit

    def close(self) -> None:
        if self._bar is not None:
            try:
                self._bar.close()
            except Exception:
                pass
            self._bar = None


def _notebook_board() -> Any:
    """A new display for a call's progress in this kernel, or None where none can be shown."""
    bar_class = _tqdm_notebook()
    if bar_class is not None:
        return _TqdmBoard(bar_class)
    return _HandleBoard() if _can_display() else None


# ---------------------------------------------------------------------------- one counted stage


class Progress:
    """Counts steps of a long call and reports them: in place where that can be done, else in two lines.

    With ``verbose=False`` it reports nothing. In a Jupyter kernel it shows one display in
    the cell and updates it (never a stream of writes); in a terminal it redraws one line of
    ``stderr``, with a bar and, once the call has run a moment, the time left; elsewhere (a
    log file, a pipe) only the opening and the closing line are written, without a bar.
    Redraws come at most ten times a second, and always for the last step.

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

    def __init__(
        self, total: int, what: str, *, unit: str = "steps", verbose: bool = True, stream: Optional[TextIO] = None
    ) -> None:
        self.total, self.what, self.unit, self.verbose = int(total), what, unit, bool(verbose)
        self._stream = stream
        self.done = 0
        self._start = time.monotonic()
        self._last_draw = -1.0
        self._closed = False
        self._end: Optional[float] = None  # when the line was closed: its time stays as it was then
        self._mode: Optional[str] = None
        # The notebook display this line is drawn in: its own, or one a fit's stages share.
        self._board: Any = None
        self._shared = False  # the board belongs to a fit, which closes it
        self._written = 0  # length of the terminal line last drawn, to blank what a shorter one leaves

    @property
    def stream(self) -> Any:
        return self._stream if self._stream is not None else sys.stderr

    def _how(self) -> str:
        """ "notebook", "terminal" or "file": decided once, at the first report."""
        if self._mode is None:
            stream = self.stream
            if self._board is None and _in_kernel(stream):
                self._board = _notebook_board()
            if self._board is not None:
                self._mode = "notebook"
            else:
                self._mode = "terminal" if _redraws(stream) else "file"
        return self._mode

    def _times(self, eta: bool) -> str:
        """``"1.2 s"``, or with ``eta`` once the stage has run a moment ``"1.2 s, about 3 s left"``."""
        elapsed = (self._end if self._end is not None else time.monotonic()) - self._start
        times = f"{elapsed:.1f} s"
        if eta and 0 < self.done < self.total and elapsed >= _ETA_AFTER:
            times += f", about {_duration(elapsed * (self.total - self.done) / self.done)} left"
        return times

    def _count_text(self) -> str:
        """``"3 of 10 trees (1.2 s, about 3 s left)"``: the count and the times."""
        return f"{self.done} of {self.total} {self.unit} ({self._times(True)})"

    def _line(self, bar: bool, stream: Any = None, ascii_bar: bool = False) -> str:
        """The whole line; with ``bar``, the bar and the time left too (a log keeps to the count)."""
        if not bar:
            return f"{self.what}: {self.done} of {self.total} {self.unit} ({self._times(False)})"
        cells = _bar(self.done, self.total, None if ascii_bar else stream)
        return f"{self.what}: {self.done} of {self.total} {self.unit} {cells} ({self._times(True)})"

    def _write(self, text: str) -> None:
        try:
            self.stream.write(text)
            self.stream.flush()
        except (AttributeError, ValueError, OSError):
            pass  # a closed or missing stream must not stop the computation

    def _redraw(self) -> None:
        how = self._how()
        if how == "notebook":
            self._board.draw(self)
        elif how == "terminal":
            line = self._line(True, self.stream)
            self._write("\r" + line + " " * max(0, self._written - len(line)))
            self._written = len(line)

    def __enter__(self) -> "Progress":
        if self.verbose:
            if self._how() == "file":
                self._write(self._line(False) + "\n")
            else:
                self._redraw()
            self._last_draw = time.monotonic()
        return self

    def update(self, steps: int = 1) -> None:
        """Count ``steps`` more steps as done and redraw when due."""
        self.done += int(steps)
        if not self.verbose or self._how() == "file":
            return
        now = time.monotonic()
        if self.done >= self.total or now - self._last_draw >= _REDRAW_EVERY:
            self._last_draw = now
            self._redraw()

    def update_to(self, done: int) -> None:
        """Set the count of steps done (reports that give a running total) and redraw when due."""
        if int(done) != self.done:
            self.update(int(done) - self.done)

    def close(self) -> None:
        """End the line (once, also when the call stopped early)."""
        if self.verbose and not self._closed:
            self._closed = True
            self._end = time.monotonic()
            how = self._how()
            if how == "file":
                self._write(self._line(False) + "\n")
            elif how == "terminal":
                self._redraw()
                self._write("\n")
            else:
                self._redraw()
                if not self._shared:
                    self._board.close()

    def __exit__(self, *exc: Any) -> None:
        self.close()


# ---------------------------------------------------------------------------- estimators' fits


def check_verbose(value: Any) -> int:
    """The ``verbose`` parameter: a bool or an integer >= 0 (0 is silent)."""
    if isinstance(value, numbers.Integral) and int(value) >= 0:
        return int(value)
    raise ValueError(f"verbose must be a bool or a non-negative integer, got {value!r}")


class FitProgress:
    """The progress of one estimator's fit: a line per stage of each forest it grows.

    The engine reports each forest's stages, ``"trees"`` (trees grown) and
    ``"out-of-bag"`` (its steps: a tree's walk of a block of rows), through the
    callable :meth:`engine` gives; each stage gets a line of its own, named for
    the forest (``"outcome model"``, ``"causal forest: out-of-bag pass"``), closed
    when the stage is complete or the fit stops. In a notebook the lines share one
    display, so a fit leaves one output in the cell.
    """

    def __init__(self, verbose: bool, stream: Optional[TextIO] = None) -> None:
        self.verbose = verbose
        self._stream = stream
        self._line: Optional[Progress] = None
        self._key: Optional[Tuple[str, str]] = None
        self._board: Any = None
        self._board_made = False

    def _shared_board(self) -> Any:
        """The fit's one notebook display (made at the first stage), or None outside a kernel."""
        if not self._board_made:
            self._board_made = True
            stream = self._stream if self._stream is not None else sys.stderr
            self._board = _notebook_board() if _in_kernel(stream) else None
        return self._board

    def engine(self, forest: str) -> Optional[Callable[[str, int, int], None]]:
        """The ``progress`` argument of the engine's ``fit`` for the forest named ``forest``
        (None when silent, so the engine counts nothing)."""
        if not self.verbose:
            return None

        def report(stage: str, done: int, total: int) -> None:
            line = self._line
            if line is None or self._key != (forest, stage):
                self.close_line()
                what = forest if stage == "trees" else f"{forest}: out-of-bag pass"
                unit = "trees" if stage == "trees" else "steps"
                line = Progress(total, what, unit=unit, stream=self._stream)
                line._board = self._shared_board()
                line._shared = True
                line.__enter__()
                self._line, self._key = line, (forest, stage)
            line.update_to(done)
            if done >= total:
                self.close_line()

        return report

    def close_line(self) -> None:
        """End the open stage's line, if any."""
        if self._line is not None:
            self._line.close()
        self._line, self._key = None, None

    def close(self) -> None:
        """End the open line, if any, and the fit's display."""
        self.close_line()
        if self._board is not None:
            self._board.close()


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
