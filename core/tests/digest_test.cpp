// Fingerprints of the engine's outputs on fixed data and fixed generators:
// any change to a result, however small, changes the digest. A digest may only
// be updated together with a stated reason for the changed results. The fixed
// module's digest is in fixed/tests/digest_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "digest.hpp"
#include "engine/importances.hpp"
#include "engine/prediction.hpp"
#include "engine/serialization.hpp"
#include "engine/train.hpp"

using namespace orvanta;
using namespace orvanta::digest;

namespace {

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

}  // namespace

TEST(Digest, EngineOutputs) {
    Digest dg;
    for (engine::Kind kind : {engine::Kind::Regression, engine::Kind::Causal})
        for (uint64_t n : {300, 5000})
            for (uint32_t mtry : {0u, 1u})
                for (bool honest : {true, false}) {
                    const Data d = make_data(n, 5, n + mtry);
                    const engine::TrainData data(
                        {d.x.data(), d.n, d.p, static_cast<int64_t>(d.p), 1},
                        {{"y", {d.y.data(), d.n, 1}}, {"w", {d.w.data(), d.n, 1}}, {"arm", {d.t.data(), d.n, 1}}});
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
