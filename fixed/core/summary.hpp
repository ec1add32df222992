// Plain-text summary report of an estimate.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvanta::fixed {

std::string render_summary(double mean_effect, size_t n_predictions, const std::vector<double>& feature_importance,
                           const std::optional<std::vector<std::string>>& feature_names);

}  // namespace orvanta::fixed
