// The compact coded form of a forest, the codes of rows among its
// thresholds, and the walks of passes over rows that use them.
#include "coded_forest.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "parallel.hpp"

namespace orvanta::engine {

namespace {

// A threshold's slot among `size` (a power of two): the top bits of its bits
// times the golden ratio. The low bits of the product would do badly: a
// threshold of few significant digits (12.5, of integer data) has its low
// mantissa bits all 0, and so has the product, so that such thresholds met
// in a handful of slots and every insertion probed past all the others.
size_t slot_of(uint64_t bits, size_t size) {
    return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(size)));
}

// How many thresholds are below x (x not NaN), by a binary search without
// branches on the data, as bin_of.
uint16_t code_of(const double* t, size_t len, double x) {
    size_t pos = 0;
    while (len > 1) {
        const size_t half = len / 2;
        pos += t[pos + half - 1] < x ? half : 0;
        len -= half;
    }
    if (len == 1 && t[pos] < x) ++pos;
    return static_cast<uint16_t>(pos);
}

bool any_nan(const FeatureMatrix& x) {
    for (uint64_t i = 0; i < x.rows; ++i)
        for (uint64_t j = 0; j < x.cols; ++j)
            if (std::isnan(x.data[static_cast<int64_t>(i) * x.row_stride + static_cast<int64_t>(j) * x.col_stride]))
                return true;
    return false;
}

}  // namespace

CodedForest::CodedForest(const Forest& forest, size_t tasks, const WaitHook& hook) : cols_(forest.n_features) {
    if (cols_ > CodedNode::kColumn + 1u) return;
    // A categorical split tests its set, not a threshold: such forests walk on values.
    for (const Tree& tree : forest.trees)
        if (!tree.set_of_node.empty()) return;
    const size_t trees = forest.trees.size();
    start_.assign(trees + 1, 0);
    for (size_t t = 0; t < trees; ++t) start_[t + 1] = start_[t] + forest.trees[t].nodes.size();
    // Per feature its distinct thresholds, gathered in a small hash set by
    // their bits (a forest has thousands of splits per threshold), then sorted:
    // -0.0 and 0.0 meet there as one value.
    thresholds_.assign(cols_, {});
    std::vector<std::vector<uint64_t>> seen(cols_, std::vector<uint64_t>(64, 0));
    std::vector<size_t> filled(cols_, 0);
    constexpr uint64_t kEmpty = 0;  // the bits of +0.0, kept apart in has_zero
    std::vector<uint8_t> has_zero(cols_, 0);
    for (const Tree& tree : forest.trees)
        for (const Node& n : tree.nodes) {
            if (n.feature < 0) continue;
            const auto j = static_cast<uint32_t>(n.feature);
            if (j >= cols_ || !std::isfinite(n.threshold)) return;
            uint64_t bits;
            std::memcpy(&bits, &n.threshold, sizeof bits);
            if (bits == kEmpty) {
                has_zero[j] = 1;
                continue;
            }
            std::vector<uint64_t>& set = seen[j];
            size_t at = slot_of(bits, set.size());
            while (set[at] != kEmpty && set[at] != bits) at = (at + 1) & (set.size() - 1);
            if (set[at] == bits) continue;
            set[at] = bits;
            if (++filled[j] * 2 <= set.size()) continue;
            // Half full: twice the room, every value placed again.
            std::vector<uint64_t> grown(set.size() * 2, kEmpty);
            for (uint64_t b : set) {
                if (b == kEmpty) continue;
                size_t k = slot_of(b, grown.size());
                while (grown[k] != kEmpty) k = (k + 1) & (grown.size() - 1);
                grown[k] = b;
            }
            set.swap(grown);
        }
    for (uint32_t j = 0; j < cols_; ++j) {
        std::vector<double>& v = thresholds_[j];
        if (has_zero[j]) v.push_back(0.0);
        for (uint64_t b : seen[j]) {
            if (b == kEmpty) continue;
            double d;
            std::memcpy(&d, &b, sizeof d);
            v.push_back(d);
        }
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        if (v.size() >= kNanCode) return;
    }
    nodes_.resize(start_[trees]);
    leaf_of_.assign(start_[trees], 0);
    run_tasks(trees, tasks, hook, [&](size_t t) {
        const Tree& tree = forest.trees[t];
        const std::vector<uint8_t> nan_left = tree.nan_goes_left();
        CodedNode* out = nodes_.data() + start_[t];
        for (size_t i = 0; i < tree.nodes.size(); ++i) {
            const Node& n = tree.nodes[i];
            if (n.feature < 0) {
                out[i] = {static_cast<uint32_t>(i), CodedNode::kNanLeft, kNanCode};
                leaf_of_[start_[t] + i] = n.left;
                continue;
            }
            // The threshold's index: how many of its feature's lie below it.
            const std::vector<double>& v = thresholds_[static_cast<uint32_t>(n.feature)];
            const uint16_t flags = nan_left[i] ? CodedNode::kNanLeft : uint16_t{0};
            out[i] = {n.left, static_cast<uint16_t>(static_cast<uint32_t>(n.feature) | flags),
                      code_of(v.data(), v.size(), n.threshold)};
        }
    });
    usable_ = true;
}

bool CodedForest::describes(const Forest& forest) const {
    if (forest.n_features != cols_ || forest.trees.size() + 1 != start_.size()) return false;
    for (size_t t = 0; t < forest.trees.size(); ++t)
        if (forest.trees[t].nodes.size() != start_[t + 1] - start_[t]) return false;
    return true;
}

void code_forest(Forest& forest, size_t tasks, const WaitHook& hook) {
    forest.coded = std::make_shared<const CodedForest>(forest, tasks, hook);
}

void CodedForest::code_rows(const FeatureMatrix& x, uint64_t lo, uint64_t hi, uint16_t* out) const {
    for (uint32_t j = 0; j < cols_; ++j) {
        const double* t = thresholds_[j].data();
        const size_t len = thresholds_[j].size();
        const double* in = x.data + static_cast<int64_t>(j) * x.col_stride;
        uint16_t* o = out + j;
        for (uint64_t i = lo; i < hi; ++i, o += cols_) {
            const double v = in[static_cast<int64_t>(i) * x.row_stride];
            *o = v != v ? kNanCode : code_of(t, len, v);
        }
    }
}

std::vector<uint16_t> CodedForest::code_matrix(const FeatureMatrix& x, size_t tasks, const WaitHook& hook) const {
    std::vector<uint16_t> out(x.rows * cols_);
    const uint64_t chunks = (x.rows + kChunkRows - 1) / kChunkRows;
    run_tasks(chunks, tasks, hook, [&](size_t c) {
        const uint64_t lo = c * kChunkRows, hi = std::min<uint64_t>(x.rows, lo + kChunkRows);
        code_rows(x, lo, hi, out.data() + lo * cols_);
    });
    return out;
}

LeafWalk::LeafWalk(const Forest& forest, const FeatureMatrix& x, size_t tasks, const WaitHook& hook, bool whole)
    : forest_(forest),
      x_(x),
      form_(forest.coded && forest.coded->describes(forest) ? forest.coded
                                                            : std::make_shared<const CodedForest>(forest, tasks, hook)),
      coded_(*form_),
      whole_(whole) {
    nan_ = any_nan(x);
    if (coded()) {
        if (whole_) all_ = coded_.code_matrix(x, tasks, hook);
        return;
    }
    if (!nan_) return;
    routes_.reserve(forest.trees.size());
    for (const Tree& t : forest.trees) routes_.push_back(t.nan_goes_left());
}

LeafWalk::Block LeafWalk::block(uint64_t lo, uint64_t hi, std::vector<uint16_t>& buf) const {
    if (!coded()) return {lo, nullptr};
    if (whole_) return {lo, all_.data() + lo * coded_.cols()};
    buf.resize((hi - lo) * coded_.cols());
    coded_.code_rows(x_, lo, hi, buf.data());
    return {lo, buf.data()};
}

}  // namespace orvanta::engine
