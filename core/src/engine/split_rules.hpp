// What every kind's split rule shares: the alpha-regularity bound on child
// sizes, the choice of the best split, and its search over a histogram.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "histogram.hpp"
#include "model.hpp"

namespace orvanta::engine {

// Each child keeps at least this fraction of its parent's rows (the
// alpha-regular trees of Wager and Athey, 2018); it also bounds tree depth.
constexpr double kMinChildFraction = 0.05;

// Where a kind's local solve divides by a second moment of the node (the
// variance of a real treatment, the instrument's covariance with the
// treatment), each child keeps at least this fraction of the node's: a leaf's
// estimate then never rests on a denominator near zero.
constexpr double kMinChildMoment = 0.05;

inline uint32_t min_child_rows(uint32_t node_rows, uint32_t min_leaf) {
    const uint32_t by_fraction = static_cast<uint32_t>(std::ceil(kMinChildFraction * node_rows));
    return by_fraction > min_leaf ? by_fraction : min_leaf;
}

struct SplitChoice {
    bool found = false;
    uint32_t feature = 0;
    uint32_t bin = 0;  // rows with code <= bin go left
    // Where the node's NaN rows on the feature go: kMissingLeft or
    // kMissingRight, or kMissingUnseen when the node has none.
    uint8_t missing = kMissingUnseen;
    double gain = 0.0;

    // Takes the split when its gain beats the best so far: candidates are
    // offered features ascending, bins ascending (NaN right before NaN left),
    // so ties keep the first.
    void offer(double g, uint32_t j, uint32_t k, uint8_t nan = kMissingUnseen) {
        if (!(g > gain)) return;
        found = true;
        gain = g;
        feature = j;
        bin = k;
        missing = nan;
    }
};

// The best admissible split over the candidate features (ascending), bins
// ascending; ties keep the first. Only gains above the rule's baseline count.
// A feature with NaN rows in the node tries them on each side of every
// threshold, and also alone on the right (all values left).
// Every kind's Rule::gain is marked always_inline: it runs once per candidate
// threshold, and inlined into the scans here and in the small-node search
// the node's constants stay in registers (about 3% of a binary fit).
// `least` is min_child_rows of the node: every rule refuses a child with
// fewer rows, so thresholds outside that range are not offered at all.
template <class K>
SplitChoice best_split(const Histogram<typename K::Stat>& h, const typename K::Rule& rule, const uint32_t* candidates,
                       uint32_t n_candidates, const std::vector<uint8_t>& has_missing, uint32_t least) {
    using Stat = typename K::Stat;
    SplitChoice best;
    best.gain = rule.baseline();
    const uint32_t n = h.total.n;
    for (uint32_t c = 0; c < n_candidates; ++c) {
        const uint32_t j = candidates[c];
        const Stat* b = h.bins_of(j);
        Stat left;
        if (!has_missing[j] || !(h.bits_of(j)[kMissingBin >> 6] >> (kMissingBin & 63) & 1)) {
            // Bins ascending; once the right child would hold fewer than
            // `least` rows no later bin can do better.
            [&] {
                const uint64_t* bits = h.bits_of(j);
                for (uint32_t wd = 0; wd < kWordsPerFeature; ++wd) {
                    for (uint64_t m = bits[wd]; m; m &= m - 1) {
                        const uint32_t k = wd * 64 + static_cast<uint32_t>(__builtin_ctzll(m));
                        left.add(b[k]);
                        if (left.n < least) continue;
                        if (n - left.n < least) return;
                        best.offer(rule.gain(left, h.total), j, k);
                    }
                }
            }();
            continue;
        }
        const Stat& nan = b[kMissingBin];
        const uint32_t values = h.total.n - nan.n;
        h.for_each_bin(j, [&](uint32_t k) {
            if (k == kMissingBin) return;
            left.add(b[k]);
            best.offer(rule.gain(left, h.total), j, k, kMissingRight);
            if (left.n == values) return;  // NaN left too would leave no right child
            Stat with_nan = left;
            with_nan.add(nan);
            best.offer(rule.gain(with_nan, h.total), j, k, kMissingLeft);
        });
    }
    return best;
}

}  // namespace orvanta::engine
