// What every registered kind must satisfy, run over the registry: a kind gets
// these tests by being registered. Unit weights give the unweighted forest,
// the byte form round-trips, merging equals one forest of the same trees,
// out-of-bag estimates are the prediction of the trees that left the row out,
// the split search finds the brute-force best split of a small node, the
// estimate solves the rows' means under their forest weights times their row
// weights, and the forest is the same for 1, 2 and 4 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/kinds/registry.hpp"
#include "engine/merge.hpp"
#include "engine/prediction.hpp"
#include "engine/sampling.hpp"
#include "engine/serialization.hpp"
#include "engine/train.hpp"

using namespace orvanta;
using namespace orvanta::engine;

namespace {

// Rows for kind K: X with `levels` values per feature (each its own bin),
// every input the kind declares drawn as its check asks (labels 0 to D with
// every arm present, 0 or 1, an instrument of two values, real values with
// w moved by the instrument and y by w and X), and row weights.
template <class K>
struct KindData {
    static constexpr uint32_t D = outputs_of<K>();
    uint64_t n = 0, p = 3;
    std::vector<double> x, weight;
    std::vector<double> column[kInputCount];

    KindData(uint64_t rows, uint64_t seed, int levels) : n(rows) {
        std::mt19937_64 g(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::normal_distribution<double> e(0.0, 1.0);
        for (uint64_t i = 0; i < n * p; ++i) x.push_back(std::floor(u(g) * levels));
        std::vector<double> labels(n);
        for (uint64_t i = 0; i < n; ++i) labels[i] = static_cast<double>(i % (D + 1));
        std::shuffle(labels.begin(), labels.end(), g);
        // The inputs with discrete values first, then w (moved by z), then y.
        for (const InputUse& use : K::kInputs) {
            std::vector<double>& c = column[use.slot];
            if (use.check == Check::Labels) c = labels;
            if (use.check == Check::Binary)
                for (uint64_t i = 0; i < n; ++i) c.push_back(u(g) < 0.4 + 0.2 * (x[i * p] > levels / 2) ? 1.0 : 0.0);
            if (use.check == Check::Varies)
                for (uint64_t i = 0; i < n; ++i) c.push_back(u(g) < 0.5 ? -0.5 : 0.5);
        }
        for (const InputUse& use : K::kInputs) {
            if (use.check != Check::Finite || use.slot == kY) continue;
            const uint32_t width = input_width<K>(use.slot);
            for (uint64_t i = 0; i < n; ++i)
                for (uint32_t j = 0; j < width; ++j)
                    column[use.slot].push_back(e(g) + (column[kZ].empty() ? 0.0 : 0.8 * column[kZ][i]));
        }
        if (column[kY].empty())
            for (uint64_t i = 0; i < n; ++i) {
                const double w = column[kW].empty() ? 0.0 : column[kW][i * input_width<K>(kW)];
                column[kY].push_back(x[i * p] + (1.0 + 2.0 * (x[i * p + 1] > levels / 2)) * w + e(g));
            }
        // Weights up to 1 (train() would divide others by their largest).
        for (uint64_t i = 0; i < n; ++i) weight.push_back(0.25 * static_cast<double>(1 + i % 4));
    }

    FeatureMatrix features() const { return {x.data(), n, p, static_cast<int64_t>(p), 1}; }

    TrainData view(bool weighted) const {
        TrainData d;
        d.x = features();
        for (const InputUse& use : K::kInputs)
            d.inputs[use.slot] = {column[use.slot].data(), n, static_cast<int64_t>(input_width<K>(use.slot))};
        if (weighted) d.input(kWeight) = {weight.data(), n, 1};
        return d;
    }
};

template <class K>
TrainParams params_of(uint32_t trees) {
    TrainParams p;
    p.kind = kind_of<K>;
    p.n_trees = trees;
    p.ci_group_size = 2;
    p.seed = 17;
    p.oob = true;
    return p;
}

bool same(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Predictions {
    std::vector<double> estimate, variance;
};

Predictions predictions(const Forest& f, const FeatureMatrix& x, uint32_t threads = 1) {
    Predictions out;
    predict(f, x, threads, nullptr, out.estimate, &out.variance);
    return out;
}

template <class L>
struct AsTypes;
template <class... K>
struct AsTypes<KindList<K...>> {
    using type = ::testing::Types<K...>;
};

// Test names by kind and outputs, e.g. multi_arm3.
struct KindName {
    template <class K>
    static std::string GetName(int) {
        return std::string(K::kName) + (is_vector_kind<K>() ? std::to_string(outputs_of<K>()) : "");
    }
};

template <class K>
class KindConformance : public ::testing::Test {};
TYPED_TEST_SUITE(KindConformance, AsTypes<Registered>::type, KindName);

}  // namespace

TYPED_TEST(KindConformance, UnitWeightsGiveTheUnweightedForest) {
    using K = TypeParam;
    KindData<K> d(400, 1, 12);
    std::fill(d.weight.begin(), d.weight.end(), 1.0);
    std::vector<double> plain_oob, ones_oob;
    const Forest plain = train(d.view(false), params_of<K>(4), nullptr, &plain_oob);
    const Forest ones = train(d.view(true), params_of<K>(4), nullptr, &ones_oob);
    EXPECT_EQ(to_bytes(plain), to_bytes(ones));
    EXPECT_TRUE(same(plain_oob, ones_oob));
}

TYPED_TEST(KindConformance, ByteFormRoundTripsToTheSameForest) {
    using K = TypeParam;
    const KindData<K> d(400, 2, 12);
    const Forest f = train(d.view(true), params_of<K>(4), nullptr, nullptr);
    const std::string bytes = to_bytes(f);
    uint32_t code = 0;
    std::memcpy(&code, bytes.data() + 8, 4);  // after the magic and the version
    EXPECT_EQ(code, K::kCode);
    const Forest back = from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(back.kind, kind_of<K>);
    EXPECT_EQ(to_bytes(back), bytes);
    const Predictions a = predictions(f, d.features()), b = predictions(back, d.features());
    EXPECT_TRUE(same(a.estimate, b.estimate));
    EXPECT_TRUE(same(a.variance, b.variance));
}

TYPED_TEST(KindConformance, MergingEqualsOneForestOfTheirTrees) {
    using K = TypeParam;
    const KindData<K> d(400, 3, 12);
    TrainParams p = params_of<K>(4);
    const Forest first = train(d.view(true), p, nullptr, nullptr);
    p.first_tree = 4;
    const Forest second = train(d.view(true), p, nullptr, nullptr);
    p.first_tree = 0;
    p.n_trees = 8;
    std::vector<double> whole_oob;
    const Forest whole = train(d.view(true), p, nullptr, &whole_oob);
    const Forest merged = merge({&first, &second});
    EXPECT_EQ(to_bytes(merged), to_bytes(whole));
    // Trees keyed by their global index: the merged forest's out-of-bag pass
    // is the whole forest's.
    EXPECT_TRUE(same(out_of_bag(merged, d.features(), sample_plan(p, d.n), 0, 1, nullptr), whole_oob));
}

// Oracle: for each row, the trees whose sample left it out (drawn again from
// the plan), made a forest of their own and asked to predict the row.
TYPED_TEST(KindConformance, OutOfBagIsThePredictionOfTheTreesThatLeftTheRowOut) {
    using K = TypeParam;
    constexpr uint32_t D = outputs_of<K>();
    const KindData<K> d(240, 4, 12);
    const TrainParams p = params_of<K>(8);
    std::vector<double> oob;
    const Forest f = train(d.view(true), p, nullptr, &oob);
    ASSERT_EQ(oob.size(), d.n * D);
    const SamplePlan plan = sample_plan(p, d.n);
    std::vector<std::vector<uint8_t>> drawn(p.n_trees, std::vector<uint8_t>(d.n, 0));
    for (uint32_t t = 0; t < p.n_trees; ++t) {
        TreeRows rows;
        draw_tree_rows(plan, t, rows, true);
        for (uint32_t r : rows.split) drawn[t][r] = 1;
    }
    size_t estimated = 0;
    for (uint64_t i = 0; i < d.n; ++i) {
        Forest left_out;
        left_out.kind = f.kind;
        left_out.n_features = f.n_features;
        for (uint32_t t = 0; t < p.n_trees; ++t)
            if (!drawn[t][i]) left_out.trees.push_back(f.trees[t]);
        std::vector<double> expect(D, std::nan(""));
        if (!left_out.trees.empty()) {
            const FeatureMatrix row{d.x.data() + i * d.p, 1, d.p, static_cast<int64_t>(d.p), 1};
            predict(left_out, row, 1, nullptr, expect, nullptr);
        }
        const std::vector<double> got(oob.begin() + static_cast<int64_t>(i * D),
                                      oob.begin() + static_cast<int64_t>((i + 1) * D));
        ASSERT_TRUE(same(got, expect)) << "row " << i;
        estimated += !std::isnan(got[0]);
    }
    EXPECT_GT(estimated, d.n / 2);
}

// Oracle: every feature and every cut between its distinct values, each
// child's statistics summed from its rows and scored by the kind's rule; the
// root of a one-level tree on all rows must reach the best such gain (or be a
// leaf where no cut beats the rule's baseline). 100 rows take the small-node
// search, 400 the histograms.
TYPED_TEST(KindConformance, SplitSearchFindsTheBruteForceBest) {
    using K = TypeParam;
    using Stat = typename K::Stat;
    int splits = 0;
    for (uint64_t n : {100, 400})
        for (bool weighted : {false, true})
            for (uint64_t seed : {5, 6}) {
                const KindData<K> d(n, seed, 12);
                TrainParams p = params_of<K>(1);
                p.ci_group_size = 1;
                p.sample_fraction = 1.0;
                p.honest = false;
                p.max_depth = 1;
                p.oob = false;
                const TrainData data = d.view(weighted);
                const Forest f = train(data, p, nullptr, nullptr);
                RowSource src;
                for (Input in = 0; in < kInputCount; ++in) {
                    src.data[in] = data.input(in).data;
                    src.stride[in] = data.input(in).stride;
                }
                std::vector<double> inverse(n + 1, 0.0);
                for (uint64_t k = 1; k <= n; ++k) inverse[k] = 1.0 / static_cast<double>(k);
                Stat total;
                for (uint32_t r = 0; r < n; ++r) total.add(Stat::of_row(src, r));
                const typename K::Rule rule(total, p.min_samples_leaf, weighted ? nullptr : inverse.data());
                const auto gain_of = [&](uint64_t j, double cut) {
                    Stat left;
                    for (uint32_t r = 0; r < n; ++r)
                        if (d.x[r * d.p + j] <= cut) left.add(Stat::of_row(src, r));
                    return rule.gain(left, total);
                };
                double best = rule.baseline();
                bool found = false;
                if (rule.can_split())
                    for (uint64_t j = 0; j < d.p; ++j)
                        for (int cut = 0; cut < 11; ++cut) {
                            const double g = gain_of(j, cut);
                            if (g > best) {
                                best = g;
                                found = true;
                            }
                        }
                const Node& root = f.trees[0].nodes[0];
                SCOPED_TRACE(std::to_string(n) + " rows, seed " + std::to_string(seed) +
                             (weighted ? ", weighted" : ""));
                ASSERT_EQ(root.feature >= 0, found);
                if (!found) continue;
                ++splits;
                const double chosen = gain_of(static_cast<uint64_t>(root.feature), root.threshold);
                EXPECT_NEAR(chosen, best, 1e-9 * std::fabs(best));
            }
    EXPECT_GT(splits, 0) << "no case split: the comparison says nothing";
}

TYPED_TEST(KindConformance, TheSameForestForOneTwoAndFourThreads) {
    using K = TypeParam;
    const KindData<K> d(600, 7, 40);
    TrainParams p = params_of<K>(8);
    std::vector<std::string> bytes;
    std::vector<std::vector<double>> oobs, variances;
    std::vector<Predictions> preds;
    for (uint32_t threads : {1u, 2u, 4u}) {
        p.n_threads = threads;
        std::vector<double> oob, variance;
        const Forest f = train(d.view(true), p, nullptr, &oob, &variance);
        bytes.push_back(to_bytes(f));
        oobs.push_back(oob);
        variances.push_back(variance);
        preds.push_back(predictions(f, d.features(), threads));
    }
    for (size_t k = 1; k < bytes.size(); ++k) {
        EXPECT_EQ(bytes[k], bytes[0]);
        EXPECT_TRUE(same(oobs[k], oobs[0]));
        EXPECT_TRUE(same(variances[k], variances[0]));
        EXPECT_TRUE(same(preds[k].estimate, preds[0].estimate));
        EXPECT_TRUE(same(preds[k].variance, preds[0].variance));
    }
}

// Oracle: the forest weights of Athey, Tibshirani and Wager (2019) from the
// training rows themselves, alpha_i(x) = (1/B) sum_b 1{i in L_b(x)} / |L_b(x)|
// (honesty off: a tree's leaf rows are its drawn rows), and each statistic
// the mean of the rows' values under the weights alpha_i(x) w_i; the kind
// solved from those means is the forest's estimate. With unequal weights this
// differs from averaging each tree's weighted leaf means with equal weight.
TYPED_TEST(KindConformance, EstimatesSolveTheForestWeightedMeansOfTheRows) {
    using K = TypeParam;
    using Stat = typename K::Stat;
    constexpr uint32_t D = outputs_of<K>(), k = K::kStats;
    const KindData<K> d(300, 8, 12);
    TrainParams p = params_of<K>(6);
    p.honest = false;
    p.ci_group_size = 1;
    p.oob = false;
    const TrainData data = d.view(true);
    const Forest f = train(data, p, nullptr, nullptr);
    RowSource src;
    for (Input in = 0; in < kInputCount; ++in) {
        src.data[in] = data.input(in).data;
        src.stride[in] = data.input(in).stride;
    }
    const SamplePlan plan = sample_plan(p, d.n);
    const auto value = [&](uint32_t r, int32_t j) { return d.x[r * d.p + static_cast<uint64_t>(j)]; };
    // Per tree, every training row's leaf and the drawn rows per leaf.
    std::vector<std::vector<uint32_t>> leaf_of(p.n_trees, std::vector<uint32_t>(d.n));
    std::vector<std::vector<std::vector<uint32_t>>> members(p.n_trees);
    for (uint32_t t = 0; t < p.n_trees; ++t) {
        const Tree& tree = f.trees[t];
        std::vector<uint32_t> all(d.n);
        for (uint32_t i = 0; i < d.n; ++i) all[i] = i;
        tree.leaves_of(all.data(), all.size(), value, [&](size_t r, uint32_t l) { leaf_of[t][r] = l; });
        TreeRows rows;
        draw_tree_rows(plan, t, rows, true);
        members[t].resize(tree.leaf_count.size());
        for (uint32_t r : rows.split) members[t][leaf_of[t][r]].push_back(r);
    }
    std::vector<double> got;
    predict(f, d.features(), 1, nullptr, got, nullptr);
    bool differs = false;
    for (uint32_t x = 0; x < d.n; x += 7) {
        std::vector<double> alpha(d.n, 0.0);
        for (uint32_t t = 0; t < p.n_trees; ++t) {
            const std::vector<uint32_t>& leaf = members[t][leaf_of[t][x]];
            for (uint32_t i : leaf) alpha[i] += 1.0 / static_cast<double>(leaf.size()) / p.n_trees;
        }
        // The weighted sums of every row (of_row) under alpha, over their weight.
        double sums[k] = {}, weight = 0.0, per_tree[k] = {};
        for (uint32_t i = 0; i < d.n; ++i) {
            if (alpha[i] == 0.0) continue;
            const Stat row = Stat::of_row(src, i);
            for (uint32_t q = 0; q < k; ++q) sums[q] += alpha[i] * row.v[q];
            weight += alpha[i] * row.sn;
        }
        // What each tree's weighted means averaged alike would give.
        for (uint32_t t = 0; t < p.n_trees; ++t) {
            Stat leaf;
            for (uint32_t i : members[t][leaf_of[t][x]]) leaf.add(Stat::of_row(src, i));
            for (uint32_t q = 0; q < k; ++q) per_tree[q] += leaf.v[q] / leaf.sn / p.n_trees;
        }
        double expect[D], alike[D];
        if constexpr (is_vector_kind<K>()) {
            double means[k];
            for (uint32_t q = 0; q < k; ++q) means[q] = sums[q] / weight;
            const auto s = K::solve_sums(means, 1.0), a = K::solve_sums(per_tree, 1.0);
            for (uint32_t j = 0; j < D; ++j) {
                expect[j] = s.ok ? s.tau[j] : std::nan("");
                alike[j] = a.ok ? a.tau[j] : std::nan("");
            }
        } else {
            Solution s, a;
            for (uint32_t q = 0; q < k; ++q) {
                s.a[q] = sums[q] / weight;
                a.a[q] = per_tree[q];
            }
            K::solve(s);
            K::solve(a);
            expect[0] = s.estimate;
            alike[0] = a.estimate;
        }
        for (uint32_t j = 0; j < D; ++j) {
            SCOPED_TRACE("row " + std::to_string(x) + ", output " + std::to_string(j));
            const double g = got[x * D + j];
            ASSERT_EQ(std::isnan(g), std::isnan(expect[j]));
            if (std::isnan(g)) continue;
            EXPECT_NEAR(g, expect[j], 1e-9 * (1.0 + std::fabs(expect[j])));
            differs = differs || std::fabs(alike[j] - expect[j]) > 1e-6 * (1.0 + std::fabs(expect[j]));
        }
    }
    EXPECT_TRUE(differs) << "the weights never changed the average: the comparison says nothing";
}
