// Depth-first expansion: each node's histogram is built in one pass over its
// ascending rows (all features) or, for the larger child, by subtraction;
// written once for every kind through the kind's Stat and Rule.
#include "tree_builder.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "../common/interrupt.hpp"
#include "../common/pool.hpp"
#include "categorical_split.hpp"
#include "kinds/registry.hpp"
#include "parallel.hpp"
#include "split_rules.hpp"

namespace orvanta::engine {
namespace {

// Nodes with at most this many rows find their split by sorting rows, which
// stays in the first-level cache, instead of through 256-bin histograms.
constexpr uint32_t kSmallNode = 128;

// A code no row has: the NaN code of a split that sends NaN right.
constexpr uint32_t kNoCode = kMaxBins;

// A small subtree's order entries: code << kCodeShift | the row's index.
constexpr uint32_t kCodeShift = 16;
constexpr uint32_t kRowMask = (uint32_t{1} << kCodeShift) - 1;
static_assert(kSmallNode <= kRowMask + 1, "a small subtree's row indices fit below the code");

template <class K>
class Builder {
    using Stat = typename K::Stat;
    using Rule = typename K::Rule;
    using Hist = Histogram<Stat>;

    struct Item {
        uint32_t node, begin, end;
        int32_t depth;
        Hist* hist;  // the node's complete histogram, or null (built on demand)
    };
    // A node inside a small subtree: positions [lo, hi) of the subtree's orders.
    struct SmallFrame {
        uint32_t node, lo, hi;
        int32_t depth;
        Stat total;  // the node's rows' statistics, summed in row order
    };

  public:
    Builder(const BinnedMatrix& x, const std::vector<std::vector<double>>& edges, const RowSource& src,
            const TreeParams& params, KeyedRng& rng, std::vector<uint32_t>& rows, Workspace<K>& ws)
        : x_(x), edges_(edges), src_(src), params_(params), rng_(rng), rows_(rows), ws_(ws), pool_(ws.histograms) {
        // Every tree starts from the same feature order, so that its draws
        // depend on its own generator only, not on the trees its task built
        // before it (which the thread count and scheduling decide).
        for (uint32_t j = 0; j < x.cols; ++j) ws_.features[j] = j;
        // With most features drawn at every node, histograms of all features
        // pay for themselves through subtraction; otherwise only candidates.
        subtract_ = 2 * static_cast<uint64_t>(params.mtry) >= x.cols;
        categorical_ = !x.categorical.empty();
    }

    Tree run(std::vector<std::pair<uint32_t, uint32_t>>& leaf_ranges) {
        tree_.nodes.emplace_back();
        tree_.missing.push_back(kMissingUnseen);
        split_bin_.push_back(0);
        const uint32_t n = static_cast<uint32_t>(rows_.size());
        ws_.ensure_inverse(n);
        Hist* root = nullptr;
        if (subtract_ && may_split({0, 0, n, 0, nullptr})) {
            root = pool_.acquire();
            fill(*root, 0, n, nullptr, 0);
        }
        stack_.push_back({0, 0, n, 0, root});
        while (!stack_.empty()) {
            const Item it = stack_.back();
            stack_.pop_back();
            expand(it, leaf_ranges);
        }
        return std::move(tree_);
    }

    const std::vector<uint8_t>& split_bins() const { return split_bin_; }

  private:
    void fill(Hist& h, uint32_t begin, uint32_t end, const uint32_t* only, uint32_t n_only) {
        const uint32_t* rows = rows_.data() + begin;
        const uint64_t count = end - begin;
        if (!only && count >= 2 * kChunkRows) {
            // A large node: fixed chunks, summed in chunk order, possibly on
            // other workers; the same sums whatever the thread count.
            const size_t chunks = static_cast<size_t>((count + kChunkRows - 1) / kChunkRows);
            std::vector<std::unique_ptr<Hist>> parts(chunks);
            Pool::instance().parallel_for(chunks, [&](size_t c) {
                CancelPoll::throw_if_stopped();
                parts[c] = std::make_unique<Hist>(x_.cols);
                const uint64_t lo = c * kChunkRows, hi = std::min<uint64_t>(count, lo + kChunkRows);
                parts[c]->accumulate(x_, src_, rows + lo, hi - lo, nullptr, 0);
            });
            for (auto& part : parts) h.add(*part);
            return;
        }
        for (uint64_t lo = 0; lo < count; lo += kChunkRows) {
            CancelPoll::throw_if_stopped();
            const uint64_t hi = std::min<uint64_t>(count, lo + kChunkRows);
            h.accumulate(x_, src_, rows + lo, hi - lo, only, n_only);
        }
    }

    // mtry features without replacement, ascending, in ws_.features[0..mtry).
    void draw_candidates() {
        const uint32_t p = x_.cols, m = params_.mtry;
        uint32_t* f = ws_.features.data();
        if (m >= p) {
            std::sort(f, f + p);
            candidates_.assign(f, f + p);
            return;
        }
        for (uint32_t i = 0; i < m; ++i) std::swap(f[i], f[i + rng_.below(p - i)]);
        candidates_.assign(f, f + m);
        std::sort(candidates_.begin(), candidates_.end());
    }

    // Rules divide by row counts through this table, or by child weights
    // (null) when rows are weighted.
    const double* inverse() const { return src_.weighted() ? nullptr : ws_.inverse.data(); }

    bool may_split(const Item& it) const {
        return it.end - it.begin >= 2 * params_.min_leaf && (params_.max_depth < 0 || it.depth < params_.max_depth);
    }

    void make_leaf(const Item& it, std::vector<std::pair<uint32_t, uint32_t>>& leaf_ranges) {
        Node& node = tree_.nodes[it.node];
        node.feature = -1;
        node.left = static_cast<uint32_t>(leaf_ranges.size());
        leaf_ranges.emplace_back(it.begin, it.end);
        if (it.hist) pool_.release(it.hist);
    }

    void expand(const Item& it, std::vector<std::pair<uint32_t, uint32_t>>& leaf_ranges) {
        const uint32_t count = it.end - it.begin;
        if (!may_split(it)) {
            make_leaf(it, leaf_ranges);
            return;
        }
        if (count <= kSmallNode) {
            if (it.hist) pool_.release(it.hist);
            small_subtree(it, leaf_ranges);
            return;
        }
        draw_candidates();
        Hist* h = it.hist;
        if (!h) {
            h = pool_.acquire();
            fill(*h, it.begin, it.end, candidates_.data(), static_cast<uint32_t>(candidates_.size()));
        }
        const Rule rule(h->total, params_.min_leaf, inverse());
        SplitChoice s;
        if (rule.can_split() && categorical_)
            s = best_split_with_categories(*h, rule);
        else if (rule.can_split())
            s = best_split<K>(*h, rule, candidates_.data(), static_cast<uint32_t>(candidates_.size()), x_.has_missing,
                              min_child_rows(h->total.n, params_.min_leaf));
        if (!s.found) {
            make_leaf({it.node, it.begin, it.end, it.depth, h}, leaf_ranges);
            return;
        }
        const uint32_t n_left = partition(it.begin, it.end, s.feature, s.bin, s.missing == kMissingLeft);
        const uint32_t left = add_children(it.node, s, n_left, count - n_left);
        const uint32_t mid = it.begin + n_left;
        Item l{left, it.begin, mid, it.depth + 1, nullptr};
        Item r{left + 1, mid, it.end, it.depth + 1, nullptr};
        if (!subtract_) {
            if (h) pool_.release(h);
            stack_.push_back(r);
            stack_.push_back(l);
            return;
        }
        // The smaller child is counted, the larger one is what remains; the
        // smaller is expanded first, so at most log2(rows) histograms wait.
        Item& small = n_left <= count - n_left ? l : r;
        Item& large = n_left <= count - n_left ? r : l;
        if (!h || !may_split(large) || large.end - large.begin <= kSmallNode) {
            // Neither child splits, or both are small: no histograms.
            if (h) pool_.release(h);
            stack_.push_back(r);
            stack_.push_back(l);
            return;
        }
        small.hist = pool_.acquire();
        fill(*small.hist, small.begin, small.end, nullptr, 0);
        h->subtract(*small.hist);
        large.hist = h;
        stack_.push_back(large);
        stack_.push_back(small);
    }

    // A small node's whole subtree, without histograms: each feature's rows
    // are ordered by bin once, and every split partitions those orders stably
    // (and the row order, kept as one more list), all in first-level cache.
    // An entry holds the feature's code above the row's index in the subtree,
    // so that a scan reads codes in order instead of looking each one up.
    void small_subtree(const Item& top, std::vector<std::pair<uint32_t, uint32_t>>& leaf_ranges) {
        const uint32_t m = top.end - top.begin, p = x_.cols, lists = p + 1;
        std::vector<Stat>& local = small_stats_;
        local.resize(m);
        small_codes_.resize(size_t{m} * p);
        small_order_.resize(size_t{m} * lists);
        small_left_.resize(m);
        small_tmp_.resize(m);
        std::vector<uint32_t>& keys = ws_.scratch;
        if (keys.size() < m) keys.resize(m);
        for (uint32_t i = 0; i < m; ++i) {
            if (i + kPrefetchRows < m) {
                src_.prefetch(rows_[top.begin + i + kPrefetchRows]);
                __builtin_prefetch(x_.row(rows_[top.begin + i + kPrefetchRows]));
            }
            const uint32_t r = rows_[top.begin + i];
            local[i] = Stat::of_row(src_, r);
            std::copy(x_.row(r), x_.row(r) + p, small_codes_.data() + size_t{i} * p);
        }
        // A subtree whose top cannot split (too few rows of an arm, say) is
        // one leaf: no orders are needed. It draws the candidates it would
        // have drawn, so that the generator's stream stays as it was.
        Stat top_total;
        for (uint32_t i = 0; i < m; ++i) top_total.add(local[i]);
        if (!splits_further({top.node, 0, m, top.depth, top_total})) {
            draw_candidates();
            make_leaf({top.node, top.begin, top.end, top.depth, nullptr}, leaf_ranges);  // its histogram is gone
            return;
        }
        // Each feature's entries by code, rows ascending within a code: a
        // stable sort on the code's low four bits, then on its high four. With
        // at most kSmallNode rows, two passes over 16 counters cost less than
        // one counting sort's pass over all 256 bins.
        static_assert(kMaxBins == 256, "codes are two four-bit digits");
        uint32_t* spread = small_tmp_.data();
        for (uint32_t j = 0; j < p; ++j) {
            uint32_t low[17] = {}, high[17] = {};
            const uint8_t* codes = small_codes_.data() + j;
            for (uint32_t i = 0; i < m; ++i) {
                const uint32_t c = codes[size_t{i} * p];
                ++low[(c & 15) + 1];
                ++high[(c >> 4) + 1];
            }
            for (int d = 0; d < 16; ++d) {
                low[d + 1] += low[d];
                high[d + 1] += high[d];
            }
            for (uint32_t i = 0; i < m; ++i) {
                const uint32_t c = codes[size_t{i} * p];
                spread[low[c & 15]++] = c << kCodeShift | i;
            }
            uint32_t* order = small_order_.data() + size_t{j} * m;
            for (uint32_t k = 0; k < m; ++k) {
                const uint32_t e = spread[k];
                order[high[e >> (kCodeShift + 4)]++] = e;
            }
        }
        uint32_t* by_row = small_order_.data() + size_t{p} * m;
        for (uint32_t i = 0; i < m; ++i) by_row[i] = i;

        std::vector<SmallFrame>& stack = small_stack_;
        stack.assign(1, {top.node, 0, m, top.depth, top_total});
        while (!stack.empty()) {
            const SmallFrame it = stack.back();
            stack.pop_back();
            const Item as_item{it.node, top.begin + it.lo, top.begin + it.hi, it.depth, nullptr};
            if (!may_split(as_item)) {
                make_leaf(as_item, leaf_ranges);
                continue;
            }
            draw_candidates();
            const Stat& total = it.total;
            const Rule rule(total, params_.min_leaf, inverse());
            const uint32_t least = min_child_rows(total.n, params_.min_leaf);
            SplitChoice best;
            best.gain = rule.baseline();
            if (rule.can_split()) {
                for (uint32_t j : candidates_) {
                    const uint32_t* order = small_order_.data() + size_t{j} * m;
                    if (categorical_ && x_.categorical[j]) {
                        small_category_split(j, order, it.lo, it.hi, local, rule, total, best);
                        continue;
                    }
                    const auto code = [&](uint32_t k) { return order[k] >> kCodeShift; };
                    const auto row = [&](uint32_t k) { return order[k] & kRowMask; };
                    // NaN rows sort last: [values, it.hi) holds them.
                    uint32_t values = it.hi;
                    Stat nan;
                    if (x_.has_missing[j])
                        while (values > it.lo && code(values - 1) == kMissingBin) nan.add(local[row(--values)]);
                    Stat left;
                    if (values == it.hi) {
                        // Only thresholds leaving both children `least` rows
                        // can win (every rule refuses the others), so the scan
                        // offers those alone and stops where the right child
                        // would grow too small.
                        const uint32_t first = it.lo + least - 1, last = it.hi - least;
                        uint32_t k = it.lo;
                        for (; k < first; ++k) left.add(local[row(k)]);
                        for (; k < last; ++k) {
                            left.add(local[row(k)]);
                            if (code(k) == code(k + 1)) continue;
                            best.offer(rule.gain(left, total), j, code(k));
                        }
                        continue;
                    }
                    // As best_split: NaN right, then NaN left, at each threshold.
                    for (uint32_t k = it.lo; k < values; ++k) {
                        left.add(local[row(k)]);
                        if (k + 1 < values && code(k) == code(k + 1)) continue;
                        best.offer(rule.gain(left, total), j, code(k), kMissingRight);
                        if (k + 1 == values) break;
                        Stat with_nan = left;
                        with_nan.add(nan);
                        best.offer(rule.gain(with_nan, total), j, code(k), kMissingLeft);
                    }
                }
            }
            if (!best.found) {
                make_leaf(as_item, leaf_ranges);
                continue;
            }
            // Each side's rows and totals, summed in row order as the child
            // would sum them itself.
            uint32_t n_left = 0;
            Stat sides[2];
            const uint32_t nan_code = best.missing == kMissingLeft ? kMissingBin : kNoCode;
            // One loop per kind of split, so that a numeric split's stays as tight as it was.
            const auto sort_rows = [&](auto goes_left_of) {
                for (uint32_t k = it.lo; k < it.hi; ++k) {
                    const uint32_t i = by_row[k];
                    const uint32_t c = small_codes_[size_t{i} * p + best.feature];
                    const uint8_t goes_left = goes_left_of(c);
                    small_left_[i] = goes_left;
                    n_left += goes_left;
                    sides[goes_left].add(local[i]);
                }
            };
            if (categorical_ && x_.categorical[best.feature])
                sort_rows([&](uint32_t c) -> uint8_t { return split_set_.has(c) | (c == nan_code); });
            else
                sort_rows([&](uint32_t c) -> uint8_t { return (c <= best.bin) | (c == nan_code); });
            const SmallFrame l{0, it.lo, it.lo + n_left, it.depth + 1, sides[1]};
            const SmallFrame r{0, it.lo + n_left, it.hi, it.depth + 1, sides[0]};
            // A child that will be a leaf needs only its rows, not their
            // orders by feature: when both will, only the row order moves.
            const uint32_t moved = splits_further(l) || splits_further(r) ? 0 : p;
            for (uint32_t q = moved; q < lists; ++q) {
                uint32_t* order = small_order_.data() + size_t{q} * m;
                uint32_t out = it.lo, spill = 0;
                for (uint32_t k = it.lo; k < it.hi; ++k) {
                    const uint32_t e = order[k];
                    const uint8_t goes_left = small_left_[e & kRowMask];
                    order[out] = e;
                    small_tmp_[spill] = e;
                    out += goes_left;
                    spill += 1 - goes_left;
                }
                std::copy(small_tmp_.data(), small_tmp_.data() + spill, order + out);
            }
            const uint32_t left = add_children(it.node, best, n_left, it.hi - it.lo - n_left);
            stack.push_back({left + 1, r.lo, r.hi, r.depth, r.total});
            stack.push_back({left, l.lo, l.hi, l.depth, l.total});
        }
        for (uint32_t k = 0; k < m; ++k) keys[k] = rows_[top.begin + k];
        for (uint32_t k = 0; k < m; ++k) rows_[top.begin + k] = keys[by_row[k]];
    }

    // Whether a node inside a small subtree can split at all: some threshold
    // might be admissible. A node that cannot becomes a leaf however its rows
    // are ordered.
    bool splits_further(const SmallFrame& f) const {
        if (!may_split({f.node, f.lo, f.hi, f.depth, nullptr})) return false;
        return Rule(f.total, params_.min_leaf, inverse()).can_split() &&
               f.hi - f.lo >= 2 * min_child_rows(f.total.n, params_.min_leaf);
    }

    // The split's children; n_left and n_right are its splitting rows per side.
    uint32_t add_children(uint32_t parent, const SplitChoice& s, uint32_t n_left, uint32_t n_right) {
        const uint32_t left = static_cast<uint32_t>(tree_.nodes.size());
        Node& node = tree_.nodes[parent];
        node.feature = static_cast<int32_t>(s.feature);
        node.threshold = edges_[s.feature][s.bin];
        node.left = left;
        if (categorical_ && x_.categorical[s.feature]) record_set(parent, node);
        split_bin_[parent] = static_cast<uint8_t>(s.bin);
        // A feature with NaN elsewhere in training but none in this node sends
        // NaN (of estimation rows, and at prediction) to the larger side.
        uint8_t nan = s.missing;
        if (nan == kMissingUnseen && x_.has_missing[s.feature]) nan = n_left > n_right ? kMissingLeft : kMissingRight;
        tree_.missing[parent] = nan;
        tree_.nodes.resize(tree_.nodes.size() + 2);
        tree_.missing.resize(tree_.nodes.size(), kMissingUnseen);
        split_bin_.resize(tree_.nodes.size(), 0);
        if (!tree_.set_of_node.empty()) tree_.set_of_node.resize(tree_.nodes.size(), 0);
        return left;
    }

    // The best split of a large node when some features are categorical:
    // best_split over the others, then each categorical candidate's search,
    // which must beat it (ties keep the numeric split).
    SplitChoice best_split_with_categories(const Hist& h, const Rule& rule) {
        numeric_.clear();
        for (uint32_t j : candidates_)
            if (!x_.categorical[j]) numeric_.push_back(j);
        SplitChoice s = best_split<K>(h, rule, numeric_.data(), static_cast<uint32_t>(numeric_.size()), x_.has_missing,
                                      min_child_rows(h.total.n, params_.min_leaf));
        for (uint32_t j : candidates_) {
            if (!x_.categorical[j]) continue;
            uint32_t m = 0;
            h.for_each_bin(j, [&](uint32_t k) {
                if (k != kMissingBin) category_codes_[m++] = k;
            });
            CategoryChoice c;
            // A clear bin is all zero: the NaN bin's statistics, or none.
            if (best_category_split<K>(h.bins_of(j), category_codes_, m, h.bins_of(j)[kMissingBin], h.total, rule,
                                       s.gain, c))
                take(s, c, j);
        }
        return s;
    }

    // The same search for a node of a small subtree, from the feature's
    // order of rows [lo, hi) (ascending codes, NaN last).
    void small_category_split(uint32_t j, const uint32_t* order, uint32_t lo, uint32_t hi,
                              const std::vector<Stat>& local, const Rule& rule, const Stat& total, SplitChoice& best) {
        if (small_by_code_.empty()) small_by_code_.resize(kMaxBins);
        uint32_t m = 0;
        Stat nan;
        for (uint32_t k = lo; k < hi; ++k) {
            const uint32_t c = order[k] >> kCodeShift;
            const Stat& s = local[order[k] & kRowMask];
            if (c == kMissingBin) {
                nan.add(s);
                continue;
            }
            if (m == 0 || category_codes_[m - 1] != c) category_codes_[m++] = c;
            small_by_code_[c].add(s);
        }
        CategoryChoice choice;
        if (best_category_split<K>(small_by_code_.data(), category_codes_, m, nan, total, rule, best.gain, choice))
            take(best, choice, j);
        for (uint32_t k = 0; k < m; ++k) small_by_code_[category_codes_[k]] = Stat{};
    }

    void take(SplitChoice& s, const CategoryChoice& c, uint32_t j) {
        s.found = true;
        s.gain = c.gain;
        s.feature = j;
        s.bin = 0;
        s.missing = c.missing;
        split_set_ = c.left;
    }

    // A categorical split's node: its set in the tree's side table, threshold 0.
    void record_set(uint32_t parent, Node& node) {
        node.threshold = 0.0;
        if (tree_.set_of_node.empty()) tree_.set_of_node.assign(tree_.nodes.size(), 0);
        tree_.category_sets.push_back(split_set_);
        tree_.set_of_node[parent] = static_cast<uint32_t>(tree_.category_sets.size());
    }

    // Stable: both sides keep their rows ascending. Returns the left count.
    uint32_t partition(uint32_t begin, uint32_t end, uint32_t feature, uint32_t bin, bool nan_left) {
        const uint32_t nan_code = nan_left ? kMissingBin : kNoCode;
        if (categorical_ && x_.categorical[feature])
            return partition_by(begin, end, feature,
                                [&](uint32_t c) -> uint32_t { return split_set_.has(c) | (c == nan_code); });
        return partition_by(begin, end, feature, [&](uint32_t c) -> uint32_t { return (c <= bin) | (c == nan_code); });
    }

    template <class GoesLeft>
    uint32_t partition_by(uint32_t begin, uint32_t end, uint32_t feature, GoesLeft&& goes_left_of) {
        std::vector<uint32_t>& right = ws_.scratch;
        if (right.size() < end - begin) right.resize(end - begin);
        uint32_t* rows = rows_.data();
        uint32_t* spill = right.data();
        uint32_t out = begin, n_right = 0;
        const uint8_t* codes = x_.codes.data() + feature;
        const uint64_t p = x_.cols;
        // Branch-free: every row is written to both sides, one cursor moves.
        for (uint32_t i = begin; i < end; ++i) {
            if (i + kPrefetchRows < end) __builtin_prefetch(codes + rows[i + kPrefetchRows] * p);
            const uint32_t r = rows[i];
            const uint32_t c = codes[r * p];
            const uint32_t goes_left = goes_left_of(c);
            rows[out] = r;
            spill[n_right] = r;
            out += goes_left;
            n_right += 1 - goes_left;
        }
        std::copy(spill, spill + n_right, rows + out);
        return out - begin;
    }

    const BinnedMatrix& x_;
    const std::vector<std::vector<double>>& edges_;
    const RowSource& src_;
    const TreeParams& params_;
    KeyedRng& rng_;
    std::vector<uint32_t>& rows_;
    Workspace<K>& ws_;
    HistogramPool<Stat>& pool_;
    bool subtract_ = true;
    bool categorical_ = false;  // some feature is categorical
    CategorySet split_set_;     // the left set of the categorical split last chosen
    uint32_t category_codes_[kMaxBins] = {};
    std::vector<uint32_t> numeric_;
    std::vector<Stat> small_by_code_;
    Tree tree_;
    std::vector<uint8_t> split_bin_;
    std::vector<Item> stack_;
    std::vector<uint32_t> candidates_;
    std::vector<Stat> small_stats_;
    std::vector<uint8_t> small_codes_, small_left_;
    std::vector<uint32_t> small_order_, small_tmp_;
    std::vector<SmallFrame> small_stack_;
};

}  // namespace

template <class K>
Tree build_tree(const BinnedMatrix& x, const RowSource& src, const TreeParams& params, KeyedRng& rng, TreeRows& rows,
                Workspace<K>& ws) {
    using Stat = typename K::Stat;
    // The splitting rows' codes and inputs copied side by side, in row order:
    // every node pass then reads a compact block instead of scattered rows.
    const size_t n_split = rows.split.size();
    const uint32_t p = x.cols;
    BinnedMatrix local;
    local.rows = n_split;
    local.cols = p;
    local.codes.resize(n_split * p);
    local.has_missing = x.has_missing;
    local.categorical = x.categorical;
    // The kind's inputs, then the weights when there are any.
    std::vector<Input> inputs;
    for (const InputUse& use : K::kInputs) inputs.push_back(use.slot);
    if (src.weighted()) inputs.push_back(kWeight);
    // One record per row holding every input side by side (each its width of
    // values): a node pass then reads one cache line of inputs per row, not
    // one per input.
    std::vector<size_t> offset(inputs.size() + 1, 0);
    for (size_t c = 0; c < inputs.size(); ++c) offset[c + 1] = offset[c] + input_width<K>(inputs[c]);
    const size_t record = offset.back();
    std::vector<double> values(n_split * record);
    RowSource local_src;
    for (size_t c = 0; c < inputs.size(); ++c) {
        local_src.data[inputs[c]] = values.data() + offset[c];
        local_src.stride[inputs[c]] = static_cast<int64_t>(record);
    }
    for (size_t k = 0; k < n_split; ++k) {
        if (k + kPrefetchRows < n_split) {
            src.prefetch(rows.split[k + kPrefetchRows]);
            __builtin_prefetch(x.row(rows.split[k + kPrefetchRows]));
        }
        const uint32_t r = rows.split[k];
        std::memcpy(local.codes.data() + k * p, x.row(r), p);
        double* out = values.data() + k * record;
        for (size_t c = 0; c < inputs.size(); ++c) {
            const uint32_t width = input_width<K>(inputs[c]);
            if (width == 1) {
                out[offset[c]] = src.at(inputs[c], r);
                continue;
            }
            std::copy(src.row(inputs[c], r), src.row(inputs[c], r) + width, out + offset[c]);
        }
    }
    std::vector<uint32_t> local_rows(n_split);
    for (size_t k = 0; k < n_split; ++k) local_rows[k] = static_cast<uint32_t>(k);

    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    Builder<K> builder(local, x.edges, local_src, params, rng, local_rows, ws);
    Tree tree = builder.run(ranges);
    const size_t leaves = ranges.size();
    std::vector<Stat> sums(leaves);
    std::vector<std::vector<uint32_t>> kept(params.keep_leaf_rows ? leaves : 0);
    if (params.honest) {
        // The estimation rows go down the tree by a stable partition at each
        // split: nodes in index order find their rows ready (children follow
        // their parents), every row is read once per level in sequence, and
        // each leaf receives its rows in their order in rows.estimate, so
        // its sums add up as a walk of one row after another would. The
        // tree's own estimation rows are partitioned in place, through the
        // task's scratch (free once the tree is grown): a copy and a spill
        // buffer per tree would be 8 bytes per estimation row of every tree
        // in flight, on top of the splitting rows' block.
        const std::vector<uint8_t>& bins = builder.split_bins();
        const size_t n_nodes = tree.nodes.size();
        std::vector<uint32_t>& est = rows.estimate;
        std::vector<uint32_t>& spill = ws.scratch;
        if (spill.size() < est.size()) spill.resize(est.size());
        std::vector<std::pair<uint32_t, uint32_t>> range(n_nodes, {0, 0});
        range[0] = {0, static_cast<uint32_t>(est.size())};
        const uint64_t p64 = x.cols;
        uint64_t since_poll = 0;
        for (size_t i = 0; i < n_nodes; ++i) {
            const Node& node = tree.nodes[i];
            const auto [lo, hi] = range[i];
            if (since_poll += hi - lo; since_poll >= kChunkRows) {
                CancelPoll::throw_if_stopped();
                since_poll = 0;
            }
            if (node.feature < 0) {
                for (uint32_t k = lo; k < hi; ++k) {
                    sums[node.left].add(Stat::of_row(src, est[k]));
                    if (params.keep_leaf_rows) kept[node.left].push_back(est[k]);
                }
                continue;
            }
            const uint8_t* codes = x.codes.data() + node.feature;
            const uint32_t bin = bins[i];
            const bool nan_left = tree.missing[i] == kMissingLeft;
            // Branch-free, as the splitting rows' partition: every row is
            // written to both sides and one cursor moves.
            uint32_t out = lo, n_right = 0;
            const auto split = [&](auto above) {
                for (uint32_t k = lo; k < hi; ++k) {
                    if (k + kPrefetchRows < hi) __builtin_prefetch(codes + est[k + kPrefetchRows] * p64);
                    const uint32_t r = est[k];
                    const uint32_t c = codes[r * p64];
                    const uint32_t right = goes_right(above(c), c == kMissingBin, nan_left);
                    est[out] = r;
                    spill[n_right] = r;
                    out += 1 - right;
                    n_right += right;
                }
            };
            // A categorical split sends its set's codes left; a category code
            // is never kMissingBin, so NaN follows the node's rule either way.
            const uint32_t set = tree.set_of_node.empty() ? 0 : tree.set_of_node[i];
            if (set) {
                const CategorySet& left_set = tree.category_sets[set - 1];
                split([&](uint32_t c) { return !category_goes_left(left_set, c); });
            } else {
                split([bin](uint32_t c) { return c > bin; });
            }
            std::copy(spill.data(), spill.data() + n_right, est.data() + out);
            range[node.left] = {lo, out};
            range[node.left + 1] = {out, hi};
        }
    } else {
        for (size_t l = 0; l < leaves; ++l)
            for (uint32_t i = ranges[l].first; i < ranges[l].second; ++i) {
                sums[l].add(Stat::of_row(local_src, local_rows[i]));
                if (params.keep_leaf_rows) kept[l].push_back(rows.split[local_rows[i]]);
            }
    }
    if (params.keep_leaf_rows) {
        // Ascending within each leaf, as the weights' rows are listed.
        tree.leaf_row_start.assign(leaves + 1, 0);
        for (size_t l = 0; l < leaves; ++l) {
            std::sort(kept[l].begin(), kept[l].end());
            tree.leaf_row_start[l + 1] = tree.leaf_row_start[l] + static_cast<uint32_t>(kept[l].size());
            tree.leaf_rows.insert(tree.leaf_rows.end(), kept[l].begin(), kept[l].end());
        }
    }
    tree.leaf_count.assign(leaves, 0);
    tree.leaf_stats.assign(leaves * K::kStats, 0.0);
    for (size_t l = 0; l < leaves; ++l) {
        // A leaf whose rows all weigh zero counts as empty.
        tree.leaf_count[l] = sums[l].sn > 0.0 ? sums[l].n : 0;
        K::store_leaf(sums[l], tree.leaf_stats.data() + l * K::kStats);
    }
    if (src.weighted()) {
        // Each leaf's mean weight, kept unless every leaf's is 1 (unit
        // weights then give the unweighted tree, bytes and all).
        bool unit = true;
        tree.leaf_weight.assign(leaves, 0.0);
        for (size_t l = 0; l < leaves; ++l) {
            if (tree.leaf_count[l] == 0) continue;
            tree.leaf_weight[l] = sums[l].sn / static_cast<double>(sums[l].n) * params.weight_scale;
            unit = unit && tree.leaf_weight[l] == 1.0;
        }
        if (unit) tree.leaf_weight.clear();
    }
    return tree;
}

// Taking build_tree's address for every registered kind makes their
// definitions here, where train() finds them.
std::vector<const void*> build_tree_of_each_kind() {
    return []<class... K>(KindList<K...>) {
        return std::vector<const void*>{reinterpret_cast<const void*>(&build_tree<K>)...};
    }(Registered{});
}

}  // namespace orvanta::engine
