"""grf (R) as a benchmark peer: finds it, hands it arrays as raw float64 files, runs an R script, reads back.

grf is never a dependency: its location comes from ``--grf DIR`` or the
ORVANTA_GRF environment variable (an R library directory holding grf, as
``install_grf.sh DIR`` makes it); without it, or without ``Rscript``, the
benchmarks skip grf's rows. Times are taken inside R around the calls
themselves, so R's start and the file transfer are not counted.
"""

import os
import shutil
import subprocess
import tempfile

import numpy as np

ENV = "ORVANTA_GRF"

# Loaded before every script: read and write the arrays, a wall clock.
_PRELUDE = r"""
.libPaths(c(Sys.getenv("GRF_LIB"), .libPaths()))
suppressMessages(library(grf))
dir <- Sys.getenv("GRF_DIR")
rd <- function(name) {
  shape <- scan(file.path(dir, paste0(name, ".shape")), quiet = TRUE)
  v <- readBin(file.path(dir, paste0(name, ".bin")), "double", n = prod(shape))
  if (length(shape) == 2) matrix(v, nrow = shape[1], ncol = shape[2], byrow = TRUE) else v
}
wr <- function(name, v) writeBin(as.double(v), file.path(dir, paste0(name, ".bin")))
clock <- function() proc.time()[["elapsed"]]
"""


def option(argv):
    """Take ``--grf DIR`` out of ``argv`` (a list, changed in place); return DIR or None."""
    if "--grf" in argv:
        i = argv.index("--grf")
        value = argv[i + 1] if i + 1 < len(argv) else None
        del argv[i : i + 2]
        return value
    return None


def location(path=None):
    """The R library holding grf (``path`` or $ORVANTA_GRF), or None when grf or R is absent."""
    path = path or os.environ.get(ENV)
    if not path or shutil.which("Rscript") is None:
        return None
    return path if os.path.isfile(os.path.join(path, "grf", "DESCRIPTION")) else None


def version(lib):
    out = subprocess.run(
        ["Rscript", "-e", f'.libPaths(c("{lib}", .libPaths())); cat(as.character(packageVersion("grf")))'],
        capture_output=True,
        text=True,
        timeout=120,
    )
    return out.stdout.strip() or "unknown"


def run(lib, script, inputs, outputs, timeout=1800):
    """Run ``script`` (R code, after the prelude) with ``inputs`` readable by ``rd(name)``.

    ``outputs`` maps each name the script writes with ``wr(name, v)`` to the
    shape to read it back in (row-major: write ``t(m)`` for an R matrix ``m``).
    """
    with tempfile.TemporaryDirectory(prefix="orvanta-grf-") as tmp:
        for name, arr in inputs.items():
            arr = np.ascontiguousarray(arr, dtype=np.float64)
            arr.tofile(os.path.join(tmp, f"{name}.bin"))
            with open(os.path.join(tmp, f"{name}.shape"), "w") as f:
                f.write(" ".join(str(d) for d in arr.shape))
        path = os.path.join(tmp, "run.R")
        with open(path, "w") as f:
            f.write(_PRELUDE + script)
        env = dict(os.environ, GRF_LIB=lib, GRF_DIR=tmp)
        done = subprocess.run(["Rscript", path], capture_output=True, text=True, env=env, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError(f"grf script failed: {(done.stderr.strip().splitlines() or ['?'])[-1]}")
        return {
            name: np.fromfile(os.path.join(tmp, f"{name}.bin"), dtype=np.float64).reshape(shape)
            for name, shape in outputs.items()
        }


def fit_effect(lib, call, data, width, trees, threads=None, seed=1, timeout=1800):
    """(fit seconds, effect seconds, effects) of the grf forest ``call`` grown on ``data`` and applied to its X.

    ``call`` is R code reading ``X``, ``Y`` and ``W`` (``data``'s "X", "y", "t"; others through
    ``rd(name)``) with ``{common}`` where the trees, threads and seed go; ``width`` is the number
    of effect columns.
    """
    threads_r = "NULL" if threads is None else str(threads)
    common = f"num.trees = {trees}, num.threads = {threads_r}, seed = {seed}"
    script = f"""
X <- rd("X"); Y <- rd("y"); W <- rd("t")
start <- clock()
forest <- {call.format(common=common)}
fitted <- clock()
tau <- matrix(predict(forest, X, num.threads = {threads_r})$predictions, nrow = nrow(X))
done <- clock()
wr("tau", t(tau)); wr("seconds", c(fitted - start, done - fitted))
"""
    n = data["X"].shape[0]
    out = run(lib, script, data, {"tau": (n, width), "seconds": (2,)}, timeout)
    tau = out["tau"][:, 0] if width == 1 else out["tau"]
    return float(out["seconds"][0]), float(out["seconds"][1]), tau
