"""The fixed module's fixtures: small data sets and fitted models.

Its tests share the browser harness and the Hypothesis profiles with the orvanta
package's tests in tests/, which this puts on the import path; this folder runs
alone (pytest fixed/tests) or beside tests/.
"""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests"))

import hypothesis_profiles  # noqa: E402,F401  (loads the Hypothesis profile)
from fixed_support import make_data  # noqa: E402

import _orvanta  # noqa: E402


@pytest.fixture
def data():
    return make_data()


@pytest.fixture
def forest(data):
    X, t, y = data
    return _orvanta.create_model(X, t, y, feature_names=["a", "b", "c", "d"])


@pytest.fixture
def linear(data):
    X, t, y = data
    return _orvanta.create_model(X, t, y, method="linear")
