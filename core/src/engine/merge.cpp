// Merging forests: the trees of like forests, concatenated in order.
#include "merge.hpp"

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
    // Kept leaf rows index each part's own training rows (a Dask partition's),
    // which mean nothing in the merged forest: it keeps none.
    if (forests.size() == 1) {
        out.leaf_rows_of = forests[0]->leaf_rows_of;
    } else {
        for (Tree& t : out.trees) {
            t.leaf_row_start.clear();
            t.leaf_rows.clear();
        }
    }
    return out;
}

}  // namespace orvanta::engine
