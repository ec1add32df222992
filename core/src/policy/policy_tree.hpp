// Search for the tree that maximises the total reward of the actions it
// assigns (policy learning from a reward matrix): exact to three levels,
// deeper by looking ahead a few exact levels at each node.
#pragma once

#include <cstdint>
#include <vector>

#include "../common/pool.hpp"
#include "../common/views.hpp"

namespace orvanta::policy {

// The deepest tree searched for.
constexpr uint32_t kMaxDepth = 20;

struct SearchParams {
    uint32_t depth = 2;             // 1 to kMaxDepth
    uint32_t search_depth = 0;      // levels searched exactly at each node, 1 to 3; 0: depth (at most 3)
    uint64_t min_samples_leaf = 1;  // every leaf holds at least this many training rows
    uint64_t split_step = 1;        // thresholds at every split_step-th distinct value of a feature
    uint32_t n_threads = 0;         // 0: every pool worker
};

// Nodes in preorder, the root first. A leaf has feature -1 and its action;
// an inner node sends rows with x[feature] <= threshold to `left`.
struct PolicyTree {
    std::vector<int32_t> feature;
    std::vector<double> threshold;
    std::vector<int32_t> left, right, action;
    std::vector<uint64_t> count;  // training rows reaching the node
    std::vector<double> reward;   // their total reward under the node's subtree
};

// Throws engine::InvalidInput (naming the caller's argument) for bad input.
PolicyTree search(const FeatureMatrix& x, const FeatureMatrix& rewards, const SearchParams& params,
                  const WaitHook& hook);

}  // namespace orvanta::policy
