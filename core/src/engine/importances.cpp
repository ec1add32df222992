// Depth-weighted split frequencies of a forest's features.
#include "importances.hpp"

#include <cstdint>

namespace orvanta::engine {

// Counts splits per feature at the top four levels of every tree, then blends each level's shares
// into one score per feature. The forward pass hands depths from parent to children, so a parent
// must be stored before its children.
std::vector<double> feature_importances(const Forest& forest) {
    constexpr int kDepths = 4;
    const uint32_t p = forest.n_features;
    std::vector<double> counts(size_t{kDepths} * p, 0.0);
    std::vector<uint8_t> depth;
    for (const Tree& tree : forest.trees) {
        depth.assign(tree.nodes.size(), 0);
        for (size_t i = 0; i < tree.nodes.size(); ++i) {
            const Node& n = tree.nodes[i];
            if (n.feature < 0) continue;
            if (depth[i] < kDepths) counts[size_t{depth[i]} * p + static_cast<uint32_t>(n.feature)] += 1.0;
            // Depth saturates at 4, so deep trees cannot overflow the byte.
            depth[n.left] = depth[n.left + 1] = static_cast<uint8_t>(depth[i] < kDepths ? depth[i] + 1 : kDepths);
        }
    }
    std::vector<double> importance(p, 0.0);
    double weights = 0.0;
    for (int d = 0; d < kDepths; ++d) {
        double total = 0.0;
        for (uint32_t j = 0; j < p; ++j) total += counts[size_t(d) * p + j];
        const double weight = 1.0 / ((d + 1.0) * (d + 1.0));
        weights += weight;
        // A level without splits adds nothing, yet its weight stays in the divisor; the final
        // rescaling makes up for it.
        if (total > 0.0)
            for (uint32_t j = 0; j < p; ++j) importance[j] += weight * counts[size_t(d) * p + j] / total;
    }
    double sum = 0.0;
    for (double& v : importance) sum += (v /= weights);
    for (double& v : importance) v = sum > 0.0 ? v / sum : 1.0 / p;
    return importance;
}

}  // namespace orvanta::engine
