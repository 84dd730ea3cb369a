// Conversions between Python objects and C++ values for the binding layer: FromPy<T> turns an
// argument into T, ToPy<T> turns a result into a new Python object. Used by the method
// wrappers of pyclass.hpp; a bound class adds its own FromPy (see pyarena.hpp).
//
// Argument types and the Python objects they accept:
//   int32_t, int64_t, uint32_t, uint64_t  any object with __index__ (floats refused: TypeError;
//                                         out of range: the interpreter's OverflowError)
//   double                                 anything float() accepts through __float__/__index__
//   std::string                            str, encoded as UTF-8          (else target 'PyString')
//   std::vector<T>                         any sequence, item by item     (else target 'Sequence')
//   std::array<T, N>                       a sequence of exactly N items  (else 'Sequence' /
//                                          ValueError "Expected a sequence of length N, ...")
//   std::tuple<T...>, std::pair<A, B>      a tuple (or subclass) of exactly that many items
//                                          (else 'PyTuple' / ValueError "Expected tuple of ...")
//   Set<T>                                 a set or subclass, no frozenset (else 'PySet')
//   Dict<K, V>                             a dict or subclass              (else 'PyDict')
//   Ref                                    any object, unconverted
// Results: integers, bool, str, containers item by item, and floats through the gate of result
// floats (ToPy<double>; AsGiven past it).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/gate.hpp"
#include "api/pyref.hpp"

namespace kv::py {

// The members of a Python set, in the set's iteration order.
template <class T>
struct Set {
    std::vector<T> items;
};

// The items of a Python dict, in the dict's iteration order; each key converted before its value.
template <class K, class V>
struct Dict {
    std::vector<std::pair<K, V>> items;
};

template <class T, class = void>
struct FromPy;  // static T convert(PyObject* obj): sets the Python error and throws ErrorSet

template <class T, class = void>
struct ToPy;  // static Ref convert(const T& value)

template <class T>
T from_py(PyObject* obj) {
    return FromPy<T>::convert(obj);
}

template <class T>
Ref to_py(const T& value) {
    return ToPy<T>::convert(value);
}

// ValueError "Expected tuple of length N, but got tuple of length M."
[[noreturn]] void raise_tuple_length(std::size_t expected, Py_ssize_t got);
// ValueError "Expected a sequence of length N, but got a sequence of length M."
[[noreturn]] void raise_sequence_length(std::size_t expected, Py_ssize_t got);

long long index_to_i64(PyObject* obj);
unsigned long long index_to_u64(PyObject* obj);

// ---- scalars -------------------------------------------------------------------------------

template <class T>
struct FromPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static_assert(sizeof(T) <= 8);
    static T convert(PyObject* obj) {
        if constexpr (std::is_signed_v<T>) {
            long long v = index_to_i64(obj);
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                raise(PyExc_OverflowError, "Python int too large to convert to C int");
            return static_cast<T>(v);
        } else {
            unsigned long long v = index_to_u64(obj);
            if (v > std::numeric_limits<T>::max())
                raise(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
            return static_cast<T>(v);
        }
    }
};

template <>
struct FromPy<double> {
    static double convert(PyObject* obj);
};

template <>
struct FromPy<std::string> {
    static std::string convert(PyObject* obj);
};

template <>
struct FromPy<Ref> {
    static Ref convert(PyObject* obj) { return Ref::borrow(obj); }
};

// ---- containers ----------------------------------------------------------------------------

// Calls f(item) for every item that iterating obj yields.
template <class F>
void for_each_item(PyObject* obj, F&& f) {
    Ref it = check(PyObject_GetIter(obj));
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) throw ErrorSet{};
            return;
        }
        f(item.get());
    }
}

// Room for the items a container announces, bounded so that a lying __len__ cannot make the
// conversion reserve a huge block up front.
inline std::size_t reserve_hint(PyObject* obj) {
    Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::size_t>(n < (1 << 16) ? n : (1 << 16));
}

template <class T>
struct FromPy<std::vector<T>> {
    static std::vector<T> convert(PyObject* obj) {
        if (!PySequence_Check(obj)) raise_wrong_type(obj, "Sequence");
        std::vector<T> out;
        out.reserve(reserve_hint(obj));
        for_each_item(obj, [&](PyObject* item) { out.push_back(from_py<T>(item)); });
        return out;
    }
};

template <class T, std::size_t N>
struct FromPy<std::array<T, N>> {
    static std::array<T, N> convert(PyObject* obj) {
        if (!PySequence_Check(obj)) raise_wrong_type(obj, "Sequence");
        Py_ssize_t len = PySequence_Size(obj);
        if (len < 0) throw ErrorSet{};
        if (static_cast<std::size_t>(len) != N) raise_sequence_length(N, len);
        return build(obj, std::make_index_sequence<N>{});
    }

private:
    static T item(PyObject* obj, std::size_t i) {
        Ref it = check(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i)));
        return from_py<T>(it.get());
    }
    template <std::size_t... I>
    static std::array<T, N> build(PyObject* obj, std::index_sequence<I...>) {
        return {item(obj, I)...};  // braced list: items converted in index order
    }
};

template <class... T>
struct FromPy<std::tuple<T...>> {
    static std::tuple<T...> convert(PyObject* obj) {
        if (!PyTuple_Check(obj)) raise_wrong_type(obj, "PyTuple");
        Py_ssize_t len = PyTuple_GET_SIZE(obj);
        if (static_cast<std::size_t>(len) != sizeof...(T)) raise_tuple_length(sizeof...(T), len);
        return build(obj, std::index_sequence_for<T...>{});
    }

private:
    template <std::size_t... I>
    static std::tuple<T...> build(PyObject* obj, std::index_sequence<I...>) {
        // A tuple is immutable and `obj` is held by the caller, so its items stay alive.
        return std::tuple<T...>{from_py<T>(PyTuple_GET_ITEM(obj, I))...};
    }
};

template <class A, class B>
struct FromPy<std::pair<A, B>> {
    static std::pair<A, B> convert(PyObject* obj) {
        auto t = from_py<std::tuple<A, B>>(obj);
        return {std::move(std::get<0>(t)), std::move(std::get<1>(t))};
    }
};

template <class T>
struct FromPy<Set<T>> {
    static Set<T> convert(PyObject* obj) {
        if (!PySet_Check(obj)) raise_wrong_type(obj, "PySet");
        Set<T> out;
        out.items.reserve(reserve_hint(obj));
        for_each_item(obj, [&](PyObject* item) { out.items.push_back(from_py<T>(item)); });
        return out;
    }
};

template <class K, class V>
struct FromPy<Dict<K, V>> {
    static Dict<K, V> convert(PyObject* obj) {
        if (!PyDict_Check(obj)) raise_wrong_type(obj, "PyDict");
        // A snapshot of the items: converting a key may run Python code that changes the dict.
        Ref items = check(PyDict_Items(obj));
        Dict<K, V> out;
        Py_ssize_t n = PyList_GET_SIZE(items.get());
        out.items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* kv = PyList_GET_ITEM(items.get(), i);
            K key = from_py<K>(PyTuple_GET_ITEM(kv, 0));
            V value = from_py<V>(PyTuple_GET_ITEM(kv, 1));
            out.items.emplace_back(std::move(key), std::move(value));
        }
        return out;
    }
};

// ---- results -------------------------------------------------------------------------------

template <>
struct ToPy<bool> {
    static Ref convert(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
};

template <class T>
struct ToPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Ref convert(T v) {
        if constexpr (std::is_signed_v<T>)
            return check(PyLong_FromLongLong(static_cast<long long>(v)));
        else
            return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    }
};

// The gate of result floats (api/gate.hpp): every float a method hands back is made here, and one
// that is not finite is recorded (note_result) for the method binding to decide on.
template <>
struct ToPy<double> {
    static Ref convert(double v) {
        if (!std::isfinite(v)) note_result(v);
        return check(PyFloat_FromDouble(v));
    }
};

// A float handed back as given, past the gate: only the NaN that ends a polyline
// (api/pyplot.cpp).
struct AsGiven {
    double v;
};

template <>
struct ToPy<AsGiven> {
    static Ref convert(AsGiven v) { return check(PyFloat_FromDouble(v.v)); }
};

template <>
struct ToPy<std::string> {
    static Ref convert(const std::string& v) {
        return check(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
    }
};

template <>
struct ToPy<Ref> {
    static Ref convert(const Ref& v) { return Ref::borrow(v.get()); }
};

template <class Range>
Ref range_to_list(const Range& r) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(std::size(r))));
    Py_ssize_t i = 0;
    for (const auto& x : r) PyList_SET_ITEM(list.get(), i++, to_py(x).release());
    return list;
}

template <class T>
struct ToPy<std::vector<T>> {
    static Ref convert(const std::vector<T>& v) { return range_to_list(v); }
};

template <class T, std::size_t N>
struct ToPy<std::array<T, N>> {
    static Ref convert(const std::array<T, N>& v) { return range_to_list(v); }
};

template <class... T>
struct ToPy<std::tuple<T...>> {
    static Ref convert(const std::tuple<T...>& v) {
        Ref tuple = check(PyTuple_New(sizeof...(T)));
        fill(tuple.get(), v, std::index_sequence_for<T...>{});
        return tuple;
    }

private:
    template <std::size_t... I>
    static void fill(PyObject* tuple, const std::tuple<T...>& v, std::index_sequence<I...>) {
        (PyTuple_SET_ITEM(tuple, I, to_py(std::get<I>(v)).release()), ...);
    }
};

template <class A, class B>
struct ToPy<std::pair<A, B>> {
    static Ref convert(const std::pair<A, B>& v) {
        return to_py(std::tuple<const A&, const B&>(v.first, v.second));
    }
};

}  // namespace kv::py
