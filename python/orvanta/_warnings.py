"""Warnings that point at the caller's line: the first frame outside the orvanta package, however deep the call."""

from __future__ import annotations

import os
import sys
import warnings
from types import FrameType
from typing import Optional, Type

# The package's folder, with a separator so that a sibling folder named "orvanta_x" is not inside it.
_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


def _inside(filename: str) -> bool:
    return os.path.abspath(filename).startswith(_PACKAGE)


def user_stacklevel() -> int:
    """The ``stacklevel`` that names the first caller outside the package, counted from the caller of this function.

    A fixed stacklevel is right for one call chain only: the same check reached through a
    decorator (``reports_progress``), a summary or a chart would point inside orvanta.
    """
    frame: Optional[FrameType] = sys._getframe(1)  # whoever asks: stacklevel 1
    level = 1
    while frame is not None and _inside(frame.f_code.co_filename):
        frame = frame.f_back
        level += 1
    return level


def warn(message: str, category: Type[Warning] = UserWarning) -> None:
    """Issue ``message`` as a warning attributed to the user's line that led to it."""
    # Counted from this function both for user_stacklevel and for warnings.warn.
    warnings.warn(message, category, stacklevel=user_stacklevel())


class DataConversionWarning(UserWarning):
    """Input was converted to the form the estimator takes (a column vector y to its one column)."""


def data_conversion_warning() -> Type[Warning]:
    """scikit-learn's DataConversionWarning once scikit-learn is imported (its checks look for it), else ours."""
    theirs = getattr(sys.modules.get("sklearn.exceptions"), "DataConversionWarning", None)
    return theirs if isinstance(theirs, type) and issubclass(theirs, Warning) else DataConversionWarning
