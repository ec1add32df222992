// Forest weights against a brute-force computation from each tree's nodes and
// its estimation rows (drawn again from the sample plan), and the byte form
// of a forest that keeps its leaf rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/forest_weights.hpp"
#include "engine/kinds/registry.hpp"
#include "engine/merge.hpp"
#include "engine/prediction.hpp"
#include "engine/sampling.hpp"
#include "engine/serialization.hpp"
#include "engine/train.hpp"

using namespace orvanta;
using namespace orvanta::engine;

namespace {

struct Rows {
    uint64_t n, p = 3;
    std::vector<double> x, y;
    Rows(uint64_t rows, uint64_t seed) : n(rows) {
        std::mt19937_64 g(seed);
        std::normal_distribution<double> e(0.0, 1.0);
        for (uint64_t i = 0; i < n * p; ++i) x.push_back(e(g));
        for (uint64_t i = 0; i < n; ++i) y.push_back(x[i * p] + e(g));
    }
    FeatureMatrix features() const { return {x.data(), n, p, static_cast<int64_t>(p), 1}; }
};

// The leaf a row reaches, node by node from the root.
uint32_t leaf_by_nodes(const Tree& t, const double* row) {
    uint32_t i = 0;
    while (t.nodes[i].feature >= 0)
        i = row[t.nodes[i].feature] <= t.nodes[i].threshold ? t.nodes[i].left : t.nodes[i].left + 1;
    return t.nodes[i].left;
}

// alpha_i(x) by the definition: over the trees, the estimation rows that reach
// x's leaf, each 1/|those rows|, averaged over the trees where there are any.
std::map<uint32_t, double> brute_weights(const Forest& f, const Rows& train, const TrainParams& params,
                                         const double* x) {
    SamplePlan plan = sample_plan(params, train.n);
    std::map<uint32_t, double> w;
    uint32_t used = 0;
    for (size_t t = 0; t < f.trees.size(); ++t) {
        TreeRows rows;
        draw_tree_rows(plan, params.first_tree + t, rows);
        const std::vector<uint32_t>& fill = params.honest ? rows.estimate : rows.split;
        const uint32_t leaf = leaf_by_nodes(f.trees[t], x);
        std::vector<uint32_t> same;
        for (uint32_t r : fill)
            if (leaf_by_nodes(f.trees[t], &train.x[r * train.p]) == leaf) same.push_back(r);
        if (same.empty()) continue;
        ++used;
        for (uint32_t r : same) w[r] += 1.0 / static_cast<double>(same.size());
    }
    for (auto& [r, v] : w) v /= used;
    return w;
}

Forest train_forest_for_test(const Rows& rows, const TrainParams& params) {
    const TrainData data(rows.features(), {{"y", VectorView{rows.y.data(), rows.n, 1}}});
    return train(data, params, {}, nullptr);
}

TrainParams params_of(bool honest, Kind kind = Kind::Regression) {
    TrainParams p;
    p.kind = kind;
    p.n_trees = 20;
    p.min_samples_leaf = 3;
    p.honest = honest;
    p.seed = 7;
    p.n_threads = 2;
    p.keep_leaf_rows = true;
    return p;
}

}  // namespace

TEST(ForestWeights, MatchTheLeavesOfEveryTreeAndAverageToThePrediction) {
    const Rows train(300, 1), test(40, 2);
    for (const bool honest : {true, false}) {
        const TrainParams params = params_of(honest);
        const Forest f = train_forest_for_test(train, params);
        const SparseRows w = forest_weights(f, test.features(), 2, {});
        ASSERT_EQ(w.indptr.size(), test.n + 1);
        std::vector<double> predicted;
        predict(f, test.features(), 1, {}, predicted, nullptr);
        for (uint64_t i = 0; i < test.n; ++i) {
            const std::map<uint32_t, double> expected = brute_weights(f, train, params, &test.x[i * test.p]);
            ASSERT_EQ(w.indptr[i + 1] - w.indptr[i], expected.size()) << "row " << i;
            double sum = 0.0, mean_y = 0.0;
            auto it = expected.begin();
            for (uint64_t k = w.indptr[i]; k < w.indptr[i + 1]; ++k, ++it) {
                EXPECT_EQ(w.indices[k], it->first);
                EXPECT_NEAR(w.values[k], it->second, 1e-12);
                sum += w.values[k];
                mean_y += w.values[k] * train.y[w.indices[k]];
            }
            EXPECT_NEAR(sum, 1.0, 1e-12);
            // A regression leaf holds the mean y of its rows: the weighted mean
            // of the training outcomes is the forest's prediction.
            EXPECT_NEAR(mean_y, predicted[i], 1e-9);
        }
    }
}

TEST(ForestWeights, ByteFormKeepsLeafRowsAndOlderFormsStayAsTheyWere) {
    const Rows train(200, 3), test(10, 4);
    TrainParams params = params_of(true);
    const Forest kept = train_forest_for_test(train, params);
    params.keep_leaf_rows = false;
    const Forest plain = train_forest_for_test(train, params);
    const std::string plain_bytes = to_bytes(plain), kept_bytes = to_bytes(kept);
    uint32_t version = 0;
    std::memcpy(&version, plain_bytes.data() + 4, 4);
    EXPECT_EQ(version, kFormatVersion);
    std::memcpy(&version, kept_bytes.data() + 4, 4);
    EXPECT_EQ(version, kFormatVersion);
    // The flags byte after the header's six words says the leaves keep their rows (bit 2).
    EXPECT_EQ(static_cast<uint8_t>(plain_bytes[24]) & 4, 0);
    EXPECT_EQ(static_cast<uint8_t>(kept_bytes[24]) & 4, 4);
    // The forest without leaf rows writes what it always wrote.
    const Forest plain_back = from_bytes(reinterpret_cast<const uint8_t*>(plain_bytes.data()), plain_bytes.size());
    EXPECT_EQ(to_bytes(plain_back), plain_bytes);
    EXPECT_THROW(forest_weights(plain_back, test.features(), 1, {}), InvalidInput);
    const Forest back = from_bytes(reinterpret_cast<const uint8_t*>(kept_bytes.data()), kept_bytes.size());
    EXPECT_EQ(to_bytes(back), kept_bytes);
    const SparseRows a = forest_weights(kept, test.features(), 1, {}), b = forest_weights(back, test.features(), 1, {});
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.values, b.values);
    // Every truncation is refused, and so is a row index beyond the training rows.
    for (size_t cut = 0; cut < kept_bytes.size(); cut += 97)
        EXPECT_THROW(from_bytes(reinterpret_cast<const uint8_t*>(kept_bytes.data()), cut), InvalidInput);
    std::string bad = kept_bytes;
    const uint32_t last = 0xfffffff0u;
    std::memcpy(bad.data() + bad.size() - 4, &last, 4);
    EXPECT_THROW(from_bytes(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), InvalidInput);
    // Merged parts index their own rows, which the merged forest takes one part after another.
    EXPECT_EQ(merge({&kept, &kept}).leaf_rows_of, 2 * kept.leaf_rows_of);
    EXPECT_EQ(merge({&kept}).leaf_rows_of, kept.leaf_rows_of);
    EXPECT_EQ(merge({&kept, &plain_back}).leaf_rows_of, 0u);
}
