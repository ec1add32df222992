// Difference-in-means effect model: one constant treatment effect.
#pragma once

#include "../../core/src/common/errors.hpp"
#include "../../core/src/common/pool.hpp"
#include "../../core/src/common/views.hpp"
#include "estimate.hpp"

namespace orvanta::fixed {

struct LinearEffectModel {
    double ate = 0.0;
};

// Never fails on values; an outcome shorter than the treatment is refused.
// Both run on the calling thread; `hook` runs about every 64K elements and
// stops the call by throwing.
Status fit(LinearEffectModel& model, const FeatureMatrix& x, const VectorView& t, const VectorView& y,
           const WaitHook& hook = nullptr);

EffectEstimate predict(const LinearEffectModel& model, const FeatureMatrix& x, const WaitHook& hook = nullptr);

}  // namespace orvanta::fixed
