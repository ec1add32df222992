// Split-frequency importances of a forest's features.
#pragma once

#include <vector>

#include "model.hpp"

namespace orvanta::engine {

// Split frequencies at depths 1..4, weighted depth^-2, normalised to sum 1
// (uniform when no tree splits).
std::vector<double> feature_importances(const Forest& forest);

}  // namespace orvanta::engine
