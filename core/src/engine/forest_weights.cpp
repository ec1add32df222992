// Forest weights over the training rows, block by block of new rows: each
// block walks every tree, then each row adds up its leaves' rows in a dense
// accumulator and lists the rows it touched.
#include "forest_weights.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "../common/memory.hpp"
#include "coded_forest.hpp"
#include "inputs.hpp"
#include "parallel.hpp"

namespace orvanta::engine {

namespace {

constexpr uint64_t kWeightsBlock = 256;

// Whether tree t drew row i: bit i of words [t * words, (t + 1) * words).
struct Drawn {
    std::vector<uint64_t> bits;
    uint64_t words = 0;
    bool has(size_t t, uint64_t i) const { return (bits[t * words + (i >> 6)] >> (i & 63)) & 1u; }
};

// Per row i of x, its weights: emit(part, i, touched, dense, used) with the
// training rows touched (in no order), their summed shares in dense[] and the
// trees that counted; the blocks' parts are returned in row order.
template <class Part, class Emit>
std::vector<Part> weights_of(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
                             bool allow_missing, const Drawn* drawn, Emit&& emit);

SparseRows joined(std::vector<SparseRows>& parts);

// Refuses a matrix of other columns than the forest's, or with values it may not hold.
void check_rows(const Forest& forest, const FeatureMatrix& x, bool allow_missing) {
    if (x.cols != forest.n_features)
        throw InvalidInput("'X' has " + std::to_string(x.cols) + " columns where the forest was trained on " +
                           std::to_string(forest.n_features));
    check_finite_matrix(x, allow_missing);
}

// What a task reuses across its blocks of rows.
struct BlockLeaves {
    std::vector<uint32_t> leaves;  // tree-major: leaves[t * kWeightsBlock + row]
    std::vector<uint32_t> rows;
    std::vector<uint16_t> codes;

    explicit BlockLeaves(size_t trees) : leaves(kWeightsBlock * trees), rows(kWeightsBlock) {}

    // The leaves of rows [lo, hi) in every tree.
    void walk(const LeafWalk& walk, size_t trees, uint64_t lo, uint64_t hi) {
        for (uint64_t i = lo; i < hi; ++i) rows[i - lo] = static_cast<uint32_t>(i - lo);
        const LeafWalk::Block block = walk.block(lo, hi, codes);
        for (size_t t = 0; t < trees; ++t)
            walk.leaves_of(t, block, rows.data(), hi - lo,
                           [&](size_t r, uint32_t l) { leaves[t * kWeightsBlock + r] = l; });
    }

    // For row i, the r-th of its block, each tree in order that counts (one
    // that did not draw it, when `drawn` is given, whose leaf is nonempty):
    // f(t, begin, end, share) with the leaf's kept rows at tree.leaf_rows[begin
    // .. end), each of share 1 / (end - begin). Returns how many counted.
    template <class F>
    uint32_t each_leaf(const Forest& forest, const Drawn* drawn, uint64_t i, uint64_t r, F&& f) const {
        uint32_t used = 0;
        for (size_t t = 0; t < forest.trees.size(); ++t) {
            if (drawn && drawn->has(t, i)) continue;
            const Tree& tree = forest.trees[t];
            const uint32_t l = leaves[t * kWeightsBlock + r];
            const uint32_t begin = tree.leaf_row_start[l], end = tree.leaf_row_start[l + 1];
            if (tree.leaf_count[l] == 0 || begin == end) continue;
            ++used;
            f(t, begin, end, 1.0 / static_cast<double>(end - begin));
        }
        return used;
    }
};

// The CSR entries of a row: ascending rows, shares over trees.
void emit_sparse(SparseRows& part, std::vector<uint32_t>& touched, const std::vector<double>& dense, uint32_t used) {
    if (part.indptr.empty()) part.indptr.push_back(0);
    std::sort(touched.begin(), touched.end());
    for (uint32_t r : touched) {
        part.indices.push_back(r);
        part.values.push_back(dense[r] / static_cast<double>(used));
    }
    part.indptr.push_back(part.indices.size());
}

Drawn drawn_rows(const Forest& forest, const FeatureMatrix& x, SamplePlan plan, uint64_t first_tree, uint32_t n_threads,
                 const WaitHook& hook);

std::vector<double> curves_by_bucket(const Forest& forest, const FeatureMatrix& x, const EventRows& events,
                                     const std::vector<uint32_t>& code, size_t n_distinct,
                                     const std::vector<size_t>& order, const std::vector<int64_t>& last,
                                     uint32_t n_threads, const WaitHook& hook, bool allow_missing, const Drawn* drawn);

}  // namespace

SparseRows forest_weights(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
                          bool allow_missing) {
    auto parts = weights_of<SparseRows>(
        forest, x, n_threads, hook, allow_missing, nullptr,
        [](SparseRows& part, uint64_t, std::vector<uint32_t>& touched, const std::vector<double>& dense,
           uint32_t used) { emit_sparse(part, touched, dense, used); });
    return joined(parts);
}

SparseRows out_of_bag_weights(const Forest& forest, const FeatureMatrix& x, SamplePlan plan, uint64_t first_tree,
                              uint32_t n_threads, const WaitHook& hook, bool allow_missing) {
    const Drawn drawn = drawn_rows(forest, x, plan, first_tree, n_threads, hook);
    auto parts = weights_of<SparseRows>(
        forest, x, n_threads, hook, allow_missing, &drawn,
        [](SparseRows& part, uint64_t, std::vector<uint32_t>& touched, const std::vector<double>& dense,
           uint32_t used) { emit_sparse(part, touched, dense, used); });
    return joined(parts);
}

std::vector<double> survival_curves(const Forest& forest, const FeatureMatrix& x, const EventRows& events,
                                    const std::vector<double>& times, uint32_t n_threads, const WaitHook& hook,
                                    bool allow_missing, const SamplePlan* oob_plan, uint64_t first_tree) {
    if (forest.leaf_rows_of == 0)
        throw InvalidInput("this forest does not keep the rows of its leaves: fit it with keep_leaf_rows=True");
    if (events.rows != forest.leaf_rows_of)
        throw InvalidInput("'time' has " + std::to_string(events.rows) + " rows where the forest was trained on " +
                           std::to_string(forest.leaf_rows_of));
    for (double t : times)
        if (!std::isfinite(t)) throw InvalidInput("'times' holds a value that is not finite");
    // Each training row's distinct time by rank; each requested time's last
    // distinct training time at or before it (-1: before every time).
    std::vector<double> distinct(events.time, events.time + events.rows);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<uint32_t> code(events.rows);
    for (uint64_t i = 0; i < events.rows; ++i)
        code[i] = static_cast<uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), events.time[i]) -
                                        distinct.begin());
    const size_t q = times.size();
    std::vector<size_t> order(q);
    for (size_t k = 0; k < q; ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
    std::vector<int64_t> last(q);
    for (size_t k = 0; k < q; ++k)
        last[k] = (std::upper_bound(distinct.begin(), distinct.end(), times[order[k]]) - distinct.begin()) - 1;
    Drawn drawn;
    if (oob_plan) drawn = drawn_rows(forest, x, *oob_plan, first_tree, n_threads, hook);
    struct Entry {
        uint32_t code;
        double mass, dead;
    };
    struct Part {
        std::vector<double> curves;
        std::vector<Entry> entries;
    };
    // Few distinct times (a grid): each row adds its leaves' rows up by time
    // in place of sorting them (curves_by_bucket).
    const size_t n_distinct = distinct.size();
    const bool by_bucket = n_distinct <= 4096;
    if (by_bucket)
        return curves_by_bucket(forest, x, events, code, n_distinct, order, last, n_threads, hook, allow_missing,
                                oob_plan ? &drawn : nullptr);
    auto parts = weights_of<Part>(
        forest, x, n_threads, hook, allow_missing, oob_plan ? &drawn : nullptr,
        [&](Part& part, uint64_t, std::vector<uint32_t>& touched, const std::vector<double>& dense, uint32_t) {
            const size_t at = part.curves.size();
            part.curves.resize(at + q, std::numeric_limits<double>::quiet_NaN());
            if (touched.empty()) return;
            std::vector<Entry>& e = part.entries;
            e.clear();
            for (uint32_t r : touched) {
                const double m = dense[r] * (events.weight ? events.weight[r] : 1.0);
                e.push_back({code[r], m, m * events.event[r]});
            }
            std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.code < b.code; });
            // One entry per distinct time, then the weight at risk by suffix sums (see above).
            size_t groups = 0;
            for (size_t j = 0; j < e.size(); ++groups) {
                Entry g{e[j].code, 0.0, 0.0};
                for (; j < e.size() && e[j].code == g.code; ++j) {
                    g.mass += e[j].mass;
                    g.dead += e[j].dead;
                }
                e[groups] = g;
            }
            e.resize(groups);
            double risk = 0.0;
            for (size_t j = groups; j-- > 0;) e[j].mass = risk += e[j].mass;
            // The product-limit walk over the row's distinct times, answering
            // the requested times in ascending order as it passes them.
            double s = 1.0;
            size_t k = 0;
            for (const Entry& g : e) {
                while (k < q && last[k] < static_cast<int64_t>(g.code)) part.curves[at + order[k++]] = s;
                if (g.mass > 0.0 && g.dead > 0.0) s *= std::max(0.0, 1.0 - g.dead / g.mass);
            }
            while (k < q) part.curves[at + order[k++]] = s;
        });
    std::vector<double> out;
    out.reserve(x.rows * q);
    for (const Part& p : parts) out.insert(out.end(), p.curves.begin(), p.curves.end());
    return out;
}

namespace {

Drawn drawn_rows(const Forest& forest, const FeatureMatrix& x, SamplePlan plan, uint64_t first_tree, uint32_t n_threads,
                 const WaitHook& hook) {
    if (forest.leaf_rows_of == 0)
        throw InvalidInput("this forest does not keep the rows of its leaves: fit it with keep_leaf_rows=True");
    if (x.rows != forest.leaf_rows_of)
        throw InvalidInput("'X' has " + std::to_string(x.rows) + " rows where the forest was trained on " +
                           std::to_string(forest.leaf_rows_of) + ": pass the training rows");
    plan.rows = x.rows;
    plan.group_size = forest.group_size;
    Drawn drawn;
    drawn.words = (x.rows + 63) / 64;
    const size_t trees = forest.trees.size();
    drawn.bits.assign(trees * drawn.words, 0);
    GroupPools pools(plan, first_tree, trees);
    run_tasks(trees, task_count(n_threads), hook, [&](size_t t) {
        TreeRows rows;
        pools.draw(t, rows, true);
        uint64_t* bits = drawn.bits.data() + t * drawn.words;
        for (uint32_t r : rows.split) bits[r >> 6] |= uint64_t{1} << (r & 63);
    });
    return drawn;
}

SparseRows joined(std::vector<SparseRows>& parts) {
    SparseRows out;
    out.indptr.push_back(0);
    size_t total = 0;
    for (const SparseRows& p : parts) total += p.indices.size();
    out.indices.reserve(total);
    out.values.reserve(total);
    for (SparseRows& p : parts) {
        const uint64_t base = out.indices.size();
        for (size_t k = 1; k < p.indptr.size(); ++k) out.indptr.push_back(base + p.indptr[k]);
        out.indices.insert(out.indices.end(), p.indices.begin(), p.indices.end());
        out.values.insert(out.values.end(), p.values.begin(), p.values.end());
        SparseRows().indices.swap(p.indices);
    }
    return out;
}

template <class Part, class Emit>
std::vector<Part> weights_of(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
                             bool allow_missing, const Drawn* drawn, Emit&& emit) {
    if (forest.leaf_rows_of == 0)
        throw InvalidInput("this forest does not keep the rows of its leaves: fit it with keep_leaf_rows=True");
    check_rows(forest, x, allow_missing);
    const uint64_t n = x.rows;
    const size_t trees = forest.trees.size();
    // One accumulator per task over the training rows, whose count a byte form states.
    ensure_available(saturating_mul(saturating_mul(task_count(n_threads), forest.leaf_rows_of), sizeof(double)));
    const LeafWalk walk(forest, x, task_count(n_threads), hook, false);
    const uint64_t blocks = (n + kWeightsBlock - 1) / kWeightsBlock;
    // Each block's entries, joined in row order at the end.
    std::vector<Part> parts(blocks);
    struct Buffers {
        BlockLeaves block;
        std::vector<double> dense;  // one per training row, zero between rows
        std::vector<uint32_t> touched;
    };
    run_tasks_with_state(
        blocks, task_count(n_threads), hook,
        [&] { return Buffers{BlockLeaves(trees), std::vector<double>(forest.leaf_rows_of, 0.0), {}}; },
        [&](Buffers& buf, size_t b) {
            const uint64_t lo = b * kWeightsBlock, hi = std::min<uint64_t>(n, lo + kWeightsBlock);
            buf.block.walk(walk, trees, lo, hi);
            Part& part = parts[b];
            for (uint64_t i = lo; i < hi; ++i) {
                buf.touched.clear();
                const uint32_t used = buf.block.each_leaf(forest, drawn, i, i - lo,
                                                          [&](size_t t, uint32_t begin, uint32_t end, double share) {
                                                              const Tree& tree = forest.trees[t];
                                                              for (uint32_t k = begin; k < end; ++k) {
                                                                  const uint32_t r = tree.leaf_rows[k];
                                                                  if (buf.dense[r] == 0.0) buf.touched.push_back(r);
                                                                  buf.dense[r] += share;
                                                              }
                                                          });
                // The row's shares over its trees, in tree order: the same for any thread count.
                emit(part, i, buf.touched, buf.dense, used);
                for (uint32_t r : buf.touched) buf.dense[r] = 0.0;
            }
        });
    return parts;
}

// The curves when the training rows hold few distinct times: each tree's
// leaf rows are laid out once as (time, weight, weight if the event) in leaf
// order, so that a row reads its leaves' entries in sequence and adds them up
// by time, with no accumulator over the training rows and no sort.
std::vector<double> curves_by_bucket(const Forest& forest, const FeatureMatrix& x, const EventRows& events,
                                     const std::vector<uint32_t>& code, size_t n_distinct,
                                     const std::vector<size_t>& order, const std::vector<int64_t>& last,
                                     uint32_t n_threads, const WaitHook& hook, bool allow_missing, const Drawn* drawn) {
    check_rows(forest, x, allow_missing);
    struct Entry {
        uint32_t code;
        float pad;
        double mass, dead;
    };
    const size_t trees = forest.trees.size(), q = order.size();
    std::vector<std::vector<Entry>> laid(trees);
    run_tasks(trees, task_count(n_threads), hook, [&](size_t t) {
        const Tree& tree = forest.trees[t];
        laid[t].resize(tree.leaf_rows.size());
        for (size_t k = 0; k < tree.leaf_rows.size(); ++k) {
            const uint32_t r = tree.leaf_rows[k];
            const double w = events.weight ? events.weight[r] : 1.0;
            laid[t][k] = {code[r], 0.0f, w, w * events.event[r]};
        }
    });
    const uint64_t n = x.rows;
    std::vector<double> out(n * q, std::numeric_limits<double>::quiet_NaN());
    const LeafWalk walk(forest, x, task_count(n_threads), hook, false);
    const uint64_t blocks = (n + kWeightsBlock - 1) / kWeightsBlock;
    struct Buffers {
        BlockLeaves block;
        std::vector<double> mass, dead;
    };
    run_tasks_with_state(
        blocks, task_count(n_threads), hook,
        [&] {
            return Buffers{BlockLeaves(trees), std::vector<double>(n_distinct, 0.0),
                           std::vector<double>(n_distinct, 0.0)};
        },
        [&](Buffers& buf, size_t b) {
            const uint64_t lo = b * kWeightsBlock, hi = std::min<uint64_t>(n, lo + kWeightsBlock);
            buf.block.walk(walk, trees, lo, hi);
            for (uint64_t i = lo; i < hi; ++i) {
                const uint32_t used = buf.block.each_leaf(forest, drawn, i, i - lo,
                                                          [&](size_t t, uint32_t begin, uint32_t end, double share) {
                                                              const Entry* e = laid[t].data();
                                                              for (uint32_t k = begin; k < end; ++k) {
                                                                  buf.mass[e[k].code] += share * e[k].mass;
                                                                  buf.dead[e[k].code] += share * e[k].dead;
                                                              }
                                                          });
                if (used == 0) continue;
                // The weight at risk by suffix sums (a running difference would leave
                // rounding where the last rows all have the event: S must reach 0).
                double risk = 0.0;
                for (size_t c = n_distinct; c-- > 0;) buf.mass[c] = risk += buf.mass[c];
                double s = 1.0;
                size_t k = 0;
                double* row = out.data() + i * q;
                for (size_t c = 0; c < n_distinct; ++c) {
                    while (k < q && last[k] < static_cast<int64_t>(c)) row[order[k++]] = s;
                    if (buf.mass[c] > 0.0 && buf.dead[c] > 0.0) s *= std::max(0.0, 1.0 - buf.dead[c] / buf.mass[c]);
                    buf.mass[c] = buf.dead[c] = 0.0;
                }
                while (k < q) row[order[k++]] = s;
            }
        });
    return out;
}

}  // namespace

}  // namespace orvanta::engine
