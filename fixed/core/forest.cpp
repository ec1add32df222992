// The forest's entry points: checked training of all trees in parallel on
// the pool, and prediction averaged over the trees.
#include "forest.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "../../core/src/common/interrupt.hpp"
#include "../../core/src/common/memory.hpp"
#include "tree_walk.hpp"

namespace orvanta::fixed {
namespace {

// The rows [begin, end) of x as a matrix of their own.
FeatureMatrix rows_of(const FeatureMatrix& x, uint64_t begin, uint64_t end) {
    // Nothing is copied: the view starts begin strides into x's buffer and keeps both strides, so
    // it is usable only while that buffer lives.
    return FeatureMatrix{x.data + static_cast<int64_t>(begin) * x.row_stride, end - begin, x.cols, x.row_stride,
                         x.col_stride};
}

bool all_finite(const FeatureMatrix& x) {
    for (uint64_t i = 0; i < x.rows; ++i)
        for (uint64_t j = 0; j < x.cols; ++j)
            if (!std::isfinite(x.at(i, j))) return false;
    return true;
}

bool all_finite(const VectorView& v, HookPoll& poll) {
    // The outer loop has no step of its own; the inner loop carries i to the end of the block, and
    // the poll then runs between blocks.
    for (uint64_t i = 0; i < v.length;) {
        for (const uint64_t end = block_end(i, v.length, 1); i < end; ++i)
            if (!std::isfinite(v.at(i))) return false;
        poll.tick(kPollElements);
    }
    return true;
}

}  // namespace

Status fit(CausalForest& forest, const FeatureMatrix& x, const VectorView& t, const VectorView& y,
           const WaitHook& hook) {
    const uint64_t n = x.rows, p = x.cols;
    if (n == 0 || p == 0) return CoreError::empty_data();
    // The scans run on the calling thread, block by block with the hook
    // between blocks so that Ctrl-C can stop them.
    HookPoll poll(hook);
    // The order of checks decides which error is reported: a treatment that is both short and
    // holds a NaN fails as invalid data, not as a length mismatch.
    for (uint64_t i = 0; i < n;) {
        const uint64_t end = block_end(i, n, p);
        if (!all_finite(rows_of(x, i, end))) return CoreError::invalid_data();
        i = end;
        poll.tick(kPollElements);
    }
    if (!all_finite(t, poll) || !all_finite(y, poll)) return CoreError::invalid_data();
    constexpr double eps = 2.220446049250313e-16;
    // Accepts only values within eps of 0 or 1; 0.5 is 0.5 away from both and is refused. A NaN
    // would slip through these comparisons, so the finite scan has to come first.
    for (uint64_t i = 0; i < t.length;) {
        for (const uint64_t end = block_end(i, t.length, 1); i < end; ++i) {
            const double v = t.at(i);
            if (std::fabs(v) > eps && std::fabs(v - 1.0) > eps) return CoreError::invalid_treatment(v);
        }
        poll.tick(kPollElements);
    }
    // Only shorter arrays are refused. Longer ones pass, but the scans above covered their full
    // length, so a bad value beyond row n still fails the fit.
    if (t.length < n) return CoreError::length_mismatch("treatment", t.length, "features", n);
    if (y.length < n) return CoreError::length_mismatch("outcome", y.length, "features", n);

    // Each tree in flight holds its row lists, the carried outcomes and a
    // gathered block: about 30 bytes a row.
    const uint64_t in_flight = std::min<uint64_t>(forest.n_trees, Pool::instance().workers());
    // With 10 trees, 4 workers and 1,000,000 rows, in_flight is 4 and the request is 128 bytes a
    // row, 128 MB in all.
    ensure_available(saturating_mul(n, 32 * in_flight));

    forest.n_features = p;
    // Each task writes only its own slot, so the tasks need no lock on the vector. The trees
    // replace the old ones only after parallel_for returns; if it throws, the earlier trees stay
    // in place.
    std::vector<CausalTree> grown(forest.n_trees);
    Pool::instance().parallel_for(
        grown.size(), [&](size_t i) { grown[i] = build_tree(forest, x, t, y, nullptr); }, hook);
    forest.trees = std::move(grown);
    return std::nullopt;
}

Result<EffectEstimate> predict(const CausalForest& forest, const FeatureMatrix& x, const WaitHook& hook) {
    if (forest.trees.empty()) return CoreError::model_not_fitted();
    const uint64_t n = x.rows;
    if (n == 0) return CoreError::empty_data();

    // Three doubles a row: one prediction and the two ends of its interval.
    ensure_available(saturating_mul(n, 3 * sizeof(double)));
    HookPoll poll(hook);
    EffectEstimate est;
    filled(est.predictions, n, 0.0, poll);
    // The predictions first serve as running sums over the trees and become means only in the
    // division below.
    for (const CausalTree& tree : forest.trees) {
        if (tree.nodes.empty()) continue;  // a tree without a root adds 0.0
        Status s = add_tree_values(tree, x, est.predictions, poll);
        if (s) return *s;
    }
    // Rootless trees still count in the divisor: with 10 trees, one of them rootless and nine
    // giving 2.0, the row's prediction is 1.8.
    const double n_trees = static_cast<double>(forest.trees.size());
    double sum = 0.0;
    std::vector<double>& pred = est.predictions;
    for (uint64_t i = 0; i < n;) {
        for (const uint64_t end = block_end(i, n, 1); i < end; ++i) {
            pred[i] /= n_trees;
            sum += pred[i];
        }
        poll.tick(kPollElements);
    }
    est.mean_effect = sum / static_cast<double>(n);
    est.confidence_intervals.reserve(n);
    for (uint64_t i = 0; i < n;) {
        for (const uint64_t end = block_end(i, n, 1); i < end; ++i)
            est.confidence_intervals.emplace_back(pred[i] + (-kIntervalHalfWidth), pred[i] + kIntervalHalfWidth);
        poll.tick(kPollElements);
    }

    // Sized by the feature count recorded at fit time, not by x; the min below keeps a tree with a
    // different number of gains within bounds.
    est.feature_importance.assign(forest.n_features, 0.0);
    for (const CausalTree& tree : forest.trees) {
        const size_t m = std::min<size_t>(tree.split_gains.size(), est.feature_importance.size());
        for (size_t j = 0; j < m; ++j) est.feature_importance[j] += tree.split_gains[j];
    }
    double total = 0.0;
    for (double v : est.feature_importance) total += v;
    // Scales the gains to shares of their total: 3 and 1 become 0.75 and 0.25. Without any gain
    // the zeros stay, which avoids 0/0.
    if (total > 0)
        for (double& v : est.feature_importance) v /= total;
    return est;
}

}  // namespace orvanta::fixed
