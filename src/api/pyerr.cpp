// Python error helpers of the binding layer and the translation of C++ exceptions into
// Python exceptions, including the module's panic type kestrovan.FatalError.
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

#include "api/pyref.hpp"
#include "lacc/check.hpp"

namespace kv::py {

namespace {

// Text of a failure that carries no message of its own.
constexpr const char* generic_panic = "a panic occurred in the native code of kestrovan";

// kestrovan.FatalError: a direct subclass of BaseException, made on first use and kept for
// the life of the process. It is deliberately not a module attribute, so that `except
// Exception` in user code never swallows a broken precondition.
PyObject* fatal_error_type() noexcept {
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "kestrovan.FatalError",
            "A broken precondition inside kestrovan; args holds the message.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void raise_fatal(const char* msg) noexcept {
    std::fprintf(stderr, "kestrovan fatal error: %s\n", msg);
    std::fflush(stderr);
    PyObject* type = fatal_error_type();
    if (!type) return;  // the failed type creation has set its own error
    // Decoded leniently: a message must never turn into a decoding error.
    PyObject* text = PyUnicode_DecodeUTF8(msg, static_cast<Py_ssize_t>(std::char_traits<char>::length(msg)),
                                          "replace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace

void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw ErrorSet{};
}

std::string type_qualname(PyObject* obj) {
    Ref name = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    Py_ssize_t len = 0;
    const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &len) : nullptr;
    if (!text) {
        PyErr_Clear();
        return Py_TYPE(obj)->tp_name;
    }
    return std::string(text, static_cast<std::size_t>(len));
}

void raise_wrong_type(PyObject* obj, const char* target) {
    // Appended piece by piece: GCC 12 misreports `"'" + std::string` chains (-Wrestrict).
    std::string msg = "'";
    msg += type_qualname(obj);
    msg += "' object cannot be converted to '";
    msg += target;
    msg += "'";
    raise(PyExc_TypeError, msg);
}

void warn(PyObject* category, const std::string& msg) {
    check_status(PyErr_WarnEx(category, msg.c_str(), 1));
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const ErrorSet&) {
        if (!PyErr_Occurred()) raise_fatal("Python API call failed");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // a requested size beyond what a container can hold
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // kv::Fatal and anything else that carries a text
        raise_fatal(e.what());
    } catch (...) {
        raise_fatal(generic_panic);
    }
}

}  // namespace kv::py
