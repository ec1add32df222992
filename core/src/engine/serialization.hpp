// The forest's compact, versioned little-endian byte form and its validating loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model.hpp"

namespace orvanta::engine {

// Version 2 adds where each split sends NaN; a forest that learned no such
// direction (every forest fit on complete data) is still written as version
// 1, byte for byte as before, and both versions are read.
constexpr uint32_t kFormatVersion = 2;

// "ORVF", u32 version, u32 kind, u32 n_features, u32 group size, u32 n_trees,
// then per tree: u32 n_nodes, u32 n_leaves, i32 feature[n_nodes],
// f64 threshold[n_nodes], u32 left[n_nodes], u32 right[n_nodes],
// (version 2 only) u8 missing[n_nodes] (model.hpp: 0 unseen, 1 left, 2 right),
// u32 leaf_count[n_leaves], f64 leaf_stats[n_leaves * stats_per_leaf].
std::string to_bytes(const Forest& forest);

// Checks every field against the bytes that remain and the tree structure
// (children after their parent, one parent each, every leaf index used once,
// features in range, finite numbers); throws InvalidInput on any fault.
Forest from_bytes(const uint8_t* data, size_t size);

// The same structural checks for a forest held in memory.
void validate(const Forest& forest);

}  // namespace orvanta::engine
