// Which training rows each tree uses: group half-samples, the tree's
// subsample and its honest split, all drawn from keyed generators.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "../common/rng.hpp"

namespace orvanta::engine {

// Rows by cluster: cluster c holds rows members[start[c] .. start[c + 1]),
// ascending. Every row belongs to one cluster.
struct Clusters {
    std::vector<uint32_t> start, members;

    uint64_t count() const { return start.empty() ? 0 : start.size() - 1; }
};

// The clusters of integer codes (one per row, below `codes.size()`), empty
// clusters dropped.
Clusters clusters_of(const std::vector<uint32_t>& codes);

struct SamplePlan {
    uint64_t seed = 0;
    uint64_t rows = 0;        // training rows, < 2^32
    double fraction = 0.5;    // of all rows, per tree
    uint32_t group_size = 1;  // trees sharing one half-sample (>= 2) or none (1)
    bool honest = true;
    double honesty_fraction = 0.5;
    // When set, whole clusters are drawn in place of rows: the half-samples,
    // the tree's subsample (fraction of the clusters) and the honest split
    // all choose clusters, and a tree uses every row of a chosen cluster.
    const Clusters* clusters = nullptr;
};

// Stream of the group half-sample: the top bit keeps group streams apart
// from tree streams (global tree indices).
constexpr uint64_t kGroupStreamBit = uint64_t{1} << 63;

// Rows kept ascending. Without honesty `estimate` is left empty: the leaves
// are then filled from the splitting rows.
struct TreeRows {
    std::vector<uint32_t> split;
    std::vector<uint32_t> estimate;
};

// Units (rows, or clusters when the plan has them) per tree:
// ceil(fraction * units), at most the units it draws from.
uint64_t tree_sample_size(const SamplePlan& plan);

// The units (rows, or clusters) that the trees of group `group` draw from,
// ascending: the group's half-sample when trees come in groups (it depends on
// the group only, so its trees can share one draw), else every unit.
std::vector<uint32_t> draw_group_pool(const SamplePlan& plan, uint64_t group);

// Draws the rows of global tree `tree` from its group's pool (the result of
// draw_group_pool for group tree / group_size); returns the tree's
// generator, which the tree builder continues to draw from. With whole_only
// the honest split is skipped and every row of the sample lands in `split`.
KeyedRng draw_tree_rows(const SamplePlan& plan, uint64_t tree, const std::vector<uint32_t>& pool, TreeRows& out,
                        bool whole_only = false);

// Group pools for trees [first, first + count) drawn in parallel: the first
// tree of a group to ask draws its pool, the others wait for and share it,
// and it is freed when the last has drawn its rows.
class GroupPools {
  public:
    GroupPools(const SamplePlan& plan, uint64_t first, size_t count);
    // Tree `first + t`'s rows, as draw_tree_rows; thread-safe.
    KeyedRng draw(size_t t, TreeRows& out, bool whole_only = false);

  private:
    struct Slot {
        std::once_flag drawn;
        std::shared_ptr<const std::vector<uint32_t>> pool;
        std::atomic<uint32_t> waiting{0};
    };
    const SamplePlan& plan_;
    uint64_t first_;
    std::unique_ptr<Slot[]> slots_;
};

// The same, drawing the group's pool itself.
KeyedRng draw_tree_rows(const SamplePlan& plan, uint64_t tree, TreeRows& out, bool whole_only = false);

}  // namespace orvanta::engine
