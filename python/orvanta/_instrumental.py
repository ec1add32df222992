"""InstrumentalForest: conditional local average treatment effects from an instrument, on the engine's instrumental kind."""
from __future__ import annotations

import warnings
from typing import Any, Dict

import numpy as np

from ._continuous import check_real_treatment
from ._forest import (
    CausalForest,
    TrainingRows,
    _Forest,
    _checked_copy,
    _engine,
    _oob_filled,
    _warn_nan_effects,
    check_outcome_trend,
    check_training_X,
    engine_options,
    fit_nuisance,
    oob_outputs,
    outcome_trend,
    variance_plan,
    without_trend_before,
)
from ._progress import engine_progress, reports_progress
from ._validation import check_1d, check_bool, check_lengths, engine_seeds, resolve_n_jobs, scaled_outcome
from ._weights import check_groups, check_sample_weight, engine_rows, weighted_mean

# Below this conditional correlation of instrument and treatment the instrument is called weak.
WEAK_CORRELATION = 0.1
# Share of the rows with a weak instrument that triggers the warning.
WEAK_SHARE = 0.25
# The nuisance forests' leaves, as a multiple of min_samples_leaf (see fit).
NUISANCE_LEAF_FACTOR = 2


def instrumental_scores(y: np.ndarray, t: np.ndarray, y_hat: np.ndarray, t_hat: np.ndarray, tau: np.ndarray,
                        z: np.ndarray, z_hat: np.ndarray, cov_hat: np.ndarray) -> np.ndarray:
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
    is the inverse-compliance weight of grf's instrumental scores.
    """
    bad = np.flatnonzero(~(np.abs(cov_hat) > 0.0))
    if bad.size:
        raise ValueError(
            f"the average instrumented effect is not identified: the instrument does not move the treatment "
            f"(estimated Cov(T, Z | X) is zero) at {bad.size} of {cov_hat.size} rows, the first at row "
            f"{int(bad[0])}")
    return tau + (z - z_hat) / cov_hat * (y - y_hat - (t - t_hat) * tau)


class InstrumentalForest(CausalForest):
    """Instrumental forest for the conditional local average treatment effect.

    The generalized random forest of Athey, Tibshirani and Wager (2019, section
    5) with an instrument Z for a treatment T that is itself confounded: the
    effect at x is the forest-weighted ratio Cov(Y, Z | x) / Cov(T, Z | x) of
    residuals. With ``orthogonalize=True``, y, T and Z are first replaced by
    their residuals from out-of-bag predictions of three
    :class:`RegressionForest` s. T and Z may be binary or real.

    Parameters
    ----------
    n_estimators, min_samples_leaf, max_features, max_samples, honest, honesty_fraction, max_depth, \
ci_group_size, orthogonalize, random_state, n_jobs, missing, outcome_trend
        As for :class:`CausalForest`; ``min_samples_leaf`` is the minimum rows
        on each side of a split (there are no arms to count). The nuisance
        forests take leaves of twice ``min_samples_leaf``: the effect is a
        ratio of covariances of residuals, and their noise enters both.
    verbose : bool or int, default=0
        As for :class:`CausalForest`; the stages are the ``"outcome model"``,
        ``"treatment model"`` and ``"instrument model"``, the
        ``"instrumental forest"`` and the ``"treatment-instrument covariance
        model"``, each with its out-of-bag pass.

    Notes
    -----
    :meth:`ate` averages doubly robust scores whose debiasing weight is
    (Z - E[Z|x]) / C(x), with C(x) = Cov(T, Z | x) from a fourth regression
    forest, of the product of the treatment's and the instrument's residuals
    (see :func:`instrumental_scores`); with a binary instrument these are
    compliance-weighted. Where the instrument barely moves the treatment the
    weights are large and the estimates unstable: ``fit`` warns when the
    conditional correlation of T and Z lies below 0.1 at a quarter of the rows
    or more. :meth:`sensitivity`, :meth:`refute` and the ``"sensitivity"``
    and ``"placebo"`` charts are not available; :meth:`ate` has the target
    ``"all"`` only.

    Examples
    --------
    >>> import numpy as np, orvanta
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(2000, 3)); Z = rng.uniform(size=2000) < 0.5
    >>> hidden = rng.normal(size=2000)
    >>> T = (0.2 + 0.6 * Z + 0.2 * hidden > 0.5).astype(float)
    >>> y = T * (1 + X[:, 0]) + hidden + rng.normal(size=2000)
    >>> est = orvanta.InstrumentalForest(n_estimators=100, random_state=0).fit(X, T, y, Z)
    >>> est.effect(X[:3]).shape
    (3,)
    """

    _kind = "instrumental"

    def __init__(
        self,
        n_estimators: int = 500,
        *,
        min_samples_leaf: int = 5,
        max_features: int | float | None = None,
        max_samples: float = 0.5,
        honest: bool = True,
        honesty_fraction: float = 0.5,
        max_depth: int | None = None,
        ci_group_size: int = 2,
        orthogonalize: bool = True,
        random_state: int | np.random.Generator | None = None,
        n_jobs: int | None = None,
        missing: str = "split",
        verbose: int = 0,
        outcome_trend: str | None = "linear",
    ) -> None:
        self._store_params(locals())

    def _check_params(self) -> None:
        _Forest._check_params(self)
        check_bool(self.orthogonalize, "orthogonalize")
        check_outcome_trend(self.outcome_trend)

    def __setstate__(self, state: Dict[str, Any]) -> None:
        _Forest.__setstate__(self, without_trend_before(state))

    def _without_arms(self) -> str:
        return "an instrumented treatment"

    @reports_progress
    def fit(self, X: Any, T: Any, y: Any, Z: Any, *, sample_weight: Any = None,  # type: ignore[override]
            groups: Any = None) -> "InstrumentalForest":
        """Fit the nuisance forests (when orthogonalising), the instrumental forest and the first-stage model.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features)
            Covariates, as for :meth:`CausalForest.fit`.
        T : array-like of shape (n_rows,)
            Treatment, binary or real, not constant.
        y : array-like of shape (n_rows,)
            Outcome.
        Z : array-like of shape (n_rows,)
            Instrument, binary or real, not constant: it moves T and reaches y
            only through T.
        sample_weight : array-like of shape (n_rows,), optional
            Non-negative row weights, not all zero, as for :meth:`CausalForest.fit`.
        groups : array-like of shape (n_rows,), optional
            Cluster labels, as for :meth:`CausalForest.fit`.

        Returns
        -------
        self : InstrumentalForest

        Raises
        ------
        ValueError
            For parameters out of range, NaN or infinity (NaN in ``X`` only with
            ``missing="error"``), a constant ``T`` or
            ``Z``, bad ``sample_weight`` or ``groups``, lengths that differ;
            the message names the argument.

        Warns
        -----
        UserWarning
            When the instrument barely moves the treatment at a quarter of the
            rows or more, or the forest has no estimate at some rows.
        """
        self._check_params()
        arr, names = check_training_X(X, self.missing)
        t = _checked_copy(check_real_treatment, T, "T")
        yv = _checked_copy(check_1d, y, "y")
        z = _checked_copy(check_real_treatment, Z, "Z")
        check_lengths(arr.shape[0], T=t.shape[0], y=yv.shape[0], Z=z.shape[0])
        weight = check_sample_weight(sample_weight, arr.shape[0])
        codes = check_groups(groups, arr.shape[0])
        yv, scale = scaled_outcome(yv)
        params = self._current_params()
        options = engine_options(params, arr.shape[1])
        seeds = engine_seeds(self.random_state, 5)
        n_threads = resolve_n_jobs(params["n_jobs"])
        rows = engine_rows(weight, codes)
        models: list = []
        # The instrumented effect is a ratio of two covariances of residuals, and
        # the noise of every nuisance estimate enters both: the nuisance forests
        # take leaves of twice min_samples_leaf, which halves their error on a
        # flat target (a randomised instrument) and lowers the effects' RMSE by
        # about 1% on the instrument design of bench/kinds.py.
        smoother = {**params, "min_samples_leaf": NUISANCE_LEAF_FACTOR * int(params["min_samples_leaf"])}

        def nuisance(values: np.ndarray, seed: int, label: str) -> np.ndarray:
            filled, model = fit_nuisance(arr, names, values, seed, smoother, n_threads=n_threads, rows=rows,
                                         weight=weight, label=label,
                                         trend=label == "outcome model" and outcome_trend(params))
            if model is not None:
                models.append(model)
            return filled

        y_hat, t_hat, z_hat = (nuisance(v, seed, label) for v, seed, label in
                               zip((yv, t, z), seeds[:3], ("outcome model", "treatment model", "instrument model")))
        forest, tau_oob = _engine().fit("instrumental", arr, yv - y_hat, w=t - t_hat, z=z - z_hat,
                                        seed=seeds[3], progress=engine_progress("instrumental forest"),
                                        **oob_outputs(options, lazy=True), **options, **rows)
        tau, no_oob = _oob_filled(forest, tau_oob, arr, n_threads)
        cov_hat = nuisance((t - t_hat) * (z - z_hat), seeds[4], "treatment-instrument covariance model")
        self._assign(self._fitted_state(
            arr.shape[1], names, forest, params, _y_model=models[0] if models else None,
            _t_model=models[1] if models else None, _n_rows=arr.shape[0], _X=arr,
            _rows=TrainingRows(yv, t, y_hat, t_hat, tau, no_oob), _oob_variance_args=variance_plan(options, seeds[3]),
            _y_scale=scale, _sample_weight=weight,
            _groups=codes, _z=z, _z_hat=z_hat, _z_cov=cov_hat,
        ))
        _warn_weak(cov_hat, t - t_hat, z - z_hat, weight)
        _warn_nan_effects(tau, "training rows", stacklevel=3)
        return self

    def _dr_scores(self) -> np.ndarray:
        return instrumental_scores(*self._nuisance(), self.__dict__["_z"], self.__dict__["_z_hat"],
                                   self.__dict__["_z_cov"])

    def refute(self, kind: str, **options: Any) -> Any:
        """Not available for instrumental forests.

        Raises
        ------
        NotImplementedError
            Always: the refutations refit a causal forest without the instrument.
        """
        raise NotImplementedError("refute() is not available for InstrumentalForest yet")


def _warn_weak(cov_hat: np.ndarray, t_resid: np.ndarray, z_resid: np.ndarray, weight: Any) -> None:
    """Warn when the conditional correlation of T and Z is below ``WEAK_CORRELATION`` at many rows."""
    spread = np.sqrt(weighted_mean(t_resid ** 2, weight) * weighted_mean(z_resid ** 2, weight))
    weak = np.abs(cov_hat) < WEAK_CORRELATION * spread
    share = float(np.mean(weak))
    if share >= WEAK_SHARE:
        warnings.warn(
            f"the instrument barely moves the treatment at {int(weak.sum())} of {weak.size} rows (estimated "
            f"conditional correlation of T and Z below {WEAK_CORRELATION}): the instrumented effects there are "
            "unstable and their intervals unreliable. Use a stronger instrument or fewer covariates",
            UserWarning, stacklevel=3,
        )
