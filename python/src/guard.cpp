// Translation of C++ outcomes into Python exceptions at the boundary.
#include "guard.hpp"

#include <cstdio>
#include <new>

#include "../../core/src/common/pool.hpp"

namespace orvanta::py {

// Moves failures between C++ and Python. An error pending in the interpreter is lifted into a
// PythonError, unwinds as a C++ exception and is put back by raise_current_exception. A NewError
// carries just a class and a message, and its Python exception object is built at that last step.
// Everything here works on the calling thread's error indicator, so the GIL must be held.
PythonError::PythonError() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    type = Ref::steal(t);
    value = Ref::steal(v);
    traceback = Ref::steal(tb);
}

void throw_python_error() {
    // PythonError built from an empty indicator would hold three nulls, and restoring those leaves
    // no exception set behind a null result.
    if (!PyErr_Occurred()) throw NewError{PyExc_SystemError, "attempted to fetch exception but none was set"};
    throw PythonError();
}

void check_signals() {
    if (PyErr_CheckSignals() < 0) throw_python_error();
}

void throw_core_error(const CoreError& e) {
    throw NewError{e.is_input() ? PyExc_ValueError : PyExc_RuntimeError, e.message()};
}

PyObject* internal_fault_class() {
    // A failed creation leaves this null, so the next call tries again. Callers get a borrowed
    // reference.
    static PyObject* cls = nullptr;
    if (!cls) {
        cls = PyErr_NewExceptionWithDoc("_orvanta.InternalFault",
                                        "Raised when the native code of _orvanta meets an internal fault.\n\n"
                                        "Like SystemExit it derives from BaseException, so that it typically\n"
                                        "propagates all the way up and ends the interpreter.",
                                        PyExc_BaseException, nullptr);
    }
    return cls;
}

namespace {

void set_new_error(PyObject* type, const std::string& message) {
    // With "replace", malformed UTF-8 in a message becomes U+FFFD instead of raising a
    // UnicodeDecodeError in place of the real error.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void raise_internal_fault(const char* file, int line, const std::string& text) {
    // Printed before any Python call, so the location reaches stderr even if creating the class
    // fails.
    std::fprintf(stderr, "_orvanta: internal fault at %s:%d: %s\n", file, line, text.c_str());
    std::fflush(stderr);
    PyObject* cls = internal_fault_class();
    if (!cls) return;  // creating the class failed and set its own error
    set_new_error(cls, text.empty() ? std::string("internal fault") : text);
}

}  // namespace

void raise_current_exception() noexcept {
    try {
        // Rethrows the exception being handled to sort it by type, so this must be called from
        // inside a catch block; elsewhere it would terminate the process.
        throw;
    } catch (PythonError& e) {
        // PyErr_Restore takes over all three references, hence release.
        PyErr_Restore(e.type.release(), e.value.release(), e.traceback.release());
    } catch (NewError& e) {
        set_new_error(e.type, e.message);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler must stay ahead of that one or
        // memory exhaustion would be reported as an internal fault.
        PyErr_NoMemory();
    } catch (const ForkedDuringLoop& e) {
        set_new_error(PyExc_RuntimeError, e.what());
    } catch (const InternalFault& f) {
        raise_internal_fault(f.file(), f.line(), f.text());
    } catch (const std::exception& e) {
        raise_internal_fault("unknown", 0, e.what());
    } catch (...) {
        raise_internal_fault("unknown", 0, "");
    }
}

}  // namespace orvanta::py
