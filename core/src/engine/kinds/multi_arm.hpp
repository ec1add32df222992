// The multi-arm causal forest: the local effects of D treatment arms against
// a reference arm, tau = Cov(w)^-1 Cov(w, y) within a leaf for the vector w of
// residual arm indicators, with one joint split rule on vector pseudo-outcomes
// (Athey, Tibshirani and Wager, 2019).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "../split_rules.hpp"
#include "kind.hpp"

namespace orvanta::engine {

// The most arms a multi-arm forest takes: the reference and 15 others.
constexpr uint32_t kMaxArms = 16;

// A covariance of w whose Cholesky pivot falls to this fraction of its largest
// diagonal entry or below counts as singular (an arm nearly absent, or arms
// that always move together), and its solve is refused.
constexpr double kSingularPivot = 1e-10;

// The inverse of the symmetric D x D matrix m (row-major) through its Cholesky
// factor; false when m is not positive definite to within kSingularPivot.
template <uint32_t D>
bool invert_spd(const double* m, double* inv) {
    double l[D][D] = {};
    double largest = 0.0;
    for (uint32_t i = 0; i < D; ++i) largest = std::max(largest, m[i * D + i]);
    if (!(largest > 0.0) || !std::isfinite(largest)) return false;
    for (uint32_t j = 0; j < D; ++j) {
        double d = m[j * D + j];
        for (uint32_t k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
        if (!(d > kSingularPivot * largest)) return false;
        l[j][j] = std::sqrt(d);
        for (uint32_t i = j + 1; i < D; ++i) {
            double s = m[i * D + j];
            for (uint32_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
            l[i][j] = s / l[j][j];
        }
    }
    // Column c of the inverse solves L L' x = e_c.
    for (uint32_t c = 0; c < D; ++c) {
        double y[D];
        for (uint32_t i = 0; i < D; ++i) {
            double s = i == c ? 1.0 : 0.0;
            for (uint32_t k = 0; k < i; ++k) s -= l[i][k] * y[k];
            y[i] = s / l[i][i];
        }
        for (uint32_t i = D; i-- > 0;) {
            double s = y[i];
            for (uint32_t k = i + 1; k < D; ++k) s -= l[k][i] * inv[k * D + c];
            inv[i * D + c] = s / l[i][i];
        }
    }
    return true;
}

// D = arms - 1 contrasts, one column of w (and one estimate) per non-reference
// arm; each arm count is its own kind (registry.hpp), so that a node's sums
// stay a fixed-size array and every loop over the arms has a bound the
// compiler knows. The arm count passed at run time instead (the same storage,
// only the loop bounds and offsets unknown to the compiler) made a 3-arm fit
// at 10^5 rows x 16 features, 200 trees, 2 threads about 11% slower (median
// 2.78 s against 2.51 s over eight alternating runs each, the same forest).
template <uint32_t D>
struct MultiArmKind {
    static_assert(D >= 1 && D < kMaxArms);
    static constexpr const char* kName = "multi_arm";
    // Codes 4 to 18, one per contrast count.
    static constexpr uint32_t kCode = 3 + D;
    // w holds one column per contrast (its width rule); arm the labels 0 to D.
    static constexpr InputUse kInputs[] = {reads("y"), reads("w"), reads("arm", Check::Labels)};
    static constexpr uint32_t kOutputs = D;

    // Per leaf, weighted means over its estimation rows: w_j (j = 0..D-1, the
    // column of w), y, w_j y, then w_j w_k for j <= k (upper triangle, row by row).
    enum : uint32_t { kSw = 0, kSy = D, kSwy = D + 1, kSww = 2 * D + 1 };
    static constexpr uint32_t kStats = 2 * D + 1 + D * (D + 1) / 2;
    static constexpr uint32_t ww(uint32_t j, uint32_t k) { return kSww + j * D - j * (j - 1) / 2 + (k - j); }

    static std::array<const char*, kStats> names() {
        static const std::array<std::string, kStats> text = [] {
            std::array<std::string, kStats> t;
            for (uint32_t j = 0; j < D; ++j) {
                t[kSw + j] = "mean_w" + std::to_string(j);
                t[kSwy + j] = "mean_wy" + std::to_string(j);
                for (uint32_t k = j; k < D; ++k) t[ww(j, k)] = "mean_ww" + std::to_string(j) + "_" + std::to_string(k);
            }
            t[kSy] = "mean_y";
            return t;
        }();
        std::array<const char*, kStats> out;
        for (uint32_t i = 0; i < kStats; ++i) out[i] = text[i].c_str();
        return out;
    }
    static inline const std::array<const char*, kStats> kStatNames = names();

    // The leaf's sums, then the unweighted row counts of arms 1..D (arm 0's
    // is the rest of n).
    struct Stat : Sums<kStats + D> {
        static Stat of_row(const RowSource& s, uint32_t r) {
            const double* w = s.row(kW, r);
            const double y = s.at(kY, r);
            Stat o;
            o.n = 1;
            o.sn = s.weighted() ? s.at(kWeight, r) : 1.0;
            for (uint32_t j = 0; j < D; ++j) {
                const double a = o.sn * w[j];
                o.v[kSw + j] = a;
                o.v[kSwy + j] = a * y;
                for (uint32_t k = j; k < D; ++k) o.v[ww(j, k)] = a * w[k];
            }
            o.v[kSy] = o.sn * y;
            const double arm = s.at(kArm, r);
            if (arm != 0.0) o.v[kStats + static_cast<uint32_t>(arm) - 1] = 1.0;
            return o;
        }
    };

    // The local solve from sums v of weight n (n = 1 for means): the means of
    // w and y, the inverse of Cov(w) and tau; ok false where Cov(w) is singular.
    struct Solved {
        bool ok = false;
        double wb[D] = {}, yb = 0.0, jinv[D * D] = {}, tau[D] = {};
    };
    static Solved solve_sums(const double* v, double n) {
        Solved s;
        double cov[D * D], c[D];
        for (uint32_t j = 0; j < D; ++j) s.wb[j] = v[kSw + j] / n;
        s.yb = v[kSy] / n;
        for (uint32_t j = 0; j < D; ++j) {
            c[j] = v[kSwy + j] / n - s.wb[j] * s.yb;
            for (uint32_t k = j; k < D; ++k) cov[j * D + k] = cov[k * D + j] = v[ww(j, k)] / n - s.wb[j] * s.wb[k];
        }
        s.ok = invert_spd<D>(cov, s.jinv);
        if (!s.ok) return s;
        for (uint32_t j = 0; j < D; ++j) {
            double t = 0.0;
            for (uint32_t k = 0; k < D; ++k) t += s.jinv[j * D + k] * c[k];
            s.tau[j] = t;
        }
        return s;
    }

    // Cov(w)^-1 times the sum of (w_i - wb)(y_i - yb - (w_i - wb)' tau) over
    // rows of sums v and weight n, centred at s's means with s's tau.
    static void pseudo_sum(const double* v, double n, const Solved& s, double* out) {
        double g[D];
        for (uint32_t j = 0; j < D; ++j) {
            double e = v[kSwy + j] - s.wb[j] * v[kSy] - s.yb * v[kSw + j] + n * s.wb[j] * s.yb;
            for (uint32_t k = 0; k < D; ++k) {
                const double sjk = v[j <= k ? ww(j, k) : ww(k, j)];
                e -= (sjk - s.wb[j] * v[kSw + k] - s.wb[k] * v[kSw + j] + n * s.wb[j] * s.wb[k]) * s.tau[k];
            }
            g[j] = e;
        }
        for (uint32_t j = 0; j < D; ++j) {
            double t = 0.0;
            for (uint32_t k = 0; k < D; ++k) t += s.jinv[j * D + k] * g[k];
            out[j] = t;
        }
    }

    // Joint rule for every arm: rho_i = Cov(w)^-1 (w_i - wb)(y_i - yb - (w_i -
    // wb)' tau) with the node's means and solve; the gain is the sum over
    // children of ||sum rho||^2 / n. Each child holds at least min_leaf rows
    // of every arm (raw label), as the binary kind does for its two.
    class Rule {
      public:
        Rule(const Stat& node, uint32_t min_leaf, const double* inverse)
            : min_leaf_(min_child_rows(node.n, min_leaf)), min_arm_(min_leaf), inverse_(inverse) {
            if (!(node.sn > 0.0)) return;
            const double need = 2.0 * min_arm_;
            double others = 0.0;
            for (uint32_t a = 0; a < D; ++a) {
                if (node.v[kStats + a] < need) return;
                others += node.v[kStats + a];
            }
            if (node.n - others < need) return;
            s_ = solve_sums(node.v, node.sn);
            ok_ = s_.ok;
        }
        bool can_split() const { return ok_; }
        [[gnu::always_inline]] double gain(const Stat& left, const Stat& node) const {
            const uint32_t nr = node.n - left.n;
            if (left.n < min_leaf_ || nr < min_leaf_) return -1.0;
            const double least = min_arm_;
            double left_others = 0.0, right_others = 0.0;
            for (uint32_t a = 0; a < D; ++a) {
                const double l = left.v[kStats + a], r = node.v[kStats + a] - l;
                if (l < least || r < least) return -1.0;
                left_others += l;
                right_others += r;
            }
            if (left.n - left_others < least || nr - right_others < least) return -1.0;
            const double nl = left.sn, wr = node.sn - left.sn;
            if (!inverse_ && !(nl > 0.0 && wr > 0.0)) return -1.0;
            double rho[D];
            pseudo_sum(left.v, nl, s_, rho);
            double square = 0.0;
            for (uint32_t j = 0; j < D; ++j) square += rho[j] * rho[j];
            // The right child's sum is -rho: the node's sum of rho is zero.
            if (!inverse_) return square * (1.0 / nl + 1.0 / wr);
            return square * (inverse_[left.n] + inverse_[nr]);
        }
        double baseline() const { return 0.0; }

      private:
        uint32_t min_leaf_, min_arm_;
        const double* inverse_;
        bool ok_ = false;
        Solved s_;
    };

    static void store_leaf(const Stat& s, double* out) { store_means(s, kStats, out); }

    // One leaf's moment at the forest solution s (its means and tau), in
    // effect units: Cov(w)^-1 psi, whose little-bags variance per arm is the
    // diagonal of the sandwich Cov(w)^-1 Var(psi) Cov(w)^-1.
    static void moment(const double* leaf, const Solved& s, double* out) { pseudo_sum(leaf, 1.0, s, out); }
};

}  // namespace orvanta::engine
