// Forest weights over the training rows, block by block of new rows: each
// block walks every tree, then each row adds up its leaves' rows in a dense
// accumulator and lists the rows it touched.
#include "forest_weights.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "inputs.hpp"
#include "parallel.hpp"

namespace orvanta::engine {

namespace {

constexpr uint64_t kWeightsBlock = 256;

// Whether tree t drew row i: bit i of words [t * words, (t + 1) * words).
struct Drawn {
    std::vector<uint64_t> bits;
    uint64_t words = 0;
    bool has(size_t t, uint64_t i) const { return (bits[t * words + (i >> 6)] >> (i & 63)) & 1u; }
};

SparseRows weights_of(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
                      bool allow_missing, const Drawn* drawn);

}  // namespace

SparseRows forest_weights(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
                          bool allow_missing) {
    return weights_of(forest, x, n_threads, hook, allow_missing, nullptr);
}

SparseRows out_of_bag_weights(const Forest& forest, const FeatureMatrix& x, SamplePlan plan, uint64_t first_tree,
                              uint32_t n_threads, const WaitHook& hook, bool allow_missing) {
    if (forest.leaf_rows_of == 0)
        throw InvalidInput("this forest does not keep the rows of its leaves: fit it with keep_leaf_rows=True");
    if (x.rows != forest.leaf_rows_of)
        throw InvalidInput("'X' has " + std::to_string(x.rows) + " rows where the forest was trained on " +
                           std::to_string(forest.leaf_rows_of) + ": pass the training rows");
    plan.rows = x.rows;
    plan.group_size = forest.group_size;
    Drawn drawn;
    drawn.words = (x.rows + 63) / 64;
    const size_t trees = forest.trees.size();
    drawn.bits.assign(trees * drawn.words, 0);
    GroupPools pools(plan, first_tree, trees);
    run_tasks(trees, task_count(n_threads), hook, [&](size_t t) {
        TreeRows rows;
        pools.draw(t, rows, true);
        uint64_t* bits = drawn.bits.data() + t * drawn.words;
        for (uint32_t r : rows.split) bits[r >> 6] |= uint64_t{1} << (r & 63);
    });
    return weights_of(forest, x, n_threads, hook, allow_missing, &drawn);
}

namespace {

SparseRows weights_of(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
                      bool allow_missing, const Drawn* drawn) {
    if (forest.leaf_rows_of == 0)
        throw InvalidInput("this forest does not keep the rows of its leaves: fit it with keep_leaf_rows=True");
    if (x.cols != forest.n_features)
        throw InvalidInput("'X' has " + std::to_string(x.cols) + " columns where the forest was trained on " +
                           std::to_string(forest.n_features));
    check_finite_matrix(x, allow_missing);
    const uint64_t n = x.rows;
    const size_t trees = forest.trees.size();
    bool any_nan = false;
    for (uint64_t i = 0; i < n && !any_nan; ++i)
        for (uint64_t j = 0; j < x.cols && !any_nan; ++j)
            any_nan = std::isnan(x.data[static_cast<int64_t>(i) * x.row_stride + static_cast<int64_t>(j) * x.col_stride]);
    std::vector<std::vector<uint8_t>> routes;
    if (any_nan)
        for (const Tree& t : forest.trees) routes.push_back(t.nan_goes_left());
    const auto value = [&x](uint32_t i, int32_t j) {
        return x.data[static_cast<int64_t>(i) * x.row_stride + static_cast<int64_t>(j) * x.col_stride];
    };
    const uint64_t blocks = (n + kWeightsBlock - 1) / kWeightsBlock;
    // Each block's entries, joined in row order at the end.
    std::vector<SparseRows> parts(blocks);
    struct Buffers {
        std::vector<uint32_t> leaves;  // tree-major: leaves[t * kWeightsBlock + row]
        std::vector<uint32_t> rows;
        std::vector<double> dense;  // one per training row, zero between rows
        std::vector<uint32_t> touched;
    };
    run_tasks_with_state(
        blocks, task_count(n_threads), hook,
        [&] {
            return Buffers{std::vector<uint32_t>(kWeightsBlock * trees), std::vector<uint32_t>(kWeightsBlock),
                           std::vector<double>(forest.leaf_rows_of, 0.0), {}};
        },
        [&](Buffers& buf, size_t b) {
            const uint64_t lo = b * kWeightsBlock, hi = std::min<uint64_t>(n, lo + kWeightsBlock);
            for (uint64_t i = lo; i < hi; ++i) buf.rows[i - lo] = static_cast<uint32_t>(i);
            for (size_t t = 0; t < trees; ++t)
                forest.trees[t].leaves_of(
                    buf.rows.data(), hi - lo, value, [&](size_t r, uint32_t l) { buf.leaves[t * kWeightsBlock + r] = l; },
                    routes.empty() ? nullptr : routes[t].data());
            SparseRows& part = parts[b];
            part.indptr.push_back(0);
            for (uint64_t i = lo; i < hi; ++i) {
                uint32_t used = 0;
                buf.touched.clear();
                for (size_t t = 0; t < trees; ++t) {
                    if (drawn && drawn->has(t, i)) continue;
                    const Tree& tree = forest.trees[t];
                    const uint32_t l = buf.leaves[t * kWeightsBlock + (i - lo)];
                    const uint32_t begin = tree.leaf_row_start[l], end = tree.leaf_row_start[l + 1];
                    if (tree.leaf_count[l] == 0 || begin == end) continue;
                    ++used;
                    const double share = 1.0 / static_cast<double>(end - begin);
                    for (uint32_t k = begin; k < end; ++k) {
                        const uint32_t r = tree.leaf_rows[k];
                        if (buf.dense[r] == 0.0) buf.touched.push_back(r);
                        buf.dense[r] += share;
                    }
                }
                std::sort(buf.touched.begin(), buf.touched.end());
                for (uint32_t r : buf.touched) {
                    part.indices.push_back(r);
                    part.values.push_back(buf.dense[r] / static_cast<double>(used));
                    buf.dense[r] = 0.0;
                }
                part.indptr.push_back(part.indices.size());
            }
        });
    SparseRows out;
    out.indptr.reserve(n + 1);
    out.indptr.push_back(0);
    size_t total = 0;
    for (const SparseRows& p : parts) total += p.indices.size();
    out.indices.reserve(total);
    out.values.reserve(total);
    for (const SparseRows& p : parts) {
        const uint64_t base = out.indices.size();
        for (size_t k = 1; k < p.indptr.size(); ++k) out.indptr.push_back(base + p.indptr[k]);
        out.indices.insert(out.indices.end(), p.indices.begin(), p.indices.end());
        out.values.insert(out.values.end(), p.values.begin(), p.values.end());
    }
    return out;
}

}  // namespace

}  // namespace orvanta::engine
