"""The installed distribution is ours: its metadata name, and the package and module it brings."""

from __future__ import annotations

import importlib.metadata as md
import pathlib

import _orvanta
import orvanta

DIST = "orvanta-causal"  # the index's "orvanta" is someone else's client library


def test_installed_metadata_names_our_distribution():
    meta = md.metadata(DIST)
    assert meta["Name"] == DIST
    assert meta["Version"] == orvanta.__version__
    # The package and the fixed module we import are files that distribution installed,
    # not same-named ones from elsewhere.
    dist = md.distribution(DIST)
    installed = {pathlib.Path(dist.locate_file(f)).resolve() for f in dist.files}
    for module in (orvanta, _orvanta):
        assert pathlib.Path(module.__file__).resolve() in installed, module.__name__


def test_no_distribution_named_orvanta_is_installed():
    # A leftover install under the index's name would shadow or mix with ours.
    try:
        md.distribution("orvanta")
    except md.PackageNotFoundError:
        return
    raise AssertionError("a distribution named 'orvanta' is installed beside orvanta-causal")


def test_dask_extra_brings_what_dask_dataframe_needs():
    # `pip install ".[dask]"` must make `import dask.dataframe` work (pandas and pyarrow),
    # since the Dask guide starts from DataFrames.
    requires = md.requires(DIST) or []
    dask = [r for r in requires if r.startswith("dask") and 'extra == "dask"' in r]
    assert dask, requires
    extras = dask[0].split("[", 1)[1].split("]", 1)[0].split(",")
    assert {"distributed", "dataframe"} <= {e.strip() for e in extras}
