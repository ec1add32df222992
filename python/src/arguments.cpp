// The generic argument unpacker and the per-parameter conversions.
#include "arguments.hpp"

#include <algorithm>
#include <cstring>

#include "../../core/src/common/interrupt.hpp"
#include "numpy_array.hpp"

namespace orvanta::py {
namespace {

// Turns the Python arguments of a call into C++ values. Unpacking first matches positional and
// keyword arguments to the parameter slots of a signature; the converters then check each object
// and yield array views, strings, counts or flags. Array converters read NumPy memory directly
// when its layout allows and copy it otherwise. Failures leave as C++ exceptions, either carrying
// a Python error already set or naming a new one to raise. Arrays kept from an earlier call are
// checked again before they are converted.
[[noreturn]] void raise_type_error(Ref message) {
    // A null message means that formatting it failed and already set a Python error, which is
    // passed on instead.
    if (!message) throw_python_error();
    PyErr_SetObject(PyExc_TypeError, message.get());
    throw_python_error();
}

// The attribute when it is exactly a str, else null (errors cleared): a
// metaclass can answer __qualname__ with anything, and only a str may be
// handed to the message formatter.
Ref str_attribute(PyObject* obj, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!value) PyErr_Clear();
    if (!value || !PyUnicode_CheckExact(value.get())) return Ref();
    return value;
}

// What `type` itself records under `name` for the class (its own
// descriptor, past any metaclass override), when it is exactly a str.
Ref recorded_name(PyObject* cls, const char* name) {
    Ref dict = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "__dict__"));
    // Each step runs only if the one before succeeded, so a single clear below covers a failure at
    // any of them.
    Ref descr = dict ? Ref::steal(PyMapping_GetItemString(dict.get(), name)) : Ref();
    Ref value = descr ? Ref::steal(PyObject_CallMethod(descr.get(), "__get__", "O", cls)) : Ref();
    if (!value) PyErr_Clear();
    if (!value || !PyUnicode_CheckExact(value.get())) return Ref();
    return value;
}

// The name a message gives o's type: its __qualname__ when that is a str,
// else the qualified name Python recorded for the class. When the bare name
// equals `kind` the module goes in front, or "'bool' object cannot be
// converted to 'bool'" would say nothing (NumPy 2 names its scalar "bool").
Ref type_name(PyObject* o, const char* kind) {
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(o));
    Ref name = str_attribute(cls, "__qualname__");
    if (!name) name = recorded_name(cls, "__qualname__");
    if (!name) return to_str("object");
    if (PyUnicode_CompareWithASCIIString(name.get(), kind) != 0) return name;
    Ref module = recorded_name(cls, "__module__");
    if (!module || PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0) return name;
    return checked(PyUnicode_FromFormat("%U.%U", module.get(), name.get()));
}

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'. The entries of missing
// are indexes into the signature's parameters.
std::string quoted_list(const Signature& sig, const std::vector<size_t>& missing) {
    std::string out;
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) out += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        out += "'";
        out += sig.params[missing[i]];
        out += "'";
    }
    return out;
}

// Checks dimension count and element type in that order.
void check_array(PyObject* o, int dims) {
    if (!numpy::is_array(o)) cannot_convert(o, "ndarray");
    const int nd = numpy::fields(o)->nd;
    if (nd != dims)
        raise_type_error(Ref::steal(PyUnicode_FromFormat("dimensionality mismatch:\n from=%d, to=%d", nd, dims)));
    if (!numpy::is_float64(o)) {
        Ref dtype = checked(PyObject_Str(numpy::fields(o)->descr));
        raise_type_error(Ref::steal(PyUnicode_FromFormat("type mismatch:\n from=%U, to=float64", dtype.get())));
    }
}

// Views count strides in whole doubles, so the start must be aligned and each byte stride a
// multiple of 8. Negative and zero strides pass; a field inside a packed 12-byte record does not.
bool readable_in_place(const char* data, const intptr_t* strides, int nd) {
    if (reinterpret_cast<uintptr_t>(data) % alignof(double) != 0) return false;
    for (int k = 0; k < nd; ++k)
        if (strides[k] % static_cast<intptr_t>(sizeof(double)) != 0) return false;
    return true;
}

// Copying the bytes is valid at any address, while reading through a double pointer needs
// alignment.
double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// Returns one pointer per parameter, in signature order, with null for an optional one that was
// not given. The pointers are borrowed from args and kwargs, which must stay alive while the
// result is in use.
std::vector<PyObject*> unpack(const Signature& sig, PyObject* args, PyObject* kwargs) {
    const size_t n = sig.params.size();
    std::vector<PyObject*> out(n, nullptr);
    const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    if (given < 0) throw_python_error();
    if (static_cast<size_t>(given) > n) {
        const char* verb = given == 1 ? "was" : "were";
        if (sig.required == n)
            throw NewError{PyExc_TypeError, std::string(sig.name) + " takes " + std::to_string(n) +
                                                " positional arguments but " + std::to_string(given) + " " + verb +
                                                " given"};
        throw NewError{PyExc_TypeError, std::string(sig.name) + " takes from " + std::to_string(sig.required) + " to " +
                                            std::to_string(n) + " positional arguments but " + std::to_string(given) +
                                            " " + verb + " given"};
    }
    for (Py_ssize_t i = 0; i < given; ++i) out[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);

    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // The search stops at the matching parameter or at n. A key that is not a str is sent
            // straight to n and reported as unexpected.
            size_t k = 0;
            if (PyUnicode_Check(key))
                while (k < n && PyUnicode_CompareWithASCIIString(key, sig.params[k]) != 0) ++k;
            else
                k = n;
            if (k == n)
                raise_type_error(
                    Ref::steal(PyUnicode_FromFormat("%s got an unexpected keyword argument '%S'", sig.name, key)));
            // The slot may already hold a positional argument, since those were filled in first.
            if (out[k])
                raise_type_error(Ref::steal(
                    PyUnicode_FromFormat("%s got multiple values for argument '%s'", sig.name, sig.params[k])));
            out[k] = value;
        }
    }

    std::vector<size_t> missing;
    // Only the leading required parameters are checked; optional ones stay null for the caller to
    // handle.
    for (size_t k = 0; k < sig.required; ++k)
        if (!out[k]) missing.push_back(k);
    if (!missing.empty()) {
        const size_t c = missing.size();
        throw NewError{PyExc_TypeError, std::string(sig.name) + " missing " + std::to_string(c) +
                                            " required positional argument" + (c == 1 ? "" : "s") + ": " +
                                            quoted_list(sig, missing)};
    }
    return out;
}

// Prefixes a TypeError with the parameter's name and lets other exceptions through untouched. The
// bare throw rethrows the exception being handled, so this may only be called from inside a catch
// block.
void rethrow_with_parameter(const char* param, PythonError& e) {
    if (!PyErr_GivenExceptionMatches(e.type.get(), PyExc_TypeError)) throw;
    // Normalizing may replace all three pointers, so ownership is given up first and taken back
    // afterwards from whatever they then hold.
    PyObject *t = e.type.release(), *v = e.value.release(), *tb = e.traceback.release();
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
    if (!value) throw NewError{PyExc_TypeError, std::string("argument '") + param + "': "};
    Ref text = checked(PyObject_Str(value.get()));
    Ref message = checked(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
    Ref wrapped = checked(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    // The getter returns a new reference and the setter takes it over, so nothing is left to
    // release.
    if (PyObject* cause = PyException_GetCause(value.get())) PyException_SetCause(wrapped.get(), cause);
    PyErr_SetObject(PyExc_TypeError, wrapped.get());
    throw_python_error();
}

void cannot_convert(PyObject* o, const char* kind) {
    Ref name = type_name(o, kind);
    raise_type_error(Ref::steal(PyUnicode_FromFormat("'%U' object cannot be converted to '%s'", name.get(), kind)));
}

void check_matrix(PyObject* o) { check_array(o, 2); }
void check_vector(PyObject* o) { check_array(o, 1); }

// The result holds a reference to the array, and its view points either into the array's memory or
// into the copy that travels with it. The copy is made only when the layout cannot be read in
// place.
MatrixArg to_matrix(PyObject* o) {
    check_array(o, 2);
    auto* a = numpy::fields(o);
    MatrixArg m;
    m.array = Ref::borrow(o);
    m.view.rows = static_cast<uint64_t>(a->dimensions[0]);
    m.view.cols = static_cast<uint64_t>(a->dimensions[1]);
    if (readable_in_place(a->data, a->strides, 2)) {
        m.view.data = reinterpret_cast<const double*>(a->data);
        // NumPy gives strides in bytes and the view wants doubles. The division is exact, as the
        // layout check has just shown.
        m.view.row_stride = a->strides[0] / 8;
        m.view.col_stride = a->strides[1] / 8;
        return m;
    }
    const uint64_t rows = m.view.rows, cols = m.view.cols;
    m.copy.reset(new double[rows * cols]);
    const WaitHook hook = check_signals;
    HookPoll poll(hook);
    for (uint64_t i = 0; i < rows; ++i) {
        for (uint64_t j = 0; j < cols; ++j)
            m.copy[i * cols + j] =
                load(a->data + static_cast<intptr_t>(i) * a->strides[0] + static_cast<intptr_t>(j) * a->strides[1]);
        // Counts a row's worth of elements at a time, so a long copy still polls for signals
        // without a check per element.
        poll.tick(cols);
    }
    // The copy is packed row by row, so the strides no longer follow those of the array.
    m.view.data = m.copy.get();
    m.view.row_stride = static_cast<int64_t>(cols);
    m.view.col_stride = 1;
    return m;
}

VectorArg to_vector(PyObject* o) {
    check_array(o, 1);
    auto* a = numpy::fields(o);
    VectorArg v;
    v.array = Ref::borrow(o);
    v.view.length = static_cast<uint64_t>(a->dimensions[0]);
    // Same choice as for a matrix: a stepped or reversed vector is read in place as long as its
    // stride is a whole number of doubles.
    if (readable_in_place(a->data, a->strides, 1)) {
        v.view.data = reinterpret_cast<const double*>(a->data);
        v.view.stride = a->strides[0] / 8;
        return v;
    }
    v.copy.reset(new double[v.view.length]);
    const WaitHook hook = check_signals;
    HookPoll poll(hook);
    for (uint64_t i = 0; i < v.view.length; ++i) {
        v.copy[i] = load(a->data + static_cast<intptr_t>(i) * a->strides[0]);
        poll.tick();
    }
    v.view.data = v.copy.get();
    v.view.stride = 1;
    return v;
}

std::string utf8(PyObject* text) {
    Ref bytes = checked(PyUnicode_AsUTF8String(text));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw_python_error();
    // Built with its size, so a NUL character inside the text does not cut it short.
    return std::string(data, static_cast<size_t>(size));
}

std::string to_text(PyObject* o) {
    if (!PyUnicode_Check(o)) cannot_convert(o, "str");
    return utf8(o);
}

std::optional<std::vector<std::string>> to_names(PyObject* o) {
    // A missing argument and None both mean that no names were given, which stays distinct from an
    // empty sequence, returned as an empty list.
    if (!o || o == Py_None) return std::nullopt;
    // A str is itself a sequence and would otherwise be split into characters: "age" would become
    // three names.
    if (PyUnicode_Check(o))
        throw NewError{PyExc_TypeError,
                       "argument 'feature_names': a str cannot be taken as a sequence of feature names"};
    if (!PySequence_Check(o)) cannot_convert(o, "Sequence");
    std::vector<std::string> names;
    // The length is only a hint for the room to reserve: the object may claim
    // any length and yield any number of names, so the room is capped.
    Py_ssize_t hint = PySequence_Size(o);
    // A failing length is not an error here; iterating decides what the object really holds.
    if (hint < 0) {
        PyErr_Clear();
        hint = 0;
    }
    names.reserve(std::min<size_t>(static_cast<size_t>(hint), size_t{1} << 16));
    Ref it = checked(PyObject_GetIter(o));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        if (!PyUnicode_Check(item.get())) cannot_convert(item.get(), "str");
        names.push_back(utf8(item.get()));
    }
    // The iterator returns null both at its end and on an error, and only the error indicator
    // tells them apart.
    if (PyErr_Occurred()) throw_python_error();
    return names;
}

uint64_t to_count(PyObject* o) {
    // Accepts integers and objects that offer themselves as one through __index__; a float is
    // refused.
    Ref index = checked(PyNumber_Index(o));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The failure value is also the largest valid count, so it means failure only when an error is
    // set. A negative number ends up here as well.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return v;
}

bool to_flag(PyObject* o) {
    // Compared by identity, so only the two bool objects pass; 1, 0 and NumPy's own booleans are
    // refused.
    if (o != Py_True && o != Py_False) cannot_convert(o, "bool");
    return o == Py_True;
}

namespace {
// Python code can change an array's shape or dtype in place between calls, so a check made when it
// was first accepted no longer proves anything. Running this before the converter reports a fault
// about the kept array instead of a TypeError about an argument.
void recheck_kept(PyObject* array, int dims, const char* what) {
    auto* a = numpy::fields(array);
    if (a->nd != dims)
        ORV_FAULT(std::string("the kept ") + what + " array no longer has " + std::to_string(dims) +
                  (dims == 1 ? " dimension" : " dimensions"));
    if (!numpy::is_float64(array)) ORV_FAULT(std::string("the kept ") + what + " array is no longer float64");
}
}  // namespace

MatrixArg kept_matrix(PyObject* array, const char* what) {
    recheck_kept(array, 2, what);
    return to_matrix(array);
}

VectorArg kept_vector(PyObject* array, const char* what) {
    recheck_kept(array, 1, what);
    return to_vector(array);
}

std::vector<double> array_values(PyObject* array, const char* what) {
    const Ref held = Ref::borrow(array);  // see MatrixArg
    if (!numpy::is_float64(array)) {
        Ref dtype = checked(PyObject_Str(numpy::fields(array)->descr));
        throw NewError{PyExc_ValueError, std::string("the ") + what + " array's dtype was changed in place to " +
                                             utf8(dtype.get()) + "; it must be float64 to be drawn"};
    }
    // The layout as it is now; signal handlers that run below may reshape the
    // array, but not reallocate it while we hold it.
    auto* a = numpy::fields(array);
    const int nd = a->nd;
    const char* data = a->data;
    const std::vector<intptr_t> dims(a->dimensions, a->dimensions + nd);
    const std::vector<intptr_t> strides(a->strides, a->strides + nd);
    // Starting from 1 gives a zero-dimensional array its single value, while any dimension of 0
    // makes the count 0 and skips the loop.
    uint64_t count = 1;
    for (intptr_t d : dims) count *= static_cast<uint64_t>(d);

    std::vector<double> values;
    values.reserve(count);
    std::vector<intptr_t> index(static_cast<size_t>(nd), 0);
    const WaitHook hook = check_signals;
    HookPoll poll(hook);
    intptr_t offset = 0;
    for (uint64_t k = 0; k < count; ++k) {
        values.push_back(load(data + offset));
        poll.tick();
        // Step the last index; carry into earlier ones as they wrap.
        for (int d = nd - 1; d >= 0; --d) {
            // With shape (2, 3) and strides 24 and 8 the offsets run 0, 8, 16. The next step
            // reaches 24, wraps back to 0 and carries 24 from the first index, so reading goes on
            // at 24.
            offset += strides[d];
            if (++index[d] < dims[d]) break;
            offset -= strides[d] * dims[d];
            index[d] = 0;
        }
    }
    return values;
}

Ref to_str(const std::string& text) {
    // Bytes that are not valid UTF-8 become replacement characters instead of raising an error.
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace orvanta::py
