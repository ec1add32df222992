// A forest's compact form for walks on codes: per feature the sorted distinct
// thresholds its splits use, each split's threshold as its index among them,
// and 8-byte nodes; built from a Forest for a pass over rows, never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../common/pool.hpp"
#include "../common/views.hpp"
#include "model.hpp"

namespace orvanta::engine {

// A value's code among a feature's thresholds t_0 < ... < t_{m-1} is how
// many of them lie below it, so that x <= t_k exactly when code(x) <= k
// (equal values, -0.0 and 0.0 among them, take the same code); NaN takes
// kNanCode, above every threshold's index.
constexpr uint16_t kNanCode = 0xFFFF;

// A node: `left` as Node::left for a split, whose rows go right when
// their code is above `code`; `feature` its column, with kNanLeft where the
// split sends NaN left. A leaf points at itself with the highest code, so
// that every row stays there (NaN too: its kNanLeft is set) and a walk that
// has ended needs no test; its index in the leaf arrays is kept apart.
struct CodedNode {
    uint32_t left = 0;
    uint16_t feature = 0;
    uint16_t code = 0;

    static constexpr uint16_t kNanLeft = 0x8000;
    static constexpr uint16_t kColumn = 0x7FFF;

    uint32_t column() const { return feature & kColumn; }
    // The node a row of code c goes to; with Nan false, x holds no NaN.
    template <bool Nan>
    uint32_t next(uint16_t c) const {
        const bool right =
            Nan ? goes_right(c > code, c == kNanCode, feature & kNanLeft) : goes_right(c > code, false, false);
        return left + (right ? 1u : 0u);
    }
};
static_assert(sizeof(CodedNode) == 8, "eight nodes to a cache line");

class CodedForest {
  public:
    // The compact form of `forest`, built on up to `tasks` pool tasks; not
    // usable() when the forest has more features than a node's column holds,
    // a feature with more thresholds than a code holds, or a categorical
    // split (callers then walk the forest on values).
    CodedForest(const Forest& forest, size_t tasks, const WaitHook& hook);

    bool usable() const { return usable_; }
    // Whether this is still the form of `forest`: the same trees of the same sizes.
    bool describes(const Forest& forest) const;
    uint32_t cols() const { return cols_; }

    // The codes of rows [lo, hi) of x, row-major, (hi - lo) * cols() values at out.
    void code_rows(const FeatureMatrix& x, uint64_t lo, uint64_t hi, uint16_t* out) const;
    // Every row's codes, on up to `tasks` pool tasks.
    std::vector<uint16_t> code_matrix(const FeatureMatrix& x, size_t tasks, const WaitHook& hook) const;

    // The leaves of rows[0..count) in tree t, the rows' codes at codes + row *
    // cols(): out(k, leaf) for the k-th row, in order. Eight walks advance in
    // lockstep, so that their loads overlap, until none moves. With Nan
    // false, the codes hold no NaN.
    template <bool Nan, class Out>
    void leaves_of(size_t t, const uint16_t* codes, const uint32_t* rows, size_t count, Out&& out) const {
        constexpr size_t kWalks = 8;
        const CodedNode* n = nodes_.data() + start_[t];
        const uint32_t* leaf = leaf_of_.data() + start_[t];
        const uint64_t p = cols_;
        size_t k = 0;
        for (; k + kWalks <= count; k += kWalks) {
            uint32_t at[kWalks] = {};
            const uint16_t* row[kWalks];
            for (size_t w = 0; w < kWalks; ++w) row[w] = codes + rows[k + w] * p;
            for (bool moving = true; moving;) {
                moving = false;
                for (size_t w = 0; w < kWalks; ++w) {
                    const CodedNode node = n[at[w]];
                    const uint32_t next = node.template next<Nan>(row[w][node.column()]);
                    moving |= next != at[w];
                    at[w] = next;
                }
            }
            for (size_t w = 0; w < kWalks; ++w) out(k + w, leaf[at[w]]);
        }
        for (; k < count; ++k) {
            const uint16_t* row = codes + rows[k] * p;
            uint32_t i = 0;
            for (uint32_t next; (next = n[i].template next<Nan>(row[n[i].column()])) != i;) i = next;
            out(k, leaf[i]);
        }
    }

  private:
    bool usable_ = false;
    uint32_t cols_ = 0;
    std::vector<std::vector<double>> thresholds_;  // per feature, ascending and distinct
    std::vector<CodedNode> nodes_;                 // every tree's nodes, tree after tree
    std::vector<uint32_t> leaf_of_;                // per node of nodes_, a leaf's index (0 for a split)
    std::vector<size_t> start_;                    // tree t's nodes begin at nodes_[start_[t]]
};

// Builds forest.coded (on up to `tasks` pool tasks).
void code_forest(Forest& forest, size_t tasks, const WaitHook& hook);

// Where a pass's rows land in each tree: on codes when the forest has a
// coded form, else on values (NaN following Tree::nan_goes_left where x holds
// NaN). A pass takes its rows in blocks; within a block, rows are numbered
// from the block's first.
class LeafWalk {
  public:
    struct Block {
        uint64_t lo = 0;
        const uint16_t* codes = nullptr;
    };

    // With `whole`, codes every row of x now (for passes that walk the same
    // rows again and again); else block() codes each block as it comes.
    LeafWalk(const Forest& forest, const FeatureMatrix& x, size_t tasks, const WaitHook& hook, bool whole);

    bool coded() const { return coded_.usable(); }
    // Codes per row a block keeps in the caller's buffer (0 when none).
    uint64_t codes_per_row() const { return coded() && !whole_ ? coded_.cols() : 0; }

    // The block of rows from lo to hi, coded into `buf` unless every row is
    // coded already (buf then stays as it is).
    Block block(uint64_t lo, uint64_t hi, std::vector<uint16_t>& buf) const;

    // out(k, leaf) for the k-th of rows[0..count) (numbered within the block) in tree t.
    template <class Out>
    void leaves_of(size_t t, const Block& b, const uint32_t* rows, size_t count, Out&& out) const {
        if (coded()) {
            if (nan_)
                coded_.leaves_of<true>(t, b.codes, rows, count, out);
            else
                coded_.leaves_of<false>(t, b.codes, rows, count, out);
            return;
        }
        const FeatureMatrix& x = x_;
        const auto value = [&x, lo = b.lo](uint32_t r, int32_t j) {
            return x.data[static_cast<int64_t>(lo + r) * x.row_stride + static_cast<int64_t>(j) * x.col_stride];
        };
        forest_.trees[t].leaves_of(rows, count, value, out, routes_.empty() ? nullptr : routes_[t].data());
    }

  private:
    const Forest& forest_;
    const FeatureMatrix& x_;
    std::shared_ptr<const CodedForest> form_;
    const CodedForest& coded_;
    bool whole_ = false;
    bool nan_ = false;  // x holds NaN
    std::vector<uint16_t> all_;
    std::vector<std::vector<uint8_t>> routes_;
};

}  // namespace orvanta::engine
