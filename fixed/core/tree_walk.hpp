// The walk of rows through one tree, shared by every prediction.
#pragma once

#include <vector>

#include "../../core/src/common/errors.hpp"
#include "../../core/src/common/interrupt.hpp"
#include "../../core/src/common/views.hpp"
#include "forest.hpp"

namespace orvanta::fixed {

// Adds the tree's value for every row of x to out (one entry per row). A
// tree testing a column x lacks gives FeatureOutOfBounds once a row reaches
// that test.
Status add_tree_values(const CausalTree& tree, const FeatureMatrix& x, std::vector<double>& out, HookPoll& poll);

}  // namespace orvanta::fixed
