// Forest-weighted estimates at new rows (with little-bags variance) and
// out-of-bag estimates at the training rows.
#include "prediction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "coded_forest.hpp"
#include "inputs.hpp"
#include "kinds/registry.hpp"
#include "parallel.hpp"

namespace orvanta::engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kPredictChunk = 1024;
constexpr size_t kOobBatch = 32;

// The forest average of the leaf statistics over the trees with nonempty
// leaves, and the kind's solution from it (NaN without such trees). `sums`
// holds each tree's leaf statistics times the leaf's mean weight
// (Tree::weight_of), `weight` the sum of those weights: their ratio is the
// average of the weighted sums over the average of the weights, which weighs
// every training row by its forest weight times its own weight. Unweighted
// trees add their statistics and 1 each: the plain average over trees.
template <class K>
Solution solve(const double* sums, double weight) {
    Solution s;
    if (!(weight > 0.0)) return s;
    for (uint32_t i = 0; i < K::kStats; ++i) s.a[i] = sums[i] / weight;
    K::solve(s);
    return s;
}

// The leaves' weights as the forest average takes them: in a forest with
// leaf weights (weighted), each times a power of two that brings the largest
// into [1, 2), so that sums over thousands of trees neither overflow nor
// underflow whatever the scale of the caller's weights (they are stored in
// the caller's units); the two factors are each finite where one could not be.
struct LeafShares {
    bool weighted = false;
    double a = 1.0, b = 1.0;

    explicit LeafShares(const Forest& forest) {
        double largest = 0.0;
        for (const Tree& t : forest.trees) {
            weighted = weighted || !t.leaf_weight.empty();
            if (t.leaf_weight.empty()) largest = std::max(largest, 1.0);
            for (double v : t.leaf_weight) largest = std::max(largest, v);
        }
        if (!weighted || !(largest > 0.0)) return;
        const int e = std::ilogb(largest);
        a = std::ldexp(1.0, -(e / 2));
        b = std::ldexp(1.0, -(e - e / 2));
    }
    double of(const Tree& tree, uint32_t l) const { return tree.weight_of(l) * a * b; }
};

// Adds one tree's leaf l to a row's sums and weight.
template <uint32_t k>
void add_leaf(const Tree& tree, uint32_t l, const LeafShares& shares, double* acc, double& weight) {
    const double* st = tree.leaf_stats.data() + size_t{l} * k;
    if (!shares.weighted) {
        for (uint32_t q = 0; q < k; ++q) acc[q] += st[q];
        weight += 1.0;
        return;
    }
    const double share = shares.of(tree, l);
    for (uint32_t q = 0; q < k; ++q) acc[q] += st[q] * share;
    weight += share;
}

// A large tree's leaves lie scattered past the caches: passes that read the
// leaves of rows in turn start the loads of the leaf kAhead rows on, so that
// many overlap instead of each waiting in turn (at 10^6 training rows the
// effect pass takes a third less time, the variances half).
constexpr size_t kAhead = 16;

// Starts the loads of leaf l's count, statistics and weight.
template <uint32_t k>
inline void prefetch_leaf(const Tree& tree, size_t l) {
    __builtin_prefetch(tree.leaf_count.data() + l);
    __builtin_prefetch(tree.leaf_stats.data() + l * k);
    __builtin_prefetch(tree.leaf_stats.data() + l * k + (k - 1));
    if (!tree.leaf_weight.empty()) __builtin_prefetch(tree.leaf_weight.data() + l);
}

// add(r, l) for each r < count whose leaf l = leaves[r] of `tree` holds
// estimation rows, in order.
template <uint32_t k, class Leaf, class Add>
void for_leaves(const Tree& tree, const Leaf* leaves, size_t count, Add&& add) {
    const uint32_t* counts = tree.leaf_count.data();
    for (size_t r = 0; r < count; ++r) {
        if (r + kAhead < count) prefetch_leaf<k>(tree, leaves[r + kAhead]);
        const uint32_t l = leaves[r];
        if (counts[l] != 0) add(r, l);
    }
}

// A tree's moment enters the little bags times its leaf's weight over the
// mean leaf weight of the row's trees, as its leaf enters the estimate
// (`inverse_mean` is 1 over that mean); 1 in a forest without leaf weights.
inline double moment_scale(const LeafShares& shares, const Tree& tree, uint32_t l, double inverse_mean) {
    return shares.weighted ? shares.of(tree, l) * inverse_mean : 1.0;
}

}  // namespace

double positive_part_mean(double v, double s) {
    if (!(s > 0.0)) return v > 0.0 ? v : 0.0;
    const double z = v / s;
    // phi(z) / Phi(z); far below zero erfc underflows, and there the
    // asymptotic series -z / (1 - 1/z^2 + 3/z^4) is exact to double precision.
    double ratio;
    if (z < -30.0) {
        ratio = -z / (1.0 - 1.0 / (z * z) + 3.0 / (z * z * z * z));
    } else {
        const double cdf = 0.5 * std::erfc(-z / std::sqrt(2.0));
        ratio = std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::numbers::pi) / cdf;
    }
    return v + s * ratio;
}

namespace {

// Little bags (Athey, Tibshirani and Wager, 2019): over the groups whose
// every tree has a nonempty leaf, each complete group j gives d_j = Psi_j^2 -
// W_j / g, an unbiased estimate of the moment's variance; their mean V can be
// negative where tree noise outweighs the spread between groups, so V is
// replaced by the posterior mean of a variance >= 0 given V ~ N(variance, s^2),
// s being V's standard error across groups.
struct LittleBags {
    double sum_d = 0.0, sum_d2 = 0.0;
    uint64_t groups = 0;

    // One complete group's moments psi[m * stride], m < g.
    void add_group(const double* psi, size_t stride, uint32_t g) {
        double group_sum = 0.0;
        for (uint32_t m = 0; m < g; ++m) group_sum += psi[m * stride];
        const double mean = group_sum / g;
        double spread = 0.0;
        for (uint32_t m = 0; m < g; ++m) spread += (psi[m * stride] - mean) * (psi[m * stride] - mean);
        const double d = mean * mean - spread / (g - 1) / g;
        sum_d += d;
        sum_d2 += d * d;
        ++groups;
    }

    // The variance (and the uncorrected one, when raw is not null) of an
    // estimate whose moment has derivative h, h2 = h^2; left as they are
    // without enough groups.
    void finish(double h2, double* variance, double* raw) const {
        if (groups == 0) return;
        const double count = static_cast<double>(groups);
        const double v = sum_d / count;
        if (raw) *raw = v / h2;
        if (groups < 2) return;  // no spread across groups to judge V by
        const double spread_d = sum_d2 - count * v * v;
        const double se = std::sqrt((spread_d > 0.0 ? spread_d : 0.0) / ((count - 1.0) * count));
        *variance = positive_part_mean(v, se) / h2;
    }
};

// The estimates of a kind of several outputs from its leaf-statistic sums
// of total leaf weight `weight` (see solve; NaN without trees or where the
// solve is singular).
template <class K>
typename K::Solved solve_outputs(const double* sums, double weight, double* out) {
    constexpr uint32_t D = K::kOutputs;
    typename K::Solved s;
    if (weight > 0.0) {
        double a[K::kStats];
        for (uint32_t i = 0; i < K::kStats; ++i) a[i] = sums[i] / weight;
        s = K::solve_sums(a, 1.0);
    }
    for (uint32_t j = 0; j < D; ++j) out[j] = s.ok ? s.tau[j] : kNaN;
    return s;
}

// Every estimate of one row from its sums, outputs_of<K>() of them.
template <class K>
void estimates_of(const double* sums, double weight, double* out) {
    if constexpr (is_vector_kind<K>())
        solve_outputs<K>(sums, weight, out);
    else
        out[0] = solve<K>(sums, weight).estimate;
}

// Rows per block of a prediction: up to kChunkRows, for a block of rows
// walks each tree before the next, and a large block keeps a big tree's
// nodes in cache across many rows (trees of 10^6 training rows predict about
// 2.5 times faster than in blocks of kPredictChunk). The block's buffers stay
// within `budget` bytes, and every task still gets about four blocks.
uint64_t predict_block(uint64_t rows, size_t tasks, uint64_t bytes_per_row, uint64_t budget = uint64_t{4} << 20) {
    const uint64_t by_memory = budget / bytes_per_row;
    const uint64_t by_tasks = (rows + 4 * tasks - 1) / (4 * tasks);
    return std::clamp(std::min({kChunkRows, by_memory, by_tasks}), kPredictChunk, kChunkRows);
}

// What a kind's solve of a row's sums gives: its own Solved for a kind of
// several outputs, a Solution for the others.
template <class K, bool = is_vector_kind<K>()>
struct SolvedOf {
    using type = Solution;
};
template <class K>
struct SolvedOf<K, true> {
    using type = typename K::Solved;
};

// predict_as with each row's leaves kept as Leaf values.
template <class K, class Leaf>
void predict_leaves_as(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
                       std::vector<double>& estimate, std::vector<double>* variance,
                       std::vector<double>* raw_variance) {
    const uint64_t n = x.rows;
    constexpr uint32_t D = outputs_of<K>();
    estimate.assign(n * D, kNaN);
    if (variance) variance->assign(n * D, kNaN);
    if (raw_variance) raw_variance->assign(n * D, kNaN);
    const size_t trees = forest.trees.size();
    constexpr uint32_t k = K::kStats;
    const uint32_t g = forest.group_size;
    // Per row: its sums and, with variances, its leaf in every tree. A block
    // with variances may take up to 16 MiB: in 4 MiB, a few thousand rows whose
    // every leaf is kept, too few for a tree of 10^6 training rows (its nodes
    // and leaves, which the caches cannot hold for all trees, are fetched
    // again for each block) to serve many rows: the pass took 1.6 times as
    // long there. The tasks' blocks together stay within 64 MiB, so that many
    // threads do not multiply the pass's memory.
    const size_t tasks = task_count(n_threads);
    const uint64_t variance_budget =
        std::clamp((uint64_t{64} << 20) / std::max<size_t>(tasks, 1), uint64_t{4} << 20, uint64_t{16} << 20);
    const LeafWalk walk(forest, x, tasks, hook, false);
    const uint64_t chunk =
        predict_block(n, tasks,
                      sizeof(double) * (k + 1) + sizeof(typename SolvedOf<K>::type) + 2 +
                          (variance ? sizeof(Leaf) * trees + (sizeof(LittleBags) + 8 * g) * D : sizeof(Leaf)) +
                          sizeof(uint16_t) * walk.codes_per_row(),
                      variance ? variance_budget : uint64_t{4} << 20);
    const uint64_t chunks = (n + chunk - 1) / chunk;
    const LeafShares shares(forest);
    using Solved = typename SolvedOf<K>::type;
    struct Buffers {
        std::vector<Leaf> leaves;  // one tree's, or with variances every tree's: leaves[t * chunk + row]
        std::vector<double> sums, weight;
        std::vector<uint32_t> used;
        std::vector<uint32_t> rows;
        std::vector<double> psi;  // one group's moments: psi[(member * rows + row) * D + arm]
        std::vector<uint16_t> codes;
        std::vector<Solved> solved;
        std::vector<uint8_t> open, complete;  // per row: a solution; all of the group's leaves nonempty
        std::vector<LittleBags> bags;         // per row and arm
    };
    run_tasks_with_state(
        chunks, tasks, hook,
        [&] {
            return Buffers{std::vector<Leaf>(variance ? chunk * trees : chunk),
                           std::vector<double>(chunk * k),
                           std::vector<double>(chunk),
                           std::vector<uint32_t>(chunk),
                           std::vector<uint32_t>(chunk),
                           std::vector<double>(variance ? size_t{g} * chunk * D : 0),
                           {},
                           std::vector<Solved>(chunk),
                           std::vector<uint8_t>(chunk),
                           std::vector<uint8_t>(chunk),
                           std::vector<LittleBags>(variance ? chunk * D : 0)};
        },
        [&](Buffers& buf, size_t c) {
            const uint64_t lo = c * chunk, hi = std::min<uint64_t>(n, lo + chunk);
            std::fill(buf.sums.begin(), buf.sums.end(), 0.0);
            std::fill(buf.weight.begin(), buf.weight.end(), 0.0);
            std::fill(buf.used.begin(), buf.used.end(), 0u);
            // Tree by tree over the chunk (its nodes stay cached); each row
            // still sums its trees in tree order.
            for (uint64_t i = lo; i < hi; ++i) buf.rows[i - lo] = static_cast<uint32_t>(i - lo);
            const LeafWalk::Block block = walk.block(lo, hi, buf.codes);
            for (size_t t = 0; t < trees; ++t) {
                // A block is long (up to kChunkRows rows through every tree):
                // Ctrl-C is looked for between its trees.
                CancelPoll::throw_if_stopped();
                const Tree& tree = forest.trees[t];
                Leaf* leaves = buf.leaves.data() + (variance ? t * chunk : 0);
                walk.leaves_of(t, block, buf.rows.data(), hi - lo,
                               [&](size_t r, uint32_t l) { leaves[r] = static_cast<Leaf>(l); });
                for_leaves<k>(tree, leaves, hi - lo, [&](size_t r, uint32_t l) {
                    add_leaf<k>(tree, l, shares, buf.sums.data() + r * k, buf.weight[r]);
                    ++buf.used[r];
                });
            }
            const size_t count = hi - lo;
            // Each row's estimates, and the solution its moments are taken at.
            for (size_t r = 0; r < count; ++r) {
                const double* sums = buf.sums.data() + r * k;
                if constexpr (!is_vector_kind<K>()) {
                    buf.solved[r] = solve<K>(sums, buf.weight[r]);
                    estimate[lo + r] = buf.solved[r].estimate;
                    buf.open[r] = !std::isnan(buf.solved[r].estimate);
                } else {
                    buf.solved[r] = solve_outputs<K>(sums, buf.weight[r], &estimate[(lo + r) * D]);
                    buf.open[r] = buf.solved[r].ok;
                }
            }
            if (!variance || g < 2) return;
            // The little bags group by group, each of the group's trees over
            // the whole block in turn, so that a tree's leaves stay cached
            // while the rows read them; every row still adds its groups in
            // order. Per arm for a kind of several outputs: the moment in
            // effect units (Cov(w)^-1 psi), the diagonal of the sandwich.
            std::fill(buf.bags.begin(), buf.bags.end(), LittleBags{});
            for (size_t first = 0; first + g <= trees; first += g) {
                std::copy(buf.open.begin(), buf.open.begin() + static_cast<int64_t>(count), buf.complete.begin());
                for (uint32_t m = 0; m < g; ++m) {
                    const Tree& tree = forest.trees[first + m];
                    const Leaf* leaves = buf.leaves.data() + (first + m) * chunk;
                    for (size_t r = 0; r < count; ++r) {
                        if (r + kAhead < count) prefetch_leaf<k>(tree, leaves[r + kAhead]);
                        if (!buf.complete[r]) continue;
                        const uint32_t l = leaves[r];
                        if (tree.leaf_count[l] == 0) {
                            buf.complete[r] = 0;
                            continue;
                        }
                        const double* st = tree.leaf_stats.data() + size_t{l} * k;
                        // 1 over the mean leaf weight of the row's trees.
                        const double inverse_mean = static_cast<double>(buf.used[r]) / buf.weight[r];
                        const double c = moment_scale(shares, tree, l, inverse_mean);
                        double* psi = &buf.psi[(size_t{m} * count + r) * D];
                        if constexpr (!is_vector_kind<K>()) {
                            psi[0] = K::moment(st, buf.solved[r]) * c;
                        } else {
                            K::moment(st, buf.solved[r], psi);
                            for (uint32_t j = 0; j < D; ++j) psi[j] *= c;
                        }
                    }
                }
                for (size_t r = 0; r < count; ++r) {
                    if (!buf.complete[r]) continue;
                    for (uint32_t j = 0; j < D; ++j) buf.bags[r * D + j].add_group(&buf.psi[r * D + j], count * D, g);
                }
            }
            for (size_t r = 0; r < count; ++r) {
                if (!buf.open[r]) continue;
                double h2 = 1.0;
                if constexpr (!is_vector_kind<K>()) h2 = buf.solved[r].h * buf.solved[r].h;
                for (uint32_t j = 0; j < D; ++j) {
                    const uint64_t at = (lo + r) * D + j;
                    buf.bags[r * D + j].finish(h2, &(*variance)[at], raw_variance ? &(*raw_variance)[at] : nullptr);
                }
            }
        });
}

// Estimates (and variances) at the rows of x. With variances a block keeps
// every row's leaf in every tree, in two bytes where every tree has at most
// 2^16 leaves: twice the rows to a block, each tree's nodes and leaves, which
// the caches cannot hold for all trees, then serve twice the rows each time
// they are fetched (at 10^6 training rows, 9.2 s in place of 11.1 s in
// blocks of 4 MiB).
template <class K>
void predict_as(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
                std::vector<double>& estimate, std::vector<double>* variance, std::vector<double>* raw_variance) {
    bool narrow = variance != nullptr;
    for (const Tree& t : forest.trees) narrow = narrow && t.leaf_count.size() <= size_t{1} << 16;
    if (narrow)
        predict_leaves_as<K, uint16_t>(forest, x, n_threads, hook, estimate, variance, raw_variance);
    else
        predict_leaves_as<K, uint32_t>(forest, x, n_threads, hook, estimate, variance, raw_variance);
}

// Rows per block of the out-of-bag variance pass, which walks each group of
// trees over a block: as in predict_block, large blocks keep the trees in
// cache, within 4 MiB of per-row solutions and leaves. It depends on the
// rows alone (not the tasks), as the pass's progress count does.
template <class K>
uint64_t variance_block(uint64_t rows, uint32_t group_size) {
    return predict_block(rows, 2, sizeof(typename SolvedOf<K>::type) + 4 * uint64_t{group_size});
}

// Rows per block of the out-of-bag estimates pass, by the same rule (its
// per-block buffer is the block's list of rows): fixed blocks of 65,536 rows
// would leave one of two threads idle a third of the pass at 10^5 rows. Each
// row sums its trees in tree order whatever the block.
uint64_t oob_block(uint64_t rows) { return predict_block(rows, 2, sizeof(uint32_t)); }

// The rows i of [lo, hi) with drawn(i) == 0, ascending, into `out` as i - lo
// (their places in the block). Every
// row is written and one cursor moves: whether a tree drew a row is a coin
// flip, which a branch would mispredict half the time.
template <class Drawn>
void rows_not_drawn(uint64_t lo, uint64_t hi, Drawn&& drawn, std::vector<uint32_t>& out) {
    out.resize(hi - lo);
    size_t kept = 0;
    for (uint64_t i = lo; i < hi; ++i) {
        out[kept] = static_cast<uint32_t>(i - lo);
        kept += 1 - drawn(i);
    }
    out.resize(kept);
}

// The in-sample bits of trees [b0, b0 + batch): bit i of word block t says
// whether tree b0 + t drew training row i.
void draw_in_sample(const SamplePlan& plan, uint64_t first_tree, size_t b0, size_t batch, uint64_t words, size_t tasks,
                    const WaitHook& hook, std::vector<uint64_t>& in_sample) {
    in_sample.assign(batch * words, 0);
    GroupPools pools(plan, first_tree + b0, batch);
    run_tasks(batch, tasks, hook, [&](size_t t) {
        TreeRows rows;
        pools.draw(t, rows, true);
        uint64_t* bits = in_sample.data() + t * words;
        for (uint32_t r : rows.split) bits[r >> 6] |= uint64_t{1} << (r & 63);
    });
}

// Little-bags variances of the out-of-bag estimates: for each row, only the
// groups none of whose trees drew the row take part, each tree's moment taken
// at the row's out-of-bag solution (from `sums` of leaf weight `weight` over
// `used` trees, see solve) and scaled as in predict. A row with fewer than
// two such complete groups keeps NaN.
template <class K>
void out_of_bag_variance_as(const Forest& forest, const FeatureMatrix& x, const SamplePlan& plan, uint64_t first_tree,
                            uint32_t n_threads, const WaitHook& hook, const LeafWalk& walk,
                            const std::vector<double>& sums, const std::vector<double>& weight,
                            const std::vector<uint32_t>& used, std::vector<double>& variance,
                            ProgressCounter* progress) {
    constexpr uint32_t D = outputs_of<K>();
    constexpr uint32_t k = K::kStats;
    const uint64_t n = x.rows, words = (n + 63) / 64;
    const uint32_t g = forest.group_size;
    const size_t trees = forest.trees.size(), tasks = task_count(n_threads);
    variance.assign(n * D, kNaN);
    if (g < 2) return;
    // Each row's little bags, kept as three arrays (the first in `variance`
    // itself) so that this pass needs no more memory per row than training.
    std::fill(variance.begin(), variance.end(), 0.0);
    std::vector<double> sum_d2(n * D, 0.0);
    std::vector<uint32_t> counts(n * D, 0);
    const auto add = [&](uint64_t at, const double* psi, size_t stride) {
        LittleBags b{variance[at], sum_d2[at], counts[at]};
        b.add_group(psi, stride, g);
        variance[at] = b.sum_d;
        sum_d2[at] = b.sum_d2;
        counts[at] = static_cast<uint32_t>(b.groups);
    };
    const LeafShares shares(forest);
    // Whole groups per batch, so that a group's trees share one set of bits.
    const size_t batch_trees = std::max<size_t>(g, kOobBatch / g * g);
    const uint64_t chunk = variance_block<K>(n, g);
    const uint64_t chunks = (n + chunk - 1) / chunk;
    using Solved = typename SolvedOf<K>::type;
    struct Buffers {
        std::vector<Solved> solved;
        std::vector<uint32_t> rows, leaves;
        std::vector<double> psi;
        std::vector<uint16_t> codes;
    };
    std::vector<uint64_t> in_sample;
    for (size_t b0 = 0; b0 + g <= trees; b0 += batch_trees) {
        const size_t batch = std::min(batch_trees, (trees - b0) / g * g);
        draw_in_sample(plan, first_tree, b0, batch, words, tasks, hook, in_sample);
        run_tasks_with_state(
            chunks, tasks, hook,
            [&] {
                return Buffers{std::vector<Solved>(chunk),
                               {},
                               std::vector<uint32_t>(size_t{g} * chunk),
                               std::vector<double>(size_t{g} * D),
                               {}};
            },
            [&](Buffers& buf, size_t c) {
                const uint64_t lo = c * chunk, hi = std::min<uint64_t>(n, lo + chunk);
                bool any = false;
                for (uint64_t i = lo; i < hi; ++i) {
                    double ignored[D];
                    if constexpr (is_vector_kind<K>()) {
                        buf.solved[i - lo] = solve_outputs<K>(sums.data() + i * k, weight[i], ignored);
                        any = any || buf.solved[i - lo].ok;
                    } else {
                        buf.solved[i - lo] = solve<K>(sums.data() + i * k, weight[i]);
                        any = any || !std::isnan(buf.solved[i - lo].estimate);
                    }
                }
                if (!any) {
                    if (progress) progress->add(batch);
                    return;
                }
                const LeafWalk::Block block = walk.block(lo, hi, buf.codes);
                for (size_t first = b0; first < b0 + batch; first += g) {
                    // The rows of the chunk that no tree of the group drew.
                    rows_not_drawn(
                        lo, hi,
                        [&](uint64_t i) {
                            uint64_t drawn = 0;
                            for (uint32_t m = 0; m < g; ++m)
                                drawn |= in_sample[(first - b0 + m) * words + (i >> 6)] >> (i & 63);
                            return drawn & 1;
                        },
                        buf.rows);
                    const size_t count = buf.rows.size();
                    for (uint32_t m = 0; m < g; ++m)
                        walk.leaves_of(first + m, block, buf.rows.data(), count,
                                       [&](size_t r, uint32_t l) { buf.leaves[m * chunk + r] = l; });
                    for (size_t r = 0; r < count; ++r) {
                        if (r + kAhead < count)
                            for (uint32_t m = 0; m < g; ++m)
                                prefetch_leaf<k>(forest.trees[first + m], buf.leaves[m * chunk + r + kAhead]);
                        const uint64_t i = lo + buf.rows[r];
                        const Solved& s = buf.solved[i - lo];
                        bool complete = true;
                        for (uint32_t m = 0; m < g && complete; ++m)
                            complete = forest.trees[first + m].leaf_count[buf.leaves[m * chunk + r]] > 0;
                        if (!complete) continue;
                        auto stats = [&](uint32_t m) {
                            return forest.trees[first + m].leaf_stats.data() + size_t{buf.leaves[m * chunk + r]} * k;
                        };
                        const double inverse_mean = static_cast<double>(used[i]) / weight[i];
                        auto scale = [&](uint32_t m) {
                            return moment_scale(shares, forest.trees[first + m], buf.leaves[m * chunk + r],
                                                inverse_mean);
                        };
                        if constexpr (is_vector_kind<K>()) {
                            if (!s.ok) continue;
                            for (uint32_t m = 0; m < g; ++m) {
                                double* psi = &buf.psi[size_t{m} * D];
                                K::moment(stats(m), s, psi);
                                const double c = scale(m);
                                for (uint32_t j = 0; j < D; ++j) psi[j] *= c;
                            }
                            for (uint32_t j = 0; j < D; ++j) add(i * D + j, &buf.psi[j], D);
                        } else {
                            if (std::isnan(s.estimate)) continue;
                            for (uint32_t m = 0; m < g; ++m) buf.psi[m] = K::moment(stats(m), s) * scale(m);
                            add(i, buf.psi.data(), 1);
                        }
                    }
                    if (progress) progress->add(g);
                }
            });
    }
    for (uint64_t i = 0; i < n; ++i) {
        double h2 = 1.0;
        if constexpr (!is_vector_kind<K>()) {
            const Solution s = solve<K>(sums.data() + i * k, weight[i]);
            h2 = s.h * s.h;
        }
        for (uint32_t j = 0; j < D; ++j) {
            const uint64_t at = i * D + j;
            const LittleBags b{variance[at], sum_d2[at], counts[at]};
            variance[at] = kNaN;
            b.finish(h2, &variance[at], nullptr);
        }
    }
}

// The out-of-bag pass's steps: a tree's walk of one block of rows, for the
// estimates (blocks of kChunkRows) and, with variances from groups of trees,
// again for them (blocks of variance_block).
template <class K>
uint64_t out_of_bag_steps(uint64_t rows, uint64_t trees, bool variance, uint32_t group_size) {
    const uint64_t block = oob_block(rows);
    uint64_t steps = trees * ((rows + block - 1) / block);
    if (variance && group_size >= 2) {
        const uint64_t bags = variance_block<K>(rows, group_size);
        steps += trees / group_size * group_size * ((rows + bags - 1) / bags);
    }
    return steps;
}

template <class K>
std::vector<double> out_of_bag_as(const Forest& forest, const FeatureMatrix& x, const SamplePlan& plan,
                                  uint64_t first_tree, uint32_t n_threads, const WaitHook& hook,
                                  std::vector<double>* variance, ProgressCounter* progress,
                                  std::vector<double>* halves) {
    const uint64_t n = x.rows, words = (n + 63) / 64;
    const size_t trees = forest.trees.size(), tasks = task_count(n_threads);
    constexpr uint32_t k = K::kStats;
    if (progress) {
        progress->begin(Stage::OutOfBag, out_of_bag_steps<K>(n, trees, variance != nullptr, forest.group_size));
        if (hook) hook();
    }
    // Each row's count of trees that left it out: only the variances read it.
    std::vector<uint32_t> used(variance ? n : 0, 0);
    std::vector<double> sums(n * k, 0.0), weight(n, 0.0);
    // The halves' own sums and weights, [parity][row][stat], in tree order like `sums`.
    std::vector<double> half_weight(halves ? 2 * n : 0, 0.0);
    std::vector<double> half_sums(halves ? 2 * n * k : 0, 0.0);
    std::vector<uint64_t> in_sample;
    const uint64_t block = oob_block(n), chunks = (n + block - 1) / block;
    // Each block's rows are coded again for every batch of trees: codes of
    // every row would add 2p bytes a row to the pass's memory.
    const LeafWalk walk(forest, x, tasks, hook, false);
    const LeafShares shares(forest);
    for (size_t b0 = 0; b0 < trees; b0 += kOobBatch) {
        const size_t batch = std::min(kOobBatch, trees - b0);
        draw_in_sample(plan, first_tree, b0, batch, words, tasks, hook, in_sample);
        struct Buffers {
            std::vector<uint32_t> out_of_bag, leaves;
            std::vector<uint16_t> codes;
        };
        run_tasks_with_state(
            chunks, tasks, hook, [] { return Buffers{}; },
            [&](Buffers& buf, size_t c) {
                std::vector<uint32_t>& out_of_bag = buf.out_of_bag;
                const uint64_t lo = c * block, hi = std::min<uint64_t>(n, lo + block);
                const LeafWalk::Block rows_block = walk.block(lo, hi, buf.codes);
                buf.leaves.resize(hi - lo);
                uint32_t* leaves = buf.leaves.data();
                // Tree by tree over the chunk: a tree's nodes stay cached while
                // its rows walk it; each row still sums its trees in tree order.
                for (size_t t = 0; t < batch; ++t) {
                    const Tree& tree = forest.trees[b0 + t];
                    const uint64_t* bits = in_sample.data() + t * words;
                    const uint64_t parity = (first_tree + b0 + t) & 1;
                    double* h_sums = halves ? half_sums.data() + parity * n * k : nullptr;
                    double* h_weight = halves ? half_weight.data() + parity * n : nullptr;
                    rows_not_drawn(lo, hi, [&](uint64_t i) { return bits[i >> 6] >> (i & 63) & 1; }, out_of_bag);
                    walk.leaves_of(b0 + t, rows_block, out_of_bag.data(), out_of_bag.size(),
                                   [&](size_t r, uint32_t l) { leaves[r] = l; });
                    for_leaves<k>(tree, leaves, out_of_bag.size(), [&](size_t r, uint32_t l) {
                        const uint64_t i = lo + out_of_bag[r];
                        add_leaf<k>(tree, l, shares, sums.data() + i * k, weight[i]);
                        if (variance) ++used[i];
                        if (h_sums) add_leaf<k>(tree, l, shares, h_sums + i * k, h_weight[i]);
                    });
                    if (progress) progress->add();
                }
            });
    }
    in_sample = {};
    constexpr uint32_t D = outputs_of<K>();
    std::vector<double> out;
    if (D == 1 && !variance) {
        // Row i's estimate needs only its own sums and weight, which nothing
        // reads after: it takes the weight's place, and the pass's peak is 8
        // bytes a row lower.
        for (uint64_t i = 0; i < n; ++i) {
            double estimate;
            estimates_of<K>(sums.data() + i * k, weight[i], &estimate);
            weight[i] = estimate;
        }
        sums = {};
        out = std::move(weight);
    } else {
        out.resize(n * D);
        for (uint64_t i = 0; i < n; ++i) estimates_of<K>(sums.data() + i * k, weight[i], &out[i * D]);
    }
    if (halves) {
        halves->assign(2 * n * D, kNaN);
        for (uint64_t h = 0; h < 2; ++h)
            for (uint64_t i = 0; i < n; ++i)
                estimates_of<K>(half_sums.data() + (h * n + i) * k, half_weight[h * n + i],
                                halves->data() + (i * 2 + h) * D);
        half_sums = {};
    }
    if (variance)
        out_of_bag_variance_as<K>(forest, x, plan, first_tree, n_threads, hook, walk, sums, weight, used, *variance,
                                  progress);
    if (progress && hook) hook();
    return out;
}

}  // namespace

void predict(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
             std::vector<double>& estimate, std::vector<double>* variance, std::vector<double>* raw_variance,
             bool allow_missing) {
    if (x.cols != forest.n_features)
        throw InvalidInput("'X' has " + std::to_string(x.cols) + " columns where the forest was trained on " +
                           std::to_string(forest.n_features));
    check_finite_matrix(x, allow_missing);
    with_kind(forest.kind,
              [&]<class K>() { predict_as<K>(forest, x, n_threads, hook, estimate, variance, raw_variance); });
}

std::vector<double> out_of_bag_variance(const Forest& forest, const FeatureMatrix& x, SamplePlan plan,
                                        uint64_t first_tree, uint32_t n_threads, const WaitHook& hook,
                                        bool allow_missing) {
    if (x.cols != forest.n_features)
        throw InvalidInput("'X' has " + std::to_string(x.cols) + " columns where the forest was trained on " +
                           std::to_string(forest.n_features));
    if (x.rows == 0) throw InvalidInput("'X' has no rows");
    if (x.rows >= (uint64_t{1} << 32) - 1) throw InvalidInput("'X' has too many rows (at most 2^32 - 2)");
    check_finite_matrix(x, allow_missing);
    plan.rows = x.rows;
    plan.group_size = forest.group_size;
    std::vector<double> variance;
    out_of_bag(forest, x, plan, first_tree, n_threads, hook, &variance);
    return variance;
}

std::vector<double> out_of_bag(const Forest& forest, const FeatureMatrix& x, const SamplePlan& plan,
                               uint64_t first_tree, uint32_t n_threads, const WaitHook& hook,
                               std::vector<double>* variance, ProgressCounter* progress, std::vector<double>* halves) {
    return with_kind(forest.kind, [&]<class K>() {
        return out_of_bag_as<K>(forest, x, plan, first_tree, n_threads, hook, variance, progress, halves);
    });
}

}  // namespace orvanta::engine
