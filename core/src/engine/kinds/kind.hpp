// What every forest kind is written in terms of: the per-row inputs a kind
// declares by name, where they come from, and the forest solution its leaves
// add up to.
// A kind itself is one struct in this folder (see registry.hpp for the members
// it must have and for the list that makes the engine know it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "../inputs.hpp"

namespace orvanta::engine {

// One input a kind reads, named as in kInputTable (inputs.hpp), and the check
// its values take: the table's, or the one the kind asks for (an arm that
// holds labels 0 to D in place of 0 or 1).
struct InputUse {
    Input slot;
    Check check;
};

consteval InputUse reads(std::string_view name) { return {input_slot(name), kInputTable[input_slot(name)].check}; }
consteval InputUse reads(std::string_view name, Check check) { return {input_slot(name), check}; }

// Where the per-row inputs come from: strided vectors, one per slot of
// kInputTable (null where not given).
struct RowSource {
    const double* data[kInputCount] = {};
    int64_t stride[kInputCount] = {};

    double at(Input in, uint32_t r) const { return data[in][static_cast<int64_t>(r) * stride[in]]; }
    // Row r of an input that holds several values per row, side by side.
    const double* row(Input in, uint32_t r) const { return data[in] + static_cast<int64_t>(r) * stride[in]; }
    bool weighted() const { return data[kWeight] != nullptr; }
    // Asks for row r of every input there is, ahead of its use.
    void prefetch(uint32_t r) const {
        for (uint32_t in = 0; in < kInputCount; ++in)
            if (data[in]) __builtin_prefetch(data[in] + static_cast<int64_t>(r) * stride[in]);
    }
};

// A kind's sufficient statistics of a set of rows: weighted sums of M
// per-row values, their weight sn, the row count n and, for kinds that need
// it, the count of treated rows. A leaf's statistics are the first kStats
// sums divided by the weight (store_means).
template <uint32_t M>
struct Sums {
    double v[M] = {};
    double sn = 0.0;
    uint32_t n = 0, treated = 0;

    // The two counts move as one 64-bit word (one add, one store in a
    // histogram's update): neither carries into the other, as a count of
    // rows never reaches 2^32 and sub only takes a subset's counts away.
    void add(const Sums& o) {
        for (uint32_t i = 0; i < M; ++i) v[i] += o.v[i];
        sn += o.sn;
        set_counts(counts() + o.counts());
    }
    void sub(const Sums& o) {
        for (uint32_t i = 0; i < M; ++i) v[i] -= o.v[i];
        sn -= o.sn;
        set_counts(counts() - o.counts());
    }

  private:
    static constexpr size_t kCounts = sizeof(double) * (M + 1);
    uint64_t counts() const {
        static_assert(offsetof(Sums, n) == kCounts && offsetof(Sums, treated) == kCounts + sizeof(uint32_t));
        uint64_t c;
        std::memcpy(&c, reinterpret_cast<const char*>(this) + kCounts, sizeof c);
        return c;
    }
    void set_counts(uint64_t c) { std::memcpy(reinterpret_cast<char*>(this) + kCounts, &c, sizeof c); }
};

// Weighted means of the first `stats` sums (zero for a leaf of no weight).
template <uint32_t M>
void store_means(const Sums<M>& s, uint32_t stats, double* out) {
    const bool any = s.sn > 0.0;
    for (uint32_t i = 0; i < stats; ++i) out[i] = any ? s.v[i] / s.sn : 0.0;
}

// A kind with a vector of estimates per row (kOutputs of them, one per
// treatment arm) and a vector moment; the others have one estimate.
template <class K>
constexpr bool is_vector_kind() {
    return requires { K::kOutputs; };
}

template <class K>
constexpr uint32_t outputs_of() {
    if constexpr (is_vector_kind<K>())
        return K::kOutputs;
    else
        return 1;
}

// Values per row of input `in` for kind K, by the input's width rule.
template <class K>
constexpr uint32_t input_width(Input in) {
    return kInputTable[in].width == Width::PerOutput ? outputs_of<K>() : 1;
}

// The most statistics a kind of one output keeps per leaf.
constexpr uint32_t kMaxLeafStats = 5;

// The forest average `a` of the trees' leaf statistics at one row and what
// the kind solves from it: the estimate and the derivative h of the moment
// (the variance of the estimate is that of the moment divided by h^2).
struct Solution {
    double a[kMaxLeafStats] = {};
    double estimate = std::numeric_limits<double>::quiet_NaN();
    double h = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace orvanta::engine
