// The split search on a categorical feature: the node's categories ordered
// by the kind's per-category key, then every prefix of that order tried as
// the left set with the kind's own Rule::gain.
//
// For a gain that is a sum over children of (sum of a per-row value)^2 over
// the child's weight (the regression rule on y; the causal and instrumental
// rules on their pseudo-outcomes, whose node sum is zero), the best subset
// of categories is a prefix of the categories ordered by their mean value
// (Fisher, 1958): the scan then finds the best of all 2^(K-1) subsets in K
// steps. The kind supplies the key as Rule::category_key(stat) (the mean
// pseudo-outcome); a kind without one (the vector kinds) orders categories
// by the weighted mean of its first statistic, which keeps the search
// exhaustive over prefixes but not over every subset.
#pragma once

#include <algorithm>
#include <cstdint>

#include "categories.hpp"
#include "model.hpp"

namespace orvanta::engine {

// A node considers at most this many groups of categories: with more
// occupied categories, the kCategoryGroups - 1 that hold the most rows
// (ties: the lower code) stay apart and the others form one group, which
// moves as one category. This bounds the sort and the scan, and keeps
// categories of a few rows from being placed by their noisy means.
constexpr uint32_t kCategoryGroups = 64;

struct CategoryChoice {
    double gain = 0.0;
    uint8_t missing = kMissingUnseen;  // where the node's NaN rows go
    CategorySet left;                  // the categories sent left
};

template <class K>
double category_key(const typename K::Rule& rule, const typename K::Stat& s) {
    if constexpr (requires { rule.category_key(s); })
        return rule.category_key(s);
    else
        return s.sn > 0.0 ? s.v[0] / s.sn : 0.0;
}

// The best split of a node on one categorical feature, if its gain beats
// `floor`: by_code[c] holds the statistics of the node's rows of category c
// for the m occupied categories codes[0..m) (ascending, NaN excluded), nan
// those of its NaN rows (n = 0 when none), total those of all its rows.
// NaN rows are tried on each side of every prefix, as in best_split. The
// categories the node does not hold (seen elsewhere in training, or never)
// go with the child of more rows, right on a tie, as NaN does at a split
// that saw none.
template <class K>
bool best_category_split(const typename K::Stat* by_code, const uint32_t* codes, uint32_t m,
                         const typename K::Stat& nan, const typename K::Stat& total, const typename K::Rule& rule,
                         double floor, CategoryChoice& out) {
    using Stat = typename K::Stat;
    if (m < 1 || (m < 2 && nan.n == 0)) return false;
    // Groups: one per category, or the largest kCategoryGroups - 1 and the rest.
    uint32_t member[kMaxCategories + 1];  // category index -> group
    uint32_t groups = m;
    for (uint32_t k = 0; k < m; ++k) member[k] = k;
    Stat merged[kCategoryGroups];
    const Stat* group_stat[kMaxCategories + 1];
    if (m > kCategoryGroups) {
        uint32_t by_size[kMaxCategories + 1];
        for (uint32_t k = 0; k < m; ++k) by_size[k] = k;
        std::stable_sort(by_size, by_size + m,
                         [&](uint32_t a, uint32_t b) { return by_code[codes[a]].n > by_code[codes[b]].n; });
        groups = kCategoryGroups;
        for (uint32_t g = 0; g < kCategoryGroups; ++g) merged[g] = Stat{};
        for (uint32_t r = 0; r < m; ++r) {
            const uint32_t k = by_size[r], g = r < kCategoryGroups - 1 ? r : kCategoryGroups - 1;
            member[k] = g;
            merged[g].add(by_code[codes[k]]);
        }
        for (uint32_t g = 0; g < groups; ++g) group_stat[g] = &merged[g];
    } else {
        for (uint32_t k = 0; k < m; ++k) group_stat[k] = &by_code[codes[k]];
    }
    // The groups by key ascending; ties keep the group of the lower code.
    double key[kMaxCategories + 1];
    uint32_t order[kMaxCategories + 1];
    for (uint32_t g = 0; g < groups; ++g) {
        key[g] = category_key<K>(rule, *group_stat[g]);
        order[g] = g;
    }
    std::stable_sort(order, order + groups, [&](uint32_t a, uint32_t b) { return key[a] < key[b]; });
    double best = floor;
    uint32_t best_prefix = 0;
    uint8_t best_missing = kMissingUnseen;
    bool best_nan_left = false;
    Stat left;
    for (uint32_t q = 0; q < groups; ++q) {
        left.add(*group_stat[order[q]]);
        const bool all = q + 1 == groups;  // every category left: a split only with NaN right
        if (all && nan.n == 0) break;
        const double g = rule.gain(left, total);
        if (g > best) {
            best = g;
            best_prefix = q + 1;
            best_missing = nan.n ? kMissingRight : kMissingUnseen;
            best_nan_left = false;
        }
        if (all || nan.n == 0) continue;
        Stat with_nan = left;
        with_nan.add(nan);
        const double gn = rule.gain(with_nan, total);
        if (gn > best) {
            best = gn;
            best_prefix = q + 1;
            best_missing = kMissingLeft;
            best_nan_left = true;
        }
    }
    if (best_prefix == 0) return false;
    out.gain = best;
    out.missing = best_missing;
    out.left = CategorySet{};
    uint8_t group_left[kMaxCategories + 1] = {};
    for (uint32_t q = 0; q < best_prefix; ++q) group_left[order[q]] = 1;
    uint32_t n_left = best_nan_left ? nan.n : 0;
    for (uint32_t k = 0; k < m; ++k)
        if (group_left[member[k]]) {
            out.left.add(codes[k]);
            n_left += by_code[codes[k]].n;
        }
    if (n_left > total.n - n_left) {
        // Categories absent from the node go with the larger child.
        CategorySet present;
        for (uint32_t k = 0; k < m; ++k) present.add(codes[k]);
        for (uint32_t c = 0; c < kMaxCategories; ++c)
            if (!present.has(c)) out.left.add(c);
    }
    return true;
}

}  // namespace orvanta::engine
