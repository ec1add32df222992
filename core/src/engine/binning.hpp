// Quantile binning of the training features into at most 256 bins per column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../common/pool.hpp"
#include "../common/views.hpp"

namespace orvanta::engine {

constexpr int kMaxBins = 256;

// How many rows ahead a pass over scattered rows asks for the memory it
// will read (their codes and inputs).
constexpr size_t kPrefetchRows = 16;

// Row-major n x p bin codes and, per feature, ascending edges e_0 < ... <
// e_{B-2}. bin(x) is the smallest k with x <= e_k, else B-1; a split "bin <= k"
// is the threshold e_k, so raw values route exactly as the binned rows did.
struct BinnedMatrix {
    uint64_t rows = 0;
    uint32_t cols = 0;
    std::vector<uint8_t> codes;
    std::vector<std::vector<double>> edges;

    const uint8_t* row(uint64_t i) const { return codes.data() + i * cols; }
};

// Edges of one feature from its values: every distinct value but the largest
// when there are at most 256, else the values at the 1/256 quantiles
// (duplicates merged). Values must be finite.
std::vector<double> quantile_edges(std::vector<double> values);

// The bin code of x among `edges` (binary search).
uint8_t bin_of(const std::vector<double>& edges, double x);

// Bins every column of x (finite values required; the caller checks). Runs on
// the pool, up to `tasks` tasks, with `hook` on the waiting caller.
BinnedMatrix bin_features(const FeatureMatrix& x, size_t tasks, const WaitHook& hook);

}  // namespace orvanta::engine
