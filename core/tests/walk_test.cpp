// Prediction on codes routes every value as a plain walk of the thresholds
// does: values equal to a threshold or one step beside it, -0.0 against
// 0.0, the extreme finite values (infinity is refused) and NaN under each of
// the three routes a split can hold; and leaves numbered past 16 bits.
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

// A balanced tree of 2^17 leaves splitting column 0, in which a row of
// integer value j lands in leaf j, whose mean is value(t, j).
Tree wide_tree(uint32_t t, double (*value)(uint32_t, uint32_t)) {
    constexpr uint32_t kLeaves = 1u << 17;
    Tree tree;
    tree.nodes.resize(2 * kLeaves - 1);
    tree.missing.assign(tree.nodes.size(), kMissingUnseen);
    tree.leaf_count.assign(kLeaves, 1);
    tree.leaf_stats.resize(kLeaves);
    for (uint32_t j = 0; j < kLeaves; ++j) tree.leaf_stats[j] = value(t, j);
    // Node i covers leaves [a, b); its children are 2i + 1 and 2i + 2.
    const auto build = [&](auto& self, uint32_t i, uint32_t a, uint32_t b) -> void {
        if (b - a == 1) {
            tree.nodes[i] = {0.0, -1, a};
            return;
        }
        const uint32_t mid = (a + b) / 2;
        tree.nodes[i] = {mid - 0.5, 0, 2 * i + 1};
        self(self, 2 * i + 1, a, mid);
        self(self, 2 * i + 2, mid, b);
    };
    build(build, 0, 0, kLeaves);
    return tree;
}

// Trees of more leaves than two bytes number give the estimates and
// variances of small trees that send the same rows to leaves of the same
// means: a row's leaf past 2^16 is read as itself, not cut to 16 bits.
TEST(CodedWalk, LeavesPastSixteenBitsKeepTheirVariances) {
    const auto value = [](uint32_t t, uint32_t j) { return static_cast<double>((j * 7919u + t * 104729u) % 1009u); };
    const std::vector<double> rows = {3.0, 70001.0, 100000.0, 131000.0};
    Forest wide, small;
    for (Forest* f : {&wide, &small}) {
        f->kind = Kind::Regression;
        f->n_features = 1;
        f->group_size = 2;
    }
    for (uint32_t t = 0; t < 4; ++t) {
        wide.trees.push_back(wide_tree(t, value));
        // The rows in turn in leaves 0 to 3.
        Tree s;
        s.nodes = {{85000.0, 0, 1}, {36000.0, 0, 3}, {115000.0, 0, 5}, {0, -1, 0}, {0, -1, 1}, {0, -1, 2}, {0, -1, 3}};
        s.missing.assign(s.nodes.size(), kMissingUnseen);
        s.leaf_count = {1, 1, 1, 1};
        for (double r : rows) s.leaf_stats.push_back(value(t, static_cast<uint32_t>(r)));
        small.trees.push_back(s);
    }
    const FeatureMatrix x{rows.data(), rows.size(), 1, 1, 1};
    std::vector<double> wide_est, wide_var, small_est, small_var;
    predict(wide, x, 2, nullptr, wide_est, &wide_var);
    predict(small, x, 2, nullptr, small_est, &small_var);
    ASSERT_EQ(wide_var.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(wide_est[i], small_est[i]) << "row " << rows[i];
        EXPECT_EQ(wide_var[i], small_var[i]) << "row " << rows[i];
        EXPECT_FALSE(std::isnan(wide_var[i])) << "row " << rows[i];
    }
}

}  // namespace
}  // namespace orvanta::engine
