// Fingerprints of both forests' outputs on fixed data and fixed generators:
// any change to a result, however small, changes a digest. A digest may only
// be updated together with a stated reason for the changed results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "engine/importances.hpp"
#include "engine/prediction.hpp"
#include "engine/train.hpp"
#include "engine/serialization.hpp"
#include "fixed/forest.hpp"
#include "fixed/linear_model.hpp"
#include "fixed/placebo.hpp"
#include "common/siphash.hpp"
#include "fixed/summary.hpp"
#include "fixed/visualization.hpp"

using namespace orvanta;
using namespace orvanta::fixed;

namespace {

// Bytes appended in order, hashed once at the end.
struct Digest {
    std::string bytes;
    template <class T>
    void add(const T& v) {
        bytes.append(reinterpret_cast<const char*>(&v), sizeof(T));
    }
    void add(const std::vector<double>& v) {
        add(v.size());
        bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
    }
    void add(const std::string& s) {
        add(s.size());
        bytes.append(s);
    }
    std::string hex() const {
        char out[17];
        std::snprintf(out, sizeof out, "%016llx",
                      static_cast<unsigned long long>(siphash13(
                          0x0123456789abcdefULL, 0xfedcba9876543210ULL,
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())));
        return out;
    }
};

// A forest's trees in one fixed layout (that of the first byte form), so
// that the digest follows the trees and not how the byte form stores them.
std::string forest_content(const engine::Forest& f) {
    std::string out("ORVF", 4);
    const auto put = [&out](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(uint32_t{1});
    put(static_cast<uint32_t>(f.kind));
    put(f.n_features);
    put(f.group_size);
    put(static_cast<uint32_t>(f.trees.size()));
    for (const engine::Tree& t : f.trees) {
        put(static_cast<uint32_t>(t.nodes.size()));
        put(static_cast<uint32_t>(t.leaf_count.size()));
        for (const engine::Node& n : t.nodes) put(n.feature);
        for (const engine::Node& n : t.nodes) put(n.threshold);
        for (const engine::Node& n : t.nodes) put(n.left);
        for (const engine::Node& n : t.nodes) put(n.right());
        for (uint32_t c : t.leaf_count) put(c);
        for (double v : t.leaf_stats) put(v);
    }
    return out;
}

struct Data {
    uint64_t n = 0, p = 0;
    std::vector<double> x, t, y, w;
};

// Integer-valued and continuous columns mixed, a heterogeneous effect.
Data make_data(uint64_t n, uint64_t p, uint64_t seed) {
    std::mt19937_64 g(seed);
    Data d{n, p, {}, {}, {}, {}};
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < p; ++j) {
            const double u = static_cast<double>(g() >> 11) * 0x1.0p-53;
            d.x.push_back(j % 2 ? std::floor(u * 7.0) : u);
        }
    for (uint64_t i = 0; i < n; ++i) {
        const double u = static_cast<double>(g() >> 11) * 0x1.0p-53;
        const double noise = static_cast<double>(g() >> 11) * 0x1.0p-53 - 0.5;
        const double t = u < 0.3 + 0.4 * (d.x[i * p] > 0.5) ? 1.0 : 0.0;
        d.t.push_back(t);
        d.w.push_back(t - 0.5);
        d.y.push_back(d.x[i * p + p - 1] + t * (1.0 + 2.0 * d.x[i * p]) + noise);
    }
    return d;
}

}  // namespace

TEST(Digest, FixedModuleOutputs) {
    Digest dg;
    for (uint64_t seed : {1, 2}) {
        const Data d = make_data(seed == 1 ? 400 : 1500, seed == 1 ? 3 : 6, seed);
        const FeatureMatrix x{d.x.data(), d.n, d.p, static_cast<int64_t>(d.p), 1};
        const VectorView t{d.t.data(), d.n, 1}, y{d.y.data(), d.n, 1};
        CausalForest forest;
        forest.n_features = d.p;
        for (uint64_t k = 0; k < 6; ++k) {
            KeyedRng rng(seed, k);
            forest.trees.push_back(build_tree(forest, x, t, y, &rng));
        }
        for (const CausalTree& tree : forest.trees) {
            dg.add(tree.split_gains);
            for (const TreeNode& n : tree.nodes) {
                dg.add(n.is_leaf);
                dg.add(n.feature);
                dg.add(n.threshold);
                dg.add(n.left);
                dg.add(n.right);
                dg.add(n.effect);
                dg.add(n.n_samples);
            }
        }
        const Result<EffectEstimate> est = predict(forest, x);
        ASSERT_TRUE(est.ok());
        dg.add(est.value().predictions);
        dg.add(est.value().feature_importance);
        dg.add(est.value().mean_effect);
        dg.add(render_summary(est.value().mean_effect, d.n, est.value().feature_importance,
                              std::vector<std::string>{"age"}));
        dg.add(placebo_verdict(0.01 * static_cast<double>(seed), est.value().mean_effect, 5).message);
        LinearEffectModel linear;
        ASSERT_FALSE(fit(linear, x, t, y).has_value());
        dg.add(predict(linear, x).mean_effect);
        dg.add(to_json(feature_importance_spec({"a", "b"}, est.value().feature_importance)));
    }
    EXPECT_EQ(dg.hex(), "70bec031600e1b58");
}

TEST(Digest, EngineOutputs) {
    Digest dg;
    for (engine::Kind kind : {engine::Kind::Regression, engine::Kind::Causal})
        for (uint64_t n : {300, 5000})
            for (uint32_t mtry : {0u, 1u})
                for (bool honest : {true, false}) {
                    const Data d = make_data(n, 5, n + mtry);
                    const engine::TrainData data({d.x.data(), d.n, d.p, static_cast<int64_t>(d.p), 1},
                                                 {{"y", {d.y.data(), d.n, 1}},
                                                  {"w", {d.w.data(), d.n, 1}},
                                                  {"arm", {d.t.data(), d.n, 1}}});
                    engine::TrainParams p;
                    p.kind = kind;
                    p.n_trees = 36;
                    p.min_samples_leaf = 3;
                    p.mtry = mtry;
                    p.honest = honest;
                    p.seed = 7;
                    p.first_tree = 4;
                    p.oob = true;
                    std::vector<double> oob, est, var, raw;
                    const engine::Forest f = engine::train(data, p, nullptr, &oob);
                    engine::predict(f, data.x, 0, nullptr, est, &var, &raw);
                    dg.add(forest_content(f));
                    dg.add(oob);
                    dg.add(est);
                    dg.add(var);
                    dg.add(raw);
                    dg.add(engine::feature_importances(f));
                }
    EXPECT_EQ(dg.hex(), "5818dcf0fd775269");
}
