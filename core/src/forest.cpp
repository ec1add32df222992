// Causal forest training (honest trees, parallel over trees and candidate
// features) and prediction.
#include "forest.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

namespace orvanta {
namespace {

// Below this many row visits a node's candidate searches run inline: a task
// costs more than it saves.
constexpr uint64_t kParallelWork = 1u << 15;
constexpr size_t kMaxThresholds = 10;

template <class T>
void shuffle_span(T* p, size_t n, Rng& rng) {
    for (size_t i = n; i > 1; --i) {
        size_t j = static_cast<size_t>(rng.below(i));
        std::swap(p[i - 1], p[j]);
    }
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
double arm_difference_of(const Idx* rows, size_t n, const VectorView& t, const VectorView& y) {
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
// lists bit for bit.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(ORVANTA_CANARY)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void accumulate(const double* vals, const double* ys, const uint8_t* treated, size_t n,
                const double* thr, SideSums& out) {
    double s_tl[kSlots] = {}, s_cl[kSlots] = {}, s_tr[kSlots] = {}, s_cr[kSlots] = {};
    uint64_t n_l[kSlots] = {}, n_tl[kSlots] = {};
    uint64_t n_treated = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = vals[i];
        const bool tr = treated[i] != 0;
        const double yt = tr ? ys[i] : 0.0;
        const double yc = tr ? 0.0 : ys[i];
        const uint64_t t1 = tr;
        n_treated += t1;
        for (size_t a = 0; a < kSlots; ++a) {
            const bool left = v <= thr[a];
            s_tl[a] += left ? yt : 0.0;
            s_cl[a] += left ? yc : 0.0;
            s_tr[a] += left ? 0.0 : yt;
            s_cr[a] += left ? 0.0 : yc;
            n_l[a] += left;
            n_tl[a] += left ? t1 : 0;
        }
    }
    for (size_t a = 0; a < kSlots; ++a) {
        out.s_tl[a] = s_tl[a];
        out.s_cl[a] = s_cl[a];
        out.s_tr[a] = s_tr[a];
        out.s_cr[a] = s_cr[a];
        out.n_l[a] = n_l[a];
        out.n_tl[a] = n_tl[a];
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
    accumulate(vals, ys, treated, n, thr, s);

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

// Stable in-place partition of rows and their carried values: rows whose
// key is <= threshold first. Returns the size of the left part.
template <class Idx>
size_t partition_carried(Idx* rows, double* ys, uint8_t* treated, const double* key, size_t n,
                         double threshold) {
    std::unique_ptr<Idx[]> r_rows(new Idx[n]);
    std::unique_ptr<double[]> r_ys(new double[n]);
    std::unique_ptr<uint8_t[]> r_tr(new uint8_t[n]);
    size_t nl = 0, nr = 0;
    for (size_t i = 0; i < n; ++i) {
        if (key[i] <= threshold) {
            rows[nl] = rows[i];
            ys[nl] = ys[i];
            treated[nl] = treated[i];
            ++nl;
        } else {
            r_rows[nr] = rows[i];
            r_ys[nr] = ys[i];
            r_tr[nr] = treated[i];
            ++nr;
        }
    }
    std::copy(r_rows.get(), r_rows.get() + nr, rows + nl);
    std::copy(r_ys.get(), r_ys.get() + nr, ys + nl);
    std::copy(r_tr.get(), r_tr.get() + nr, treated + nl);
    return nl;
}

// Stable in-place partition: rows with x[r, f] <= threshold first.
template <class Idx>
size_t partition(Idx* rows, size_t n, uint64_t f, double threshold, const FeatureMatrix& x) {
    std::unique_ptr<Idx[]> right(new Idx[n]);
    size_t nl = 0, nr = 0;
    for (size_t i = 0; i < n; ++i) {
        const Idx r = rows[i];
        if (x.at(r, f) <= threshold)
            rows[nl++] = r;
        else
            right[nr++] = r;
    }
    std::copy(right.get(), right.get() + nr, rows + nl);
    return nl;
}

// Candidate columns gathered per pass over a node's rows: reading a row's
// candidates together touches its cache lines once, and two columns keep the
// gathered block small.
constexpr size_t kChunk = 2;

template <class Idx>
class TreeBuilder {
public:
    TreeBuilder(const CausalForest& cfg, const FeatureMatrix& x, const VectorView& t,
                const VectorView& y, Rng* fixed)
        : cfg_(cfg), x_(x), t_(t), y_(y), fixed_(fixed) {}

    CausalTree build() {
        const uint64_t n = x_.rows;
        tree_.split_gains.assign(x_.cols, 0.0);
        std::unique_ptr<Idx[]> rows(new Idx[n]);
        for (uint64_t i = 0; i < n; ++i) rows[i] = static_cast<Idx>(i);
        shuffle_span(rows.get(), n, rng());
        const uint64_t h = n / 2;
        // Outcomes and arms of the split rows travel with them down the tree.
        std::unique_ptr<double[]> ys(new double[h]);
        std::unique_ptr<uint8_t[]> treated(new uint8_t[h]);
        for (uint64_t i = 0; i < h; ++i) {
            ys[i] = y_.at(rows[i]);
            treated[i] = t_.at(rows[i]) > 0.5;
        }
        node(rows.get(), ys.get(), treated.get(), h, rows.get() + h, n - h, 0);
        return std::move(tree_);
    }

private:
    Rng& rng() { return fixed_ ? *fixed_ : thread_rng(); }

    uint32_t leaf(uint32_t at, const Idx* e, size_t ne) {
        TreeNode& nd = tree_.nodes[at];
        nd.is_leaf = true;
        nd.effect = arm_difference_of(e, ne, t_, y_);
        nd.n_samples = ne;
        return at;
    }

    uint32_t node(Idx* s, double* ys, uint8_t* treated, size_t ns, Idx* e, size_t ne, uint64_t depth) {
        const uint32_t at = static_cast<uint32_t>(tree_.nodes.size());
        tree_.nodes.emplace_back();
        const uint64_t msl = cfg_.min_samples_leaf;
        if (depth >= cfg_.max_depth || ns < 2 * msl || ne < msl) return leaf(at, e, ne);
        if (Pool::cancelled()) return at;  // the result will be dropped

        const uint64_t p = x_.cols;
        std::vector<uint64_t> features(p);
        std::iota(features.begin(), features.end(), uint64_t{0});
        shuffle_span(features.data(), features.size(), rng());
        const size_t m = static_cast<size_t>(std::sqrt(static_cast<double>(p)));

        SplitCandidate best;
        std::unique_ptr<double[]> best_vals;
        std::unique_ptr<double[]> block;
        for (size_t c0 = 0; c0 < m; c0 += kChunk) {
            const size_t width = std::min(kChunk, m - c0);
            if (!block) block.reset(new double[ns * std::min(kChunk, m)]);
            for (size_t i = 0; i < ns; ++i)
                for (size_t c = 0; c < width; ++c) block[c * ns + i] = x_.at(s[i], features[c0 + c]);
            SplitCandidate found[kChunk];
            auto one = [&](size_t c) {
                found[c] = search(block.get() + c * ns, ys, treated, ns, features[c0 + c], msl, rng());
            };
            if (!fixed_ && width > 1 && static_cast<uint64_t>(ns) * width >= kParallelWork)
                Pool::instance().parallel_for(width, one);
            else
                for (size_t c = 0; c < width; ++c) one(c);
            // Fold in candidate order; keep the winner's column for the partition.
            size_t from_here = kChunk;
            for (size_t c = 0; c < width; ++c) {
                if (!(best.gain > found[c].gain)) {
                    best = found[c];
                    from_here = c;
                }
            }
            if (from_here < kChunk && best.has_split()) {
                if (!best_vals) best_vals.reset(new double[ns]);
                std::copy(block.get() + from_here * ns, block.get() + (from_here + 1) * ns, best_vals.get());
            }
        }
        block.reset();
        if (!best.has_split()) return leaf(at, e, ne);

        const uint64_t f = best.feature;
        if (f >= tree_.split_gains.size()) ORV_FAULT("split feature beyond the gain vector");
        tree_.split_gains[f] += best.gain;
        const size_t nls = partition_carried(s, ys, treated, best_vals.get(), ns, best.threshold);
        best_vals.reset();
        const size_t nle = partition(e, ne, f, best.threshold, x_);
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
};

}  // namespace

SplitCandidate combine_candidates(const std::vector<SplitCandidate>& found) {
    SplitCandidate best;
    for (const SplitCandidate& c : found)
        if (!(best.gain > c.gain)) best = c;
    return best;
}

double arm_difference(const std::vector<uint64_t>& rows, const VectorView& t, const VectorView& y) {
    return arm_difference_of(rows.data(), rows.size(), t, y);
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
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < p; ++j)
            if (!std::isfinite(x.at(i, j))) return CoreError::invalid_data();
    for (uint64_t i = 0; i < t.length; ++i)
        if (!std::isfinite(t.at(i))) return CoreError::invalid_data();
    for (uint64_t i = 0; i < y.length; ++i)
        if (!std::isfinite(y.at(i))) return CoreError::invalid_data();
    constexpr double eps = 2.220446049250313e-16;
    for (uint64_t i = 0; i < t.length; ++i) {
        const double v = t.at(i);
        if (std::fabs(v) > eps && std::fabs(v - 1.0) > eps) return CoreError::invalid_treatment(v);
    }
    if (t.length < n) return CoreError::length_mismatch("treatment", t.length, "features", n);
    if (y.length < n) return CoreError::length_mismatch("outcome", y.length, "features", n);

    forest.n_features = p;
    std::vector<CausalTree> grown(forest.n_trees);
    Pool::instance().parallel_for(
        grown.size(), [&](size_t i) { grown[i] = build_tree(forest, x, t, y, nullptr); }, hook);
    forest.trees = std::move(grown);
    return std::nullopt;
}

Result<EffectEstimate> predict(const CausalForest& forest, const FeatureMatrix& x) {
    if (forest.trees.empty()) return CoreError::model_not_fitted();
    const uint64_t n = x.rows;
    if (n == 0) return CoreError::empty_data();

    EffectEstimate est;
    est.predictions.assign(n, 0.0);
    for (const CausalTree& tree : forest.trees) {
        if (tree.nodes.empty()) continue;  // a tree without a root adds 0.0
        const TreeNode* nodes = tree.nodes.data();
        const size_t count = tree.nodes.size();
        for (uint64_t i = 0; i < n; ++i) {
            const TreeNode* nd = nodes;
            while (!nd->is_leaf) {
                if (nd->feature >= x.cols) return CoreError::feature_out_of_bounds(nd->feature);
                // NaN fails the test and goes right; -inf goes left.
                const uint32_t next = x.at(i, nd->feature) <= nd->threshold ? nd->left : nd->right;
                if (next >= count) ORV_FAULT("tree child index out of bounds");
                nd = nodes + next;
            }
            est.predictions[i] += nd->effect;
        }
    }
    const double n_trees = static_cast<double>(forest.trees.size());
    double sum = 0.0;
    for (double& v : est.predictions) {
        v /= n_trees;
        sum += v;
    }
    est.mean_effect = sum / static_cast<double>(n);
    est.confidence_intervals.reserve(n);
    for (double v : est.predictions)
        est.confidence_intervals.emplace_back(v + (-kIntervalHalfWidth), v + kIntervalHalfWidth);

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
