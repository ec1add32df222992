// Borrowed, read-only strided views of a caller's matrix and vectors.
#pragma once

#include <cstdint>

#include "errors.hpp"

namespace orvanta {

// n x p doubles; element (i, j) at data + i * row_stride + j * col_stride.
// Strides are signed and counted in elements; zero strides are allowed.
struct FeatureMatrix {
    const double* data = nullptr;
    uint64_t rows = 0;
    uint64_t cols = 0;
    int64_t row_stride = 0;
    int64_t col_stride = 0;

    double at(uint64_t i, uint64_t j) const {
        if (i >= rows || j >= cols) ORV_FAULT("matrix index out of bounds");
        return data[static_cast<int64_t>(i) * row_stride + static_cast<int64_t>(j) * col_stride];
    }
};

struct VectorView {
    const double* data = nullptr;
    uint64_t length = 0;
    int64_t stride = 0;

    double at(uint64_t i) const {
        if (i >= length) ORV_FAULT("vector index out of bounds");
        return data[static_cast<int64_t>(i) * stride];
    }
};

}  // namespace orvanta
