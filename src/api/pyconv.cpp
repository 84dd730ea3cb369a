// Out-of-line conversions of the binding layer: integers through the interpreter's index
// conversion, floats through its float conversion, strings, and the fixed-length messages.
#include "api/pyconv.hpp"

namespace kv::py {

void raise_tuple_length(std::size_t expected, Py_ssize_t got) {
    raise(PyExc_ValueError, "Expected tuple of length " + std::to_string(expected) +
                                ", but got tuple of length " + std::to_string(got) + ".");
}

void raise_sequence_length(std::size_t expected, Py_ssize_t got) {
    raise(PyExc_ValueError, "Expected a sequence of length " + std::to_string(expected) +
                                ", but got a sequence of length " + std::to_string(got) + ".");
}

// __index__ refuses floats with the interpreter's TypeError ("'float' object cannot be
// interpreted as an integer"); the range errors below are the interpreter's OverflowErrors.
long long index_to_i64(PyObject* obj) {
    Ref index = check(PyNumber_Index(obj));
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw ErrorSet{};
    return v;
}

unsigned long long index_to_u64(PyObject* obj) {
    Ref index = check(PyNumber_Index(obj));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorSet{};
    return v;
}

double FromPy<double>::convert(PyObject* obj) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw ErrorSet{};
    return v;
}

std::string FromPy<std::string>::convert(PyObject* obj) {
    if (!PyUnicode_Check(obj)) raise_wrong_type(obj, "PyString");
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!text) throw ErrorSet{};
    return std::string(text, static_cast<std::size_t>(len));
}

}  // namespace kv::py
