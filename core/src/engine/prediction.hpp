// Estimates of a trained forest: at new rows (with little-bags variance) and
// out of bag at its training rows.
#pragma once

#include <cstdint>
#include <vector>

#include "../common/pool.hpp"
#include "../common/progress.hpp"
#include "../common/views.hpp"
#include "model.hpp"
#include "sampling.hpp"

namespace orvanta::engine {

// Estimates at each row of x, outputs_per_row(kind) per row, row-major (NaN
// where no tree has a nonempty leaf, or where a multi-arm solve is singular;
// variances per arm likewise); with
// `variance`, also the little-bags variance of each estimate, kept
// non-negative by positive_part_mean (NaN with fewer than two complete
// groups or with ci_group_size 1); with `raw_variance`, the uncorrected
// between-minus-within estimate (NaN without complete groups). NaN in x is
// refused unless allow_missing, when each split routes it (Tree::missing).
void predict(const Forest& forest, const FeatureMatrix& x, uint32_t n_threads, const WaitHook& hook,
             std::vector<double>& estimate, std::vector<double>* variance, std::vector<double>* raw_variance = nullptr,
             bool allow_missing = false);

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

}  // namespace orvanta::engine
