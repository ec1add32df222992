// Writing and reading the byte form; the reader trusts nothing it reads.
#include "serialization.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "kinds/registry.hpp"

namespace orvanta::engine {

// put and Reader::read copy integers and doubles as they lie in memory, with no byte swapping, so
// only a little-endian host produces and understands the documented layout. Any other host fails
// here at compile time instead of writing bytes that others misread.
static_assert(std::endian::native == std::endian::little, "the byte form is written in host order");

namespace {

// Four characters without a closing zero, so it must be written and compared with an explicit
// length of 4, not as a C string.
constexpr char kMagic[4] = {'O', 'R', 'V', 'F'};
// The header's flags (versions 3 and 4).
constexpr uint8_t kRoutesFlag = 1, kWeightsFlag = 2, kLeafRowsFlag = 4, kCategoriesFlag = 8;

// Never returns, so each check that calls it acts as a guard: the lines after it may rely on the
// condition having held.
[[noreturn]] void bad(const std::string& text) { throw InvalidInput("invalid forest bytes: " + text); }

template <class T>
void put(std::string& out, const T* v, size_t count) {
    if (count == 0) return;  // an empty column: `v` may be null
    out.append(reinterpret_cast<const char*>(v), count * sizeof(T));
}
template <class T>
void put(std::string& out, T v) {
    put(out, &v, 1);
}

// A cursor over bytes it does not own, so the buffer must outlive it. Each successful read moves
// p_ forward and lowers left_ by the same number of bytes; a failed one throws before either
// changes.
class Reader {
  public:
    Reader(const uint8_t* p, size_t n) : p_(p), left_(n) {}
    size_t remaining() const { return left_; }
    template <class T>
    void read(T* out, size_t count, const char* what) {
        // Dividing what is left, rather than multiplying the count, keeps a huge count from
        // overflowing. With 10 bytes left and 4-byte values, 10 / 4 gives 2, so a count of 3 is
        // refused.
        if (count > left_ / sizeof(T)) bad(std::string("truncated in ") + what);
        if (count == 0) return;  // an empty column: `out` may be null
        // Columns follow one another without padding, so a value can start at an odd offset, for
        // instance after the single flags byte. Copying works at any alignment, where a cast
        // pointer would not.
        std::memcpy(out, p_, count * sizeof(T));
        p_ += count * sizeof(T);
        left_ -= count * sizeof(T);
    }
    template <class T>
    T read(const char* what) {
        T v;
        read(&v, 1, what);
        return v;
    }

  private:
    const uint8_t* p_;
    size_t left_;
};

// Throws at the first fault and changes nothing in the tree. Each array's size is checked before
// the array is indexed, so the order of the checks matters: moving a loop above its size check
// could read out of bounds.
void validate_tree(const Tree& t, Kind kind, uint32_t n_features, size_t index) {
    const std::string where = " in tree " + std::to_string(index);
    const size_t nodes = t.nodes.size(), leaves = t.leaf_count.size();
    if (nodes == 0) bad("a tree without nodes" + where);
    if (leaves == 0) bad("a tree without leaves" + where);
    if (t.leaf_stats.size() != leaves * stats_per_leaf(kind)) bad("leaf statistics of the wrong size" + where);
    if (!t.missing.empty() && t.missing.size() != nodes) bad("missing-value routes of the wrong size" + where);
    // parents counts how many splits point at each node, and leaf_used marks the leaf indices
    // already claimed by a leaf node.
    std::vector<uint8_t> parents(nodes, 0), leaf_used(leaves, 0);
    for (size_t i = 0; i < nodes; ++i) {
        const Node& n = t.nodes[i];
        // Children must come after their parent, so every split that could point at node i has
        // been visited by now and its count is final. The root is exempt: a child index is always
        // above its parent's, so none can be 0.
        if (i > 0 && parents[i] != 1) bad("node " + std::to_string(i) + " is not reached exactly once" + where);
        const uint8_t nan = t.missing.empty() ? uint8_t{kMissingUnseen} : t.missing[i];
        if (nan > kMissingRight) bad("a missing-value route out of range" + where);
        if (n.feature < 0) {
            // A leaf has exactly one accepted form: feature -1, threshold 0 and no missing-value
            // route. Its `left` is not a child but an index into the leaf arrays.
            if (n.feature != -1 || n.threshold != 0.0 || nan != kMissingUnseen) bad("a malformed leaf node" + where);
            if (n.left >= leaves || leaf_used[n.left]) bad("a leaf index out of range or repeated" + where);
            leaf_used[n.left] = 1;
            continue;
        }
        if (static_cast<uint32_t>(n.feature) >= n_features) bad("a split feature out of range" + where);
        if (!std::isfinite(n.threshold)) bad("a threshold that is not finite" + where);
        // The right child sits at left + 1, so left itself must stay below nodes - 1. In a tree of
        // 3 nodes the root can only have left = 1, with its right child at 2. Requiring left > i
        // also rules out cycles.
        if (n.left <= i || n.left >= nodes - 1) bad("a child index out of order or range" + where);
        if (++parents[n.left] > 1 || ++parents[n.left + 1] > 1) bad("a node with two parents" + where);
    }
    // Repeats were refused in the node loop, so together the two checks pair every leaf index with
    // exactly one leaf node.
    for (size_t l = 0; l < leaves; ++l)
        if (!leaf_used[l]) bad("a leaf that no node reaches" + where);
    for (double v : t.leaf_stats)
        if (!std::isfinite(v)) bad("a leaf statistic that is not finite" + where);
    if (!t.leaf_weight.empty() && t.leaf_weight.size() != leaves) bad("leaf weights of the wrong size" + where);
    for (double v : t.leaf_weight)
        if (!(std::isfinite(v) && v >= 0.0)) bad("a leaf weight that is negative or not finite" + where);
    if (t.set_of_node.empty()) {
        if (!t.category_sets.empty()) bad("category sets without their nodes" + where);
        return;
    }
    // Every set belongs to one split node, in node order.
    if (t.set_of_node.size() != nodes) bad("category set indices of the wrong size" + where);
    // Sets are numbered from 1 because 0 means that a node has none. If nodes 2 and 5 carry sets,
    // they must hold 1 and 2, and `next` ends at 3, one more than the number of sets. A gap, a
    // repeat or a surplus set breaks this count.
    uint32_t next = 1;
    for (size_t i = 0; i < nodes; ++i) {
        const uint32_t s = t.set_of_node[i];
        if (s == 0) continue;
        if (s != next++ || t.nodes[i].feature < 0 || t.nodes[i].threshold != 0.0)
            bad("a category set that is not one split's" + where);
    }
    if (next != t.category_sets.size() + 1) bad("a category set that no node uses" + where);
}

// A tree's kept leaf rows: none, or offsets per leaf over indices below `rows`.
void validate_leaf_rows(const Tree& t, uint32_t rows, size_t index) {
    const std::string where = " in tree " + std::to_string(index);
    if (rows == 0) {
        if (!t.leaf_row_start.empty() || !t.leaf_rows.empty()) bad("leaf rows in a forest that keeps none" + where);
        return;
    }
    const size_t leaves = t.leaf_count.size();
    // The size test comes first so that the entries at 0 and `leaves` exist when they are read.
    // Leaf l owns the rows from start[l] up to start[l + 1]; leaves of 2, 0 and 3 rows give the
    // offsets 0, 2, 2, 5.
    if (t.leaf_row_start.size() != leaves + 1 || t.leaf_row_start[0] != 0 ||
        t.leaf_row_start[leaves] != t.leaf_rows.size())
        bad("leaf rows of the wrong size" + where);
    for (size_t l = 0; l < leaves; ++l)
        if (t.leaf_row_start[l + 1] < t.leaf_row_start[l]) bad("leaf row offsets out of order" + where);
    for (uint32_t r : t.leaf_rows)
        if (r >= rows) bad("a leaf row out of range" + where);
}

}  // namespace

namespace {

// A vector of integers in the byte form's narrow or wide type.
template <class Narrow, class Wide, class T>
void put_ints(std::string& out, const std::vector<T>& v, bool narrow) {
    // The casts here do not check the range: the caller passes `narrow` only after establishing
    // that the values fit the narrow type.
    if (!narrow) {
        for (T x : v) put<Wide>(out, static_cast<Wide>(x));
        return;
    }
    for (T x : v) put<Narrow>(out, static_cast<Narrow>(x));
}

// Reads as many values as v already holds, so the caller must size v first. Narrow's signedness
// matters when widening: a leaf's -1 stored as int16_t comes back as -1, which an unsigned type
// would turn into 65535.
template <class Narrow, class Wide, class T>
void read_ints(Reader& in, std::vector<T>& v, bool narrow, const char* what) {
    if (!narrow) {
        std::vector<Wide> w(v.size());
        in.read(w.data(), w.size(), what);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<T>(w[i]);
        return;
    }
    std::vector<Narrow> w(v.size());
    in.read(w.data(), w.size(), what);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<T>(w[i]);
}

// The writer and the reader both derive the width from this test, so it is not stored; changing it
// would make existing bytes unreadable. Below 2^15 features the highest index is 32766, which fits
// int16_t beside the -1 of leaves.
bool narrow_features(uint32_t n_features) { return n_features < (1u << 15); }
// With 65536 nodes the highest index is 65535, the largest uint16_t, hence <= here. Leaf indices
// fit too, as a tree has no more leaves than nodes.
bool narrow_indices(size_t n_nodes) { return n_nodes <= (size_t{1} << 16); }

// The tree's nodes from the columns versions 1 and 2 store.
void read_wide_tree(Reader& in, Tree& t, uint32_t nodes, bool routes, size_t ti) {
    std::vector<int32_t> feature(nodes);
    std::vector<double> threshold(nodes);
    std::vector<uint32_t> left(nodes), right(nodes);
    in.read(feature.data(), nodes, "node features");
    in.read(threshold.data(), nodes, "node thresholds");
    in.read(left.data(), nodes, "node children");
    in.read(right.data(), nodes, "node children");
    // Version 1 has no route column, so its nodes all keep the unseen mark; version 2 overwrites
    // them.
    t.missing.assign(nodes, kMissingUnseen);
    if (routes) in.read(t.missing.data(), nodes, "missing-value routes");
    t.nodes.resize(nodes);
    for (uint32_t i = 0; i < nodes; ++i) {
        t.nodes[i] = {threshold[i], feature[i], left[i]};
        // Node keeps only the left index and derives the right one, so a stored right child that
        // differs could not be represented and is refused. The comparison covers leaf entries as
        // well.
        if (right[i] != t.nodes[i].right())
            bad("a right child that is not beside the left one in tree " + std::to_string(ti));
    }
}

// The tree's nodes from version 3's columns.
void read_compact_tree(Reader& in, Tree& t, uint32_t nodes, uint32_t leaves, uint32_t n_features, bool routes,
                       size_t ti) {
    std::vector<int32_t> feature(nodes);
    std::vector<uint32_t> index(nodes);
    read_ints<int16_t, int32_t>(in, feature, narrow_features(n_features), "node features");
    read_ints<uint16_t, uint32_t>(in, index, narrow_indices(nodes), "node children");
    size_t splits = 0;
    // Thresholds and routes are stored for splits alone, so their column lengths follow from the
    // features. A tree of 5 nodes and 3 leaves must have 2 splits. The subtraction below cannot
    // wrap, because from_bytes has refused more leaves than nodes.
    for (int32_t f : feature) splits += f >= 0;
    if (splits != size_t{nodes} - leaves)
        bad("a split count that does not match the leaves in tree " + std::to_string(ti));
    std::vector<double> threshold(splits);
    std::vector<uint8_t> missing(routes ? splits : 0);
    in.read(threshold.data(), splits, "node thresholds");
    if (routes) in.read(missing.data(), splits, "missing-value routes");
    t.nodes.resize(nodes);
    t.missing.assign(nodes, kMissingUnseen);
    // Position in the split-only columns, advanced only at a split. For features 3, -1, 0, -1, -1,
    // threshold[0] goes to node 0 and threshold[1] to node 2.
    size_t s = 0;
    for (uint32_t i = 0; i < nodes; ++i) {
        if (feature[i] < 0) {
            // The feature is kept as read instead of being set to -1, so that validate_tree can
            // still refuse any other negative value.
            t.nodes[i] = {0.0, feature[i], index[i]};
            continue;
        }
        t.nodes[i] = {threshold[s], feature[i], index[i]};
        if (routes) t.missing[i] = missing[s];
        ++s;
    }
}

// A tree's category sets: u32 count, then per set u32 node, u64 bits[4], in node order.
void read_category_sets(Reader& in, Tree& t, size_t ti) {
    const uint32_t count = in.read<uint32_t>("category sets");
    if (count == 0) return;
    // A set takes 36 bytes, 4 for its node and 4 * 8 for its bits. Testing the count against the
    // bytes left bounds the allocations that follow.
    if (count > t.nodes.size() || count > in.remaining() / 36)
        bad("truncated in category sets of tree " + std::to_string(ti));
    t.set_of_node.assign(t.nodes.size(), 0);
    t.category_sets.resize(count);
    uint32_t last = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t node = in.read<uint32_t>("category sets");
        in.read(t.category_sets[k].bits, 4, "category sets");
        // Strictly ascending nodes mean that no node gets two sets. The k > 0 test lets the first
        // set belong to node 0, which `last` would otherwise exclude.
        if (node >= t.nodes.size() || (k > 0 && node <= last))
            bad("a category set's node out of order or range in tree " + std::to_string(ti));
        t.set_of_node[node] = k + 1;
        last = node;
    }
}

}  // namespace

// The flags precede the trees and hold for the whole forest, so a first pass gathers what any tree
// needs. Once a flag is set, every tree writes that column, with neutral values where it has none
// of its own. The forest is not validated here.
std::string to_bytes(const Forest& forest) {
    bool routes = false, weights = false, categories = false;
    for (const Tree& t : forest.trees) {
        // Routes that are all unseen do not set the flag, so the column is left out and the reader
        // fills the same value back in.
        for (uint8_t m : t.missing) routes = routes || m != kMissingUnseen;
        weights = weights || !t.leaf_weight.empty();
        categories = categories || !t.category_sets.empty();
    }
    std::string out;
    out.append(kMagic, 4);
    const bool keeps = forest.leaf_rows_of > 0;
    put<uint32_t>(out, kFormatVersion);
    put<uint32_t>(out, static_cast<uint32_t>(forest.kind));
    put<uint32_t>(out, forest.n_features);
    put<uint32_t>(out, forest.group_size);
    put<uint32_t>(out, static_cast<uint32_t>(forest.trees.size()));
    put<uint8_t>(out, static_cast<uint8_t>((routes ? kRoutesFlag : 0) | (weights ? kWeightsFlag : 0) |
                                           (keeps ? kLeafRowsFlag : 0) | (categories ? kCategoriesFlag : 0)));
    if (keeps) put<uint32_t>(out, forest.leaf_rows_of);
    std::vector<int32_t> feature;
    std::vector<uint32_t> index;
    std::vector<double> threshold;
    std::vector<uint8_t> missing;
    for (const Tree& t : forest.trees) {
        const size_t n = t.nodes.size();
        put<uint32_t>(out, static_cast<uint32_t>(n));
        put<uint32_t>(out, static_cast<uint32_t>(t.leaf_count.size()));
        feature.resize(n);
        index.resize(n);
        threshold.clear();
        missing.clear();
        for (size_t i = 0; i < n; ++i) {
            feature[i] = t.nodes[i].feature;
            index[i] = t.nodes[i].left;
            // A leaf's threshold and route are not written; read_compact_tree restores them as 0
            // and unseen.
            if (feature[i] < 0) continue;
            threshold.push_back(t.nodes[i].threshold);
            missing.push_back(t.missing.empty() ? uint8_t{kMissingUnseen} : t.missing[i]);
        }
        put_ints<int16_t, int32_t>(out, feature, narrow_features(forest.n_features));
        put_ints<uint16_t, uint32_t>(out, index, narrow_indices(n));
        put(out, threshold.data(), threshold.size());
        if (routes) put(out, missing.data(), missing.size());
        // The largest count decides the width for the whole tree: 65535 still takes 2 bytes per
        // leaf, 65536 takes 4. The reader cannot know this beforehand, so the width goes ahead of
        // the counts.
        uint32_t most = 0;
        for (uint32_t c : t.leaf_count) most = c > most ? c : most;
        const bool narrow = most <= 0xffffu;
        put<uint8_t>(out, narrow ? 2 : 4);
        put_ints<uint16_t, uint32_t>(out, t.leaf_count, narrow);
        put(out, t.leaf_stats.data(), t.leaf_stats.size());
        if (weights) {
            if (t.leaf_weight.empty())
                for (size_t l = 0; l < t.leaf_count.size(); ++l) put<double>(out, 1.0);
            else
                put(out, t.leaf_weight.data(), t.leaf_weight.size());
        }
        if (keeps) {
            // Stores each leaf's row count, not the offsets: 0, 2, 2, 5 is written as 2, 0, 3, and
            // from_bytes sums them back. Writing l + 1 < size keeps the bound from wrapping when
            // the vector is empty.
            for (size_t l = 0; l + 1 < t.leaf_row_start.size(); ++l)
                put<uint32_t>(out, t.leaf_row_start[l + 1] - t.leaf_row_start[l]);
            put(out, t.leaf_rows.data(), t.leaf_rows.size());
        }
        // Leaves the loop body early, so the category sets have to stay the last column of a tree;
        // anything added below would be skipped in forests without categories.
        if (!categories) continue;
        put<uint32_t>(out, static_cast<uint32_t>(t.category_sets.size()));
        // Going through the nodes in order gives the ascending node numbers that
        // read_category_sets insists on. A tree without sets writes just its count of 0.
        for (size_t i = 0; i < t.set_of_node.size(); ++i) {
            if (!t.set_of_node[i]) continue;
            put<uint32_t>(out, static_cast<uint32_t>(i));
            put(out, t.category_sets[t.set_of_node[i] - 1].bits, 4);
        }
    }
    return out;
}

// Counts are checked against the remaining bytes before they size an allocation, and each tree is
// validated as soon as its columns are in. Any fault throws, so the caller never receives a partly
// read forest.
Forest from_bytes(const uint8_t* data, size_t size) {
    Reader in(data, size);
    char magic[4];
    in.read(magic, 4, "the header");
    if (std::memcmp(magic, kMagic, 4) != 0) bad("not a forest (wrong magic)");
    const uint32_t version = in.read<uint32_t>("the header");
    if (version < 1 || version > kFormatVersion) bad("unknown format version " + std::to_string(version));
    const bool compact = version >= 3;
    Forest f;
    const uint32_t kind = in.read<uint32_t>("the header");
    if (!is_registered(kind)) bad("unknown forest kind " + std::to_string(kind));
    f.kind = static_cast<Kind>(kind);
    f.n_features = in.read<uint32_t>("the header");
    f.group_size = in.read<uint32_t>("the header");
    const uint32_t n_trees = in.read<uint32_t>("the header");
    // Before version 3 there is no flags byte: version 2 always stores routes and version 1 never
    // does.
    bool routes = version == 2, weights = false, keeps = false, categories = false;
    if (compact) {
        const uint8_t flags = in.read<uint8_t>("the header");
        // A bit that the version does not define is refused, since it could announce a column this
        // reader would not consume, shifting everything after it.
        const uint8_t known = version == 3 ? kRoutesFlag : kRoutesFlag | kWeightsFlag | kLeafRowsFlag | kCategoriesFlag;
        if (flags & ~known) bad("header flags out of range");
        routes = (flags & kRoutesFlag) != 0;
        weights = (flags & kWeightsFlag) != 0;
        keeps = (flags & kLeafRowsFlag) != 0;
        categories = (flags & kCategoriesFlag) != 0;
    }
    if (keeps) {
        f.leaf_rows_of = in.read<uint32_t>("the header");
        if (f.leaf_rows_of == 0 || f.leaf_rows_of == ~uint32_t{0}) bad("a training row count out of range");
    }
    if (f.n_features == 0 || f.n_features > (1u << 24)) bad("a feature count out of range");
    if (f.group_size == 0) bad("a group size of zero");
    // The group size was checked for zero just above, which this remainder depends on.
    if (n_trees == 0 || n_trees % f.group_size != 0)
        bad("a tree count that is zero or not a multiple of the group size");
    const size_t k = stats_per_leaf(f.kind);
    // The fewest bytes a node and a leaf can take in this version: bounds the
    // counts before anything is allocated.
    const size_t node_bytes = compact ? 2 + 2 : 4 + 8 + 4 + 4 + (routes ? 1 : 0);
    const size_t leaf_bytes = (compact ? 2 : 4) + 8 * k + (weights ? 8 : 0);
    const size_t tree_bytes = 8 + (compact ? 1 : 0);
    // Every tree needs at least a header, one node and one leaf. In compact form without weights
    // and with k = 2 that is 9 + 4 + 18 = 31 bytes, so 100 remaining bytes admit at most 3 trees.
    if (n_trees > in.remaining() / (tree_bytes + node_bytes + leaf_bytes))
        bad("truncated: too few bytes for the trees");
    f.trees.resize(n_trees);
    for (uint32_t ti = 0; ti < n_trees; ++ti) {
        Tree& t = f.trees[ti];
        const uint32_t nodes = in.read<uint32_t>("a tree header");
        const uint32_t leaves = in.read<uint32_t>("a tree header");
        if (nodes == 0 || leaves == 0 || leaves > nodes) bad("a tree with inconsistent node and leaf counts");
        // The first test guarantees that nodes * node_bytes does not exceed what remains, so the
        // subtraction in the second cannot wrap. Keep them in this order.
        if (nodes > in.remaining() / node_bytes || leaves > (in.remaining() - nodes * node_bytes) / leaf_bytes)
            bad("truncated in tree " + std::to_string(ti));
        if (compact)
            read_compact_tree(in, t, nodes, leaves, f.n_features, routes, ti);
        else
            read_wide_tree(in, t, nodes, routes, ti);
        t.leaf_count.resize(leaves);
        t.leaf_stats.resize(size_t{leaves} * k);
        // Stays false for versions 1 and 2, which store leaf counts as u32 without a width byte.
        bool narrow = false;
        if (compact) {
            const uint8_t width = in.read<uint8_t>("a leaf count width");
            if (width != 2 && width != 4) bad("a leaf count width that is neither 2 nor 4");
            narrow = width == 2;
        }
        read_ints<uint16_t, uint32_t>(in, t.leaf_count, narrow, "leaf counts");
        in.read(t.leaf_stats.data(), t.leaf_stats.size(), "leaf statistics");
        if (weights) {
            t.leaf_weight.resize(leaves);
            in.read(t.leaf_weight.data(), leaves, "leaf weights");
        }
        if (keeps) {
            std::vector<uint32_t> sizes(leaves);
            in.read(sizes.data(), leaves, "leaf row counts");
            t.leaf_row_start.assign(size_t{leaves} + 1, 0);
            // Summed in 64 bits and tested after every leaf, so large u32 sizes cannot wrap round
            // to a small total and slip past the check.
            uint64_t total = 0;
            for (uint32_t l = 0; l < leaves; ++l) {
                total += sizes[l];
                if (total > in.remaining() / 4) bad("truncated in leaf rows of tree " + std::to_string(ti));
                t.leaf_row_start[l + 1] = static_cast<uint32_t>(total);
            }
            t.leaf_rows.resize(total);
            in.read(t.leaf_rows.data(), t.leaf_rows.size(), "leaf rows");
        }
        if (categories) read_category_sets(in, t, ti);
        // Runs once all columns are in place, because the checks relate them to each other, such
        // as category sets to their split nodes.
        validate_tree(t, f.kind, f.n_features, ti);
        validate_leaf_rows(t, f.leaf_rows_of, ti);
    }
    // Leftover bytes mean that the counts and the data disagree, or that something was appended,
    // so they are an error and not ignored.
    if (in.remaining() != 0) bad(std::to_string(in.remaining()) + " unexpected bytes after the last tree");
    return f;
}

// Applies the per-tree checks that from_bytes makes and throws at the first faulty tree. The
// forest-wide checks, such as the tree count being a multiple of the group size, are made in
// from_bytes alone.
void validate(const Forest& forest) {
    for (size_t i = 0; i < forest.trees.size(); ++i) {
        validate_tree(forest.trees[i], forest.kind, forest.n_features, i);
        validate_leaf_rows(forest.trees[i], forest.leaf_rows_of, i);
    }
}

}  // namespace orvanta::engine
