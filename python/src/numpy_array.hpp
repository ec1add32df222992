// Our own small layer over NumPy's C API capsule (no NumPy headers): array
// checks, descriptors and new 1-D float64 arrays, identical in NumPy 1.x and 2.x.
#pragma once

#include <cstdint>

#include "pyref.hpp"

namespace orvanta::py::numpy {

// Field layout of an array object shared by NumPy 1.x and 2.x.
struct ArrayFields {
    PyObject_HEAD char* data;
    int nd;
    intptr_t* dimensions;
    intptr_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

inline ArrayFields* fields(PyObject* a) { return reinterpret_cast<ArrayFields*>(a); }

// Loads the API table on first use; raises InternalFault when NumPy cannot
// be reached.
void ensure_loaded();

bool is_array(PyObject* o);
// Whether the array's element type is equivalent to native float64.
bool is_float64(PyObject* array);
// A new C-contiguous, writeable float64 vector of n elements.
Ref new_vector(intptr_t n);

}  // namespace orvanta::py::numpy
