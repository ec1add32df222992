// The real-valued-treatment, instrumental and multi-arm kinds, row weights and
// cluster sampling against direct computations on the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <set>

#include "engine/kinds/registry.hpp"
#include "engine/prediction.hpp"
#include "engine/sampling.hpp"
#include "engine/train.hpp"

using namespace orvanta;
using namespace orvanta::engine;

namespace {

struct Data {
    uint64_t n = 0, p = 3;
    std::vector<double> x, y, w, arm, z, weight;
    TrainData view(bool weighted) const {
        TrainData d(
            {x.data(), n, p, static_cast<int64_t>(p), 1},
            {{"y", {y.data(), n, 1}}, {"w", {w.data(), n, 1}}, {"arm", {arm.data(), n, 1}}, {"z", {z.data(), n, 1}}});
        if (weighted) d.input("sample_weight") = {weight.data(), n, 1};
        return d;
    }
};

// A confounded real treatment moved by a binary instrument; effect 1 + 2 [x0 > 0.5].
Data make_data(uint64_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> e(0.0, 1.0);
    Data d;
    d.n = n;
    for (uint64_t i = 0; i < n * d.p; ++i) d.x.push_back(u(g));
    for (uint64_t i = 0; i < n; ++i) {
        // The order matters: hidden enters both w here and y below, which confounds them, while z
        // is drawn independently of it and shifts w by 0.8 between its two values.
        const double hidden = e(g), z = u(g) < 0.5 ? -0.5 : 0.5, w = 0.8 * z + 0.5 * hidden + 0.3 * e(g);
        d.z.push_back(z);
        d.w.push_back(w);
        d.arm.push_back(u(g) < 0.5 ? 1.0 : 0.0);
        d.y.push_back((1.0 + 2.0 * (d.x[i * d.p] > 0.5)) * w + hidden + e(g));
        // Weights are whole numbers from 0 to 3 (a draw of 0.8 gives floor(3.2) = 3), so about a
        // quarter of the rows weigh nothing.
        d.weight.push_back(std::floor(u(g) * 4.0));
    }
    return d;
}

TrainParams params(Kind kind, uint32_t trees) {
    TrainParams p;
    p.kind = kind;
    p.n_trees = trees;
    // Keeps the tree count a multiple of the group size: 4 trees make two groups of 2, a single
    // tree a group of 1.
    p.ci_group_size = trees % 2 ? 1 : 2;
    p.seed = 5;
    return p;
}

}  // namespace

// One weighted tree: its estimate at each estimation row is the leaf's
// weighted least-squares slope (real treatment) or the weighted covariance
// ratio Cov(z, y) / Cov(z, w) (instrument), recomputed from the rows.
TEST(EngineKinds, OneTreeEstimatesAreTheLeafSolves) {
    const Data d = make_data(1200, 2);
    for (Kind kind : {Kind::CausalContinuous, Kind::Instrumental}) {
        TrainParams p = params(kind, 1);
        const Forest f = train(d.view(true), p, nullptr, nullptr);
        TreeRows rows;
        draw_tree_rows(sample_plan(p, d.n), 0, rows);
        const Tree& tree = f.trees[0];
        const size_t leaves = tree.leaf_count.size();
        ASSERT_GT(leaves, 3u);
        std::vector<uint32_t> leaf(rows.estimate.size());
        tree.leaves_of(
            rows.estimate.data(), rows.estimate.size(),
            [&](uint32_t r, int32_t j) { return d.x[r * d.p + static_cast<uint32_t>(j)]; },
            [&](size_t k, uint32_t l) { leaf[k] = l; });
        // Weighted sums per leaf: 1, z (or w), y, w, z w (or w w), z y (or w y).
        std::vector<std::array<double, 6>> s(leaves, std::array<double, 6>{});
        const bool iv = kind == Kind::Instrumental;
        for (size_t k = 0; k < rows.estimate.size(); ++k) {
            const uint32_t r = rows.estimate[k];
            const double a = d.weight[r], z = iv ? d.z[r] : d.w[r];
            const double add[6] = {a, a * z, a * d.y[r], a * d.w[r], a * z * d.w[r], a * z * d.y[r]};
            for (int q = 0; q < 6; ++q) s[leaf[k]][q] += add[q];
        }
        std::vector<double> est;
        FeatureMatrix x{d.x.data(), d.n, d.p, static_cast<int64_t>(d.p), 1};
        predict(f, x, 1, nullptr, est, nullptr);
        int checked = 0;
        for (size_t k = 0; k < rows.estimate.size(); ++k) {
            const auto& t = s[leaf[k]];
            if (!(t[0] > 0.0)) continue;
            const double first = t[4] / t[0] - t[1] / t[0] * t[3] / t[0];
            if (std::fabs(first) < 1e-9) continue;  // a leaf with no slope
            const double expected = (t[5] / t[0] - t[1] / t[0] * t[2] / t[0]) / first;
            EXPECT_NEAR(est[rows.estimate[k]], expected, 1e-9 * (1.0 + std::fabs(expected)));
            ++checked;
        }
        EXPECT_GT(checked, 200);  // of 300 estimation rows
    }
}

TEST(EngineKinds, ClusterSamplesTakeWholeClusters) {
    std::vector<uint32_t> codes(300);
    // 7 and 40 share no factor, so rows r and r + 40 fall in one cluster and 300 rows give 20
    // clusters of 8 rows and 20 of 7.
    for (uint32_t r = 0; r < 300; ++r) codes[r] = (r * 7) % 40;  // 40 clusters of interleaved rows
    const Clusters c = clusters_of(codes);
    ASSERT_EQ(c.count(), 40u);
    SamplePlan plan;
    plan.seed = 3;
    plan.rows = 300;
    plan.fraction = 0.3;
    plan.group_size = 2;
    // The plan holds only a pointer, so c must outlive it.
    plan.clusters = &c;
    for (uint64_t tree = 0; tree < 6; ++tree) {
        TreeRows rows;
        draw_tree_rows(plan, tree, rows);
        ASSERT_TRUE(std::is_sorted(rows.split.begin(), rows.split.end()));
        ASSERT_TRUE(std::is_sorted(rows.estimate.begin(), rows.estimate.end()));
        std::set<uint32_t> split, est;
        for (uint32_t r : rows.split) split.insert(codes[r]);
        for (uint32_t r : rows.estimate) est.insert(codes[r]);
        EXPECT_EQ(split.size() + est.size(), 12u);  // ceil(0.3 * 40) clusters
        size_t covered = 0;
        for (uint32_t r = 0; r < 300; ++r) {
            EXPECT_FALSE(split.count(codes[r]) && est.count(codes[r]));
            // Counts every row of each drawn cluster. If a cluster of 8 gave only 7 rows, covered
            // would exceed the number of drawn rows by one.
            covered += split.count(codes[r]) + est.count(codes[r]);
        }
        EXPECT_EQ(covered, rows.split.size() + rows.estimate.size());
    }
}

TEST(EngineKinds, MultiArmCovarianceInverseAndItsSingularGuard) {
    // Symmetric, with each diagonal entry larger than the rest of its row together, hence positive
    // definite and invertible.
    const double m[9] = {4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0};
    double inv[9];
    ASSERT_TRUE(invert_spd<3>(m, inv));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += m[i * 3 + k] * inv[k * 3 + j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
        }
    // Two arms that always move together, and an arm that never moves.
    const double together[4] = {1.0, 1.0, 1.0, 1.0}, absent[4] = {1.0, 0.0, 0.0, 0.0};
    // Both matrices have determinant 0: 1 * 1 - 1 * 1 here, 1 * 0 - 0 * 0 below.
    EXPECT_FALSE(invert_spd<2>(together, inv));
    EXPECT_FALSE(invert_spd<2>(absent, inv));
}

TEST(EngineKinds, MultiArmForestsGiveOneEstimatePerArmAndCheckTheirArms) {
    // Three arms, w row-major with two columns.
    Data d = make_data(600, 8);
    std::vector<double> w2(d.n * 2);
    for (uint64_t i = 0; i < d.n; ++i) {
        d.arm[i] = static_cast<double>(i % 3);
        w2[2 * i] = (d.arm[i] == 1.0) - 1.0 / 3.0;
        w2[2 * i + 1] = (d.arm[i] == 2.0) - 1.0 / 3.0;
    }
    TrainData data = d.view(false);
    data.input("w") = {w2.data(), d.n, 2};
    TrainParams p = params(kind_of<MultiArmKind<2>>, 4);
    std::vector<double> oob;
    p.oob = true;
    const Forest f = train(data, p, {}, &oob);
    EXPECT_EQ(oob.size(), d.n * 2);
    std::vector<double> est, var;
    predict(f, data.x, 1, {}, est, &var);
    EXPECT_EQ(est.size(), d.n * 2);
    EXPECT_EQ(var.size(), d.n * 2);
    // Labels beyond the arms, and an arm without rows.
    d.arm[3] = 3.0;
    EXPECT_THROW(train(data, p, {}, nullptr), InvalidInput);
    d.arm[3] = 0.0;
    for (uint64_t i = 0; i < d.n; ++i) d.arm[i] = d.arm[i] == 2.0 ? 1.0 : d.arm[i];
    try {
        train(data, p, {}, nullptr);
        ADD_FAILURE() << "an arm without rows was accepted";
    } catch (const InvalidInput& e) {
        EXPECT_NE(std::string(e.what()).find("no row of arm 2"), std::string::npos) << e.what();
    }
}
