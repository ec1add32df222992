// Difference-in-means effect model: one constant treatment effect.
#pragma once

#include "errors.hpp"
#include "estimate.hpp"
#include "views.hpp"

namespace orvanta {

struct LinearEffectModel {
    double ate = 0.0;
};

// Never fails on values; an outcome shorter than the treatment is refused.
Status fit(LinearEffectModel& model, const FeatureMatrix& x, const VectorView& t,
           const VectorView& y);

EffectEstimate predict(const LinearEffectModel& model, const FeatureMatrix& x);

}  // namespace orvanta
