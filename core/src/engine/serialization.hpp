// The forest's compact, versioned little-endian byte form and its validating loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model.hpp"

namespace orvanta::engine {

constexpr uint32_t kFormatVersion = 1;

// "ORVF", u32 version, u32 kind, u32 n_features, u32 group size, u32 n_trees,
// then per tree: u32 n_nodes, u32 n_leaves, i32 feature[n_nodes],
// f64 threshold[n_nodes], u32 left[n_nodes], u32 right[n_nodes],
// u32 leaf_count[n_leaves], f64 leaf_stats[n_leaves * stats_per_leaf].
std::string to_bytes(const Forest& forest);

// Checks every field against the bytes that remain and the tree structure
// (children after their parent, one parent each, every leaf index used once,
// features in range, finite numbers); throws InvalidInput on any fault.
Forest from_bytes(const uint8_t* data, size_t size);

// The same structural checks for a forest held in memory.
void validate(const Forest& forest);

}  // namespace orvanta::engine
