// EffectModel: a forest or a linear model, with fit and predict dispatch.
#pragma once

#include <variant>

#include "forest.hpp"
#include "linear_model.hpp"

namespace orvanta::fixed {

using EffectModel = std::variant<CausalForest, LinearEffectModel>;

// Dispatches on the alternative m already holds and never switches it, so the caller picks forest
// or linear when constructing m.
inline Status fit(EffectModel& m, const FeatureMatrix& x, const VectorView& t, const VectorView& y,
                  const WaitHook& hook = nullptr) {
    if (auto* f = std::get_if<CausalForest>(&m)) return fit(*f, x, t, y, hook);
    return fit(std::get<LinearEffectModel>(m), x, t, y, hook);
}

// The linear branch returns a plain estimate that converts to a successful Result, so only the
// forest branch can hand back an error.
inline Result<EffectEstimate> predict(const EffectModel& m, const FeatureMatrix& x, const WaitHook& hook = nullptr) {
    if (auto* f = std::get_if<CausalForest>(&m)) return predict(*f, x, hook);
    return predict(std::get<LinearEffectModel>(m), x, hook);
}

}  // namespace orvanta::fixed
