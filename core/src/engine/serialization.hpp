// The forest's compact, versioned little-endian byte form and its validating loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model.hpp"

namespace orvanta::engine {

// Version 4 is what is written: it stores each leaf and split once, in the
// narrowest integers that hold the tree, the leaves' mean weights of a forest
// fit with row weights, and, for a forest that keeps them (Forest::leaf_rows_of
// > 0), the training rows that filled each leaf. Versions 1 (no NaN routes), 2
// (with them) and 3 (compact, no leaf weights or rows) are still read, so
// forests saved before load unchanged: their leaves all count alike in the
// forest average, and a weighted forest saved before version 4 predicts as it
// did then (each tree's weighted means averaged with equal weight).
constexpr uint32_t kFormatVersion = 4;

// "ORVF", u32 version, u32 kind, u32 n_features, u32 group size, u32 n_trees,
// then (versions 3 and 4) u8 flags: bit 0 set when the forest learned where a
// split sends NaN ("routes"), bit 1 (version 4) when its leaves carry their
// mean weights ("weights"), bit 2 (version 4) when its leaves keep their rows
// ("leaf rows"), then u32 training rows; bit 3 (version 4) when some split
// sends a set of categories left ("categories"); version 3 knows bit 0 alone. Per
// tree, versions 3 and 4:
//   u32 n_nodes, u32 n_leaves;
//   feature[n_nodes], -1 for a leaf: i16 when n_features < 2^15, else i32;
//   index[n_nodes], a split's left child or a leaf's leaf index: u16 when
//     n_nodes <= 2^16, else u32;
//   f64 threshold[n_splits], the splits in node order;
//   u8 missing[n_splits] when routes (model.hpp: 0 unseen, 1 left, 2 right);
//   u8 width of the leaf counts (2 or 4), leaf_count[n_leaves] in that width;
//   f64 leaf_stats[n_leaves * stats_per_leaf];
//   f64 leaf_weight[n_leaves] when weights (Tree::leaf_weight; 1 for every
//     leaf of a tree that keeps none).
//   when leaf rows: u32 rows[n_leaves] (per leaf), then the u32 row indices,
//     leaf by leaf.
//   when categories: u32 n_sets, then per set, in node order, u32 node and
//     u64 bits[4], the categories it sends left (Tree::category_sets).
// Versions 1 and 2: u32 n_nodes, u32 n_leaves, i32 feature[n_nodes],
// f64 threshold[n_nodes], u32 left[n_nodes], u32 right[n_nodes], (version 2)
// u8 missing[n_nodes], u32 leaf_count[n_leaves], f64 leaf_stats[...].
std::string to_bytes(const Forest& forest);

// Checks every field against the bytes that remain and the tree structure
// (children after their parent, one parent each, every leaf index used once,
// features in range, finite numbers); throws InvalidInput on any fault.
Forest from_bytes(const uint8_t* data, size_t size);

// The same structural checks for a forest held in memory.
void validate(const Forest& forest);

}  // namespace orvanta::engine
