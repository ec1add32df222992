// Loads NumPy's _ARRAY_API capsule and calls the few slots we use.
#include "numpy_array.hpp"

#include "guard.hpp"

namespace orvanta::py::numpy {
namespace {

// Slots of the API table that are the same in NumPy 1.x and 2.x.
constexpr int kArrayType = 2;
constexpr int kDescrFromType = 45;
constexpr int kNew = 93;
constexpr int kEquivTypes = 182;
constexpr int kDoubleTypeNum = 12;

// Doubles as the loaded flag: null until ensure_loaded succeeds.
void** g_api = nullptr;
PyObject* g_capsule = nullptr;  // kept for the life of the process

using DescrFromTypeFn = PyObject* (*)(int);
using NewFn = PyObject* (*)(PyTypeObject*, int, intptr_t*, int, intptr_t*, void*, int, int, PyObject*);
using EquivTypesFn = unsigned char (*)(PyObject*, PyObject*);

// Returns a new reference, or null with a Python error pending.
PyObject* load_capsule(const char* module) {
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) return nullptr;
    PyObject* cap = PyObject_GetAttrString(mod, "_ARRAY_API");
    Py_DECREF(mod);
    return cap;
}

}  // namespace

void ensure_loaded() {
    if (g_api) return;
    PyObject* cap = load_capsule("numpy.core.multiarray");
    if (!cap) {
        // The failed import's error must be dropped before the second module path is tried.
        PyErr_Clear();
        cap = load_capsule("numpy._core.multiarray");
    }
    std::string detail = "could not import numpy";
    if (cap) {
        // The null name matches only a capsule that was itself created without a name.
        void* table = PyCapsule_GetPointer(cap, nullptr);
        if (table) {
            // The reference is kept rather than dropped, so the capsule stays alive as long as
            // g_api points to its table.
            g_capsule = cap;
            g_api = static_cast<void**>(table);
            return;
        }
        detail = "_ARRAY_API is not a capsule";
        Py_DECREF(cap);
    }
    // Clears what the failed import or capsule lookup left pending, so that only the fault is
    // reported.
    PyErr_Clear();
    ORV_FAULT("Failed to access NumPy array API capsule: " + detail);
}

bool is_array(PyObject* o) {
    ensure_loaded();
    return PyObject_TypeCheck(o, static_cast<PyTypeObject*>(g_api[kArrayType]));
}

bool is_float64(PyObject* array) {
    ensure_loaded();
    PyObject* f64 = reinterpret_cast<DescrFromTypeFn>(g_api[kDescrFromType])(kDoubleTypeNum);
    if (!f64) throw_python_error();
    // Compares by equivalence, not by pointer, so a byte-swapped float64 array gives false. The
    // cast in fields is unchecked: the argument must already have passed is_array.
    const bool same = reinterpret_cast<EquivTypesFn>(g_api[kEquivTypes])(fields(array)->descr, f64) != 0;
    Py_DECREF(f64);
    return same;
}

Ref new_vector(intptr_t n) {
    ensure_loaded();
    intptr_t dims[1] = {n};
    // With null strides and data NumPy allocates the buffer itself and leaves it uninitialised, so
    // the caller must fill all n elements.
    return checked(reinterpret_cast<NewFn>(g_api[kNew])(static_cast<PyTypeObject*>(g_api[kArrayType]), 1, dims,
                                                        kDoubleTypeNum, nullptr, nullptr, 0, 0, nullptr));
}

}  // namespace orvanta::py::numpy
