"""Real-valued treatments: the average partial effect's doubly robust scores."""

from __future__ import annotations

from typing import Optional

import numpy as np

# The checks of a real-valued treatment live with the other input checks.
from ._inputs import check_real_treatment  # noqa: F401
from ._params import TREATMENTS, check_treatment_kind  # noqa: F401


def partial_effect_scores(
    y: np.ndarray,
    t: np.ndarray,
    y_hat: np.ndarray,
    t_hat: np.ndarray,
    tau: np.ndarray,
    v_hat: np.ndarray,
    t_hat_pair: Optional[np.ndarray] = None,
) -> np.ndarray:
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

    With ``t_hat_pair``, two estimates :math:`\hat e^A, \hat e^B` of
    :math:`E[T | x]` whose errors are independent (the halves of the
    treatment forest's trees), the score is doubly cross-fitted as the binary
    one is (``_doubly_robust.aipw_scores``): one estimate in the weight
    :math:`(T - \hat e^A)/\hat V`, the other in the residual
    :math:`Y - \hat m - (T - \hat e^B)\tau`, both orders averaged. One
    :math:`\hat e` in both places biases the mean by about
    :math:`-E[\tau\,\mathrm{Var}(\hat e)/V]`, which does not shrink with n
    while the treatment forest's noise does not (a 200-tree forest of a dose:
    its 50 nuisance trees put the average 0.75 standard errors low at 5,000
    rows and 3 at 50,000); with the pair it averages out.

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
    if t_hat_pair is None:
        resid_t = t - t_hat
        return tau + resid_t / v_hat * (y - y_hat - resid_t * tau)
    out = np.zeros_like(tau)
    for a, b in ((0, 1), (1, 0)):
        out += 0.5 * (t - t_hat_pair[:, a]) / v_hat * (y - y_hat - (t - t_hat_pair[:, b]) * tau)
    return tau + out
