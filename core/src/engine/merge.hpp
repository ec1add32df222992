// Merging forests grown apart (on other workers, or with other first trees) into one.
#pragma once

#include <vector>

#include "model.hpp"

namespace orvanta::engine {

// Concatenates the trees of forests of one kind, feature count and group size.
Forest merge(const std::vector<const Forest*>& forests);

}  // namespace orvanta::engine
