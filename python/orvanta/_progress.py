"""A progress line for long calls: redrawn in place on stderr in a terminal or a notebook, silent unless asked."""
from __future__ import annotations

import sys
import time
from typing import Any, Optional, TextIO


def _redraws(stream: Any) -> bool:
    """Whether ``stream`` shows a carriage return by redrawing the line: a terminal, or a
    Jupyter kernel's stream (its front ends apply ``\\r`` to the cell's output)."""
    try:
        if stream.isatty():
            return True
    except (AttributeError, ValueError):
        pass
    return type(stream).__module__.startswith("ipykernel")


class Progress:
    """Counts steps of a long call and reports them on one line of ``stderr``.

    With ``verbose=False`` it writes nothing. Where the stream can redraw a line it is
    rewritten after each step (at most ten times a second, and always for the last step);
    elsewhere (a log file, a pipe) only the opening and the closing line are written.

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

    def _line(self) -> str:
        elapsed = time.monotonic() - self._start
        return f"{self.what}: {self.done} of {self.total} {self.unit} ({elapsed:.1f} s)"

    def _write(self, text: str) -> None:
        try:
            self.stream.write(text)
            self.stream.flush()
        except (AttributeError, ValueError, OSError):
            pass  # a closed or missing stream must not stop the computation

    def __enter__(self) -> "Progress":
        if self.verbose:
            redraw = _redraws(self.stream)
            self._write(("\r" if redraw else "") + self._line() + ("" if redraw else "\n"))
        return self

    def update(self, steps: int = 1) -> None:
        """Count ``steps`` more steps as done and redraw the line when due."""
        self.done += int(steps)
        if not self.verbose or not _redraws(self.stream):
            return
        now = time.monotonic()
        if self.done >= self.total or now - self._last_draw >= 0.1:
            self._last_draw = now
            self._write("\r" + self._line())

    def close(self) -> None:
        """End the line (written once, also when the call stopped early)."""
        if self.verbose and not self._closed:
            self._closed = True
            self._write(("\r" if _redraws(self.stream) else "") + self._line() + "\n")

    def __exit__(self, *exc: Any) -> None:
        self.close()
