// The split criteria: regression (sum over children of S^2/n) and the
// gradient-based causal rule (same criterion on pseudo-outcomes), evaluated
// on histogram prefix sums.
#pragma once

#include <cmath>
#include <cstdint>

#include "histogram.hpp"

namespace orvanta::engine {

// Each child keeps at least this fraction of its parent's rows (the
// alpha-regular trees of Wager and Athey, 2018); it also bounds tree depth.
constexpr double kMinChildFraction = 0.05;

inline uint32_t min_child_rows(uint32_t node_rows, uint32_t min_leaf) {
    const uint32_t by_fraction = static_cast<uint32_t>(std::ceil(kMinChildFraction * node_rows));
    return by_fraction > min_leaf ? by_fraction : min_leaf;
}

struct SplitChoice {
    bool found = false;
    uint32_t feature = 0;
    uint32_t bin = 0;  // rows with code <= bin go left
    double gain = 0.0;
};

class RegressionRule {
public:
    using Stat = RegressionStat;
    // inverse[k] = 1/k for every k up to the node's rows (no division per bin).
    RegressionRule(const Stat& node, uint32_t min_leaf, const double* inverse)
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

// Pseudo-outcome rho_i = (W_i - Wb)(Y_i - Yb - (W_i - Wb) tau) / var(W) with the
// node's means and local effect tau; a child's sum of rho is linear in its raw
// sums, and the gain is sum over children of (sum rho)^2 / n.
class CausalRule {
public:
    using Stat = CausalStat;
    CausalRule(const Stat& node, uint32_t min_leaf, const double* inverse)
        : min_leaf_(min_child_rows(node.n, min_leaf)), min_arm_(min_leaf / 2 > 1 ? min_leaf / 2 : 1), inverse_(inverse) {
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

// The best admissible split over the candidate features (ascending), bins
// ascending; ties keep the first. Only gains above the rule's baseline count.
template <class Rule>
SplitChoice best_split(const Histogram<typename Rule::Stat>& h, const Rule& rule, const uint32_t* candidates,
                       uint32_t n_candidates) {
    using Stat = typename Rule::Stat;
    SplitChoice best;
    best.gain = rule.baseline();
    for (uint32_t c = 0; c < n_candidates; ++c) {
        const uint32_t j = candidates[c];
        const Stat* b = h.bins_of(j);
        Stat left;
        h.for_each_bin(j, [&](uint32_t k) {
            left.add(b[k]);
            if (left.n == h.total.n) return;  // the last occupied bin: no right child
            const double g = rule.gain(left, h.total);
            if (g > best.gain) {
                best.found = true;
                best.gain = g;
                best.feature = j;
                best.bin = k;
            }
        });
    }
    return best;
}

}  // namespace orvanta::engine
