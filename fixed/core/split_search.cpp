// Split search: per-threshold side sums in one pass over a gathered column,
// the gain of each drawn threshold, and the fold of candidates in order.
#include "split_search.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "../../core/src/common/interrupt.hpp"

namespace orvanta::fixed {
namespace {

constexpr size_t kMaxThresholds = 10;

inline double split_gain(double a, double b, uint64_t n_left, uint64_t n_right) {
    const double d = a - b;
    const double nl = static_cast<double>(n_left);
    const double nr = static_cast<double>(n_right);
    return d * d * (nl * nr) / ((nl + nr) * (nl + nr));
}

// Threshold slots per pass; unused slots hold -inf and send every row right.
constexpr size_t kSlots = 12;

struct SideSums {
    double s_tl[kSlots], s_cl[kSlots], s_tr[kSlots], s_cr[kSlots];
    uint64_t n_l[kSlots], n_tl[kSlots];
    uint64_t n_treated;
};

// One pass over the rows in list order accumulating, for every threshold,
// both sides' treated and control sums. Each sum receives the rows' values
// in list order and +0.0 for the others, which leaves a running sum that
// starts at +0.0 unchanged, so the sums equal those over the partitioned
// lists bit for bit. Masks select values bitwise: no branch per row. The
// rows go in blocks with a poll between them; the sums run on across blocks.
typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4i __attribute__((vector_size(32)));
constexpr size_t kGroups = kSlots / 4;

// Sanitizer runtimes start after ifunc resolvers run, so their builds go without.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void accumulate(const double* vals, const double* ys, const uint8_t* treated, size_t n, const double* thr,
                SideSums& out, CancelPoll& poll) {
    v4d th[kGroups], s_tl[kGroups], s_cl[kGroups], s_tr[kGroups], s_cr[kGroups];
    v4i n_l[kGroups], n_tl[kGroups];
    for (size_t g = 0; g < kGroups; ++g) {
        th[g] = v4d{thr[4 * g], thr[4 * g + 1], thr[4 * g + 2], thr[4 * g + 3]};
        s_tl[g] = s_cl[g] = s_tr[g] = s_cr[g] = v4d{0.0, 0.0, 0.0, 0.0};
        n_l[g] = n_tl[g] = v4i{0, 0, 0, 0};
    }
    uint64_t n_treated = 0;
    for (size_t i = 0; i < n;) {
        for (const size_t end = block_end(i, n, 1); i < end; ++i) {
            const int64_t t_mask = -static_cast<int64_t>(treated[i] != 0);
            n_treated += treated[i] != 0;
            int64_t y_bits;
            std::memcpy(&y_bits, ys + i, sizeof y_bits);
            const v4i tm = v4i{t_mask, t_mask, t_mask, t_mask};
            const v4i yb = v4i{y_bits, y_bits, y_bits, y_bits};
            const v4i yt = yb & tm;
            const v4i yc = yb & ~tm;
            const double v = vals[i];
            const v4d vv = v4d{v, v, v, v};
            for (size_t g = 0; g < kGroups; ++g) {
                const v4i left = vv <= th[g];  // all ones where the row goes left
                s_tl[g] += reinterpret_cast<v4d>(yt & left);
                s_cl[g] += reinterpret_cast<v4d>(yc & left);
                s_tr[g] += reinterpret_cast<v4d>(yt & ~left);
                s_cr[g] += reinterpret_cast<v4d>(yc & ~left);
                n_l[g] -= left;
                n_tl[g] -= left & tm;
            }
        }
        if (poll.tick(kPollElements)) break;  // the sums will be dropped
    }
    for (size_t g = 0; g < kGroups; ++g)
        for (size_t l = 0; l < 4; ++l) {
            out.s_tl[4 * g + l] = s_tl[g][l];
            out.s_cl[4 * g + l] = s_cl[g][l];
            out.s_tr[4 * g + l] = s_tr[g][l];
            out.s_cr[4 * g + l] = s_cr[g][l];
            out.n_l[4 * g + l] = static_cast<uint64_t>(n_l[g][l]);
            out.n_tl[4 * g + l] = static_cast<uint64_t>(n_tl[g][l]);
        }
    out.n_treated = n_treated;
}

}  // namespace

SplitCandidate search_gathered(const double* vals, const double* ys, const uint8_t* treated, size_t n, uint64_t feature,
                               uint64_t min_leaf, Rng& rng) {
    SplitCandidate best;
    best.feature = feature;
    const size_t k = std::min<size_t>(n, kMaxThresholds);
    if (k == 0) return best;

    double theta[kMaxThresholds];
    for (size_t j = 0; j < k; ++j) theta[j] = vals[rng.below(n)];

    // Equal thresholds split alike and cannot improve on each other.
    double thr[kSlots];
    size_t nu = 0;
    for (size_t j = 0; j < k; ++j) {
        size_t q = 0;
        while (q < nu && !(thr[q] == theta[j])) ++q;
        if (q == nu) thr[nu++] = theta[j];
    }
    for (size_t q = nu; q < kSlots; ++q) thr[q] = -std::numeric_limits<double>::infinity();

    SideSums s;
    CancelPoll poll;  // its own: searches of one node run on several workers
    accumulate(vals, ys, treated, n, thr, s, poll);

    // Draw order decides among equal gains: only a strictly greater gain wins.
    for (size_t j = 0; j < k; ++j) {
        size_t q = 0;
        while (q < nu && !(thr[q] == theta[j])) ++q;
        if (q == nu) continue;  // a NaN threshold sends every row right
        const uint64_t nl = s.n_l[q], nr = n - nl;
        if (nl < min_leaf || nr < min_leaf) continue;
        const uint64_t ntr = s.n_treated - s.n_tl[q];
        const double left = mean_difference(s.s_tl[q], s.n_tl[q], s.s_cl[q], nl - s.n_tl[q]);
        const double right = mean_difference(s.s_tr[q], ntr, s.s_cr[q], nr - ntr);
        const double gain = split_gain(left, right, nl, nr);
        if (gain > best.gain) {
            best.gain = gain;
            best.threshold = theta[j];
            best.has = true;
        }
    }
    return best;
}

bool fold_candidate(SplitCandidate& best, const SplitCandidate& next) {
    if (best.gain > next.gain) return false;
    best = next;
    return true;
}

SplitCandidate combine_candidates(const std::vector<SplitCandidate>& found) {
    SplitCandidate best;
    for (const SplitCandidate& c : found) fold_candidate(best, c);
    return best;
}

SplitCandidate best_split_for_feature(const std::vector<uint64_t>& rows, uint64_t feature, const FeatureMatrix& x,
                                      const VectorView& t, const VectorView& y, uint64_t min_samples_leaf, Rng& rng) {
    std::vector<double> vals(rows.size()), ys(rows.size());
    std::vector<uint8_t> treated(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        vals[i] = x.at(rows[i], feature);
        ys[i] = y.at(rows[i]);
        treated[i] = t.at(rows[i]) > 0.5;
    }
    return search_gathered(vals.data(), ys.data(), treated.data(), rows.size(), feature, min_samples_leaf, rng);
}

}  // namespace orvanta::fixed
