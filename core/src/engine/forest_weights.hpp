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

}  // namespace orvanta::engine
