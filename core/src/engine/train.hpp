// Training a forest: its parameters, its data (the features and the per-row
// inputs a kind reads), the sample plan, and the entry point that checks
// everything, grows the trees and gives the out-of-bag estimates.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/errors.hpp"
#include "../common/pool.hpp"
#include "../common/progress.hpp"
#include "../common/views.hpp"
#include "binning.hpp"
#include "inputs.hpp"
#include "kinds/kind.hpp"
#include "model.hpp"
#include "sampling.hpp"

namespace orvanta::engine {

struct TrainParams {
    Kind kind = Kind::Regression;
    uint32_t n_trees = 100;
    uint32_t min_samples_leaf = 5;
    uint32_t mtry = 0;  // 0: min(ceil(sqrt(p) + 20), p)
    double sample_fraction = 0.5;
    bool honest = true;
    double honesty_fraction = 0.5;
    int32_t max_depth = -1;
    uint32_t ci_group_size = 2;
    uint64_t seed = 0;
    uint64_t first_tree = 0;  // global index of the first tree: keys the generators
    uint32_t n_threads = 0;   // 0: every worker
    bool oob = false;
    // NaN in x: split on (each split learns where NaN goes), or refused.
    bool allow_missing = false;
    // Each leaf keeps the training rows that filled it, for forest weights.
    bool keep_leaf_rows = false;
    // Per column of x, 1 where it holds category codes 0..254 (NaN: missing)
    // that splits send left by set (categories.hpp); empty: none does.
    std::vector<uint8_t> categorical;
};

// The features and the per-row inputs, each in the slot of its name in
// kInputTable (inputs.hpp); a kind reads those it declares and the inputs
// every kind reads where given, the others may be empty. A PerOutput input of
// a kind of D outputs is row-major: row i's D values at data + i * stride
// (stride >= D, length the row count).
struct TrainData {
    FeatureMatrix x;
    VectorView inputs[kInputCount] = {};
    VectorView groups = {};  // integer cluster labels; empty: every row its own

    TrainData() = default;
    // The inputs by name, e.g. {{"y", y}, {"w", w}}; an unknown name is a fault.
    TrainData(const FeatureMatrix& features, std::initializer_list<std::pair<std::string_view, VectorView>> named,
              const VectorView& cluster_labels = {})
        : x(features), groups(cluster_labels) {
        for (const auto& [name, view] : named) input(name) = view;
    }

    const VectorView& input(Input in) const { return inputs[in]; }
    VectorView& input(Input in) { return inputs[in]; }
    VectorView& input(std::string_view name) {
        Input in = 0;
        if (!find_input(name, in)) ORV_FAULT("a per-row input of an unknown name");
        return inputs[in];
    }
};

// The default number of candidate features per node.
uint32_t default_mtry(uint64_t p);

// Checks everything, trains, and when params.oob fills *oob with the
// out-of-bag estimates of each training row (NaN where every tree used the
// row): outputs_per_row(kind) values per row, row-major, and, when
// oob_variance is given too, their variances in the same layout (see
// out_of_bag). Throws InvalidInput for bad arguments or data. With
// `progress`, counts trees grown (Stage::Trees, total n_trees), then the out-of-bag
// pass's steps (see out_of_bag), and runs `hook` as each stage begins and ends
// so that the caller sees every stage's start and its completed count.
// With `oob_halves`, also the out-of-bag estimates of the even and of the odd
// trees apart (see out_of_bag).
Forest train(const TrainData& data, const TrainParams& params, const WaitHook& hook, std::vector<double>* oob,
             std::vector<double>* oob_variance = nullptr, ProgressCounter* progress = nullptr,
             std::vector<double>* oob_halves = nullptr);

// One forest of a train_each call: its data and parameters, and where its
// out-of-bag estimates go (as train's oob, oob_variance and oob_halves; null:
// not wanted).
struct TrainJob {
    const TrainData* data = nullptr;
    const TrainParams* params = nullptr;
    std::vector<double>* oob = nullptr;
    std::vector<double>* oob_variance = nullptr;
    std::vector<double>* oob_halves = nullptr;
};

// Several forests of one kind on the same features (the same FeatureMatrix
// and categorical flags; the caller sees to it), as train() would fit each:
// every job is checked first, in order; x is binned once (or `binned` is
// used: bin_training_features of that x and those flags, which it must
// match), and the trees of all jobs are grown in one pool, the jobs' trees in
// order, so that no forest waits for the last tree of another. Each tree is
// keyed by its own seed and index, so the forests are train()'s bit for bit.
// Then each forest's out-of-bag pass, in order. With `progress`, each job's
// trees stage (its part, see ProgressCounter::part) is reported in turn,
// through to its total, and then each job's out-of-bag pass.
std::vector<Forest> train_each(const std::vector<TrainJob>& jobs, const WaitHook& hook,
                               ProgressCounter* progress = nullptr, const BinnedMatrix* binned = nullptr);

// The binned features train() grows its trees on, after the checks train()
// makes of x and the categorical flags (NaN allowed: a fit that refuses it
// checks again); for several fits on one x.
BinnedMatrix bin_training_features(const FeatureMatrix& x, const std::vector<uint8_t>& categorical, uint32_t n_threads,
                                   const WaitHook& hook);

SamplePlan sample_plan(const TrainParams& params, uint64_t rows);

// The clusters of integer labels (one per row, any integers below 2^53 in
// magnitude); throws InvalidInput naming `name` for other values or a single
// cluster.
Clusters clusters_of_labels(const VectorView& labels, uint64_t rows, const char* name);

}  // namespace orvanta::engine
