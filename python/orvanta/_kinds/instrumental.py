"""The instrumental kind: conditional local average treatment effects from an instrument Z."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .. import _warnings
from .._doubly_robust import TargetTerms, instrument_terms
from .._estimators import weighted_mean
from .._inputs import check_real_treatment, check_training_X, checked_copy
from .._methods import COMPLIANCE_TARGET, EXTREME_COMPLIANCE, compliance_effect, warn_extreme_compliance
from .._nuisance import bin_features, engine, fit_nuisances, oob_filled, oob_outputs, variance_plan
from .._params import GROUPED_PARAMETERS, RUN_PARAMETERS, TREE_PARAMETERS, outcome_trend
from .._progress import engine_progress
from .._rows import engine_rows
from .._state import KindRecord, TrainingRows, restore_rows
from .._validation import check_1d, check_lengths
from . import register
from ._contract import ALL_CHARTS, FitData, KindSpec
from .causal import armless_average, warn_nan_effects

# Below this conditional correlation of instrument and treatment the instrument is called weak.
WEAK_CORRELATION = 0.1
# Share of the rows with a weak instrument that triggers the warning.
WEAK_SHARE = 0.25
# The nuisance forests' leaves, as a multiple of min_samples_leaf (see grow).
NUISANCE_LEAF_FACTOR = 2


@dataclass
class InstrumentalRecord(KindRecord):
    """An instrumental forest's own state: the instrument, its out-of-bag estimate, the first-stage
    model Cov(T, Z | x) and (two-valued instruments) the reduced-form model Cov(Y, Z | x) at the
    training rows, and the outcome's and treatment's nuisance models."""

    z: Optional[np.ndarray] = None
    z_hat: Optional[np.ndarray] = None
    z_cov: Optional[np.ndarray] = None
    y_model: Any = None
    t_model: Any = None
    # None for an instrument of more values (its terms do not use it) and in
    # forests pickled before it was kept (their averages use tau Cov(T, Z | x)).
    y_cov: Optional[np.ndarray] = None
    # The instrument's model E[Z | x], for the loss at held-out rows (see
    # InstrumentalForest.score); None without orthogonalize, in forests pickled
    # before it was kept and in one gathered from a Dask cluster.
    z_model: Any = None


def instrumental_scores(
    y: np.ndarray,
    t: np.ndarray,
    y_hat: np.ndarray,
    t_hat: np.ndarray,
    tau: np.ndarray,
    z: np.ndarray,
    z_hat: np.ndarray,
    cov_hat: np.ndarray,
) -> np.ndarray:
    r"""Doubly robust scores of the average conditional local average treatment effect.

    .. math::

        \Gamma_i = \tau_i + \frac{Z_i - \hat z_i}{\hat C_i}
                   \bigl(Y_i - \hat m_i - (T_i - \hat e_i)\tau_i\bigr),

    with :math:`\hat C(x)` a model of the first stage :math:`\mathrm{Cov}(T, Z \mid X = x)`.
    This is the orthogonal score of the partially linear instrumental-variable
    model (Chernozhukov et al. 2018, section 4.2) with the heterogeneous effect
    of Athey, Tibshirani and Wager (2019, section 5): its correction term has
    mean zero when either :math:`\tau` or the weight :math:`(Z - \hat z)/\hat C`
    is right. For a binary Z, :math:`\hat C = \hat z(1-\hat z)\,\Delta(x)`, the
    instrument's variance times its compliance (its effect on T), so the weight
    is the inverse-compliance weight of the instrumental scores in the literature.
    """
    bad = np.flatnonzero(~(np.abs(cov_hat) > 0.0))
    if bad.size:
        raise ValueError(
            f"the average instrumented effect is not identified: the instrument does not move the treatment "
            f"(estimated Cov(T, Z | X) is zero) at {bad.size} of {cov_hat.size} rows, the first at row "
            f"{int(bad[0])}"
        )
    return tau + (z - z_hat) / cov_hat * (y - y_hat - (t - t_hat) * tau)


def warn_weak(cov_hat: np.ndarray, t_resid: np.ndarray, z_resid: np.ndarray, weight: Any) -> None:
    """Warn when the conditional correlation of T and Z is below ``WEAK_CORRELATION`` at many rows,
    or when the estimated first stage nears zero, or crosses it, at any row."""
    spread = np.sqrt(weighted_mean(t_resid**2, weight) * weighted_mean(z_resid**2, weight))
    weak = np.abs(cov_hat) < WEAK_CORRELATION * spread
    share = float(np.mean(weak))
    # The per-row effects divide by the first stage: where it nears zero (as the average of
    # conditional effects' own warning counts) or takes the other sign, they are unstable.
    typical = weighted_mean(np.abs(cov_hat), weight)
    mean = weighted_mean(cov_hat, weight)
    near = np.abs(cov_hat) < EXTREME_COMPLIANCE * typical
    crossed = np.sign(cov_hat) == -np.sign(mean)
    if share < WEAK_SHARE and (near.any() or crossed.any()):
        _warnings.warn(
            f"the estimated first stage (Cov(T, Z | X)) is near zero, below {EXTREME_COMPLIANCE} of its average, at "
            f"{int(near.sum())} of {near.size} rows, and of the other sign at {int(crossed.sum())}: the per-row "
            "effects there, and ate(target='all'), divide by it and are unstable, their intervals unreliable. "
            "The compliance-weighted average, ate(), divides by the average first stage and stays estimable; "
            "a stronger instrument helps both",
            UserWarning,
        )
    if share >= WEAK_SHARE:
        _warnings.warn(
            f"the instrument barely moves the treatment at {int(weak.sum())} of {weak.size} rows (estimated "
            f"conditional correlation of T and Z below {WEAK_CORRELATION}): the instrumented effects there are "
            "unstable and their intervals unreliable. The average over all rows, ate() (compliance-weighted: "
            "rows weighted by how much the instrument moves their treatment), stays estimable; the per-row "
            "effects and ate(target='all') do not. A stronger instrument helps both",
            UserWarning,
        )


def warn_instrument_is_treatment(t: np.ndarray, z: np.ndarray) -> None:
    """Warn when Z is T, or a one-to-one function of it: the forest then instruments T by itself.

    A function is seen where it can be: T of repeated values (an arm, a few
    doses) each paired with one value of Z and back, or Z linear in T.
    """
    n = t.shape[0]
    distinct = np.unique(t).shape[0]
    if np.array_equal(t, z):
        same = "equals T at every row"
    elif (
        distinct <= n // 2 and np.unique(np.column_stack([t, z]), axis=0).shape[0] == distinct == np.unique(z).shape[0]
    ):
        same = "is a one-to-one function of T"
    elif abs(float(np.corrcoef(t, z)[0, 1])) >= 1.0 - 1e-9:
        same = "is a linear function of T"
    else:
        same = ""
    if same:
        _warnings.warn(
            f"Z {same}: the instrument is the treatment itself, so the instrumented effect is the plain "
            "contrast of T given X, confounded unless T is as good as randomised given X. Pass as Z a "
            "variable that moves T but reaches y only through T",
            UserWarning,
        )


class Instrumental(KindSpec):
    name = "instrumental"
    estimator = "InstrumentalForest"
    parameters = (*TREE_PARAMETERS, *GROUPED_PARAMETERS, "orthogonalize", *RUN_PARAMETERS, "outcome_trend")
    without_arms = "an instrumented treatment"
    # The compliance-weighted effect (the local average treatment effect for a binary
    # instrument) is estimable where compliance nears zero in some cells; the plain
    # average of the conditional effects ("all") divides by the compliance row by row.
    targets = (COMPLIANCE_TARGET, "all")
    default_target = COMPLIANCE_TARGET
    reduced_targets = targets
    charts = ALL_CHARTS - {"sensitivity", "placebo", "targeting"}
    record = InstrumentalRecord
    fitted_attributes = ("y_hat_", "t_hat_")
    per_row = ("z", "z_hat", "z_cov", "y_cov")
    real_inputs = {"T": "per_unit", "Z": "cancels"}

    def sample(self, n: int, seed: int) -> Tuple[tuple, Dict[str, Any]]:
        rng = np.random.default_rng(seed)
        X = rng.normal(size=(n, 4))
        Z = (rng.uniform(size=n) < 0.5).astype(float)
        hidden = rng.normal(size=n)
        T = (0.6 * Z + 0.3 * hidden + 0.2 * X[:, 1] > 0.4).astype(float)
        return (X, T, T * (1 + X[:, 0]) + hidden + rng.normal(size=n), Z), {}

    def check_inputs(self, est: Any, X: Any, T: Any, y: Any, Z: Any) -> FitData:
        arr, names = check_training_X(X, est.missing)
        t = checked_copy(check_real_treatment, T, "T")
        yv = checked_copy(check_1d, y, "y")
        z = checked_copy(check_real_treatment, Z, "Z")
        check_lengths(arr.shape[0], T=t.shape[0], y=yv.shape[0], Z=z.shape[0])
        warn_instrument_is_treatment(t, z)
        return FitData(arr, names, yv, t, {"z": z})

    def n_seeds(self, data: FitData) -> int:
        # The sixth grows the reduced-form model of a two-valued instrument; the
        # first five are the same for any count.
        return 6

    def grow(
        self, data: FitData, params: Dict[str, Any], seeds: Sequence[int], options: Dict[str, Any], n_threads: int
    ) -> Dict[str, Any]:
        arr, names, yv, t, z = data.X, data.names, data.y, data.t, data.extra["z"]
        weight, codes = data.weight, data.codes
        assert t is not None
        rows = engine_rows(weight, codes)
        models: list = []
        # The instrumented effect is a ratio of two covariances of residuals, and
        # the noise of every nuisance estimate enters both: the nuisance forests
        # take leaves of twice min_samples_leaf, which halves their error on a
        # flat target (a randomised instrument) and lowers the effects' RMSE by
        # about 1% on the instrument design of bench/kinds.py.
        smoother = {**params, "min_samples_leaf": NUISANCE_LEAF_FACTOR * int(params["min_samples_leaf"])}

        # X binned once: every forest of the fit bins it alike.
        binned = bin_features(arr, params, n_threads)

        def nuisances(forests: Sequence[Tuple[np.ndarray, int, str]]) -> List[np.ndarray]:
            # Forests that need none of each other's estimates grow in one engine
            # call, so that their trees share the threads without a tail. The kept
            # models (outcome, treatment) predict in the units of y and of T.
            fits = fit_nuisances(
                arr,
                names,
                [
                    {
                        "values": values,
                        "seed": seed,
                        "label": label,
                        "scale": {"outcome model": data.scale, "treatment model": data.t_scale}.get(label, 1.0),
                        "trend": label == "outcome model" and outcome_trend(params),
                    }
                    for values, seed, label in forests
                ],
                smoother,
                weight=weight,
                n_threads=n_threads,
                rows=rows,
                first_tree=data.nuisance_first,
                binned=binned,
            )
            models.extend(model for _, model in fits if model is not None)
            return [filled for filled, _ in fits]

        y_hat, t_hat, z_hat = nuisances(
            list(zip((yv, t, z), seeds[:3], ("outcome model", "treatment model", "instrument model")))
        )
        forest, tau_oob = engine().fit(
            "instrumental",
            arr,
            yv - y_hat,
            w=t - t_hat,
            z=z - z_hat,
            seed=seeds[3],
            binned=binned,
            progress=engine_progress("instrumental forest"),
            **oob_outputs(options, lazy=True),
            **dict(options, first_tree=data.first_tree),
            **rows,
        )
        tau, no_oob = oob_filled(forest, tau_oob, arr, n_threads)
        # The covariance models need the first-stage residuals (not the effects):
        # grown together, after the instrumental forest as before.
        covariances = [((t - t_hat) * (z - z_hat), seeds[4], "treatment-instrument covariance model")]
        # The compliance-weighted average's reduced form needs E[Y | Z, x]; modelled
        # directly, as the first stage is, it stays bounded where compliance nears
        # zero, where tau(x) Cov(T, Z | x) multiplies up the effect's error.
        if np.unique(z).shape[0] == 2:
            covariances.append(((yv - y_hat) * (z - z_hat), seeds[5], "outcome-instrument covariance model"))
        cov_hat, *rest = nuisances(covariances)
        y_cov = rest[0] if rest else None
        # models holds the outcome's, the treatment's and the instrument's forests, then the covariances'.
        record = InstrumentalRecord(
            z,
            z_hat,
            cov_hat,
            models[0] if models else None,
            models[1] if models else None,
            y_cov,
            models[2] if models else None,
        )
        return {
            "_forest": forest,
            "_kind_state": record,
            "_X": arr,
            "_rows": TrainingRows(yv, t, y_hat, t_hat, tau, no_oob),
            "_oob_variance_args": variance_plan(options, seeds[3], data.first_tree),
            "_sample_weight": weight,
            "_groups": codes,
        }

    def warn(self, est: Any) -> None:
        rows = est._training_rows()
        record = est._kind_state
        warn_weak(record.z_cov, rows.t - rows.t_hat, record.z - record.z_hat, est.__dict__.get("_sample_weight"))
        warn_nan_effects(rows.tau, "training rows")

    def restore(self, state: Dict[str, Any], version: int) -> None:
        restore_rows(state)

    def t_hat(self, est: Any) -> np.ndarray:
        return est._training_rows().t_hat * float(est.__dict__.get("_t_scale", 1.0))

    def scores(self, est: Any, contrast: Any) -> np.ndarray:
        y, t, y_hat, t_hat, tau = est._training_rows().columns()
        record = est._kind_state
        return instrumental_scores(y, t, y_hat, t_hat, tau, record.z, record.z_hat, record.z_cov)

    def _terms_args(self, est: Any) -> Tuple[Any, Any, Any, Any, Any, Any, Any, Any, Any]:
        y, t, y_hat, t_hat, tau = est._training_rows().columns()
        record = est._kind_state
        return y, t, y_hat, t_hat, record.z, record.z_hat, tau, record.z_cov, record.y_cov

    def average(self, est: Any, contrast: Any, target: str, trim: Any) -> Dict[str, Any]:
        if target not in self.targets:
            raise ValueError(
                f"target must be one of {', '.join(map(repr, self.targets))} for an {self.estimator}; got {target!r}"
            )
        if trim is not None:
            raise ValueError(
                "trim drops rows by their propensity, which an instrumented treatment does not have; leave trim=None"
            )
        weight, codes = est._row_design()
        if target == "all":
            warn_extreme_compliance(est._kind_state.z_cov, weight)
            return armless_average(est, self, target, trim)
        y, t, y_hat, t_hat, z, z_hat, tau, cov_hat, cov_y = self._terms_args(est)
        res = compliance_effect(y, t, y_hat, t_hat, z, z_hat, tau, cov_hat, weight=weight, clusters=codes, cov_y=cov_y)
        return {key: res[key] for key in ("target", "estimate", "stderr", "n", "n_trimmed")}

    def ratio_terms(self, est: Any, contrast: Any, target: str, trim: Any = None) -> TargetTerms:
        if target == COMPLIANCE_TARGET and trim is None:
            terms = instrument_terms(*self._terms_args(est))
            weight, codes = est._row_design()
            return TargetTerms(terms.a, terms.b, weight, codes, 0, 0)
        return super().ratio_terms(est, contrast, target, trim)


register(Instrumental())

__all__ = ["Instrumental", "instrumental_scores", "warn_weak"]
