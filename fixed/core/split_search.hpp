// The split search shared by the tree builder: one candidate column at a
// time, over values gathered in the node's row order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../../core/src/common/rng.hpp"
#include "forest.hpp"

namespace orvanta::fixed {

// Treated-minus-control difference of mean outcomes, 0.0 when an arm is
// empty: the effect a split compares across its sides and a leaf reports.
inline double mean_difference(double sum_t, uint64_t n_t, double sum_c, uint64_t n_c) {
    if (n_t == 0 || n_c == 0) return 0.0;
    return sum_t / static_cast<double>(n_t) - sum_c / static_cast<double>(n_c);
}

// The best split of one candidate column whose values, outcomes and arms have
// been gathered in list order; its threshold draws come from rng. On a pool
// worker whose loop is cancelled it stops early with a meaningless answer.
SplitCandidate search_gathered(const double* vals, const double* ys, const uint8_t* treated, size_t n, uint64_t feature,
                               uint64_t min_leaf, Rng& rng);

}  // namespace orvanta::fixed
