"""Immutable result objects of the inference methods: repr, dict, DataFrame and notebook HTML forms."""

from __future__ import annotations

import html
import math
import textwrap
from dataclasses import dataclass, field, fields
from typing import Any, Iterable, Optional, Sequence

import numpy as np

from ._normal import critical_value, two_sided_pvalue

__all__ = [
    "ArmEffects",
    "AverageEffect",
    "AverageEffects",
    "BestLinearProjection",
    "CalibrationTest",
    "RankAverageEffect",
    "Refutation",
    "Sensitivity",
    "Summary",
]


# A report's title wraps at its widest table, or at this many characters when its tables are narrower.
_MIN_WIDTH = 60


def _fmt(value: Any) -> str:
    """Short human form of a number (or any other value) for text and HTML tables."""
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        v = float(value)
        if math.isnan(v):
            return "nan"
        if v != 0.0 and (abs(v) < 1e-3 or abs(v) >= 1e5):
            return f"{v:.3e}"
        return f"{v:.4f}"
    return str(value)


def _plain(value: Any) -> Any:
    """JSON-friendly form: arrays and tuples become lists, NumPy scalars Python scalars."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (tuple, list)):
        return [_plain(v) for v in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


def _frozen_array(values: Any) -> np.ndarray:
    arr = np.array(values, dtype=np.float64, copy=True)
    arr.setflags(write=False)
    return arr


def _html_table(caption: str, header: Sequence[str], rows: Iterable[Sequence[Any]], note: str = "") -> str:
    esc = html.escape
    parts = ['<table class="orvanta-result">', f"<caption>{esc(caption)}</caption>", "<thead><tr>"]
    parts += [f"<th>{esc(str(h))}</th>" for h in header]
    parts.append("</tr></thead><tbody>")
    for row in rows:
        cells = [f"<th>{esc(str(row[0]))}</th>"] + [f"<td>{esc(_fmt(v))}</td>" for v in row[1:]]
        parts.append("<tr>" + "".join(cells) + "</tr>")
    parts.append("</tbody></table>")
    if note:
        parts.append(f'<p class="orvanta-note">{esc(note)}</p>')
    return "".join(parts)


def _text_table(header: Sequence[str], rows: Iterable[Sequence[Any]]) -> str:
    body = [[str(header[0]), *map(str, header[1:])]] + [[str(r[0]), *map(_fmt, r[1:])] for r in rows]
    widths = [max(len(r[j]) for r in body) for j in range(len(header))]
    lines = []
    for r in body:
        lines.append("  ".join([r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]))
    return "\n".join(lines)


class _Result:
    """Shared forms. Subclasses are frozen dataclasses and define ``_title`` and ``_rows``."""

    _title = ""
    _header: tuple[str, ...] = ("quantity", "value")

    def _rows(self) -> list[tuple[Any, ...]]:
        return [
            (f.name, getattr(self, f.name))
            for f in fields(self)  # type: ignore[arg-type]
            if not isinstance(getattr(self, f.name), (np.ndarray, tuple))
        ]

    def _note(self) -> str:
        return ""

    def to_dict(self) -> dict[str, Any]:
        """All fields as plain Python values (arrays become lists)."""
        return {f.name: _plain(getattr(self, f.name)) for f in fields(self)}  # type: ignore[arg-type]

    def to_frame(self) -> Any:
        """The table of this result as a pandas DataFrame (requires pandas)."""
        try:
            import pandas as pd
        except ImportError as exc:  # pragma: no cover - depends on the environment
            raise ImportError("to_frame() requires pandas; install it or use to_dict()") from exc
        rows = self._rows()
        return pd.DataFrame([list(r[1:]) for r in rows], index=[r[0] for r in rows], columns=list(self._header[1:]))

    def __str__(self) -> str:
        text = f"{self._title}\n{_text_table(self._header, self._rows())}"
        note = self._note()
        return f"{text}\n{note}" if note else text

    def _repr_html_(self) -> str:
        return _html_table(self._title, self._header, self._rows(), self._note())


class _NormalEstimate:
    """An estimate with a standard error: normal p-value and confidence interval."""

    estimate: float
    stderr: float

    @property
    def pvalue(self) -> float:
        """Two-sided p-value of "the quantity is zero" (normal approximation)."""
        return two_sided_pvalue(self.estimate / self.stderr) if self.stderr > 0 else math.nan

    def ci(self, alpha: float = 0.05) -> tuple[float, float]:
        """Normal ``1 - alpha`` confidence interval ``(lower, upper)``."""
        z = critical_value(alpha)
        return (self.estimate - z * self.stderr, self.estimate + z * self.stderr)


def _short_repr(obj: Any, names: Sequence[str]) -> str:
    inner = ", ".join(f"{n}={_fmt(getattr(obj, n))}" for n in names)
    return f"{type(obj).__name__}({inner})"


@dataclass(frozen=True, eq=False, repr=False)
class AverageEffect(_NormalEstimate, _Result):
    """Average treatment effect with its standard error.

    Attributes
    ----------
    target : str
        ``"all"``, ``"treated"``, ``"control"`` or ``"overlap"``.
    estimate : float
        Doubly robust estimate of the average effect over the target population.
    stderr : float
        Its standard error, from the scores' influence function.
    n : int
        Rows used.
    n_trimmed : int
        Rows dropped for extreme propensities (0 without trimming).
    treatment : str
        ``"binary"`` (treated against control, or an arm against a reference) or
        ``"continuous"`` (a dose: the average effect of a little more of it per unit,
        the average partial effect).
    arm, reference : str or None
        For several arms: the arm whose effect this is and the arm it is measured
        against; None otherwise.
    """

    target: str
    estimate: float
    stderr: float
    n: int
    n_trimmed: int = 0
    treatment: str = "binary"
    arm: Optional[str] = None
    reference: Optional[str] = None

    def __post_init__(self) -> None:
        if self.treatment not in _TREATMENTS:
            raise ValueError(f"treatment must be one of {', '.join(map(repr, _TREATMENTS))}; got {self.treatment!r}")
        if (self.arm is None) != (self.reference is None):
            raise ValueError("arm and reference are given together (several arms) or not at all")

    @property
    def _title(self) -> str:  # type: ignore[override]
        return _effect_name(self)

    def to_dict(self) -> dict[str, Any]:
        out = super().to_dict()
        lo, hi = self.ci()
        out.update(pvalue=self.pvalue, ci_lower=lo, ci_upper=hi)
        return out

    def _rows(self) -> list[tuple[Any, ...]]:
        lo, hi = self.ci()
        return [
            ("target", self.target),
            ("estimate", self.estimate),
            ("stderr", self.stderr),
            ("95% CI lower", lo),
            ("95% CI upper", hi),
            ("p-value", self.pvalue),
            ("rows used", self.n),
            ("rows trimmed", self.n_trimmed),
        ]

    def __repr__(self) -> str:
        names = ("target", "estimate", "stderr", "pvalue") + (("arm", "reference") if self.arm is not None else ())
        return _short_repr(self, names)


_TREATMENTS = ("binary", "continuous")


def _effect_name(effect: AverageEffect) -> str:
    """What an average effect is, in words: its kind of treatment, and for several arms which
    arm against which reference."""
    if effect.treatment == "continuous":
        return "Average partial effect (per unit of treatment)"
    if effect.arm is not None:
        return f"Average treatment effect of arm {effect.arm} against {effect.reference}"
    return "Average treatment effect"


@dataclass(frozen=True, eq=False, repr=False)
class BestLinearProjection(_Result):
    """Best linear projection of the conditional effect on covariates.

    Attributes
    ----------
    names : tuple of str
        ``"intercept"`` then the covariates.
    coef, stderr : numpy.ndarray
        Coefficients and HC3 standard errors (read-only); NaN for aliased terms.
    aliased : tuple of str
        Terms that are linear combinations of earlier ones (a constant column, the
        last of a full set of indicators): left out of the fit, as R's ``lm`` does.
    """

    names: tuple[str, ...]
    coef: np.ndarray
    stderr: np.ndarray
    aliased: tuple[str, ...] = ()
    _title = "Best linear projection of the effect (HC3 standard errors)"
    _header = ("term", "coefficient", "stderr", "t", "p-value")

    def __post_init__(self) -> None:
        object.__setattr__(self, "names", tuple(self.names))
        object.__setattr__(self, "aliased", tuple(self.aliased))
        object.__setattr__(self, "coef", _frozen_array(self.coef))
        object.__setattr__(self, "stderr", _frozen_array(self.stderr))

    @property
    def t(self) -> np.ndarray:
        """Coefficient over standard error."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return self.coef / self.stderr

    @property
    def pvalue(self) -> np.ndarray:
        """Two-sided p-values of "the coefficient is zero"."""
        return np.array([two_sided_pvalue(float(v)) for v in self.t])

    def to_dict(self) -> dict[str, Any]:
        out = super().to_dict()
        out.update(t=self.t.tolist(), pvalue=self.pvalue.tolist())
        return out

    def _rows(self) -> list[tuple[Any, ...]]:
        return [
            (n, float(c), float(s), float(t), float(p))
            for n, c, s, t, p in zip(self.names, self.coef, self.stderr, self.t, self.pvalue)
        ]

    def _note(self) -> str:
        if not self.aliased:
            return ""
        return (
            f"Not estimable, left out of the fit (NaN): {', '.join(self.aliased)}; each is a linear "
            "combination of the terms before it (a constant column, or the last of a full set of "
            "indicators). Drop them, or one indicator per set, to remove this note."
        )

    def __repr__(self) -> str:
        terms = ", ".join(f"{n}={_fmt(float(c))}" for n, c in zip(self.names, self.coef))
        return f"BestLinearProjection({terms})"


@dataclass(frozen=True, eq=False, repr=False)
class CalibrationTest(_Result):
    """Calibration test: scores regressed on the mean and the differential forest prediction.

    A mean coefficient near 1 says the average prediction is right; a differential
    coefficient near 1 says the predicted heterogeneity is well calibrated, and its
    one-sided p-value tests "no heterogeneity" against "the forest finds real
    heterogeneity".
    """

    mean_coef: float
    mean_stderr: float
    mean_pvalue: float
    differential_coef: float
    differential_stderr: float
    differential_pvalue: float
    _title = "Calibration test (one-sided p-values, HC3 standard errors)"
    _header = ("term", "coefficient", "stderr", "p-value (> 0)")

    def _rows(self) -> list[tuple[Any, ...]]:
        return [
            ("mean forest prediction", self.mean_coef, self.mean_stderr, self.mean_pvalue),
            (
                "differential forest prediction",
                self.differential_coef,
                self.differential_stderr,
                self.differential_pvalue,
            ),
        ]

    def __repr__(self) -> str:
        return _short_repr(self, ("mean_coef", "mean_pvalue", "differential_coef", "differential_pvalue"))


@dataclass(frozen=True, eq=False, repr=False)
class RankAverageEffect(_NormalEstimate, _Result):
    """Rank-weighted average treatment effect (AUTOC or QINI) of a prioritisation.

    Attributes
    ----------
    target : str
        ``"AUTOC"`` or ``"QINI"``.
    estimate, stderr : float
        The statistic and its bootstrap standard error.
    q, toc : numpy.ndarray
        The TOC curve: at fraction q of rows treated in priority order, the average
        effect among them minus the overall average effect.
    n_bootstrap : int
    """

    target: str
    estimate: float
    stderr: float
    q: np.ndarray = field(default_factory=lambda: _frozen_array([]))
    toc: np.ndarray = field(default_factory=lambda: _frozen_array([]))
    n_bootstrap: int = 0
    _title = "Rank-weighted average treatment effect"

    def __post_init__(self) -> None:
        object.__setattr__(self, "q", _frozen_array(self.q))
        object.__setattr__(self, "toc", _frozen_array(self.toc))

    def toc_frame(self) -> Any:
        """The TOC curve as a pandas DataFrame with columns ``q`` and ``toc``."""
        import pandas as pd

        return pd.DataFrame({"q": self.q, "toc": self.toc})

    def _rows(self) -> list[tuple[Any, ...]]:
        return [
            ("target", self.target),
            ("estimate", self.estimate),
            ("stderr", self.stderr),
            ("p-value", self.pvalue),
            ("bootstrap resamples", self.n_bootstrap),
        ]

    def __repr__(self) -> str:
        return _short_repr(self, ("target", "estimate", "stderr"))


@dataclass(frozen=True, eq=False, repr=False)
class Refutation(_Result):
    """Outcome of one refutation check.

    Attributes
    ----------
    kind : str
        ``"placebo"``, ``"random_common_cause"`` or ``"subset"``.
    estimate : float
        The fitted model's average effect.
    simulations : numpy.ndarray
        The average effects of the refits.
    pvalue : float
        Placebo: share of placebo effects at least as far from zero as the estimate
        (with the +1 correction); NaN for the other kinds.
    detects, misses : str
        Plain statements of what this check can and cannot detect.
    """

    kind: str
    estimate: float
    simulations: np.ndarray
    pvalue: float
    detects: str
    misses: str
    _title = "Refutation"

    def __post_init__(self) -> None:
        object.__setattr__(self, "simulations", _frozen_array(self.simulations))

    @property
    def mean(self) -> float:
        """Mean of the refits' average effects."""
        return float(np.mean(self.simulations)) if self.simulations.size else math.nan

    @property
    def std(self) -> float:
        """Standard deviation of the refits' average effects."""
        return float(np.std(self.simulations, ddof=1)) if self.simulations.size > 1 else math.nan

    @property
    def change(self) -> float:
        """Mean refit effect minus the original estimate."""
        return self.mean - self.estimate

    @property
    def position(self) -> float:
        """Share of refit effects below the estimate (where the estimate sits among them)."""
        return float(np.mean(self.simulations < self.estimate)) if self.simulations.size else math.nan

    def to_dict(self) -> dict[str, Any]:
        out = super().to_dict()
        out.update(mean=self.mean, std=self.std, change=self.change, position=self.position)
        return out

    def _rows(self) -> list[tuple[Any, ...]]:
        rows: list[tuple[Any, ...]] = [
            ("kind", self.kind),
            ("estimate", self.estimate),
            ("refits", int(self.simulations.size)),
            ("refit mean", self.mean),
            ("refit std", self.std),
        ]
        if self.kind == "placebo":
            rows += [("estimate's position among refits", self.position), ("p-value", self.pvalue)]
        else:
            rows.append(("change (refit mean - estimate)", self.change))
        return rows

    def _note(self) -> str:
        return f"Detects: {self.detects} Cannot detect: {self.misses}"

    def __repr__(self) -> str:
        names = ("kind", "estimate", "mean", "std") + (("pvalue",) if self.kind == "placebo" else ())
        return _short_repr(self, names)


@dataclass(frozen=True, eq=False, repr=False)
class Sensitivity(_Result):
    """Omitted-variable bias bounds for the average effect (see :func:`sensitivity_bounds`).

    ``lower``/``upper`` bound the effect if a confounder of the given strengths were
    omitted; ``ci_lower``/``ci_upper`` widen them by the sampling margin; ``rv`` is
    the robustness value, the common strength that would explain the whole effect
    away, and ``rv_alpha`` the strength that would bring the confidence limit to zero.
    """

    estimate: float
    stderr: float
    r2_outcome: float
    r2_treatment: float
    rho: float
    alpha: float
    bias_bound: float
    lower: float
    upper: float
    ci_lower: float
    ci_upper: float
    rv: float
    rv_alpha: float
    S: float
    sigma2: float
    nu2: float
    _title = "Sensitivity to an unobserved confounder"

    def _note(self) -> str:
        return (
            f"A confounder explaining {self.r2_outcome:.0%} of the outcome's residual variance and "
            f"{self.r2_treatment:.0%} of the variation of the inverse-propensity weights would move the "
            f"effect by at most {_fmt(self.bias_bound)}. One explaining {self.rv:.1%} of both would "
            f"explain the effect away."
        )

    def __repr__(self) -> str:
        return _short_repr(self, ("estimate", "lower", "upper", "rv", "rv_alpha"))


@dataclass(frozen=True, eq=False, repr=False)
class AverageEffects(_Result):
    """Average effects for several targets in one table (a section of :class:`Summary`)."""

    effects: tuple[AverageEffect, ...]
    _header = ("target", "estimate", "stderr", "CI lower", "CI upper", "p-value", "rows used")

    @property
    def _title(self) -> str:  # type: ignore[override]
        if self.effects and all(e.treatment == "continuous" for e in self.effects):
            return "Average partial effect (per unit of treatment; doubly robust; 95% intervals)"
        return "Average treatment effects (doubly robust; 95% intervals)"

    def to_dict(self) -> dict[str, Any]:
        return {e.target: e.to_dict() for e in self.effects}

    def _rows(self) -> list[tuple[Any, ...]]:
        return [(e.target, e.estimate, e.stderr, *e.ci(), e.pvalue, e.n) for e in self.effects]

    def __repr__(self) -> str:
        return "AverageEffects(" + ", ".join(f"{e.target}={_fmt(e.estimate)}" for e in self.effects) + ")"


@dataclass(frozen=True, eq=False, repr=False)
class ArmEffects(_Result):
    """Average effects of several arms against one reference arm in one table (a section of :class:`Summary`).

    Attributes
    ----------
    reference : str
        The arm every effect is measured against.
    arms : tuple of str
        The other arms, one per row.
    effects : tuple of AverageEffect
        Each arm's average effect against the reference.
    """

    reference: str
    arms: tuple[str, ...]
    effects: tuple[AverageEffect, ...]
    _header = ("arm", "estimate", "stderr", "CI lower", "CI upper", "p-value", "rows used")

    @property
    def _title(self) -> str:  # type: ignore[override]
        return f"Average effect of each arm against arm {self.reference} (doubly robust; 95% intervals)"

    def to_dict(self) -> dict[str, Any]:
        return {"reference": self.reference, **{arm: e.to_dict() for arm, e in zip(self.arms, self.effects)}}

    def _rows(self) -> list[tuple[Any, ...]]:
        return [(arm, e.estimate, e.stderr, *e.ci(), e.pvalue, e.n) for arm, e in zip(self.arms, self.effects)]

    def __repr__(self) -> str:
        inner = ", ".join(f"{arm}={_fmt(e.estimate)}" for arm, e in zip(self.arms, self.effects))
        return f"ArmEffects(reference={self.reference}, {inner})"


@dataclass(frozen=True, eq=False, repr=False)
class Summary:
    """A report of several results: ``str()`` gives text, notebooks show HTML tables.

    ``notes`` says which parts could not be computed, and why.
    """

    title: str
    sections: tuple[Any, ...]
    notes: tuple[str, ...] = ()

    def to_dict(self) -> dict[str, Any]:
        """Each section's ``to_dict()`` under its class name, with its target or kind in brackets,
        and ``notes`` when some part could not be computed."""
        out: dict[str, Any] = {"title": self.title}
        if self.notes:
            out["notes"] = list(self.notes)
        for s in self.sections:
            key = type(s).__name__
            detail = getattr(s, "kind", getattr(s, "target", None))
            if detail is not None:
                key = f"{key}[{detail}]"
            out[key] = s.to_dict()
        return out

    def to_frame(self) -> Any:
        """All sections' tables stacked in one pandas DataFrame, indexed by (section, row)."""
        import pandas as pd

        return pd.concat({s._title: s.to_frame() for s in self.sections}, names=["section", "row"])

    def _heading(self) -> str:
        """The title over its rule, both no wider than the widest table below (a title that
        carries a warning runs to a few hundred characters: it wraps)."""
        widths = [
            len(line)
            for s in self.sections
            if isinstance(s, _Result)
            for line in _text_table(s._header, s._rows()).splitlines()
        ]
        width = max(widths + [_MIN_WIDTH])
        lines = textwrap.wrap(self.title, width, break_long_words=False, break_on_hyphens=False) or [""]
        return "\n".join(lines) + "\n" + "=" * max(len(line) for line in lines)

    def __str__(self) -> str:
        notes = ["Not reported:\n" + "\n".join(f"- {n}" for n in self.notes)] if self.notes else []
        return "\n\n".join([self._heading(), *(str(s) for s in self.sections), *notes])

    def __repr__(self) -> str:
        return str(self)

    def _repr_html_(self) -> str:
        body = "".join(s._repr_html_() for s in self.sections)
        if self.notes:
            items = "".join(f"<li>{html.escape(n)}</li>" for n in self.notes)
            body += f'<p class="orvanta-note">Not reported:</p><ul class="orvanta-note">{items}</ul>'
        return f'<div class="orvanta-summary"><h4>{html.escape(self.title)}</h4>{body}</div>'


# The same results for a forest fitted with clusters, whose tables name the standard errors they hold.
@dataclass(frozen=True, eq=False, repr=False)
class ClusteredProjection(BestLinearProjection):
    """:class:`BestLinearProjection` with CR1 cluster-robust standard errors."""

    _title = "Best linear projection of the effect (CR1 cluster-robust standard errors)"


@dataclass(frozen=True, eq=False, repr=False)
class ClusteredCalibration(CalibrationTest):
    """:class:`CalibrationTest` with CR1 cluster-robust standard errors."""

    _title = "Calibration test (one-sided p-values, CR1 cluster-robust standard errors)"
