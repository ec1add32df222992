"""Real-valued treatments: their checks and the average partial effect's scores."""
from __future__ import annotations

from typing import Any

import numpy as np

from ._validation import _as_numeric, check_1d, check_treatment

TREATMENTS = ("binary", "continuous")


def check_treatment_kind(value: Any) -> str:
    if not isinstance(value, str) or value not in TREATMENTS:
        raise ValueError(f"treatment must be 'binary' or 'continuous', got {value!r}")
    return value


def check_real_treatment(T: Any, name: str = "T") -> np.ndarray:
    """A real-valued treatment as finite float64; a constant one identifies no slope."""
    t = check_1d(T, name)
    if t.shape[0] and np.all(t == t[0]):
        raise ValueError(f"{name} is constant ({t[0]!r} at every row); an effect of the treatment's level "
                         "needs treatment values that vary")
    return t


def check_binary_treatment(T: Any, name: str = "T") -> np.ndarray:
    """:func:`check_treatment`, saying where to go when T has more than two values."""
    try:
        return check_treatment(T, name)
    except ValueError as exc:
        try:
            distinct = np.unique(_as_numeric(T, name, dtype=None).ravel()).shape[0]
        except (TypeError, ValueError):
            distinct = 0
        if distinct >= 3:
            raise ValueError(
                f"{exc}. T has {distinct} distinct values: for several treatment arms use "
                "MultiArmCausalForest; for a dose or price use CausalForest(treatment=\"continuous\")"
            ) from None
        raise


def partial_effect_scores(y: np.ndarray, t: np.ndarray, y_hat: np.ndarray, t_hat: np.ndarray, tau: np.ndarray,
                          v_hat: np.ndarray) -> np.ndarray:
    r"""Doubly robust scores of the average partial effect :math:`E[\tau(X)]`.

    .. math::

        \Gamma_i = \tau_i + \frac{T_i - \hat e_i}{\hat V_i}
                   \bigl(Y_i - \hat m_i - (T_i - \hat e_i)\tau_i\bigr),

    the average partial effect's efficient score under the partially linear
    model :math:`Y = m(X) + (T - e(X))\tau(X) + \varepsilon` (Athey, Tibshirani
    and Wager 2019, section 6.1; Chernozhukov et al. 2018): the correction term
    has mean zero when either :math:`\tau` or the debiasing weight
    :math:`(T - e)/V` is right. For a binary T, :math:`V = e(1-e)` and these
    are the AIPW scores.

    Raises
    ------
    ValueError
        When the variance model is zero at some row: T does not vary there
        given X, and the slope is not identified.
    """
    bad = np.flatnonzero(~(v_hat > 0.0))
    if bad.size:
        raise ValueError(
            f"the average partial effect is not identified: the estimated variance of T given X is zero at "
            f"{bad.size} of {v_hat.size} rows (the first at row {int(bad[0])}), so T does not vary there. "
            "Fit on fewer covariates (leave out those that decide the treatment)"
        )
    resid_t = t - t_hat
    return tau + resid_t / v_hat * (y - y_hat - resid_t * tau)
