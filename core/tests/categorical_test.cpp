// Categorical features: the ordered-category search against every subset of
// a tiny node, and forests that split by category sets through training,
// prediction, the byte form and the loader's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/categorical_split.hpp"
#include "engine/kinds/causal.hpp"
#include "engine/kinds/regression.hpp"
#include "engine/prediction.hpp"
#include "engine/serialization.hpp"
#include "engine/train.hpp"

using namespace orvanta;
using namespace orvanta::engine;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A tiny node of one categorical feature: per-row codes (kMissingBin: NaN),
// the rows' statistics of kind K.
template <class K>
struct Cell {
    std::vector<uint32_t> code;
    std::vector<typename K::Stat> stat;
};

// The best gain over every split of the node by brute force: every subset of
// its categories left (not empty, not all unless NaN goes right), NaN on
// either side.
template <class K>
double brute_force(const Cell<K>& node, const typename K::Rule& rule, const typename K::Stat& total) {
    std::vector<uint32_t> cats;
    bool nan = false;
    for (uint32_t c : node.code) {
        if (c == kMissingBin) {
            nan = true;
            continue;
        }
        if (std::find(cats.begin(), cats.end(), c) == cats.end()) cats.push_back(c);
    }
    double best = rule.baseline();
    const uint32_t m = static_cast<uint32_t>(cats.size());
    for (uint32_t mask = 1; mask < (1u << m); ++mask)
        for (int nan_left = 0; nan_left <= (nan ? 1 : 0); ++nan_left) {
            typename K::Stat left;
            for (size_t i = 0; i < node.code.size(); ++i) {
                const uint32_t c = node.code[i];
                const bool goes = c == kMissingBin
                                      ? nan_left == 1
                                      : (mask >> (std::find(cats.begin(), cats.end(), c) - cats.begin()) & 1);
                if (goes) left.add(node.stat[i]);
            }
            if (left.n == total.n) continue;
            best = std::max(best, rule.gain(left, total));
        }
    return best;
}

template <class K>
void search(const Cell<K>& node, const typename K::Rule& rule, const typename K::Stat& total, CategoryChoice& out,
            bool& found) {
    std::vector<typename K::Stat> by_code(kMaxBins);
    typename K::Stat nan;
    uint32_t codes[kMaxBins];
    uint32_t m = 0;
    for (uint32_t c = 0; c < kMaxBins - 1; ++c)
        for (size_t i = 0; i < node.code.size(); ++i)
            if (node.code[i] == c) {
                if (m == 0 || codes[m - 1] != c) codes[m++] = c;
                by_code[c].add(node.stat[i]);
            }
    for (size_t i = 0; i < node.code.size(); ++i)
        if (node.code[i] == kMissingBin) nan.add(node.stat[i]);
    found = best_category_split<K>(by_code.data(), codes, m, nan, total, rule, rule.baseline(), out);
}

// The gain of the chosen split recomputed from its set and NaN side.
template <class K>
double gain_of(const Cell<K>& node, const typename K::Rule& rule, const typename K::Stat& total,
               const CategoryChoice& c) {
    typename K::Stat left;
    for (size_t i = 0; i < node.code.size(); ++i) {
        const uint32_t code = node.code[i];
        if (code == kMissingBin ? c.missing == kMissingLeft : c.left.has(code)) left.add(node.stat[i]);
    }
    return rule.gain(left, total);
}

}  // namespace

// The ordering finds the best of all subsets (Fisher's result for a squared
// criterion), for plain and weighted rows, with NaN rows or without.
TEST(CategoricalSplit, OrderedScanMatchesEverySubset) {
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> z(0.0, 1.0);
    int nodes = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const uint32_t cats = 2 + trial % 5;  // 2..6 categories
        const bool weighted = trial % 2, with_nan = trial % 3 == 0;
        std::vector<double> y, wt;
        Cell<RegressionKind> node;
        std::vector<double> level(cats);
        for (double& v : level) v = z(g);
        const uint32_t n = 20 + static_cast<uint32_t>(u(g) * 20);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t c = static_cast<uint32_t>(u(g) * cats) * 3;  // codes with gaps
            if (with_nan && u(g) < 0.15) c = kMissingBin;
            node.code.push_back(c);
            y.push_back((c == kMissingBin ? 0.5 : level[c / 3]) + 0.3 * z(g));
            wt.push_back(0.2 + u(g));
        }
        RowSource src;
        src.data[kY] = y.data();
        src.stride[kY] = 1;
        if (weighted) {
            src.data[kWeight] = wt.data();
            src.stride[kWeight] = 1;
        }
        RegressionKind::Stat total;
        for (uint32_t i = 0; i < n; ++i) {
            node.stat.push_back(RegressionKind::Stat::of_row(src, i));
            total.add(node.stat.back());
        }
        std::vector<double> inverse(n + 1);
        for (uint32_t k = 1; k <= n; ++k) inverse[k] = 1.0 / k;
        const RegressionKind::Rule rule(total, 2, weighted ? nullptr : inverse.data());
        CategoryChoice c;
        bool found = false;
        search(node, rule, total, c, found);
        const double oracle = brute_force(node, rule, total);
        if (!(oracle > rule.baseline())) {
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_TRUE(found) << trial;
        ++nodes;
        EXPECT_NEAR(c.gain, oracle, 1e-9 * std::fabs(oracle)) << trial;
        EXPECT_NEAR(gain_of(node, rule, total, c), c.gain, 1e-12 * c.gain) << trial;
    }
    EXPECT_GT(nodes, 300);
}

// The causal rule orders categories by their mean pseudo-outcome: with both
// arms in every category (so that every subset is admissible) it too finds
// the best subset.
TEST(CategoricalSplit, CausalKeyFindsTheBestSubset) {
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> z(0.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        const uint32_t cats = 2 + trial % 5;
        std::vector<double> effect(cats);
        for (double& v : effect) v = 2.0 * z(g);
        std::vector<double> y, w, arm;
        Cell<CausalKind> node;
        for (uint32_t c = 0; c < cats; ++c)
            for (uint32_t i = 0; i < 8; ++i) {
                const double t = i % 2;
                node.code.push_back(c);
                arm.push_back(t);
                w.push_back(t - 0.4 + 0.1 * u(g));
                y.push_back(t * effect[c] + z(g));
            }
        RowSource src;
        src.data[kY] = y.data();
        src.data[kW] = w.data();
        src.data[kArm] = arm.data();
        src.stride[kY] = src.stride[kW] = src.stride[kArm] = 1;
        CausalKind::Stat total;
        for (uint32_t i = 0; i < node.code.size(); ++i) {
            node.stat.push_back(CausalKind::Stat::of_row(src, i));
            total.add(node.stat.back());
        }
        std::vector<double> inverse(node.code.size() + 1);
        for (size_t k = 1; k < inverse.size(); ++k) inverse[k] = 1.0 / static_cast<double>(k);
        const CausalKind::Rule rule(total, 1, inverse.data());
        ASSERT_TRUE(rule.can_split());
        CategoryChoice c;
        bool found = false;
        search(node, rule, total, c, found);
        ASSERT_TRUE(found) << trial;
        const double oracle = brute_force(node, rule, total);
        EXPECT_NEAR(c.gain, oracle, 1e-9 * std::fabs(oracle)) << trial;
    }
}

// Past kCategoryGroups categories, the rarest move together: every one of
// them lands on the same side, and categories absent from the node go with
// the larger child.
TEST(CategoricalSplit, RareCategoriesMoveTogetherAndAbsentOnesJoinTheLargerChild) {
    const uint32_t cats = 100;
    std::vector<double> y;
    Cell<RegressionKind> node;
    for (uint32_t c = 0; c < cats; ++c) {
        const uint32_t rows = c < 60 ? 20 : 2;  // categories 60..99 are rare
        for (uint32_t i = 0; i < rows; ++i) {
            node.code.push_back(c);
            y.push_back(c % 2 ? 1.0 + 0.01 * i : -1.0 - 0.01 * i);
        }
    }
    RowSource src;
    src.data[kY] = y.data();
    src.stride[kY] = 1;
    RegressionKind::Stat total;
    for (uint32_t i = 0; i < node.code.size(); ++i) {
        node.stat.push_back(RegressionKind::Stat::of_row(src, i));
        total.add(node.stat.back());
    }
    const RegressionKind::Rule rule(total, 1, nullptr);
    CategoryChoice c;
    bool found = false;
    search(node, rule, total, c, found);
    ASSERT_TRUE(found);
    // The 63 largest (the 60 common ones, then 60, 61 and 62 by code) stay
    // apart and split by parity; the others (half odd, half even, mean 0) go
    // as one group.
    for (uint32_t k = 0; k < 59; ++k) EXPECT_NE(c.left.has(k), c.left.has(k + 1)) << k;
    for (uint32_t k = 64; k < cats; ++k) EXPECT_EQ(c.left.has(k), c.left.has(63)) << k;
    uint32_t n_left = 0;
    for (uint32_t code : node.code) n_left += c.left.has(code);
    const bool absent_left = c.left.has(200);
    EXPECT_EQ(absent_left, n_left > node.code.size() - n_left);
    for (uint32_t k = cats; k < kMaxCategories; ++k) EXPECT_EQ(c.left.has(k), absent_left);
}

namespace {

// y depends on whether a 12-level category lies in {1, 4, 6, 7, 10}; a
// second feature is noise; NaN in the category for some rows.
struct CategoryData {
    uint64_t n = 0;
    std::vector<double> x, y;
    TrainData view() const { return TrainData({x.data(), n, 2, 2, 1}, {{"y", {y.data(), n, 1}}}); }
};

bool in_group(double c) { return c == 1 || c == 4 || c == 6 || c == 7 || c == 10; }

CategoryData category_data(uint64_t n, uint64_t seed, bool with_nan) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> z(0.0, 1.0);
    CategoryData d;
    d.n = n;
    for (uint64_t i = 0; i < n; ++i) {
        const double c = with_nan && u(g) < 0.1 ? kNaN : std::floor(u(g) * 12);
        d.x.push_back(c);
        d.x.push_back(u(g));
        d.y.push_back((c != c ? 1.0 : in_group(c) ? 2.0 : 0.0) + 0.2 * z(g));
    }
    return d;
}

TrainParams category_params(bool with_nan) {
    TrainParams p;
    p.kind = Kind::Regression;
    p.n_trees = 20;
    p.min_samples_leaf = 5;
    p.seed = 3;
    p.ci_group_size = 2;
    p.oob = true;
    p.allow_missing = with_nan;
    p.categorical = {1, 0};
    return p;
}

}  // namespace

// A forest learns the group in one split per tree, predicts it for every
// category, and keeps its predictions through the byte form.
TEST(CategoricalForest, LearnsAGroupOfCategoriesAndRoundTrips) {
    for (bool with_nan : {false, true}) {
        const CategoryData d = category_data(3000, 9, with_nan);
        std::vector<double> oob;
        const Forest f = train(d.view(), category_params(with_nan), nullptr, &oob);
        size_t sets = 0;
        for (const Tree& t : f.trees) sets += t.category_sets.size();
        EXPECT_GE(sets, f.trees.size());
        // One row per category, and one NaN row; the noise feature at 0.5.
        std::vector<double> rows;
        for (int c = 0; c < 12; ++c) rows.insert(rows.end(), {static_cast<double>(c), 0.5});
        rows.insert(rows.end(), {kNaN, 0.5});
        const FeatureMatrix x{rows.data(), 13, 2, 2, 1};
        std::vector<double> est;
        predict(f, x, 1, nullptr, est, nullptr, nullptr, true);
        for (int c = 0; c < 12; ++c) EXPECT_NEAR(est[c], in_group(c) ? 2.0 : 0.0, 0.2) << c;
        if (with_nan) {
            EXPECT_NEAR(est[12], 1.0, 0.3);
        }
        const std::string bytes = to_bytes(f);
        const Forest g = from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(to_bytes(g), bytes);
        std::vector<double> again;
        predict(g, x, 1, nullptr, again, nullptr, nullptr, true);
        EXPECT_EQ(0, std::memcmp(est.data(), again.data(), est.size() * sizeof(double)));
    }
}

// Without categorical features the trees carry no sets and the byte form
// does not flag them; a forest whose sets are damaged is refused.
TEST(CategoricalForest, NumericForestsCarryNoSetsAndDamagedSetsAreRefused) {
    const CategoryData d = category_data(600, 2, false);
    TrainParams p = category_params(false);
    p.categorical.clear();
    const Forest numeric = train(d.view(), p, nullptr, nullptr);
    for (const Tree& t : numeric.trees) EXPECT_TRUE(t.set_of_node.empty() && t.category_sets.empty());
    const std::string plain = to_bytes(numeric);
    EXPECT_EQ(plain[24] & 8, 0);

    const Forest f = train(d.view(), category_params(false), nullptr, nullptr);
    const std::string bytes = to_bytes(f);
    ASSERT_NE(bytes[24] & 8, 0);
    const auto load = [](const std::string& b) {
        return from_bytes(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    };
    EXPECT_THROW(load(bytes.substr(0, bytes.size() - 3)), InvalidInput);
    // A set on a leaf: the last tree's last set moved to its last node.
    Forest bad = f;
    Tree& t = bad.trees.back();
    ASSERT_FALSE(t.category_sets.empty());
    uint32_t at = 0;
    for (uint32_t i = 0; i < t.set_of_node.size(); ++i)
        if (t.set_of_node[i]) at = i;
    std::swap(t.set_of_node[at], t.set_of_node.back());
    EXPECT_THROW(validate(bad), InvalidInput);
}

// The fit refuses flags of the wrong count and values that are not codes.
TEST(CategoricalForest, RefusesFlagsAndCodesOutOfRange) {
    CategoryData d = category_data(200, 4, false);
    TrainParams p = category_params(false);
    p.categorical = {1};
    EXPECT_THROW(train(d.view(), p, nullptr, nullptr), InvalidInput);
    for (double v : {-1.0, 2.5, 255.0}) {
        CategoryData e = d;
        e.x[2 * 7] = v;
        try {
            train(e.view(), category_params(false), nullptr, nullptr);
            ADD_FAILURE() << v;
        } catch (const InvalidInput& err) {
            EXPECT_NE(std::string(err.what()).find("column 0 of 'X' is categorical"), std::string::npos);
        }
    }
}
