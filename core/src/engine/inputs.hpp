// Checks of the rows a forest reads: the feature matrix and the per-row input
// vectors, each failure an InvalidInput that names the argument and the row.
#pragma once

#include <cstdint>
#include <string>

#include "../common/views.hpp"

namespace orvanta::engine {

// Throws InvalidInput naming the first row and column holding infinity, or
// NaN unless allow_missing.
void check_finite_matrix(const FeatureMatrix& x, bool allow_missing = false);

// 'name' (built by appending: GCC 12 misreports "'" + std::string(...)).
std::string quoted(const char* name);

// Throws unless v holds one value per row.
void check_length(const VectorView& v, const char* name, uint64_t rows);

// Throws naming the first row that holds NaN or infinity.
void check_finite_vector(const VectorView& v, const char* name);

// Row weights, when given: one per row, finite, non-negative, not all zero.
void check_weights(const VectorView& v, const char* name, uint64_t rows);

// Arm labels 0 to arms - 1, every arm present.
void check_labels(const VectorView& v, const char* name, uint32_t arms);

inline double value_at(const VectorView& v, uint64_t i) { return v.data[static_cast<int64_t>(i) * v.stride]; }

}  // namespace orvanta::engine
