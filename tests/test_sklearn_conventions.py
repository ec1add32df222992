"""scikit-learn's own estimator checks on the forests, and its model selection on a RegressionForest."""

from __future__ import annotations

import numpy as np
import pytest

import orvanta

sklearn = pytest.importorskip("sklearn")
from sklearn.utils.estimator_checks import check_estimator  # noqa: E402

# Checks RegressionForest fails on purpose or for input messages worded its own way.
REGRESSION_EXPECTED = {
    "check_sample_weight_equivalence_on_dense_data": "trees draw subsamples of rows: a weight of 2 is not the same draw as a repeated row",
}

# The checks that need no fit(X, y): the ones that apply to a forest whose fit takes T too.
CAUSAL_APPLICABLE = {
    "check_do_not_raise_errors_in_init_or_set_params",
    "check_estimator_cloneable",
    "check_estimator_repr",
    "check_estimator_tags_renamed",
    "check_estimators_unfitted",
    "check_get_params_invariance",
    "check_mixin_order",
    "check_no_attributes_set_in_init",
    "check_parameters_default_constructible",
    "check_set_params",
    "check_valid_tag_types",
}


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.SkipTestWarning")
def test_check_estimator_passes_for_the_regression_forest():
    results = check_estimator(
        orvanta.RegressionForest(20, random_state=0, n_jobs=1), on_fail=None, expected_failed_checks=REGRESSION_EXPECTED
    )
    failed = sorted({r["check_name"] for r in results if r["status"] == "failed"})
    assert failed == []
    passed = {r["check_name"] for r in results if r["status"] == "passed"}
    assert {
        "check_fit_idempotent",
        "check_n_features_in_after_fitting",
        "check_requires_y_none",
        "check_estimator_sparse_matrix",
        "check_estimators_pickle",
        "check_regressors_train",
    } <= passed


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.SkipTestWarning")
@pytest.mark.parametrize("cls", [orvanta.CausalForest, orvanta.MultiArmCausalForest, orvanta.InstrumentalForest])
def test_causal_forests_pass_the_checks_that_apply(cls):
    results = check_estimator(cls(20, random_state=0, n_jobs=1), on_fail=None)
    status = {r["check_name"]: r["status"] for r in results if r["check_name"] in CAUSAL_APPLICABLE}
    assert status == {name: "passed" for name in CAUSAL_APPLICABLE}


def test_grid_search_over_a_regression_forest():
    from sklearn.model_selection import GridSearchCV

    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = X[:, 0] + 0.1 * rng.normal(size=300)
    search = GridSearchCV(orvanta.RegressionForest(30, random_state=0), {"min_samples_leaf": [1, 40]}, cv=3)
    search.fit(X, y)
    assert search.best_params_ == {"min_samples_leaf": 1}
    assert search.best_estimator_.score(X, y) > 0.9
