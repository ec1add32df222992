// The engine's fitted model: trees of split nodes and leaf statistics, plus
// the input error the engine raises for anything a caller can get wrong.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::engine {

enum class Kind : uint32_t { Regression = 0, Causal = 1 };

// Leaf statistics per kind: regression (mean y); causal (mean w, mean y,
// mean wy, mean ww). All are means over the leaf's estimation rows.
inline uint32_t stats_per_leaf(Kind k) { return k == Kind::Regression ? 1u : 4u; }

// An argument or a byte string the engine cannot accept; the binding turns
// it into ValueError with this message.
class InvalidInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown inside a worker once its loop has been cancelled; the pool hands the
// caller the exception that caused the cancellation instead.
struct Cancelled {};

// A split node sends x[feature] <= threshold to `left`, others to `right`.
// A leaf has feature == -1, `left` = its index in the leaf arrays, right == 0.
struct Node {
    double threshold = 0.0;
    int32_t feature = -1;
    uint32_t left = 0;
    uint32_t right = 0;
};

struct Tree {
    std::vector<Node> nodes;           // nodes[0] is the root; children follow parents
    std::vector<uint32_t> leaf_count;  // estimation rows per leaf (0: skipped)
    std::vector<double> leaf_stats;    // stats_per_leaf(kind) values per leaf

    // The leaf index reached by the row whose j-th value is value(j).
    template <class Value>
    uint32_t leaf_of(Value&& value) const {
        const Node* n = nodes.data();
        uint32_t i = 0;
        while (n[i].feature >= 0) i = value(n[i].feature) <= n[i].threshold ? n[i].left : n[i].right;
        return n[i].left;
    }
};

struct Forest {
    Kind kind = Kind::Regression;
    uint32_t n_features = 0;
    uint32_t group_size = 1;
    std::vector<Tree> trees;
};

}  // namespace orvanta::engine
