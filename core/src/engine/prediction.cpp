// Forest-weighted estimates at new rows (with little-bags variance) and
// out-of-bag estimates at the training rows.
#include <cmath>
#include <limits>
#include <string>

#include "grf_forest.hpp"
#include "parallel.hpp"

namespace orvanta::engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kPredictChunk = 256;
constexpr size_t kOobBatch = 32;

// Forest averages of the leaf means (A) over the trees with nonempty leaves,
// then the estimate: regression A.y; causal (A.wy - A.w A.y) / (A.ww - A.w^2).
struct Solution {
    double a[4] = {0, 0, 0, 0};
    double estimate = kNaN;
    double h = kNaN;  // derivative of the moment (1 for regression)
};

Solution solve(Kind kind, const double* sums, uint64_t trees) {
    Solution s;
    if (trees == 0) return s;
    const uint32_t k = stats_per_leaf(kind);
    for (uint32_t i = 0; i < k; ++i) s.a[i] = sums[i] / static_cast<double>(trees);
    if (kind == Kind::Regression) {
        s.estimate = s.a[0];
        s.h = 1.0;
        return s;
    }
    const double aw = s.a[0], ay = s.a[1], awy = s.a[2], aww = s.a[3];
    s.h = aww - aw * aw;
    if (s.h > 0.0) s.estimate = (awy - aw * ay) / s.h;
    return s;
}

// The local moment of one tree's leaf evaluated at the forest solution.
double moment(Kind kind, const double* leaf, const Solution& s) {
    if (kind == Kind::Regression) return leaf[0] - s.estimate;
    const double aw = s.a[0], ay = s.a[1];
    return leaf[2] - aw * leaf[1] - ay * leaf[0] + aw * ay -
           s.estimate * (leaf[3] - 2.0 * aw * leaf[0] + aw * aw);
}

}  // namespace

void predict(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
             std::vector<double>& estimate, std::vector<double>* variance) {
    if (x.cols != forest.n_features)
        throw InvalidInput("'X' has " + std::to_string(x.cols) + " columns where the forest was trained on " +
                           std::to_string(forest.n_features));
    check_finite_matrix(x);
    const uint64_t n = x.rows;
    estimate.assign(n, kNaN);
    if (variance) variance->assign(n, kNaN);
    const size_t trees = forest.trees.size();
    const uint32_t k = stats_per_leaf(forest.kind), g = forest.group_size;
    const uint64_t chunks = (n + kPredictChunk - 1) / kPredictChunk;
    run_tasks_with_state(
        chunks, task_count(n_threads), hook, [&] { return std::vector<uint32_t>(kPredictChunk * trees); },
        [&](std::vector<uint32_t>& leaves, size_t c) {
            const uint64_t lo = c * kPredictChunk, hi = std::min<uint64_t>(n, lo + kPredictChunk);
            for (size_t t = 0; t < trees; ++t) {
                const Tree& tree = forest.trees[t];
                for (uint64_t i = lo; i < hi; ++i) {
                    const double* xi = x.data + static_cast<int64_t>(i) * x.row_stride;
                    leaves[(i - lo) * trees + t] =
                        tree.leaf_of([&](int32_t j) { return xi[static_cast<int64_t>(j) * x.col_stride]; });
                }
            }
            for (uint64_t i = lo; i < hi; ++i) {
                const uint32_t* leaf = leaves.data() + (i - lo) * trees;
                double sums[4] = {0, 0, 0, 0};
                uint64_t used = 0;
                for (size_t t = 0; t < trees; ++t) {
                    const Tree& tree = forest.trees[t];
                    if (tree.leaf_count[leaf[t]] == 0) continue;
                    const double* st = tree.leaf_stats.data() + size_t{leaf[t]} * k;
                    for (uint32_t q = 0; q < k; ++q) sums[q] += st[q];
                    ++used;
                }
                const Solution s = solve(forest.kind, sums, used);
                estimate[i] = s.estimate;
                if (!variance || g < 2 || std::isnan(s.estimate)) continue;
                // Little bags: groups whose every tree has a nonempty leaf.
                double between = 0.0, within = 0.0;
                uint64_t groups = 0;
                auto psi = [&](size_t t) {
                    return moment(forest.kind, forest.trees[t].leaf_stats.data() + size_t{leaf[t]} * k, s);
                };
                for (size_t first = 0; first + g <= trees; first += g) {
                    bool complete = true;
                    for (uint32_t m = 0; m < g; ++m) complete = complete && forest.trees[first + m].leaf_count[leaf[first + m]] > 0;
                    if (!complete) continue;
                    double group_sum = 0.0;
                    for (uint32_t m = 0; m < g; ++m) group_sum += psi(first + m);
                    const double mean = group_sum / g;
                    double spread = 0.0;
                    for (uint32_t m = 0; m < g; ++m) spread += (psi(first + m) - mean) * (psi(first + m) - mean);
                    between += mean * mean;
                    within += spread / (g - 1);
                    ++groups;
                }
                if (groups == 0) continue;
                const double var_psi = between / groups - within / groups / g;
                (*variance)[i] = var_psi / (s.h * s.h);
            }
        });
}

std::vector<double> out_of_bag(const Forest& forest, const FeatureMatrix& x, const SamplePlan& plan,
                               uint64_t first_tree, uint32_t n_threads, const WaitHook& hook) {
    const uint64_t n = x.rows, words = (n + 63) / 64;
    const size_t trees = forest.trees.size(), tasks = task_count(n_threads);
    const uint32_t k = stats_per_leaf(forest.kind);
    std::vector<uint32_t> used(n, 0);
    std::vector<double> sums(n * k, 0.0);
    std::vector<uint64_t> in_sample;
    const uint64_t chunks = (n + kChunkRows - 1) / kChunkRows;
    for (size_t b0 = 0; b0 < trees; b0 += kOobBatch) {
        const size_t batch = std::min(kOobBatch, trees - b0);
        in_sample.assign(batch * words, 0);
        run_tasks(batch, tasks, hook, [&](size_t t) {
            TreeRows rows;
            draw_tree_rows(plan, first_tree + b0 + t, rows, true);
            uint64_t* bits = in_sample.data() + t * words;
            for (uint32_t r : rows.split) bits[r >> 6] |= uint64_t{1} << (r & 63);
        });
        run_tasks(chunks, tasks, hook, [&](size_t c) {
            const uint64_t lo = c * kChunkRows, hi = std::min<uint64_t>(n, lo + kChunkRows);
            for (uint64_t i = lo; i < hi; ++i) {
                const double* xi = x.data + static_cast<int64_t>(i) * x.row_stride;
                for (size_t t = 0; t < batch; ++t) {
                    if (in_sample[t * words + (i >> 6)] >> (i & 63) & 1) continue;
                    const Tree& tree = forest.trees[b0 + t];
                    const uint32_t l =
                        tree.leaf_of([&](int32_t j) { return xi[static_cast<int64_t>(j) * x.col_stride]; });
                    if (tree.leaf_count[l] == 0) continue;
                    const double* st = tree.leaf_stats.data() + size_t{l} * k;
                    for (uint32_t q = 0; q < k; ++q) sums[i * k + q] += st[q];
                    ++used[i];
                }
            }
        });
    }
    in_sample = {};
    std::vector<double> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = solve(forest.kind, sums.data() + i * k, used[i]).estimate;
    return out;
}

}  // namespace orvanta::engine
