// The engine's fitted model: trees of split nodes and leaf statistics, plus
// the input error the engine raises for anything a caller can get wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "categories.hpp"

namespace orvanta::engine {

// A forest kind by its code (each kind's kCode, kinds/registry.hpp), which
// the byte form stores; the kinds C++ callers name are listed here.
enum class Kind : uint32_t { Regression = 0, Causal = 1, CausalContinuous = 2, Instrumental = 3 };

// An argument or a byte string the engine cannot accept; the binding turns
// it into ValueError with this message.
class InvalidInput : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A split node sends x[feature] <= threshold to `left` and the others to
// right() = left + 1 (children are stored side by side: 16-byte nodes walk
// faster). A leaf has feature == -1 and `left` = its index in the leaf arrays.
struct Node {
    double threshold = 0.0;
    int32_t feature = -1;
    uint32_t left = 0;

    uint32_t right() const { return feature < 0 ? 0 : left + 1; }
    // The feature a walk may read at this node: a leaf's is 0, as a walk
    // that has ended still reads one value before it keeps its place.
    int32_t column() const { return feature < 0 ? 0 : feature; }
};

// Where a split sends NaN, per node (Tree::missing). kMissingLeft and
// kMissingRight are learned in training; kMissingUnseen marks a split whose
// feature held no NaN in training (every node of a forest fit on complete
// data): NaN then goes to the child whose leaves hold more estimation rows,
// right on a tie (nan_goes_left).
enum : uint8_t { kMissingUnseen = 0, kMissingLeft = 1, kMissingRight = 2 };

// Whether a row goes right at a split: the one routing rule every walk uses
// (the honest pass on training codes, prediction on values and on codes).
// `above`: its value lies above the split's threshold; `is_nan`: it is NaN,
// which goes left exactly when `nan_left`.
inline bool goes_right(bool above, bool is_nan, bool nan_left) { return is_nan ? !nan_left : above; }

struct Tree {
    std::vector<Node> nodes;           // nodes[0] is the root; children follow parents
    std::vector<uint32_t> leaf_count;  // estimation rows per leaf (0: skipped)
    std::vector<double> leaf_stats;    // the kind's kStats values per leaf (weighted means)
    // Per leaf, the mean weight of its estimation rows (their weight over
    // their count; 0 for an empty leaf). The forest averages each leaf's
    // statistics times this share and divides by the average share, so that a
    // tree whose leaf holds heavy rows counts more (the forest weights of
    // Athey, Tibshirani and Wager, 2019, times the row weights). Empty where
    // every leaf's share is 1: a tree fit without weights, with unit weights,
    // or read from a byte form before version 4, whose leaves all count alike.
    std::vector<double> leaf_weight;
    std::vector<uint8_t> missing;  // per node: kMissingUnseen, kMissingLeft or kMissingRight
    // The training rows that filled each leaf, when the forest keeps them
    // (Forest::leaf_rows_of > 0): leaf l's rows are leaf_rows[leaf_row_start[l]
    // .. leaf_row_start[l + 1]); both empty otherwise.
    std::vector<uint32_t> leaf_row_start;
    std::vector<uint32_t> leaf_rows;
    // Splits on a categorical feature: set_of_node[i] = k + 1 when node i
    // sends the categories of category_sets[k] left (its threshold is 0), 0
    // at every other node; both empty in a tree without such splits.
    std::vector<uint32_t> set_of_node;
    std::vector<CategorySet> category_sets;

    // Whether node i (a split) sends a value v that is not NaN left.
    bool value_goes_left(uint32_t i, double v) const {
        const uint32_t s = set_of_node.empty() ? 0 : set_of_node[i];
        return s ? category_goes_left(category_sets[s - 1], v) : v <= nodes[i].threshold;
    }

    // Leaf l's share in the forest average (see leaf_weight).
    double weight_of(uint32_t l) const { return leaf_weight.empty() ? 1.0 : leaf_weight[l]; }

    // Per node, 1 where NaN goes left (see kMissingUnseen for the rule).
    std::vector<uint8_t> nan_goes_left() const {
        const size_t n = nodes.size();
        std::vector<uint64_t> rows(n, 0);
        // Children follow their parents: a backward pass sums every subtree.
        for (size_t i = n; i-- > 0;)
            rows[i] = nodes[i].feature < 0 ? leaf_count[nodes[i].left] : rows[nodes[i].left] + rows[nodes[i].left + 1];
        std::vector<uint8_t> left(n, 0);
        for (size_t i = 0; i < n; ++i) {
            if (nodes[i].feature < 0) continue;
            const uint8_t m = i < missing.size() ? missing[i] : uint8_t{kMissingUnseen};
            left[i] = m == kMissingLeft || (m == kMissingUnseen && rows[nodes[i].left] > rows[nodes[i].left + 1]);
        }
        return left;
    }

    // The leaves of the rows rows[0..count): out(k, leaf) for the k-th row,
    // with value(row, j) the row's value of feature j; NaN follows nan_left
    // (from nan_goes_left()), or goes right when it is null.
    template <class Value, class Out>
    void leaves_of(const uint32_t* rows, size_t count, Value&& value, Out&& out,
                   const uint8_t* nan_left = nullptr) const {
        const Node* n = nodes.data();
        if (!set_of_node.empty()) {
            leaves_by_set(rows, count, value, out, nan_left);
            return;
        }
        if (!nan_left) {
            // NaN is above every threshold here: it goes right.
            walk(
                rows, count,
                [&](uint32_t row, uint32_t i) {
                    return goes_right(!(value(row, n[i].column()) <= n[i].threshold), false, false);
                },
                out);
            return;
        }
        walk(
            rows, count,
            [&](uint32_t row, uint32_t i) {
                const double v = value(row, n[i].column());
                return goes_right(!(v <= n[i].threshold), v != v, nan_left[i]);
            },
            out);
    }

    // leaves_of for a tree with categorical splits, out of line and cold, so
    // that the numeric walks of leaves_of compile as they did without it.
    template <class Value, class Out>
    [[gnu::noinline, gnu::cold]] void leaves_by_set(const uint32_t* rows, size_t count, Value& value, Out& out,
                                                    const uint8_t* nan_left) const {
        const Node* n = nodes.data();
        walk(
            rows, count,
            [&](uint32_t row, uint32_t i) {
                const double v = value(row, n[i].column());
                return v != v ? !(nan_left && nan_left[i]) : !value_goes_left(i, v);
            },
            out);
    }

    // The leaves of rows[0..count) where goes_right(row, node) decides each
    // split. Eight walks advance in lockstep, so their memory loads overlap
    // instead of waiting on one another.
    template <class GoesRight, class Out>
    void walk(const uint32_t* rows, size_t count, GoesRight&& goes_right, Out&& out) const {
        constexpr size_t kWalks = 8;
        const Node* n = nodes.data();
        size_t k = 0;
        for (; k + kWalks <= count; k += kWalks) {
            uint32_t at[kWalks] = {};
            // A walk that has reached its leaf stays there (a select, not a
            // branch: walks end at depths no predictor can guess) while the
            // others go on.
            for (bool moving = true; moving;) {
                moving = false;
                for (size_t w = 0; w < kWalks; ++w) {
                    const Node& node = n[at[w]];
                    const bool leaf = node.feature < 0;
                    const uint32_t next = node.left + (goes_right(rows[k + w], at[w]) ? 1u : 0u);
                    at[w] = leaf ? at[w] : next;
                    moving |= !leaf;
                }
            }
            for (size_t w = 0; w < kWalks; ++w) out(k + w, n[at[w]].left);
        }
        for (; k < count; ++k) {
            uint32_t i = 0;
            while (n[i].feature >= 0) i = n[i].left + (goes_right(rows[k], i) ? 1u : 0u);
            out(k, n[i].left);
        }
    }
};

class CodedForest;

struct Forest {
    Kind kind = Kind::Regression;
    uint32_t n_features = 0;
    uint32_t group_size = 1;
    // The training rows' count when every leaf keeps the rows that filled it
    // (forest weights: forest_weights in prediction.hpp), else 0.
    uint32_t leaf_rows_of = 0;
    std::vector<Tree> trees;
    // The trees' compact form for walks on codes (coded_forest.hpp): built
    // when a forest is trained or handed to Python (read or merged), never
    // stored in its byte form. A pass over a forest without it, or whose trees
    // changed since, codes the trees itself.
    std::shared_ptr<const CodedForest> coded;
};

}  // namespace orvanta::engine
