// Helpers of the _engine module: argument conversions with the argument's
// name in every message, NumPy outputs, and running engine work without the GIL.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../../core/src/common/pool.hpp"
#include "../../core/src/common/progress.hpp"
#include "../../core/src/engine/model.hpp"
#include "arguments.hpp"
#include "guard.hpp"

namespace orvanta::py::engine_support {

// Integers in [lo, hi]; bool, float and other non-integers raise TypeError.
int64_t to_int(PyObject* o, const char* name, int64_t lo, int64_t hi);
// Any integer in [0, 2**64).
uint64_t to_seed(PyObject* o, const char* name);
// A real number (int or float), finite.
double to_real(PyObject* o, const char* name);
bool to_bool(PyObject* o, const char* name);
MatrixArg matrix(PyObject* o, const char* name);
VectorArg vector(PyObject* o, const char* name);

// New NumPy arrays holding copies of the values.
Ref float_array(const std::vector<double>& v);
Ref int_array(const std::vector<int64_t>& v);

// Runs work(hook) with the GIL released; the hook re-takes the GIL about
// every 50 ms to run signal handlers, and a raised KeyboardInterrupt stops the
// work. Engine input errors become ValueError.
//
// With `progress` (a Python callable) and `counter`, the hook also calls
// progress(stage, done, total) from the counter, with the GIL held on this
// thread: at a stage's first sight and at its completion, and in between
// when the count moved, at most ten times a second. Stages are named
// "trees" and "out-of-bag". An exception the callable raises stops the work
// as a KeyboardInterrupt does and propagates.
void without_gil(const std::function<void(const WaitHook&)>& work, PyObject* progress = nullptr,
                 const ProgressCounter* counter = nullptr);
// The same for a call of several forests: progress[k] (null: silent) hears
// the stages of the counter's part k.
void without_gil(const std::function<void(const WaitHook&)>& work, std::vector<PyObject*> progress,
                 const ProgressCounter* counter);

}  // namespace orvanta::py::engine_support
