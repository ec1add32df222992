// Owning handle for one strong Python reference.
#pragma once

#include "python_api.hpp"

namespace orvanta::py {

// Ties a reference count to scope: steal adopts a count the caller already owns, borrow adds one,
// and release gives it up without dropping it. Copying or destroying a non-null handle changes the
// count, so the GIL must be held.
class Ref {
  public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& r) : p_(r.p_) { Py_XINCREF(p_); }
    Ref(Ref&& r) noexcept : p_(r.p_) { r.p_ = nullptr; }
    // The old reference dies with r, after p_ already holds the new one, so self-assignment works.
    Ref& operator=(Ref r) noexcept {
        std::swap(p_, r.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* o = p_;
        p_ = nullptr;
        return o;
    }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

}  // namespace orvanta::py
