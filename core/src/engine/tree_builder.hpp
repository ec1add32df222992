// Growing one tree of a kind from its rows: depth-first node expansion over
// histograms, then the leaves filled from the estimation rows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../common/rng.hpp"
#include "binning.hpp"
#include "histogram.hpp"
#include "kinds/kind.hpp"
#include "model.hpp"
#include "sampling.hpp"

namespace orvanta::engine {

struct TreeParams {
    uint32_t min_leaf = 5;
    uint32_t mtry = 1;
    int32_t max_depth = -1;  // -1: unlimited
    bool honest = true;
    // What the row weights the trees read were divided by (train scales them
    // to at most 1): leaf weights are stored in the caller's units, so that
    // trees fit apart on rows of another largest weight (Dask's partitions)
    // still weigh alike in one forest.
    double weight_scale = 1.0;
    bool keep_leaf_rows = false;  // each leaf keeps the rows that filled it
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

// What one task reuses across the trees of kind K it builds.
template <class K>
struct Workspace {
    explicit Workspace(uint32_t p) : histograms(p), features(p) {}
    HistogramPool<typename K::Stat> histograms;
    std::vector<uint32_t> features;  // a permutation, partially reshuffled per node
    std::vector<uint32_t> scratch;   // right-hand rows during a partition
    std::vector<double> inverse;     // inverse[k] = 1/k

    void ensure_inverse(size_t rows) {
        for (size_t k = inverse.size(); k <= rows; ++k) inverse.push_back(k ? 1.0 / static_cast<double>(k) : 0.0);
    }
};

// Builds the tree on rows.split and fills its leaves from rows.estimate
// (reordered in place: grouped by leaf), or from the splitting rows when
// params.honest is false.
// `rng` is the tree's generator after its sample was drawn. Defined for every
// registered kind.
template <class K>
Tree build_tree(const BinnedMatrix& x, const RowSource& src, const TreeParams& params, KeyedRng& rng, TreeRows& rows,
                Workspace<K>& ws);

// The instantiations of build_tree above, one per registered kind.
std::vector<const void*> build_tree_of_each_kind();

}  // namespace orvanta::engine
