// Forest weights: how much each training row counts in the forest's
// estimate at a new row, for estimators that read the training rows' own
// outcomes (survival curves) instead of an average of leaf statistics.
#pragma once

#include <cstdint>
#include <vector>

#include "../common/pool.hpp"
#include "../common/views.hpp"
#include "model.hpp"
#include "sampling.hpp"

namespace orvanta::engine {

// A sparse matrix by rows: row i's entries are indices[indptr[i] ..
// indptr[i + 1]), ascending, with their values.
struct SparseRows {
    std::vector<uint64_t> indptr;
    std::vector<uint32_t> indices;
    std::vector<double> values;
};

// The weights alpha_i(x) of the training rows i at each row x of `x`: the
// mean, over the trees whose leaf of x holds estimation rows, of 1/|leaf| for
// each row i of that leaf (so each row's weights sum to 1, and a row no tree
// reaches has none). The forest must keep its leaf rows (trained with
// keep_leaf_rows); throws InvalidInput otherwise, for another column count,
// and for NaN in x unless allow_missing.
SparseRows forest_weights(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
                          bool allow_missing = false);

// The out-of-bag weights of the training rows x themselves: for each row, the
// same mean over the trees that did not draw it (their samples regenerated
// from `plan`, the trees being the plan's global trees first_tree...), so that
// no row weighs itself. Throws InvalidInput when x is not the training rows.
SparseRows out_of_bag_weights(const Forest& forest, const FeatureMatrix& x, SamplePlan plan, uint64_t first_tree,
                              uint32_t n_threads, const WaitHook& hook, bool allow_missing = false);

// The training rows' times and events (1 event, 0 censored) and optional
// row weights, which survival curves are estimated from.
struct EventRows {
    const double* time = nullptr;
    const double* event = nullptr;
    const double* weight = nullptr;  // null: every row weighs 1
    uint64_t rows = 0;
};

// Kaplan-Meier curves S(t | x) at `times` (any order) for each row of x,
// row-major (rows, times): the product over the distinct event times u <= t
// of 1 - D(u) / N(u), D and N the weight of the events at u and of the rows
// with time >= u, each training row weighing alpha_i(x) times its row weight.
// NaN for a row without weights. With `oob_plan`, the weights are the
// out-of-bag ones of the training rows x (out_of_bag_weights).
std::vector<double> survival_curves(const Forest& forest, const FeatureMatrix& x, const EventRows& events,
                                    const std::vector<double>& times, uint32_t n_threads, const WaitHook& hook,
                                    bool allow_missing, const SamplePlan* oob_plan = nullptr, uint64_t first_tree = 0);

}  // namespace orvanta::engine
