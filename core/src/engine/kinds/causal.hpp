// The causal forests on the local effect of w on y, with the gradient-based
// split rule on pseudo-outcomes (Athey, Tibshirani and Wager, 2019): for a
// binary treatment, and for a real-valued one (the local slope).
#pragma once

#include <cstdint>

#include "../split_rules.hpp"
#include "kind.hpp"

namespace orvanta::engine {

// What both causal kinds share; kBinary adds the per-arm child rule, its
// absence the rule that the treatment varies in each child.
template <bool kBinary>
struct CausalMoment {
    // Per leaf: weighted means of w, y, wy and ww over its estimation rows.
    static constexpr const char* kStatNames[] = {"mean_w", "mean_y", "mean_wy", "mean_ww"};
    static constexpr uint32_t kStats = 4;

    // Weighted sums of w, y, wy and ww (in this order), the weight, the row
    // count and the treated count (raw arm; for a real-valued treatment the
    // rows whose residual treatment w is positive), from which any child's
    // sum of pseudo-outcomes follows.
    enum : uint32_t { kSw, kSy, kSwy, kSww };
    struct Stat : Sums<4> {
        static Stat of_row(const RowSource& s, uint32_t r) {
            const double w = s.at(kW, r), y = s.at(kY, r);
            Stat o;
            o.n = 1;
            o.treated = (kBinary ? s.at(kArm, r) != 0.0 : w > 0.0) ? 1u : 0u;
            if (!s.weighted()) {
                o.v[kSw] = w;
                o.v[kSy] = y;
                o.v[kSwy] = w * y;
                o.v[kSww] = w * w;
                o.sn = 1.0;
                return o;
            }
            o.sn = s.at(kWeight, r);
            o.v[kSw] = o.sn * w;
            o.v[kSy] = o.sn * y;
            o.v[kSwy] = o.v[kSw] * y;
            o.v[kSww] = o.v[kSw] * w;
            return o;
        }
    };

    // Each child also holds at least min_leaf treated and min_leaf control
    // rows (raw arm): a leaf's local effect then rests on both arms, which at
    // n = 1e5 lowers the effect's error by a quarter against half as many.
    // Real-valued: the same with the rows whose residual treatment lies above
    // and below zero, so that a leaf's slope rests on both higher and lower
    // doses (at n = 5e4 this cuts the slope's error by a third against counting rows
    // only); and each child's own variance of w is at least kMinChildMoment
    // of the node's, so that no leaf fits a slope on a treatment that barely
    // moves.
    // Pseudo-outcome rho_i = (W_i - Wb)(Y_i - Yb - (W_i - Wb) tau) / var(W) with
    // the node's means and local effect tau; a child's sum of rho is linear in
    // its raw sums, and the gain is sum over children of (sum rho)^2 / n
    // (weights: weighted sums, divided by the child's weight).
    class Rule {
      public:
        // inverse: 1/k by row count, or null for weighted rows (see RegressionKind).
        Rule(const Stat& node, uint32_t min_leaf, const double* inverse)
            : min_leaf_(min_child_rows(node.n, min_leaf)), min_arm_(min_leaf), inverse_(inverse) {
            if (!(node.sn > 0.0)) return;
            const double n = node.sn;
            const double wb = node.v[kSw] / n, yb = node.v[kSy] / n;
            const double var = node.v[kSww] / n - wb * wb;
            const double cov = node.v[kSwy] / n - wb * yb;
            // A node whose residual treatment does not vary has no local effect.
            ok_ = var > 1e-12 * (node.v[kSww] / n) && var > 0.0;
            ok_ = ok_ && node.treated >= 2 * min_arm_ && node.n - node.treated >= 2 * min_arm_;
            if (ok_) {
                const double tau = cov / var;
                min_var_ = kMinChildMoment * var;
                // A child's sum of rho times var(W), as a linear form in its sums.
                c_sww_ = -tau;
                c_sy_ = -wb;
                c_sw_ = 2.0 * tau * wb - yb;
                c_n_ = wb * yb - tau * wb * wb;
            }
        }
        bool can_split() const { return ok_; }
        // A category's mean of rho times var(W): categorical_split.hpp's order.
        double category_key(const Stat& s) const {
            return s.sn > 0.0 ? (s.v[kSwy] + c_sww_ * s.v[kSww] + c_sy_ * s.v[kSy] + c_sw_ * s.v[kSw]) / s.sn + c_n_
                              : 0.0;
        }
        [[gnu::always_inline]] double gain(const Stat& left, const Stat& node) const {
            const uint32_t nr = node.n - left.n;
            if (left.n < min_leaf_ || nr < min_leaf_) return -1.0;
            // Both sides hold min_arm treated and min_arm control rows: the
            // left's treated count lies in [min_arm, treated - min_arm], its
            // control count likewise within the node's controls. One unsigned
            // comparison each (a count below min_arm wraps above the range),
            // as the rule's node, the only one it is asked about, holds at
            // least 2 min_arm of each (ok_).
            const uint32_t controls = left.n - left.treated;
            if (left.treated - min_arm_ > node.treated - 2 * min_arm_ ||
                controls - min_arm_ > node.n - node.treated - 2 * min_arm_)
                return -1.0;
            const double nl = left.sn, wr = node.sn - left.sn;
            if (!inverse_ && !(nl > 0.0 && wr > 0.0)) return -1.0;
            if constexpr (!kBinary) {
                if (!(own_variance(left.v[kSw], left.v[kSww], nl) >= min_var_ &&
                      own_variance(node.v[kSw] - left.v[kSw], node.v[kSww] - left.v[kSww], wr) >= min_var_))
                    return -1.0;
            }
            // The sum of rho times var(W), which is the same for every
            // threshold of the node: the gain's order does not need the division.
            const double rho =
                left.v[kSwy] + c_sww_ * left.v[kSww] + c_sy_ * left.v[kSy] + c_sw_ * left.v[kSw] + c_n_ * nl;
            // The right child's sum is -rho: the node's sum of rho is zero.
            if (!inverse_) return rho * rho * (1.0 / nl + 1.0 / wr);
            return rho * rho * (inverse_[left.n] + inverse_[nr]);
        }
        double baseline() const { return 0.0; }

      private:
        static double own_variance(double sw, double sww, double n) {
            const double mean = sw / n;
            return sww / n - mean * mean;
        }

        uint32_t min_leaf_, min_arm_;
        const double* inverse_;
        bool ok_ = false;
        double min_var_ = 0.0;
        double c_sww_ = 0.0, c_sy_ = 0.0, c_sw_ = 0.0, c_n_ = 0.0;
    };

    static void store_leaf(const Stat& s, double* out) { store_means(s, kStats, out); }

    // The effect (A.wy - A.w A.y) / (A.ww - A.w^2), defined where the
    // averaged treatment varies: the weighted least-squares slope of y on w.
    static void solve(Solution& s) {
        const double aw = s.a[0], ay = s.a[1], awy = s.a[2], aww = s.a[3];
        s.h = aww - aw * aw;
        if (s.h > 0.0) s.estimate = (awy - aw * ay) / s.h;
    }

    static double moment(const double* leaf, const Solution& s) {
        const double aw = s.a[0], ay = s.a[1];
        return leaf[2] - aw * leaf[1] - ay * leaf[0] + aw * ay - s.estimate * (leaf[3] - 2.0 * aw * leaf[0] + aw * aw);
    }
};

struct CausalKind : CausalMoment<true> {
    static constexpr const char* kName = "causal";
    static constexpr uint32_t kCode = 1;
    static constexpr InputUse kInputs[] = {reads("y"), reads("w"), reads("arm")};
};

// A real-valued treatment (a price, a dose): the local slope of y on w.
struct ContinuousCausalKind : CausalMoment<false> {
    static constexpr const char* kName = "causal_continuous";
    static constexpr uint32_t kCode = 2;
    static constexpr InputUse kInputs[] = {reads("y"), reads("w")};
};

}  // namespace orvanta::engine
