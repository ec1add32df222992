// Layouts of the module's Python objects and access to their types.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../python/src/pyref.hpp"
#include "../core/effect_model.hpp"

namespace orvanta::py {

// The fixed module's binding works on the fixed module's types throughout.
using namespace ::orvanta::fixed;

using Names = std::optional<std::vector<std::string>>;

// What a Model holds: the fitted model, the names, and strong references
// to the caller's three training arrays (never copies).
struct ModelData {
    EffectModel model;
    Names feature_names;
    Ref features, treatment, outcome;
};

struct ResultData {
    std::vector<std::pair<double, double>> confidence_intervals;
    std::vector<double> feature_importance;
    Names feature_names;
    Ref predictions;
    double mean_effect = 0.0;
};

struct ValidationData {
    std::string message;
    bool is_robust = false;
};

template <class Data>
struct Object {
    PyObject_HEAD Data* data;
};

using ModelObject = Object<ModelData>;
using ResultObject = Object<ResultData>;
using ValidationObject = Object<ValidationData>;

PyTypeObject* model_type();
PyTypeObject* result_type();
PyTypeObject* validation_type();

}  // namespace orvanta::py
