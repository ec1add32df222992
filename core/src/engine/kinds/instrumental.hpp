// The instrumental forest: the local effect of w on y identified by the
// instrument z, tau = Cov(z, y) / Cov(z, w) within a leaf, with the gradient
// split rule of the instrumental case of Athey, Tibshirani and Wager (2019).
#pragma once

#include <cmath>
#include <cstdint>

#include "../split_rules.hpp"
#include "kind.hpp"

namespace orvanta::engine {

struct InstrumentalKind {
    static constexpr const char* kName = "instrumental";
    static constexpr uint32_t kCode = 3;
    static constexpr InputUse kInputs[] = {reads("y"), reads("w"), reads("z")};
    // Per leaf: weighted means of z, w, y, zy and zw over its estimation rows.
    static constexpr const char* kStatNames[] = {"mean_z", "mean_w", "mean_y", "mean_zy", "mean_zw"};
    static constexpr uint32_t kStats = 5;

    // Weighted sums of z, w, y, zy, zw (the leaf's statistics), zz and ww,
    // the weight and the row count.
    enum : uint32_t { kSz, kSw, kSy, kSzy, kSzw, kSzz, kSww };
    struct Stat : Sums<7> {
        static Stat of_row(const RowSource& s, uint32_t r) {
            const double z = s.at(kZ, r), w = s.at(kW, r), y = s.at(kY, r);
            Stat o;
            o.n = 1;
            o.treated = z > 0.0 ? 1u : 0u;
            o.sn = s.weighted() ? s.at(kWeight, r) : 1.0;
            const double wz = o.sn * z, ww = o.sn * w;
            o.v[kSz] = wz;
            o.v[kSw] = ww;
            o.v[kSy] = o.sn * y;
            o.v[kSzy] = wz * y;
            o.v[kSzw] = wz * w;
            o.v[kSzz] = wz * z;
            o.v[kSww] = ww * w;
            return o;
        }
    };

    // Pseudo-outcome rho_i = (Z_i - Zb)(Y_i - Yb - (W_i - Wb) tau) / Cov(Z, W)
    // with the node's means, local effect tau and first stage Cov(Z, W); a
    // child's sum of rho is linear in its sums, and the gain is the sum over
    // children of (sum rho)^2 / n. The instrument must move the treatment in
    // the node (|correlation| above kMinCorrelation) and in each child (its
    // own Cov(Z, W) of the node's sign and at least kMinChildMoment of it).
    // Each child also holds at least min_leaf rows whose residual instrument
    // z is positive and min_leaf whose z is not (`treated` counts the
    // former), so that a leaf's ratio rests on both sides of the instrument.
    class Rule {
      public:
        static constexpr double kMinCorrelation = 1e-6;

        Rule(const Stat& node, uint32_t min_leaf, const double* inverse)
            : min_leaf_(min_child_rows(node.n, min_leaf)), min_side_(min_leaf), inverse_(inverse) {
            if (!(node.sn > 0.0)) return;
            const double n = node.sn;
            zb_ = node.v[kSz] / n;
            wb_ = node.v[kSw] / n;
            yb_ = node.v[kSy] / n;
            const double czw = node.v[kSzw] / n - zb_ * wb_, czy = node.v[kSzy] / n - zb_ * yb_;
            const double vz = node.v[kSzz] / n - zb_ * zb_, vw = node.v[kSww] / n - wb_ * wb_;
            ok_ = vz > 0.0 && vw > 0.0 && std::fabs(czw) > kMinCorrelation * std::sqrt(vz * vw) &&
                  node.treated >= 2 * min_side_ && node.n - node.treated >= 2 * min_side_;
            if (ok_) {
                tau_ = czy / czw;
                inv_czw_ = 1.0 / czw;
                // A child's first stage times the node's sign must reach this.
                min_first_ = kMinChildMoment * std::fabs(czw);
                sign_ = czw > 0.0 ? 1.0 : -1.0;
            }
        }
        bool can_split() const { return ok_; }
        // A category's mean pseudo-outcome: categorical_split.hpp's order.
        double category_key(const Stat& s) const {
            if (!(s.sn > 0.0)) return 0.0;
            const double zy = s.v[kSzy] - zb_ * s.v[kSy] - yb_ * s.v[kSz] + s.sn * zb_ * yb_;
            const double zw = s.v[kSzw] - zb_ * s.v[kSw] - wb_ * s.v[kSz] + s.sn * zb_ * wb_;
            return (zy - tau_ * zw) * inv_czw_ / s.sn;
        }
        [[gnu::always_inline]] double gain(const Stat& left, const Stat& node) const {
            const uint32_t nr = node.n - left.n;
            if (left.n < min_leaf_ || nr < min_leaf_) return -1.0;
            const uint32_t ur = node.treated - left.treated;
            if (left.treated < min_side_ || left.n - left.treated < min_side_ || ur < min_side_ || nr - ur < min_side_)
                return -1.0;
            const double nl = left.sn, wr = node.sn - left.sn;
            if (!(nl > 0.0 && wr > 0.0)) return -1.0;
            const double sz = left.v[kSz], sw = left.v[kSw], szw = left.v[kSzw];
            if (!(sign_ * own_cov(sz, sw, szw, nl) >= min_first_ &&
                  sign_ * own_cov(node.v[kSz] - sz, node.v[kSw] - sw, node.v[kSzw] - szw, wr) >= min_first_))
                return -1.0;
            const double zy = left.v[kSzy] - zb_ * left.v[kSy] - yb_ * sz + nl * zb_ * yb_;
            const double zw = szw - zb_ * sw - wb_ * sz + nl * zb_ * wb_;
            const double rho = (zy - tau_ * zw) * inv_czw_;
            // The right child's sum is -rho: the node's sum of rho is zero.
            if (!inverse_) return rho * rho * (1.0 / nl + 1.0 / wr);
            return rho * rho * (inverse_[left.n] + inverse_[nr]);
        }
        double baseline() const { return 0.0; }

      private:
        static double own_cov(double sz, double sw, double szw, double n) { return szw / n - (sz / n) * (sw / n); }

        uint32_t min_leaf_, min_side_;
        const double* inverse_;
        bool ok_ = false;
        double zb_ = 0.0, wb_ = 0.0, yb_ = 0.0, tau_ = 0.0, inv_czw_ = 0.0, min_first_ = 0.0, sign_ = 1.0;
    };

    static void store_leaf(const Stat& s, double* out) { store_means(s, kStats, out); }

    // tau = (A.zy - A.z A.y) / (A.zw - A.z A.w); h, the moment's derivative
    // in tau, is minus the first stage (its sign cancels in the variance).
    static void solve(Solution& s) {
        const double az = s.a[0], aw = s.a[1], ay = s.a[2], azy = s.a[3], azw = s.a[4];
        s.h = azw - az * aw;
        if (s.h != 0.0 && std::isfinite(s.h)) s.estimate = (azy - az * ay) / s.h;
    }

    // One leaf's mean of (z - A.z)(y - A.y - tau (w - A.w)).
    static double moment(const double* leaf, const Solution& s) {
        const double az = s.a[0], aw = s.a[1], ay = s.a[2];
        return leaf[3] - az * leaf[2] - ay * leaf[0] + az * ay -
               s.estimate * (leaf[4] - az * leaf[1] - aw * leaf[0] + az * aw);
    }
};

}  // namespace orvanta::engine
