// Honest causal forest: records, parallel training and prediction.
#pragma once

#include <cstdint>
#include <vector>

#include "../../core/src/common/errors.hpp"
#include "../../core/src/common/pool.hpp"
#include "../../core/src/common/rng.hpp"
#include "../../core/src/common/views.hpp"
#include "estimate.hpp"

namespace orvanta::fixed {

// A node of a tree stored flat; children are indices into the tree's nodes.
// Rows whose value is <= threshold go to `left`.
struct TreeNode {
    bool is_leaf = true;
    uint64_t feature = 0;
    double threshold = 0.0;
    uint32_t left = 0;
    uint32_t right = 0;
    double effect = 0.0;
    uint64_t n_samples = 0;
};

struct CausalTree {
    std::vector<double> split_gains;  // one entry per feature
    std::vector<TreeNode> nodes;      // nodes[0] is the root; empty: no root
};

struct CausalForest {
    std::vector<CausalTree> trees;
    uint64_t n_trees = 10;
    uint64_t max_depth = 5;
    uint64_t min_samples_leaf = 5;
    uint64_t n_features = 0;
};

struct SplitCandidate {
    double gain = -1.0;  // -1: no admissible split
    uint64_t feature = 0;
    double threshold = 0.0;
    bool has_split() const { return has; }
    bool has = false;
};

// Trains the forest. `hook` runs on the calling thread about every 64K
// elements of its own checks and every 50 ms while it waits for the trees;
// an exception from it stops the training.
Status fit(CausalForest& forest, const FeatureMatrix& x, const VectorView& t, const VectorView& y,
           const WaitHook& hook = nullptr);

// Runs on the calling thread; `hook` runs about every 64K rows' work and
// stops the prediction by throwing.
Result<EffectEstimate> predict(const CausalForest& forest, const FeatureMatrix& x, const WaitHook& hook = nullptr);

// Treated-minus-control mean outcome over `rows`, 0.0 when an arm is empty.
double arm_difference(const std::vector<uint64_t>& rows, const VectorView& t, const VectorView& y);

// Combines candidate searches in candidate order: an earlier result is kept
// only when its gain is strictly greater, so the last of equal gains wins.
// fold_candidate is one step of that; it returns whether `next` was taken.
bool fold_candidate(SplitCandidate& best, const SplitCandidate& next);
SplitCandidate combine_candidates(const std::vector<SplitCandidate>& found);

// Internals exposed for tests: one split search and one tree with an
// injected generator, running candidate searches inline.
SplitCandidate best_split_for_feature(const std::vector<uint64_t>& rows, uint64_t feature, const FeatureMatrix& x,
                                      const VectorView& t, const VectorView& y, uint64_t min_samples_leaf, Rng& rng);
CausalTree build_tree(const CausalForest& config, const FeatureMatrix& x, const VectorView& t, const VectorView& y,
                      Rng* rng);

}  // namespace orvanta::fixed
