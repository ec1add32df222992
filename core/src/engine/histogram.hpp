// Per-node histograms of a kind's row statistics (Stat) over every feature's
// bins, with an occupancy bitmap so that small nodes cost what their rows
// cost, not 256 bins.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "binning.hpp"
#include "kinds/kind.hpp"

namespace orvanta::engine {

constexpr uint32_t kWordsPerFeature = kMaxBins / 64;

// Invariant: a bin whose bit is clear is all zero, so clearing and
// subtracting touch only occupied bins.
template <class Stat>
struct Histogram {
    uint32_t features = 0;
    std::vector<Stat> bins;          // features x 256
    std::vector<uint64_t> occupied;  // features x 4 words
    Stat total;

    explicit Histogram(uint32_t p) : features(p), bins(size_t{p} * kMaxBins), occupied(size_t{p} * kWordsPerFeature) {}

    Stat* bins_of(uint32_t j) { return bins.data() + size_t{j} * kMaxBins; }
    const Stat* bins_of(uint32_t j) const { return bins.data() + size_t{j} * kMaxBins; }
    uint64_t* bits_of(uint32_t j) { return occupied.data() + size_t{j} * kWordsPerFeature; }
    const uint64_t* bits_of(uint32_t j) const { return occupied.data() + size_t{j} * kWordsPerFeature; }

    // Calls f(bin) for every occupied bin of feature j in ascending order.
    template <class F>
    void for_each_bin(uint32_t j, F&& f) const {
        const uint64_t* bits = bits_of(j);
        for (uint32_t wd = 0; wd < kWordsPerFeature; ++wd)
            for (uint64_t m = bits[wd]; m; m &= m - 1) f(wd * 64 + static_cast<uint32_t>(__builtin_ctzll(m)));
    }

    void clear() {
        for (uint32_t j = 0; j < features; ++j) {
            Stat* b = bins_of(j);
            for_each_bin(j, [&](uint32_t k) { b[k] = Stat{}; });
            std::memset(bits_of(j), 0, kWordsPerFeature * sizeof(uint64_t));
        }
        total = Stat{};
    }

    // Adds the rows [rows, rows + count) on the listed features (all when
    // `only` is null, then features j = 0..p-1).
    void accumulate(const BinnedMatrix& x, const RowSource& src, const uint32_t* rows, size_t count,
                    const uint32_t* only, uint32_t n_only) {
        const uint32_t p = x.cols;
        for (size_t i = 0; i < count; ++i) {
            if (i + kPrefetchRows < count) {
                src.prefetch(rows[i + kPrefetchRows]);
                __builtin_prefetch(x.row(rows[i + kPrefetchRows]));
            }
            const uint32_t r = rows[i];
            const Stat s = Stat::of_row(src, r);
            total.add(s);
            const uint8_t* code = x.row(r);
            if (!only) {
                // Running pointers to each feature's bins and bits: the
                // address of an update is then one scaled add, which matters
                // at 16 updates a row.
                Stat* bin = bins.data();
                uint64_t* bits = occupied.data();
                for (uint32_t j = 0; j < p; ++j, bin += kMaxBins, bits += kWordsPerFeature) {
                    const uint32_t b = code[j];
                    bin[b].add(s);
                    bits[b >> 6] |= uint64_t{1} << (b & 63);
                }
            } else {
                for (uint32_t k = 0; k < n_only; ++k) {
                    const uint32_t j = only[k], b = code[j];
                    bins[size_t{j} * kMaxBins + b].add(s);
                    occupied[size_t{j} * kWordsPerFeature + (b >> 6)] |= uint64_t{1} << (b & 63);
                }
            }
        }
    }

    // this += o over all features.
    void add(const Histogram& o) {
        for (uint32_t j = 0; j < features; ++j) {
            Stat* b = bins_of(j);
            const Stat* ob = o.bins_of(j);
            o.for_each_bin(j, [&](uint32_t k) { b[k].add(ob[k]); });
            uint64_t* bits = bits_of(j);
            const uint64_t* obits = o.bits_of(j);
            for (uint32_t wd = 0; wd < kWordsPerFeature; ++wd) bits[wd] |= obits[wd];
        }
        total.add(o.total);
    }

    // this -= child, where the child's rows are a subset of this node's:
    // the result is the sibling's histogram. Emptied bins are reset to zero.
    void subtract(const Histogram& child) {
        for (uint32_t j = 0; j < features; ++j) {
            Stat* b = bins_of(j);
            const Stat* cb = child.bins_of(j);
            uint64_t* bits = bits_of(j);
            child.for_each_bin(j, [&](uint32_t k) {
                b[k].sub(cb[k]);
                if (b[k].n == 0) {
                    b[k] = Stat{};
                    bits[k >> 6] &= ~(uint64_t{1} << (k & 63));
                }
            });
        }
        total.sub(child.total);
    }
};

}  // namespace orvanta::engine
