"""What a kind of forest supplies to the shared estimator: its inputs, nuisances, engine call, scores and support."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, ClassVar, Dict, FrozenSet, List, Optional, Sequence, Tuple, Type

import numpy as np

from .._doubly_robust import TARGETS, TargetTerms
from .._state import KindRecord

# Everything an inference method or chart may need; a kind declares the part it supports.
ALL_CHARTS = frozenset(
    {
        "effect_distribution",
        "importance",
        "effect_by_feature",
        "toc",
        "targeting",
        "calibration",
        "placebo",
        "sensitivity",
    }
)


@dataclass
class FitData:
    """A fit's checked training inputs, as the kind's checks left them.

    ``y`` (and a given ``y_hat``) are in the engine's units once the template
    has scaled them; ``extra`` holds what only this kind reads (an instrument,
    the arms).
    """

    X: np.ndarray
    names: Optional[np.ndarray]
    y: np.ndarray
    t: Optional[np.ndarray] = None
    extra: Dict[str, Any] = field(default_factory=dict)
    y_hat: Optional[np.ndarray] = None
    t_hat: Optional[np.ndarray] = None
    weight: Optional[np.ndarray] = None
    codes: Optional[np.ndarray] = None
    scale: float = 1.0
    # The power of two a real-valued treatment (and a given t_hat) was divided by (see scale_inputs).
    t_scale: float = 1.0
    # The power of two an instrument was divided by: the kept z, z_hat and Cov(T, Z | x) are in its units.
    z_scale: float = 1.0
    # The global indices of the first causal and the first nuisance tree, which key
    # their generators: a share of the trees grown elsewhere (a Dask partition) is
    # then the same as in one forest.
    first_tree: int = 0
    nuisance_first: int = 0

    @property
    def n(self) -> int:
        return int(self.X.shape[0])


class KindSpec:
    """One kind of forest. The estimator base runs the fit template and the inference methods over it.

    A kind names its engine kind and its public estimator, declares its
    constructor parameters (from ``orvanta._params``), and supplies the steps
    that differ between kinds: the input checks, the nuisance models and the
    engine inputs (``grow``), the fitted state it keeps, its doubly robust
    scores per contrast, and what it supports. A method or chart a kind does
    not support is refused by the base with a message naming the kind.
    """

    name: ClassVar[str] = ""  # the registry's key and the engine's kind
    estimator: ClassVar[str] = ""  # the public class
    parameters: ClassVar[Tuple[str, ...]] = ()
    fixed: ClassVar[Dict[str, Any]] = {}  # engine settings no parameter changes
    # Per-row output: "effect" (a causal kind) or "prediction" (a regression).
    output: ClassVar[str] = "effect"
    # What the treatment is when it has no two arms ("a continuous treatment"), else None:
    # the targets by arm, trimming and the bounds of sensitivity() then do not apply.
    without_arms: ClassVar[Optional[str]] = None
    targets: ClassVar[Tuple[str, ...]] = TARGETS
    # What ate() estimates when no target is named, and the targets a Dask forest reduces
    # across partitions from their ratio terms (see ratio_terms).
    default_target: ClassVar[str] = "all"
    reduced_targets: ClassVar[Tuple[str, ...]] = ("all",)
    # Whether the contrasts are named by the caller (arm labels), so that a method's
    # first argument is the arm; a kind of one contrast takes the target first.
    named_contrasts: ClassVar[bool] = False
    # Methods beyond the ones every causal kind has.
    supports: ClassVar[FrozenSet[str]] = frozenset()
    charts: ClassVar[FrozenSet[str]] = ALL_CHARTS
    # The kind's own fitted state (``_kind_state``): a dataclass of ``KindRecord``.
    record: ClassVar[Type[KindRecord]] = KindRecord
    # Fields of the record every Dask partition's forest must share, which the gathered
    # forest takes from them (the arms); and per-row ones its record joins.
    gathered: ClassVar[Tuple[str, ...]] = ()
    per_row: ClassVar[Tuple[str, ...]] = ()
    # Per-row fields of the record that the gathered forest's predictions read (a survival
    # forest's times and events): joined on the client at fit, in partition order.
    joined: ClassVar[Tuple[str, ...]] = ()
    # Public fitted attributes: reading one before fit is the NotFittedError.
    fitted_attributes: ClassVar[Tuple[str, ...]] = ()

    # The real-valued inputs besides y, and how the results scale with each: "per_unit" (a
    # treatment: effects are per unit of it) or "cancels" (an instrument). See scale_inputs.
    real_inputs: ClassVar[Dict[str, str]] = {}

    # Constructor arguments that select this kind of its public class (treatment="continuous").
    selected_by: ClassVar[Dict[str, Any]] = {}

    def sample(self, n: int, seed: int) -> Tuple[tuple, Dict[str, Any]]:
        """Small data of this kind with a known effect, as ``fit``'s positional and keyword arguments.

        The conformance tests fit every registered kind on it; it also shows
        a reader what the kind's ``fit`` takes.
        """
        raise NotImplementedError

    # ------------------------------------------------------------------ fit

    def check_inputs(self, est: Any, X: Any, T: Any, y: Any, Z: Any) -> FitData:
        raise NotImplementedError

    def check_given(self, data: FitData, y_hat: Any, t_hat: Any) -> None:
        """Check the caller's nuisance estimates into ``data`` (a kind that takes none refuses them)."""
        if y_hat is not None or t_hat is not None:
            raise TypeError(f"{self.estimator}.fit takes no y_hat or t_hat")

    def check_options(self, data: FitData, options: Dict[str, Any]) -> None:
        """Checks of the data against the engine options, before any seed is drawn."""

    def n_seeds(self, data: FitData) -> int:
        raise NotImplementedError

    def grow(
        self, data: FitData, params: Dict[str, Any], seeds: Sequence[int], options: Dict[str, Any], n_threads: int
    ) -> Dict[str, Any]:
        """Nuisances, the engine's forest and its out-of-bag pass: the fitted attributes besides the common ones.

        Must hold ``_forest``, the engine's forest.
        """
        raise NotImplementedError

    def warn(self, est: Any) -> None:
        """The fit's warnings about the fitted forest (overlap, missing effects)."""

    def restore(self, state: Dict[str, Any], version: int) -> None:
        """Check this kind's part of a pickled state and turn it into its fitted form, in place.

        ``_kind_state`` is the record already (see ``Forest.__setstate__``).
        """

    # ------------------------------------------------------------------ inference

    def contrasts(self, est: Any) -> List[Any]:
        """The contrasts the forest estimates (an arm against the reference); [None] for one."""
        return [None]

    def contrast(self, est: Any, arm: Any) -> Any:
        """``arm`` as one of :meth:`contrasts`; None picks the first."""
        if arm is not None:
            raise ValueError(
                f"arm= names one arm of a forest of several arms; a {self.estimator} estimates "
                f"one effect, so leave arm=None (got {arm!r})"
            )
        return None

    def label(self, est: Any, contrast: Any) -> str:
        return ""

    def result_labels(self, est: Any, contrast: Any) -> Dict[str, Any]:
        """What an average effect of ``contrast`` says it is (see ``AverageEffect``): its treatment, its arms."""
        return {}

    def scores(self, est: Any, contrast: Any) -> np.ndarray:
        """The training rows' doubly robust scores of ``contrast``, in the engine's units."""
        raise NotImplementedError

    def column(self, est: Any, values: np.ndarray, contrast: Any) -> np.ndarray:
        """The per-row effects of ``contrast`` from an array of the forest's effects."""
        return values

    def average(self, est: Any, contrast: Any, target: str, trim: Any) -> Dict[str, Any]:
        """The average effect of ``contrast`` for ``target`` in the engine's units (see ``AverageEffect``)."""
        raise NotImplementedError

    def ratio_terms(self, est: Any, contrast: Any, target: str, trim: Any = None) -> TargetTerms:
        """The terms of ``target``'s average effect: per-row (a, b) whose weighted ratio sum(w a) / sum(w b) it is.

        With them the rows' weights and cluster codes after any trimming (None
        when not used), the rows trimmed and the count of extreme inverse
        weights the average's warning reports. The local average is the one
        ratio estimator over these terms; a Dask forest sums them partition by
        partition (``_estimators.ratio_sums``). The default is the mean of the
        scores over every row, without trimming.
        """
        if trim is not None:
            raise ValueError(
                f"trim drops rows by their propensity, which a {self.estimator} does not take; leave trim=None"
            )
        a = self.scores(est, contrast)
        weight, codes = est._row_design()
        return TargetTerms(a, np.ones_like(a), weight, codes, 0, 0)

    def rewards(self, est: Any) -> np.ndarray:
        """The doubly robust rewards of each action for each training row, in the engine's units."""
        raise ValueError(f"dr_scores() gives a reward per treatment arm, which {self.without_arms} does not have")

    def t_hat(self, est: Any) -> np.ndarray:
        """The training rows' propensities (or E[T | x]) as ``t_hat_`` shows them: a copy."""
        return est._training_rows().t_hat.copy()

    def no_rows(self, est: Any) -> np.ndarray:
        """The answer of a per-row method for no rows."""
        return np.empty(0, dtype=np.float64)

    def chart_title(self, est: Any, title: Optional[str], what: str, contrast: Any) -> Optional[str]:
        return what if title is None else title
