// Quantile edges from a sorted copy of each column, then codes by binary search.
#include "binning.hpp"

#include <algorithm>
#include <cmath>

#include "parallel.hpp"

namespace orvanta::engine {

std::vector<double> quantile_edges(std::vector<double> values, int bins) {
    std::sort(values.begin(), values.end());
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
