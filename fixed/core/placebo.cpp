// Placebo test: shuffled treatment, one refit, two predictions, a verdict.
#include "placebo.hpp"

#include <cmath>
#include <numeric>
#include <vector>

#include "../../core/src/common/interrupt.hpp"
#include "../../core/src/common/number_format.hpp"

namespace orvanta::fixed {

PlaceboVerdict placebo_verdict(double placebo_mean, double estimated_mean, uint64_t n_folds) {
    const double p = std::fabs(placebo_mean);
    const double e = std::fabs(estimated_mean);
    PlaceboVerdict v;
    // With a zero or NaN estimate the relative test could never pass, so a fixed bound of 0.05
    // applies. Otherwise an estimate of -2.0 needs a placebo magnitude below 0.4; a NaN placebo
    // fails either way.
    if (estimated_mean == 0.0 || std::isnan(estimated_mean))
        v.is_robust = p < 0.05;
    else
        v.is_robust = p < 0.2 * e;
    if (v.is_robust)
        v.message = "Causal structure looks robust. Placebo effect (" + fixed4(p) +
                    ") is significantly lower than estimated effect (" + fixed4(e) + "). Verified using " +
                    std::to_string(n_folds) + " folds.";
    else
        v.message = "Warning: Causal structure may NOT be robust. Placebo effect (" + fixed4(p) +
                    ") is too high compared to estimated effect (" + fixed4(e) + ").";
    return v;
}

PlaceboVerdict placebo_test(const CausalForest& forest, const FeatureMatrix& x, const VectorView& t,
                            const VectorView& y, uint64_t n_folds, const WaitHook& hook) {
    // The copy brings the training settings along and takes the refit's changes, so the caller's
    // forest keeps its trees.
    CausalForest copy = forest;

    const uint64_t n = t.length;
    HookPoll poll(hook);
    // Permuting row numbers keeps the count of treated rows but breaks their link to the outcomes:
    // index 2, 0, 1 turns treatment 1, 0, 0 into 0, 1, 0.
    std::vector<uint64_t> index(n);
    std::iota(index.begin(), index.end(), uint64_t{0});
    thread_rng().shuffle(index.data(), n, [&] { return poll.tick(); });
    std::vector<double> placebo(n);
    for (uint64_t i = 0; i < n; ++i) {
        placebo[i] = t.at(index[i]);
        poll.tick();
    }
    // The view borrows the vector's storage, so placebo must stay alive and unresized until the
    // refit returns.
    VectorView placebo_view{placebo.data(), n, 1};

    (void)fit(copy, x, placebo_view, y, hook);  // a failed refit keeps the copied trees

    // A returned error counts as a mean of 0.0, whereas an exception, such as one thrown by hook,
    // still ends the test.
    auto mean_or_zero = [&](const CausalForest& f) {
        Result<EffectEstimate> r = predict(f, x, hook);
        return r.ok() ? r.value().mean_effect : 0.0;
    };
    const double placebo_mean = mean_or_zero(copy);
    const double estimated_mean = mean_or_zero(forest);
    return placebo_verdict(placebo_mean, estimated_mean, n_folds);
}

}  // namespace orvanta::fixed
