// The orvanta._engine module: the Forest type and the fit, merge and
// tree_sample functions over the core's forest engine.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "../../core/src/engine/coded_forest.hpp"
#include "../../core/src/engine/forest_weights.hpp"
#include "../../core/src/engine/importances.hpp"
#include "../../core/src/engine/kinds/registry.hpp"
#include "../../core/src/engine/merge.hpp"
#include "../../core/src/engine/parallel.hpp"
#include "../../core/src/engine/prediction.hpp"
#include "../../core/src/engine/serialization.hpp"
#include "../../core/src/engine/train.hpp"
#include "../../core/src/policy/policy_tree.hpp"
#include "arguments.hpp"
#include "engine_support.hpp"
#include "guard.hpp"
#include "numpy_array.hpp"

namespace orvanta::py {
namespace {

namespace eng = orvanta::engine;
using namespace engine_support;

struct ForestObject {
    PyObject_HEAD eng::Forest* forest;
};

// Set by init_module and holding its own reference, apart from the one the module gets, so the
// type outlives a deletion of the module's "Forest" attribute.
PyTypeObject* g_forest_type = nullptr;
// A strong reference to the module. forest_reduce looks up the pickle loader on it, and
// init_module reads it to tell that the module already exists.
PyObject* g_module = nullptr;

// Casts self without checking its type, so a caller holding an arbitrary object must check first,
// as merge does. The reference points into the object and is valid only while that object lives.
const eng::Forest& forest_of(PyObject* self) {
    eng::Forest* f = reinterpret_cast<ForestObject*>(self)->forest;
    if (!f) ORV_FAULT("forest object has no contents");
    return *f;
}

Ref wrap(eng::Forest forest) {
    // Trained forests come with their coded form; read and merged ones get it here, once.
    if (!forest.coded || !forest.coded->describes(forest)) eng::code_forest(forest, eng::task_count(0), nullptr);
    auto owned = std::make_unique<eng::Forest>(std::move(forest));
    PyObject* o = PyType_GenericAlloc(g_forest_type, 0);
    if (!o) throw_python_error();
    reinterpret_cast<ForestObject*>(o)->forest = owned.release();
    return Ref::steal(o);
}

void forest_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<ForestObject*>(self);
    delete o->forest;
    o->forest = nullptr;
    // An instance of a type made by PyType_FromSpec holds a reference to that type. The type is
    // read before the memory is freed, and its reference dropped last, because tp_free is fetched
    // from it.
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
    Py_DECREF(tp);
}

// The binned features of one X, for the several fits of one estimator's fit
// (bin_features): it owns the bins and holds X, which each fit given it must
// take too.
struct BinnedObject {
    PyObject_HEAD eng::BinnedMatrix* bins;
    PyObject* x;
};

PyTypeObject* g_binned_type = nullptr;

void binned_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<BinnedObject*>(self);
    delete o->bins;
    o->bins = nullptr;
    Py_CLEAR(o->x);
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
    Py_DECREF(tp);
}

PyObject* refuse_new_binned(PyTypeObject*, PyObject*, PyObject*) {
    return guarded([]() -> Ref { throw NewError{PyExc_TypeError, "Binned objects come from bin_features()"}; });
}

long array_dims(PyObject* o);

// A fit's 'binned' argument: a Binned object made from this very X.
const eng::BinnedMatrix* binned_arg(PyObject* o, PyObject* x) {
    if (Py_TYPE(o) != g_binned_type)
        throw NewError{PyExc_TypeError, "argument 'binned' must be a Binned object from bin_features(), or None"};
    const auto* b = reinterpret_cast<BinnedObject*>(o);
    if (!b->bins) ORV_FAULT("binned object has no contents");
    if (b->x != x) {
        // The engine compares the shape and flags; the object is what tells
        // the bins are X's own.
        const long dims = array_dims(x);
        const eng::BinnedMatrix& m = *b->bins;
        const std::string made = "(" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ")";
        if (dims == 2) {
            const auto* f = numpy::fields(x);
            if (static_cast<uint64_t>(f->dimensions[0]) != m.rows || static_cast<uint64_t>(f->dimensions[1]) != m.cols)
                throw NewError{PyExc_ValueError, "'binned' holds the bins of an X of shape " + made + ", not (" +
                                                     std::to_string(f->dimensions[0]) + ", " +
                                                     std::to_string(f->dimensions[1]) + ")"};
        }
        throw NewError{PyExc_ValueError,
                       "'binned' holds the bins of another X: bin_features() of this X gives its own"};
    }
    return b->bins;
}

// Without this slot the type would inherit object's constructor, and Forest() would give an object
// whose forest pointer is null.
PyObject* refuse_new(PyTypeObject*, PyObject*, PyObject*) {
    return guarded([]() -> Ref {
        throw NewError{PyExc_TypeError, "Forest objects come from fit(), merge() or Forest.from_bytes()"};
    });
}

// 'a', 'b' and 'c' (or 'a' or 'b' with `last` = " or ").
std::string quoted_list(const std::vector<const char*>& names, const char* last) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // `last` replaces the final separator, with no comma before it: three names and " or "
        // give 'a', 'b' or 'c'. A single name gets no separator.
        if (i) out += i + 1 == names.size() ? last : ", ";
        out += std::string("'") + names[i] + "'";
    }
    return out;
}

// The name alone does not settle a vector kind: fit replaces the result once it knows how many
// columns w has.
eng::Kind to_kind(PyObject* o) {
    const std::string text = convert("kind", [&] { return to_text(o); });
    eng::Kind kind;
    if (eng::kind_named(text, kind)) return kind;
    std::vector<const char*> names;
    // Kinds may share a name. Only the previous name is compared, so kinds of one name have to
    // stand next to each other in the registry to be listed once.
    eng::for_each_kind([&]<class K>() {
        if (names.empty() || std::string_view(names.back()) != K::kName) names.push_back(K::kName);
    });
    throw NewError{PyExc_ValueError, "'kind' must be " + quoted_list(names, " or ") + ", not '" + text + "'"};
}

// 'missing': "split" lets NaN in X through to the splits, "error" (the
// default) refuses it.
bool missing_arg(PyObject* o) {
    if (!o || o == Py_None) return false;
    const std::string text = convert("missing", [&] { return to_text(o); });
    if (text == "split") return true;
    if (text == "error") return false;
    throw NewError{PyExc_ValueError, "'missing' must be 'split' or 'error', not '" + text + "'"};
}

// An absent argument gives 0; a given one may be at most 65536.
uint32_t threads_arg(PyObject* o) { return o ? static_cast<uint32_t>(to_int(o, "n_threads", 0, 1 << 16)) : 0; }

// The ndim of an array (-1 for anything else: its conversion reports it).
long array_dims(PyObject* o) {
    numpy::ensure_loaded();
    // The -1 lets callers pass over objects that are not arrays and leave the error message to the
    // conversion that follows.
    return numpy::is_array(o) ? numpy::fields(o)->nd : -1;
}

// A vector kind's estimates (outputs > 0) as an (n, outputs) array, the
// others' as a vector.
Ref estimates_array(const std::vector<double>& v, uint32_t outputs) {
    Ref a = float_array(v);
    if (outputs == 0) return a;
    // Six values with outputs = 2 become 3 rows. v holds each row's outputs side by side, so the
    // reshape needs no reordering.
    const Py_ssize_t rows = static_cast<Py_ssize_t>(v.size() / outputs);
    // In the format the outer parentheses are the argument list and the inner ones the single
    // shape tuple.
    return checked(PyObject_CallMethod(a.get(), "reshape", "((nn))", rows, static_cast<Py_ssize_t>(outputs)));
}

// "a" or "an" before a kind's name.
const char* article(const char* name) { return std::strchr("aeiou", name[0]) ? "an " : "a "; }

// The outputs of a kind that takes them from the arm labels of input `name`
// (the propensity kind): as many as the largest label (the engine then checks
// every label and that each arm has rows).
uint32_t outputs_of_labels(const VectorView& v, const char* name, eng::Kind kind) {
    const uint32_t most = eng::max_outputs(kind);
    const char* kind_name = eng::kind_name(kind);
    double top = 0.0;
    for (uint64_t i = 0; i < v.length; ++i) {
        const double a = v.data[static_cast<int64_t>(i) * v.stride];
        if (!(a >= 0.0 && a <= most && a == std::floor(a)))
            throw NewError{PyExc_ValueError, "'" + std::string(name) + "' holds a value other than an arm label 0 to " +
                                                 std::to_string(most) + " at row " + std::to_string(i) + " (" +
                                                 article(kind_name) + kind_name + " forest takes arm labels)"};
        top = std::max(top, a);
    }
    if (top < 1.0)
        throw NewError{PyExc_ValueError, "'" + std::string(name) + "' holds one arm only: " + article(kind_name) +
                                             kind_name + " forest needs two or more"};
    return static_cast<uint32_t>(top);
}

// ---- functions -------------------------------------------------------------

// fit()'s parameters, in their positional order.
constexpr const char* kFitParams[] = {"kind",
                                      "X",
                                      "y",
                                      "w",
                                      "arm",
                                      "n_trees",
                                      "min_samples_leaf",
                                      "mtry",
                                      "sample_fraction",
                                      "honest",
                                      "honesty_fraction",
                                      "max_depth",
                                      "ci_group_size",
                                      "seed",
                                      "first_tree",
                                      "n_threads",
                                      "oob",
                                      "z",
                                      "sample_weight",
                                      "groups",
                                      "missing",
                                      "oob_variance",
                                      "progress",
                                      "oob_halves",
                                      "keep_leaf_rows",
                                      "categorical",
                                      "binned"};

// Every per-row input of kInputTable is a keyword argument of the same name.
consteval bool fit_takes_every_input() {
    for (const eng::InputSpec& spec : eng::kInputTable) {
        bool found = false;
        for (const char* param : kFitParams) found = found || std::string_view(param) == spec.name;
        if (!found) return false;
    }
    return true;
}
static_assert(fit_takes_every_input(), "a per-row input of kInputTable is not a parameter of fit()");

const Signature kFitSignature{"fit()", std::vector<const char*>(std::begin(kFitParams), std::end(kFitParams)), 3};

// The settings fit() needs besides the data, in the order it names them when absent.
constexpr const char* kFitRequired[] = {"n_trees",         "min_samples_leaf", "mtry",
                                        "sample_fraction", "honest",           "honesty_fraction",
                                        "max_depth",       "ci_group_size",    "seed"};

// The arguments of one call, by name.
class Arguments {
  public:
    Arguments(Signature sig, PyObject* args, PyObject* kwargs)
        : sig_(std::move(sig)), values_(unpack(sig_, args, kwargs)) {}
    // The argument called `name` (null where absent); a name the signature
    // lacks is a fault.
    PyObject* operator[](std::string_view name) const {
        for (size_t i = 0; i < sig_.params.size(); ++i)
            if (name == sig_.params[i]) return values_[i];
        ORV_FAULT("an argument the signature lacks");
    }
    // The same, with None as absent.
    PyObject* given(std::string_view name) const {
        PyObject* o = (*this)[name];
        return o == Py_None ? nullptr : o;
    }

  private:
    Signature sig_;
    std::vector<PyObject*> values_;
};

// A vector kind's input of one value per output (w: rows, arms - 1), whose
// column count picks the kind of that many outputs; its rows are copied side
// by side into `rows`, as the engine reads them.
VectorView per_output_matrix(PyObject* o, const char* name, eng::Kind& kind, std::vector<double>& rows) {
    const char* kind_name = eng::kind_name(kind);
    if (const long dims = array_dims(o); dims >= 0 && dims != 2)
        throw NewError{PyExc_ValueError, "'" + std::string(name) + "' must be a 2-D array (rows, arms - 1) for " +
                                             article(kind_name) + kind_name + " forest, not " + std::to_string(dims) +
                                             "-D"};
    const MatrixArg m = matrix(o, name);
    const uint64_t cols = m.view.cols;
    const uint32_t most = eng::max_outputs(kind);
    eng::Kind sized;
    if (cols < 1 || cols > most || !eng::kind_with_outputs(kind, static_cast<uint32_t>(cols), sized))
        throw NewError{PyExc_ValueError, "'" + std::string(name) + "' has " + std::to_string(cols) + " columns where " +
                                             article(kind_name) + kind_name + " forest takes 1 to " +
                                             std::to_string(most) + " (one per arm besides the reference)"};
    kind = sized;
    rows.resize(m.view.rows * cols);
    for (uint64_t i = 0; i < m.view.rows; ++i)
        for (uint64_t j = 0; j < cols; ++j)
            rows[i * cols + j] =
                m.view.data[static_cast<int64_t>(i) * m.view.row_stride + static_cast<int64_t>(j) * m.view.col_stride];
    return VectorView{rows.data(), m.view.rows, static_cast<int64_t>(cols)};
}

// One fit() call's arguments, converted: the engine's data and parameters,
// and the references that keep them alive for the call.
struct FitCall {
    eng::TrainParams p;
    Ref keep_x, keep_groups, keep_progress, keep_binned;
    std::vector<Ref> keep_inputs;
    MatrixArg x;
    VectorArg inputs[eng::kInputCount];
    std::vector<double> w_rows;
    VectorArg groups;
    bool oob_variance = false, oob_halves = false;
    PyObject* progress = nullptr;
    const eng::BinnedMatrix* binned = nullptr;
    eng::TrainData data;
    uint32_t forest_outputs = 0;
    std::vector<double> oob, oob_var, halves;
};

// Converts and checks fit()'s arguments (the engine checks the data).
std::unique_ptr<FitCall> fit_call(const Arguments& a) {
    auto call = std::make_unique<FitCall>();
    FitCall& c = *call;
    eng::TrainParams& p = c.p;
    for (const char* name : kFitRequired)
        if (!a[name])
            throw NewError{PyExc_TypeError, std::string("fit() missing required keyword argument '") + name + "'"};
    p.kind = to_kind(a["kind"]);
    // Strong references for the whole call: NumPy refuses to resize an
    // array someone else holds while the GIL is released.
    c.keep_x = Ref::borrow(a["X"]);
    c.keep_groups = Ref::borrow(a["groups"]);
    for (const eng::InputSpec& entry : eng::kInputTable) c.keep_inputs.push_back(Ref::borrow(a[entry.name]));
    c.x = matrix(a["X"], "X");
    // The inputs the kind declares, each the argument of its name, y first.
    const std::vector<eng::InputUse> declared = eng::inputs_of(p.kind);
    const bool vector_kind = eng::is_vector(p.kind);
    bool per_output = false, labels = false;
    for (const eng::InputUse& use : declared) {
        per_output = per_output || eng::kInputTable[use.slot].width == eng::Width::PerOutput;
        labels = labels || use.check == eng::Check::Labels;
    }
    // A vector kind's outputs come from its per-output input's columns or,
    // without one, from the largest of its arm labels.
    const bool outputs_from_labels = vector_kind && labels && !per_output;
    VectorArg* inputs = c.inputs;
    const auto read = [&](const eng::InputUse& use) {
        const char* name = eng::input_name(use.slot);
        if (vector_kind && eng::kInputTable[use.slot].width == eng::Width::PerOutput) {
            inputs[use.slot].view = per_output_matrix(a[name], name, p.kind, c.w_rows);
            return;
        }
        inputs[use.slot] = vector(a[name], name);
        if (outputs_from_labels && use.check == eng::Check::Labels) {
            const uint32_t outputs = outputs_of_labels(inputs[use.slot].view, name, p.kind);
            if (!eng::kind_with_outputs(p.kind, outputs, p.kind)) ORV_FAULT("a kind without that many outputs");
        }
    };
    read(declared[0]);
    std::vector<const char*> extra;
    bool missing = false;
    for (size_t k = 1; k < declared.size(); ++k) {
        extra.push_back(eng::input_name(declared[k].slot));
        missing = missing || !a.given(extra.back());
    }
    if (missing)
        throw NewError{PyExc_ValueError, std::string(article(eng::kind_name(p.kind))) + eng::kind_name(p.kind) +
                                             " forest needs " + quoted_list(extra, " and ")};
    for (size_t k = 1; k < declared.size(); ++k) read(declared[k]);
    // The inputs every kind reads where given (None: as if absent).
    for (eng::Input in = 0; in < eng::kInputCount; ++in)
        if (eng::kInputTable[in].every_kind && a.given(eng::input_name(in)))
            inputs[in] = vector(a[eng::input_name(in)], eng::input_name(in));
    p.n_trees = static_cast<uint32_t>(to_int(a["n_trees"], "n_trees", 1, 1 << 24));
    p.min_samples_leaf = static_cast<uint32_t>(to_int(a["min_samples_leaf"], "min_samples_leaf", 1, 1ll << 31));
    p.mtry = static_cast<uint32_t>(to_int(a["mtry"], "mtry", 0, 1 << 24));
    p.sample_fraction = to_real(a["sample_fraction"], "sample_fraction");
    p.honest = to_bool(a["honest"], "honest");
    p.honesty_fraction = to_real(a["honesty_fraction"], "honesty_fraction");
    p.max_depth = static_cast<int32_t>(to_int(a["max_depth"], "max_depth", -1, 1 << 30));
    p.ci_group_size = static_cast<uint32_t>(to_int(a["ci_group_size"], "ci_group_size", 1, 1 << 16));
    p.seed = to_seed(a["seed"], "seed");
    p.first_tree = a["first_tree"] ? static_cast<uint64_t>(to_int(a["first_tree"], "first_tree", 0, 1ll << 40)) : 0;
    p.n_threads = threads_arg(a["n_threads"]);
    p.oob = a["oob"] ? to_bool(a["oob"], "oob") : true;
    p.allow_missing = missing_arg(a["missing"]);
    p.keep_leaf_rows = a["keep_leaf_rows"] && to_bool(a["keep_leaf_rows"], "keep_leaf_rows");
    if (a.given("categorical")) {
        const VectorArg flags = vector(a["categorical"], "categorical");
        p.categorical.resize(flags.view.length);
        for (uint64_t j = 0; j < flags.view.length; ++j) p.categorical[j] = eng::value_at(flags.view, j) != 0.0;
    }
    c.oob_variance = p.oob && a["oob_variance"] && to_bool(a["oob_variance"], "oob_variance");
    c.oob_halves = p.oob && a["oob_halves"] && to_bool(a["oob_halves"], "oob_halves");
    if (a.given("groups")) c.groups = vector(a["groups"], "groups");
    c.progress = a.given("progress");
    if (c.progress && !PyCallable_Check(c.progress))
        throw NewError{PyExc_TypeError, "argument 'progress' must be callable or None"};
    c.keep_progress = Ref::borrow(c.progress);
    if (a.given("binned")) {
        c.binned = binned_arg(a["binned"], a["X"]);
        c.keep_binned = Ref::borrow(a["binned"]);
    }
    c.data.x = c.x.view;
    for (eng::Input in = 0; in < eng::kInputCount; ++in) c.data.inputs[in] = inputs[in].view;
    c.data.groups = c.groups.view;
    c.forest_outputs = eng::is_vector(p.kind) ? eng::outputs_per_row(p.kind) : 0;
    return call;
}

eng::TrainJob job_of(FitCall& c) {
    return eng::TrainJob{&c.data, &c.p, &c.oob, c.oob_variance ? &c.oob_var : nullptr,
                         c.oob_halves ? &c.halves : nullptr};
}

// fit()'s answer: (forest, oob[, oob variance][, halves]).
Ref fit_result(FitCall& c, eng::Forest forest) {
    Ref f = wrap(std::move(forest));
    Ref second = c.p.oob ? estimates_array(c.oob, c.forest_outputs) : Ref::borrow(Py_None);
    Ref third = c.oob_variance ? estimates_array(c.oob_var, c.forest_outputs) : Ref();
    Ref fourth = c.oob_halves ? estimates_array(c.halves, 2 * std::max<uint32_t>(c.forest_outputs, 1)) : Ref();
    if (!c.oob_variance && !c.oob_halves) return checked(PyTuple_Pack(2, f.get(), second.get()));
    if (!c.oob_halves) return checked(PyTuple_Pack(3, f.get(), second.get(), third.get()));
    if (!c.oob_variance) return checked(PyTuple_Pack(3, f.get(), second.get(), fourth.get()));
    return checked(PyTuple_Pack(4, f.get(), second.get(), third.get(), fourth.get()));
}

PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Arguments a(kFitSignature, args, kwargs);
        std::unique_ptr<FitCall> c = fit_call(a);
        std::vector<eng::Forest> forests;
        ProgressCounter counter;
        without_gil(
            [&](const WaitHook& hook) {
                forests = eng::train_each({job_of(*c)}, hook, c->progress ? &counter : nullptr, c->binned);
            },
            c->progress, &counter);
        return fit_result(*c, std::move(forests[0]));
    });
}

// fit_many(calls): each a dict of fit()'s keyword arguments, all of one kind
// on one X; the trees of all grown in one pool (see train_each).
PyObject* fit_many(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Arguments a(Signature{"fit_many()", {"calls"}, 1}, args, kwargs);
        if (!a["calls"]) throw NewError{PyExc_TypeError, "fit_many() missing required argument 'calls'"};
        if (!PyList_Check(a["calls"]) && !PyTuple_Check(a["calls"]))
            throw NewError{PyExc_TypeError, "argument 'calls' must be a list or tuple of dicts"};
        const Py_ssize_t n = PySequence_Size(a["calls"]);
        if (n < 0) throw_python_error();
        if (n == 0) throw NewError{PyExc_ValueError, "'calls' must hold at least one fit"};
        std::vector<std::unique_ptr<FitCall>> calls;
        std::vector<Ref> keep;
        const Ref empty = checked(PyTuple_New(0));
        for (Py_ssize_t k = 0; k < n; ++k) {
            keep.push_back(checked(PySequence_GetItem(a["calls"], k)));
            PyObject* item = keep.back().get();
            if (!PyDict_Check(item))
                throw NewError{PyExc_TypeError,
                               "argument 'calls' must be a list or tuple of dicts of fit()'s arguments"};
            calls.push_back(fit_call(Arguments(kFitSignature, empty.get(), item)));
            const FitCall& c = *calls.back();
            const FitCall& first = *calls[0];
            if (c.keep_x.get() != first.keep_x.get())
                throw NewError{PyExc_ValueError, "every fit of 'calls' must take the same X"};
            if (c.p.kind != first.p.kind) throw NewError{PyExc_ValueError, "every fit of 'calls' must be of one kind"};
            if (c.p.categorical != first.p.categorical)
                throw NewError{PyExc_ValueError, "every fit of 'calls' must take the same 'categorical'"};
            if (c.binned != first.binned)
                throw NewError{PyExc_ValueError, "every fit of 'calls' must take the same 'binned'"};
        }
        std::vector<eng::TrainJob> jobs;
        std::vector<PyObject*> progress;
        bool reports = false;
        for (auto& c : calls) {
            c->data.x = calls[0]->x.view;  // one conversion of X for all
            jobs.push_back(job_of(*c));
            progress.push_back(c->progress);
            reports = reports || c->progress;
        }
        std::vector<eng::Forest> forests;
        ProgressCounter counter;
        without_gil(
            [&](const WaitHook& hook) {
                forests = eng::train_each(jobs, hook, reports ? &counter : nullptr, calls[0]->binned);
            },
            progress, &counter);
        Ref out = checked(PyList_New(n));
        for (Py_ssize_t k = 0; k < n; ++k)
            if (PyList_SetItem(out.get(), k, fit_result(*calls[k], std::move(forests[k])).release()) < 0)
                throw_python_error();
        return out;
    });
}

// bin_features(X, categorical=None, n_threads=0): the Binned object of X.
PyObject* bin_features(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Arguments a(Signature{"bin_features()", {"X", "categorical", "n_threads"}, 1}, args, kwargs);
        if (!a["X"]) throw NewError{PyExc_TypeError, "bin_features() missing required argument 'X'"};
        const Ref keep_x = Ref::borrow(a["X"]);
        const MatrixArg x = matrix(a["X"], "X");
        std::vector<uint8_t> categorical;
        if (a.given("categorical")) {
            const VectorArg flags = vector(a["categorical"], "categorical");
            categorical.resize(flags.view.length);
            for (uint64_t j = 0; j < flags.view.length; ++j) categorical[j] = eng::value_at(flags.view, j) != 0.0;
        }
        const uint32_t n_threads = threads_arg(a["n_threads"]);
        auto bins = std::make_unique<eng::BinnedMatrix>();
        without_gil(
            [&](const WaitHook& hook) { *bins = eng::bin_training_features(x.view, categorical, n_threads, hook); });
        PyObject* o = PyType_GenericAlloc(g_binned_type, 0);
        if (!o) throw_python_error();
        auto* b = reinterpret_cast<BinnedObject*>(o);
        b->bins = bins.release();
        b->x = Ref(keep_x).release();
        return Ref::steal(o);
    });
}

PyObject* merge(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Arguments a(Signature{"merge()", {"forests"}, 1}, args, kwargs);
        Ref seq = checked(PySequence_Fast(a["forests"], "argument 'forests' must be a sequence of Forest objects"));
        Ref list = checked(PySequence_List(seq.get()));
        const Py_ssize_t n = PyList_Size(list.get());
        std::vector<const eng::Forest*> forests;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GetItem(list.get(), i);
            if (!PyObject_TypeCheck(item, g_forest_type))
                throw NewError{PyExc_TypeError, "argument 'forests': item " + std::to_string(i) + " is not a Forest"};
            forests.push_back(&forest_of(item));
        }
        if (forests.empty()) throw NewError{PyExc_ValueError, "'forests' is empty"};
        try {
            return wrap(eng::merge(forests));
        } catch (const eng::InvalidInput& e) {
            throw NewError{PyExc_ValueError, e.what()};
        }
    });
}

const Signature kSampleSignature{
    "tree_sample()",
    {"seed", "tree_index", "n", "sample_fraction", "ci_group_size", "honest", "honesty_fraction", "groups"},
    7};

// The sample plan of seed, rows, sample_fraction, honest, honesty_fraction and
// groups (None or labels, one per row, coded into `clusters`).
eng::SamplePlan plan_arg(PyObject* seed, uint64_t rows, PyObject* fraction, PyObject* honest,
                         PyObject* honesty_fraction, PyObject* groups, eng::Clusters& clusters) {
    // The plan may point at the caller's `clusters`, which therefore has to outlive it. group_size
    // is not set here; tree_sample fills it in itself.
    eng::SamplePlan plan;
    plan.seed = to_seed(seed, "seed");
    plan.rows = rows;
    plan.fraction = to_real(fraction, "sample_fraction");
    // Written as a negated range so that NaN is refused too, since its comparisons are false. 1.0
    // is allowed here but not for honesty_fraction below.
    if (!(plan.fraction > 0.0 && plan.fraction <= 1.0))
        throw NewError{PyExc_ValueError, "'sample_fraction' must be in (0, 1]"};
    plan.honest = to_bool(honest, "honest");
    plan.honesty_fraction = to_real(honesty_fraction, "honesty_fraction");
    // The fraction is converted in either case, but its range matters only when honest is set.
    if (plan.honest && !(plan.honesty_fraction > 0.0 && plan.honesty_fraction < 1.0))
        throw NewError{PyExc_ValueError, "'honesty_fraction' must be in (0, 1)"};
    // Without groups plan.clusters keeps its default and `clusters` stays empty.
    if (groups && groups != Py_None) {
        const Ref keep_groups = Ref::borrow(groups);
        VectorArg labels = vector(groups, "groups");
        try {
            clusters = eng::clusters_of_labels(labels.view, plan.rows, "groups");
        } catch (const eng::InvalidInput& e) {
            throw NewError{PyExc_ValueError, e.what()};
        }
        plan.clusters = &clusters;
    }
    return plan;
}

PyObject* tree_sample(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Arguments a(kSampleSignature, args, kwargs);
        const uint64_t tree = static_cast<uint64_t>(to_int(a["tree_index"], "tree_index", 0, 1ll << 40));
        const uint64_t n = static_cast<uint64_t>(to_int(a["n"], "n", 1, (1ll << 32) - 2));
        eng::Clusters clusters;
        eng::SamplePlan plan =
            plan_arg(a["seed"], n, a["sample_fraction"], a["honest"], a["honesty_fraction"], a["groups"], clusters);
        plan.group_size = static_cast<uint32_t>(to_int(a["ci_group_size"], "ci_group_size", 1, 1 << 16));
        eng::TreeRows rows;
        eng::draw_tree_rows(plan, tree, rows);
        std::vector<int64_t> split(rows.split.begin(), rows.split.end());
        std::vector<int64_t> estimate =
            plan.honest ? std::vector<int64_t>(rows.estimate.begin(), rows.estimate.end()) : split;
        Ref s = int_array(split), e = int_array(estimate);
        return checked(PyTuple_Pack(2, s.get(), e.get()));
    });
}

const Signature kPolicySignature{
    "policy_tree()", {"X", "rewards", "depth", "min_samples_leaf", "split_step", "n_threads", "search_depth"}, 5};

PyObject* policy_tree(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Arguments a(kPolicySignature, args, kwargs);
        const Ref keep_x = Ref::borrow(a["X"]), keep_rewards = Ref::borrow(a["rewards"]);
        orvanta::policy::SearchParams p;
        p.depth = static_cast<uint32_t>(to_int(a["depth"], "depth", 1, orvanta::policy::kMaxDepth));
        p.min_samples_leaf = static_cast<uint64_t>(to_int(a["min_samples_leaf"], "min_samples_leaf", 1, 1ll << 40));
        p.split_step = static_cast<uint64_t>(to_int(a["split_step"], "split_step", 1, 1ll << 40));
        p.n_threads = threads_arg(a["n_threads"]);
        if (PyObject* s = a.given("search_depth"))
            p.search_depth = static_cast<uint32_t>(to_int(s, "search_depth", 1, 3));
        MatrixArg x = matrix(a["X"], "X");
        MatrixArg rewards = matrix(a["rewards"], "rewards");
        orvanta::policy::PolicyTree tree;
        without_gil([&](const WaitHook& hook) { tree = orvanta::policy::search(x.view, rewards.view, p, hook); });
        std::vector<int64_t> feature(tree.feature.begin(), tree.feature.end());
        std::vector<int64_t> left(tree.left.begin(), tree.left.end()), right(tree.right.begin(), tree.right.end());
        std::vector<int64_t> action(tree.action.begin(), tree.action.end()),
            count(tree.count.begin(), tree.count.end());
        Ref d = checked(PyDict_New());
        auto set = [&](const char* key, Ref value) {
            if (PyDict_SetItemString(d.get(), key, value.get()) < 0) throw_python_error();
        };
        set("feature", int_array(feature));
        set("threshold", float_array(tree.threshold));
        set("left", int_array(left));
        set("right", int_array(right));
        set("action", int_array(action));
        set("count", int_array(count));
        set("reward", float_array(tree.reward));
        return d;
    });
}

// ---- Forest methods ----------------------------------------------------------

PyObject* forest_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Arguments a(Signature{"predict()", {"X", "variance", "n_threads", "raw", "missing"}, 1}, args, kwargs);
        const eng::Forest& forest = forest_of(self);
        const Ref keep_self = Ref::borrow(self), keep_x = Ref::borrow(a["X"]);
        MatrixArg x = matrix(a["X"], "X");
        const bool with_variance = a["variance"] ? to_bool(a["variance"], "variance") : false;
        const uint32_t threads = threads_arg(a["n_threads"]);
        const bool raw = a["raw"] ? to_bool(a["raw"], "raw") : false;
        const bool allow_missing = missing_arg(a["missing"]);
        std::vector<double> est, var, raw_var;
        without_gil([&](const WaitHook& hook) {
            eng::predict(forest, x.view, threads, hook, est, with_variance ? &var : nullptr,
                         with_variance && raw ? &raw_var : nullptr, allow_missing);
        });
        if (with_variance && raw) var.swap(raw_var);
        const uint32_t outputs = eng::is_vector(forest.kind) ? eng::outputs_per_row(forest.kind) : 0;
        Ref e = estimates_array(est, outputs);
        if (!with_variance) return e;
        Ref v = estimates_array(var, outputs);
        return checked(PyTuple_Pack(2, e.get(), v.get()));
    });
}

Ref sparse_rows(eng::SparseRows& w);

// The forest weights of the rows of X over the training rows, as a CSR
// matrix (indptr, indices, values).
PyObject* forest_weights(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Arguments a(Signature{"weights()", {"X", "n_threads", "missing"}, 1}, args, kwargs);
        const eng::Forest& forest = forest_of(self);
        const Ref keep_self = Ref::borrow(self), keep_x = Ref::borrow(a["X"]);
        MatrixArg x = matrix(a["X"], "X");
        const uint32_t threads = threads_arg(a["n_threads"]);
        const bool allow_missing = missing_arg(a["missing"]);
        eng::SparseRows w;
        without_gil(
            [&](const WaitHook& hook) { w = eng::forest_weights(forest, x.view, threads, hook, allow_missing); });
        return sparse_rows(w);
    });
}

// The weights as CSR arrays (indptr, indices, values) for Python.
Ref sparse_rows(eng::SparseRows& w) {
    const std::vector<int64_t> indptr(w.indptr.begin(), w.indptr.end());
    std::vector<uint64_t>().swap(w.indptr);
    Ref ip = int_array(indptr);
    const std::vector<int64_t> indices(w.indices.begin(), w.indices.end());
    std::vector<uint32_t>().swap(w.indices);
    Ref ix = int_array(indices);
    Ref v = float_array(w.values);
    return checked(PyTuple_Pack(3, ip.get(), ix.get(), v.get()));
}

// What oob_weights() and oob_variance() take: the training rows X and the
// sample plan their trees were grown with (which points at `clusters`, so
// this stays where it was made).
struct OutOfBagArgs {
    static constexpr const char* kNames[] = {"X",      "seed",       "sample_fraction", "honest", "honesty_fraction",
                                             "groups", "first_tree", "n_threads",       "missing"};
    static Signature signature(const char* name) {
        return {name, std::vector<const char*>(std::begin(kNames), std::end(kNames)), 5};
    }

    Ref keep_x;
    MatrixArg x;
    eng::Clusters clusters;
    eng::SamplePlan plan;
    uint64_t first_tree = 0;
    uint32_t threads = 0;
    bool allow_missing = false;

    explicit OutOfBagArgs(const Arguments& a) : keep_x(Ref::borrow(a["X"])), x(matrix(a["X"], "X")) {
        plan = plan_arg(a["seed"], x.view.rows, a["sample_fraction"], a["honest"], a["honesty_fraction"], a["groups"],
                        clusters);
        first_tree = a["first_tree"] ? static_cast<uint64_t>(to_int(a["first_tree"], "first_tree", 0, 1ll << 40)) : 0;
        threads = threads_arg(a["n_threads"]);
        allow_missing = missing_arg(a["missing"]);
    }
    OutOfBagArgs(const OutOfBagArgs&) = delete;
    OutOfBagArgs& operator=(const OutOfBagArgs&) = delete;
};

// The out-of-bag weights of the training rows X, from the sample plan.
PyObject* forest_oob_weights(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Arguments a(OutOfBagArgs::signature("oob_weights()"), args, kwargs);
        const eng::Forest& forest = forest_of(self);
        const Ref keep_self = Ref::borrow(self);
        const OutOfBagArgs o(a);
        eng::SparseRows w;
        without_gil([&](const WaitHook& hook) {
            w = eng::out_of_bag_weights(forest, o.x.view, o.plan, o.first_tree, o.threads, hook, o.allow_missing);
        });
        return sparse_rows(w);
    });
}

// Kaplan-Meier curves over the forest weights (out of bag when a seed is given).
PyObject* forest_survival(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Arguments a(Signature{"survival()",
                                    {"X", "time", "event", "times", "weight", "n_threads", "missing", "seed",
                                     "sample_fraction", "honest", "honesty_fraction", "groups", "first_tree"},
                                    4},
                          args, kwargs);
        const eng::Forest& forest = forest_of(self);
        const Ref keep_self = Ref::borrow(self), keep_x = Ref::borrow(a["X"]);
        MatrixArg x = matrix(a["X"], "X");
        const auto copy = [&](const char* name) {
            VectorArg v = vector(a[name], name);
            std::vector<double> out(v.view.length);
            for (uint64_t i = 0; i < v.view.length; ++i) out[i] = eng::value_at(v.view, i);
            return out;
        };
        const std::vector<double> time = copy("time"), event = copy("event"), times = copy("times");
        if (event.size() != time.size()) throw NewError{PyExc_ValueError, "'event' and 'time' differ in length"};
        std::vector<double> weight;
        if (a.given("weight")) {
            weight = copy("weight");
            if (weight.size() != time.size()) throw NewError{PyExc_ValueError, "'weight' and 'time' differ in length"};
        }
        eng::EventRows events{time.data(), event.data(), weight.empty() ? nullptr : weight.data(), time.size()};
        const uint32_t threads = threads_arg(a["n_threads"]);
        const bool allow_missing = missing_arg(a["missing"]);
        eng::Clusters clusters;
        eng::SamplePlan plan;
        const bool oob = a.given("seed") != nullptr;
        if (oob && !(a.given("sample_fraction") && a.given("honest") && a.given("honesty_fraction")))
            throw NewError{PyExc_TypeError,
                           "survival() with a seed (out of bag) needs sample_fraction, honest and honesty_fraction"};
        if (oob)
            plan = plan_arg(a["seed"], x.view.rows, a["sample_fraction"], a["honest"], a["honesty_fraction"],
                            a["groups"], clusters);
        const uint64_t first_tree =
            a["first_tree"] ? static_cast<uint64_t>(to_int(a["first_tree"], "first_tree", 0, 1ll << 40)) : 0;
        std::vector<double> out;
        without_gil([&](const WaitHook& hook) {
            out = eng::survival_curves(forest, x.view, events, times, threads, hook, allow_missing,
                                       oob ? &plan : nullptr, first_tree);
        });
        return estimates_array(out, static_cast<uint32_t>(times.size()));
    });
}

PyObject* forest_oob_variance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Arguments a(OutOfBagArgs::signature("oob_variance()"), args, kwargs);
        const eng::Forest& forest = forest_of(self);
        const Ref keep_self = Ref::borrow(self);
        const OutOfBagArgs o(a);
        std::vector<double> var;
        without_gil([&](const WaitHook& hook) {
            var = eng::out_of_bag_variance(forest, o.x.view, o.plan, o.first_tree, o.threads, hook, o.allow_missing);
        });
        return estimates_array(var, eng::is_vector(forest.kind) ? eng::outputs_per_row(forest.kind) : 0);
    });
}

PyObject* forest_to_bytes(PyObject* self, PyObject*) {
    return guarded([&] {
        const std::string bytes = eng::to_bytes(forest_of(self));
        // The size is passed explicitly because the byte form may contain zero bytes.
        return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    });
}

// Serves both the static method Forest.from_bytes and the module function _from_bytes, so the
// first argument is ignored.
PyObject* forest_from_bytes(PyObject*, PyObject* arg) {
    return guarded([&] {
        Ref bytes;
        // A bytes object is used as it is. A bytearray, or an object with tobytes such as a
        // memoryview or a NumPy array, is first copied into one. A list of integers is refused,
        // although bytes() would accept it.
        if (PyBytes_Check(arg)) {
            bytes = Ref::borrow(arg);
        } else if (PyByteArray_Check(arg) || PyObject_HasAttrString(arg, "tobytes")) {
            bytes = checked(PyObject_Bytes(arg));
        } else {
            Ref name = checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(arg)), "__name__"));
            throw NewError{PyExc_TypeError, "argument 'data' must be bytes, not " + utf8(name.get())};
        }
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw_python_error();
        try {
            // The pointer leads into `bytes`, which stays referenced until parsing is over.
            return wrap(eng::from_bytes(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)));
        } catch (const eng::InvalidInput& e) {
            throw NewError{PyExc_ValueError, e.what()};
        }
    });
}

// Returns the pair pickle expects: a callable and its argument tuple, so that loading calls
// _from_bytes(data).
PyObject* forest_reduce(PyObject* self, PyObject*) {
    return guarded([&] {
        // A module-level loader: pickle finds it by module and name.
        Ref loader = checked(PyObject_GetAttrString(g_module, "_from_bytes"));
        // forest_to_bytes is an entry point with its own guard, so it signals failure by a null
        // result with the Python error set, not by a C++ exception.
        Ref bytes = Ref::steal(forest_to_bytes(self, nullptr));
        if (!bytes) throw_python_error();
        Ref inner = checked(PyTuple_Pack(1, bytes.get()));
        return checked(PyTuple_Pack(2, loader.get(), inner.get()));
    });
}

PyObject* forest_importances(PyObject* self, PyObject*) {
    return guarded([&] { return float_array(eng::feature_importances(forest_of(self))); });
}

PyObject* forest_tree(PyObject* self, PyObject* arg) {
    return guarded([&] {
        const eng::Forest& forest = forest_of(self);
        const int64_t i = to_int(arg, "i", 0, static_cast<int64_t>(forest.trees.size()) - 1);
        const eng::Tree& t = forest.trees[static_cast<size_t>(i)];
        const size_t nodes = t.nodes.size(), leaves = t.leaf_count.size();
        std::vector<int64_t> feature(nodes), left(nodes), right(nodes), count(leaves), nan_left(nodes);
        std::vector<double> threshold(nodes);
        const std::vector<uint8_t> routes = t.nan_goes_left();
        for (size_t k = 0; k < nodes; ++k) {
            nan_left[k] = routes[k];
            feature[k] = t.nodes[k].feature;
            left[k] = t.nodes[k].left;
            right[k] = t.nodes[k].right();
            threshold[k] = t.nodes[k].threshold;
        }
        for (size_t k = 0; k < leaves; ++k) count[k] = t.leaf_count[k];
        Ref d = checked(PyDict_New());
        auto set = [&](const char* key, Ref value) {
            if (PyDict_SetItemString(d.get(), key, value.get()) < 0) throw_python_error();
        };
        set("feature", int_array(feature));
        set("threshold", float_array(threshold));
        set("left", int_array(left));
        set("right", int_array(right));
        set("nan_left", int_array(nan_left));
        set("leaf_count", int_array(count));
        // Per node, the category codes a categorical split sends left, as a
        // 256-bit mask in four words (all zero at other nodes).
        std::vector<int64_t> words(nodes * 4, 0);
        for (size_t k = 0; k < nodes && !t.set_of_node.empty(); ++k)
            if (t.set_of_node[k])
                for (size_t w = 0; w < 4; ++w)
                    words[k * 4 + w] = static_cast<int64_t>(t.category_sets[t.set_of_node[k] - 1].bits[w]);
        set("category_words", int_array(words));
        const std::vector<const char*> names = eng::stat_names(forest.kind);
        const size_t k = names.size();
        for (size_t s = 0; s < k; ++s) {
            std::vector<double> column(leaves);
            for (size_t l = 0; l < leaves; ++l) column[l] = t.leaf_stats[l * k + s];
            set(names[s], float_array(column));
        }
        return d;
    });
}

PyObject* get_kind(PyObject* self, void*) {
    return guarded([&] { return to_str(eng::kind_name(forest_of(self).kind)); });
}
PyObject* get_n_trees(PyObject* self, void*) {
    return guarded([&] { return checked(PyLong_FromSize_t(forest_of(self).trees.size())); });
}
PyObject* get_n_features(PyObject* self, void*) {
    return guarded([&] { return checked(PyLong_FromUnsignedLong(forest_of(self).n_features)); });
}
// Gives 1 for a kind with a single estimate, whereas the array helpers are passed 0 for such kinds
// to get a one-dimensional result.
PyObject* get_n_outputs(PyObject* self, void*) {
    return guarded([&] { return checked(PyLong_FromUnsignedLong(eng::outputs_per_row(forest_of(self).kind))); });
}

PyObject* get_group_size(PyObject* self, void*) {
    return guarded([&] { return checked(PyLong_FromUnsignedLong(forest_of(self).group_size)); });
}

PyObject* forest_repr(PyObject* self) {
    return guarded([&] {
        const eng::Forest& f = forest_of(self);
        return to_str(std::string("Forest(kind='") + eng::kind_name(f.kind) +
                      "', n_trees=" + std::to_string(f.trees.size()) + ", n_features=" + std::to_string(f.n_features) +
                      ", ci_group_size=" + std::to_string(f.group_size) + ")");
    });
}

#define ORV_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef g_forest_methods[] = {
    {"predict", ORV_KW(forest_predict), kArgs,
     "predict($self, X, variance=False, n_threads=0, raw=False, missing='error')\n--\n\nEstimates at the rows of X; "
     "with variance, (estimates, variances); with raw, the variances before the non-negative correction; with "
     "missing='split', NaN in X follows each split's stored direction."},
    {"oob_variance", ORV_KW(forest_oob_variance), kArgs,
     "oob_variance($self, X, seed, sample_fraction, honest, honesty_fraction, groups=None, first_tree=0, "
     "n_threads=0, missing='error')\n--\n\nThe out-of-bag estimates' variances of the training rows X, as "
     "fit(oob_variance=True) gives them, from the sample plan the forest was trained with (its seed, sampling "
     "arguments and groups)."},
    {"weights", ORV_KW(forest_weights), kArgs,
     "weights($self, X, n_threads=0, missing='error')\n--\n\nThe forest weights of the rows of X over the "
     "training rows as CSR arrays (indptr, indices, values): per row, the mean over trees of 1/|leaf| for each "
     "estimation row sharing its leaf; each row's weights sum to 1. The forest must be fitted with "
     "keep_leaf_rows=True."},
    {"oob_weights", ORV_KW(forest_oob_weights), kArgs,
     "oob_weights($self, X, seed, sample_fraction, honest, honesty_fraction, groups=None, first_tree=0, "
     "n_threads=0, missing='error')\n--\n\nThe forest weights of the training rows X from the trees that did "
     "not draw each row (the sample plan as for oob_variance), CSR arrays like weights()."},
    {"survival", ORV_KW(forest_survival), kArgs,
     "survival($self, X, time, event, times, weight=None, n_threads=0, missing='error', seed=None, "
     "sample_fraction=None, honest=None, honesty_fraction=None, groups=None, first_tree=0)\n--\n\n"
     "Kaplan-Meier curves at `times` (rows, len(times)) over the forest weights of the rows of X, the training "
     "rows' time, event and optional weight as given; with seed (and the sampling arguments, as for "
     "oob_variance), over the out-of-bag weights of the training rows X."},
    {"to_bytes", forest_to_bytes, METH_NOARGS, "to_bytes($self)\n--\n\nThe forest's versioned byte form."},
    {"from_bytes", forest_from_bytes, METH_O | METH_STATIC,
     "from_bytes(data)\n--\n\nA forest from to_bytes() output; ValueError on bad bytes."},
    {"feature_importances", forest_importances, METH_NOARGS,
     "feature_importances($self)\n--\n\nDepth-weighted split frequencies, summing to 1."},
    {"tree", forest_tree, METH_O,
     "tree($self, i)\n--\n\nArrays of tree i's nodes and leaves; nan_left is 1 where a split sends NaN left."},
    {"__reduce__", forest_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_forest_getters[] = {{"kind", get_kind, nullptr,
                                   "'regression', 'causal', 'causal_continuous', 'instrumental', 'multi_arm', "
                                   "'propensity', 'survival' or 'causal_survival'",
                                   nullptr},
                                  {"n_outputs", get_n_outputs, nullptr,
                                   "estimates per row: the arms besides the reference for 'multi_arm' and 'propensity' "
                                   "(predictions of shape (n, n_outputs)), "
                                   "else 1",
                                   nullptr},
                                  {"n_trees", get_n_trees, nullptr, "number of trees", nullptr},
                                  {"n_features", get_n_features, nullptr, "number of features", nullptr},
                                  {"ci_group_size", get_group_size, nullptr, "trees per little bag", nullptr},
                                  {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef g_functions[] = {
    {"fit", ORV_KW(fit), kArgs,
     "fit(kind, X, y, w=None, arm=None, *, n_trees, min_samples_leaf, mtry, sample_fraction, honest, "
     "honesty_fraction, max_depth, ci_group_size, seed, first_tree=0, n_threads=0, oob=True, z=None, "
     "sample_weight=None, groups=None, missing='error', oob_variance=False, progress=None, oob_halves=False, "
     "keep_leaf_rows=False, categorical=None, binned=None)\n--\n\n"
     "Trains a forest; returns (forest, out-of-bag estimates or None), and with oob_variance=True a further "
     "item, the out-of-bag estimates' variances from the groups of trees that left the row out; with "
     "oob_halves=True a last item of shape (rows, 2 * outputs): the out-of-bag estimates of the trees of even "
     "and of odd index apart (NaN where a half never left the row out). For kind 'multi_arm', w is a 2-D "
     "(rows, arms - 1) array of residual arm indicators and arm the labels 0 (reference) to arms - 1; its "
     "estimates, out-of-bag and predicted, are (rows, arms - 1) arrays. For kind 'propensity', y holds arm "
     "labels 0 (reference) to arms - 1 and the estimates are each arm's share P(T = a | x) for the arms 1 to "
     "arms - 1, (rows, arms - 1) arrays too. With missing='split', NaN in X is allowed: "
     "each split also learns which side its NaN rows go to. With progress, a callable, progress(stage, done, total) "
     "is called on this thread as the stages 'trees' and 'out-of-bag' begin, at most ten times a second while "
     "they run, and as they end; an exception it raises stops the fit and propagates. With keep_leaf_rows, each "
     "leaf keeps the training rows that filled it, for Forest.weights(). categorical: one flag per column of X; "
     "a flagged column holds category codes 0 to 254 (NaN missing), and its splits send a set of codes left. "
     "binned: bin_features() of this X object and categorical flags, so that several fits bin X once."},
    {"policy_tree", ORV_KW(policy_tree), kArgs,
     "policy_tree(X, rewards, depth, min_samples_leaf, split_step, n_threads=0, search_depth=None)\n--\n\n"
     "The tree of at most `depth` (1 to 20) levels maximising the total reward of the actions it assigns "
     "(rewards: one column per action), found exactly when search_depth is None or depth (at most 3); "
     "with search_depth (1 to 3) below depth, each node takes the root split of the best exact "
     "search_depth-level tree (or the greedy subtree where that is better); a dict of node arrays in "
     "preorder (feature -1 at leaves, x <= threshold goes left)."},
    {"fit_many", ORV_KW(fit_many), kArgs,
     "fit_many(calls)\n--\n\nSeveral forests of one kind on one X: calls is a sequence of dicts, each of fit()'s "
     "keyword arguments (the same kind, X, categorical and binned in all). Returns the list of what fit() would "
     "return for each, bit for bit; the trees of all are grown in one pool, each forest's in turn, then each "
     "forest's out-of-bag pass. Each fit's progress callable hears its own forest's stages."},
    {"bin_features", ORV_KW(bin_features), kArgs,
     "bin_features(X, categorical=None, n_threads=0)\n--\n\nX binned as fit() bins it (NaN allowed), for "
     "several fits on X: pass it as fit()'s binned=, with the same X object and categorical flags."},
    {"_from_bytes", forest_from_bytes, METH_O, "_from_bytes(data)\n--\n\nForest.from_bytes, for pickle."},
    {"merge", ORV_KW(merge), kArgs, "merge(forests)\n--\n\nOne forest holding the trees of all."},
    {"tree_sample", ORV_KW(tree_sample), kArgs,
     "tree_sample(seed, tree_index, n, sample_fraction, ci_group_size, honest, honesty_fraction, groups=None)"
     "\n--\n\nThe (splitting rows, estimation rows) of one tree; with groups, clusters are drawn whole."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT,
                            "orvanta._engine",
                            "The forest engine of orvanta.",
                            0,
                            g_functions,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

PyObject* init_module() {
    return guarded([] {
        if (g_module)
            throw NewError{PyExc_ImportError, "orvanta._engine may be initialised only once per interpreter process"};
        numpy::ensure_loaded();
        PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(forest_dealloc)},
                               {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
                               {Py_tp_methods, g_forest_methods},
                               {Py_tp_getset, g_forest_getters},
                               {Py_tp_repr, reinterpret_cast<void*>(forest_repr)},
                               {0, nullptr}};
        PyType_Spec spec = {"orvanta._engine.Forest", sizeof(ForestObject), 0, Py_TPFLAGS_DEFAULT, slots};
        g_forest_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
        PyType_Slot binned_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(binned_dealloc)},
                                      {Py_tp_new, reinterpret_cast<void*>(refuse_new_binned)},
                                      {0, nullptr}};
        PyType_Spec binned_type_def = {"orvanta._engine.Binned", sizeof(BinnedObject), 0, Py_TPFLAGS_DEFAULT,
                                       binned_slots};
        g_binned_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&binned_type_def)));
        Ref module = checked(PyModule_Create2(&g_module_def, 3));
        Py_INCREF(g_forest_type);
        if (PyModule_AddObject(module.get(), "Forest", reinterpret_cast<PyObject*>(g_forest_type)) < 0) {
            Py_DECREF(g_forest_type);
            throw_python_error();
        }
        Py_INCREF(g_binned_type);
        if (PyModule_AddObject(module.get(), "Binned", reinterpret_cast<PyObject*>(g_binned_type)) < 0) {
            Py_DECREF(g_binned_type);
            throw_python_error();
        }
        g_module = Ref(module).release();
        return module;
    });
}

}  // namespace
}  // namespace orvanta::py

// The import system looks for PyInit_ followed by the last part of the module's name, so this name
// has to change along with "orvanta._engine".
PyMODINIT_FUNC PyInit__engine(void) { return orvanta::py::init_module(); }
