// Difference-in-means fit and its constant prediction.
#include "linear_model.hpp"

#include <cstdint>

#include "../../core/src/common/interrupt.hpp"
#include "../../core/src/common/memory.hpp"

namespace orvanta::fixed {

Status fit(LinearEffectModel& model, const FeatureMatrix&, const VectorView& t, const VectorView& y,
           const WaitHook& hook) {
    // The loop reads y at every index of t, so a shorter y would be read past its end. Extra
    // outcomes are ignored, and the feature matrix plays no part.
    if (y.length < t.length) return CoreError::length_mismatch("outcome", y.length, "treatment", t.length);
    // Counts are 64-bit so that more than 2^31 rows in one arm stay correct.
    double sum_t = 0.0, sum_c = 0.0;
    int64_t n_t = 0, n_c = 0;
    HookPoll poll(hook);
    for (uint64_t k = 0; k < t.length;) {
        for (const uint64_t end = block_end(k, t.length, 1); k < end; ++k) {
            const double tk = t.at(k);
            const double yk = y.at(k);
            // Treatment is split at a threshold, not validated: 0.7 counts as treated, while 0.5
            // and NaN fall into the control arm.
            if (tk > 0.5) {
                sum_t += yk;
                ++n_t;
            } else {
                sum_c += yk;
                ++n_c;
            }
        }
        poll.tick(kPollElements);
    }
    // Both arms must have rows, or a mean would be 0/0. Treated outcomes 3 and 5 against controls
    // 1 and 2 give 4 - 1.5 = 2.5; an empty arm resets any earlier effect to 0.0.
    if (n_t >= 1 && n_c >= 1) {
        const double mean_t = sum_t / static_cast<double>(n_t);
        const double mean_c = sum_c / static_cast<double>(n_c);
        model.ate = mean_t - mean_c;
    } else {
        model.ate = 0.0;
    }
    return std::nullopt;
}

// Uses only x's shape, never its values; a model that was not fitted predicts its initial 0.0.
EffectEstimate predict(const LinearEffectModel& model, const FeatureMatrix& x, const WaitHook& hook) {
    ensure_available(saturating_mul(x.rows, 3 * sizeof(double)));
    HookPoll poll(hook);
    EffectEstimate est;
    const double a = model.ate;
    filled(est.predictions, x.rows, a, poll);
    filled(est.confidence_intervals, x.rows,
           std::pair<double, double>(a + (-kIntervalHalfWidth), a + kIntervalHalfWidth), poll);
    est.feature_importance.assign(x.cols, 0.0);
    est.mean_effect = a;
    return est;
}

}  // namespace orvanta::fixed
