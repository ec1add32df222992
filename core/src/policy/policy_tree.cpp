// Exact policy-tree search: each feature sorted once, per-action prefix sums
// for one level, max-prefix segment trees for two, bounded root enumeration for three.
#include "policy_tree.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <string>

#include "../common/interrupt.hpp"
#include "../engine/model.hpp"
#include "../engine/parallel.hpp"

namespace orvanta::policy {
namespace {

using engine::InvalidInput;

constexpr double kNone = -std::numeric_limits<double>::infinity();
// A split has to beat what came before it (staying a leaf, an earlier feature
// or threshold) by more than this share of the rows' total absolute reward:
// sums of the same rows taken in another order differ by rounding only, and
// such a near-tie is no reason for another split.
constexpr double kTieShare = 1e-10;
// The most memory the segment trees of a search may take.
constexpr double kMaxSearchGiB = 3.0;

// What every search reads: rewards row-major, each feature's rows in
// ascending order, each row's block (run of split_step distinct values, so
// that splits fall only between blocks) and each block's largest value.
struct Problem {
    uint64_t n = 0;
    uint32_t p = 0, k = 0;
    uint64_t min_leaf = 1;
    std::vector<double> r;
    std::vector<std::vector<uint32_t>> block;
    std::vector<std::vector<double>> upper;
    std::vector<double> best, worst, scale;  // per row: max, min and max |.| over actions

    const double* row(uint32_t i) const { return r.data() + static_cast<size_t>(i) * k; }
};

// A set of rows, listed in the order of each feature.
struct Rows {
    std::vector<std::vector<uint32_t>> sorted;
    size_t size() const { return sorted.front().size(); }
};

struct Leaf {
    double value = kNone;
    int32_t action = 0;
};

struct Split {
    double value = kNone;
    int32_t feature = -1;
    uint32_t block = 0;   // rows in blocks <= block go left
    uint32_t splits = 0;  // in the subtree it roots
};

// Whether a subtree of value v with `splits` splits replaces the current
// choice: a better value beyond rounding, or as good with fewer splits.
bool better(double v, uint32_t splits, const Split& current, double tol) {
    return v > current.value + tol || (v >= current.value - tol && splits < current.splits);
}

double tolerance(const Problem& pb, const std::vector<uint32_t>& rows) {
    double s = 0.0;
    for (uint32_t i : rows) s += pb.scale[i];
    return kTieShare * s;
}

// The best single action for the rows; the lowest index among equals.
Leaf best_leaf(const Problem& pb, const std::vector<uint32_t>& rows) {
    std::vector<double> sum(pb.k, 0.0);
    for (uint32_t i : rows) {
        const double* ri = pb.row(i);
        for (uint32_t a = 0; a < pb.k; ++a) sum[a] += ri[a];
    }
    Leaf out;
    for (uint32_t a = 0; a < pb.k; ++a)
        if (sum[a] > out.value) out = {sum[a], static_cast<int32_t>(a)};
    return out;
}

// Rows of S split by feature j at block b.
void split_rows(const Problem& pb, const Rows& s, uint32_t j, uint32_t b, Rows& left, Rows& right) {
    const std::vector<uint32_t>& blk = pb.block[j];
    left.sorted.assign(pb.p, {});
    right.sorted.assign(pb.p, {});
    for (uint32_t f = 0; f < pb.p; ++f) {
        for (uint32_t i : s.sorted[f]) (blk[i] <= b ? left : right).sorted[f].push_back(i);
    }
}

// Positions after which the rows of `sorted` (in feature j's order) change
// block: the possible splits, each with the count of rows on its left.
std::vector<uint32_t> boundaries(const Problem& pb, uint32_t j, const std::vector<uint32_t>& sorted) {
    std::vector<uint32_t> out;
    const std::vector<uint32_t>& blk = pb.block[j];
    for (size_t i = 0; i + 1 < sorted.size(); ++i)
        if (blk[sorted[i]] != blk[sorted[i + 1]]) out.push_back(static_cast<uint32_t>(i + 1));
    return out;
}

// One level: the best split of S on any feature (value kNone when no split
// leaves min_leaf rows on each side). Candidates in order of feature, then
// threshold; a later one must win by more than `tol`.
Split best_stump(const Problem& pb, const Rows& s, double tol) {
    const uint32_t k = pb.k;
    const uint64_t n = s.size(), m = pb.min_leaf;
    Split out;
    if (n < 2 * m) return out;
    std::vector<double> total(k, 0.0), prefix(k);
    for (uint32_t i : s.sorted[0])
        for (uint32_t a = 0; a < k; ++a) total[a] += pb.row(i)[a];
    CancelPoll poll;
    for (uint32_t f = 0; f < pb.p; ++f) {
        const std::vector<uint32_t>& rows = s.sorted[f];
        const std::vector<uint32_t>& blk = pb.block[f];
        std::fill(prefix.begin(), prefix.end(), 0.0);
        for (size_t i = 0; i + 1 < n; ++i) {
            const double* ri = pb.row(rows[i]);
            for (uint32_t a = 0; a < k; ++a) prefix[a] += ri[a];
            if (blk[rows[i]] == blk[rows[i + 1]] || i + 1 < m || n - (i + 1) < m) continue;
            double l = kNone, r = kNone;
            for (uint32_t a = 0; a < k; ++a) {
                l = std::max(l, prefix[a]);
                r = std::max(r, total[a] - prefix[a]);
            }
            if (l + r > out.value + tol) out = {l + r, static_cast<int32_t>(f), blk[rows[i]], 1};
        }
        poll.tick_or_throw(n);
    }
    return out;
}

// Sums over the leaves (blocks of one feature) of the rows it holds, with,
// per ordered pair of actions (a, b), the largest prefix sum of r_a - r_b over
// the boundaries after each leaf: the best split on the feature sending the
// left rows to a and the right rows to b is then sum(r_b) plus that maximum,
// taken over the boundaries that leave enough rows on each side.
template <uint32_t KC>
class PrefixTree {
public:
    void reset(uint32_t leaves, uint32_t k) {
        k_ = KC ? KC : k;
        size_ = 1;
        while (size_ < leaves) size_ <<= 1;
        c_.assign(2 * size_, 0);
        s_.assign(2 * size_ * k, 0.0);
        mp_.assign(2 * size_ * k * k, 0.0);
    }

    // Adds sign * (row's rewards) to a leaf without updating the nodes above.
    void put(uint32_t leaf, const double* r, int sign) {
        const size_t node = size_ + leaf;
        c_[node] += sign;
        double* s = &s_[node * K()];
        for (uint32_t a = 0; a < K(); ++a) s[a] += sign > 0 ? r[a] : -r[a];
        leaf_pairs(node);
    }
    void build() {
        for (size_t node = size_ - 1; node >= 1; --node) combine(node);
    }
    void add(uint32_t leaf, const double* r, int sign) {
        put(leaf, r, sign);
        for (size_t node = (size_ + leaf) >> 1; node >= 1; node >>= 1) combine(node);
    }

    // The best total of a split with at least m rows on each side sending
    // the two sides to different actions; kNone when there is none. With
    // m = 1 the answer is that or the best single action, whichever is more.
    double best_split(uint64_t m) const {
        const int64_t c = c_[1];
        if (K() < 2 || c < static_cast<int64_t>(2 * m)) return kNone;
        if (m == 1) {
            // Every boundary qualifies, so the root's prefix maxima answer in
            // O(K^2) without a walk: a boundary leaving a side empty, and the
            // pairs a == b (their entries stay 0), give one action's total.
            const double* total = &s_[K()];
            const double* mp = &mp_[K() * K()];
            double out = kNone;
            for (uint32_t a = 0; a < K(); ++a)
                for (uint32_t b = 0; b < K(); ++b) out = std::max(out, total[b] + mp[a * K() + b]);
            return out;
        }
        const size_t lo = first_reaching(static_cast<int64_t>(m));
        const size_t hi_next = first_reaching(c - static_cast<int64_t>(m) + 1);
        if (hi_next == 0 || lo > hi_next - 1) return kNone;
        acc_.assign(K(), 0.0);
        best_.assign(static_cast<size_t>(K()) * K(), kNone);
        walk(1, 0, size_ - 1, lo, hi_next - 1);
        double out = kNone;
        const double* total = &s_[K()];
        for (uint32_t a = 0; a < K(); ++a)
            for (uint32_t b = 0; b < K(); ++b)
                if (a != b) out = std::max(out, total[b] + best_[a * K() + b]);
        return out;
    }

private:
    void leaf_pairs(size_t node) {
        const double* s = &s_[node * K()];
        double* mp = &mp_[node * K() * K()];
        for (uint32_t a = 0; a < K(); ++a)
            for (uint32_t b = 0; b < K(); ++b)
                if (a != b) mp[a * K() + b] = s[a] - s[b];
    }
    void combine(size_t node) {
        const size_t l = 2 * node, r = l + 1;
        c_[node] = c_[l] + c_[r];
        const double* sl = &s_[l * K()];
        const double* sr = &s_[r * K()];
        double* s = &s_[node * K()];
        for (uint32_t a = 0; a < K(); ++a) s[a] = sl[a] + sr[a];
        const double* ml = &mp_[l * K() * K()];
        const double* mr = &mp_[r * K() * K()];
        double* mp = &mp_[node * K() * K()];
        for (uint32_t a = 0; a < K(); ++a)
            for (uint32_t b = 0; b < K(); ++b) {
                if (a == b) continue;
                const size_t ab = a * K() + b;
                mp[ab] = std::max(ml[ab], (sl[a] - sl[b]) + mr[ab]);
            }
    }
    // The first leaf whose prefix count reaches `need` (size_ when none does).
    size_t first_reaching(int64_t need) const {
        if (c_[1] < need) return size_;
        size_t node = 1;
        while (node < size_) {
            if (c_[2 * node] >= need) {
                node = 2 * node;
            } else {
                need -= c_[2 * node];
                node = 2 * node + 1;
            }
        }
        return node - size_;
    }
    void walk(size_t node, size_t nl, size_t nr, size_t lo, size_t hi) const {
        if (nl > hi) return;
        const double* s = &s_[node * K()];
        if (nr < lo) {
            for (uint32_t a = 0; a < K(); ++a) acc_[a] += s[a];
            return;
        }
        if (lo <= nl && nr <= hi) {
            const double* mp = &mp_[node * K() * K()];
            for (uint32_t a = 0; a < K(); ++a)
                for (uint32_t b = 0; b < K(); ++b) {
                    const size_t ab = a * K() + b;
                    best_[ab] = std::max(best_[ab], (acc_[a] - acc_[b]) + mp[ab]);
                }
            for (uint32_t a = 0; a < K(); ++a) acc_[a] += s[a];
            return;
        }
        const size_t mid = (nl + nr) / 2;
        walk(2 * node, nl, mid, lo, hi);
        walk(2 * node + 1, mid + 1, nr, lo, hi);
    }

    // The action count: a constant for the common small counts, so that the
    // loops over actions unroll.
    uint32_t K() const { return KC ? KC : k_; }
    uint32_t k_ = 0;
    size_t size_ = 1;
    std::vector<int64_t> c_;
    std::vector<double> s_, mp_;
    mutable std::vector<double> acc_, best_;
};

// Reusable buffers of one task.
struct Scratch {
    PrefixTree<0> left, right;
    PrefixTree<2> left2, right2;
    PrefixTree<3> left3, right3;
    std::vector<uint32_t> local;  // per row: its block's rank among the blocks S occupies
};

// For each split of S on root feature j (the boundaries of j in S): each
// side's best leaf and best split (min_leaf rows per leaf), and the best of
// either with one row per leaf.
struct RootScan {
    std::vector<uint32_t> cut;  // rows on the left
    std::vector<double> leaf_left, leaf_right, left, right, left1, right1;
};

// Feature f's trees for every split of the root feature: rows move from the
// right tree to the left one in the root feature's order.
template <class Tree>
void sweep(const Problem& pb, const std::vector<uint32_t>& by_j, const std::vector<uint32_t>& by_f,
           const std::vector<uint32_t>& local, uint32_t leaves, Tree& left, Tree& right, bool two, CancelPoll& poll,
           RootScan& out) {
    const uint32_t k = pb.k;
    const size_t t_count = out.cut.size();
    size_t pos = 0;
    left.reset(leaves, k);
    right.reset(leaves, k);
    for (uint32_t i : by_f) right.put(local[i], pb.row(i), +1);
    right.build();
    for (size_t t = 0; t < t_count; ++t) {
        for (; pos < out.cut[t]; ++pos) {
            const uint32_t i = by_j[pos];
            left.add(local[i], pb.row(i), +1);
            right.add(local[i], pb.row(i), -1);
        }
        out.left[t] = std::max(out.left[t], left.best_split(pb.min_leaf));
        out.right[t] = std::max(out.right[t], right.best_split(pb.min_leaf));
        if (two) {
            out.left1[t] = std::max(out.left1[t], left.best_split(1));
            out.right1[t] = std::max(out.right1[t], right.best_split(1));
        }
        poll.tick_or_throw(64);
    }
}

RootScan scan_root(const Problem& pb, const Rows& s, uint32_t j, Scratch& sc) {
    const uint32_t k = pb.k;
    const std::vector<uint32_t>& by_j = s.sorted[j];
    RootScan out;
    out.cut = boundaries(pb, j, by_j);
    const size_t t_count = out.cut.size();
    out.leaf_left.assign(t_count, kNone);
    out.leaf_right.assign(t_count, kNone);
    // Leaves first: per-action prefix sums along j.
    std::vector<double> total(k, 0.0), prefix(k, 0.0);
    for (uint32_t i : by_j)
        for (uint32_t a = 0; a < k; ++a) total[a] += pb.row(i)[a];
    size_t pos = 0;
    for (size_t t = 0; t < t_count; ++t) {
        for (; pos < out.cut[t]; ++pos)
            for (uint32_t a = 0; a < k; ++a) prefix[a] += pb.row(by_j[pos])[a];
        for (uint32_t a = 0; a < k; ++a) {
            out.leaf_left[t] = std::max(out.leaf_left[t], prefix[a]);
            out.leaf_right[t] = std::max(out.leaf_right[t], total[a] - prefix[a]);
        }
    }
    out.left.assign(t_count, kNone);
    out.right.assign(t_count, kNone);
    out.left1 = out.leaf_left;
    out.right1 = out.leaf_right;
    if (t_count == 0) return out;
    const bool two = pb.min_leaf > 1;
    CancelPoll poll;
    for (uint32_t f = 0; f < pb.p; ++f) {
        const std::vector<uint32_t>& by_f = s.sorted[f];
        const std::vector<uint32_t>& blk = pb.block[f];
        uint32_t leaves = 0;
        for (size_t i = 0; i < by_f.size(); ++i) {
            if (i > 0 && blk[by_f[i]] != blk[by_f[i - 1]]) ++leaves;
            sc.local[by_f[i]] = leaves;
        }
        ++leaves;
        if (leaves < 2) continue;
        if (k == 2) {
            sweep(pb, by_j, by_f, sc.local, leaves, sc.left2, sc.right2, two, poll, out);
        } else if (k == 3) {
            sweep(pb, by_j, by_f, sc.local, leaves, sc.left3, sc.right3, two, poll, out);
        } else {
            sweep(pb, by_j, by_f, sc.local, leaves, sc.left, sc.right, two, poll, out);
        }
        CancelPoll::throw_if_stopped();
    }
    if (!two) {
        for (size_t t = 0; t < t_count; ++t) {
            out.left1[t] = std::max(out.left1[t], out.left[t]);
            out.right1[t] = std::max(out.right1[t], out.right[t]);
        }
    }
    return out;
}

// Two levels on S: the best value with min_leaf, the best with one row per
// leaf (a bound for the three-level search) and the root split to take.
struct TwoLevels {
    double value = kNone, value1 = kNone;
    uint32_t splits = 0;
    Split root;  // value kNone: stay a leaf
};

// The best root split of one feature's scan, after `start` (candidates in
// order of threshold, each winning by more than tol).
void best_root(const Problem& pb, const RootScan& scan, uint32_t j, const std::vector<uint32_t>& by_j, size_t n,
               double tol, Split& chosen, double& best1) {
    for (size_t t = 0; t < scan.cut.size(); ++t) {
        const uint32_t c = scan.cut[t];
        best1 = std::max(best1, scan.left1[t] + scan.right1[t]);
        if (c < pb.min_leaf || n - c < pb.min_leaf) continue;
        const bool split_left = scan.left[t] > scan.leaf_left[t] + tol;
        const bool split_right = scan.right[t] > scan.leaf_right[t] + tol;
        const double v = (split_left ? scan.left[t] : scan.leaf_left[t]) +
                         (split_right ? scan.right[t] : scan.leaf_right[t]);
        const uint32_t splits = 1 + split_left + split_right;
        if (better(v, splits, chosen, tol))
            chosen = {v, static_cast<int32_t>(j), pb.block[j][by_j[c - 1]], splits};
    }
}

TwoLevels two_levels(const Problem& pb, const Rows& s, Scratch& sc) {
    TwoLevels out;
    const double tol = tolerance(pb, s.sorted[0]);
    const double leaf = best_leaf(pb, s.sorted[0]).value;
    Split chosen;
    chosen.value = leaf;
    double best1 = leaf;
    for (uint32_t j = 0; j < pb.p; ++j) {
        const RootScan scan = scan_root(pb, s, j, sc);
        best_root(pb, scan, j, s.sorted[j], s.size(), tol, chosen, best1);
    }
    out.value = chosen.value;
    out.value1 = std::max(best1, chosen.value);
    out.splits = chosen.splits;
    if (chosen.feature >= 0) out.root = chosen;
    return out;
}

// Appends the subtree of S (at most `depth` levels below) in preorder;
// returns its node index.
int32_t emit(const Problem& pb, const Rows& s, uint32_t depth, const Split* given, Scratch& sc, PolicyTree& out);

int32_t emit_leaf(const Problem& pb, const Rows& s, PolicyTree& out) {
    const Leaf leaf = best_leaf(pb, s.sorted[0]);
    const int32_t at = static_cast<int32_t>(out.feature.size());
    out.feature.push_back(-1);
    out.threshold.push_back(0.0);
    out.left.push_back(-1);
    out.right.push_back(-1);
    out.action.push_back(leaf.action);
    out.count.push_back(s.size());
    out.reward.push_back(leaf.value);
    return at;
}

int32_t emit_split(const Problem& pb, const Rows& s, const Split& split, uint32_t child_depth, Scratch& sc,
                   PolicyTree& out) {
    const int32_t at = static_cast<int32_t>(out.feature.size());
    out.feature.push_back(split.feature);
    out.threshold.push_back(pb.upper[split.feature][split.block]);
    out.left.push_back(-1);
    out.right.push_back(-1);
    out.action.push_back(-1);
    out.count.push_back(s.size());
    out.reward.push_back(0.0);
    Rows l, r;
    split_rows(pb, s, static_cast<uint32_t>(split.feature), split.block, l, r);
    const int32_t li = emit(pb, l, child_depth, nullptr, sc, out);
    const int32_t ri = emit(pb, r, child_depth, nullptr, sc, out);
    const size_t last = out.feature.size() - 1;
    if (out.feature[li] < 0 && out.feature[ri] < 0 && out.action[li] == out.action[ri] &&
        static_cast<size_t>(ri) == last) {
        // Both sides take one action: the split changes nothing.
        for (int drop = 0; drop < 3; ++drop) {
            out.feature.pop_back();
            out.threshold.pop_back();
            out.left.pop_back();
            out.right.pop_back();
            out.action.pop_back();
            out.count.pop_back();
            out.reward.pop_back();
        }
        return emit_leaf(pb, s, out);
    }
    out.left[at] = li;
    out.right[at] = ri;
    out.reward[at] = out.reward[li] + out.reward[ri];
    return at;
}

int32_t emit(const Problem& pb, const Rows& s, uint32_t depth, const Split* given, Scratch& sc, PolicyTree& out) {
    if (given && given->feature >= 0) return emit_split(pb, s, *given, depth - 1, sc, out);
    if (depth == 0 || s.size() < 2 * pb.min_leaf) return emit_leaf(pb, s, out);
    const double leaf = best_leaf(pb, s.sorted[0]).value;
    const double tol = tolerance(pb, s.sorted[0]);
    Split split;
    if (depth == 1) {
        split = best_stump(pb, s, tol);
        if (!(split.value > leaf + tol)) split.feature = -1;
    } else {
        split = two_levels(pb, s, sc).root;
    }
    if (split.feature < 0) return emit_leaf(pb, s, out);
    return emit_split(pb, s, split, depth - 1, sc, out);
}

Scratch make_scratch(const Problem& pb) {
    Scratch sc;
    sc.local.assign(pb.n, 0);
    return sc;
}

// Largest of a shared value, raised atomically.
void raise_to(std::atomic<double>& shared, double v) {
    double cur = shared.load(std::memory_order_relaxed);
    while (v > cur && !shared.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

// Three levels: a root split with the best two-level subtree on each side.
// Each root feature's splits are searched branch and bound: the two-level
// values are computed exactly at some splits, and for the splits between two
// computed ones the value is bounded (with one row per leaf, moving the rows
// between them can add at most their best rewards and take at most their
// worst); a range whose bound cannot reach the best value found is skipped.
struct RootEval {
    uint32_t t;
    double value;
    uint32_t splits;
};

struct FeatureRoots {
    std::vector<uint32_t> cut;
    std::vector<RootEval> done;
};

FeatureRoots search_three(const Problem& pb, const Rows& all, uint32_t j, std::atomic<double>& incumbent, double tol,
                          Scratch& sc) {
    FeatureRoots out;
    const std::vector<uint32_t>& by_j = all.sorted[j];
    const size_t n = by_j.size();
    std::vector<uint32_t> cut;
    for (uint32_t c : boundaries(pb, j, by_j))
        if (c >= pb.min_leaf && n - c >= pb.min_leaf) cut.push_back(c);
    out.cut = cut;
    const size_t t_count = cut.size();
    if (t_count == 0) return out;
    std::vector<double> hi_sum(n + 1, 0.0), lo_sum(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) {
        hi_sum[i + 1] = hi_sum[i] + pb.best[by_j[i]];
        lo_sum[i + 1] = lo_sum[i] + pb.worst[by_j[i]];
    }
    std::vector<double> l1(t_count), r1(t_count);
    auto evaluate = [&](size_t t) {
        Rows l, r;
        split_rows(pb, all, j, pb.block[j][by_j[cut[t] - 1]], l, r);
        const TwoLevels a = two_levels(pb, l, sc), b = two_levels(pb, r, sc);
        l1[t] = a.value1;
        r1[t] = b.value1;
        const double v = a.value + b.value;
        out.done.push_back({static_cast<uint32_t>(t), v, 1 + a.splits + b.splits});
        raise_to(incumbent, v);
    };
    // The largest bound over the splits strictly between two computed ones.
    auto bound = [&](size_t a, size_t b) {
        double most = kNone;
        const uint32_t ca = cut[a], cb = cut[b];
        for (size_t t = a + 1; t < b; ++t) {
            const uint32_t c = cut[t];
            const double in_l = hi_sum[c] - hi_sum[ca], out_l = lo_sum[cb] - lo_sum[c];
            const double left = std::min(l1[a] + in_l, l1[b] - out_l);
            const double right = std::min(r1[b] + (hi_sum[cb] - hi_sum[c]), r1[a] - (lo_sum[c] - lo_sum[ca]));
            most = std::max(most, left + right);
        }
        return most;
    };
    evaluate(0);
    if (t_count > 1) evaluate(t_count - 1);
    using Range = std::pair<double, std::pair<size_t, size_t>>;
    std::priority_queue<Range> open;
    if (t_count > 2) open.push({bound(0, t_count - 1), {0, t_count - 1}});
    while (!open.empty()) {
        CancelPoll::throw_if_stopped();
        const auto [ub, range] = open.top();
        open.pop();
        if (ub < incumbent.load(std::memory_order_relaxed) - tol) continue;
        const size_t mid = (range.first + range.second) / 2;
        evaluate(mid);
        if (mid - range.first > 1) open.push({bound(range.first, mid), {range.first, mid}});
        if (range.second - mid > 1) open.push({bound(mid, range.second), {mid, range.second}});
    }
    return out;
}

Problem prepare(const FeatureMatrix& x, const FeatureMatrix& rewards, const SearchParams& params,
                const WaitHook& hook) {
    if (params.depth < 1 || params.depth > 3) throw InvalidInput("'depth' must be 1, 2 or 3");
    if (params.min_samples_leaf < 1) throw InvalidInput("'min_samples_leaf' must be at least 1");
    if (params.split_step < 1) throw InvalidInput("'split_step' must be at least 1");
    if (x.rows == 0) throw InvalidInput("'X' has no rows");
    if (x.cols == 0) throw InvalidInput("'X' has no columns");
    if (x.rows >= (uint64_t{1} << 32) - 1) throw InvalidInput("'X' has too many rows (at most 2**32 - 2)");
    if (rewards.rows != x.rows)
        throw InvalidInput("'rewards' has " + std::to_string(rewards.rows) + " rows, but 'X' has " +
                           std::to_string(x.rows));
    if (rewards.cols == 0) throw InvalidInput("'rewards' has no columns (one per action is needed)");
    if (rewards.cols > 64) throw InvalidInput("'rewards' has more than 64 columns (actions)");
    Problem pb;
    pb.n = x.rows;
    pb.p = static_cast<uint32_t>(x.cols);
    pb.k = static_cast<uint32_t>(rewards.cols);
    pb.min_leaf = params.min_samples_leaf;
    HookPoll poll(hook);
    pb.r.resize(pb.n * pb.k);
    pb.best.resize(pb.n);
    pb.worst.resize(pb.n);
    pb.scale.resize(pb.n);
    for (uint64_t i = 0; i < pb.n; ++i) {
        double hi = kNone, lo = -kNone, big = 0.0;
        for (uint32_t a = 0; a < pb.k; ++a) {
            const double v = rewards.at(i, a);
            if (!std::isfinite(v))
                throw InvalidInput("'rewards' holds a non-finite value at row " + std::to_string(i) + ", column " +
                                   std::to_string(a));
            pb.r[i * pb.k + a] = v;
            hi = std::max(hi, v);
            lo = std::min(lo, v);
            big = std::max(big, std::fabs(v));
        }
        pb.best[i] = hi;
        pb.worst[i] = lo;
        pb.scale[i] = big;
        poll.tick(pb.k);
    }
    pb.block.resize(pb.p);
    pb.upper.resize(pb.p);
    std::vector<uint32_t> order(pb.n);
    std::vector<double> col(pb.n);
    for (uint32_t j = 0; j < pb.p; ++j) {
        for (uint64_t i = 0; i < pb.n; ++i) {
            col[i] = x.at(i, j);
            if (std::isnan(col[i]))
                throw InvalidInput("'X' holds NaN at row " + std::to_string(i) + ", column " + std::to_string(j));
        }
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return col[a] < col[b]; });
        poll.tick(pb.n * 8);
        std::vector<uint32_t>& blk = pb.block[j];
        blk.resize(pb.n);
        uint64_t distinct = 0;
        for (uint64_t i = 0; i < pb.n; ++i) {
            if (i > 0 && col[order[i]] != col[order[i - 1]]) ++distinct;
            const uint32_t b = static_cast<uint32_t>(distinct / params.split_step);
            blk[order[i]] = b;
            if (b >= pb.upper[j].size()) pb.upper[j].push_back(col[order[i]]);
            else pb.upper[j][b] = col[order[i]];
        }
    }
    return pb;
}

Rows all_rows(const Problem& pb) {
    Rows s;
    s.sorted.resize(pb.p);
    for (uint32_t j = 0; j < pb.p; ++j) {
        std::vector<uint32_t>& v = s.sorted[j];
        v.resize(pb.n);
        std::iota(v.begin(), v.end(), 0u);
        const std::vector<uint32_t>& blk = pb.block[j];
        // Blocks order the rows as the values do; ties keep row order.
        std::stable_sort(v.begin(), v.end(), [&](uint32_t a, uint32_t b) { return blk[a] < blk[b]; });
    }
    return s;
}

}  // namespace

PolicyTree search(const FeatureMatrix& x, const FeatureMatrix& rewards, const SearchParams& params,
                  const WaitHook& hook) {
    const Problem pb = prepare(x, rewards, params, hook);
    const size_t tasks = engine::task_count(params.n_threads);
    if (params.depth >= 2) {
        // Each task holds two segment trees over a feature's blocks, with
        // K^2 + K + 1 numbers per node: refuse before allocating too much.
        size_t leaves = 1, size = 1;
        for (const std::vector<double>& u : pb.upper) leaves = std::max(leaves, u.size());
        while (size < leaves) size <<= 1;
        const double k = pb.k;
        const double gib = static_cast<double>(tasks) * 4.0 * static_cast<double>(size) * (k * k + k + 1) * 8.0 /
                           (1024.0 * 1024.0 * 1024.0);
        if (gib > kMaxSearchGiB)
            throw InvalidInput("a depth-" + std::to_string(params.depth) + " search over 'rewards' with " +
                               std::to_string(pb.k) + " columns and " + std::to_string(leaves) +
                               " split points on a feature of 'X' would need about " +
                               std::to_string(static_cast<int>(std::ceil(gib))) +
                               " GiB of memory; use a larger split_step or fewer actions");
    }
    const Rows all = all_rows(pb);
    PolicyTree out;
    if (params.depth == 1) {
        engine::run_tasks(1, 1, hook, [&](size_t) {
            Scratch sc;
            emit(pb, all, 1, nullptr, sc, out);
        });
        return out;
    }
    const double tol = tolerance(pb, all.sorted[0]);
    const double leaf = best_leaf(pb, all.sorted[0]).value;
    if (params.depth == 2) {
        std::vector<Split> per_feature(pb.p);
        std::vector<double> unused(pb.p, kNone);
        engine::run_tasks_with_state(
            pb.p, tasks, hook, [&] { return make_scratch(pb); },
            [&](Scratch& sc, size_t j) {
                const RootScan scan = scan_root(pb, all, static_cast<uint32_t>(j), sc);
                best_root(pb, scan, static_cast<uint32_t>(j), all.sorted[j], pb.n, tol, per_feature[j], unused[j]);
            });
        Split chosen;
        chosen.value = leaf;
        for (const Split& s : per_feature)
            if (s.feature >= 0 && better(s.value, s.splits, chosen, tol)) chosen = s;
        engine::run_tasks(1, 1, hook, [&](size_t) {
            Scratch sc = make_scratch(pb);
            emit(pb, all, 2, chosen.feature >= 0 ? &chosen : nullptr, sc, out);
        });
        return out;
    }
    // Depth 3: a first incumbent from the best two-level tree's root with the
    // best two-level subtree on each side, so that bounds prune from the start.
    std::atomic<double> incumbent{leaf};
    engine::run_tasks(1, 1, hook, [&](size_t) {
        Scratch sc = make_scratch(pb);
        const TwoLevels two = two_levels(pb, all, sc);
        raise_to(incumbent, two.value);
        if (two.root.feature < 0) return;
        Rows l, r;
        split_rows(pb, all, static_cast<uint32_t>(two.root.feature), two.root.block, l, r);
        raise_to(incumbent, two_levels(pb, l, sc).value + two_levels(pb, r, sc).value);
    });
    std::vector<FeatureRoots> roots(pb.p);
    engine::run_tasks_with_state(
        pb.p, tasks, hook, [&] { return make_scratch(pb); },
        [&](Scratch& sc, size_t j) { roots[j] = search_three(pb, all, static_cast<uint32_t>(j), incumbent, tol, sc); });
    // Every root within tol of the best was computed whatever the timing of
    // the shared bound; of them the fewest splits, then the first in
    // (feature, threshold) order wins.
    double most = leaf;
    for (const FeatureRoots& fr : roots)
        for (const RootEval& e : fr.done) most = std::max(most, e.value);
    Split chosen;
    if (!(leaf >= most - tol)) {
        uint32_t fewest = std::numeric_limits<uint32_t>::max(), at_j = 0, at_t = 0;
        for (uint32_t j = 0; j < pb.p; ++j)
            for (const RootEval& e : roots[j].done)
                if (e.value >= most - tol &&
                    (e.splits < fewest || (e.splits == fewest && j == at_j && e.t < at_t))) {
                    fewest = e.splits;
                    at_j = j;
                    at_t = e.t;
                }
        const uint32_t c = roots[at_j].cut[at_t];
        chosen = {most, static_cast<int32_t>(at_j), pb.block[at_j][all.sorted[at_j][c - 1]], fewest};
    }
    engine::run_tasks(1, 1, hook, [&](size_t) {
        Scratch sc = make_scratch(pb);
        emit(pb, all, 3, chosen.feature >= 0 ? &chosen : nullptr, sc, out);
    });
    return out;
}

}  // namespace orvanta::policy
