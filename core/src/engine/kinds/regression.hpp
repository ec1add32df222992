// The regression forest: the conditional mean of y.
#pragma once

#include <cstdint>

#include "../split_rules.hpp"
#include "kind.hpp"

namespace orvanta::engine {

struct RegressionKind {
    static constexpr const char* kName = "regression";
    static constexpr Input kInputs[] = {kY};
    // Per leaf: the mean of y over its estimation rows.
    static constexpr const char* kStatNames[] = {"mean_y"};
    static constexpr uint32_t kStats = 1;

    // Row count and sum of y.
    struct Stat {
        double sy = 0.0;
        uint32_t n = 0;

        static Stat of_row(const RowSource& s, uint32_t r) { return {s.at(kY, r), 1}; }
        void add(const Stat& o) {
            sy += o.sy;
            n += o.n;
        }
        void sub(const Stat& o) {
            sy -= o.sy;
            n -= o.n;
        }
    };

    // The sum over children of S^2 / n, which must beat the node's own.
    class Rule {
    public:
        // inverse[k] = 1/k for every k up to the node's rows (no division per bin).
        Rule(const Stat& node, uint32_t min_leaf, const double* inverse)
            : min_leaf_(min_child_rows(node.n, min_leaf)), inverse_(inverse) {
            baseline_ = node.n ? node.sy * node.sy / node.n : 0.0;
        }
        bool can_split() const { return true; }
        // Gain of the split into `left` and `node - left`, or a negative value
        // when a child is too small.
        double gain(const Stat& left, const Stat& node) const {
            const uint32_t nr = node.n - left.n;
            if (left.n < min_leaf_ || nr < min_leaf_) return -1.0;
            const double sr = node.sy - left.sy;
            return left.sy * left.sy * inverse_[left.n] + sr * sr * inverse_[nr];
        }
        // A split must beat leaving the node whole.
        double baseline() const { return baseline_; }

    private:
        uint32_t min_leaf_;
        const double* inverse_;
        double baseline_;
    };

    static void store_leaf(const Stat& s, double* out) { out[0] = s.n ? s.sy / s.n : 0.0; }

    static void solve(Solution& s) {
        s.estimate = s.a[0];
        s.h = 1.0;
    }

    // The local moment of one tree's leaf at the forest solution.
    static double moment(const double* leaf, const Solution& s) { return leaf[0] - s.estimate; }
};

}  // namespace orvanta::engine
