// Rows through one tree: a batched level-by-level walk, or the plain walk
// when the tree tests a column the matrix lacks.
#include "tree_walk.hpp"

#include <algorithm>

namespace orvanta::fixed {

// Adds one tree's value for every row. Rows walk the tree level by level in
// batches: leaves point to themselves, so every row takes the same number of
// steps and each step is a select rather than a hard-to-predict branch.
// Trees that test a column the matrix lacks take the plain walk, which
// reports the column only when a row reaches it.
Status add_tree_values(const CausalTree& tree, const FeatureMatrix& x, std::vector<double>& out, HookPoll& poll) {
    const std::vector<TreeNode>& nodes = tree.nodes;
    const size_t count = nodes.size();
    const uint64_t n = x.rows;
    if (count == 1) {
        for (uint64_t i = 0; i < n;) {
            for (const uint64_t end = block_end(i, n, 1); i < end; ++i) out[i] += nodes[0].effect;
            poll.tick(kPollElements);
        }
        return std::nullopt;
    }
    bool columns_present = true;
    size_t depth = 0;
    {
        std::vector<size_t> level(count, 0);
        for (size_t k = 0; k < count; ++k) {
            const TreeNode& nd = nodes[k];
            if (nd.is_leaf) continue;
            if (nd.feature >= x.cols) columns_present = false;
            if (nd.left >= count || nd.right >= count || nd.left <= k || nd.right <= k)
                ORV_FAULT("tree child index out of bounds");
            level[nd.left] = level[nd.right] = level[k] + 1;
            depth = std::max(depth, level[k] + 1);
        }
    }
    if (!columns_present) {
        for (uint64_t i = 0; i < n; ++i) {
            const TreeNode* nd = nodes.data();
            while (!nd->is_leaf) {
                if (nd->feature >= x.cols) return CoreError::feature_out_of_bounds(nd->feature);
                // NaN fails the test and goes right; -inf goes left.
                nd = nodes.data() + (x.at(i, nd->feature) <= nd->threshold ? nd->left : nd->right);
            }
            out[i] += nd->effect;
            poll.tick();
        }
        return std::nullopt;
    }
    struct Step {
        int64_t offset;  // column offset of the tested feature
        double threshold;
        uint32_t child[2];  // left, right
    };
    std::vector<Step> steps(count);
    for (size_t k = 0; k < count; ++k) {
        const TreeNode& nd = nodes[k];
        if (nd.is_leaf)
            steps[k] = Step{0, 0.0, {static_cast<uint32_t>(k), static_cast<uint32_t>(k)}};
        else
            steps[k] = Step{static_cast<int64_t>(nd.feature) * x.col_stride, nd.threshold, {nd.left, nd.right}};
    }
    constexpr size_t kBatch = 64;
    uint32_t at[kBatch];
    for (uint64_t b = 0; b < n; b += kBatch) {
        const size_t width = static_cast<size_t>(std::min<uint64_t>(kBatch, n - b));
        const double* row0 = x.data + static_cast<int64_t>(b) * x.row_stride;
        for (size_t r = 0; r < width; ++r) at[r] = 0;
        for (size_t level = 0; level < depth; ++level)
            for (size_t r = 0; r < width; ++r) {
                const Step& st = steps[at[r]];
                const double v = row0[static_cast<int64_t>(r) * x.row_stride + st.offset];
                at[r] = st.child[!(v <= st.threshold)];  // an index, not a branch
            }
        for (size_t r = 0; r < width; ++r) out[b + r] += nodes[at[r]].effect;
        poll.tick(width);
    }
    return std::nullopt;
}

}  // namespace orvanta::fixed
