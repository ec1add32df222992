// The forest engine against direct computations: binning and threshold
// routing, histogram subtraction, the chosen split against brute force,
// thread-count determinism of chunked histograms, the byte form's versions
// and its loader, merging's refusals (what every kind must satisfy is in
// conformance_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>

#include "engine/binning.hpp"
#include "engine/histogram.hpp"
#include "engine/importances.hpp"
#include "engine/kinds/causal.hpp"
#include "engine/merge.hpp"
#include "engine/prediction.hpp"
#include "engine/serialization.hpp"
#include "engine/split_rules.hpp"
#include "engine/train.hpp"

using namespace orvanta;
using namespace orvanta::engine;

namespace {

struct Data {
    uint64_t n = 0, p = 0;
    std::vector<double> x, y, w, arm;
    TrainData view() const {
        return TrainData({x.data(), n, p, static_cast<int64_t>(p), 1},
                         {{"y", {y.data(), n, 1}}, {"w", {w.data(), n, 1}}, {"arm", {arm.data(), n, 1}}});
    }
};

// Features with `levels` distinct values (0: continuous), a heterogeneous effect.
Data make_data(uint64_t n, uint64_t p, uint64_t seed, int levels = 0) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> z(0.0, 1.0);
    Data d;
    d.n = n;
    d.p = p;
    d.x.resize(n * p);
    // With levels = 12 the values are the integers 0 to 11; with 0 they are uniform on [0, 1).
    for (double& v : d.x) v = levels ? std::floor(u(g) * levels) : u(g);
    for (uint64_t i = 0; i < n; ++i) {
        const double* xi = &d.x[i * p];
        // Feature 0 above its midpoint raises the treatment probability from 0.3 to 0.7. With 12
        // levels the midpoint is 6, so the values 7 to 11 count as high.
        const double t = u(g) < 0.3 + 0.4 * (xi[0] > (levels ? levels / 2.0 : 0.5)) ? 1.0 : 0.0;
        d.arm.push_back(t);
        d.w.push_back(t - 0.5);
        // The treatment effect is a step, 1 below the midpoint of feature 0 and 3 above it. The
        // last feature adds to the outcome in both arms.
        d.y.push_back(xi[p - 1] + t * (1.0 + 2.0 * (xi[0] > (levels ? levels / 2.0 : 0.5))) + z(g));
    }
    return d;
}

TrainParams params(Kind kind, uint32_t trees = 8) {
    TrainParams p;
    p.kind = kind;
    p.n_trees = trees;
    p.min_samples_leaf = 5;
    p.seed = 42;
    // Trees come in groups of two, so a test that changes n_trees must keep it even or also set
    // the group size to 1.
    p.ci_group_size = 2;
    p.oob = true;
    return p;
}

std::vector<double> column(const Data& d, uint64_t j) {
    std::vector<double> c(d.n);
    for (uint64_t i = 0; i < d.n; ++i) c[i] = d.x[i * d.p + j];
    return c;
}

}  // namespace

TEST(EngineBinning, EdgesAndThresholdRoutingAgree) {
    std::mt19937_64 g(7);
    std::normal_distribution<double> z(0.0, 1.0);
    // The level counts straddle the limit of 256 bins: few distinct values, about as many as there
    // are bins, and continuous data where bins must hold several values.
    for (int levels : {1, 3, 256, 257, 0}) {
        std::vector<double> values(5000);
        for (double& v : values) v = levels ? std::floor(std::abs(z(g)) * levels / 4.0) : z(g);
        const std::vector<double> edges = quantile_edges(values);
        // 255 edges separate 256 bins, which is as many as one byte can number.
        ASSERT_LE(edges.size(), 255u);
        // The search looks for a neighbour pair with left >= right, so finding none proves the
        // edges strictly increasing, without duplicates.
        EXPECT_TRUE(std::adjacent_find(edges.begin(), edges.end(), std::greater_equal<double>()) == edges.end());
        std::vector<double> distinct = values;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        // When the distinct values fit, each gets a bin of its own: 3 distinct values need 2
        // edges.
        if (distinct.size() <= 256) {
            EXPECT_EQ(edges.size(), distinct.size() - 1);
        }
        std::vector<double> probes = values;
        for (int k = 0; k < 2000; ++k) probes.push_back(z(g) * 3.0);
        // Each edge is probed together with the nearest doubles below and above it, where a wrong
        // choice between < and <= would show.
        for (double e : edges) probes.insert(probes.end(), {e, std::nextafter(e, -1e300), std::nextafter(e, 1e300)});
        for (double v : probes) {
            // Bins are closed on the right: bin b holds edges[b - 1] < v <= edges[b]. The first
            // bin has no lower bound and the last no upper one, hence the two exceptions in the
            // checks.
            const unsigned b = bin_of(edges, v);
            ASSERT_TRUE(b == 0 || v > edges[b - 1]);
            ASSERT_TRUE(b == edges.size() || v <= edges[b]);
            // The stored split "bin <= k" is the threshold edges[k].
            for (size_t k = 0; k < edges.size(); ++k) ASSERT_EQ(b <= k, v <= edges[k]);
        }
    }
}

// Large columns sort by radix: the edges are still the values at the ranks
// ceil((k + 1) n / 256) - 1 of the comparison sort, on mixed signs, both
// zeros, magnitudes far apart and heavy ties.
TEST(EngineBinning, EdgesOfLargeColumnsAreTheSortedValuesAtTheirRanks) {
    std::mt19937_64 g(5);
    std::normal_distribution<double> z(0.0, 1.0);
    // Sizes at the sorted runs' boundaries too (a column is sorted in four runs).
    for (size_t rows : {size_t{4096}, size_t{4099}, size_t{20011}})
        for (int shape = 0; shape < 4; ++shape) {
            std::vector<double> values(rows);
            for (double& v : values) {
                const double d = z(g);
                switch (shape) {
                    case 0:
                        v = d;
                        break;
                    case 1:
                        v = std::ldexp(d, static_cast<int>(g() % 600) - 300);
                        break;
                    case 2:
                        v = std::round(d * 2.0) * 0.5;
                        break;  // ties, and -0.0 beside 0.0
                    default:
                        v = d < -1.0 ? -0.0 : (d > 1.0 ? 1e300 : d * 1e-300);
                        break;
                }
            }
            std::vector<double> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            std::vector<double> expect;
            std::vector<double> distinct = sorted;
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            if (distinct.size() <= 256) {
                expect.assign(distinct.begin(), distinct.end() - 1);
            } else {
                const size_t n = sorted.size();
                for (size_t k = 0; k < 255; ++k) {
                    const double e = sorted[((k + 1) * n + 255) / 256 - 1];
                    if (e == sorted.back()) break;
                    if (expect.empty() || e != expect.back()) expect.push_back(e);
                }
            }
            const std::vector<double> edges = quantile_edges(values);
            ASSERT_EQ(edges.size(), expect.size()) << rows << " " << shape;
            for (size_t k = 0; k < edges.size(); ++k)
                EXPECT_EQ(edges[k], expect[k]) << rows << " " << shape << " " << k;
        }
}

// A column with NaN: its own code, at most 255 value bins, and edges that end
// with the largest value, so that "every value left" is a split like any other.
TEST(EngineBinning, NaNGetsItsOwnCodeAndEveryValueBinHasAThreshold) {
    std::mt19937_64 g(11);
    std::normal_distribution<double> z(0.0, 1.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int levels : {3, 255, 256, 0}) {
        const uint64_t n = 3000;
        std::vector<double> x(n * 2);
        for (uint64_t i = 0; i < n; ++i) {
            // A quarter of the rows lack a value in column 0, spread evenly through the data.
            x[2 * i] = i % 4 == 1 ? nan : (levels ? std::floor(std::abs(z(g)) * levels / 4.0) : z(g));
            x[2 * i + 1] = nan;  // a column all NaN
        }
        const BinnedMatrix b = bin_features(FeatureMatrix{x.data(), n, 2, 2, 1}, 1, nullptr);
        ASSERT_TRUE(b.has_missing[0] && b.has_missing[1]);
        EXPECT_TRUE(b.edges[1].empty());
        const std::vector<double>& e = b.edges[0];
        // Value codes stay below the number of edges, so this bound keeps them from colliding with
        // the code kept for NaN.
        ASSERT_LE(e.size(), size_t{kMissingBin});
        EXPECT_TRUE(std::adjacent_find(e.begin(), e.end(), std::greater_equal<double>()) == e.end());
        double top = -1e300;
        for (uint64_t i = 0; i < n; ++i)
            if (!std::isnan(x[2 * i])) top = std::max(top, x[2 * i]);
        // Without an edge at the top value, no threshold could send all values left and leave just
        // the NaN rows on the right.
        EXPECT_EQ(e.back(), top);
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t c = b.row(i)[0];
            EXPECT_EQ(b.row(i)[1], kMissingBin);
            if (std::isnan(x[2 * i])) {
                ASSERT_EQ(c, kMissingBin);
                continue;
            }
            ASSERT_LT(c, e.size());  // every value's bin has its threshold
            // Comparing codes must give the same side as comparing raw values, for each possible
            // cut, since training routes by code and a stored threshold is compared with raw
            // values.
            for (size_t k = 0; k < e.size(); ++k) ASSERT_EQ(c <= k, x[2 * i] <= e[k]);
        }
    }
}

TEST(EngineHistogram, SubtractionEqualsDirectCount) {
    const Data d = make_data(3000, 4, 1, 0);
    const BinnedMatrix bins = bin_features(d.view().x, 1, nullptr);
    RowSource src;
    src.data[kY] = d.y.data();
    src.data[kW] = d.w.data();
    src.data[kArm] = d.arm.data();
    src.stride[kY] = src.stride[kW] = src.stride[kArm] = 1;
    std::vector<uint32_t> all(d.n), part, rest;
    for (uint32_t i = 0; i < d.n; ++i) {
        all[i] = i;
        (i % 3 == 0 ? part : rest).push_back(i);
    }
    Histogram<CausalKind::Stat> parent(4), child(4), direct(4);
    parent.accumulate(bins, src, all.data(), all.size(), nullptr, 0);
    child.accumulate(bins, src, part.data(), part.size(), nullptr, 0);
    direct.accumulate(bins, src, rest.data(), rest.size(), nullptr, 0);
    parent.subtract(child);
    EXPECT_EQ(parent.occupied, direct.occupied);
    for (size_t b = 0; b < parent.bins.size(); ++b) {
        const CausalKind::Stat &s = parent.bins[b], &t = direct.bins[b];
        ASSERT_EQ(s.n, t.n);
        ASSERT_EQ(s.treated, t.treated);
        ASSERT_EQ(s.sn, t.sn);
        for (uint32_t k = 0; k < 4; ++k) ASSERT_NEAR(s.v[k], t.v[k], 1e-9);
    }
    parent.clear();
    EXPECT_TRUE(std::all_of(parent.bins.begin(), parent.bins.end(),
                            [](const CausalKind::Stat& s) { return s.n == 0 && s.v[1] == 0.0; }));
}

namespace {

// The best root split by brute force on the raw rows: every feature, every
// cut between distinct values, children's gains recomputed from the rows.
struct Brute {
    double gain = 0.0;
    uint64_t feature = 0;
    double threshold = 0.0;
};

Brute brute_force_root(const Data& d, Kind kind, uint32_t min_leaf) {
    const double n = static_cast<double>(d.n);
    double wb = 0, yb = 0, ww = 0, wy = 0;
    for (uint64_t i = 0; i < d.n; ++i) {
        wb += d.w[i] / n;
        yb += d.y[i] / n;
    }
    for (uint64_t i = 0; i < d.n; ++i) {
        ww += (d.w[i] - wb) * (d.w[i] - wb) / n;
        wy += (d.w[i] - wb) * (d.y[i] - yb) / n;
    }
    std::vector<double> target(d.n);
    for (uint64_t i = 0; i < d.n; ++i)
        target[i] = kind == Kind::Regression ? d.y[i] : (d.w[i] - wb) * (d.y[i] - yb - (d.w[i] - wb) * wy / ww) / ww;
    const uint32_t min_child = std::max<uint32_t>(min_leaf, static_cast<uint32_t>(std::ceil(0.05 * n)));
    const uint32_t min_arm = min_leaf;
    Brute best;
    best.gain = -1;
    for (uint64_t j = 0; j < d.p; ++j) {
        std::vector<double> cuts = column(d, j);
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (size_t c = 0; c + 1 < cuts.size(); ++c) {
            double sl = 0, sr = 0;
            uint32_t nl = 0, nr = 0, tl = 0, tr = 0;
            for (uint64_t i = 0; i < d.n; ++i) {
                const bool left = d.x[i * d.p + j] <= cuts[c];
                (left ? sl : sr) += target[i];
                (left ? nl : nr) += 1;
                (left ? tl : tr) += d.arm[i] != 0.0;
            }
            if (nl < min_child || nr < min_child) continue;
            if (kind == Kind::Causal && (tl < min_arm || nl - tl < min_arm || tr < min_arm || nr - tr < min_arm))
                continue;
            const double gain = sl * sl / nl + sr * sr / nr;
            if (gain > best.gain * (1 + 1e-12) + 1e-300) best = {gain, j, cuts[c]};
        }
    }
    return best;
}

}  // namespace

TEST(EngineSplit, RootSplitMatchesBruteForce) {
    // 100 rows take the small-node path, 1000 the histogram path.
    for (uint64_t n : {100, 1000})
        for (Kind kind : {Kind::Regression, Kind::Causal})
            for (uint64_t seed : {1, 2, 3}) {
                // Twelve levels give each distinct value its own bin, so the engine can consider
                // the same cuts as brute force and the thresholds can be compared exactly.
                const Data d = make_data(n, 3, seed, 12);
                TrainParams p = params(kind, 1);
                p.ci_group_size = 1;
                // The full sample, no honest division and a depth of one make the root see exactly
                // the rows that brute force sums over.
                p.sample_fraction = 1.0;
                p.honest = false;
                p.max_depth = 1;
                p.oob = false;
                const Forest f = train(d.view(), p, nullptr, nullptr);
                const Brute b = brute_force_root(d, kind, p.min_samples_leaf);
                const Node& root = f.trees[0].nodes[0];
                // This must hold before the cast below, where a negative index would become a huge
                // unsigned number.
                ASSERT_GE(root.feature, 0) << n << " " << seed;
                EXPECT_EQ(static_cast<uint64_t>(root.feature), b.feature) << n << " " << seed;
                EXPECT_EQ(root.threshold, b.threshold) << n << " " << seed;
            }
}

// Every kind's forest at a few hundred rows is checked in conformance_test.cpp;
// here 140,000 rows make the root histogram a chunked, nested task.
TEST(EngineForest, BitIdenticalForAnyThreadCountWithChunkedHistograms) {
    const Data d = make_data(140000, 2, 3);
    TrainParams p = params(Kind::Causal, 2);
    p.sample_fraction = 1.0;
    p.ci_group_size = 1;
    p.honest = false;
    std::vector<std::string> bytes;
    std::vector<std::vector<double>> oobs, preds, vars;
    for (uint32_t threads : {1u, 2u, 0u}) {
        p.n_threads = threads;
        std::vector<double> oob, est, var;
        const Forest f = train(d.view(), p, nullptr, &oob);
        predict(f, d.view().x, threads, nullptr, est, &var);
        bytes.push_back(to_bytes(f));
        oobs.push_back(oob);
        preds.push_back(est);
        vars.push_back(var);
    }
    for (size_t k = 1; k < bytes.size(); ++k) {
        EXPECT_EQ(bytes[k], bytes[0]);
        EXPECT_EQ(0, std::memcmp(oobs[k].data(), oobs[0].data(), oobs[0].size() * 8));
        EXPECT_EQ(0, std::memcmp(preds[k].data(), preds[0].data(), preds[0].size() * 8));
        EXPECT_EQ(0, std::memcmp(vars[k].data(), vars[0].data(), vars[0].size() * 8));
    }
}

// The byte form of the earlier versions (1: no NaN routes, 2: with them),
// written here from the layout they documented.
std::string wide_bytes(const Forest& f, uint32_t version) {
    std::string out("ORVF", 4);
    const auto put = [&out](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(version);
    put(static_cast<uint32_t>(f.kind));
    put(f.n_features);
    put(f.group_size);
    put(static_cast<uint32_t>(f.trees.size()));
    for (const Tree& t : f.trees) {
        put(static_cast<uint32_t>(t.nodes.size()));
        put(static_cast<uint32_t>(t.leaf_count.size()));
        for (const Node& n : t.nodes) put(n.feature);
        for (const Node& n : t.nodes) put(n.threshold);
        for (const Node& n : t.nodes) put(n.left);
        for (const Node& n : t.nodes) put(n.right());
        if (version == 2)
            for (size_t i = 0; i < t.nodes.size(); ++i) put(t.missing.empty() ? uint8_t{kMissingUnseen} : t.missing[i]);
        for (uint32_t c : t.leaf_count) put(c);
        for (double v : t.leaf_stats) put(v);
    }
    return out;
}

TEST(EngineSerialization, EarlierVersionsLoadAsTheSameForest) {
    Data d = make_data(400, 3, 9);
    for (uint64_t i = 0; i < d.n; i += 4) d.x[i * d.p + 1] = std::numeric_limits<double>::quiet_NaN();
    for (bool gaps : {false, true}) {
        TrainParams p = params(Kind::Causal, 4);
        p.allow_missing = gaps;
        Data use = d;
        if (!gaps)
            for (double& v : use.x) v = std::isnan(v) ? 0.5 : v;
        const Forest f = train(use.view(), p, nullptr, nullptr);
        const std::string now = to_bytes(f);
        const std::string old = wide_bytes(f, gaps ? 2 : 1);
        // The compact form is what is written, and it is smaller.
        EXPECT_EQ(now[4], static_cast<char>(kFormatVersion));
        EXPECT_LT(now.size(), old.size() * 3 / 4);
        const Forest g = from_bytes(reinterpret_cast<const uint8_t*>(old.data()), old.size());
        EXPECT_EQ(to_bytes(g), now);
        std::vector<double> a, b;
        predict(f, use.view().x, 1, nullptr, a, nullptr, nullptr, gaps);
        predict(g, use.view().x, 1, nullptr, b, nullptr, nullptr, gaps);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 8));
    }
}

// Past 2^15 features, 2^16 nodes and leaf counts of 2^16 the byte form
// takes the wide integers; the tree comes back the same.
TEST(EngineSerialization, WideIntegersRoundTrip) {
    Forest f;
    f.kind = Kind::Regression;
    f.n_features = 40000;
    f.group_size = 1;
    Tree t;
    const uint32_t splits = 40000, nodes = 2 * splits + 1;
    t.nodes.resize(nodes);
    for (uint32_t i = 0; i < splits; ++i)
        t.nodes[i] = {0.25 * i, static_cast<int32_t>((7 * i) % f.n_features), 2 * i + 1};
    for (uint32_t i = splits; i < nodes; ++i) t.nodes[i] = {0.0, -1, i - splits};
    for (uint32_t l = 0; l <= splits; ++l) {
        t.leaf_count.push_back(70000 + l);
        t.leaf_stats.push_back(0.5 * l);
    }
    f.trees.push_back(t);
    const std::string bytes = to_bytes(f);
    // Header and flag, tree header, i32 features and u32 indices, thresholds,
    // the width byte, u32 counts and the statistics.
    EXPECT_EQ(bytes.size(), 25u + 8 + nodes * 8u + splits * 8u + 1 + (splits + 1) * 12u);
    const Forest g = from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(to_bytes(g), bytes);
    ASSERT_EQ(g.trees[0].nodes.size(), nodes);
    EXPECT_EQ(g.trees[0].nodes[splits - 1].feature, static_cast<int32_t>((7 * (splits - 1)) % f.n_features));
    EXPECT_EQ(g.trees[0].leaf_count.back(), 70000 + splits);
}

// A tree that never split has no thresholds and no routes to store.
TEST(EngineSerialization, TreeOfOneLeafRoundTrips) {
    Forest f;
    f.kind = Kind::Regression;
    f.n_features = 3;
    Tree t;
    t.nodes.push_back({0.0, -1, 0});
    t.leaf_count.push_back(7);
    t.leaf_stats.push_back(1.5);
    f.trees.push_back(t);
    const std::string bytes = to_bytes(f);
    const Forest g = from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(to_bytes(g), bytes);
    ASSERT_EQ(g.trees[0].nodes.size(), 1u);
    EXPECT_EQ(g.trees[0].leaf_stats[0], 1.5);
}

// A forest fit with row weights stores its leaves' mean weights (version 4);
// one saved in version 3 had none and predicts as it did then: each tree's
// weighted leaf means averaged with equal weight. Flags a version does not
// know are refused.
TEST(EngineSerialization, LeafWeightsRoundTripAndVersion3LoadsWithoutThem) {
    const Data d = make_data(400, 3, 9);
    std::vector<double> weight(d.n);
    for (uint64_t i = 0; i < d.n; ++i) weight[i] = d.arm[i] > 0.0 ? 1.0 : 0.2;
    TrainData data = d.view();
    data.input(kWeight) = {weight.data(), d.n, 1};
    const Forest f = train(data, params(Kind::Causal, 4), nullptr, nullptr);
    for (const Tree& t : f.trees) ASSERT_EQ(t.leaf_weight.size(), t.leaf_count.size());
    const std::string bytes = to_bytes(f);
    EXPECT_EQ(bytes[24] & 2, 2);  // the flags after the header's six words
    const Forest back = from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(to_bytes(back), bytes);
    EXPECT_EQ(back.trees[1].leaf_weight, f.trees[1].leaf_weight);

    // What version 3 held of the same forest: the bytes without the weights.
    Forest alike = f;
    for (Tree& t : alike.trees) t.leaf_weight.clear();
    std::string v3 = to_bytes(alike);
    EXPECT_EQ(v3[24] & 2, 0);
    v3[4] = 3;
    const Forest old = from_bytes(reinterpret_cast<const uint8_t*>(v3.data()), v3.size());
    std::vector<double> a, b, c;
    predict(old, d.view().x, 1, nullptr, a, nullptr);
    predict(alike, d.view().x, 1, nullptr, b, nullptr);
    predict(f, d.view().x, 1, nullptr, c, nullptr);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 8));
    EXPECT_NE(0, std::memcmp(a.data(), c.data(), a.size() * 8));
    std::string flagged = bytes;
    flagged[4] = 3;
    EXPECT_THROW(from_bytes(reinterpret_cast<const uint8_t*>(flagged.data()), flagged.size()), InvalidInput);
    flagged = bytes;
    flagged[24] |= 4;
    EXPECT_THROW(from_bytes(reinterpret_cast<const uint8_t*>(flagged.data()), flagged.size()), InvalidInput);
}

// Leaf weights are in the caller's units, whatever train() divides the
// weights by: forests fit apart on rows of different largest weights (Dask's
// partitions) then weigh their trees alike when merged. Weights times a power
// of two (so that every scaled weight is the same) give the same trees with
// leaf weights times that power, and the same estimates, out-of-bag values
// and variances, also where the leaf weights' sum over trees would overflow
// or underflow.
TEST(EngineForest, LeafWeightsAreInTheCallersUnits) {
    const Data d = make_data(400, 3, 9);
    std::vector<double> weight(d.n);
    for (uint64_t i = 0; i < d.n; ++i) weight[i] = 0.25 * static_cast<double>(1 + i % 4);
    TrainData a = d.view();
    a.input(kWeight) = {weight.data(), d.n, 1};
    TrainParams p = params(Kind::Causal, 8);
    p.oob = true;
    std::vector<double> oob_a, oob_var_a, ea, va;
    const Forest fa = train(a, p, nullptr, &oob_a, &oob_var_a);
    predict(fa, d.view().x, 1, nullptr, ea, &va);
    for (double factor : {4.0, std::ldexp(1.0, 1022), std::ldexp(1.0, -1000)}) {
        SCOPED_TRACE(factor);
        std::vector<double> scaled(d.n);
        for (uint64_t i = 0; i < d.n; ++i) scaled[i] = factor * weight[i];
        TrainData b = d.view();
        b.input(kWeight) = {scaled.data(), d.n, 1};
        std::vector<double> oob_b, oob_var_b, eb, vb;
        const Forest fb = train(b, p, nullptr, &oob_b, &oob_var_b);
        for (size_t t = 0; t < fa.trees.size(); ++t) {
            ASSERT_EQ(fa.trees[t].leaf_stats, fb.trees[t].leaf_stats);
            ASSERT_EQ(fa.trees[t].leaf_weight.size(), fb.trees[t].leaf_weight.size());
            for (size_t l = 0; l < fa.trees[t].leaf_weight.size(); ++l)
                EXPECT_EQ(fb.trees[t].leaf_weight[l], factor * fa.trees[t].leaf_weight[l]);
        }
        predict(fb, d.view().x, 1, nullptr, eb, &vb);
        EXPECT_EQ(0, std::memcmp(ea.data(), eb.data(), ea.size() * 8));
        EXPECT_EQ(0, std::memcmp(va.data(), vb.data(), va.size() * 8));
        EXPECT_EQ(0, std::memcmp(oob_a.data(), oob_b.data(), oob_a.size() * 8));
        EXPECT_EQ(0, std::memcmp(oob_var_a.data(), oob_var_b.data(), oob_var_a.size() * 8));
    }
}

TEST(EngineSerialization, TruncatedAndFuzzedBytesAreRefusedOrLoadSafely) {
    const Data d = make_data(300, 3, 5);
    std::vector<double> weight(d.n);
    for (uint64_t i = 0; i < d.n; ++i) weight[i] = 0.25 * static_cast<double>(1 + i % 4);
    // Unweighted, and a weighted causal forest whose bytes hold leaf weights.
    for (int form = 0; form < 3; ++form) {
        TrainParams p = params(form == 0 ? Kind::Regression : Kind::Causal, 4);
        TrainData data = d.view();
        if (form == 2) data.input(kWeight) = {weight.data(), d.n, 1};
        const Forest f = train(data, p, nullptr, nullptr);
        const std::string bytes = to_bytes(f);
        const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
        // (That every kind's byte form round-trips is in conformance_test.cpp.)
        for (size_t len = 0; len < bytes.size(); ++len) EXPECT_THROW(from_bytes(raw, len), InvalidInput) << len;
        std::string longer = bytes + '\0';
        EXPECT_THROW(from_bytes(reinterpret_cast<const uint8_t*>(longer.data()), longer.size()), InvalidInput);
        std::mt19937_64 rng(11);
        for (int trial = 0; trial < 3000; ++trial) {
            std::string m = bytes;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < flips; ++k) m[rng() % m.size()] ^= static_cast<char>(1 + rng() % 255);
            try {
                const Forest h = from_bytes(reinterpret_cast<const uint8_t*>(m.data()), m.size());
                validate(h);
                std::vector<double> est;
                predict(h, d.view().x, 1, nullptr, est, nullptr);
            } catch (const InvalidInput&) {}
        }
    }
}

// That merging like forests gives one forest of their trees is checked for
// every kind in conformance_test.cpp; here, unlike forests are refused.
TEST(EngineForest, MergeRefusesUnlikeForests) {
    const Data d = make_data(400, 3, 9);
    const Forest a = train(d.view(), params(Kind::Causal, 4), nullptr, nullptr);
    TrainParams r = params(Kind::Regression, 4);
    const Forest reg = train(d.view(), r, nullptr, nullptr);
    EXPECT_THROW(merge({&a, &reg}), InvalidInput);
    r.kind = Kind::Causal;
    r.ci_group_size = 1;
    const Forest single = train(d.view(), r, nullptr, nullptr);
    EXPECT_THROW(merge({&a, &single}), InvalidInput);
}

TEST(EngineForest, ATreeDependsOnlyOnTheSeedAndItsIndex) {
    // Few candidate features per node: each node draws from a permutation
    // that a task's earlier trees must not have left behind.
    const Data d = make_data(600, 6, 12);
    TrainParams p = params(Kind::Causal, 6);
    // A group size of 1 allows the forests of a single tree trained below.
    p.ci_group_size = 1;
    p.mtry = 1;
    // One thread makes it likely that consecutive trees share working memory, which is where
    // leftovers from an earlier tree would show.
    p.n_threads = 1;
    const Forest whole = train(d.view(), p, nullptr, nullptr);
    std::vector<Forest> alone;
    for (uint64_t t = 0; t < 6; ++t) {
        p.first_tree = t;
        p.n_trees = 1;
        alone.push_back(train(d.view(), p, nullptr, nullptr));
    }
    // The pointers are collected after the vector is complete, because growing it would move the
    // forests and leave earlier pointers dangling.
    std::vector<const Forest*> parts;
    for (const Forest& f : alone) parts.push_back(&f);
    EXPECT_EQ(to_bytes(merge(parts)), to_bytes(whole));
}

TEST(EngineForest, ImportancesFollowSplitsAndSumToOne) {
    const Data d = make_data(2000, 4, 4);
    const Forest f = train(d.view(), params(Kind::Causal, 8), nullptr, nullptr);
    const std::vector<double> imp = feature_importances(f);
    double sum = 0;
    for (double v : imp) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // The effect varies with feature 0 only.
    EXPECT_EQ(std::max_element(imp.begin(), imp.end()) - imp.begin(), 0);
}

TEST(EngineForest, RejectsBadInputByName) {
    Data d = make_data(50, 2, 1);
    TrainParams p = params(Kind::Causal, 2);
    // Returns the error text, or "no error" when training succeeds, so a missing rejection fails
    // the search for the name instead of ending the test early.
    auto message = [&](const Data& data, const TrainParams& q) {
        try {
            train(data.view(), q, nullptr, nullptr);
        } catch (const InvalidInput& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    Data bad = d;
    // Index 7 is row 3, feature 1, as each row has two features.
    bad.x[7] = std::nan("");
    EXPECT_NE(message(bad, p).find("'X'"), std::string::npos);
    bad = d;
    bad.arm[3] = 0.5;
    EXPECT_NE(message(bad, p).find("'arm'"), std::string::npos);
    TrainParams q = p;
    // Three trees cannot be divided into groups of two.
    q.n_trees = 3;
    EXPECT_NE(message(d, q).find("'n_trees'"), std::string::npos);
    // Each case starts again from the valid parameters, so that one setting at a time is wrong and
    // the name in the message is unambiguous.
    q = p;
    q.sample_fraction = 0.0;
    EXPECT_NE(message(d, q).find("'sample_fraction'"), std::string::npos);
    q = p;
    // Three candidate features are more than the two that exist.
    q.mtry = 3;
    EXPECT_NE(message(d, q).find("'mtry'"), std::string::npos);
}

TEST(EngineVariance, PositivePartMeanLimits) {
    using orvanta::engine::positive_part_mean;
    // Well determined: unchanged. At zero: s sqrt(2/pi). One s below zero:
    // the truncated-normal mean. Far below zero: about s^2/|v|. No noise: clamp.
    EXPECT_NEAR(positive_part_mean(5.0, 0.01), 5.0, 1e-12);
    EXPECT_NEAR(positive_part_mean(0.0, 1.0), std::sqrt(2.0 / std::numbers::pi), 1e-15);
    // The mean of a normal around -1 with unit deviation, given that it is positive: -1 plus the
    // density at 1 over the upper tail probability 0.1587, about 0.525.
    EXPECT_NEAR(positive_part_mean(-1.0, 1.0),
                -1.0 + std::exp(-0.5) / std::sqrt(2.0 * std::numbers::pi) / 0.15865525393145707, 1e-12);
    EXPECT_NEAR(positive_part_mean(-100.0, 1.0), 0.01, 1e-5);
    EXPECT_EQ(positive_part_mean(2.0, 0.0), 2.0);
    EXPECT_EQ(positive_part_mean(-2.0, 0.0), 0.0);
    // This far out both the density and the tail probability underflow to zero, so their plain
    // quotient would be NaN; the result has to stay positive all the same.
    EXPECT_GT(positive_part_mean(-1e6, 1.0), 0.0);
}

TEST(EngineForest, ProgressCountsEveryStageAndChangesNothing) {
    const Data d = make_data(3000, 4, 21);
    const TrainParams p = params(Kind::Causal, 8);
    std::vector<double> plain_oob, plain_var, oob, var;
    const Forest plain = train(d.view(), p, nullptr, &plain_oob, &plain_var);
    ProgressCounter counter;
    struct Seen {
        Stage stage;
        uint64_t done, total;
    };
    std::vector<Seen> seen;
    const WaitHook hook = [&] { seen.push_back({counter.stage(), counter.done(), counter.total()}); };
    const Forest counted = train(d.view(), p, hook, &oob, &var, &counter);
    EXPECT_EQ(to_bytes(counted), to_bytes(plain));
    EXPECT_EQ(0, std::memcmp(oob.data(), plain_oob.data(), oob.size() * 8));
    EXPECT_EQ(0, std::memcmp(var.data(), plain_var.data(), var.size() * 8));
    // Out of bag, each of the 8 trees walks the 3000 rows as 3 blocks of up to
    // 1024 for the estimates and again for the variances: 24 + 24 steps.
    const uint64_t oob_steps = 8 * 3 + 8 * 3;
    ASSERT_GE(seen.size(), 4u);
    EXPECT_TRUE(seen.front().stage == Stage::Trees && seen.front().done == 0 && seen.front().total == 8);
    EXPECT_TRUE(seen.back().stage == Stage::OutOfBag && seen.back().done == oob_steps &&
                seen.back().total == oob_steps);
    bool trees_complete = false, oob_started = false;
    for (size_t k = 0; k < seen.size(); ++k) {
        trees_complete = trees_complete || (seen[k].stage == Stage::Trees && seen[k].done == 8);
        oob_started = oob_started || (seen[k].stage == Stage::OutOfBag && seen[k].done == 0);
        EXPECT_LE(seen[k].done, seen[k].total);
        if (k == 0) continue;
        // Stages only move forward, and a stage's count only grows.
        EXPECT_GE(static_cast<uint32_t>(seen[k].stage), static_cast<uint32_t>(seen[k - 1].stage));
        if (seen[k].stage == seen[k - 1].stage) {
            EXPECT_GE(seen[k].done, seen[k - 1].done);
        }
    }
    EXPECT_TRUE(trees_complete);
    EXPECT_TRUE(oob_started);
}
