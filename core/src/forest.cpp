// Causal forest training (honest trees, parallel over trees and candidate
// features) and prediction.
#include "forest.hpp"

#include "interrupt.hpp"
#include "memory.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

namespace orvanta {
namespace {

// Below this many row visits a node's candidate searches run inline: a task
// costs more than it saves.
constexpr uint64_t kParallelWork = 1u << 15;
constexpr size_t kMaxThresholds = 10;

// Rows are visited in shuffled order, so every read of the matrix misses the
// cache; asking for a row a few iterations ahead overlaps those misses.
constexpr size_t kPrefetch = 16;
inline void prefetch_row(const FeatureMatrix& x, uint64_t row, uint64_t col) {
    __builtin_prefetch(x.data + static_cast<int64_t>(row) * x.row_stride + static_cast<int64_t>(col) * x.col_stride);
}

inline double difference(double sum_t, uint64_t n_t, double sum_c, uint64_t n_c) {
    if (n_t == 0 || n_c == 0) return 0.0;
    return sum_t / static_cast<double>(n_t) - sum_c / static_cast<double>(n_c);
}

inline double split_gain(double a, double b, uint64_t n_left, uint64_t n_right) {
    const double d = a - b;
    const double nl = static_cast<double>(n_left);
    const double nr = static_cast<double>(n_right);
    return d * d * (nl * nr) / ((nl + nr) * (nl + nr));
}

template <class Idx>
double arm_difference_of(const Idx* rows, size_t n, const VectorView& t, const VectorView& y,
                         CancelPoll& poll) {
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
    return difference(sum_t, n_t, sum_c, n_c);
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
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void accumulate(const double* vals, const double* ys, const uint8_t* treated, size_t n,
                const double* thr, SideSums& out, CancelPoll& poll) {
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

// The split search over one candidate column whose values, outcomes and
// arms have been gathered in list order.
SplitCandidate search(const double* vals, const double* ys, const uint8_t* treated, size_t n,
                      uint64_t feature, uint64_t min_leaf, Rng& rng) {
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
        const double left = difference(s.s_tl[q], s.n_tl[q], s.s_cl[q], nl - s.n_tl[q]);
        const double right = difference(s.s_tr[q], ntr, s.s_cr[q], nr - ntr);
        const double gain = split_gain(left, right, nl, nr);
        if (gain > best.gain) {
            best.gain = gain;
            best.threshold = theta[j];
            best.has = true;
        }
    }
    return best;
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
size_t partition_carried(Idx* rows, double* ys, uint8_t* treated, const double* key, size_t n,
                         double threshold, CancelPoll& poll) {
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
size_t partition(Idx* rows, size_t n, uint64_t f, double threshold, const FeatureMatrix& x,
                 CancelPoll& poll) {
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
    TreeBuilder(const CausalForest& cfg, const FeatureMatrix& x, const VectorView& t,
                const VectorView& y, Rng* fixed)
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
                found[c] = search(block.get() + c * ns, ys, treated, ns, features[c0 + c], msl, rng());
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
        const uint32_t right =
            node(s + nls, ys + nls, treated + nls, ns - nls, e + nle, ne - nle, depth + 1);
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

// The rows [begin, end) of x as a matrix of their own.
FeatureMatrix rows_of(const FeatureMatrix& x, uint64_t begin, uint64_t end) {
    return FeatureMatrix{x.data + static_cast<int64_t>(begin) * x.row_stride, end - begin, x.cols,
                         x.row_stride, x.col_stride};
}

bool all_finite(const FeatureMatrix& x) {
    for (uint64_t i = 0; i < x.rows; ++i)
        for (uint64_t j = 0; j < x.cols; ++j)
            if (!std::isfinite(x.at(i, j))) return false;
    return true;
}

bool all_finite(const VectorView& v, HookPoll& poll) {
    for (uint64_t i = 0; i < v.length;) {
        for (const uint64_t end = block_end(i, v.length, 1); i < end; ++i)
            if (!std::isfinite(v.at(i))) return false;
        poll.tick(kPollElements);
    }
    return true;
}

// Adds one tree's value for every row. Rows walk the tree level by level in
// batches: leaves point to themselves, so every row takes the same number of
// steps and each step is a select rather than a hard-to-predict branch.
// Trees that test a column the matrix lacks take the plain walk, which
// reports the column only when a row reaches it.
Status add_tree_values(const CausalTree& tree, const FeatureMatrix& x, std::vector<double>& out,
                       HookPoll& poll) {
    const std::vector<TreeNode>& nodes = tree.nodes;
    const size_t count = nodes.size();
    const uint64_t n = x.rows;
    if (count == 1) {
        for (uint64_t i = 0; i < n;) {
            for (const uint64_t end = block_end(i, n, 1); i < end; ++i) out[i] += nodes[0].effect;
            poll.tick(kPollElements);
        }
        return std::nullopt;
    }
    bool columns_present = true;
    size_t depth = 0;
    {
        std::vector<size_t> level(count, 0);
        for (size_t k = 0; k < count; ++k) {
            const TreeNode& nd = nodes[k];
            if (nd.is_leaf) continue;
            if (nd.feature >= x.cols) columns_present = false;
            if (nd.left >= count || nd.right >= count || nd.left <= k || nd.right <= k)
                ORV_FAULT("tree child index out of bounds");
            level[nd.left] = level[nd.right] = level[k] + 1;
            depth = std::max(depth, level[k] + 1);
        }
    }
    if (!columns_present) {
        for (uint64_t i = 0; i < n; ++i) {
            const TreeNode* nd = nodes.data();
            while (!nd->is_leaf) {
                if (nd->feature >= x.cols) return CoreError::feature_out_of_bounds(nd->feature);
                // NaN fails the test and goes right; -inf goes left.
                nd = nodes.data() + (x.at(i, nd->feature) <= nd->threshold ? nd->left : nd->right);
            }
            out[i] += nd->effect;
            poll.tick();
        }
        return std::nullopt;
    }
    struct Step {
        int64_t offset;  // column offset of the tested feature
        double threshold;
        uint32_t child[2];  // left, right
    };
    std::vector<Step> steps(count);
    for (size_t k = 0; k < count; ++k) {
        const TreeNode& nd = nodes[k];
        if (nd.is_leaf)
            steps[k] = Step{0, 0.0, {static_cast<uint32_t>(k), static_cast<uint32_t>(k)}};
        else
            steps[k] = Step{static_cast<int64_t>(nd.feature) * x.col_stride, nd.threshold, {nd.left, nd.right}};
    }
    constexpr size_t kBatch = 64;
    uint32_t at[kBatch];
    for (uint64_t b = 0; b < n; b += kBatch) {
        const size_t width = static_cast<size_t>(std::min<uint64_t>(kBatch, n - b));
        const double* row0 = x.data + static_cast<int64_t>(b) * x.row_stride;
        for (size_t r = 0; r < width; ++r) at[r] = 0;
        for (size_t level = 0; level < depth; ++level)
            for (size_t r = 0; r < width; ++r) {
                const Step& st = steps[at[r]];
                const double v = row0[static_cast<int64_t>(r) * x.row_stride + st.offset];
                at[r] = st.child[!(v <= st.threshold)];  // an index, not a branch
            }
        for (size_t r = 0; r < width; ++r) out[b + r] += nodes[at[r]].effect;
        poll.tick(width);
    }
    return std::nullopt;
}

}  // namespace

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

double arm_difference(const std::vector<uint64_t>& rows, const VectorView& t, const VectorView& y) {
    CancelPoll poll;
    return arm_difference_of(rows.data(), rows.size(), t, y, poll);
}

SplitCandidate best_split_for_feature(const std::vector<uint64_t>& rows, uint64_t feature,
                                      const FeatureMatrix& x, const VectorView& t,
                                      const VectorView& y, uint64_t min_samples_leaf, Rng& rng) {
    std::vector<double> vals(rows.size()), ys(rows.size());
    std::vector<uint8_t> treated(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        vals[i] = x.at(rows[i], feature);
        ys[i] = y.at(rows[i]);
        treated[i] = t.at(rows[i]) > 0.5;
    }
    return search(vals.data(), ys.data(), treated.data(), rows.size(), feature, min_samples_leaf, rng);
}

CausalTree build_tree(const CausalForest& config, const FeatureMatrix& x, const VectorView& t,
                      const VectorView& y, Rng* rng) {
    if (x.rows <= std::numeric_limits<uint32_t>::max())
        return TreeBuilder<uint32_t>(config, x, t, y, rng).build();
    return TreeBuilder<uint64_t>(config, x, t, y, rng).build();
}

Status fit(CausalForest& forest, const FeatureMatrix& x, const VectorView& t, const VectorView& y,
           const WaitHook& hook) {
    const uint64_t n = x.rows, p = x.cols;
    if (n == 0 || p == 0) return CoreError::empty_data();
    // The scans run on the calling thread, block by block with the hook
    // between blocks so that Ctrl-C can stop them.
    HookPoll poll(hook);
    for (uint64_t i = 0; i < n;) {
        const uint64_t end = block_end(i, n, p);
        if (!all_finite(rows_of(x, i, end))) return CoreError::invalid_data();
        i = end;
        poll.tick(kPollElements);
    }
    if (!all_finite(t, poll) || !all_finite(y, poll)) return CoreError::invalid_data();
    constexpr double eps = 2.220446049250313e-16;
    for (uint64_t i = 0; i < t.length;) {
        for (const uint64_t end = block_end(i, t.length, 1); i < end; ++i) {
            const double v = t.at(i);
            if (std::fabs(v) > eps && std::fabs(v - 1.0) > eps) return CoreError::invalid_treatment(v);
        }
        poll.tick(kPollElements);
    }
    if (t.length < n) return CoreError::length_mismatch("treatment", t.length, "features", n);
    if (y.length < n) return CoreError::length_mismatch("outcome", y.length, "features", n);

    // Each tree in flight holds its row lists, the carried outcomes and a
    // gathered block: about 30 bytes a row.
    const uint64_t in_flight = std::min<uint64_t>(forest.n_trees, Pool::instance().workers());
    ensure_available(saturating_mul(n, 32 * in_flight));

    forest.n_features = p;
    std::vector<CausalTree> grown(forest.n_trees);
    Pool::instance().parallel_for(
        grown.size(), [&](size_t i) { grown[i] = build_tree(forest, x, t, y, nullptr); }, hook);
    forest.trees = std::move(grown);
    return std::nullopt;
}

Result<EffectEstimate> predict(const CausalForest& forest, const FeatureMatrix& x,
                               const WaitHook& hook) {
    if (forest.trees.empty()) return CoreError::model_not_fitted();
    const uint64_t n = x.rows;
    if (n == 0) return CoreError::empty_data();

    ensure_available(saturating_mul(n, 3 * sizeof(double)));
    HookPoll poll(hook);
    EffectEstimate est;
    filled(est.predictions, n, 0.0, poll);
    for (const CausalTree& tree : forest.trees) {
        if (tree.nodes.empty()) continue;  // a tree without a root adds 0.0
        Status s = add_tree_values(tree, x, est.predictions, poll);
        if (s) return *s;
    }
    const double n_trees = static_cast<double>(forest.trees.size());
    double sum = 0.0;
    std::vector<double>& pred = est.predictions;
    for (uint64_t i = 0; i < n;) {
        for (const uint64_t end = block_end(i, n, 1); i < end; ++i) {
            pred[i] /= n_trees;
            sum += pred[i];
        }
        poll.tick(kPollElements);
    }
    est.mean_effect = sum / static_cast<double>(n);
    est.confidence_intervals.reserve(n);
    for (uint64_t i = 0; i < n;) {
        for (const uint64_t end = block_end(i, n, 1); i < end; ++i)
            est.confidence_intervals.emplace_back(pred[i] + (-kIntervalHalfWidth), pred[i] + kIntervalHalfWidth);
        poll.tick(kPollElements);
    }

    est.feature_importance.assign(forest.n_features, 0.0);
    for (const CausalTree& tree : forest.trees) {
        const size_t m = std::min<size_t>(tree.split_gains.size(), est.feature_importance.size());
        for (size_t j = 0; j < m; ++j) est.feature_importance[j] += tree.split_gains[j];
    }
    double total = 0.0;
    for (double v : est.feature_importance) total += v;
    if (total > 0)
        for (double& v : est.feature_importance) v /= total;
    return est;
}

}  // namespace orvanta
