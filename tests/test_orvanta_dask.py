"""DaskCausalForest on a two-process LocalCluster started here: fits, reproducibility, faults, errors."""

from __future__ import annotations

import os
import pickle
import signal
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import orvanta  # noqa: E402
from orvanta.dask import DaskCausalForest  # noqa: E402

N, P, CHUNK, TREES = 900, 4, 300, 60


def make(n=N, p=P, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, p))
    e = 0.25 + 0.5 * X[:, 2]
    t = (rng.uniform(size=n) < e).astype(np.float64)
    y = 2 * X[:, 2] + t * (1 + X[:, 0]) + rng.normal(size=n)
    return X, t, y


def chunked(X, t, y, rows):
    return (da.from_array(X, chunks=(rows, -1)), da.from_array(t, chunks=rows), da.from_array(y, chunks=rows))


@pytest.fixture(scope="module")
def client():
    # A random port for the HTTP server: other clusters on this machine may hold the default.
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


@pytest.fixture(scope="module")
def data():
    return make()


@pytest.fixture(scope="module")
def fitted(client, data):
    X, t, y = data
    return DaskCausalForest(n_estimators=TREES, random_state=3).fit(*chunked(X, t, y, CHUNK))


def trees(est):
    return est.to_local()._forest.to_bytes()


def test_import_without_dask_says_how_to_install():
    code = textwrap.dedent("""
        import sys
        for name in ("dask", "distributed"):
            sys.modules[name] = None          # as if neither were installed
        import orvanta
        assert orvanta.CausalForest
        try:
            import orvanta.dask
        except ImportError as exc:
            print(exc)
        else:
            raise SystemExit("imported without dask")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install orvanta[dask]" in out.stdout


def test_fit_on_chunked_array(fitted, data):
    X, t, y = data
    g = fitted.ci_group_size
    assert fitted.n_partitions_ == 3 and fitted.n_rows_ == N and fitted.n_features_in_ == P
    # Whole groups per partition, equal rows -> equal shares, all trees accounted for.
    assert list(fitted.trees_per_partition_) == [20, 20, 20]
    assert all(k % g == 0 for k in fitted.trees_per_partition_)
    local = fitted.to_local()
    assert isinstance(local, orvanta.CausalForest) and local._forest.n_trees == TREES
    assert not hasattr(fitted, "feature_names_in_")
    np.testing.assert_allclose(fitted.feature_importances_.sum(), 1.0)

    lazy = fitted.effect(da.from_array(X, chunks=(250, -1)))
    assert isinstance(lazy, da.Array) and lazy.chunks == ((250, 250, 250, 150),)
    # The same trees give the same effects wherever they are evaluated.
    np.testing.assert_array_equal(lazy.compute(), local.effect(X))


def test_one_partition_is_the_local_forest(client, data):
    # With a single chunk the partition plan is the whole forest: trees keyed from
    # global index 0, the local estimator's seeds and nuisance sizes.
    X, t, y = data
    est = DaskCausalForest(n_estimators=TREES, random_state=11).fit(*chunked(X, t, y, N))
    ref = orvanta.CausalForest(n_estimators=TREES, random_state=11).fit(X, t, y)
    assert trees(est) == ref._forest.to_bytes()
    local = est.to_local(training_rows=True)
    for name in ("_y_hat", "_t_hat", "_tau_oob", "_y", "_t"):
        np.testing.assert_array_equal(getattr(local, name), getattr(ref, name), err_msg=name)


def test_a_generator_or_seed_sequence_seeds_as_in_the_local_forest(client, data):
    X, t, y = data
    for make_state in (lambda: np.random.default_rng(8), lambda: np.random.SeedSequence(8)):
        est = DaskCausalForest(n_estimators=TREES, random_state=make_state()).fit(*chunked(X, t, y, N))
        ref = orvanta.CausalForest(n_estimators=TREES, random_state=make_state()).fit(X, t, y)
        assert trees(est) == ref._forest.to_bytes()


def test_reproducible_for_same_seed_and_chunking(client, fitted, data):
    X, t, y = data
    again = DaskCausalForest(n_estimators=TREES, random_state=3).fit(*chunked(X, t, y, CHUNK))
    assert trees(again) == trees(fitted)
    other_seed = DaskCausalForest(n_estimators=TREES, random_state=4).fit(*chunked(X, t, y, CHUNK))
    assert trees(other_seed) != trees(fitted)


def test_verbose_counts_the_trees_of_finished_partitions(client, fitted, data, capsys):
    X, t, y = data
    capsys.readouterr()
    loud = DaskCausalForest(n_estimators=TREES, random_state=3, verbose=1).fit(*chunked(X, t, y, CHUNK))
    assert trees(loud) == trees(fitted)
    # Not a terminal: the opening and the closing line, on the client only.
    lines = [line.rsplit(" (", 1)[0] for line in capsys.readouterr().err.splitlines()]
    assert lines == [f"causal forest on 3 row partitions: {done} of {TREES} trees" for done in (0, TREES)]


class ThreadsSeen:
    """Stands in for the broadcast forest: each row reports the n_jobs its block predicted with."""

    def __init__(self, n_jobs):
        self.n_jobs = n_jobs

    def effect(self, block):
        return np.full(len(block), self.n_jobs, dtype=np.float64)


def test_threaded_worker_grows_the_same_trees_and_predicts_with_its_threads(fitted, data):
    # One in-process worker with two threads runs partitions at once (the native code
    # releases the GIL); the trees are those of the two-process cluster.
    X, t, y = data
    cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0")
    with cluster, distributed.Client(cluster, set_as_default=False) as threaded:
        est = DaskCausalForest(n_estimators=TREES, random_state=3, client=threaded)
        assert trees(est.fit(*chunked(X, t, y, CHUNK))) == trees(fitted)
        lazy = est.effect(da.from_array(X, chunks=(CHUNK, -1)))
        np.testing.assert_array_equal(threaded.compute(lazy).result(), fitted.to_local().effect(X))
        # A block predicts with its worker's threads (not every core of the machine)
        # unless n_jobs says otherwise, and leaves the shared forest as it was.
        from orvanta.dask._tasks import map_block

        for n_jobs, threads in ((None, 2), (1, 1), (3, 3)):
            shared = ThreadsSeen(n_jobs)
            seen = threaded.submit(map_block, X[:5], shared, "effect", {}, pure=False).result()
            assert seen.tolist() == [threads] * 5 and shared.n_jobs == n_jobs


def test_forest_is_sent_to_the_workers_once(client, data, monkeypatch):
    # Every block task of every prediction refers to one broadcast copy; a forest
    # embedded in the tasks, or sent again per call, would travel once per block.
    X, t, y = data
    est = DaskCausalForest(n_estimators=TREES, random_state=3).fit(*chunked(X, t, y, CHUNK))
    sent = []
    scatter = client.scatter
    monkeypatch.setattr(client, "scatter", lambda *a, **k: sent.append(k) or scatter(*a, **k))
    Xd, local = da.from_array(X, chunks=(100, -1)), est.to_local()
    np.testing.assert_array_equal(est.effect(Xd).compute(), local.effect(X))
    np.testing.assert_array_equal(est.effect_stderr(Xd).compute(), local.effect_stderr(X))
    np.testing.assert_array_equal(est.effect_interval(Xd)[1].compute(), local.effect_interval(X)[1])
    assert len(sent) == 1 and sent[0]["broadcast"]


def test_unequal_partitions_get_proportional_whole_groups(client, data):
    X, t, y = data
    Xd = da.from_array(X, chunks=((100, 500, 300), (P,)))
    td, yd = (da.from_array(v, chunks=((100, 500, 300),)) for v in (t, y))
    est = DaskCausalForest(n_estimators=40, ci_group_size=4, random_state=0).fit(Xd, td, yd)
    # 10 groups: one each; the other 7 by rows are 0.78, 3.89, 2.33 -> floors 0, 3, 2,
    # and the two left go to the largest remainders (partitions 1 and 0).
    assert list(est.trees_per_partition_) == [8, 20, 12]


def test_dask_dataframe_with_column_names(client, data):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    X, t, y = data
    cols = ["age", "income", "score", "region"]
    Xdf = dd.from_pandas(pd.DataFrame(X, columns=cols), npartitions=3, sort=False)
    tds = dd.from_pandas(pd.Series(t.astype(bool)), npartitions=3, sort=False)
    yds = dd.from_pandas(pd.Series(y), npartitions=3, sort=False)
    est = DaskCausalForest(n_estimators=TREES, random_state=3).fit(Xdf, tds, yds)
    assert list(est.feature_names_in_) == cols
    sizes = [len(p) for p in Xdf.partitions]
    # The same rows in the same partitions as an array: the same forest.
    as_array = DaskCausalForest(n_estimators=TREES, random_state=3).fit(
        da.from_array(X, chunks=(tuple(sizes), (P,))),
        da.from_array(t, chunks=(tuple(sizes),)),
        da.from_array(y, chunks=(tuple(sizes),)),
    )
    assert trees(est) == trees(as_array)
    tau = est.effect(Xdf)
    assert isinstance(tau, da.Array)
    np.testing.assert_array_equal(tau.compute(), est.to_local().effect(pd.DataFrame(X, columns=cols)))
    with pytest.raises(ValueError, match="order"):
        est.effect(Xdf[cols[::-1]])
    twice = dd.from_pandas(pd.DataFrame(X, columns=["age", "age", "score", "region"]), npartitions=3, sort=False)
    with pytest.raises(ValueError, match=r"X has duplicate column names \['age'\]"):
        DaskCausalForest(n_estimators=TREES).fit(twice, tds, yds)


def test_to_local_round_trip_and_cluster_state(client, fitted, data):
    X, t, y = data
    local = pickle.loads(pickle.dumps(fitted.to_local()))
    np.testing.assert_array_equal(local.effect(X), fitted.effect(da.from_array(X, chunks=(CHUNK, -1))).compute())
    # The rows stay on the cluster by default; what needs them says how to get them.
    for method in ("ate", "summary", "effect_oob"):
        with pytest.raises(ValueError, match=r"to_local\(training_rows=True\)"):
            getattr(local, method)()
    with_rows = fitted.to_local(training_rows=True)
    assert with_rows._tau_oob.shape == (N,) and np.array_equal(with_rows._y, y)
    # The estimator pickles without its client and futures; it still predicts.
    copy = pickle.loads(pickle.dumps(fitted))
    assert copy.client is None
    np.testing.assert_array_equal(copy.effect(da.from_array(X, chunks=(CHUNK, -1))).compute(), local.effect(X))
    with pytest.raises(ValueError, match="fit again"):
        copy.ate()


def cross_fitted_scores(local):
    """The doubly robust scores in NumPy, the propensity's two halves of trees in turn
    weighting and centring."""
    y, t, m, tau = local._y, local._t, local._y_hat, local._tau_oob
    ea, eb = local._rows.t_hat_pair.T
    return tau + 0.5 * sum((t - a) / (a * (1 - a)) * (y - m - (t - b) * tau) for a, b in ((ea, eb), (eb, ea)))


def test_ate_reduced_across_partitions_matches_all_rows(fitted):
    # Oracle: the ratio estimate over all rows at once, in plain NumPy, and the
    # local forest's own average effects on the gathered rows.
    local = fitted.to_local(training_rows=True)
    y, t, m, e = local._y, local._t, local._y_hat, local._t_hat
    gamma = cross_fitted_scores(local)
    ea, eb = local._rows.t_hat_pair.T
    cases = {"all": (gamma, np.ones_like(gamma)), "overlap": ((t - e) * (y - m), (t - ea) * (t - eb))}
    for target, (a, b) in cases.items():
        theta = a.sum() / b.sum()
        psi = (a - theta * b) / b.mean()
        se = np.sqrt(np.sum(psi**2) / (len(a) * (len(a) - 1)))
        res = fitted.ate(target=target)
        np.testing.assert_allclose((res.estimate, res.stderr), (theta, se), rtol=1e-10, err_msg=target)
    for target, trim in (("treated", None), ("control", 0.3)):
        got, want = fitted.ate(target=target, trim=trim), local.ate(target=target, trim=trim)
        np.testing.assert_allclose((got.estimate, got.stderr), (want.estimate, want.stderr), rtol=1e-10)
        assert (got.n, got.n_trimmed) == (want.n, want.n_trimmed)
    with pytest.raises(ValueError, match="target must be one of"):
        fitted.ate(target="everyone")


def test_continuous_treatment(client, data):
    X, _, y0 = data
    rng = np.random.default_rng(5)
    t = X[:, 2] + rng.normal(size=N)
    y = y0 + t * (1 + X[:, 0])
    # One partition: the local forest, its variance model and its average partial effect.
    est = DaskCausalForest(n_estimators=TREES, treatment="continuous", random_state=2)
    est.fit(*chunked(X, t, y, N))
    ref = orvanta.CausalForest(n_estimators=TREES, treatment="continuous", random_state=2).fit(X, t, y)
    assert trees(est) == ref._forest.to_bytes()
    local = est.to_local(training_rows=True)
    np.testing.assert_array_equal(local._treatment_variance(), ref._treatment_variance())
    got, want = est.ate(), ref.ate()
    np.testing.assert_allclose((got.estimate, got.stderr), (want.estimate, want.stderr), rtol=1e-10)
    with pytest.raises(ValueError, match="use target='all'"):
        est.ate(target="treated")
    with pytest.raises(ValueError, match="leave trim=None"):
        est.ate(trim=0.1)
    # Three partitions: the reduced average equals the gathered rows' own.
    est.fit(*chunked(X, t, y, CHUNK))
    got, want = est.ate(), est.to_local(training_rows=True).ate()
    np.testing.assert_allclose((got.estimate, got.stderr), (want.estimate, want.stderr), rtol=1e-10)
    with pytest.raises(ValueError, match="row partition 1: T is constant"):
        t_flat = t.copy()
        t_flat[CHUNK : 2 * CHUNK] = 0.5
        est.fit(*chunked(X, t_flat, y, CHUNK))


def test_a_dose_in_units_past_the_engine_range_scales_back_across_partitions(client, data):
    # DaskCausalForest's partitions run the local template, which divides T by a power of two:
    # the average partial effect is the unscaled forest's divided by T's factor.
    X, t, y = data
    dose = X[:, 2] + 0.5 * t
    fits = [
        DaskCausalForest(n_estimators=TREES, treatment="continuous", random_state=4).fit(
            *chunked(X, dose * a, y, CHUNK)
        )
        for a in (1.0, 2.0**300)
    ]
    got, want = fits[1].ate(), fits[0].ate()
    assert (got.estimate * 2.0**300, got.stderr * 2.0**300) == (want.estimate, want.stderr)


def test_an_instrument_and_a_dose_in_units_past_the_engine_range_scale_back_across_partitions(client, data):
    # The kinds fitted by the local template divide Z and T by a power of two in every partition:
    # the average reduced across them is the unscaled forest's (Z's scale cancels; T's divides it).
    from orvanta.dask import DaskInstrumentalForest

    X, _, _ = data
    rng = np.random.default_rng(9)
    z = (rng.uniform(size=N) < 0.5).astype(float)
    hidden = rng.normal(size=N)
    t = 0.5 + 0.6 * z + 0.3 * hidden + 0.2 * X[:, 1]
    y = t * (1 + X[:, 0]) + hidden + rng.normal(size=N)
    fits = [
        DaskInstrumentalForest(n_estimators=TREES, random_state=4).fit(
            *chunked(X, t * a, y, CHUNK), da.from_array(z * b, chunks=CHUNK)
        )
        for a, b in ((1.0, 1.0), (2.0**300, 2.0**-330))
    ]
    got, want = fits[1].ate(), fits[0].ate()
    assert (got.estimate * 2.0**300, got.stderr * 2.0**300) == (want.estimate, want.stderr)


def test_unit_weights_are_no_weights(client, fitted, data):
    X, t, y = data
    ones = np.ones(N)
    for weight in (da.from_array(ones, chunks=CHUNK), ones):
        est = DaskCausalForest(n_estimators=TREES, random_state=3).fit(*chunked(X, t, y, CHUNK), sample_weight=weight)
        assert trees(est) == trees(fitted)
        assert est.ate().to_dict() == fitted.ate().to_dict()


def cluster_rows(n_clusters=60):
    # Contiguous clusters (so none spans a partition of CHUNK rows), integer weights.
    groups = np.repeat(np.arange(n_clusters), N // n_clusters)
    weight = np.random.default_rng(1).integers(1, 4, size=N).astype(np.float64)
    return groups, weight


def test_cluster_robust_weighted_ate(client, data):
    X, t, y = data
    groups, weight = cluster_rows()
    # One partition: the local forest's trees and its cluster-robust, weighted average.
    kwargs = dict(sample_weight=weight, groups=groups)
    est = DaskCausalForest(n_estimators=TREES, random_state=6).fit(*chunked(X, t, y, N), **kwargs)
    ref = orvanta.CausalForest(n_estimators=TREES, random_state=6).fit(X, t, y, **kwargs)
    assert trees(est) == ref._forest.to_bytes()
    for target in ("all", "overlap"):
        got, want = est.ate(target), ref.ate(target)
        np.testing.assert_allclose((got.estimate, got.stderr), (want.estimate, want.stderr), rtol=1e-10)
    # Three partitions, labels as strings: against NumPy on the gathered rows, the scores'
    # weighted mean and the sandwich of cluster sums.
    labels = np.array([f"school-{g}" for g in groups], dtype=object)
    est.fit(
        *chunked(X, t, y, CHUNK),
        sample_weight=da.from_array(weight, chunks=CHUNK),
        groups=da.from_array(labels, chunks=CHUNK),
    )
    local = est.to_local(training_rows=True)
    gamma = cross_fitted_scores(local)
    theta = np.sum(weight * gamma) / weight.sum()
    sums = np.array([np.sum(weight[groups == g] * (gamma[groups == g] - theta)) for g in range(60)])
    se = np.sqrt(60 / 59 * np.sum(sums**2)) / weight.sum()
    res = est.ate()
    np.testing.assert_allclose((res.estimate, res.stderr), (theta, se), rtol=1e-10)
    got = local.ate()
    np.testing.assert_allclose((got.estimate, got.stderr), (theta, se), rtol=1e-10)


def test_weight_and_cluster_errors(client, data):
    X, t, y = data
    Xd, td, yd = chunked(X, t, y, CHUNK)
    groups, weight = cluster_rows()
    negative = weight.copy()
    negative[400] = -1
    est = DaskCausalForest(n_estimators=TREES)
    cases = [
        (
            dict(groups=np.arange(N) % 60),
            r"groups: cluster 0 appears in row partitions 0 and 1.*"
            r'set_index\("cluster"\)',
        ),
        (dict(groups=da.from_array(groups, chunks=450)), "groups is split into 2 row partitions"),
        (dict(sample_weight=weight[:-1]), f"sample_weight has {N - 1} values, but X has {N} rows"),
        (
            dict(sample_weight=da.from_array(negative, chunks=CHUNK)),
            "row partition 1: sample_weight must be non-negative; row 100",
        ),
        (
            dict(groups=np.r_[np.zeros(CHUNK), 1 + groups[CHUNK:]]),
            "row partition 0: groups puts all 300 rows in one cluster",
        ),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError, match=message):
            est.fit(Xd, td, yd, **kwargs)
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    Xdf = dd.from_pandas(pd.DataFrame(X), npartitions=3, sort=False)
    with pytest.raises(TypeError, match="unknown sizes"):
        est.fit(Xdf, td, yd, groups=groups)


@pytest.mark.slow
def test_worker_killed_mid_fit_gives_the_same_forest(client, data, tmp_path):
    X, t, y = data
    args = chunked(X, t, y, CHUNK)
    undisturbed = trees(DaskCausalForest(n_estimators=TREES, random_state=5).fit(*args))
    marker = str(tmp_path / "killed")

    def arm(marker=marker):
        # In each worker: the first causal fit anywhere finishes its trees, then its
        # process dies before returning them (SIGKILL; the nanny starts a new one).
        from orvanta import _engine

        real = getattr(_engine, "_real_fit", _engine.fit)

        def fit(kind, *a, **k):
            out = real(kind, *a, **k)
            if kind == "causal":
                try:
                    os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
                except FileExistsError:
                    return out
                os.kill(os.getpid(), signal.SIGKILL)
            return out

        _engine._real_fit, _engine.fit = real, fit

    def disarm():
        from orvanta import _engine

        if hasattr(_engine, "_real_fit"):
            _engine.fit = _engine._real_fit
            del _engine._real_fit

    client.run(arm)
    try:
        disturbed = DaskCausalForest(n_estimators=TREES, random_state=5).fit(*args)
    finally:
        client.run(disarm)
    assert os.path.exists(marker), "no worker was killed"
    assert trees(disturbed) == undisturbed
    client.wait_for_workers(2, timeout=60)


def test_nan_in_X_is_split_on_by_default(client, data):
    X, t, y = data
    gappy = X.copy()
    gappy[::7, 1] = np.nan
    est = DaskCausalForest(n_estimators=TREES, random_state=3).fit(*chunked(gappy, t, y, CHUNK))
    local = est.to_local()
    tau = est.effect(da.from_array(gappy, chunks=(CHUNK, -1))).compute()
    assert np.isfinite(tau).all()
    np.testing.assert_array_equal(tau, local.effect(gappy))


def test_errors_say_what_to_pass(client, data):
    X, t, y = data
    Xd, td, yd = chunked(X, t, y, CHUNK)
    est = DaskCausalForest(n_estimators=TREES, missing="error")
    bad_t = t.copy()
    bad_t[350] = 2
    one_arm = t.copy()
    one_arm[:CHUNK] = 1
    nan_X = X.copy()
    nan_X[650, 1] = np.nan
    few_treated = t.copy()
    few_treated[600:] = 0
    few_treated[600:603] = 1
    cases = [
        ((X, td, yd), TypeError, "dask.array.from_array"),
        ((Xd, t, yd), TypeError, "T must be a dask array"),
        ((da.from_array(X, chunks=(CHUNK, 2)), td, yd), ValueError, r"chunked along its columns.*rechunk"),
        ((Xd, da.from_array(t, chunks=450), yd), ValueError, "split into 2 row partitions but X into 3"),
        (
            (Xd, td, da.from_array(y, chunks=((300, 200, 400),))),
            ValueError,
            r"y's row chunks differ from X's \(partition 1: 200 rows against 300\)",
        ),
        ((Xd[:, 0], td, yd), ValueError, "2-dimensional"),
        ((Xd, da.from_array(bad_t, chunks=CHUNK), yd), ValueError, "row partition 1: T"),
        (
            (Xd, da.from_array(one_arm, chunks=CHUNK), yd),
            ValueError,
            r"row partition 0: T holds only treated.*shuffle the rows",
        ),
        ((da.from_array(nan_X, chunks=(CHUNK, -1)), td, yd), ValueError, "row partition 2: X"),
        (
            (Xd, da.from_array(few_treated, chunks=CHUNK), yd),
            ValueError,
            r"row partition 2: T has 3 treated \(1\) rows.* at least 20 rows",
        ),
    ]
    for args, kind, message in cases:
        with pytest.raises(kind, match=message):
            est.fit(*args)
    with pytest.raises(ValueError, match="groups of trees for 3 row partitions"):
        DaskCausalForest(n_estimators=4).fit(Xd, td, yd)
    with pytest.raises(ValueError, match="n_estimators"):
        DaskCausalForest(n_estimators=5).fit(Xd, td, yd)
    with pytest.raises(orvanta.NotFittedError):
        DaskCausalForest().effect(Xd)


def test_estimator_conventions():
    est = DaskCausalForest(n_estimators=10, min_samples_leaf=3)
    params = est.get_params()
    assert params["client"] is None and params["random_state"] is None and params["min_samples_leaf"] == 3
    assert set(params) - {"client"} == set(orvanta.CausalForest().get_params())
    sklearn = pytest.importorskip("sklearn.base")
    assert sklearn.clone(est).get_params() == params
    assert repr(est) == "DaskCausalForest(min_samples_leaf=3, n_estimators=10)"


def test_effects_after_the_cluster_restarts(client, data):
    # Last in this module: a restart loses every future of the shared client.
    X, t, y = data
    est = DaskCausalForest(n_estimators=TREES, random_state=3).fit(*chunked(X, t, y, CHUNK))
    Xd = da.from_array(X, chunks=(CHUNK, -1))
    before = est.effect(Xd).compute()
    client.restart()
    # The broadcast forest is sent again; the training rows' records cannot be.
    np.testing.assert_array_equal(est.effect(Xd).compute(), before)
    np.testing.assert_array_equal(est.effect_stderr(Xd).compute(), est.to_local().effect_stderr(X))
    with pytest.raises(ValueError, match=r"lost with the workers.*fit again"):
        est.ate()
    with pytest.raises(ValueError, match="lost with the workers"):
        est.to_local(training_rows=True)


# ---------------------------------------------------------------------------- every kind, from the registry of kinds

import orvanta.dask  # noqa: E402
from orvanta._kinds import REGISTRY  # noqa: E402

DASK_KINDS = sorted(REGISTRY)
# What a kind's constructor needs besides the common settings.
SETTINGS = {"causal_survival": {"horizon": 1.0}}


def dask_class(name):
    return getattr(orvanta.dask, "Dask" + REGISTRY[name].estimator)


def kind_data(name):
    args, _ = REGISTRY[name].sample(N, 0)
    return args


def kind_chunks(args, rows):
    return [da.from_array(a, chunks=(rows, -1) if a.ndim == 2 else rows) for a in args]


@pytest.mark.parametrize("name", DASK_KINDS)
def test_every_kind_has_a_dask_estimator_with_the_local_parameters(name):
    local_cls = getattr(orvanta, REGISTRY[name].estimator)
    est = dask_class(name)(n_estimators=10)
    params = est.get_params()
    assert params.pop("client") is None
    assert params == local_cls(n_estimators=10).get_params()


def average_cases(name):
    """(target, trim) of every average a Dask forest of this kind reduces, trimming where the kind has it."""
    spec = REGISTRY[name]
    cases = [(target, None) for target in spec.reduced_targets]
    if "trim" in spec.supports:
        cases += [("all", 0.1), ("treated", 0.2), ("overlap", 0.1)]
    return cases


def averages(est, cases):
    """Each case's average effect, with the messages of the warnings it gave."""
    out = {}
    for target, trim in cases:
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            res = est.ate(target=target, trim=trim) if trim is not None else est.ate(target=target)
        out[target, trim] = res, sorted(str(w.message) for w in seen)
    return out


def labels(res):
    return {k: v for k, v in res.to_dict().items() if not isinstance(v, float)}


@pytest.mark.parametrize("name", DASK_KINDS)
def test_every_kind_on_one_partition_is_the_local_forest(client, name):
    args = kind_data(name)
    params = dict(n_estimators=TREES, random_state=7, **REGISTRY[name].selected_by, **SETTINGS.get(name, {}))
    est = dask_class(name)(**params).fit(*kind_chunks(args, N))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        ref = getattr(orvanta, REGISTRY[name].estimator)(**params).fit(*args)
    local = est.to_local()
    assert type(local) is type(ref) and trees(est) == ref._forest.to_bytes()
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(local))._forest.to_bytes(), ref._forest.to_bytes())
    if REGISTRY[name].output == "prediction":
        # The predictions too: a survival forest's read the training rows' times it gathered.
        np.testing.assert_array_equal(
            est.predict(da.from_array(args[0], chunks=(CHUNK, -1))).compute(), ref.predict(args[0])
        )
        return
    # The per-row record bit for bit (the Var(T | x) of a continuous treatment included).
    gathered = est.to_local(training_rows=True)
    ref_rows, rows = pickle.loads(pickle.dumps(ref))._rows, gathered._rows
    for field in ("y", "t", "y_hat", "t_hat", "tau", "tau_var", "t_hat_pair"):
        np.testing.assert_array_equal(getattr(rows, field), getattr(ref_rows, field), err_msg=field)
    for field in REGISTRY[name].per_row:
        np.testing.assert_array_equal(getattr(gathered._kind_state, field), getattr(ref._kind_state, field))
    # The averages: the same ratio of the same sums, so the same estimate; the standard
    # error sums the same squares in another order.
    cases = average_cases(name)
    for case, ((got, got_warned), (want, want_warned)) in zip(
        cases, zip(averages(est, cases).values(), averages(ref, cases).values())
    ):
        assert got.estimate == want.estimate, case
        assert got.stderr == pytest.approx(want.stderr, rel=1e-12), case
        assert (got.n, got.n_trimmed, got_warned) == (want.n, want.n_trimmed, want_warned), case
        assert labels(got) == labels(want), case


@pytest.mark.parametrize("name", DASK_KINDS)
def test_every_kind_across_partitions_agrees_with_its_gathered_rows(client, name):
    args = kind_data(name)
    est = dask_class(name)(n_estimators=TREES, random_state=7, **REGISTRY[name].selected_by, **SETTINGS.get(name, {}))
    est.fit(*kind_chunks(args, CHUNK))
    local = est.to_local(training_rows=True)
    X = args[0]
    Xd = da.from_array(X, chunks=(CHUNK, -1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        if REGISTRY[name].output == "prediction":
            np.testing.assert_array_equal(est.predict(Xd).compute(), local.predict(X))
            if name == "survival":
                # Its trees drew their samples from their own partitions' rows: no out-of-bag curves.
                with pytest.raises(ValueError, match="gathered from Dask partitions"):
                    local.predict_oob()
                return
            assert local.predict_oob().shape == (N,)
            with pytest.raises(ValueError, match="to_local\\(training_rows=True\\)"):
                est.to_local().predict_oob()
            return
        np.testing.assert_array_equal(est.effect(Xd).compute(), local.effect(X))
        lower, upper = est.effect_interval(Xd)
        expected = local.effect_interval(X)
        np.testing.assert_array_equal(lower.compute(), expected[0])
        np.testing.assert_array_equal(upper.compute(), expected[1])
    # Every target the kind reduces, trimming included, against the gathered rows' own average.
    cases = average_cases(name)
    for case, ((got, got_warned), (want, want_warned)) in zip(
        cases, zip(averages(est, cases).values(), averages(local, cases).values())
    ):
        assert got.estimate == pytest.approx(want.estimate, rel=1e-12), case
        assert got.stderr == pytest.approx(want.stderr, rel=1e-12), case
        assert (got.n, got.n_trimmed, got_warned) == (want.n, want.n_trimmed, want_warned), case
        # What the result says it is (target, treatment, arms), besides its numbers.
        assert labels(got) == labels(want), case


@pytest.mark.parametrize("name", ["causal", "multi_arm", "instrumental"])
def test_gathered_forest_scores_its_training_rows_and_refuses_other_rows(client, name):
    # The partitions' nuisance models stay on the workers (each fitted its own):
    # the gathered forest has none to score other rows with.
    args = kind_data(name)
    est = dask_class(name)(n_estimators=TREES, random_state=7).fit(*kind_chunks(args, CHUNK))
    local = est.to_local(training_rows=True)
    assert np.isfinite(local.score())
    with pytest.raises(ValueError, match="taken from a Dask"):
        local.score(*args)
    again = pickle.loads(pickle.dumps(local))
    assert again.score() == local.score()


def test_every_kind_reports_its_partitions_trees(client, capsys):
    args = kind_data("instrumental")
    capsys.readouterr()
    dask_class("instrumental")(n_estimators=TREES, random_state=7, verbose=1).fit(*kind_chunks(args, CHUNK))
    lines = [line.rsplit(" (", 1)[0] for line in capsys.readouterr().err.splitlines()]
    assert lines == [f"instrumental forest on 3 row partitions: {done} of {TREES} trees" for done in (0, TREES)]


def test_extreme_propensities_warn_and_trim_as_the_local_forest(client):
    # Propensities near 0 and 1: the reduced averages warn, count and trim as the
    # gathered rows' own, and refuse what the local forest refuses, with its message.
    rng = np.random.default_rng(4)
    X = rng.normal(size=(N, P))
    t = (rng.uniform(size=N) < 1 / (1 + np.exp(-2.5 * X[:, 1]))).astype(np.float64)
    y = X[:, 0] + t * (1 + X[:, 2]) + rng.normal(size=N)
    est = DaskCausalForest(n_estimators=TREES, random_state=1).fit(*chunked(X, t, y, CHUNK))
    local = est.to_local(training_rows=True)
    cases = [("all", None), ("treated", None), ("control", None), ("all", 0.1), ("control", 0.05)]
    got, want = averages(est, cases), averages(local, cases)
    assert want["all", None][1] and want["all", 0.1][0].n_trimmed > 0  # the data does what it is for
    for case in cases:
        (res, warned), (ref, ref_warned) = got[case], want[case]
        assert res.estimate == pytest.approx(ref.estimate, rel=1e-12), case
        assert res.stderr == pytest.approx(ref.stderr, rel=1e-12), case
        assert (res.n, res.n_trimmed, warned) == (ref.n, ref.n_trimmed, ref_warned), case
    for kwargs, message in (
        (dict(trim=0.7), "trim must lie strictly between 0 and 0.5"),
        (dict(target="everyone"), "target must be one of"),
    ):
        for forest in (est, local):
            with pytest.raises(ValueError, match=message):
                forest.ate(**kwargs)


def weighted_kaplan_meier(time, event, at, weight):
    """The product-limit curve at the times ``at`` with row weights, one distinct event time at a time."""
    out = []
    for t in at:
        s = 1.0
        for u in np.unique(time[(event == 1) & (time <= t) & (weight > 0)]):
            s *= 1.0 - weight[(time == u) & (event == 1)].sum() / weight[time >= u].sum()
        out.append(s)
    return np.array(out)


def test_survival_curves_across_partitions_are_kaplan_meier_over_every_partitions_rows(client):
    from orvanta.dask import DaskSurvivalForest

    X, time, event = kind_data("survival")
    weight = np.random.default_rng(3).uniform(0.5, 2.0, N)
    est = DaskSurvivalForest(n_estimators=TREES, random_state=7)
    est.fit(*kind_chunks((X, time, event), CHUNK), sample_weight=weight)
    local = pickle.loads(pickle.dumps(est.to_local()))
    at = np.quantile(time, [0.2, 0.5, 0.8])
    got = est.predict(da.from_array(X[:12], chunks=(5, -1)), times=at).compute()
    np.testing.assert_array_equal(got, local.predict(X[:12], times=at))
    np.testing.assert_array_equal(est.failure_times_, np.unique(time[event == 1]))
    indptr, indices, values = local._forest.weights(X[:12], n_threads=1, missing="split")
    reached = set()
    for i in range(12):
        rows, alpha = indices[indptr[i] : indptr[i + 1]], values[indptr[i] : indptr[i + 1]]
        reached |= set(rows // CHUNK)
        want = weighted_kaplan_meier(time[rows], event[rows], at, alpha * weight[rows])
        np.testing.assert_allclose(got[i], want, rtol=1e-10)
    assert reached == {0, 1, 2}  # the weights reach the rows of every partition
    with pytest.raises(ValueError, match="times holds no times"):
        est.predict(da.from_array(X[:5], chunks=(5, -1)), times=[])


def test_causal_survival_partition_without_follow_up_to_the_horizon_is_named(client):
    from orvanta.dask import DaskCausalSurvivalForest

    X, T, time, event = kind_data("causal_survival")
    # The first partition holds rows followed for less than the horizon only; the others, the rest.
    short = np.flatnonzero(time < 1.0)[:CHUNK]
    order = np.concatenate([short, np.setdiff1d(np.arange(N), short)])
    args = [a[order] for a in (X, T, time, event)]
    with pytest.raises(ValueError, match="row partition 0: horizon=1.0 lies beyond the largest time"):
        DaskCausalSurvivalForest(n_estimators=TREES, horizon=1.0, random_state=0).fit(*kind_chunks(args, CHUNK))


def test_dask_dataframe_with_a_category_column(client, data):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    X, t, y = data
    labels = ["north", "south", "east", "west"]
    region = np.array(labels, dtype=object)[(X[:, 3] * 4).astype(int)]
    frame = pd.DataFrame({"age": X[:, 0], "score": X[:, 2], "region": region})
    tds = dd.from_pandas(pd.Series(t), npartitions=3, sort=False)
    yds = dd.from_pandas(pd.Series(y), npartitions=3, sort=False)
    # Text, whose labels Dask knows only by computing, is refused naming the column.
    text = dd.from_pandas(frame, npartitions=3, sort=False)
    with pytest.raises(ValueError, match=r"X column 'region' .* X.categorize\(columns=\['region'\]\)"):
        DaskCausalForest(n_estimators=TREES, random_state=3).fit(text, tds, yds)
    # Known categories code alike in every partition: the forest of the local fit on the same partitions.
    known = text.categorize(columns=["region"])
    est = DaskCausalForest(n_estimators=TREES, random_state=3).fit(known, tds, yds)
    local = est.to_local()
    order = tuple(known["region"].cat.categories)
    assert local.feature_categories_ == [None, None, order]
    one = pd.DataFrame({"age": 0.5, "score": 0.5, "region": labels})
    np.testing.assert_array_equal(est.effect(dd.from_pandas(one, npartitions=1)).compute(), local.effect(one))
