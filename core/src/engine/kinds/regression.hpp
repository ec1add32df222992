// The regression forest: the conditional mean of y.
#pragma once

#include <cstdint>

#include "../split_rules.hpp"
#include "kind.hpp"

namespace orvanta::engine {

struct RegressionKind {
    static constexpr const char* kName = "regression";
    static constexpr uint32_t kCode = 0;
    static constexpr InputUse kInputs[] = {reads("y")};
    // Per leaf: the mean of y over its estimation rows.
    static constexpr const char* kStatNames[] = {"mean_y"};
    static constexpr uint32_t kStats = 1;

    // The weighted sum of y.
    struct Stat : Sums<1> {
        static Stat of_row(const RowSource& s, uint32_t r) {
            Stat o;
            o.n = 1;
            if (!s.weighted()) {
                o.v[0] = s.at(kY, r);
                o.sn = 1.0;
                return o;
            }
            o.sn = s.at(kWeight, r);
            o.v[0] = o.sn * s.at(kY, r);
            return o;
        }
    };

    // The sum over children of S^2 / n, which must beat the node's own.
    class Rule {
      public:
        // inverse[k] = 1/k for every k up to the node's rows (no division per
        // bin); null for weighted rows, whose children divide by their weight.
        Rule(const Stat& node, uint32_t min_leaf, const double* inverse)
            : min_leaf_(min_child_rows(node.n, min_leaf)), inverse_(inverse) {
            baseline_ = node.sn > 0.0 ? node.v[0] * node.v[0] / node.sn : 0.0;
        }
        bool can_split() const { return true; }
        // Gain of the split into `left` and `node - left`, or a negative value
        // when a child is too small.
        [[gnu::always_inline]] double gain(const Stat& left, const Stat& node) const {
            const uint32_t nr = node.n - left.n;
            if (left.n < min_leaf_ || nr < min_leaf_) return -1.0;
            const double sl = left.v[0], sr = node.v[0] - sl;
            if (inverse_) return sl * sl * inverse_[left.n] + sr * sr * inverse_[nr];
            const double wr = node.sn - left.sn;
            if (!(left.sn > 0.0 && wr > 0.0)) return -1.0;
            return sl * sl / left.sn + sr * sr / wr;
        }
        // A split must beat leaving the node whole.
        double baseline() const { return baseline_; }

      private:
        uint32_t min_leaf_;
        const double* inverse_;
        double baseline_;
    };

    static void store_leaf(const Stat& s, double* out) { store_means(s, kStats, out); }

    static void solve(Solution& s) {
        s.estimate = s.a[0];
        s.h = 1.0;
    }

    // The local moment of one tree's leaf at the forest solution.
    static double moment(const double* leaf, const Solution& s) { return leaf[0] - s.estimate; }
};

}  // namespace orvanta::engine
