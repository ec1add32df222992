// Quantile edges from each column sorted in its own buffer, then codes by binary search.
#include "binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "categories.hpp"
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
// The column is sorted as this many runs, each through a spare buffer of a
// run's size, and the runs are read merged: sorting takes the column's own
// buffer and a quarter more, where one sort of it all would take two.
constexpr size_t kRuns = 4;  // the merge below picks among four heads

uint64_t key_of(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
}

double value_of(uint64_t key) {
    const uint64_t bits = key >> 63 ? key & ~(uint64_t{1} << 63) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The slots of a column's buffer hold keys once the column is sorted by
// radix; they are read and written through memcpy, as the buffer holds doubles.
uint64_t load_key(const double* slot) {
    uint64_t k;
    std::memcpy(&k, slot, sizeof k);
    return k;
}
void store_key(double* slot, uint64_t k) { std::memcpy(slot, &k, sizeof k); }

// Sorts the keys in slots [0, n) through `spare` (n keys at least).
void radix_sort_run(double* slots, size_t n, uint64_t* spare, std::vector<size_t>& count) {
    bool in_spare = false;
    for (int shift = 0; shift < 64; shift += kDigitBits) {
        const auto digit = [&](uint64_t k) { return (k >> shift) & (kBuckets - 1); };
        std::fill(count.begin(), count.end(), 0);
        if (in_spare)
            for (size_t i = 0; i < n; ++i) ++count[digit(spare[i])];
        else
            for (size_t i = 0; i < n; ++i) ++count[digit(load_key(slots + i))];
        const uint64_t first = in_spare ? spare[0] : load_key(slots);
        if (count[digit(first)] == n) continue;  // one digit for all: already in order
        size_t start = 0;
        for (size_t& c : count) {
            const size_t here = c;
            c = start;
            start += here;
        }
        if (in_spare) {
            for (size_t i = 0; i < n; ++i) store_key(slots + count[digit(spare[i])]++, spare[i]);
        } else {
            for (size_t i = 0; i < n; ++i) {
                const uint64_t k = load_key(slots + i);
                spare[count[digit(k)]++] = k;
            }
        }
        in_spare = !in_spare;
    }
    if (in_spare)
        for (size_t i = 0; i < n; ++i) store_key(slots + i, spare[i]);
}

// Calls take(v) for every value of the column in ascending order; the
// column's contents are used up.
template <class Take>
void for_each_ascending(std::vector<double>& values, Take&& take) {
    const size_t n = values.size();
    if (n < kRadixRows) {
        std::sort(values.begin(), values.end());
        for (double v : values) take(v);
        return;
    }
    double* slots = values.data();
    for (size_t i = 0; i < n; ++i) store_key(slots + i, key_of(slots[i]));
    const size_t run = (n + kRuns - 1) / kRuns;
    size_t begin[kRuns], end[kRuns];
    {
        std::vector<uint64_t> spare(run);
        std::vector<size_t> count(kBuckets);
        for (size_t r = 0; r < kRuns; ++r) {
            begin[r] = std::min(n, r * run);
            end[r] = std::min(n, begin[r] + run);
            if (end[r] > begin[r]) radix_sort_run(slots + begin[r], end[r] - begin[r], spare.data(), count);
        }
    }
    // The merge: the smallest head each time. No finite value's key is the
    // largest 64-bit number, so it marks a run that is done.
    constexpr uint64_t kDone = ~uint64_t{0};
    uint64_t head[kRuns];
    for (size_t r = 0; r < kRuns; ++r) head[r] = begin[r] < end[r] ? load_key(slots + begin[r]) : kDone;
    for (size_t i = 0; i < n; ++i) {
        // Two pairs, then their winners: ties go to the earlier run (equal
        // keys are equal values, so which one is read first does not matter).
        const size_t a = head[1] < head[0] ? 1 : 0, b = head[3] < head[2] ? 3 : 2;
        const size_t best = head[b] < head[a] ? b : a;
        take(value_of(head[best]));
        const size_t at = ++begin[best];
        head[best] = at < end[best] ? load_key(slots + at) : kDone;
    }
}

}  // namespace

std::vector<double> quantile_edges(std::vector<double> values, int bins) {
    const size_t n = values.size();
    if (n == 0) return {};
    // Edge k is the value at rank ceil((k+1) n / bins) - 1: bin k then holds
    // about n/bins rows; ties shrink the count of bins rather than split a
    // value. The ranks' values, the first bins + 1 distinct values and the
    // largest are all gathered in one ascending pass.
    const size_t wanted = bins > 1 ? static_cast<size_t>(bins - 1) : 0;
    std::vector<size_t> ranks(wanted);
    for (size_t k = 0; k < wanted; ++k)
        ranks[k] = static_cast<size_t>(((k + 1) * static_cast<unsigned __int128>(n) + bins - 1) / bins) - 1;
    std::vector<double> at_rank(wanted), distinct;
    size_t i = 0, next = 0;
    double largest = 0.0;
    for_each_ascending(values, [&](double v) {
        if (distinct.size() <= static_cast<size_t>(bins) && (distinct.empty() || v != distinct.back()))
            distinct.push_back(v);
        while (next < wanted && ranks[next] == i) at_rank[next++] = v;
        largest = v;
        ++i;
    });
    if (distinct.size() <= static_cast<size_t>(bins)) {
        distinct.pop_back();
        return distinct;
    }
    std::vector<double> edges;
    edges.reserve(wanted);
    for (size_t k = 0; k < wanted; ++k) {
        const double e = at_rank[k];
        if (e == largest) break;  // the largest value needs no edge
        if (edges.empty() || e != edges.back()) edges.push_back(e);
    }
    return edges;
}

BinnedMatrix bin_features(const FeatureMatrix& x, size_t tasks, const WaitHook& hook,
                          const std::vector<uint8_t>& categorical) {
    BinnedMatrix b;
    b.rows = x.rows;
    b.cols = static_cast<uint32_t>(x.cols);
    b.edges.resize(b.cols);
    b.has_missing.assign(b.cols, 0);
    b.categorical = categorical;
    run_tasks(b.cols, tasks, hook, [&](size_t j) {
        if (!categorical.empty() && categorical[j]) {
            // Codes 0..kMaxCategories-1 bin to themselves, NaN to kMissingBin.
            for (uint64_t i = 0; i < b.rows && !b.has_missing[j]; ++i)
                b.has_missing[j] =
                    std::isnan(x.data[static_cast<int64_t>(i) * x.row_stride + static_cast<int64_t>(j) * x.col_stride]);
            for (uint32_t c = 0; c + 1 < kMaxCategories; ++c) b.edges[j].push_back(c);
            return;
        }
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
