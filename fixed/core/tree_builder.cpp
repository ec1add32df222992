// Honest tree building: the shuffled halves, nodes split on the best of a
// few random thresholds over random candidate columns (searched in parallel
// when the node is large), stable partitions, and leaf effects.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "../../core/src/common/interrupt.hpp"
#include "forest.hpp"
#include "split_search.hpp"

namespace orvanta::fixed {
namespace {

// Below this many row visits a node's candidate searches run inline: a task
// costs more than it saves.
constexpr uint64_t kParallelWork = 1u << 15;

// Rows are visited in shuffled order, so every read of the matrix misses the
// cache; asking for a row a few iterations ahead overlaps those misses.
constexpr size_t kPrefetch = 16;
inline void prefetch_row(const FeatureMatrix& x, uint64_t row, uint64_t col) {
    __builtin_prefetch(x.data + static_cast<int64_t>(row) * x.row_stride + static_cast<int64_t>(col) * x.col_stride);
}

template <class Idx>
double arm_difference_of(const Idx* rows, size_t n, const VectorView& t, const VectorView& y, CancelPoll& poll) {
    double sum_t = 0.0, sum_c = 0.0;
    uint64_t n_t = 0, n_c = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t r = rows[i];
        if (t.at(r) > 0.5) {
            sum_t += y.at(r);
            ++n_t;
        } else {
            sum_c += y.at(r);
            ++n_c;
        }
        if (poll.tick()) break;  // the value will be dropped
    }
    return mean_difference(sum_t, n_t, sum_c, n_c);
}

// Stable in-place partition of one array by precomputed sides, through a
// scratch buffer for the right part. Stopped early, it leaves the array
// mixed but every index in bounds.
template <class T>
void partition_by(T* a, const uint8_t* goes_left, size_t n, size_t n_left, CancelPoll& poll) {
    std::unique_ptr<T[]> right(new T[n - n_left]);
    size_t nl = 0, nr = 0;
    for (size_t i = 0; i < n;) {
        for (const size_t end = block_end(i, n, 1); i < end; ++i) {
            if (goes_left[i])
                a[nl++] = a[i];
            else
                right[nr++] = a[i];
        }
        if (poll.tick(kPollElements)) break;
    }
    std::copy(right.get(), right.get() + nr, a + nl);
}

// Stable in-place partition of rows and their carried values: rows whose
// key is <= threshold first. Returns the size of the left part.
template <class Idx>
size_t partition_carried(Idx* rows, double* ys, uint8_t* treated, const double* key, size_t n, double threshold,
                         CancelPoll& poll) {
    std::unique_ptr<uint8_t[]> goes_left(new uint8_t[n]);
    size_t nl = 0;
    for (size_t i = 0; i < n;) {
        for (const size_t end = block_end(i, n, 1); i < end; ++i) {
            goes_left[i] = key[i] <= threshold;
            nl += goes_left[i];
        }
        // Sides unknown past the stop: leave the arrays alone.
        if (poll.tick(kPollElements)) return 0;
    }
    partition_by(rows, goes_left.get(), n, nl, poll);
    partition_by(ys, goes_left.get(), n, nl, poll);
    partition_by(treated, goes_left.get(), n, nl, poll);
    return nl;
}

// Stable in-place partition: rows with x[r, f] <= threshold first.
template <class Idx>
size_t partition(Idx* rows, size_t n, uint64_t f, double threshold, const FeatureMatrix& x, CancelPoll& poll) {
    std::unique_ptr<Idx[]> right(new Idx[n]);
    size_t nl = 0, nr = 0;
    for (size_t i = 0; i < n;) {
        for (const size_t end = block_end(i, n, 1); i < end; ++i) {
            if (i + kPrefetch < n) prefetch_row(x, rows[i + kPrefetch], f);
            const Idx r = rows[i];
            if (x.at(r, f) <= threshold)
                rows[nl++] = r;
            else
                right[nr++] = r;
        }
        if (poll.tick(kPollElements)) break;
    }
    std::copy(right.get(), right.get() + nr, rows + nl);
    return nl;
}

// Candidate columns gathered per pass over a node's rows: reading a row's
// candidates together touches its cache lines once. Up to four columns go in
// one pass; with more candidates, passes of three leave room for keeping the
// winner's column, so that the block stays as small.
constexpr size_t kChunk = 4;
inline size_t chunk_for(size_t m) { return m <= kChunk ? m : kChunk - 1; }

template <class Idx>
class TreeBuilder {
  public:
    TreeBuilder(const CausalForest& cfg, const FeatureMatrix& x, const VectorView& t, const VectorView& y, Rng* fixed)
        : cfg_(cfg), x_(x), t_(t), y_(y), fixed_(fixed) {}

    // A build whose pool loop is cancelled stops within a poll's worth of
    // work and returns an unfinished tree, which the caller drops.
    CausalTree build() {
        const uint64_t n = x_.rows;
        tree_.split_gains.assign(x_.cols, 0.0);
        std::unique_ptr<Idx[]> rows(new Idx[n]);
        for (uint64_t i = 0; i < n; ++i) rows[i] = static_cast<Idx>(i);
        if (!rng().shuffle(rows.get(), n, [&] { return poll_.tick(); })) return std::move(tree_);
        const uint64_t h = n / 2;
        // Outcomes and arms of the split rows travel with them down the tree.
        std::unique_ptr<double[]> ys(new double[h]);
        std::unique_ptr<uint8_t[]> treated(new uint8_t[h]);
        for (uint64_t i = 0; i < h; ++i) {
            ys[i] = y_.at(rows[i]);
            treated[i] = t_.at(rows[i]) > 0.5;
            if (poll_.tick()) return std::move(tree_);
        }
        node(rows.get(), ys.get(), treated.get(), h, rows.get() + h, n - h, 0);
        return std::move(tree_);
    }

  private:
    Rng& rng() { return fixed_ ? *fixed_ : thread_rng(); }

    uint32_t leaf(uint32_t at, const Idx* e, size_t ne) {
        TreeNode& nd = tree_.nodes[at];
        nd.is_leaf = true;
        nd.effect = arm_difference_of(e, ne, t_, y_, poll_);
        nd.n_samples = ne;
        return at;
    }

    uint32_t node(Idx* s, double* ys, uint8_t* treated, size_t ns, Idx* e, size_t ne, uint64_t depth) {
        const uint32_t at = static_cast<uint32_t>(tree_.nodes.size());
        tree_.nodes.emplace_back();
        const uint64_t msl = cfg_.min_samples_leaf;
        if (depth >= cfg_.max_depth || ns < 2 * msl || ne < msl) return leaf(at, e, ne);
        // Once the loop is cancelled every return leaves an unfinished node:
        // the tree will be dropped.
        if (CancelPoll::stopped()) return at;

        const uint64_t p = x_.cols;
        std::vector<uint64_t> features(p);
        std::iota(features.begin(), features.end(), uint64_t{0});
        if (!rng().shuffle(features.data(), features.size(), [&] { return poll_.tick(); })) return at;
        const size_t m = static_cast<size_t>(std::sqrt(static_cast<double>(p)));

        SplitCandidate best;
        const size_t chunk = chunk_for(m);
        std::unique_ptr<double[]> block(new double[ns * chunk]);
        std::unique_ptr<double[]> kept;  // the winner's column once the block is reused
        const double* best_vals = nullptr;
        for (size_t c0 = 0; c0 < m; c0 += chunk) {
            const size_t width = std::min(chunk, m - c0);
            for (size_t i = 0; i < ns;) {
                for (const size_t end = block_end(i, ns, width); i < end; ++i) {
                    if (i + kPrefetch < ns) prefetch_row(x_, s[i + kPrefetch], features[c0]);
                    for (size_t c = 0; c < width; ++c) block[c * ns + i] = x_.at(s[i], features[c0 + c]);
                }
                if (poll_.tick(kPollElements)) return at;
            }
            SplitCandidate found[kChunk];
            auto one = [&](size_t c) {
                found[c] = search_gathered(block.get() + c * ns, ys, treated, ns, features[c0 + c], msl, rng());
            };
            if (!fixed_ && width > 1 && static_cast<uint64_t>(ns) * width >= kParallelWork)
                Pool::instance().parallel_for(width, one);
            else
                for (size_t c = 0; c < width; ++c) one(c);
            if (CancelPoll::stopped()) return at;  // a search may have stopped early
            // Fold in candidate order; keep the winner's column for the partition.
            for (size_t c = 0; c < width; ++c)
                if (fold_candidate(best, found[c])) best_vals = block.get() + c * ns;
            const bool in_block = best_vals != kept.get();
            if (c0 + chunk < m && best_vals && in_block) {
                if (!kept) kept.reset(new double[ns]);
                std::copy(best_vals, best_vals + ns, kept.get());
                best_vals = kept.get();
            }
        }
        if (!best.has_split()) return leaf(at, e, ne);

        const uint64_t f = best.feature;
        if (f >= tree_.split_gains.size()) ORV_FAULT("split feature beyond the gain vector");
        tree_.split_gains[f] += best.gain;
        const size_t nls = partition_carried(s, ys, treated, best_vals, ns, best.threshold, poll_);
        block.reset();
        kept.reset();
        const size_t nle = partition(e, ne, f, best.threshold, x_, poll_);
        if (CancelPoll::stopped()) return at;  // a partition may have stopped early
        const uint32_t left = node(s, ys, treated, nls, e, nle, depth + 1);
        const uint32_t right = node(s + nls, ys + nls, treated + nls, ns - nls, e + nle, ne - nle, depth + 1);
        TreeNode& nd = tree_.nodes[at];
        nd.is_leaf = false;
        nd.feature = f;
        nd.threshold = best.threshold;
        nd.left = left;
        nd.right = right;
        return at;
    }

    const CausalForest& cfg_;
    const FeatureMatrix& x_;
    const VectorView& t_;
    const VectorView& y_;
    Rng* fixed_;
    CausalTree tree_;
    CancelPoll poll_;  // for the loops of this build's own thread
};

}  // namespace

double arm_difference(const std::vector<uint64_t>& rows, const VectorView& t, const VectorView& y) {
    CancelPoll poll;
    return arm_difference_of(rows.data(), rows.size(), t, y, poll);
}

CausalTree build_tree(const CausalForest& config, const FeatureMatrix& x, const VectorView& t, const VectorView& y,
                      Rng* rng) {
    if (x.rows <= std::numeric_limits<uint32_t>::max()) return TreeBuilder<uint32_t>(config, x, t, y, rng).build();
    return TreeBuilder<uint64_t>(config, x, t, y, rng).build();
}

}  // namespace orvanta::fixed
