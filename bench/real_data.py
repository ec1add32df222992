"""Average effects on two real studies with a known answer: the job-training evaluation and college proximity.

1. Job training (LaLonde 1986; Dehejia and Wahba 1999): the 185 treated men of the National
   Supported Work experiment with the 15,992 controls of the Current Population Survey (16,177
   rows; causaldata's nsw_mixtape and cps_mixtape), outcome earnings in 1978, covariates age,
   schooling, race, marriage, no degree, earnings in 1974 and 1975 and their zero indicators.
   The experiment's answer for the treated is 1,794 (treated mean less the experimental controls'
   mean). Overlap is poor (most survey rows have a propensity near 0), so the effect on the
   treated is the target that is identified; the overlap-weighted effect is answered too, the
   population average is refused.
2. College proximity (Card 1995; linearmodels' card, 3,010 rows): log wage on years of
   schooling, instrumented by growing up near a four-year college, with the 14 usual controls
   (experience and its square, race, metropolitan area, south, in 1966 and in 1976, and eight
   regions). Two-stage least squares (robust standard error) is the reference;
   InstrumentalForest's default ate() (the compliance-weighted effect) should hold the 2SLS
   estimate inside its interval and be at most three times as wide.

Each forest is fit with seeds 0-9 (500 trees, 2 threads); printed per seed and summarised, with
grf 2.6.1's causal_forest average effect on the treated beside (with --grf DIR or $ORVANTA_GRF).
The data come from the two PyPI packages in requirements-bench.txt; nothing is downloaded.

Usage: real_data.py [--grf DIR]   results in bench/results/real_data.json
"""

import contextlib
import json
import os
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import grf_peer  # noqa: E402

SEEDS = range(10)
THREADS = 2
EXPERIMENT_ATT = 1794.34
RESULTS = os.path.join(HERE, "results", "real_data.json")
JOB_COVARIATES = ["age", "educ", "black", "hisp", "marr", "nodegree", "re74", "re75", "u74", "u75"]
CARD_CONTROLS = ["exper", "expersq", "black", "smsa", "south", "smsa66"] + [f"reg66{i}" for i in range(2, 10)]


def job_training():
    import pandas as pd
    from causaldata import cps_mixtape, nsw_mixtape

    nsw = nsw_mixtape.load_pandas().data
    cps = cps_mixtape.load_pandas().data
    d = pd.concat([nsw[nsw.treat == 1], cps], ignore_index=True)
    d["u74"] = (d.re74 == 0).astype(float)
    d["u75"] = (d.re75 == 0).astype(float)
    return d[JOB_COVARIATES].to_numpy(float), d.treat.to_numpy(float), d.re78.to_numpy(float)


def college_proximity():
    from linearmodels.datasets import card

    d = card.load().dropna(subset=["lwage", "educ", "nearc4", *CARD_CONTROLS])
    return (
        d[CARD_CONTROLS].to_numpy(float),
        d.educ.to_numpy(float),
        d.lwage.to_numpy(float),
        d.nearc4.to_numpy(float),
    )


def two_stage_least_squares(X, t, y, z):
    """2SLS of y on t with controls X and instrument z; the robust (HC0) standard error of t's coefficient."""
    ones = np.ones((X.shape[0], 1))
    exog = np.hstack([ones, X])
    first = np.hstack([exog, z[:, None]])
    t_fit = first @ np.linalg.lstsq(first, t, rcond=None)[0]
    design = np.hstack([exog, t_fit[:, None]])
    beta = np.linalg.lstsq(design, y, rcond=None)[0]
    resid = y - np.hstack([exog, t[:, None]]) @ beta
    bread = np.linalg.inv(design.T @ design)
    meat = design.T @ (design * resid[:, None] ** 2)
    cov = bread @ meat @ bread
    return float(beta[-1]), float(np.sqrt(cov[-1, -1]))


@contextlib.contextmanager
def quiet():
    """The fits warn about overlap and weak instruments, as they should; the tables say it once."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def grf_att(lib, X, t, y):
    script = f"""
X <- rd("X"); Y <- rd("y"); W <- rd("t")
out <- c()
for (s in 0:{len(SEEDS) - 1}) {{
  f <- causal_forest(X, Y, W, num.threads = {THREADS}, seed = s)
  a <- average_treatment_effect(f, target.sample = "treated")
  out <- c(out, a[["estimate"]], a[["std.err"]])
}}
wr("att", out)
"""
    out = grf_peer.run(lib, script, {"X": X, "y": y, "t": t}, {"att": (len(SEEDS), 2)})["att"]
    return [tuple(map(float, row)) for row in out]


def main(grf_lib=None):
    import orvanta

    report = {}
    X, t, y = job_training()
    print(
        f"job training: {X.shape[0]} rows, {int(t.sum())} treated; the experiment's effect on the treated {EXPERIMENT_ATT}"
    )
    rows = {"treated": [], "overlap": []}
    refusals = []
    for seed in SEEDS:
        with quiet():
            forest = orvanta.CausalForest(random_state=seed, n_jobs=THREADS).fit(X, t, y)
            for target in rows:
                r = forest.ate(target)
                rows[target].append((r.estimate, r.stderr))
            try:
                forest.ate("all")
                refusals.append(None)
            except ValueError as exc:
                refusals.append(str(exc).split(":")[0])
        est, se = rows["treated"][-1]
        print(f"  seed {seed}: treated {est:8.0f} +- {se:5.0f}   overlap {rows['overlap'][-1][0]:8.0f}")
    att = np.array(rows["treated"])
    covers = np.abs(att[:, 0] - EXPERIMENT_ATT) <= 1.959963984540054 * att[:, 1]
    print(
        f"  orvanta: mean effect on the treated {att[:, 0].mean():.0f}, mean stderr {att[:, 1].mean():.0f}, "
        f"interval holds the experiment's answer at {covers.sum()} of {len(covers)} seeds; "
        f"ate('all') refused at {sum(r is not None for r in refusals)} of {len(refusals)}"
    )
    report["job_training"] = {"experiment": EXPERIMENT_ATT, "orvanta": rows, "all_refused": refusals}
    lib = grf_peer.location(grf_lib)
    if lib:
        g = np.array(grf_att(lib, X, t, y))
        gcov = np.abs(g[:, 0] - EXPERIMENT_ATT) <= 1.959963984540054 * g[:, 1]
        print(
            f"  grf {grf_peer.version(lib)}: mean {g[:, 0].mean():.0f}, mean stderr {g[:, 1].mean():.0f}, "
            f"holds the answer at {gcov.sum()} of {len(gcov)} seeds"
        )
        report["job_training"]["grf"] = g.tolist()
    else:
        print(f"  grf skipped (give --grf DIR or ${grf_peer.ENV})")

    X, t, y, z = college_proximity()
    beta, se = two_stage_least_squares(X, t, y, z)
    lo, hi = beta - 1.959963984540054 * se, beta + 1.959963984540054 * se
    print(f"college proximity: {X.shape[0]} rows; 2SLS {beta:.4f} [{lo:.4f}, {hi:.4f}]")
    late = []
    for seed in SEEDS:
        start = time.perf_counter()
        with quiet():
            r = orvanta.InstrumentalForest(random_state=seed, n_jobs=THREADS).fit(X, t, y, z).ate()
        a, b = r.ci()
        late.append(
            {
                "estimate": r.estimate,
                "stderr": r.stderr,
                "holds_2sls": bool(a <= beta <= b),
                "width_ratio": (b - a) / (hi - lo),
                "seconds": time.perf_counter() - start,
            }
        )
        print(
            f"  seed {seed}: {r.estimate:7.4f} [{a:7.4f}, {b:7.4f}]  holds 2SLS: {a <= beta <= b}, "
            f"{(b - a) / (hi - lo):.2f}x as wide"
        )
    held = sum(v["holds_2sls"] for v in late)
    ratios = [v["width_ratio"] for v in late]
    print(
        f"  holds 2SLS at {held} of {len(late)} seeds; width ratio median {np.median(ratios):.2f}, "
        f"max {max(ratios):.2f} (target: holds it, at most 3x)"
    )
    report["college_proximity"] = {"2sls": [beta, se], "orvanta": late}
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as fh:
        json.dump(report, fh, indent=1)


if __name__ == "__main__":
    argv = sys.argv[1:]
    main(grf_peer.option(argv))
