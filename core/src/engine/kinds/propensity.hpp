// The propensity forest of several arms: P(T = a | x) for the arms a = 1..D
// besides the reference arm 0, one forest for all of them. y holds the arm
// labels 0..D; a leaf keeps the share of its estimation rows in each arm
// 1..D, and a split maximises the sum over arms of the regression forest's
// criterion on the arm indicators (the squared-error reduction of the vector),
// as a multi-class forest of probabilities does.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "../split_rules.hpp"
#include "kind.hpp"

namespace orvanta::engine {

// D = arms - 1 shares per row; each arm count is its own kind (registry.hpp),
// for the reason multi_arm.hpp gives.
template <uint32_t D>
struct PropensityKind {
    static_assert(D >= 1);
    static constexpr const char* kName = "propensity";
    // Codes 19 to 33, one per contrast count.
    static constexpr uint32_t kCode = 18 + D;
    // y holds the labels 0 to D, checked (every arm holding rows) before a row is read.
    static constexpr InputUse kInputs[] = {reads("y", Check::Labels)};
    static constexpr uint32_t kOutputs = D;
    static constexpr uint32_t kStats = D;

    static std::array<const char*, kStats> names() {
        static const std::array<std::string, kStats> text = [] {
            std::array<std::string, kStats> t;
            for (uint32_t j = 0; j < D; ++j) t[j] = "share" + std::to_string(j + 1);
            return t;
        }();
        std::array<const char*, kStats> out;
        for (uint32_t i = 0; i < kStats; ++i) out[i] = text[i].c_str();
        return out;
    }
    static inline const std::array<const char*, kStats> kStatNames = names();

    // The weight of the rows of each arm 1..D.
    struct Stat : Sums<D> {
        static Stat of_row(const RowSource& s, uint32_t r) {
            Stat o;
            o.n = 1;
            o.sn = s.weighted() ? s.at(kWeight, r) : 1.0;
            const double label = s.at(kY, r);
            if (label != 0.0) o.v[static_cast<uint32_t>(label) - 1] = o.sn;
            return o;
        }
    };

    // The regression criterion summed over the arms, in the form of the gain
    // over the node: sum_j (S_jl n_r - S_jr n_l)^2 / (n_l n_r), which is
    // sum_j (S_jl^2 / n_l + S_jr^2 / n_r - S_j^2 / n) times n. A child that
    // holds the node's shares gains exactly zero (the shares are ratios of
    // small integers for unweighted rows), so a pure node never splits on
    // rounding, as the difference of two rounded sums of squares would.
    class Rule {
      public:
        Rule(const Stat& node, uint32_t min_leaf, const double* inverse)
            : min_leaf_(min_child_rows(node.n, min_leaf)), inverse_(inverse) {}
        bool can_split() const { return true; }
        [[gnu::always_inline]] double gain(const Stat& left, const Stat& node) const {
            const uint32_t nr = node.n - left.n;
            if (left.n < min_leaf_ || nr < min_leaf_) return -1.0;
            const double wl = left.sn, wr = node.sn - left.sn;
            if (!inverse_ && !(wl > 0.0 && wr > 0.0)) return -1.0;
            double s = 0.0;
            for (uint32_t j = 0; j < D; ++j) {
                const double d = left.v[j] * wr - (node.v[j] - left.v[j]) * wl;
                s += d * d;
            }
            if (inverse_) return s * inverse_[left.n] * inverse_[nr];
            // The reciprocals multiplied as the table's are: unit weights then
            // give the unweighted gains bit for bit (s / (wl * wr) rounds
            // differently and broke the shares' exact ties another way).
            return s * (1.0 / wl) * (1.0 / wr);
        }
        double baseline() const { return 0.0; }

      private:
        uint32_t min_leaf_;
        const double* inverse_;
    };

    static void store_leaf(const Stat& s, double* out) { store_means(s, kStats, out); }

    // The forest's shares are the forest average of the leaves' shares (none
    // without a tree: ok stays false).
    struct Solved {
        bool ok = false;
        double tau[D] = {};
    };
    static Solved solve_sums(const double* v, double n) {
        Solved s;
        s.ok = true;
        for (uint32_t j = 0; j < D; ++j) s.tau[j] = v[j] / n;
        return s;
    }

    // One leaf's moment at the forest solution, per arm.
    static void moment(const double* leaf, const Solved& s, double* out) {
        for (uint32_t j = 0; j < D; ++j) out[j] = leaf[j] - s.tau[j];
    }
};

}  // namespace orvanta::engine
