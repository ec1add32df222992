// Histograms, graphs and importance charts built from models and results.
#include "visuals.hpp"

#include <cmath>
#include <limits>

#include "../../python/src/arguments.hpp"

namespace orvanta::py {
namespace {

constexpr size_t kBins = 10;
constexpr double kDegenerate = 2.220446049250313e-16;
const char kXLabel[] = "Individual Treatment Effect Distribution";
const char kYLabel[] = "Frequency";

// Truncates toward zero into [0, 2^64 - 1]; NaN and negatives give 0.
uint64_t saturating_index(double q) {
    if (!(q > 0)) return 0;
    if (q >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(q);
}

std::vector<std::string> generated_labels(size_t n) {
    std::vector<std::string> labels;
    labels.reserve(n);
    for (size_t i = 0; i < n; ++i) labels.push_back("Feature " + std::to_string(i));
    return labels;
}

VisualSpec importance_visual(const Names& names, const std::vector<double>& importance) {
    return feature_importance_spec(names ? *names : generated_labels(importance.size()), importance);
}

VisualSpec histogram_visual(const std::vector<double>& values) {
    auto [bins, counts] = effect_histogram(values);
    return effect_dist_spec(kXLabel, kYLabel, std::move(bins), std::move(counts));
}

// Predicts over the model's stored matrix; a failure is not the caller's
// input error here but a fault of the rendering path.
EffectEstimate predict_stored(const ModelData& model) {
    MatrixArg x = kept_matrix(model.features.get(), "features");
    Result<EffectEstimate> r = predict(model.model, x.view, check_signals);
    if (!r.ok()) ORV_FAULT(r.error().debug());
    return std::move(r.value());
}

}  // namespace

std::pair<std::vector<double>, std::vector<uint64_t>> effect_histogram(const std::vector<double>& values) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (double v : values) {
        if (std::isnan(v)) continue;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    const double width = std::fabs(hi - lo) < kDegenerate ? 1.0 : (hi - lo) / static_cast<double>(kBins);
    std::vector<double> bins(kBins);
    for (size_t k = 0; k < kBins; ++k) {
        const double scaled = static_cast<double>(k) * width;  // no fused multiply-add
        bins[k] = scaled + lo;
    }
    std::vector<uint64_t> counts(kBins, 0);
    for (double v : values) {
        uint64_t idx = saturating_index((v - lo) / width);
        if (idx > kBins - 1) idx = kBins - 1;
        ++counts[idx];
    }
    return {std::move(bins), std::move(counts)};
}

VisualSpec result_visual(const ResultData& result, const std::string& plot_type) {
    if (plot_type == "effect_dist") {
        // The caller may write into the array, and may reshape it in place:
        // its values are read in element order, whatever its shape.
        return histogram_visual(array_values(result.predictions.get(), "predictions"));
    }
    return importance_visual(result.feature_names, result.feature_importance);
}

VisualSpec model_visual(const ModelData& model, const std::string& plot_type) {
    if (plot_type == "graph") {
        std::vector<GraphNode> nodes = {{"Treatment", "Treatment", "treatment", 1.0},
                                        {"Outcome", "Outcome", "outcome", 1.0}};
        std::vector<GraphLink> links = {{"Treatment", "Outcome", 1.0}};
        const EffectEstimate est = predict_stored(model);
        const std::vector<double>& imp = est.feature_importance;
        if (model.feature_names) {
            const auto& names = *model.feature_names;
            for (size_t i = 0; i < names.size(); ++i) {
                const double w = i < imp.size() ? imp[i] : 0.1;
                nodes.push_back({names[i], names[i], "confounder", w});
                links.push_back({names[i], "Treatment", w});
                links.push_back({names[i], "Outcome", w});
            }
        }
        return causal_graph_spec(std::move(nodes), std::move(links));
    }
    if (plot_type == "effect_dist") return histogram_visual(predict_stored(model).predictions);
    // Any other plot type: the model's importances, labelled like a result's.
    const EffectEstimate est = predict_stored(model);
    return importance_visual(model.feature_names, est.feature_importance);
}

}  // namespace orvanta::py
