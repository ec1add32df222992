// Exact policy-tree search: each feature sorted once, per-action prefix sums
// for one level, max-prefix segment trees for two, bounded root enumeration for three.
#include "policy_tree.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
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

// The two sides of a root split, each as sums over the leaves (blocks of one
// child feature) of the rows it holds, with, per ordered pair of actions
// (a, b), the largest prefix sum of r_a - r_b over the boundaries after each
// leaf: the best split of a side on the child feature sending its left rows to
// a and its right rows to b is then sum(r_b) plus that maximum, taken over
// the boundaries that leave enough rows on each side. Both sides live in one
// array, node by node, so that moving a row from the right side to the left
// walks one path up the tree and touches one run of memory per node; the
// arithmetic is that of two separate trees, so its sums are the same.
// Two doubles that the compiler keeps in one vector register.
typedef double Lanes __attribute__((vector_size(16)));

template <uint32_t KC>
class SideTrees {
  public:
    enum Side : uint32_t { kLeft = 0, kRight = 1 };

    // Empty sides over `leaves` leaves; with `counts`, each node also counts
    // its rows (needed only when a leaf must hold more than one row).
    void reset(uint32_t leaves, uint32_t k, bool counts) {
        k_ = KC ? KC : k;
        side_ = K() * K();  // K sums, then the K (K - 1) pairs a != b
        size_ = 1;
        while (size_ < leaves) size_ <<= 1;
        v_.assign(2 * size_ * 2 * side_, 0.0);
        counts_ = counts;
        c_.assign(counts ? 2 * size_ * 2 : 0, 0);
        rows_[0] = rows_[1] = 0;
    }

    // Adds a row to the right side's leaf without updating the nodes above.
    void put_right(uint32_t leaf, const double* r) {
        const size_t node = size_ + leaf;
        double* s = at(node, kRight);
        for (uint32_t a = 0; a < K(); ++a) s[a] += r[a];
        leaf_pairs(s);
        if (counts_) ++c_[2 * node + kRight];
        ++rows_[kRight];
    }
    void build() {
        for (size_t node = size_ - 1; node >= 1; --node) combine(node, kRight);
    }
    // Moves a row from the right side to the left at its leaf; returns the
    // leaf's parent, from which `lift` brings the nodes above up to date.
    size_t move_leaf(uint32_t leaf, const double* r) {
        const size_t node = size_ + leaf;
        double* l = at(node, kLeft);
        double* rt = at(node, kRight);
        for (uint32_t a = 0; a < K(); ++a) {
            l[a] += r[a];
            rt[a] += -r[a];
        }
        leaf_pairs(l);
        leaf_pairs(rt);
        if (counts_) {
            ++c_[2 * node + kLeft];
            --c_[2 * node + kRight];
        }
        ++rows_[kLeft];
        --rows_[kRight];
        return node >> 1;
    }
    size_t leaf_base() const { return size_; }
    // Recomputes both sides of one node from its children.
    void lift(size_t node) {
        combine(node, kLeft);
        combine(node, kRight);
    }

    // The best total of a split of one side with at least m rows on each
    // side sending the two sides to different actions; kNone when there is
    // none. With m = 1 the answer is that or the best single action,
    // whichever is more.
    double best_split(Side side, uint64_t m) const {
        const int64_t c = rows_[side];
        if (K() < 2 || c < static_cast<int64_t>(2 * m)) return kNone;
        const double* total = at(1, side);
        const double* mp = total + K();
        double out = kNone;
        if (m == 1) {
            // Every boundary qualifies, so the root's prefix maxima answer in
            // O(K^2) without a walk: a boundary leaving a side empty, and the
            // pairs a == b, give one action's total.
            for (uint32_t a = 0; a < K(); ++a) {
                out = std::max(out, total[a]);
                for (uint32_t b = 0, ab = a * (K() - 1); b < K(); ++b) {
                    if (b == a) continue;
                    out = std::max(out, total[b] + mp[ab++]);
                }
            }
            return out;
        }
        const size_t lo = first_reaching(side, static_cast<int64_t>(m));
        const size_t hi_next = first_reaching(side, c - static_cast<int64_t>(m) + 1);
        if (hi_next == 0 || lo > hi_next - 1) return kNone;
        acc_.assign(K(), 0.0);
        best_.assign(static_cast<size_t>(K()) * (K() - 1), kNone);
        walk(side, 1, 0, size_ - 1, lo, hi_next - 1);
        for (uint32_t a = 0; a < K(); ++a)
            for (uint32_t b = 0, ab = a * (K() - 1); b < K(); ++b) {
                if (b == a) continue;
                out = std::max(out, total[b] + best_[ab++]);
            }
        return out;
    }

  private:
    double* at(size_t node, uint32_t side) { return &v_[(2 * node + side) * side_]; }
    const double* at(size_t node, uint32_t side) const { return &v_[(2 * node + side) * side_]; }

    void leaf_pairs(double* s) {
        double* mp = s + K();
        for (uint32_t a = 0; a < K(); ++a)
            for (uint32_t b = 0; b < K(); ++b)
                if (a != b) *mp++ = s[a] - s[b];
    }
    void combine(size_t node, uint32_t side) {
        const double* sl = at(2 * node, side);
        const double* sr = at(2 * node + 1, side);
        double* s = at(node, side);
        if (counts_) c_[2 * node + side] = c_[4 * node + side] + c_[4 * node + 2 + side];
        if constexpr (KC == 2) {
            // Two actions: the sums and the pairs (0, 1), (1, 0) as two-lane
            // vectors, the same operations as below lane by lane (a
            // difference and its swap are exact negatives; the comparison
            // keeps ml on equality, as std::max does).
            Lanes vl, vr, ml, mr;
            std::memcpy(&vl, sl, sizeof vl);
            std::memcpy(&vr, sr, sizeof vr);
            std::memcpy(&ml, sl + 2, sizeof ml);
            std::memcpy(&mr, sr + 2, sizeof mr);
            const Lanes sum = vl + vr;
            const Lanes diff = vl - Lanes{vl[1], vl[0]};
            const Lanes cand = diff + mr;
            const Lanes mp = cand > ml ? cand : ml;
            std::memcpy(s, &sum, sizeof sum);
            std::memcpy(s + 2, &mp, sizeof mp);
            return;
        }
        for (uint32_t a = 0; a < K(); ++a) s[a] = sl[a] + sr[a];
        const double* ml = sl + K();
        const double* mr = sr + K();
        double* mp = s + K();
        for (uint32_t a = 0, ab = 0; a < K(); ++a)
            for (uint32_t b = 0; b < K(); ++b) {
                if (a == b) continue;
                mp[ab] = std::max(ml[ab], (sl[a] - sl[b]) + mr[ab]);
                ++ab;
            }
    }
    int64_t count(size_t node, uint32_t side) const { return c_[2 * node + side]; }
    // The first leaf whose prefix count reaches `need` (size_ when none does).
    size_t first_reaching(uint32_t side, int64_t need) const {
        if (count(1, side) < need) return size_;
        size_t node = 1;
        while (node < size_) {
            if (count(2 * node, side) >= need) {
                node = 2 * node;
            } else {
                need -= count(2 * node, side);
                node = 2 * node + 1;
            }
        }
        return node - size_;
    }
    void walk(uint32_t side, size_t node, size_t nl, size_t nr, size_t lo, size_t hi) const {
        if (nl > hi) return;
        const double* s = at(node, side);
        if (nr < lo) {
            for (uint32_t a = 0; a < K(); ++a) acc_[a] += s[a];
            return;
        }
        if (lo <= nl && nr <= hi) {
            const double* mp = s + K();
            for (uint32_t a = 0, ab = 0; a < K(); ++a)
                for (uint32_t b = 0; b < K(); ++b) {
                    if (a == b) continue;
                    best_[ab] = std::max(best_[ab], (acc_[a] - acc_[b]) + mp[ab]);
                    ++ab;
                }
            for (uint32_t a = 0; a < K(); ++a) acc_[a] += s[a];
            return;
        }
        const size_t mid = (nl + nr) / 2;
        walk(side, 2 * node, nl, mid, lo, hi);
        walk(side, 2 * node + 1, mid + 1, nr, lo, hi);
    }

    // The action count: a constant for the common small counts, so that the
    // loops over actions unroll.
    uint32_t K() const { return KC ? KC : k_; }
    uint32_t k_ = 0, side_ = 0;
    size_t size_ = 1;
    bool counts_ = false;
    int64_t rows_[2] = {0, 0};
    std::vector<double> v_;
    std::vector<int64_t> c_;
    mutable std::vector<double> acc_, best_;
};

// Child features swept together: each move walks one path up each of their
// trees, and the walks, independent of each other, overlap in the processor
// where a single walk would wait on each level's result before the next.
constexpr uint32_t kBatch = 2;

// Reusable buffers of one task.
struct Scratch {
    std::vector<SideTrees<0>> trees;
    std::vector<SideTrees<2>> trees2;
    std::vector<SideTrees<3>> trees3;
    // Per child feature of a batch, per row: its block's rank among the blocks S occupies.
    std::vector<std::vector<uint32_t>> local;
};

// For each split of S on root feature j (the boundaries of j in S): each
// side's best leaf and best split (min_leaf rows per leaf), and the best of
// either with one row per leaf.
struct RootScan {
    std::vector<uint32_t> cut;  // rows on the left
    std::vector<double> leaf_left, leaf_right, left, right, left1, right1;
};

// A batch of child features' trees for every split of the root feature: rows
// move from the right side to the left one in the root feature's order.
template <class Trees>
void sweep(const Problem& pb, const std::vector<uint32_t>& by_j, const std::vector<const std::vector<uint32_t>*>& by_f,
           const std::vector<std::vector<uint32_t>>& local, const std::vector<uint32_t>& leaves,
           std::vector<Trees>& trees, bool two, CancelPoll& poll, RootScan& out) {
    const size_t t_count = out.cut.size(), g_count = by_f.size();
    if (trees.size() < g_count) trees.resize(g_count);
    for (size_t g = 0; g < g_count; ++g) {
        trees[g].reset(leaves[g], pb.k, two);
        for (uint32_t i : *by_f[g]) trees[g].put_right(local[g][i], pb.row(i));
        trees[g].build();
    }
    size_t node[kBatch];
    size_t pos = 0;
    for (size_t t = 0; t < t_count; ++t) {
        for (; pos < out.cut[t]; ++pos) {
            const uint32_t i = by_j[pos];
            const double* r = pb.row(i);
            for (size_t g = 0; g < g_count; ++g) node[g] = trees[g].move_leaf(local[g][i], r);
            if (g_count == 2 && trees[0].leaf_base() == trees[1].leaf_base()) {
                // The common case, two trees of one height: no checks per level.
                for (size_t a = node[0], b = node[1]; a >= 1; a >>= 1, b >>= 1) {
                    trees[0].lift(a);
                    trees[1].lift(b);
                }
                continue;
            }
            // Level by level across the batch (trees of fewer leaves finish first).
            for (bool more = true; more;) {
                more = false;
                for (size_t g = 0; g < g_count; ++g) {
                    if (node[g] == 0) continue;
                    trees[g].lift(node[g]);
                    node[g] >>= 1;
                    more = true;
                }
            }
        }
        for (size_t g = 0; g < g_count; ++g) {
            const Trees& tr = trees[g];
            out.left[t] = std::max(out.left[t], tr.best_split(Trees::kLeft, pb.min_leaf));
            out.right[t] = std::max(out.right[t], tr.best_split(Trees::kRight, pb.min_leaf));
            if (two) {
                out.left1[t] = std::max(out.left1[t], tr.best_split(Trees::kLeft, 1));
                out.right1[t] = std::max(out.right1[t], tr.best_split(Trees::kRight, 1));
            }
        }
        poll.tick_or_throw(64 * g_count);
    }
}

// The child splits on the root feature itself: each side of a root split is
// then a run of the feature's order, and its best split a running maximum
// over the root's own boundaries, in one pass each way (what the segment
// trees would give, without them; sums in another order, so equal to them
// within rounding).
void same_feature(const Problem& pb, const std::vector<uint32_t>& by_j, uint64_t m, std::vector<double>& left,
                  std::vector<double>& right, const std::vector<uint32_t>& cut) {
    const uint32_t k = pb.k;
    const size_t t_count = cut.size(), n = by_j.size();
    if (k < 2) return;
    // P[t]: per-action sums of the rows before cut t; D[t]: per pair a != b, P_a - P_b.
    const size_t pairs = static_cast<size_t>(k) * (k - 1);
    std::vector<double> P(t_count * k), D(t_count * pairs), total(k, 0.0), run(k, 0.0), best(pairs);
    size_t pos = 0;
    for (size_t t = 0; t < t_count; ++t) {
        for (; pos < cut[t]; ++pos)
            for (uint32_t a = 0; a < k; ++a) run[a] += pb.row(by_j[pos])[a];
        std::copy(run.begin(), run.end(), P.begin() + t * k);
        for (uint32_t a = 0, ab = 0; a < k; ++a)
            for (uint32_t b = 0; b < k; ++b)
                if (a != b) D[t * pairs + ab++] = run[a] - run[b];
    }
    for (; pos < n; ++pos)
        for (uint32_t a = 0; a < k; ++a) run[a] += pb.row(by_j[pos])[a];
    total = run;
    // Left of cut t: boundaries u < t with at least m rows on each side.
    std::fill(best.begin(), best.end(), kNone);
    bool any = false;
    for (size_t t = 0, u = 0; t < t_count; ++t) {
        const uint64_t c = cut[t];
        for (; u < t && cut[u] + m <= c; ++u) {
            if (cut[u] < m) continue;
            any = true;
            for (size_t ab = 0; ab < pairs; ++ab) best[ab] = std::max(best[ab], D[u * pairs + ab]);
        }
        if (c < 2 * m) continue;
        const double* pt = &P[t * k];
        double v = kNone;
        if (m == 1)
            for (uint32_t a = 0; a < k; ++a) v = std::max(v, pt[a]);
        if (any)
            for (uint32_t a = 0, ab = 0; a < k; ++a)
                for (uint32_t b = 0; b < k; ++b)
                    if (a != b) v = std::max(v, pt[b] + best[ab++]);
        left[t] = std::max(left[t], v);
    }
    // Right of cut t: boundaries u > t, from the last cut down.
    std::fill(best.begin(), best.end(), kNone);
    any = false;
    for (size_t t = t_count, u = t_count; t-- > 0;) {
        const uint64_t c = cut[t];
        for (; u > t + 1 && cut[u - 1] >= c + m; --u) {
            if (n - cut[u - 1] < m) continue;
            any = true;
            for (size_t ab = 0; ab < pairs; ++ab) best[ab] = std::max(best[ab], D[(u - 1) * pairs + ab]);
        }
        if (n - c < 2 * m) continue;
        const double* pt = &P[t * k];
        double v = kNone;
        if (m == 1)
            for (uint32_t a = 0; a < k; ++a) v = std::max(v, total[a] - pt[a]);
        if (any)
            for (uint32_t a = 0, ab = 0; a < k; ++a)
                for (uint32_t b = 0; b < k; ++b)
                    if (a != b) v = std::max(v, (total[b] - pt[a]) + best[ab++]);
        right[t] = std::max(right[t], v);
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
    // The child features in batches (the maximum over them does not depend
    // on the grouping).
    const size_t batch = k <= 3 ? kBatch : 1;
    if (sc.local.size() < batch) sc.local.resize(batch);
    std::vector<const std::vector<uint32_t>*> by_f;
    std::vector<uint32_t> leaves;
    auto flush = [&] {
        if (by_f.empty()) return;
        if (k == 2) {
            sweep(pb, by_j, by_f, sc.local, leaves, sc.trees2, two, poll, out);
        } else if (k == 3) {
            sweep(pb, by_j, by_f, sc.local, leaves, sc.trees3, two, poll, out);
        } else {
            sweep(pb, by_j, by_f, sc.local, leaves, sc.trees, two, poll, out);
        }
        by_f.clear();
        leaves.clear();
        CancelPoll::throw_if_stopped();
    };
    same_feature(pb, by_j, pb.min_leaf, out.left, out.right, out.cut);
    if (two) same_feature(pb, by_j, 1, out.left1, out.right1, out.cut);
    for (uint32_t f = 0; f < pb.p; ++f) {
        if (f == j) continue;
        const std::vector<uint32_t>& rows_f = s.sorted[f];
        const std::vector<uint32_t>& blk = pb.block[f];
        std::vector<uint32_t>& local = sc.local[by_f.size()];
        if (local.size() < pb.n) local.resize(pb.n);
        uint32_t count = 0;
        for (size_t i = 0; i < rows_f.size(); ++i) {
            if (i > 0 && blk[rows_f[i]] != blk[rows_f[i - 1]]) ++count;
            local[rows_f[i]] = count;
        }
        ++count;
        if (count < 2) continue;
        by_f.push_back(&rows_f);
        leaves.push_back(count);
        if (by_f.size() == batch) flush();
    }
    flush();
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
        const double v =
            (split_left ? scan.left[t] : scan.leaf_left[t]) + (split_right ? scan.right[t] : scan.leaf_right[t]);
        const uint32_t splits = 1 + split_left + split_right;
        if (better(v, splits, chosen, tol)) chosen = {v, static_cast<int32_t>(j), pb.block[j][by_j[c - 1]], splits};
    }
}

// With `bound`, per root feature j a bound on its best one-row-per-leaf
// value, a root feature whose bound is below the choice so far by more than
// tol is not scanned: none of its candidates could replace the choice, nor
// raise value1 (which is at least the choice's value). With `per_root`, each
// root feature's best one-row-per-leaf value (kNone with no split point; its
// bound where it was not scanned).
TwoLevels two_levels(const Problem& pb, const Rows& s, Scratch& sc, const double* bound = nullptr,
                     double* per_root = nullptr) {
    TwoLevels out;
    const double tol = tolerance(pb, s.sorted[0]);
    const double leaf = best_leaf(pb, s.sorted[0]).value;
    Split chosen;
    chosen.value = leaf;
    double best1 = leaf;
    for (uint32_t j = 0; j < pb.p; ++j) {
        if (bound && bound[j] < chosen.value - tol) {
            if (per_root) per_root[j] = bound[j];
            continue;
        }
        const RootScan scan = scan_root(pb, s, j, sc);
        best_root(pb, scan, j, s.sorted[j], s.size(), tol, chosen, best1);
        if (per_root) {
            double most = kNone;
            for (size_t t = 0; t < scan.cut.size(); ++t) most = std::max(most, scan.left1[t] + scan.right1[t]);
            per_root[j] = most;
        }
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

// Appends a split of S and the subtrees `child` builds for its two sides
// (child(rows, out) appends one and returns its index); a split whose two
// sides are leaves of one action becomes that leaf.
template <class Child>
int32_t emit_join(const Problem& pb, const Rows& s, const Split& split, PolicyTree& out, Child&& child) {
    const int32_t at = static_cast<int32_t>(out.feature.size());
    out.feature.push_back(split.feature);
    out.threshold.push_back(pb.upper[split.feature][split.block]);
    out.left.push_back(-1);
    out.right.push_back(-1);
    out.action.push_back(-1);
    out.count.push_back(s.size());
    out.reward.push_back(0.0);
    int32_t li = -1, ri = -1;
    {
        Rows l, r;
        split_rows(pb, s, static_cast<uint32_t>(split.feature), split.block, l, r);
        li = child(l, out);
        ri = child(r, out);
    }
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

int32_t emit_split(const Problem& pb, const Rows& s, const Split& split, uint32_t child_depth, Scratch& sc,
                   PolicyTree& out) {
    return emit_join(pb, s, split, out,
                     [&](const Rows& side, PolicyTree& o) { return emit(pb, side, child_depth, nullptr, sc, o); });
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

// Largest of a shared value, raised atomically.
void raise_to(std::atomic<double>& shared, double v) {
    double cur = shared.load(std::memory_order_relaxed);
    while (v > cur && !shared.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {}
}

// Three levels on S: a root split with the best two-level subtree on each
// side. Each root feature's splits are searched branch and bound: the
// two-level values are computed exactly at some splits, and for the splits
// between two computed ones the value is bounded (with one row per leaf,
// moving the rows between them can add at most their best rewards and take
// at most their worst); a range whose bound cannot reach the best value found
// is skipped. The ranges of every root feature wait in one queue, best bound
// first, that all tasks take from: the work is shared evenly whatever the
// features, and the best value found prunes every feature at once.
struct RootEval {
    uint32_t t;
    double value;
    uint32_t splits;
};

struct RootFeature {
    std::vector<uint32_t> cut;           // rows on the left of each candidate split
    std::vector<double> hi_sum, lo_sum;  // prefix sums of the rows' best and worst rewards
    std::vector<double> l1, r1;          // per evaluated split: each side's one-row-per-leaf value
    std::vector<double> pl, pr;          // the same per root feature of the side's two-level tree
    std::vector<RootEval> done;
};

struct Range {
    double bound;
    uint32_t j;
    size_t a, b;
    // The largest bound on top; equal bounds by feature, then position.
    bool operator<(const Range& o) const {
        if (bound != o.bound) return bound < o.bound;
        if (j != o.j) return j > o.j;
        return a > o.a;
    }
};

class ThreeLevels {
  public:
    ThreeLevels(const Problem& pb, const Rows& s) : pb_(pb), s_(s), roots_(pb.p) {
        tol_ = tolerance(pb, s.sorted[0]);
        leaf_ = best_leaf(pb, s.sorted[0]).value;
        incumbent_.store(leaf_);
        const size_t n = s.size();
        for (uint32_t j = 0; j < pb.p; ++j) {
            RootFeature& f = roots_[j];
            const std::vector<uint32_t>& by_j = s.sorted[j];
            for (uint32_t c : boundaries(pb, j, by_j))
                if (c >= pb.min_leaf && n - c >= pb.min_leaf) f.cut.push_back(c);
            if (f.cut.empty()) continue;
            f.hi_sum.assign(n + 1, 0.0);
            f.lo_sum.assign(n + 1, 0.0);
            for (size_t i = 0; i < n; ++i) {
                f.hi_sum[i + 1] = f.hi_sum[i] + pb.best[by_j[i]];
                f.lo_sum[i + 1] = f.lo_sum[i] + pb.worst[by_j[i]];
            }
            f.l1.assign(f.cut.size(), 0.0);
            f.r1.assign(f.cut.size(), 0.0);
            f.pl.assign(f.cut.size() * pb.p, 0.0);
            f.pr.assign(f.cut.size() * pb.p, 0.0);
        }
    }

    // The root split of the best three-level tree (feature -1: a leaf).
    Split run(size_t tasks, const WaitHook& hook) {
        // First each feature's outermost splits, beside a first incumbent
        // from the best two-level tree's root with the best two-level
        // subtree on each side, so that bounds prune from the start.
        std::vector<std::pair<uint32_t, size_t>> ends;
        for (uint32_t j = 0; j < pb_.p; ++j) {
            const size_t t_count = roots_[j].cut.size();
            if (t_count > 0) ends.push_back({j, 0});
            if (t_count > 1) ends.push_back({j, t_count - 1});
        }
        std::vector<RootEval> first(ends.size());
        engine::run_tasks_with_state(
            ends.size() + 1, tasks, hook, [] { return Scratch{}; },
            [&](Scratch& sc, size_t i) {
                if (i < ends.size()) {
                    first[i] = evaluate(ends[i].first, ends[i].second, sc);
                    return;
                }
                const TwoLevels two = two_levels(pb_, s_, sc);
                raise_to(incumbent_, two.value);
                if (two.root.feature < 0) return;
                Rows l, r;
                split_rows(pb_, s_, static_cast<uint32_t>(two.root.feature), two.root.block, l, r);
                raise_to(incumbent_, two_levels(pb_, l, sc).value + two_levels(pb_, r, sc).value);
            });
        for (size_t i = 0; i < ends.size(); ++i) roots_[ends[i].first].done.push_back(first[i]);
        for (uint32_t j = 0; j < pb_.p; ++j) {
            const size_t t_count = roots_[j].cut.size();
            if (t_count > 2) open_.push({bound(j, 0, t_count - 1), j, 0, t_count - 1});
        }
        if (!open_.empty())
            engine::run_tasks_with_state(
                tasks, tasks, hook, [] { return Scratch{}; }, [&](Scratch& sc, size_t) { work(sc); });
        return choose();
    }

  private:
    // The two-level values of both sides of split t. Inside a range (a, b)
    // whose ends are computed, the smaller side comes first: if it and the
    // other side's bound cannot reach the best value found, the other side
    // keeps its bound in place of its value (a valid bound for the ranges
    // beside t) and the split, which cannot win, its bound as value.
    RootEval evaluate(uint32_t j, size_t t, Scratch& sc, size_t a = 0, size_t b = 0) {
        RootFeature& f = roots_[j];
        Rows l, r;
        split_rows(pb_, s_, j, pb_.block[j][s_.sorted[j][f.cut[t] - 1]], l, r);
        const bool inside = a < t && t < b;
        const bool left_first = l.size() <= r.size();
        const size_t p = pb_.p;
        // Bounds from the computed ends, the whole side's and per root
        // feature (see two_levels): the left side grows from a to b, the
        // right one shrinks. A value kNone at the smaller end (no split
        // point there) bounds nothing.
        std::vector<double> bl, br;
        double whole_l = 0.0, whole_r = 0.0;
        if (inside) {
            const uint32_t ca = f.cut[a], cb = f.cut[b], c = f.cut[t];
            const double add_l = f.hi_sum[c] - f.hi_sum[ca], drop_l = f.lo_sum[cb] - f.lo_sum[c];
            const double drop_r = f.lo_sum[c] - f.lo_sum[ca], add_r = f.hi_sum[cb] - f.hi_sum[c];
            auto grow = [](double from_small, double add, double from_large, double drop) {
                const double up = from_small == kNone ? std::numeric_limits<double>::infinity() : from_small + add;
                return std::min(up, from_large - drop);
            };
            whole_l = grow(f.l1[a], add_l, f.l1[b], drop_l);
            whole_r = grow(f.r1[b], add_r, f.r1[a], drop_r);
            bl.resize(p);
            br.resize(p);
            for (size_t q = 0; q < p; ++q) {
                bl[q] = grow(f.pl[a * p + q], add_l, f.pl[b * p + q], drop_l);
                br[q] = grow(f.pr[b * p + q], add_r, f.pr[a * p + q], drop_r);
            }
        }
        double* pl = &f.pl[t * p];
        double* pr = &f.pr[t * p];
        const TwoLevels first = left_first ? two_levels(pb_, l, sc, inside ? bl.data() : nullptr, pl)
                                           : two_levels(pb_, r, sc, inside ? br.data() : nullptr, pr);
        (left_first ? f.l1 : f.r1)[t] = first.value1;
        if (inside) {
            const double other = left_first ? whole_r : whole_l;
            if (first.value + other < incumbent_.load(std::memory_order_relaxed) - tol_) {
                (left_first ? f.r1 : f.l1)[t] = other;
                std::copy_n((left_first ? br : bl).data(), p, left_first ? pr : pl);
                return {static_cast<uint32_t>(t), first.value + other, std::numeric_limits<uint32_t>::max()};
            }
        }
        const TwoLevels second = left_first ? two_levels(pb_, r, sc, inside ? br.data() : nullptr, pr)
                                            : two_levels(pb_, l, sc, inside ? bl.data() : nullptr, pl);
        (left_first ? f.r1 : f.l1)[t] = second.value1;
        const double v = first.value + second.value;
        raise_to(incumbent_, v);
        return {static_cast<uint32_t>(t), v, 1 + first.splits + second.splits};
    }

    // The largest bound over the splits strictly between two computed ones.
    double bound(uint32_t j, size_t a, size_t b) const {
        const RootFeature& f = roots_[j];
        double most = kNone;
        const uint32_t ca = f.cut[a], cb = f.cut[b];
        for (size_t t = a + 1; t < b; ++t) {
            const uint32_t c = f.cut[t];
            const double in_l = f.hi_sum[c] - f.hi_sum[ca], out_l = f.lo_sum[cb] - f.lo_sum[c];
            const double left = std::min(f.l1[a] + in_l, f.l1[b] - out_l);
            const double right =
                std::min(f.r1[b] + (f.hi_sum[cb] - f.hi_sum[c]), f.r1[a] - (f.lo_sum[c] - f.lo_sum[ca]));
            most = std::max(most, left + right);
        }
        return most;
    }

    // One task's loop: the range of best bound, its middle split evaluated
    // outside the lock, its two halves back into the queue. A task finds the
    // queue empty while others evaluate: it waits, as their halves may come.
    void work(Scratch& sc) {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            if (failed_) return;
            if (open_.empty()) {
                if (busy_ == 0) {
                    cv_.notify_all();
                    return;
                }
                cv_.wait_for(lock, std::chrono::milliseconds(20));
                CancelPoll::throw_if_stopped();
                continue;
            }
            const Range top = open_.top();
            open_.pop();
            if (top.bound < incumbent_.load(std::memory_order_relaxed) - tol_) continue;
            const size_t mid = (top.a + top.b) / 2;
            ++busy_;
            lock.unlock();
            RootEval e;
            double low = kNone, high = kNone;
            try {
                e = evaluate(top.j, mid, sc, top.a, top.b);
                if (mid - top.a > 1) low = bound(top.j, top.a, mid);
                if (top.b - mid > 1) high = bound(top.j, mid, top.b);
            } catch (...) {
                lock.lock();
                failed_ = true;
                --busy_;
                cv_.notify_all();
                throw;
            }
            lock.lock();
            roots_[top.j].done.push_back(e);
            if (mid - top.a > 1) open_.push({low, top.j, top.a, mid});
            if (top.b - mid > 1) open_.push({high, top.j, mid, top.b});
            --busy_;
            cv_.notify_all();
        }
    }

    // Every root within tol of the best was computed whatever the timing of
    // the shared bound; of them the fewest splits, then the first in
    // (feature, threshold) order wins.
    Split choose() const {
        double most = leaf_;
        for (const RootFeature& f : roots_)
            for (const RootEval& e : f.done) most = std::max(most, e.value);
        Split chosen;
        if (leaf_ >= most - tol_) return chosen;
        uint32_t fewest = std::numeric_limits<uint32_t>::max(), at_j = 0, at_t = 0;
        for (uint32_t j = 0; j < pb_.p; ++j)
            for (const RootEval& e : roots_[j].done)
                if (e.value >= most - tol_ && (e.splits < fewest || (e.splits == fewest && j == at_j && e.t < at_t))) {
                    fewest = e.splits;
                    at_j = j;
                    at_t = e.t;
                }
        const uint32_t c = roots_[at_j].cut[at_t];
        return {most, static_cast<int32_t>(at_j), pb_.block[at_j][s_.sorted[at_j][c - 1]], fewest};
    }

    const Problem& pb_;
    const Rows& s_;
    double tol_ = 0.0, leaf_ = kNone;
    std::vector<RootFeature> roots_;
    std::atomic<double> incumbent_{kNone};
    std::mutex mu_;
    std::condition_variable cv_;
    std::priority_queue<Range> open_;
    size_t busy_ = 0;
    bool failed_ = false;
};

Problem prepare(const FeatureMatrix& x, const FeatureMatrix& rewards, const SearchParams& params,
                const WaitHook& hook) {
    if (params.depth < 1 || params.depth > kMaxDepth)
        throw InvalidInput("'depth' must be from 1 to " + std::to_string(kMaxDepth));
    if (params.search_depth > 3)
        throw InvalidInput("'search_depth' must be 1, 2 or 3: an exact search goes three levels deep at most");
    if (params.search_depth > params.depth) throw InvalidInput("'search_depth' must be at most 'depth'");
    if (params.search_depth == 0 && params.depth > 3)
        throw InvalidInput(
            "'depth' above 3 needs 'search_depth' (1 to 3): an exact search goes three levels "
            "deep at most, deeper trees look ahead search_depth levels at each node");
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
            if (b >= pb.upper[j].size())
                pb.upper[j].push_back(col[order[i]]);
            else
                pb.upper[j][b] = col[order[i]];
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

// The root split of the best tree of at most `depth` levels (1 to 3) on S
// (feature -1: stay a leaf), its searches spread over the tasks.
Split exact_root(const Problem& pb, const Rows& s, uint32_t depth, size_t tasks, const WaitHook& hook) {
    Split chosen;
    if (s.size() < 2 * pb.min_leaf) return chosen;
    if (depth == 3) return ThreeLevels(pb, s).run(tasks, hook);
    const double tol = tolerance(pb, s.sorted[0]);
    const double leaf = best_leaf(pb, s.sorted[0]).value;
    if (depth == 1) {
        engine::run_tasks(1, 1, hook, [&](size_t) {
            const Split split = best_stump(pb, s, tol);
            if (split.value > leaf + tol) chosen = split;
        });
        return chosen;
    }
    std::vector<Split> per_feature(pb.p);
    std::vector<double> unused(pb.p, kNone);
    engine::run_tasks_with_state(
        pb.p, tasks, hook, [] { return Scratch{}; },
        [&](Scratch& sc, size_t j) {
            const RootScan scan = scan_root(pb, s, static_cast<uint32_t>(j), sc);
            best_root(pb, scan, static_cast<uint32_t>(j), s.sorted[j], s.size(), tol, per_feature[j], unused[j]);
        });
    chosen.value = leaf;
    for (const Split& f : per_feature)
        if (f.feature >= 0 && better(f.value, f.splits, chosen, tol)) chosen = f;
    if (chosen.feature < 0) chosen = Split{};
    return chosen;
}

// Appends `sub` (a subtree, its root first) to `out`; returns its root's index.
int32_t append(PolicyTree& out, const PolicyTree& sub) {
    const int32_t at = static_cast<int32_t>(out.feature.size());
    auto shift = [at](int32_t i) { return i < 0 ? i : i + at; };
    for (size_t i = 0; i < sub.feature.size(); ++i) {
        out.feature.push_back(sub.feature[i]);
        out.threshold.push_back(sub.threshold[i]);
        out.left.push_back(shift(sub.left[i]));
        out.right.push_back(shift(sub.right[i]));
        out.action.push_back(sub.action[i]);
        out.count.push_back(sub.count[i]);
        out.reward.push_back(sub.reward[i]);
    }
    return at;
}

// The greedy tree of at most `depth` levels on S: at each node the best
// single split, if it beats a leaf, and the same below.
int32_t emit_greedy(const Problem& pb, const Rows& s, uint32_t depth, PolicyTree& out) {
    if (depth == 0 || s.size() < 2 * pb.min_leaf) return emit_leaf(pb, s, out);
    const double tol = tolerance(pb, s.sorted[0]);
    const Split split = best_stump(pb, s, tol);
    if (!(split.value > best_leaf(pb, s.sorted[0]).value + tol)) return emit_leaf(pb, s, out);
    return emit_join(pb, s, split, out,
                     [&](const Rows& side, PolicyTree& o) { return emit_greedy(pb, side, depth - 1, o); });
}

// The tree of at most `depth` levels on S: exact when depth <= search_depth;
// deeper, the root split of the best search_depth-level tree, and the same on
// each side with one level fewer (a look-ahead of search_depth levels). Where
// the greedy tree of the node's depth does better than that (look-ahead has
// no such guarantee), the greedy tree is kept, so the result is never below it.
PolicyTree build(const Problem& pb, const Rows& s, uint32_t depth, uint32_t search_depth, size_t tasks,
                 const WaitHook& hook) {
    PolicyTree out;
    if (depth <= search_depth) {
        const Split root = exact_root(pb, s, depth, tasks, hook);
        engine::run_tasks(1, 1, hook, [&](size_t) {
            Scratch sc;
            emit(pb, s, depth, root.feature >= 0 ? &root : nullptr, sc, out);
        });
        return out;
    }
    const Split root = exact_root(pb, s, search_depth, tasks, hook);
    if (root.feature < 0) {
        engine::run_tasks(1, 1, hook, [&](size_t) { emit_leaf(pb, s, out); });
    } else {
        Rows l, r;
        engine::run_tasks(1, 1, hook,
                          [&](size_t) { split_rows(pb, s, static_cast<uint32_t>(root.feature), root.block, l, r); });
        PolicyTree sub[2] = {build(pb, l, depth - 1, search_depth, tasks, hook),
                             build(pb, r, depth - 1, search_depth, tasks, hook)};
        l = Rows{};
        r = Rows{};
        int side = 0;
        engine::run_tasks(1, 1, hook, [&](size_t) {
            emit_join(pb, s, root, out, [&](const Rows&, PolicyTree& o) { return append(o, sub[side++]); });
        });
    }
    PolicyTree greedy;
    double tol = 0.0;
    engine::run_tasks(1, 1, hook, [&](size_t) {
        emit_greedy(pb, s, depth, greedy);
        tol = tolerance(pb, s.sorted[0]);
    });
    return greedy.reward[0] > out.reward[0] + tol ? greedy : out;
}

}  // namespace

PolicyTree search(const FeatureMatrix& x, const FeatureMatrix& rewards, const SearchParams& params,
                  const WaitHook& hook) {
    const Problem pb = prepare(x, rewards, params, hook);
    const uint32_t search_depth = params.search_depth == 0 ? params.depth : params.search_depth;
    const size_t tasks = engine::task_count(params.n_threads);
    if (search_depth >= 2) {
        // Each task holds the segment trees of a batch of child features over
        // a feature's blocks, with K^2 + K + 1 numbers per node at most:
        // refuse before allocating too much.
        size_t leaves = 1, size = 1;
        for (const std::vector<double>& u : pb.upper) leaves = std::max(leaves, u.size());
        while (size < leaves) size <<= 1;
        const double k = pb.k, batch = pb.k <= 3 ? kBatch : 1;
        const double gib = static_cast<double>(tasks) * batch * 4.0 * static_cast<double>(size) * (k * k + k + 1) *
                           8.0 / (1024.0 * 1024.0 * 1024.0);
        if (gib > kMaxSearchGiB)
            throw InvalidInput("a depth-" + std::to_string(search_depth) + " search over 'rewards' with " +
                               std::to_string(pb.k) + " columns and " + std::to_string(leaves) +
                               " split points on a feature of 'X' would need about " +
                               std::to_string(static_cast<int>(std::ceil(gib))) +
                               " GiB of memory; use a larger split_step or fewer actions");
    }
    Rows all;
    engine::run_tasks(1, 1, hook, [&](size_t) { all = all_rows(pb); });
    return build(pb, all, params.depth, search_depth, tasks, hook);
}

}  // namespace orvanta::policy
