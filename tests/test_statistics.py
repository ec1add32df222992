"""The statistics layer against oracles outside it: hand loops, NumPy least squares, replicated rows, fresh interpreters."""

from __future__ import annotations

import ast
import importlib.util
import math
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

import orvanta
from orvanta import _doubly_robust, _estimators, _methods


def _clustered_rows(n=90, g=12, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n) + rng.normal(size=g)[np.arange(n) % g]
    b = rng.uniform(0.2, 1.5, size=n)
    weight = rng.uniform(0.1, 3.0, size=n)
    clusters = rng.permutation(np.arange(n) % g).astype(np.int64)
    return a, b, weight, clusters


def _ratio_loop(a, b, weight=None, clusters=None):
    """sum(w a)/sum(w b) and its influence-function standard error, by plain Python loops."""
    n = len(a)
    w = [1.0] * n if weight is None else list(weight)
    theta = sum(wi * ai for wi, ai in zip(w, a)) / sum(wi * bi for wi, bi in zip(w, b))
    units = {}
    for i in range(n):
        key = i if clusters is None else int(clusters[i])
        units[key] = units.get(key, 0.0) + w[i] * (a[i] - theta * b[i])
    m = len(units)
    total = sum(wi * bi for wi, bi in zip(w, b))
    return theta, math.sqrt(m / (m - 1) * sum(u * u for u in units.values())) / total


@pytest.mark.parametrize("weighted", [False, True], ids=["unit weights", "weights"])
@pytest.mark.parametrize("clustered", [False, True], ids=["rows", "clusters"])
def test_ratio_estimate_matches_a_loop_over_units(weighted, clustered):
    a, b, weight, clusters = _clustered_rows()
    w, c = (weight if weighted else None), (clusters if clustered else None)
    got = _estimators.ratio_estimate(a, b, w, c)
    want = _ratio_loop(a, b, w, c)
    np.testing.assert_allclose(got, want, rtol=1e-12)


def test_unweighted_ratio_is_the_delta_method_and_unit_weights_change_no_bit():
    a, b, _, _ = _clustered_rows(seed=1)
    n = len(a)
    theta, se = _estimators.ratio_estimate(a, b)
    # Delta method for mean(a)/mean(b) with the sample covariance (n - 1 degrees of freedom).
    c = np.cov(a, b)
    var = (c[0, 0] - 2 * theta * c[0, 1] + theta**2 * c[1, 1]) / n / b.mean() ** 2
    assert theta == pytest.approx(a.sum() / b.sum(), rel=1e-14)
    assert se == pytest.approx(math.sqrt(var), rel=1e-12)
    # Unit weights, and a cluster per row, are the unweighted estimate bit for bit.
    assert _estimators.ratio_estimate(a, b, np.ones(n)) == (theta, se)
    assert _estimators.ratio_estimate(a, b, None, np.arange(n, dtype=np.int64)) == (theta, se)


def test_integer_weights_are_replicated_rows_within_their_cluster():
    # Row i weighted k_i is k_i copies of it in the same cluster: the clustered
    # estimate and standard error are those of the copies, unweighted.
    a, b, _, clusters = _clustered_rows(n=40, g=8, seed=2)
    counts = np.random.default_rng(3).integers(1, 4, size=40)
    copies = np.repeat(np.arange(40), counts)
    got = _estimators.ratio_estimate(a, b, counts.astype(float), clusters)
    want = _estimators.ratio_estimate(a[copies], b[copies], None, clusters[copies])
    np.testing.assert_allclose(got, want, rtol=1e-12)
    # Each row its own cluster: the weighted, unclustered standard error.
    rows = np.arange(40, dtype=np.int64)
    np.testing.assert_allclose(
        _estimators.ratio_estimate(a, b, counts.astype(float)),
        _estimators.ratio_estimate(a[copies], b[copies], None, rows[copies]),
        rtol=1e-12,
    )


@pytest.mark.parametrize("seed", range(4))
def test_partition_sums_combine_into_the_all_rows_estimate(seed):
    rng = np.random.default_rng(seed)
    a, b, weight, clusters = _clustered_rows(n=120, g=15, seed=seed)
    b[rng.uniform(size=120) < 0.3] = 0.0  # rows outside the target (a treated-only ratio)
    # Clusters never span partitions: cut the clusters, in random order, into random groups,
    # an empty one among them.
    owner = rng.integers(0, 4, size=15)
    owner[0] = 0
    owner[owner == 3] = 2  # partition 3 is empty
    for w, c in ((None, None), (weight, None), (None, clusters), (weight, clusters)):
        parts = []
        for p in range(4):
            rows = np.flatnonzero(owner[clusters] == p)
            parts.append(
                _estimators.ratio_sums(a[rows], b[rows], None if w is None else w[rows], None if c is None else c[rows])
            )
        got = _estimators.combine_ratio_sums(np.stack(parts))
        want = _estimators.ratio_estimate(a, b, w, c)
        np.testing.assert_allclose(got, want, rtol=1e-12)
        one = _estimators.combine_ratio_sums(_estimators.ratio_sums(a, b, w, c)[None, :])
        np.testing.assert_allclose(one, want, rtol=1e-12)


def test_ratio_errors_name_what_is_missing():
    a, b, weight, clusters = _clustered_rows(n=10, g=2)
    cases = [
        (lambda: _estimators.ratio_estimate(a[:1], b[:1]), "too few rows to"),
        (lambda: _estimators.ratio_estimate(a, np.zeros(10)), "too few rows to"),
        (lambda: _estimators.ratio_estimate(a, b, np.zeros(10)), "too little weight"),
        (lambda: _estimators.ratio_estimate(a, b, None, np.zeros(10, dtype=np.int64)), "one cluster"),
        (
            lambda: _estimators.combine_ratio_sums(_estimators.ratio_sums(a, b, None, np.zeros(10, dtype=np.int64))),
            "one cluster",
        ),
        (lambda: _estimators.combine_ratio_sums(_estimators.ratio_sums(a, np.zeros(10))), "too few rows"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


def _hc3(design, response):
    xtx_inv = np.linalg.inv(design.T @ design)
    beta = np.linalg.lstsq(design, response, rcond=None)[0]
    resid = response - design @ beta
    h = np.einsum("ij,jk,ik->i", design, xtx_inv, design)
    meat = design.T @ (design * (resid / (1 - h))[:, None] ** 2)
    return beta, np.sqrt(np.diag(xtx_inv @ meat @ xtx_inv))


def test_robust_regression_hc3_weighted_and_cr1():
    rng = np.random.default_rng(4)
    n, g = 80, 10
    clusters = rng.integers(0, g, size=n)
    design = np.column_stack([np.ones(n), rng.normal(size=n), rng.uniform(size=n)])
    response = design @ [1.0, 2.0, -1.0] + rng.normal(size=n) + rng.normal(size=g)[clusters]
    weight = rng.uniform(0.2, 2.0, size=n)
    names = ("intercept", "x", "u")
    coef, se, aliased = _estimators.robust_ols(design, response, names)
    beta, want = _hc3(design, response)
    assert not aliased.any()
    np.testing.assert_allclose(coef, beta, rtol=1e-10)
    np.testing.assert_allclose(se, want, rtol=1e-10)
    # Weighted: HC3 of the fit on sqrt(w)-scaled rows.
    root = np.sqrt(weight)
    coef, se, _ = _estimators.robust_ols(design, response, names, weight)
    beta, want = _hc3(design * root[:, None], response * root)
    np.testing.assert_allclose(coef, beta, rtol=1e-10)
    np.testing.assert_allclose(se, want, rtol=1e-10)
    # Clustered (CR1), weighted: the meat summed cluster by cluster in a loop.
    coef, se, _ = _estimators.robust_ols(design, response, names, weight, clusters.astype(np.int64))
    xw, yw = design * root[:, None], response * root
    resid = yw - xw @ beta
    bread = np.linalg.inv(xw.T @ xw)
    meat = np.zeros((3, 3))
    for c in range(g):
        score = xw[clusters == c].T @ resid[clusters == c]
        meat += np.outer(score, score)
    cov = g / (g - 1) * (n - 1) / (n - 3) * bread @ meat @ bread
    np.testing.assert_allclose(coef, beta, rtol=1e-10)
    np.testing.assert_allclose(se, np.sqrt(np.diag(cov)), rtol=1e-10)
    # A column that repeats another is aliased, as in R's lm; the rest is the fit without it.
    coef, se, aliased = _estimators.robust_ols(np.column_stack([design, 2 * design[:, 1]]), response, names + ("x2",))
    assert aliased.tolist() == [False, False, False, True] and np.isnan(coef[3]) and np.isnan(se[3])
    np.testing.assert_allclose(coef[:3], _hc3(design, response)[0], rtol=1e-10)


def test_cluster_bootstrap_draws_whole_clusters():
    clusters = np.repeat(np.arange(6), [1, 2, 3, 4, 5, 6]).astype(np.int64)
    rng = np.random.default_rng(5)
    for _ in range(20):
        counts = _estimators.bootstrap_counts(rng, clusters.size, clusters)
        per_cluster = [set(counts[clusters == c].tolist()) for c in range(6)]
        assert all(len(s) == 1 for s in per_cluster)  # every row of a cluster drawn as often
        assert sum(s.pop() for s in per_cluster) == 6  # six clusters drawn in all
    rows = _estimators.bootstrap_counts(rng, 50, None)
    assert rows.shape == (50,) and rows.sum() == 50


def _nuisances(n=200, seed=6):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=n)
    e = np.clip(0.05 + 0.9 * x + rng.normal(scale=0.05, size=n), 0.03, 0.97)
    t = (rng.uniform(size=n) < e).astype(float)
    y = x + t * (1 + x) + rng.normal(size=n)
    return y, t, x + e * (1 + x), e, 1 + x + rng.normal(scale=0.1, size=n)


@pytest.mark.parametrize("target", _doubly_robust.TARGETS)
def test_weighted_clustered_average_effect_trims_rows_weights_and_clusters_together(target):
    args = _nuisances()
    n = len(args[0])
    rng = np.random.default_rng(7)
    weight = rng.uniform(0.5, 2.0, size=n)
    clusters = rng.integers(0, 25, size=n).astype(np.int64)
    got = _methods.average_effect(*args, target=target, trim=0.1, weight=weight, clusters=clusters)
    # The oracle: the rows kept, sliced by hand, averaged without trimming, by a loop.
    keep = (args[3] >= 0.1) & (args[3] <= 0.9)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        terms = _doubly_robust.target_terms(*(v[keep] for v in args), target)
    want = _ratio_loop(terms.a, terms.b, weight[keep], clusters[keep])
    assert (got["estimate"], got["stderr"]) == (pytest.approx(want[0], rel=1e-12), pytest.approx(want[1], rel=1e-10))
    assert 0 < n - keep.sum() < n / 2 and (got["n"], got["n_trimmed"]) == (int(keep.sum()), int(n - keep.sum()))
    # Without weights or clusters: the same function, the unweighted estimate.
    plain = _methods.average_effect(*args, target=target, trim=0.1)
    assert plain["stderr"] == pytest.approx(_ratio_loop(terms.a, terms.b)[1], rel=1e-10)


# ---------------------------------------------------------------------- module structure

PACKAGE = pathlib.Path(orvanta.__file__).parent
# The statistics layer: it builds on NumPy and the input checks, never on a forest.
LAYER = ("_normal", "_rows", "_overlap", "_estimators", "_doubly_robust", "_methods", "_trend")
ESTIMATORS = (
    "_forest",
    "_inference",
    "_multi_arm",
    "_instrumental",
    "_continuous",
    "_plotting",
    "_results",
    "_base",
    "policy",
    "dask",
)


def _modules():
    names = []
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        names.append(".".join(("orvanta",) + parts))
    return names


def _imports(module: str) -> set:
    """The orvanta modules that ``module`` imports anywhere in its source (top level or in a function)."""
    parts = module.split(".")
    path = PACKAGE.joinpath(*parts[1:]).with_suffix(".py")
    package = parts[:-1]
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package[: len(package) - node.level + 1]
            if node.module:
                found.add(".".join(base + node.module.split(".")))
            else:
                found.update(".".join(base + [alias.name]) for alias in node.names)
        elif isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names if alias.name.startswith("orvanta."))
    return found


def test_the_statistics_layer_imports_no_forest_and_no_circle():
    layer = {f"orvanta.{name}" for name in LAYER}
    for module in sorted(layer):
        seen, todo = set(), [module]
        while todo:  # every layer module it reaches, through imports anywhere in their source
            for dep in _imports(todo.pop()):
                if dep in layer and dep not in seen:
                    seen.add(dep)
                    todo.append(dep)
        assert module not in seen, f"{module} imports a module that imports it back"
        forests = {dep for dep in _imports(module) if dep.split(".")[1] in ESTIMATORS}
        assert not forests, f"{module} imports {sorted(forests)}"


def test_every_module_imports_alone_in_a_fresh_interpreter():
    # A circle of imports fails only for the module imported first: each one goes first once.
    have_dask = all(importlib.util.find_spec(m) for m in ("dask", "distributed"))
    modules = [m for m in _modules() if have_dask or not m.startswith("orvanta.dask")]
    failed = {}
    for start in range(0, len(modules), 4):  # four interpreters at a time
        runs = [
            (
                m,
                subprocess.Popen(
                    [sys.executable, "-c", f"import {m}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
                ),
            )
            for m in modules[start : start + 4]
        ]
        for module, proc in runs:
            _, err = proc.communicate(timeout=120)
            if proc.returncode:
                failed[module] = err.strip().splitlines()[-1]
    assert not failed
