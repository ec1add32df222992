// Categorical features: a column of category codes 0..kMaxCategories-1 (NaN
// for a missing one), split by a set of categories sent left instead of a
// threshold, and the one test every walk of a tree makes at such a node.
#pragma once

#include <cstdint>

namespace orvanta::engine {

// The most categories a categorical column may hold: codes 0..254, so that
// code 255 stays the NaN bin (binning.hpp's kMissingBin) whether or not the
// column has NaN in training.
constexpr uint32_t kMaxCategories = 255;

// A set of category codes: the categories a split sends left.
struct CategorySet {
    uint64_t bits[4] = {};

    bool has(uint32_t code) const { return code < 256 && (bits[code >> 6] >> (code & 63) & 1); }
    void add(uint32_t code) { bits[code >> 6] |= uint64_t{1} << (code & 63); }
    bool operator==(const CategorySet& o) const {
        return bits[0] == o.bits[0] && bits[1] == o.bits[1] && bits[2] == o.bits[2] && bits[3] == o.bits[3];
    }
};

// Whether a category code (a bin code, or a raw value that is not NaN) goes
// left at a node of set `s`. A value that is no category code (negative, 255
// or above) goes right: callers map unknown labels to NaN before the engine.
inline bool category_goes_left(const CategorySet& s, double v) {
    return v >= 0.0 && v < static_cast<double>(kMaxCategories) && s.has(static_cast<uint32_t>(v));
}

}  // namespace orvanta::engine
