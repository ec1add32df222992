// Unpacking of an entry point's arguments and their conversion into views,
// texts, counts and flags, with the parser's messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../core/src/common/views.hpp"
#include "guard.hpp"

namespace orvanta::py {

struct Signature {
    const char* name;  // as used in messages, e.g. "create_model()"
    std::vector<const char*> params;
    size_t required;
};

// One borrowed object per parameter, nullptr where absent.
std::vector<PyObject*> unpack(const Signature& sig, PyObject* args, PyObject* kwargs);

// A converted array: a view of the caller's buffer, or of an aligned copy
// when the buffer is not 8-byte aligned or its strides are not whole doubles.
// `array` holds the array for as long as the view lives: with that reference
// NumPy's own check refuses to resize the array, and so free the buffer,
// while we read it (signal handlers may run Python code during a call).
struct MatrixArg {
    FeatureMatrix view;
    std::unique_ptr<double[]> copy;
    Ref array;
};
struct VectorArg {
    VectorView view;
    std::unique_ptr<double[]> copy;
    Ref array;
};

// Runs one parameter's conversion; a TypeError it raises is raised again
// with "argument '{param}': " in front and the same cause.
template <class F>
auto convert(const char* param, F&& f) -> decltype(f());
[[noreturn]] void rethrow_with_parameter(const char* param, PythonError& e);

// Raises TypeError "'{type}' object cannot be converted to '{kind}'".
[[noreturn]] void cannot_convert(PyObject* o, const char* kind);

// The checks of to_matrix and to_vector without taking a view: an entry point
// checks every argument before it takes any view, because converting a later
// argument (iterating feature_names) runs the caller's code, which could
// resize or retype an array whose view was already taken.
void check_matrix(PyObject* o);
void check_vector(PyObject* o);
MatrixArg to_matrix(PyObject* o);
VectorArg to_vector(PyObject* o);
std::string to_text(PyObject* o);
std::optional<std::vector<std::string>> to_names(PyObject* o);
uint64_t to_count(PyObject* o);
bool to_flag(PyObject* o);

// Views of a training array a Model kept, taken afresh: the caller may have
// reshaped or retyped it in place, which is an internal fault here, not an
// argument error.
MatrixArg kept_matrix(PyObject* array, const char* what);
VectorArg kept_vector(PyObject* array, const char* what);

// The values of a float64 array of any shape in element order (as NumPy's
// ravel() gives them): a result's predictions, which the caller may reshape
// in place. Another element type raises ValueError naming `what`.
std::vector<double> array_values(PyObject* array, const char* what);

std::string utf8(PyObject* text);
// A new str from UTF-8 text.
Ref to_str(const std::string& text);

template <class F>
auto convert(const char* param, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (PythonError& e) {
        rethrow_with_parameter(param, e);
    }
}

}  // namespace orvanta::py
