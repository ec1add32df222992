// The boundary guard: runs an entry point's body and turns every C++ outcome
// into a Python result or a raised exception. No C++ exception leaves it.
#pragma once

#include <string>

#include "../../core/src/common/errors.hpp"
#include "pyref.hpp"

namespace orvanta::py {

// A Python exception is pending in the interpreter (it was raised by a call
// we made); it is fetched at once so that cleanup cannot disturb it.
struct PythonError {
    PythonError();
    Ref type, value, traceback;
};

// A new exception described by class and message, raised at the boundary.
struct NewError {
    PyObject* type;
    std::string message;
};

// Throws PythonError for the interpreter's pending exception.
[[noreturn]] void throw_python_error();

// Returns o, or throws the pending error when o is null.
inline PyObject* check(PyObject* o) {
    if (!o) throw_python_error();
    return o;
}
inline Ref checked(PyObject* o) { return Ref::steal(check(o)); }

// Raises the core error as ValueError (input kinds) or RuntimeError.
[[noreturn]] void throw_core_error(const CoreError& e);

// The InternalFault class (derived from BaseException), created once.
PyObject* internal_fault_class();

// Sets the interpreter's exception for whatever is being handled.
void raise_current_exception() noexcept;

// Runs pending signal handlers on the calling thread, so that Ctrl-C stops a
// long call; throws what a handler raised. The hook of the core's long loops.
void check_signals();

template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

template <class Body>
int guarded_int(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        raise_current_exception();
        return -1;
    }
}

}  // namespace orvanta::py
