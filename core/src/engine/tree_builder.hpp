// Growing one tree from its rows: depth-first node expansion over histograms.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../common/rng.hpp"
#include "binning.hpp"
#include "histogram.hpp"
#include "model.hpp"
#include "sampling.hpp"

namespace orvanta::engine {

struct TreeParams {
    Kind kind = Kind::Regression;
    uint32_t min_leaf = 5;
    uint32_t mtry = 1;
    int32_t max_depth = -1;  // -1: unlimited
};

// Zeroed histograms kept between nodes and trees of one task.
template <class Stat>
class HistogramPool {
public:
    explicit HistogramPool(uint32_t p) : p_(p) {}
    Histogram<Stat>* acquire() {
        if (free_.empty()) {
            owned_.push_back(std::make_unique<Histogram<Stat>>(p_));
            return owned_.back().get();
        }
        Histogram<Stat>* h = free_.back();
        free_.pop_back();
        return h;
    }
    void release(Histogram<Stat>* h) {
        h->clear();
        free_.push_back(h);
    }

private:
    uint32_t p_;
    std::vector<std::unique_ptr<Histogram<Stat>>> owned_;
    std::vector<Histogram<Stat>*> free_;
};

// What one task reuses across the trees it builds.
struct Workspace {
    explicit Workspace(uint32_t p) : regression(p), causal(p) {
        features.resize(p);
        for (uint32_t j = 0; j < p; ++j) features[j] = j;
    }
    HistogramPool<RegressionStat> regression;
    HistogramPool<CausalStat> causal;
    std::vector<uint32_t> features;  // a permutation, partially reshuffled per node
    std::vector<uint32_t> scratch;   // right-hand rows during a partition
    std::vector<double> inverse;     // inverse[k] = 1/k

    void ensure_inverse(size_t rows) {
        for (size_t k = inverse.size(); k <= rows; ++k) inverse.push_back(k ? 1.0 / static_cast<double>(k) : 0.0);
    }
};

// Builds the tree on rows.split (reordered in place) and fills its leaves from
// rows.estimate, or from the splitting rows when that is empty and !honest.
// `rng` is the tree's generator after its sample was drawn.
Tree build_tree(const BinnedMatrix& x, const RowSource& src, const TreeParams& params, bool honest,
                KeyedRng& rng, TreeRows& rows, Workspace& ws);

}  // namespace orvanta::engine
