// Fingerprint of the fixed module's outputs on fixed data and fixed generators:
// any change to a result, however small, changes the digest, and the fixed
// module's results must never change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../core/tests/digest.hpp"
#include "../core/forest.hpp"
#include "../core/linear_model.hpp"
#include "../core/placebo.hpp"
#include "../core/summary.hpp"
#include "../core/visualization.hpp"

using namespace orvanta;
using namespace orvanta::fixed;
using namespace orvanta::digest;

// Runs two generated datasets through tree building, forest prediction, the summary text, the
// placebo message, the linear model and the JSON writer, feeding each result into one running
// digest. The digest object outlives the seed loop, so the single hex value compared at the end
// covers both rounds. The trees are pushed into the forest by hand instead of through its fit,
// which keeps the generator of each tree under the test's control.
TEST(Digest, FixedModuleOutputs) {
    Digest dg;
    for (uint64_t seed : {1, 2}) {
        const Data d = make_data(seed == 1 ? 400 : 1500, seed == 1 ? 3 : 6, seed);
        const FeatureMatrix x{d.x.data(), d.n, d.p, static_cast<int64_t>(d.p), 1};
        const VectorView t{d.t.data(), d.n, 1}, y{d.y.data(), d.n, 1};
        CausalForest forest;
        forest.n_features = d.p;
        for (uint64_t k = 0; k < 6; ++k) {
            // A fresh generator keyed by seed and tree index means a tree's draws do not depend on
            // how many the earlier trees used.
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
        // One name for several features, so the fallback labels enter the digest too.
        dg.add(render_summary(est.value().mean_effect, d.n, est.value().feature_importance,
                              std::vector<std::string>{"age"}));
        dg.add(placebo_verdict(0.01 * static_cast<double>(seed), est.value().mean_effect, 5).message);
        LinearEffectModel linear;
        // An empty result from fit means success; a value would be the error.
        ASSERT_FALSE(fit(linear, x, t, y).has_value());
        dg.add(predict(linear, x).mean_effect);
        dg.add(to_json(feature_importance_spec({"a", "b"}, est.value().feature_importance)));
    }
    EXPECT_EQ(dg.hex(), "70bec031600e1b58");
}
