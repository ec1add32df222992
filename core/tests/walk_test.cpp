// Prediction on codes routes every value as a plain walk of the thresholds
// does: values equal to a threshold or one step beside it, -0.0 against
// 0.0, the extreme finite values (infinity is refused) and NaN under each of
// the three routes a split can hold.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/coded_forest.hpp"
#include "engine/prediction.hpp"

namespace orvanta::engine {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

struct HandTree {
    Tree tree;
    std::vector<bool> nan_left;  // worked out by hand from the routes and leaf counts
};

// Node i: split {threshold, feature, left} or leaf {0, -1, leaf}.
HandTree tree_a() {
    HandTree h;
    h.tree.nodes = {{-0.0, 0, 1}, {-1.0, 1, 3}, {2.0, 1, 5}, {0, -1, 0}, {0, -1, 1}, {0, -1, 2}, {0, -1, 3}};
    h.tree.missing = {kMissingLeft, kMissingRight, kMissingUnseen, 0, 0, 0, 0};
    h.tree.leaf_count = {1, 1, 5, 3};  // node 2 sends NaN to its left, 5 rows against 3
    h.tree.leaf_stats = {1, 2, 3, 4};
    h.nan_left = {true, false, true};
    return h;
}

HandTree tree_b() {
    HandTree h;
    h.tree.nodes = {{2.0, 1, 1}, {0.0, 0, 3}, {1.5, 0, 5}, {0, -1, 0}, {0, -1, 1}, {0, -1, 2}, {0, -1, 3}};
    h.tree.missing = {kMissingUnseen, kMissingLeft, kMissingRight, 0, 0, 0, 0};
    h.tree.leaf_count = {1, 1, 1, 1};  // node 0: a tie, so NaN goes right
    h.tree.leaf_stats = {100, 200, 300, 400};
    h.nan_left = {false, true, false};
    return h;
}

// The oracle: one row down one tree, comparing doubles.
double leaf_value(const HandTree& h, const double* row) {
    uint32_t i = 0;
    while (h.tree.nodes[i].feature >= 0) {
        const Node& n = h.tree.nodes[i];
        const double v = row[n.feature];
        const bool left = std::isnan(v) ? h.nan_left[i] : v <= n.threshold;
        i = left ? n.left : n.left + 1;
    }
    return h.tree.leaf_stats[h.tree.nodes[i].left];
}

TEST(CodedWalk, RoutesEveryValueAsTheThresholdsDo) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> values = {-kMax,  -1.0, std::nextafter(-1.0, 0.0), -0.0, 0.0,
                                        1e-310, 1.5,  std::nextafter(1.5, kInf), 2.0,  std::nextafter(2.0, kInf),
                                        kMax,   nan};
    const HandTree a = tree_a(), b = tree_b();
    // Two columns on codes; then the same splits among 2^15 + 1 columns, more
    // than a coded node holds, which walk on values.
    for (const uint32_t p : {2u, (1u << 15) + 1}) {
        Forest f;
        f.kind = Kind::Regression;
        f.n_features = p;
        f.trees = {a.tree, b.tree};
        EXPECT_EQ(CodedForest(f, 1, nullptr).usable(), p == 2);
        std::vector<double> x;
        std::vector<double> expect;
        for (double v0 : values)
            for (double v1 : values) {
                std::vector<double> row(p, 0.0);
                row[0] = v0;
                row[1] = v1;
                x.insert(x.end(), row.begin(), row.end());
                expect.push_back((leaf_value(a, row.data()) + leaf_value(b, row.data())) / 2);
            }
        const uint64_t n = expect.size();
        const FeatureMatrix fm{x.data(), n, p, static_cast<int64_t>(p), 1};
        for (const bool stored : {false, true}) {
            if (stored) code_forest(f, 2, nullptr);
            std::vector<double> got;
            predict(f, fm, 2, nullptr, got, nullptr, nullptr, true);
            ASSERT_EQ(got.size(), n);
            for (uint64_t i = 0; i < n; ++i)
                EXPECT_EQ(got[i], expect[i]) << "p " << p << ", row " << x[i * p] << ", " << x[i * p + 1];
        }
    }
}

// A forest whose trees changed after it was coded is coded again, not walked
// with the old form.
TEST(CodedWalk, AFormThatNoLongerFitsTheTreesIsNotUsed) {
    Forest f;
    f.kind = Kind::Regression;
    f.n_features = 2;
    f.trees = {tree_a().tree};
    code_forest(f, 1, nullptr);
    f.trees = {tree_b().tree, tree_b().tree, tree_b().tree};
    const std::vector<double> x = {5.0, 5.0};
    std::vector<double> got;
    predict(f, FeatureMatrix{x.data(), 1, 2, 2, 1}, 1, nullptr, got, nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], 400.0);
}

}  // namespace
}  // namespace orvanta::engine
