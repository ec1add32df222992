// Placebo refutation test of a fitted causal forest.
#pragma once

#include <cstdint>
#include <string>

#include "forest.hpp"

namespace orvanta::fixed {

struct PlaceboVerdict {
    bool is_robust = false;
    std::string message;
};

// The verdict and its message for a placebo effect p and an estimate d.
PlaceboVerdict placebo_verdict(double placebo_mean, double estimated_mean, uint64_t n_folds);

// Refits a copy of the forest on a shuffled treatment and compares the two
// mean effects over x. The model's own forest is left as it is.
PlaceboVerdict placebo_test(const CausalForest& forest, const FeatureMatrix& x, const VectorView& t,
                            const VectorView& y, uint64_t n_folds, const WaitHook& hook = nullptr);

}  // namespace orvanta::fixed
