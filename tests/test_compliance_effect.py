"""The compliance-weighted effect of an instrument against two-stage least squares in NumPy and simulations of known truth."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from orvanta import _methods


def _two_stage(y, t, z, X, weight, clusters):
    """2SLS of y on (t, 1, X) with instruments (z, 1, X), in NumPy: the coefficient of t and its sandwich SE.

    Weighted by ``weight``; the sandwich sums each cluster's (or row's) scores
    before squaring and takes the factor m/(m-1) of m units.
    """
    n = y.shape[0]
    w = np.ones(n) if weight is None else weight
    W = np.column_stack([t, np.ones(n), X])
    V = np.column_stack([z, np.ones(n), X])
    A = V.T @ (W * w[:, None])
    beta = np.linalg.solve(A, V.T @ (w * y))
    resid = y - W @ beta
    scores = V * (w * resid)[:, None]
    if clusters is not None:
        scores = np.stack([np.bincount(clusters, weights=scores[:, j]) for j in range(V.shape[1])], axis=1)
    m = scores.shape[0]
    inverse = np.linalg.inv(A)
    cov = inverse @ (scores.T @ scores) @ inverse.T * m / (m - 1)
    return beta[0], np.sqrt(cov[0, 0])


def _projection(v, X, w):
    """The (weighted) least-squares fit of v on an intercept and X."""
    design = np.column_stack([np.ones(v.shape[0]), X])
    root = np.sqrt(w)
    coef = np.linalg.lstsq(design * root[:, None], v * root, rcond=None)[0]
    return design @ coef


@pytest.mark.parametrize("weighted", [False, True], ids=["", "weights"])
@pytest.mark.parametrize("clustered", [False, True], ids=["", "clusters"])
@pytest.mark.parametrize("kind", ["binary instrument, no covariates", "real instrument, covariates"])
def test_the_compliance_weighted_effect_is_two_stage_least_squares_where_they_coincide(kind, weighted, clustered):
    # Without covariates the arm models are the means, and the ratio of the doubly robust
    # reduced form and first stage is the Wald estimate; with a real instrument and
    # linear projections on X, the partialled-out ratio is 2SLS with X as controls
    # (Frisch-Waugh-Lovell). Both equal the NumPy 2SLS, standard errors included.
    rng = np.random.default_rng(5)
    n = 400
    X = rng.normal(size=(n, 2))
    hidden = rng.normal(size=n)
    if kind.startswith("binary"):
        z = (rng.uniform(size=n) < 0.4).astype(float)
        t = (0.8 * z + 0.5 * hidden + rng.normal(size=n) > 0.3).astype(float)
        X = X[:, :0]
    else:
        z = X[:, 0] + rng.normal(size=n)
        t = 0.7 * z + X[:, 1] + hidden + rng.normal(size=n)
    y = 1.5 * t + X.sum(axis=1) + 2.0 * hidden + rng.normal(size=n)
    weight = rng.uniform(0.2, 3.0, size=n) if weighted else None
    clusters = rng.integers(0, 40, size=n).astype(np.int64) if clustered else None
    w = np.ones(n) if weight is None else weight
    y_hat, t_hat, z_hat = (_projection(v, X, w) for v in (y, t, z))
    theta, se = _two_stage(y, t, z, X, weight, clusters)
    # The right conditional effect (constant, the 2SLS one) and first-stage covariance.
    tau = np.full(n, theta)
    cov_hat = np.full(n, np.average((t - t_hat) * (z - z_hat), weights=w))
    got = _methods.compliance_effect(y, t, y_hat, t_hat, z, z_hat, tau, cov_hat, weight, clusters)
    assert got["binary"] == kind.startswith("binary")
    assert got["estimate"] == pytest.approx(theta, rel=1e-10)
    assert got["stderr"] == pytest.approx(se, rel=1e-8)


def _compliers_design(n=20000, seed=3):
    """A binary instrument with always-takers, never-takers and compliers whose effects differ.

    Returns the rows, the true nuisances and the local average treatment effect
    E[share of compliers(X) * complier effect(X)] / E[share of compliers(X)].
    """
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=n)
    p = 0.2 + 0.6 * x  # the instrument's propensity
    always, never = 0.05 + 0.05 * x, 0.6 - 0.55 * x
    share = 1.0 - always - never  # compliers
    kind = rng.uniform(size=n)
    is_always, is_complier = kind < always, (kind >= always) & (kind < always + share)
    z = (rng.uniform(size=n) < p).astype(float)
    t = (is_always | (is_complier & (z == 1))).astype(float)
    effect_c, effect_a = 1.0 + 4.0 * x, 5.0  # compliers' effect rises with x, as their share; always-takers' differs
    base = x + 2.0 * is_always  # selection: always-takers have higher outcomes
    y = base + t * np.where(is_always, effect_a, effect_c) + rng.normal(size=n)
    # The true nuisances: E[T|X], E[Y|X], E[Z|X], the conditional LATE and Cov(T, Z | X).
    t_hat = always + p * share
    y_hat = x + 2.0 * always + always * effect_a + p * share * effect_c
    cov_hat = p * (1.0 - p) * share
    late = np.mean(share * effect_c) / np.mean(share)
    return (y, t, y_hat, t_hat, z, p, effect_c, cov_hat), late


@pytest.mark.parametrize(
    "nuisances", ["true", "instrument propensity only", "arm models only", "reduced form modelled directly"]
)
def test_the_compliance_weighted_effect_recovers_a_known_local_average_effect(nuisances):
    # Doubly robust: right with the true instrument propensity and no arm models, or
    # with the true arm models and a wrong (constant) propensity. The average of the
    # conditional effects, 1 + 4 E[x] = 3, differs from the LATE here (about 3.28).
    # With the reduced form's own model Cov(Y, Z | X) the conditional effects are not
    # read at all: wild ones (as a forest gives where compliance nears zero) change nothing.
    (y, t, y_hat, t_hat, z, p, tau, cov_hat), late = _compliers_design()
    cov_y = None
    if nuisances == "instrument propensity only":
        tau = cov_hat = None
    elif nuisances in ("arm models only", "reduced form modelled directly"):
        compliance = cov_hat / (p * (1.0 - p))
        p = np.full_like(p, 0.5)
        cov_hat = p * (1.0 - p) * compliance
        if nuisances == "reduced form modelled directly":
            cov_y = p * (1.0 - p) * compliance * tau
            tau = tau * np.random.default_rng(3).normal(scale=300.0, size=tau.shape)
    got = _methods.compliance_effect(y, t, y_hat, t_hat, z, p, tau, cov_hat, cov_y=cov_y)
    assert abs(late - 3.0) > 0.2
    assert abs(got["estimate"] - late) < 4.0 * got["stderr"]
    assert got["stderr"] < 0.1


def test_a_real_instrument_recovers_a_constant_effect_and_either_sign_of_first_stage():
    rng = np.random.default_rng(8)
    n = 5000
    x = rng.normal(size=n)
    hidden = rng.normal(size=n)
    z = x + rng.normal(size=n)
    for pull in (0.6, -0.6):  # the instrument may push the treatment down
        t = pull * z + x + hidden + rng.normal(size=n)
        y = 2.0 * t + x + 3.0 * hidden + rng.normal(size=n)
        y_hat, t_hat = (2.0 * pull + 3.0) * x, (pull + 1.0) * x  # E[y|x] and E[t|x], E[z|x] = x
        got = _methods.compliance_effect(y, t, y_hat, t_hat, z, x)
        assert not got["binary"] and np.sign(got["first_stage"]) == np.sign(pull)
        assert abs(got["estimate"] - 2.0) < 4.0 * got["stderr"]


@pytest.mark.parametrize(
    "pull, outcome",
    [
        (None, pytest.raises(ValueError, match="instrument does not move the treatment")),
        (0.02, pytest.warns(UserWarning, match=r"the instrument is weak: .* below 3\.16 \(an F of 10\)")),
    ],
)
def test_an_instrument_that_barely_moves_the_treatment_is_refused_or_warned_about(pull, outcome):
    rng = np.random.default_rng(2)
    n = 500
    z = (rng.uniform(size=n) < 0.5).astype(float)
    t = np.ones(n) if pull is None else pull * z + rng.normal(size=n)  # None: everyone treated, whatever z
    y = t + rng.normal(size=n)
    zero = np.zeros(n)
    with outcome:
        _methods.compliance_effect(y, t, zero, zero + t.mean(), z, np.full(n, 0.5))


@pytest.mark.parametrize("tiny_rows", [0, 3])
def test_the_average_of_conditional_effects_warns_when_the_instrument_barely_moves_some_rows(tiny_rows):
    # cov_hat 1 at most rows (mean about 1), 0.01 at tiny_rows: those weigh 100 times more.
    cov_hat = np.ones(200)
    cov_hat[:tiny_rows] = 0.01
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert _methods.warn_extreme_compliance(cov_hat) == tiny_rows
    assert [str(w.message).split(" rows")[0] for w in caught] == ([f"{tiny_rows} of 200"] if tiny_rows else [])
