// Merging forests: the trees of like forests, concatenated in order.
#include "merge.hpp"

#include <cstdint>
#include <string>

namespace orvanta::engine {

Forest merge(const std::vector<const Forest*>& forests) {
    if (forests.empty()) throw InvalidInput("merge needs at least one forest");
    Forest out;
    out.kind = forests[0]->kind;
    out.n_features = forests[0]->n_features;
    out.group_size = forests[0]->group_size;
    for (const Forest* f : forests) {
        if (f->kind != out.kind) throw InvalidInput("forests of different kinds cannot be merged");
        if (f->n_features != out.n_features)
            throw InvalidInput("forests with different numbers of features cannot be merged");
        if (f->group_size != out.group_size)
            throw InvalidInput("forests with different ci_group_size cannot be merged");
    }
    for (const Forest* f : forests) out.trees.insert(out.trees.end(), f->trees.begin(), f->trees.end());
    // Kept leaf rows index each part's own training rows (a Dask partition's).
    // When every part keeps them, the merged forest's training rows are the
    // parts' rows one after another, so each part's indices move past the rows
    // of the parts before it; when some part keeps none, the merged forest
    // keeps none.
    bool all_keep = true;
    uint64_t total = 0;
    for (const Forest* f : forests) {
        all_keep = all_keep && f->leaf_rows_of > 0;
        total += f->leaf_rows_of;
    }
    // ~0 is the byte form's reserved count: the merged rows must stay below it.
    if (all_keep && total >= uint64_t{~uint32_t{0}})
        throw InvalidInput("the merged forests keep the rows of " + std::to_string(total) +
                           " training rows, more than a forest can index");
    if (!all_keep) {
        for (Tree& t : out.trees) {
            t.leaf_row_start.clear();
            t.leaf_rows.clear();
        }
        return out;
    }
    out.leaf_rows_of = static_cast<uint32_t>(total);
    size_t tree = 0;
    uint32_t offset = 0;
    for (const Forest* f : forests) {
        for (size_t k = 0; k < f->trees.size(); ++k, ++tree)
            if (offset > 0)
                for (uint32_t& row : out.trees[tree].leaf_rows) row += offset;
        offset += f->leaf_rows_of;
    }
    return out;
}

}  // namespace orvanta::engine
