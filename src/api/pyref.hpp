// Owned Python references and the one translation point from C++ exceptions to Python errors.
// Included by every binding file (src/api/py*); core code never sees a PyObject*.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

namespace kv::py {

// Thrown by binding code after it has set the interpreter's error indicator; the entry point
// that catches it leaves that error in place.
struct ErrorSet {};

// An owned (strong) reference; null is allowed and means "no object".
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a reference the caller owns (the result of a "new reference" API).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Takes over the result of a "new reference" API call; a null result means the call has set
// the interpreter's error, which is passed on.
inline Ref check(PyObject* p) {
    if (!p) throw ErrorSet{};
    return Ref::steal(p);
}

// Passes on an error that the last API call reported through its return code.
inline void check_status(int rc) {
    if (rc < 0) throw ErrorSet{};
}

// Sets `type` with `msg` as the pending error and unwinds to the entry point.
[[noreturn]] void raise(PyObject* type, const std::string& msg);

// TypeError "'<type>' object cannot be converted to '<target>'", <type> being the
// __qualname__ of obj's type.
[[noreturn]] void raise_wrong_type(PyObject* obj, const char* target);

// The __qualname__ of obj's type ("int", "Arena", ...).
std::string type_qualname(PyObject* obj);

// Turns the exception in flight into the pending Python error: ErrorSet keeps the error set,
// kv::Fatal (and any other exception with a text) becomes kestrovan.FatalError with the
// message written to standard error, std::bad_alloc and std::length_error become
// MemoryError. Must be called from inside a catch handler.
void set_error_from_current_exception() noexcept;

// The body of every entry point: runs f (which returns a new reference) and turns any
// exception into the pending Python error and a null result.
template <class F>
PyObject* guard(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Issues a Python warning of the given category; passes the error on when warnings of that
// category are turned into errors.
void warn(PyObject* category, const std::string& msg);

}  // namespace kv::py
