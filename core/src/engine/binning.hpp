// Quantile binning of the training features into at most 256 bins per column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../common/pool.hpp"
#include "../common/views.hpp"

namespace orvanta::engine {

constexpr int kMaxBins = 256;

// A feature with NaN in training keeps its last code for the NaN rows, and at
// most kMaxBins - 1 bins for its values; a feature without NaN keeps all
// kMaxBins (so complete data bins exactly as it did before NaN was allowed).
constexpr uint32_t kMissingBin = kMaxBins - 1;

// How many rows ahead a pass over scattered rows asks for the memory it
// will read (their codes and inputs).
constexpr size_t kPrefetchRows = 16;

// Row-major n x p bin codes and, per feature, ascending edges e_0 < ... <
// e_{B-2}. bin(x) is the smallest k with x <= e_k, else B-1; a split "bin <= k"
// is the threshold e_k, so raw values route exactly as the binned rows did.
// has_missing[j]: column j held NaN, coded kMissingBin; its edges end with
// its largest value, the threshold of the split of every value from NaN.
struct BinnedMatrix {
    uint64_t rows = 0;
    uint32_t cols = 0;
    std::vector<uint8_t> codes;
    std::vector<std::vector<double>> edges;
    std::vector<uint8_t> has_missing;
    // categorical[j]: column j holds category codes, which are its bins
    // (edges 0..253, categories.hpp); empty when no column does.
    std::vector<uint8_t> categorical;

    const uint8_t* row(uint64_t i) const { return codes.data() + i * cols; }
    // Whether code c of feature j stands for NaN.
    bool is_missing(uint32_t j, uint32_t c) const { return c == kMissingBin && has_missing[j]; }
};

// Edges of one feature from its values: every distinct value but the largest
// when there are at most `bins`, else the values at the 1/bins quantiles
// (duplicates merged). Values must be finite.
std::vector<double> quantile_edges(std::vector<double> values, int bins = kMaxBins);

// The bin code of x among `edges`: the count of edges below x (the lower
// bound), by a binary search without branches on the data. Binning spends
// most of its time here, and the comparisons of a search in the order of the
// rows are a coin toss to a branch predictor.
inline uint8_t bin_of(const std::vector<double>& edges, double x) {
    const double* e = edges.data();
    size_t pos = 0, len = edges.size();
    // The code lies in [pos, pos + len]; each step halves len.
    while (len > 1) {
        const size_t half = len / 2;
        pos += e[pos + half - 1] < x ? half : 0;
        len -= half;
    }
    if (len == 1 && e[pos] < x) ++pos;
    return static_cast<uint8_t>(pos);
}

// Bins every column of x (NaN allowed, infinity not; the caller checks). Runs on
// the pool, up to `tasks` tasks, with `hook` on the waiting caller. A column
// flagged in `categorical` (empty: none) holds category codes (checked by the
// caller), each its own bin.
BinnedMatrix bin_features(const FeatureMatrix& x, size_t tasks, const WaitHook& hook,
                          const std::vector<uint8_t>& categorical = {});

}  // namespace orvanta::engine
