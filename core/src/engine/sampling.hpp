// Which training rows each tree uses: group half-samples, the tree's
// subsample and its honest split, all drawn from keyed generators.
#pragma once

#include <cstdint>
#include <vector>

#include "../common/rng.hpp"

namespace orvanta::engine {

struct SamplePlan {
    uint64_t seed = 0;
    uint64_t rows = 0;            // training rows, < 2^32
    double fraction = 0.5;        // of all rows, per tree
    uint32_t group_size = 1;      // trees sharing one half-sample (>= 2) or none (1)
    bool honest = true;
    double honesty_fraction = 0.5;
};

// Stream of the group half-sample: the top bit keeps group streams apart
// from tree streams (global tree indices).
constexpr uint64_t kGroupStreamBit = uint64_t{1} << 63;

// Rows kept ascending. Without honesty `estimate` is left empty: the leaves
// are then filled from the splitting rows.
struct TreeRows {
    std::vector<uint32_t> split;
    std::vector<uint32_t> estimate;
};

// Rows per tree: ceil(fraction * rows), at most the rows it draws from.
uint64_t tree_sample_size(const SamplePlan& plan);

// Draws the rows of global tree `tree`; returns the tree's generator, which
// the tree builder continues to draw from. With whole_only the honest split
// is skipped and every row of the sample lands in `split`.
KeyedRng draw_tree_rows(const SamplePlan& plan, uint64_t tree, TreeRows& out, bool whole_only = false);

}  // namespace orvanta::engine
