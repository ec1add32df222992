// EffectEstimate: what both models' predict returns.
#pragma once

#include <utility>
#include <vector>

namespace orvanta::fixed {

struct EffectEstimate {
    std::vector<double> predictions;
    std::vector<std::pair<double, double>> confidence_intervals;
    std::vector<double> feature_importance;
    double mean_effect = 0.0;
};

// Half-width of the fixed interval around every prediction.
inline constexpr double kIntervalHalfWidth = 0.1;

}  // namespace orvanta::fixed
