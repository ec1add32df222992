// Split search, tie rules, tree building and prediction on small fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "../core/forest.hpp"
#include "../core/linear_model.hpp"
#include "../core/placebo.hpp"
#include "../core/summary.hpp"

using namespace orvanta;
using namespace orvanta::fixed;

namespace {

// Draws from a seeded engine and records every index it hands out.
struct RecordingRng : Rng {
    explicit RecordingRng(uint64_t seed) : engine(seed) {}
    uint64_t next_u64() override { return engine(); }
    // Only indices handed out here are recorded, already reduced below their bound; next_u64
    // leaves no trace. A replay from the record therefore works only while the code under test
    // picks its indices through this method. The bound must not be zero.
    uint64_t below(uint64_t bound) override {
        uint64_t v = engine() % bound;
        drawn.push_back(v);
        return v;
    }
    std::mt19937_64 engine;
    std::vector<uint64_t> drawn;
};

// Owns the columns and hands out views in row-major layout: the row stride is p and the column
// stride 1. The views point into the vectors, so the object must outlive them and the vectors must
// not grow while a view is in use. Changing an element in place is fine and shows through the next
// read.
struct Data {
    std::vector<double> x, t, y;
    uint64_t n, p;
    FeatureMatrix X() const { return {x.data(), n, p, static_cast<int64_t>(p), 1}; }
    VectorView T() const { return {t.data(), n, 1}; }
    VectorView Y() const { return {y.data(), n, 1}; }
};

// Integer-valued features make equal values and equal gains common.
Data fixture_data(uint64_t n, uint64_t p, uint64_t seed, int levels) {
    // One engine feeds features, treatments and noise in that order, so the same arguments give
    // the same data within a build.
    std::mt19937_64 g(seed);
    Data d{{}, {}, {}, n, p};
    for (uint64_t i = 0; i < n * p; ++i) d.x.push_back(static_cast<double>(g() % levels));
    for (uint64_t i = 0; i < n; ++i) d.t.push_back(static_cast<double>(g() % 2));
    std::normal_distribution<double> noise;
    // The outcome is noise plus the row's first feature when the row is treated. The effect thus
    // grows with feature 0, which gives splits on that column a real gain to find.
    for (uint64_t i = 0; i < n; ++i) d.y.push_back(noise(g) + d.t[i] * d.x[i * p]);
    return d;
}

// The search as defined: partition, then sum each side in list order.
SplitCandidate reference_search(const std::vector<uint64_t>& rows, uint64_t f, const Data& d, uint64_t msl,
                                const std::vector<uint64_t>& draws) {
    SplitCandidate best;
    best.feature = f;
    for (uint64_t r : draws) {
        // A draw is a position in the row list, not a row number; the threshold is that row's own
        // value, so the left side holds at least that row.
        const double theta = d.X().at(rows[r], f);
        std::vector<uint64_t> left, right;
        for (uint64_t row : rows) (d.X().at(row, f) <= theta ? left : right).push_back(row);
        // A rejected threshold has still used up its draw, so the record of draws stays aligned
        // with the search.
        if (left.size() < msl || right.size() < msl) continue;
        const double a = arm_difference(left, d.T(), d.Y());
        const double b = arm_difference(right, d.T(), d.Y());
        const double nl = static_cast<double>(left.size()), nr = static_cast<double>(right.size());
        // Squared difference of the two effects, weighted by the shares of rows on each side. With
        // a = 3, b = 1 and 2 against 6 rows it is 4 * 12 / 64 = 0.75. Results are compared for
        // exact equality, so even a reordering of these operations could break the tests.
        const double gain = (a - b) * (a - b) * (nl * nr) / ((nl + nr) * (nl + nr));
        // Strictly greater: among equal gains the threshold drawn first stays. A gain of zero
        // still beats the starting value, which is negative.
        if (gain > best.gain) {
            best.gain = gain;
            best.threshold = theta;
            best.has = true;
        }
    }
    return best;
}

}  // namespace

TEST(SplitSearch, MatchesTheDefinitionBitForBit) {
    for (uint64_t seed = 0; seed < 400; ++seed) {
        const uint64_t n = 1 + seed % 60;
        // Between 1 and 7 distinct values per column; a seed divisible by 7 gives a single value
        // and so a constant column with nothing to split.
        Data d = fixture_data(n, 3, seed, 1 + static_cast<int>(seed % 7));
        std::vector<uint64_t> rows;
        // Drops about every third row, so that positions in the list differ from row numbers and
        // mixing up the two shows. Seed 0 keeps rows 1, 2, 4, 5 and so on; with n = 1 that leaves
        // no rows, hence the skip below.
        for (uint64_t i = 0; i < n; ++i)
            if ((i * 7 + seed) % 3 != 0) rows.push_back(i);
        if (rows.empty()) continue;
        const uint64_t msl = 1 + seed % 6;
        RecordingRng rng(seed);
        SplitCandidate got = best_split_for_feature(rows, seed % 3, d.X(), d.T(), d.Y(), msl, rng);
        // One threshold draw per row, capped at 10. Draws may repeat, since each is taken
        // independently.
        EXPECT_EQ(rng.drawn.size(), std::min<size_t>(rows.size(), 10));
        SplitCandidate want = reference_search(rows, seed % 3, d, msl, rng.drawn);
        ASSERT_EQ(got.has_split(), want.has_split()) << seed;
        EXPECT_EQ(got.gain, want.gain) << seed;
        if (want.has_split()) {
            EXPECT_EQ(got.threshold, want.threshold) << seed;
        }
    }
}

TEST(SplitSearch, ConstantColumnAndMinimumLeafReject) {
    Data d{std::vector<double>(30, 4.0), std::vector<double>(30, 1.0), std::vector<double>(30, 1.0), 30, 1};
    // Even rows become controls and odd rows stay treated, so both arms are present and the
    // rejection can only come from the constant column: every row is at most 4.0, all go left and
    // the right side is empty.
    for (int i = 0; i < 30; i += 2) d.t[i] = 0.0;
    std::vector<uint64_t> rows(30);
    for (uint64_t i = 0; i < 30; ++i) rows[i] = i;
    RecordingRng rng(1);
    SplitCandidate c = best_split_for_feature(rows, 0, d.X(), d.T(), d.Y(), 5, rng);
    EXPECT_FALSE(c.has_split());
    EXPECT_EQ(c.gain, -1.0);
    // Values 0..9: only thresholds leaving 5 rows on each side are admissible.
    Data e{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, std::vector<double>(10, 1.0), std::vector<double>(10, 2.0), 10, 1};
    std::vector<uint64_t> ten(10);
    for (uint64_t i = 0; i < 10; ++i) ten[i] = i;
    for (uint64_t seed = 0; seed < 50; ++seed) {
        RecordingRng r(seed);
        SplitCandidate s = best_split_for_feature(ten, 0, e.X(), e.T(), e.Y(), 5, r);
        // Row i holds the value i, so drawing v means the threshold v, with v + 1 rows on the left
        // and 9 - v on the right. Both reach 5 only for v = 4, so a split must appear exactly when
        // 4 was among the draws.
        bool drew_middle = false;
        for (uint64_t v : r.drawn) drew_middle |= v == 4;
        EXPECT_EQ(s.has_split(), drew_middle);
        if (drew_middle) {
            EXPECT_EQ(s.threshold, 4.0);  // rows equal to the threshold go left
            EXPECT_EQ(s.gain, 0.0);       // a gain of zero still splits
        }
    }
}

TEST(Combine, LaterEqualGainsWin) {
    // Builds a candidate by hand; a negative gain stands for a column in which no split was found.
    auto c = [](double gain, uint64_t f) {
        SplitCandidate s;
        s.gain = gain;
        s.feature = f;
        s.has = gain >= 0;
        return s;
    };
    // Between columns a tie goes to the later candidate, the reverse of the rule between
    // thresholds within one column.
    EXPECT_EQ(combine_candidates({c(0.5, 1), c(0.5, 2)}).feature, 2u);
    EXPECT_EQ(combine_candidates({c(0.7, 1), c(0.5, 2)}).feature, 1u);
    // A zero gain is a real split and must win over a column that found none.
    EXPECT_EQ(combine_candidates({c(-1, 1), c(0.0, 2)}).feature, 2u);
    EXPECT_EQ(combine_candidates({c(0.3, 1), c(-1, 2)}).feature, 1u);
    EXPECT_FALSE(combine_candidates({c(-1, 1), c(-1, 2)}).has_split());
    EXPECT_FALSE(combine_candidates({}).has_split());
}

TEST(Tree, FewRowsGiveOneLeaf) {
    CausalForest cfg;
    for (uint64_t n : {1u, 5u, 19u}) {
        Data d = fixture_data(n, 2, n, 100);
        RecordingRng rng(n);
        CausalTree tree = build_tree(cfg, d.X(), d.T(), d.Y(), &rng);
        ASSERT_EQ(tree.nodes.size(), 1u);
        EXPECT_TRUE(tree.nodes[0].is_leaf);
        // Half the rows, rounded down, choose splits and the rest estimate effects; a leaf counts
        // only the latter. With n = 19 that is 9 and 10, with n = 1 it is 0 and 1.
        EXPECT_EQ(tree.nodes[0].n_samples, n - n / 2);
        EXPECT_EQ(tree.split_gains, std::vector<double>(2, 0.0));
        // A single row cannot fill both arms, and the effect is then expected to be zero.
        if (n == 1) {
            EXPECT_EQ(tree.nodes[0].effect, 0.0);
        }
    }
}

TEST(Tree, TheRootSplitGainIsAddedToItsFeature) {
    CausalForest cfg;
    cfg.max_depth = 1;  // only the root may split
    for (uint64_t seed = 0; seed < 30; ++seed) {
        Data d = fixture_data(60 + seed, 1, seed, 1 + static_cast<int>(seed % 9));
        RecordingRng rng(seed);
        CausalTree tree = build_tree(cfg, d.X(), d.T(), d.Y(), &rng);
        // Replay the row shuffle, then the root's threshold draws.
        std::vector<uint64_t> rows(d.n);
        for (uint64_t i = 0; i < d.n; ++i) rows[i] = i;
        size_t k = 0;
        // The shuffle runs from the back and takes d.n - 1 draws. Each recorded index was already
        // reduced below its i, so it can be applied as it stands.
        for (size_t i = d.n; i > 1; --i) std::swap(rows[i - 1], rows[rng.drawn[k++]]);
        std::vector<uint64_t> split(rows.begin(), rows.begin() + d.n / 2);
        // With one column there is no feature order to draw, and at this depth limit the children
        // do not search. What remains of the record is the root's threshold draws alone.
        std::vector<uint64_t> draws(rng.drawn.begin() + k, rng.drawn.end());
        SplitCandidate want = reference_search(split, 0, d, cfg.min_samples_leaf, draws);
        if (want.has_split()) {
            ASSERT_EQ(tree.nodes.size(), 3u);
            EXPECT_EQ(tree.split_gains[0], 0.0 + want.gain) << seed;
            EXPECT_EQ(tree.nodes[0].threshold, want.threshold);
        } else {
            EXPECT_EQ(tree.nodes.size(), 1u);
            EXPECT_EQ(tree.split_gains[0], 0.0);
        }
    }
}

TEST(Tree, ShapeInvariants) {
    CausalForest cfg;
    for (uint64_t seed = 0; seed < 20; ++seed) {
        Data d = fixture_data(500 + seed * 37, 1 + seed % 9, seed, 1 + static_cast<int>(seed % 50));
        RecordingRng rng(seed);
        CausalTree tree = build_tree(cfg, d.X(), d.T(), d.Y(), &rng);
        std::vector<double> used(d.p, 0.0);
        // Walk with depths; every split feature is below p, depth at most 5.
        std::vector<std::pair<uint32_t, uint64_t>> stack = {{0, 0}};
        uint64_t samples = 0;
        while (!stack.empty()) {
            // The pair is copied out, so popping the stack next does not invalidate it.
            auto [at, depth] = stack.back();
            stack.pop_back();
            const TreeNode& nd = tree.nodes[at];
            if (nd.is_leaf) {
                samples += nd.n_samples;
                continue;
            }
            ASSERT_LT(nd.feature, d.p);
            // Checked on inner nodes only: a split at depth 4 is the deepest allowed, which puts
            // leaves at depth 5 at most.
            ASSERT_LT(depth, 5u);
            used[nd.feature] = 1;
            stack.push_back({nd.right, depth + 1});
            stack.push_back({nd.left, depth + 1});
        }
        EXPECT_EQ(samples, d.n - d.n / 2);  // every estimation row reaches one leaf
        for (uint64_t j = 0; j < d.p; ++j) {
            EXPECT_GE(tree.split_gains[j], 0.0);
            // Only this direction can be tested. A feature that was used may also total zero,
            // because a split with zero gain is accepted.
            if (!used[j]) {
                EXPECT_EQ(tree.split_gains[j], 0.0);
            }
        }
    }
}

namespace {

// A tree built as defined, one list per node and nothing gathered or reused:
// shuffle the rows, split half, then at each node shuffle the features and
// search the first floor(sqrt(p)) of them in order, the last of equal gains
// winning, and partition both halves stably.
struct ReferenceTree {
    // These are references: the configuration, data and generator must outlive the builder, and
    // building advances the caller's generator.
    const CausalForest& cfg;
    const Data& d;
    Rng& rng;
    CausalTree tree;

    // Builds the subtree for split rows s and estimation rows e and returns its index. The slot is
    // taken before recursing, so a parent comes before its children and the whole left subtree
    // before the right one. The root is 0 and its left child 1. Node numbers are compared later,
    // so this order matters.
    uint32_t node(const std::vector<uint64_t>& s, const std::vector<uint64_t>& e, uint64_t depth) {
        const uint32_t at = static_cast<uint32_t>(tree.nodes.size());
        tree.nodes.emplace_back();
        const uint64_t msl = cfg.min_samples_leaf;
        SplitCandidate best;
        // A node may split only above the depth limit, with enough split rows for two minimum
        // leaves and enough estimation rows for one. When this fails nothing is drawn from the
        // generator.
        if (depth < cfg.max_depth && s.size() >= 2 * msl && e.size() >= msl) {
            // The list starts in natural order at each node; carrying over the parent's order
            // would give different candidates from the same draws.
            std::vector<uint64_t> features(d.p);
            for (uint64_t j = 0; j < d.p; ++j) features[j] = j;
            shuffle(features);
            const size_t m = static_cast<size_t>(std::sqrt(static_cast<double>(d.p)));
            for (size_t c = 0; c < m; ++c) {
                std::vector<uint64_t> draws;
                // The draws for one column are all taken before the next column's, in the order
                // the columns are searched.
                for (size_t k = 0; k < std::min<size_t>(s.size(), 10); ++k) draws.push_back(rng.below(s.size()));
                SplitCandidate found = reference_search(s, features[c], d, msl, draws);
                // Written as a negation so that an equal gain replaces the best so far and the
                // last column wins.
                if (!(best.gain > found.gain)) best = found;
            }
        }
        if (!best.has_split()) {
            TreeNode& leaf = tree.nodes[at];
            // The effect comes from the estimation rows only, which had no say in choosing the
            // thresholds. The leaf flag is not set here: a new node counts as a leaf until the
            // split path below clears it.
            leaf.effect = arm_difference(e, d.T(), d.Y());
            leaf.n_samples = e.size();
            return at;
        }
        tree.split_gains[best.feature] += best.gain;
        // Keeps list order on both sides, because floating-point sums depend on the order of the
        // rows. A NaN fails the comparison and goes right.
        auto split = [&](const std::vector<uint64_t>& rows, bool left) {
            std::vector<uint64_t> out;
            for (uint64_t r : rows)
                if ((d.X().at(r, best.feature) <= best.threshold) == left) out.push_back(r);
            return out;
        };
        // Left must be finished before right starts, since both draw from the same generator.
        const uint32_t left = node(split(s, true), split(e, true), depth + 1);
        const uint32_t right = node(split(s, false), split(e, false), depth + 1);
        // The reference is taken only after the recursion: adding nodes can reallocate the vector
        // and would leave an earlier one dangling.
        TreeNode& nd = tree.nodes[at];
        nd.is_leaf = false;
        nd.feature = best.feature;
        nd.threshold = best.threshold;
        nd.left = left;
        nd.right = right;
        return at;
    }

    void shuffle(std::vector<uint64_t>& v) {
        for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng.below(i)]);
    }

    // Good for one call per object, as the finished tree is moved out of the member.
    CausalTree build() {
        tree.split_gains.assign(d.p, 0.0);
        std::vector<uint64_t> rows(d.n);
        for (uint64_t i = 0; i < d.n; ++i) rows[i] = i;
        shuffle(rows);
        const auto half = rows.begin() + static_cast<std::ptrdiff_t>(d.n / 2);
        node(std::vector<uint64_t>(rows.begin(), half), std::vector<uint64_t>(half, rows.end()), 0);
        return std::move(tree);
    }
};

}  // namespace

// Wide data searches its candidates in several passes over a reused block,
// keeping the best column so far aside; the whole tree must not notice.
TEST(Tree, WideDataMatchesTheReferenceBuildBitForBit) {
    CausalForest cfg;
    // Square roots rounded down give 5, 5, 6, 7 and 8 candidate columns; 30 is the width that is
    // not a perfect square.
    const uint64_t widths[] = {25, 30, 36, 49, 64};
    for (uint64_t seed = 0; seed < 15; ++seed) {
        const uint64_t p = widths[seed % 5];
        Data d = fixture_data(300 + 61 * seed, p, seed, 2 + static_cast<int>(seed % 40));
        // Equal seeds but separate engines, so each build's draws can be recorded and compared.
        // Equal records show that both made the same choices in the same order.
        RecordingRng built_rng(seed), reference_rng(seed);
        CausalTree got = build_tree(cfg, d.X(), d.T(), d.Y(), &built_rng);
        CausalTree want = ReferenceTree{cfg, d, reference_rng, {}}.build();
        EXPECT_EQ(built_rng.drawn, reference_rng.drawn) << seed;
        EXPECT_EQ(got.split_gains, want.split_gains) << seed;
        ASSERT_EQ(got.nodes.size(), want.nodes.size()) << seed;
        for (size_t k = 0; k < want.nodes.size(); ++k) {
            const TreeNode &a = got.nodes[k], &b = want.nodes[k];
            EXPECT_EQ(a.is_leaf, b.is_leaf) << seed << " node " << k;
            EXPECT_EQ(a.feature, b.feature) << seed << " node " << k;
            EXPECT_EQ(a.threshold, b.threshold) << seed << " node " << k;
            EXPECT_EQ(a.left, b.left) << seed << " node " << k;
            EXPECT_EQ(a.right, b.right) << seed << " node " << k;
            EXPECT_EQ(a.effect, b.effect) << seed << " node " << k;
            EXPECT_EQ(a.n_samples, b.n_samples) << seed << " node " << k;
        }
    }
}

namespace {
CausalForest hand_forest() {
    CausalForest f;
    f.n_features = 2;
    CausalTree a;
    a.split_gains = {2.0, 6.0};
    // The root sends feature 0 up to 0.5 to node 1 with effect 1.0 and the rest to node 2 with
    // effect 3.0. The other tree is a lone leaf of 0.5.
    a.nodes = {TreeNode{false, 0, 0.5, 1, 2, 0, 0}, TreeNode{true, 0, 0, 0, 0, 1.0, 3},
               TreeNode{true, 0, 0, 0, 0, 3.0, 3}};
    CausalTree b;
    b.split_gains = {0.0, 0.0};
    b.nodes = {TreeNode{true, 0, 0, 0, 0, 0.5, 6}};
    f.trees = {a, b};
    return f;
}
}  // namespace

TEST(Predict, RoutingIntervalsAndImportance) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> rows = {0.5, 9, 0.6, 9, nan, 9, -inf, 9, inf, 9};
    FeatureMatrix x{rows.data(), 5, 2, 2, 1};
    Result<EffectEstimate> r = predict(hand_forest(), x);
    ASSERT_TRUE(r.ok());
    // A prediction is the mean over both trees: (1.0 + 0.5) / 2 = 0.75 on the left and (3.0 + 0.5)
    // / 2 = 1.75 on the right. A value equal to the threshold goes left, and NaN goes right.
    const std::vector<double> want = {0.75, 1.75, 1.75, 0.75, 1.75};
    EXPECT_EQ(r.value().predictions, want);
    EXPECT_EQ(r.value().mean_effect, (0.75 + 1.75 + 1.75 + 0.75 + 1.75) / 5);
    EXPECT_EQ(r.value().confidence_intervals[0], std::make_pair(0.75 + (-0.1), 0.75 + 0.1));
    // Gains are summed over the trees to 2 and 6 and divided by their total of 8.
    EXPECT_EQ(r.value().feature_importance, (std::vector<double>{0.25, 0.75}));

    CausalForest zero = hand_forest();
    // With no gain anywhere the total is zero, and the shares must come out as zeros instead of
    // the NaN of 0 / 0.
    zero.trees[0].split_gains = {0.0, 0.0};
    EXPECT_EQ(predict(zero, x).value().feature_importance, (std::vector<double>{0.0, 0.0}));

    FeatureMatrix none{rows.data(), 2, 0, 0, 1};
    Result<EffectEstimate> missing = predict(hand_forest(), none);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().debug(), "FeatureOutOfBounds(0)");
    EXPECT_EQ(predict(hand_forest(), FeatureMatrix{rows.data(), 0, 2, 2, 1}).error().kind(), ErrorKind::EmptyData);
    EXPECT_EQ(predict(CausalForest{}, x).error().kind(), ErrorKind::ModelNotFitted);
}

TEST(Fit, ChecksInOrderAndLeavesTreesOnFailure) {
    Data d = fixture_data(50, 2, 3, 10);
    CausalForest f;
    ASSERT_FALSE(fit(f, d.X(), d.T(), d.Y()).has_value());
    EXPECT_EQ(f.trees.size(), 10u);
    EXPECT_EQ(f.n_features, 2u);
    auto before = f.trees.size();
    // Both inputs are now bad at once, so the first error returned shows which check runs first:
    // the feature matrix, then the treatment once the feature is repaired.
    d.t[3] = 0.5;
    d.x[7] = std::nan("");
    EXPECT_EQ(fit(f, d.X(), d.T(), d.Y())->kind(), ErrorKind::InvalidData);
    d.x[7] = 1.0;
    EXPECT_EQ(fit(f, d.X(), d.T(), d.Y())->message(),
              "Invalid treatment: treatment values must be binary (0 or 1), found 0.5");
    d.t[3] = 1.0;
    VectorView short_t{d.t.data(), 10, 1};
    EXPECT_EQ(fit(f, d.X(), short_t, d.Y())->kind(), ErrorKind::LengthMismatch);
    // The three failed calls must leave the earlier fit in place.
    EXPECT_EQ(f.trees.size(), before);
    CausalForest copy = f;  // deep copy
    EXPECT_EQ(copy.trees[0].nodes.size(), f.trees[0].nodes.size());
}

TEST(Placebo, VerdictRules) {
    // Only magnitudes count: -0.5 is judged and printed as 0.5000.
    PlaceboVerdict a = placebo_verdict(0.05, -0.5, 5);
    EXPECT_TRUE(a.is_robust);
    EXPECT_EQ(a.message,
              "Causal structure looks robust. Placebo effect (0.0500) is significantly lower than estimated "
              "effect (0.5000). Verified using 5 folds.");
    PlaceboVerdict b = placebo_verdict(-0.1, 0.5, 5);
    EXPECT_FALSE(b.is_robust);
    EXPECT_EQ(b.message,
              "Warning: Causal structure may NOT be robust. Placebo effect (0.1000) is too high compared to "
              "estimated effect (0.5000).");
    // With an effect of zero an absolute limit decides: 0.0499 passes and 0.05 does not, whatever
    // its sign.
    EXPECT_TRUE(placebo_verdict(0.0499, 0.0, 0).is_robust);
    EXPECT_FALSE(placebo_verdict(-0.05, 0.0, 0).is_robust);
    // A NaN effect does not spoil a small placebo value, but a NaN placebo value fails.
    EXPECT_TRUE(placebo_verdict(0.01, std::nan(""), 0).is_robust);
    EXPECT_FALSE(placebo_verdict(std::nan(""), 1.0, 0).is_robust);
    EXPECT_NE(placebo_verdict(0.0, 1.0, 10).message.find("Verified using 10 folds."), std::string::npos);
}

TEST(Summary, WorkedExample) {
    const std::string want =
        "+----------------------------+----------------+\n"
        "| Metric                     | Value          |\n"
        "+----------------------------+----------------+\n"
        "| Average Treatment Effect   |         0.1235 |\n"
        "| Number of Observations     |            250 |\n"
        "+----------------------------+----------------+\n"
        "\n[Feature Importance]\n"
        "age                 : 0.6123\n"
        "income              : 0.3877\n"
        "Feature 2           : 0.0000\n"
        "\n[Interpretation]\n"
        "The treatment has a POSITIVE average effect of 0.1235.\n";
    // Three importances with two names: the last row falls back to its zero-based index, giving
    // "Feature 2". The effect 0.123456 is rounded to four decimals.
    EXPECT_EQ(render_summary(0.123456, 250, {0.6123, 0.3877, 0.0}, std::vector<std::string>{"age", "income"}), want);
}

TEST(Linear, FitAndPredict) {
    std::vector<double> t = {1, 0, 1, 0}, y = {3, 1, 5, 1};
    LinearEffectModel m;
    // The features may be empty here. The effect is the treated mean minus the control mean: (3 +
    // 5) / 2 - (1 + 1) / 2 = 3.
    ASSERT_FALSE(fit(m, FeatureMatrix{}, VectorView{t.data(), 4, 1}, VectorView{y.data(), 4, 1}).has_value());
    EXPECT_EQ(m.ate, 3.0);
    std::vector<double> x(8, 0.0);
    // No rows but four columns: the importances still get one zero per column, and the mean effect
    // comes from the model, not from averaging an empty list.
    EffectEstimate e = predict(m, FeatureMatrix{x.data(), 0, 4, 4, 1});
    EXPECT_TRUE(e.predictions.empty());
    EXPECT_EQ(e.feature_importance, std::vector<double>(4, 0.0));
    EXPECT_EQ(e.mean_effect, 3.0);
    EXPECT_EQ(fit(m, FeatureMatrix{}, VectorView{t.data(), 4, 1}, VectorView{y.data(), 3, 1})->kind(),
              ErrorKind::LengthMismatch);
}
