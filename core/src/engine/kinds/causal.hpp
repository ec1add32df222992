// The causal forest with a binary treatment: the local effect of w on y, with
// the gradient-based split rule on pseudo-outcomes (Athey, Tibshirani and
// Wager, 2019).
#pragma once

#include <cstdint>

#include "../split_rules.hpp"
#include "kind.hpp"

namespace orvanta::engine {

struct CausalKind {
    static constexpr const char* kName = "causal";
    static constexpr Input kInputs[] = {kY, kW, kArm};
    // Per leaf: means of w, y, wy and ww over its estimation rows.
    static constexpr const char* kStatNames[] = {"mean_w", "mean_y", "mean_wy", "mean_ww"};
    static constexpr uint32_t kStats = 4;

    // Raw sums of w, y, wy, ww, the row count and the treated count (raw
    // arm), from which any child's sum of pseudo-outcomes follows.
    struct Stat {
        double sw = 0.0, sy = 0.0, swy = 0.0, sww = 0.0;
        uint32_t n = 0, treated = 0;

        static Stat of_row(const RowSource& s, uint32_t r) {
            const double w = s.at(kW, r), y = s.at(kY, r);
            return {w, y, w * y, w * w, 1, s.at(kArm, r) != 0.0 ? 1u : 0u};
        }
        void add(const Stat& o) {
            sw += o.sw;
            sy += o.sy;
            swy += o.swy;
            sww += o.sww;
            n += o.n;
            treated += o.treated;
        }
        void sub(const Stat& o) {
            sw -= o.sw;
            sy -= o.sy;
            swy -= o.swy;
            sww -= o.sww;
            n -= o.n;
            treated -= o.treated;
        }
    };

    // Each child also holds at least min_leaf treated and min_leaf control
    // rows (raw arm): a leaf's local effect then rests on both arms, which at
    // n = 1e5 lowers the effect's error by a quarter against half as many.
    // Pseudo-outcome rho_i = (W_i - Wb)(Y_i - Yb - (W_i - Wb) tau) / var(W) with
    // the node's means and local effect tau; a child's sum of rho is linear in
    // its raw sums, and the gain is sum over children of (sum rho)^2 / n.
    class Rule {
    public:
        Rule(const Stat& node, uint32_t min_leaf, const double* inverse)
            : min_leaf_(min_child_rows(node.n, min_leaf)), min_arm_(min_leaf), inverse_(inverse) {
            if (node.n == 0) return;
            const double n = node.n;
            wb_ = node.sw / n;
            yb_ = node.sy / n;
            const double var = node.sww / n - wb_ * wb_;
            const double cov = node.swy / n - wb_ * yb_;
            // A node whose residual treatment does not vary has no local effect.
            ok_ = var > 1e-12 * (node.sww / n) && var > 0.0 && node.treated >= 2 * min_arm_ &&
                  node.n - node.treated >= 2 * min_arm_;
            if (ok_) {
                tau_ = cov / var;
                inv_var_ = 1.0 / var;
            }
        }
        bool can_split() const { return ok_; }
        double gain(const Stat& left, const Stat& node) const {
            const uint32_t nr = node.n - left.n;
            if (left.n < min_leaf_ || nr < min_leaf_) return -1.0;
            const uint32_t tr = node.treated - left.treated;
            if (left.treated < min_arm_ || left.n - left.treated < min_arm_ || tr < min_arm_ ||
                nr - tr < min_arm_)
                return -1.0;
            const double nl = left.n;
            const double cross = left.swy - wb_ * left.sy - yb_ * left.sw + nl * wb_ * yb_;
            const double square = left.sww - 2.0 * wb_ * left.sw + nl * wb_ * wb_;
            const double rho = (cross - tau_ * square) * inv_var_;
            // The right child's sum is -rho: the node's sum of rho is zero.
            return rho * rho * (inverse_[left.n] + inverse_[nr]);
        }
        double baseline() const { return 0.0; }

    private:
        uint32_t min_leaf_, min_arm_;
        const double* inverse_;
        bool ok_ = false;
        double wb_ = 0.0, yb_ = 0.0, tau_ = 0.0, inv_var_ = 0.0;
    };

    static void store_leaf(const Stat& s, double* out) {
        const double n = s.n;
        out[0] = s.n ? s.sw / n : 0.0;
        out[1] = s.n ? s.sy / n : 0.0;
        out[2] = s.n ? s.swy / n : 0.0;
        out[3] = s.n ? s.sww / n : 0.0;
    }

    // The effect (A.wy - A.w A.y) / (A.ww - A.w^2), defined where the
    // averaged treatment varies.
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

}  // namespace orvanta::engine
