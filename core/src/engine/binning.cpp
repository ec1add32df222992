// Quantile edges from a sorted copy of each column, then codes by binary search.
#include "binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "parallel.hpp"

namespace orvanta::engine {

namespace {

// Ascending order of finite doubles by LSD radix sort of their bits, mapped
// so that unsigned order is numeric order (the sign bit flipped for
// non-negatives, every bit for negatives). Several times faster than
// comparison sorting a column of 10^6 values; below kRadixRows the
// comparison sort is quicker. -0.0 sorts before 0.0, which compare equal.
constexpr size_t kRadixRows = 4096;
constexpr int kDigitBits = 11;
constexpr size_t kBuckets = size_t{1} << kDigitBits;

void sort_values(std::vector<double>& values) {
    const size_t n = values.size();
    if (n < kRadixRows) {
        std::sort(values.begin(), values.end());
        return;
    }
    // The values give way to their keys and come back at the end, so that
    // sorting takes two buffers of the column's size, not three.
    std::vector<uint64_t> keys(n);
    for (size_t i = 0; i < n; ++i) {
        uint64_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        keys[i] = bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
    }
    std::vector<double>().swap(values);
    std::vector<uint64_t> spare(n);
    std::vector<size_t> count(kBuckets);
    for (int shift = 0; shift < 64; shift += kDigitBits) {
        std::fill(count.begin(), count.end(), 0);
        for (uint64_t k : keys) ++count[(k >> shift) & (kBuckets - 1)];
        if (count[(keys[0] >> shift) & (kBuckets - 1)] == n) continue;  // one digit for all: already in order
        size_t start = 0;
        for (size_t& c : count) {
            const size_t here = c;
            c = start;
            start += here;
        }
        for (uint64_t k : keys) spare[count[(k >> shift) & (kBuckets - 1)]++] = k;
        keys.swap(spare);
    }
    std::vector<uint64_t>().swap(spare);
    values.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = keys[i];
        const uint64_t bits = k >> 63 ? k & ~(uint64_t{1} << 63) : ~k;
        std::memcpy(&values[i], &bits, sizeof bits);
    }
}

}  // namespace

std::vector<double> quantile_edges(std::vector<double> values, int bins) {
    sort_values(values);
    std::vector<double> distinct;
    const size_t n = values.size();
    for (size_t i = 0; i < n && distinct.size() <= static_cast<size_t>(bins); ++i)
        if (distinct.empty() || values[i] != distinct.back()) distinct.push_back(values[i]);
    if (distinct.size() <= static_cast<size_t>(bins)) {
        if (!distinct.empty()) distinct.pop_back();
        return distinct;
    }
    // Edge k is the value at rank ceil((k+1) n / bins) - 1: bin k then holds
    // about n/bins rows; ties shrink the count of bins rather than split a value.
    std::vector<double> edges;
    edges.reserve(bins - 1);
    for (int k = 0; k < bins - 1; ++k) {
        const size_t rank = static_cast<size_t>(((k + 1) * static_cast<unsigned __int128>(n) + bins - 1) / bins) - 1;
        const double e = values[rank];
        if (e == values.back()) break;  // the largest value needs no edge
        if (edges.empty() || e != edges.back()) edges.push_back(e);
    }
    return edges;
}

BinnedMatrix bin_features(const FeatureMatrix& x, size_t tasks, const WaitHook& hook) {
    BinnedMatrix b;
    b.rows = x.rows;
    b.cols = static_cast<uint32_t>(x.cols);
    b.edges.resize(b.cols);
    b.has_missing.assign(b.cols, 0);
    run_tasks(b.cols, tasks, hook, [&](size_t j) {
        std::vector<double> column;
        column.reserve(b.rows);
        CancelPoll poll;
        for (uint64_t i = 0; i < b.rows; ++i) {
            poll.tick_or_throw();
            const double v = x.data[static_cast<int64_t>(i) * x.row_stride + static_cast<int64_t>(j) * x.col_stride];
            if (!std::isnan(v)) column.push_back(v);
        }
        b.has_missing[j] = column.size() < b.rows;
        if (!b.has_missing[j]) {
            b.edges[j] = quantile_edges(std::move(column));
            return;
        }
        // With NaN, "every value left, NaN right" is a split too: its
        // threshold, the largest value, closes the edges (codes unchanged).
        if (column.empty()) return;  // all NaN: no value to split at
        const double top = *std::max_element(column.begin(), column.end());
        b.edges[j] = quantile_edges(std::move(column), kMaxBins - 1);
        b.edges[j].push_back(top);
    });
    b.codes.resize(b.rows * b.cols);
    const uint64_t chunks = (b.rows + kChunkRows - 1) / kChunkRows;
    run_tasks(chunks, tasks, hook, [&](size_t c) {
        const uint64_t end = std::min<uint64_t>(b.rows, (c + 1) * kChunkRows);
        for (uint64_t i = c * kChunkRows; i < end; ++i) {
            const double* xi = x.data + static_cast<int64_t>(i) * x.row_stride;
            uint8_t* out = b.codes.data() + i * b.cols;
            for (uint32_t j = 0; j < b.cols; ++j) {
                const double v = xi[static_cast<int64_t>(j) * x.col_stride];
                out[j] = std::isnan(v) ? static_cast<uint8_t>(kMissingBin) : bin_of(b.edges[j], v);
            }
        }
    });
    return b;
}

}  // namespace orvanta::engine
