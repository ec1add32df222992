// Assembly of visual specifications from a Model or an InferenceResult.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "../core/visualization.hpp"
#include "objects.hpp"

namespace orvanta::py {

std::pair<std::vector<double>, std::vector<uint64_t>> effect_histogram(const std::vector<double>& values);

VisualSpec result_visual(const ResultData& result, const std::string& plot_type);
VisualSpec model_visual(const ModelData& model, const std::string& plot_type);

}  // namespace orvanta::py
