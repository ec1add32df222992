// Conversions and GIL handling for the _engine module.
#include "engine_support.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "numpy_array.hpp"

namespace orvanta::py::engine_support {
namespace {

// Puts the argument name in quotes before the text, so to_real rejecting "rate" reads "'rate' must
// be finite".
[[noreturn]] void value_error(const char* name, const std::string& text) {
    throw NewError{PyExc_ValueError, std::string("'") + name + "' " + text};
}

// Needs the GIL, as it asks the Python type of o for its name.
[[noreturn]] void type_error(const char* name, PyObject* o, const char* expected) {
    Ref type_name = checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
    throw NewError{PyExc_TypeError,
                   std::string("argument '") + name + "' must be " + expected + ", not " + utf8(type_name.get())};
}

// Raised by the wait hook once a signal handler (or the progress callable) has raised.
struct Interrupted {};

// Hands a progress counter's readings to a Python callable (that of the
// counter's part, for a call of several forests), skipping those that say
// nothing new or come too soon after the last. Used with the GIL held.
class ProgressReport {
  public:
    ProgressReport(std::vector<PyObject*> callables, const ProgressCounter* counter)
        : callables_(std::move(callables)), counter_(counter) {}

    // False when the callable raised; its exception is then pending.
    bool report() {
        if (!counter_ || counter_->stage() == Stage::None) return true;
        const uint32_t part = counter_->part();
        // A part past the end of the list, or one with a null entry, is silently not reported.
        PyObject* callable = part < callables_.size() ? callables_[part] : nullptr;
        if (!callable) return true;
        const Stage stage = counter_->stage();
        const uint64_t total = counter_->total();
        // Clamped so that the callable never sees more done than total, and so that the done !=
        // total test below recognises the last reading.
        const uint64_t done = std::min(counter_->done(), total);
        const bool new_stage = !reported_ || stage != stage_ || part != part_;
        if (!new_stage && done == done_) return true;
        const auto now = std::chrono::steady_clock::now();
        // Within one stage and part, readings closer than 100 ms are dropped, except the final
        // one: 40 of 100 after 30 ms is skipped, 100 of 100 goes out at once.
        if (!new_stage && done != total && now - last_ < std::chrono::milliseconds(100)) return true;
        reported_ = true;
        stage_ = stage;
        part_ = part;
        done_ = done;
        last_ = now;
        const char* name = stage == Stage::Trees ? "trees" : "out-of-bag";
        // "K" reads an unsigned long long from the variable arguments, hence the casts.
        Ref result = Ref::steal(PyObject_CallFunction(callable, "sKK", name, static_cast<unsigned long long>(done),
                                                      static_cast<unsigned long long>(total)));
        return static_cast<bool>(result);
    }

  private:
    // Plain pointers with no reference taken: the caller must keep the callables alive while the
    // work runs.
    std::vector<PyObject*> callables_;
    const ProgressCounter* counter_;
    bool reported_ = false;
    Stage stage_ = Stage::None;
    uint32_t part_ = 0;
    uint64_t done_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

// Both bounds are inclusive. bool is refused by name because Python makes it a subclass of int, so
// True would otherwise pass as 1.
int64_t to_int(PyObject* o, const char* name, int64_t lo, int64_t hi) {
    if (PyBool_Check(o) || !PyLong_Check(o)) {
        // NumPy integers and other objects with __index__ are integers too.
        if (PyBool_Check(o) || PyFloat_Check(o) || !PyObject_HasAttrString(o, "__index__")) type_error(name, o, "int");
    }
    Ref index = checked(PyNumber_Index(o));
    int overflow = 0;
    // An integer too big for long long, such as 2**70, sets overflow without raising, so it ends
    // in the same range message as other values outside the bounds.
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    if (overflow != 0 || v < lo || v > hi)
        value_error(name, "must be in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
    return v;
}

uint64_t to_seed(PyObject* o, const char* name) {
    if (PyBool_Check(o) || PyFloat_Check(o) || (!PyLong_Check(o) && !PyObject_HasAttrString(o, "__index__")))
        type_error(name, o, "int");
    Ref index = checked(PyNumber_Index(o));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // 2**64 - 1 is a valid seed that equals the error value, so only a pending exception marks
    // failure. Negative or too large integers raise OverflowError, which is replaced by a
    // ValueError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        value_error(name, "must be in [0, 2**64)");
    }
    return v;
}

double to_real(PyObject* o, const char* name) {
    if (PyBool_Check(o) || !(PyFloat_Check(o) || PyLong_Check(o) || PyObject_HasAttrString(o, "__float__")))
        type_error(name, o, "a real number");
    const double v = PyFloat_AsDouble(o);
    // -1.0 is also a legitimate result. A real failure, such as an int too large for a double,
    // keeps its own Python exception.
    if (v == -1.0 && PyErr_Occurred()) throw_python_error();
    if (!std::isfinite(v)) value_error(name, "must be finite");
    return v;
}

// Goes by Python truth, so 0 and an empty list give false. Only an object whose truth test raises
// is refused, for instance a NumPy array of several elements.
bool to_bool(PyObject* o, const char* name) {
    const int v = PyObject_IsTrue(o);
    if (v < 0) {
        PyErr_Clear();
        type_error(name, o, "a bool");
    }
    return v == 1;
}

MatrixArg matrix(PyObject* o, const char* name) {
    return convert(name, [&] { return to_matrix(o); });
}

VectorArg vector(PyObject* o, const char* name) {
    return convert(name, [&] { return to_vector(o); });
}

Ref float_array(const std::vector<double>& v) {
    Ref a = numpy::new_vector(static_cast<intptr_t>(v.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(numpy::fields(a.get())->data, v.data(), v.size() * sizeof(double));
    return a;
}

Ref int_array(const std::vector<int64_t>& v) {
    Ref np = checked(PyImport_ImportModule("numpy"));
    Ref frombuffer = checked(PyObject_GetAttrString(np.get(), "frombuffer"));
    // The bytearray holds a copy of v, and the array made by frombuffer shares that memory and
    // keeps it alive. Being mutable, it gives a writable array, which bytes would not.
    Ref buffer = checked(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                                       static_cast<Py_ssize_t>(v.size() * sizeof(int64_t))));
    Ref dtype = checked(PyUnicode_FromString("<i8"));
    return checked(PyObject_CallFunctionObjArgs(frombuffer.get(), buffer.get(), dtype.get(), nullptr));
}

// With a single callable only part 0 is reported; a null progress reports nothing.
void without_gil(const std::function<void(const WaitHook&)>& work, PyObject* progress, const ProgressCounter* counter) {
    without_gil(work, std::vector<PyObject*>{progress}, counter);
}

// Runs work on the calling thread with the GIL released. The hook must be called on that same
// thread, since it restores this thread's state; work itself must not touch Python objects outside
// it.
void without_gil(const std::function<void(const WaitHook&)>& work, std::vector<PyObject*> progress,
                 const ProgressCounter* counter) {
    ProgressReport report(std::move(progress), counter);
    PyThreadState* state = PyEval_SaveThread();
    const WaitHook hook = [&state, &report] {
        PyEval_RestoreThread(state);
        // The order matters: if a signal handler raised, the callable is not run on top of the
        // pending exception.
        const bool ok = PyErr_CheckSignals() == 0 && report.report();
        // Released again even on failure, so that the GIL is always free when work unwinds and is
        // taken back exactly once below.
        state = PyEval_SaveThread();
        if (!ok) throw Interrupted{};  // the exception stays set on this thread
    };
    std::exception_ptr error;
    try {
        work(hook);
    } catch (...) {
        // Only stored here, because turning it into a Python error has to wait until the GIL is
        // held again.
        error = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (!error) return;
    try {
        // Rethrown to sort by type; exceptions that match no handler below pass to the caller
        // unchanged.
        std::rethrow_exception(error);
    } catch (const Interrupted&) {
        throw_python_error();
    } catch (const orvanta::engine::InvalidInput& e) {
        throw NewError{PyExc_ValueError, e.what()};
    } catch (const LoopCancelled&) {
        ORV_FAULT("engine work was cancelled without a cause");
    }
}

}  // namespace orvanta::py::engine_support
