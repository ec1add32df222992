// The _orvanta module: registration, its classes and every entry point.
#include <cstring>
#include <memory>

#include "../../python/src/arguments.hpp"
#include "../../python/src/guard.hpp"
#include "../../python/src/numpy_array.hpp"
#include "../core/placebo.hpp"
#include "../core/summary.hpp"
#include "html_forms.hpp"
#include "objects.hpp"
#include "visuals.hpp"

namespace orvanta::py {
namespace {

// Exposes causal models to Python through three module functions and three types whose objects
// each own one C++ data struct. create_model fits a model and keeps its input arrays,
// estimate_effects turns a model into a result, and validate reads the kept arrays again. Python
// calls run inside guarded, and their arguments go through unpack and convert before the work
// starts. The rendering methods share one template, which builds a visual and gives it one of five
// forms. init_module creates the types, registers everything and may succeed only once per
// process.
PyObject* g_module = nullptr;  // set once initialisation has succeeded

// ---- object helpers -------------------------------------------------------

template <class Data>
Data& data_of(PyObject* self) {
    // The cast is not checked, so self must already be known to hold Data. Methods and getters get
    // that from the type they are registered on; plot_model, which takes any object, tests the
    // type first.
    Data* d = reinterpret_cast<Object<Data>*>(self)->data;
    if (!d) ORV_FAULT("object has no contents");
    return *d;
}

template <class Data>
Ref wrap(PyTypeObject* type, std::unique_ptr<Data> data) {
    // The new object is zero-filled, so its data pointer is null until it is set below. Until
    // release the unique_ptr owns the contents, so a failed allocation frees them.
    PyObject* o = PyType_GenericAlloc(type, 0);
    if (!o) {
        PyErr_Clear();
        ORV_FAULT("a result object could not be allocated");
    }
    reinterpret_cast<Object<Data>*>(o)->data = data.release();
    return Ref::steal(o);
}

template <class Data>
void dealloc(PyObject* self) {
    auto* o = reinterpret_cast<Object<Data>*>(self);
    delete o->data;
    o->data = nullptr;
    // The type is read before the object is freed and released after it: an instance of a heap
    // type holds a reference to its type, taken at allocation, and without this release the count
    // would grow with each object.
    PyTypeObject* tp = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
}

PyObject* refuse_new(PyTypeObject*, PyObject*, PyObject*) {
    // Fills the tp_new slot. Without it the types would inherit object's constructor, and Python
    // code could make objects whose data pointer is null.
    return guarded([]() -> Ref { throw NewError{PyExc_TypeError, "No constructor defined"}; });
}

Ref none() { return Ref::borrow(Py_None); }

Ref json_loads(const std::string& json) {
    Ref module = checked(PyImport_ImportModule("json"));
    Ref loads = checked(PyObject_GetAttrString(module.get(), "loads"));
    return checked(PyObject_CallFunctionObjArgs(loads.get(), to_str(json).get(), nullptr));
}

uint64_t element_count(PyObject* array) {
    auto* a = numpy::fields(array);
    // The product of the dimensions: shape (4,) gives 4, a zero in any dimension gives 0, and an
    // array without dimensions gives 1.
    uint64_t n = 1;
    for (int k = 0; k < a->nd; ++k) n *= static_cast<uint64_t>(a->dimensions[k]);
    return n;
}

// ---- module functions -----------------------------------------------------

PyObject* analyze_flow(PyObject*, PyObject*) {
    return guarded([] { return to_str("Native core analysis results"); });
}

PyObject* create_model(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        // The 3 makes the first three arguments required. The optional ones are null in a when
        // left out, which is why a[3] and a[4] are tested before use.
        static const Signature sig{
            "create_model()", {"features", "treatment", "outcome", "method", "feature_names"}, 3};
        auto a = unpack(sig, args, kwargs);
        // The arrays are only checked in this pass and no view is kept. Converting the method and
        // the names can run Python code of the caller, which might resize an array and leave an
        // earlier view pointing at freed memory.
        convert("features", [&] { check_matrix(a[0]); });
        convert("treatment", [&] { check_vector(a[1]); });
        convert("outcome", [&] { check_vector(a[2]); });
        std::string method = a[3] ? convert("method", [&] { return to_text(a[3]); }) : "forest";
        Names names = a[4] ? convert("feature_names", [&] { return to_names(a[4]); }) : std::nullopt;
        // Views only now, when no more of the caller's code runs in conversion.
        MatrixArg x = convert("features", [&] { return to_matrix(a[0]); });
        VectorArg t = convert("treatment", [&] { return to_vector(a[1]); });
        VectorArg y = convert("outcome", [&] { return to_vector(a[2]); });

        auto data = std::make_unique<ModelData>();
        // The model holds references to the caller's array objects, not copies made here;
        // model_validate reads them again later.
        data->features = Ref::borrow(a[0]);
        data->treatment = Ref::borrow(a[1]);
        data->outcome = Ref::borrow(a[2]);
        // The match is exact, so "Forest" is refused. The arrays are converted by now, so a bad
        // array is reported before an unknown method.
        if (method == "forest")
            data->model = CausalForest{};
        else if (method == "linear")
            data->model = LinearEffectModel{};
        else
            throw NewError{PyExc_ValueError,
                           "Unknown method: " + method + ". Supported methods are 'forest', 'linear'"};
        // A Status that tests true carries an error. Throwing here lets data release the arrays
        // and the unfinished model, so Python never receives a model that failed to fit.
        if (Status s = fit(data->model, x.view, t.view, y.view, check_signals)) throw_core_error(*s);
        data->feature_names = std::move(names);
        return wrap(model_type(), std::move(data));
    });
}

PyObject* plot_model(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Signature sig{"plot_model()", {"model", "plot"}, 1};
        auto a = unpack(sig, args, kwargs);
        // The struct is copied before plot is converted, so drawing works on this copy and not on
        // the Python object's own contents. The type test must come before data_of, whose cast
        // would accept any object.
        ModelData copy = convert("model", [&] {
            if (!PyObject_TypeCheck(a[0], model_type())) cannot_convert(a[0], "Model");
            return ModelData(data_of<ModelData>(a[0]));
        });
        std::string plot = a[1] ? convert("plot", [&] { return to_text(a[1]); }) : "graph";
        return json_loads(to_json(model_visual(copy, plot)));
    });
}

// ---- rendering methods ----------------------------------------------------

VisualSpec visual(const ModelData& m, const std::string& plot_type) { return model_visual(m, plot_type); }
// The two overloads let render pick the right builder from the type of the data alone.
VisualSpec visual(const ResultData& r, const std::string& plot_type) { return result_visual(r, plot_type); }

// Tag and Html return a string and Dict a parsed object; Show and Preview act outside the
// process's memory and return None.
enum class Form { Tag, Show, Preview, Html, Dict };

// One rendering method: unpack plot_type, build the visual, give it its form.
template <class Data, Form form>
PyObject* render(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& sig, const char* fallback) {
    return guarded([&] {
        auto a = unpack(sig, args, kwargs);
        const std::string plot = a[0] ? convert("plot_type", [&] { return to_text(a[0]); }) : std::string(fallback);
        // The visual is complete before any form is produced, so an error in building it leaves
        // nothing printed and no browser opened.
        const VisualSpec spec = visual(data_of<Data>(self), plot);
        // form is a template argument, so each bound method has its case fixed at compile time.
        // Cases that return a value leave directly; the two that break fall through to None.
        switch (form) {
            case Form::Tag:
                return to_str(fenced_block(spec));
            case Form::Html:
                return to_str(notebook_fragment(spec));
            case Form::Dict:
                return json_loads(to_json(spec));
            case Form::Show:
                write_stdout(fenced_block(spec) + "\n");
                break;
            case Form::Preview:
                open_preview(spec);
                break;
        }
        return none();
    });
}

// Binds a rendering method's name as the interpreter calls it.
#define ORV_RENDER(fn, Data, form, name, fallback)                    \
    PyObject* fn(PyObject* self, PyObject* args, PyObject* kwargs) {  \
        static const Signature sig{name, {"plot_type"}, 0};           \
        return render<Data, form>(self, args, kwargs, sig, fallback); \
    }

// The last argument is the plot used when plot_type is left out: "graph" for models, "importance"
// for results. The same default is written in the signature text of the method tables below, so
// change both together.
ORV_RENDER(model_to_visual_tag, ModelData, Form::Tag, "Model.to_visual_tag()", "graph")
ORV_RENDER(model_show, ModelData, Form::Show, "Model.show()", "graph")
ORV_RENDER(model_preview, ModelData, Form::Preview, "Model.preview()", "graph")
ORV_RENDER(model_to_html, ModelData, Form::Html, "Model.to_html()", "graph")
ORV_RENDER(result_to_visual_tag, ResultData, Form::Tag, "InferenceResult.to_visual_tag()", "importance")
ORV_RENDER(result_to_dict, ResultData, Form::Dict, "InferenceResult.to_dict()", "importance")
ORV_RENDER(result_show, ResultData, Form::Show, "InferenceResult.show()", "importance")
ORV_RENDER(result_preview, ResultData, Form::Preview, "InferenceResult.preview()", "importance")
ORV_RENDER(result_to_html, ResultData, Form::Html, "InferenceResult.to_html()", "importance")

// ---- Model ----------------------------------------------------------------

PyObject* model_estimate_effects(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Signature sig{"Model.estimate_effects()", {"x"}, 1};
        auto a = unpack(sig, args, kwargs);
        MatrixArg x = convert("x", [&] { return to_matrix(a[0]); });
        const ModelData& model = data_of<ModelData>(self);
        // The result holds either an estimate or an error; the error must be tested before value()
        // is read.
        Result<EffectEstimate> r = predict(model.model, x.view, check_signals);
        if (!r.ok()) throw_core_error(r.error());
        EffectEstimate& est = r.value();

        auto data = std::make_unique<ResultData>();
        data->predictions = numpy::new_vector(static_cast<intptr_t>(est.predictions.size()));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!est.predictions.empty())
            std::memcpy(numpy::fields(data->predictions.get())->data, est.predictions.data(),
                        est.predictions.size() * sizeof(double));
        // The vectors are moved out of est, which is not needed again except for the plain number
        // mean_effect. The names are copied, because the model keeps its own for later calls.
        data->confidence_intervals = std::move(est.confidence_intervals);
        data->feature_importance = std::move(est.feature_importance);
        data->feature_names = model.feature_names;
        data->mean_effect = est.mean_effect;
        return wrap(result_type(), std::move(data));
    });
}

PyObject* model_validate(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Signature sig{"Model.validate()", {"n_folds", "is_time_series"}, 0};
        auto a = unpack(sig, args, kwargs);
        // Left out, the count is 5. Conversion happens before the model is touched, so a bad
        // argument is reported first.
        const uint64_t n_folds = a[0] ? convert("n_folds", [&] { return to_count(a[0]); }) : 5;
        if (a[1]) convert("is_time_series", [&] { return to_flag(a[1]); });  // read, not used

        const ModelData& model = data_of<ModelData>(self);
        // Fresh views of the arrays given to create_model. They are taken for both kinds of model,
        // although only the forest branch uses them.
        MatrixArg x = kept_matrix(model.features.get(), "features");
        VectorArg t = kept_vector(model.treatment.get(), "treatment");
        VectorArg y = kept_vector(model.outcome.get(), "outcome");
        auto data = std::make_unique<ValidationData>();
        if (const auto* forest = std::get_if<CausalForest>(&model.model)) {
            PlaceboVerdict v = placebo_test(*forest, x.view, t.view, y.view, n_folds, check_signals);
            data->is_robust = v.is_robust;
            data->message = std::move(v.message);
        } else {
            // No test ran on this branch: the true value is fixed, and the message tells the
            // caller so.
            data->is_robust = true;
            data->message = "Validation not implemented for this model type yet.";
        }
        return wrap(validation_type(), std::move(data));
    });
}

PyObject* model_plot_importance(PyObject* self, PyObject*) {
    return guarded([&] {
        // Prints the same text as show("importance"), the fenced block and one newline.
        write_stdout(fenced_block(model_visual(data_of<ModelData>(self), "importance")) + "\n");
        return none();
    });
}

PyObject* model_plot_effects(PyObject* self, PyObject*) {
    return guarded([&] {
        write_stdout(fenced_block(model_visual(data_of<ModelData>(self), "effect_dist")) + "\n");
        return none();
    });
}

// ---- InferenceResult ------------------------------------------------------

std::string summary_text(PyObject* self) {
    // Shared by summary() and repr(), so both give the same text. It can throw, so it must be
    // called inside guarded. The number of predictions comes from the array's shape; the values
    // are not read here.
    const ResultData& r = data_of<ResultData>(self);
    return render_summary(r.mean_effect, element_count(r.predictions.get()), r.feature_importance, r.feature_names);
}

PyObject* result_summary(PyObject* self, PyObject*) {
    return guarded([&] { return to_str(summary_text(self)); });
}

PyObject* result_repr(PyObject* self) {
    return guarded([&] { return to_str(summary_text(self)); });
}

PyObject* result_mean_effect(PyObject* self, void*) {
    return guarded([&] { return checked(PyFloat_FromDouble(data_of<ResultData>(self).mean_effect)); });
}

PyObject* result_predictions(PyObject* self, void*) {
    // Copying the Ref hands out the stored array itself, so a change made in place by the caller
    // shows in later reads of this attribute.
    return guarded([&] { return Ref(data_of<ResultData>(self).predictions); });
}

PyObject* result_intervals(PyObject* self, void*) {
    return guarded([&] {
        const auto& ci = data_of<ResultData>(self).confidence_intervals;
        // A new list is built on each read, so changing it does not affect the result. If an item
        // cannot be made, list releases those already stored; the slots not yet filled are null,
        // which a list tolerates when it is freed.
        Ref list = checked(PyList_New(static_cast<Py_ssize_t>(ci.size())));
        for (size_t i = 0; i < ci.size(); ++i) {
            PyObject* pair = check(Py_BuildValue("(dd)", ci[i].first, ci[i].second));
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals
        }
        return list;
    });
}

PyObject* result_importance(PyObject* self, void*) {
    return guarded([&] {
        const auto& imp = data_of<ResultData>(self).feature_importance;
        Ref list = checked(PyList_New(static_cast<Py_ssize_t>(imp.size())));
        // The list takes over the reference from check, so the number must not be released here as
        // well.
        for (size_t i = 0; i < imp.size(); ++i)
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(imp[i])));
        return list;
    });
}

// ---- ValidationResult -----------------------------------------------------

PyObject* validation_is_robust(PyObject* self, void*) {
    return guarded([&] { return checked(PyBool_FromLong(data_of<ValidationData>(self).is_robust)); });
}

PyObject* validation_message(PyObject* self, void*) {
    return guarded([&] { return to_str(data_of<ValidationData>(self).message); });
}

// ---- tables ---------------------------------------------------------------

#define ORV_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
// Tells the interpreter to pass a third argument, kwargs. A function cast with ORV_KW must be
// registered with these flags, because the cast hides its real parameter list from the compiler.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// The text up to the "--" line is what Python's inspect reads as the signature. These definitions
// are static because the function object keeps a pointer to its definition.
PyMethodDef g_analyze_flow = {"analyze_flow", analyze_flow, METH_NOARGS, "analyze_flow()\n--\n\n"};
PyMethodDef g_create_model = {
    "create_model", ORV_KW(create_model), kArgs,
    "create_model(features, treatment, outcome, method=\"forest\", feature_names=None)\n--\n\n"};
PyMethodDef g_plot_model = {"plot_model", ORV_KW(plot_model), kArgs, "plot_model(model, plot=\"graph\")\n--\n\n"};

// $self marks the bound argument, which inspect leaves out for a bound method. The null entry ends
// the table and must stay last.
PyMethodDef g_model_methods[] = {
    {"to_visual_tag", ORV_KW(model_to_visual_tag), kArgs, "to_visual_tag($self, plot_type=\"graph\")\n--\n\n"},
    {"show", ORV_KW(model_show), kArgs, "show($self, plot_type=\"graph\")\n--\n\n"},
    {"preview", ORV_KW(model_preview), kArgs, "preview($self, plot_type=\"graph\")\n--\n\n"},
    {"to_html", ORV_KW(model_to_html), kArgs, "to_html($self, plot_type=\"graph\")\n--\n\n"},
    {"estimate_effects", ORV_KW(model_estimate_effects), kArgs, "estimate_effects($self, x)\n--\n\n"},
    {"validate", ORV_KW(model_validate), kArgs, "validate($self, n_folds=5, is_time_series=False)\n--\n\n"},
    {"plot_importance", model_plot_importance, METH_NOARGS, "plot_importance($self)\n--\n\n"},
    {"plot_effects", model_plot_effects, METH_NOARGS, "plot_effects($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef g_result_methods[] = {
    {"to_visual_tag", ORV_KW(result_to_visual_tag), kArgs, "to_visual_tag($self, plot_type=\"importance\")\n--\n\n"},
    {"to_dict", ORV_KW(result_to_dict), kArgs, "to_dict($self, plot_type=\"importance\")\n--\n\n"},
    {"show", ORV_KW(result_show), kArgs, "show($self, plot_type=\"importance\")\n--\n\n"},
    {"preview", ORV_KW(result_preview), kArgs, "preview($self, plot_type=\"importance\")\n--\n\n"},
    {"to_html", ORV_KW(result_to_html), kArgs, "to_html($self, plot_type=\"importance\")\n--\n\n"},
    {"summary", result_summary, METH_NOARGS, "summary($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// The null after each getter is the missing setter, so assigning to these attributes raises
// AttributeError.
PyGetSetDef g_result_getters[] = {{"mean_effect", result_mean_effect, nullptr, nullptr, nullptr},
                                  {"predictions", result_predictions, nullptr, nullptr, nullptr},
                                  {"confidence_intervals", result_intervals, nullptr, nullptr, nullptr},
                                  {"feature_importance", result_importance, nullptr, nullptr, nullptr},
                                  {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef g_validation_getters[] = {{"is_robust", validation_is_robust, nullptr, nullptr, nullptr},
                                      {"message", validation_message, nullptr, nullptr, nullptr},
                                      {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject* make_type(const char* name, int basicsize, destructor dealloc_fn, PyMethodDef* methods,
                        PyGetSetDef* getters, reprfunc repr) {
    // Six places hold the two fixed slots, the three optional ones and the end marker.
    // InferenceResult uses all six, so another kind of slot needs a larger array.
    PyType_Slot slots[6];
    int k = 0;
    slots[k++] = {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_fn)};
    slots[k++] = {Py_tp_new, reinterpret_cast<void*>(refuse_new)};
    if (methods) slots[k++] = {Py_tp_methods, methods};
    if (getters) slots[k++] = {Py_tp_getset, getters};
    if (repr) slots[k++] = {Py_tp_repr, reinterpret_cast<void*>(repr)};
    slots[k] = {0, nullptr};
    // The default flags do not include permission to subclass, so Python code cannot derive from
    // these types. The spec and slots may live on the stack, but the method and getter tables must
    // outlive the type, which points into them.
    PyType_Spec spec = {name, basicsize, 0, Py_TPFLAGS_DEFAULT, slots};
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
}

// Created on first use by the functions below and kept for the life of the process, so each type
// test compares against the same type object.
PyTypeObject* g_model_type = nullptr;
PyTypeObject* g_result_type = nullptr;
PyTypeObject* g_validation_type = nullptr;

void append_to_all(PyObject* module, PyObject* name) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        PyErr_Clear();
        all = check(PyList_New(0));
        if (PyModule_AddObject(module, "__all__", all) < 0) {
            Py_DECREF(all);
            throw_python_error();
        }
        // PyModule_AddObject takes over our reference when it succeeds, so one more is needed for
        // the Ref below. On failure it takes nothing, hence the release in the branch above.
        Py_INCREF(all);
    }
    Ref owned = Ref::steal(all);
    if (PyList_Append(all, name) < 0) {
        PyErr_Clear();
        ORV_FAULT("could not append to __all__");
    }
}

void add_function(PyObject* module, PyMethodDef* def) {
    Ref modname = checked(PyUnicode_FromString(PyModule_GetName(module)));
    // The last argument becomes the function's __module__. The name is then read back from the
    // function, so __all__ and the attribute cannot differ.
    Ref fn = checked(PyCFunction_NewEx(def, module, modname.get()));
    Ref name = checked(PyObject_GetAttrString(fn.get(), "__name__"));
    append_to_all(module, name.get());
    if (PyObject_SetAttr(module, name.get(), fn.get()) < 0) throw_python_error();
}

void add_type(PyObject* module, const char* name, PyTypeObject* type) {
    Ref text = checked(PyUnicode_FromString(name));
    append_to_all(module, text.get());
    // The module takes its own reference to the type; the one in the global pointer stays.
    if (PyObject_SetAttr(module, text.get(), reinterpret_cast<PyObject*>(type)) < 0) throw_python_error();
}

// The size 0 means the module has no state of its own. Its state is in the globals of this
// namespace, shared by the whole process.
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "_orvanta", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// In the type name the part before the last dot becomes __module__, so Python shows this class as
// belonging to builtins.
PyTypeObject* model_type() {
    if (!g_model_type)
        g_model_type =
            make_type("builtins.Model", sizeof(ModelObject), dealloc<ModelData>, g_model_methods, nullptr, nullptr);
    return g_model_type;
}

PyTypeObject* result_type() {
    if (!g_result_type)
        g_result_type = make_type("builtins.InferenceResult", sizeof(ResultObject), dealloc<ResultData>,
                                  g_result_methods, g_result_getters, result_repr);
    return g_result_type;
}

PyTypeObject* validation_type() {
    if (!g_validation_type)
        g_validation_type = make_type("builtins.ValidationResult", sizeof(ValidationObject), dealloc<ValidationData>,
                                      nullptr, g_validation_getters, nullptr);
    return g_validation_type;
}

PyObject* init_module() {
    return guarded([] {
        // A second module object would share the same global types, so another initialisation is
        // refused with ImportError.
        if (g_module)
            throw NewError{PyExc_ImportError, "_orvanta may be initialised only once per interpreter process"};
        Ref module = checked(PyModule_Create2(&g_module_def, 3));
        add_function(module.get(), &g_analyze_flow);
        add_function(module.get(), &g_create_model);
        add_function(module.get(), &g_plot_model);
        add_type(module.get(), "Model", model_type());
        add_type(module.get(), "InferenceResult", result_type());
        add_type(module.get(), "ValidationResult", validation_type());
        // Set last, after every step that can fail, so an import that failed can be tried again.
        // The extra reference keeps the module alive even if Python drops its own.
        g_module = Ref(module).release();
        return module;
    });
}

}  // namespace orvanta::py

// The interpreter finds this function by name: PyInit_ followed by the module name, so renaming
// the module means renaming it too.
PyMODINIT_FUNC PyInit__orvanta(void) { return orvanta::py::init_module(); }
