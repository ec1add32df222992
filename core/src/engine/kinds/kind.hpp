// What every forest kind is written in terms of: the per-row inputs a kind
// reads, where they come from, and the forest solution its leaves add up to.
// A kind itself is one struct in this folder (see registry.hpp for the members
// it must have and for the list that makes the engine know it).
#pragma once

#include <cstdint>
#include <limits>

namespace orvanta::engine {

// The per-row vectors a kind may read besides X; each kind lists its own.
enum Input : uint32_t {
    kY = 0,    // outcome (regression target or residual outcome)
    kW = 1,    // residual treatment
    kArm = 2,  // raw treatment, 0 or 1
    kInputCount
};

// The argument name of each input, as callers spell it.
inline const char* input_name(Input i) {
    static const char* const kNames[kInputCount] = {"y", "w", "arm"};
    return kNames[i];
}

// Where the per-row inputs come from: strided vectors, one per input (null
// where the kind does not read it).
struct RowSource {
    const double* data[kInputCount] = {};
    int64_t stride[kInputCount] = {};

    double at(Input in, uint32_t r) const { return data[in][static_cast<int64_t>(r) * stride[in]]; }
    // Asks for row r of every input there is, ahead of its use.
    void prefetch(uint32_t r) const {
        for (uint32_t in = 0; in < kInputCount; ++in)
            if (data[in]) __builtin_prefetch(data[in] + static_cast<int64_t>(r) * stride[in]);
    }
};

// The most statistics any kind keeps per leaf.
constexpr uint32_t kMaxLeafStats = 4;

// The forest average `a` of the trees' leaf statistics at one row and what
// the kind solves from it: the estimate and the derivative h of the moment
// (the variance of the estimate is that of the moment divided by h^2).
struct Solution {
    double a[kMaxLeafStats] = {0, 0, 0, 0};
    double estimate = std::numeric_limits<double>::quiet_NaN();
    double h = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace orvanta::engine
