// The kinds of time-to-event data: the survival forest, which splits on the
// mean of a per-row pseudo-outcome (the Nelson-Aalen martingale residual the
// caller computes) and predicts by forest weights over its leaf rows; and the
// causal survival forest, the causal moment on censoring-corrected outcomes.
#pragma once

#include <cstdint>

#include "causal.hpp"
#include "regression.hpp"

namespace orvanta::engine {

// y is each row's martingale residual delta_i - Lambda(t_i) under the pooled
// Nelson-Aalen cumulative hazard: a child's sum of it is its observed minus
// expected events, the log-rank statistic's numerator, so the squared-sum
// gain of the regression rule ranks splits nearly as the log-rank test does,
// with one pass over sufficient statistics instead of a sort by time per
// node. Leaves keep the mean residual; survival curves come from the rows
// the leaves kept (forest_weights), not from this statistic.
struct SurvivalKind : RegressionKind {
    static constexpr const char* kName = "survival";
    static constexpr uint32_t kCode = 34;
    static constexpr InputUse kInputs[] = {reads("y")};
    static constexpr const char* kStatNames[] = {"mean_residual"};
    static constexpr uint32_t kStats = 1;
};

// The doubly robust censoring-corrected estimating equation of a causal
// survival forest is the binary causal forest's with y the transformed
// outcome (its weight of 1 holds exactly under the discrete censoring
// hazard the caller uses), so the moment, the split rule and the solve are
// CausalKind's; a kind of its own keeps the forests apart in the byte form.
struct CausalSurvivalKind : CausalMoment<true> {
    static constexpr const char* kName = "causal_survival";
    static constexpr uint32_t kCode = 35;
    static constexpr InputUse kInputs[] = {reads("y"), reads("w"), reads("arm")};
};

}  // namespace orvanta::engine
