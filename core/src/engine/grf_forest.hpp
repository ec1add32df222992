// Entry points of the generalized random forest engine: training (with
// out-of-bag estimates), prediction with little-bags variance, merging and
// split-frequency importances.
#pragma once

#include <cstdint>
#include <vector>

#include "../common/pool.hpp"
#include "../common/progress.hpp"
#include "../common/views.hpp"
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
};

// The features and the per-row inputs (kinds/kind.hpp); a kind reads those
// it lists, the others may be empty. For a multi-arm kind of D contrasts, w
// is row-major: row i's D values at w.data + i * w.stride (w.stride >= D,
// w.length the row count).
struct TrainData {
    FeatureMatrix x;
    VectorView y, w, arm;
    VectorView z = {};
    VectorView weight = {};  // empty: every row weighs 1
    VectorView groups = {};  // integer cluster labels; empty: every row its own

    const VectorView& input(Input in) const {
        switch (in) {
            case kY: return y;
            case kW: return w;
            case kArm: return arm;
            case kZ: return z;
            default: return weight;
        }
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

SamplePlan sample_plan(const TrainParams& params, uint64_t rows);

// The clusters of integer labels (one per row, any integers below 2^53 in
// magnitude); throws InvalidInput naming `name` for other values or a single
// cluster.
Clusters clusters_of_labels(const VectorView& labels, uint64_t rows, const char* name);

// Estimates at each row of x, outputs_per_row(kind) per row, row-major (NaN
// where no tree has a nonempty leaf, or where a multi-arm solve is singular;
// variances per arm likewise); with
// `variance`, also the little-bags variance of each estimate, kept
// non-negative by positive_part_mean (NaN with fewer than two complete
// groups or with ci_group_size 1); with `raw_variance`, the uncorrected
// between-minus-within estimate (NaN without complete groups). NaN in x is
// refused unless allow_missing, when each split routes it (Tree::missing).
void predict(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
             std::vector<double>& estimate, std::vector<double>* variance,
             std::vector<double>* raw_variance = nullptr, bool allow_missing = false);

// Mean of N(v, s^2) truncated to [0, inf): the posterior mean of a variance
// >= 0 under a flat prior, given an unbiased estimate v with standard error s.
// Equals v where v >> s, s sqrt(2/pi) at v = 0, about s^2/|v| far below zero,
// and max(v, 0) when s is 0.
double positive_part_mean(double v, double s);

// Out-of-bag estimates for the training rows x, regenerating each tree's
// sample from its generator (trees are the plan's global trees first_tree...).
// With `variance`, also their little-bags variances from the groups none of
// whose trees drew the row (NaN for a row with fewer than two such groups, or
// when trees were not grown in groups). With `progress`, counts its steps
// (Stage::OutOfBag), a step being one tree's walk of one block of rows, for
// the estimates and again for the variances, and runs `hook` as it begins
// and ends. With `halves`, also the estimates of the trees of even and of odd
// global index apart, 2 * outputs values per row (the even trees' first):
// two forests whose errors are independent given the data, for scores that
// multiply two nuisance errors (NaN where a half never left the row out).
std::vector<double> out_of_bag(const Forest& forest, const FeatureMatrix& x, const SamplePlan& plan,
                               uint64_t first_tree, uint32_t n_threads, const WaitHook& hook,
                               std::vector<double>* variance = nullptr, ProgressCounter* progress = nullptr,
                               std::vector<double>* halves = nullptr);

// The little-bags variances of a trained forest's out-of-bag estimates (see
// out_of_bag) for its training rows x, recomputed from the sample plan it was
// trained with: what train's oob_variance gives, when it is needed later.
// Throws InvalidInput for a matrix the forest was not trained on.
std::vector<double> out_of_bag_variance(const Forest& forest, const FeatureMatrix& x, SamplePlan plan,
                                        uint64_t first_tree, uint32_t n_threads, const WaitHook& hook,
                                        bool allow_missing);

// Throws InvalidInput naming the first row and column holding infinity, or
// NaN unless allow_missing.
void check_finite_matrix(const FeatureMatrix& x, bool allow_missing = false);

// Concatenates the trees of forests of one kind, feature count and group size.
Forest merge(const std::vector<const Forest*>& forests);

// Split frequencies at depths 1..4, weighted depth^-2, normalised to sum 1
// (uniform when no tree splits).
std::vector<double> feature_importances(const Forest& forest);

}  // namespace orvanta::engine
