// The class layer of the binding: Python objects that own one C++ record with a borrow state,
// methods bound to C++ functions with named parameters, constructors, and class registration.
// Used by the class files (pyarena.cpp, ...) and by the module entry (pymodule.cpp).
//
// Declaring a class T (see pyarena.cpp):
//   PyMethodDef methods[] = {py::method<"add", &T::add, "arg0", "arg1">("Help text."), ...,
//                            py::end_methods()};
//   py::define_class<T>("builtins.T", "T()\n--\n\nHelp text.", &py::new_ignoring_args<T>, methods)
//   py::define_class<T>("builtins.T", "T(a, b)\n--\n\n...", &py::constructor<&make_t, "a", "b">, methods)
// and the module entry registers it with py::add_class(module, definition).
//
// A method's docstring starts with the text signature that `inspect` reads, made from its
// parameter names ("add($self, /, arg0, arg1)\n--\n\n" and then the help text), so the names
// shown are always the keywords the binding accepts. A class docstring carries its constructor's
// signature itself.
//
// A bound function is a member function of T or a free function whose first parameter is T&
// or const T&; every further parameter is converted by FromPy (pyconv.hpp) from the argument
// given by position or under its name. Its result is converted by ToPy (void gives None).
// The borrow follows the constness of the receiver: const -> shared, non-const -> exclusive;
// py::shared_method forces a shared borrow on a function that takes T&.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/pyconv.hpp"

namespace kv::py {

// A name given as a template argument: py::method<"add", ...>.
template <std::size_t N>
struct Name {
    char text[N]{};
    constexpr Name(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

// ---- borrow state ----------------------------------------------------------------------------

// 0: free; n > 0: n shared uses in progress; -1: one exclusive use in progress. Changed only by
// the calling thread under the interpreter lock, so a plain counter suffices.
struct BorrowFlag {
    std::int64_t state = 0;
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& f) : f_(f) {
        if (f_.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++f_.state;
    }
    ~SharedBorrow() { --f_.state; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& f_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f) : f_(f) {
        if (f_.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
        f_.state = -1;
    }
    ~ExclusiveBorrow() { f_.state = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& f_;
};

// ---- objects and classes -----------------------------------------------------------------------

// The memory layout of a Python object of a bound class: the record is owned through `value`.
template <class T>
struct Object {
    PyObject_HEAD
    BorrowFlag borrow;
    T* value;
};

// The registered type object and short name of a bound class; set by add_class.
template <class T>
struct Class {
    static inline PyTypeObject* type = nullptr;
    static inline const char* name = "?";
};

// obj as an object of class T; TypeError "'<type>' object cannot be converted to '<T>'" if it
// is not one (subclasses included).
template <class T>
Object<T>& instance_of(PyObject* obj) {
    if (!Class<T>::type || !PyObject_TypeCheck(obj, Class<T>::type)) raise_wrong_type(obj, Class<T>::name);
    return *reinterpret_cast<Object<T>*>(obj);
}

// A new Python object of class T that owns `value`.
template <class T>
Ref new_instance(PyTypeObject* type, T&& value) {
    auto owned = std::make_unique<T>(std::move(value));
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw ErrorSet{};
    auto* o = reinterpret_cast<Object<T>*>(obj);
    o->borrow = BorrowFlag{};
    o->value = owned.release();
    return Ref::steal(obj);
}

template <class T>
void dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<Object<T>*>(self)->value;
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types hold a reference to their type
}

struct ClassDef {
    const char* qualified_name;  // "builtins.Arena": the interpreter then reports "builtins" as module
    const char* doc;             // "Arena()\n--\n\n...": constructor signature, then the help text
    int basicsize;
    newfunc tp_new;
    destructor tp_dealloc;
    PyMethodDef* methods;  // static array ending with end_methods()
    PyTypeObject** type_out;
    const char** name_out;
};

template <class T>
ClassDef define_class(const char* qualified_name, const char* doc, newfunc tp_new, PyMethodDef* methods) {
    return ClassDef{qualified_name, doc, static_cast<int>(sizeof(Object<T>)), tp_new, &dealloc<T>, methods,
                    &Class<T>::type, &Class<T>::name};
}

// Creates the type object of `def`, appends its name to the module's __all__ (made when
// absent) and sets the class as a module attribute.
void add_class(PyObject* module, const ClassDef& def);

constexpr PyMethodDef end_methods() { return PyMethodDef{nullptr, nullptr, 0, nullptr}; }

// ---- argument binding --------------------------------------------------------------------------

// Fills slots[0..n) with borrowed references to the arguments of a vectorcall by position or
// by keyword; TypeError for a surplus, missing, repeated or unknown argument. `owner` and
// `fn` name the callable in the messages ("Arena.add()").
void bind_fastcall(const char* owner, const char* fn, const char* const* names, std::size_t n,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
// The same for a call with an argument tuple and a keyword dict (constructors).
void bind_tuple(const char* owner, const char* fn, const char* const* names, std::size_t n,
                PyObject* args, PyObject* kwargs, PyObject** slots);

// Turns a pending TypeError into "argument '<name>': <message>"; other errors pass unchanged.
void prefix_type_error(const char* name) noexcept;

template <class T>
T convert_arg(PyObject* obj, const char* name) {
    try {
        return from_py<T>(obj);
    } catch (const ErrorSet&) {
        prefix_type_error(name);
        throw;
    }
}

// ---- function shapes ---------------------------------------------------------------------------

template <class F>
struct FnShape;

template <class C, class R, class... P>
struct FnShape<R (C::*)(P...)> {
    using Self = C;
    using Ret = R;
    using Params = std::tuple<P...>;
    static constexpr bool const_self = false;
};
template <class C, class R, class... P>
struct FnShape<R (C::*)(P...) noexcept> : FnShape<R (C::*)(P...)> {};
template <class C, class R, class... P>
struct FnShape<R (C::*)(P...) const> : FnShape<R (C::*)(P...)> {
    static constexpr bool const_self = true;
};
template <class C, class R, class... P>
struct FnShape<R (C::*)(P...) const noexcept> : FnShape<R (C::*)(P...) const> {};
template <class S, class R, class... P>
struct FnShape<R (*)(S&, P...)> {
    using Self = std::remove_const_t<S>;
    using Ret = R;
    using Params = std::tuple<P...>;
    static constexpr bool const_self = std::is_const_v<S>;
};
template <class S, class R, class... P>
struct FnShape<R (*)(S&, P...) noexcept> : FnShape<R (*)(S&, P...)> {};

// Converts slots[0..) to the parameter types of F in order and calls F(front..., params...).
template <auto F, class Params, class... Front, std::size_t... I>
decltype(auto) call_converted(const char* const* names, PyObject* const* slots, std::index_sequence<I...>,
                              Front&&... front) {
    // The braced list converts the arguments strictly in parameter order.
    std::tuple<std::decay_t<std::tuple_element_t<I, Params>>...> args{
        convert_arg<std::decay_t<std::tuple_element_t<I, Params>>>(slots[I], names[I])...};
    return std::invoke(F, std::forward<Front>(front)..., std::move(std::get<I>(args))...);
}

enum class BorrowMode { Auto, Shared };

template <Name MethodName, auto F, BorrowMode Mode, Name... ArgNames>
struct MethodBinding {
    using Shape = FnShape<decltype(F)>;
    using Self = typename Shape::Self;
    using Params = typename Shape::Params;
    static constexpr std::size_t arity = std::tuple_size_v<Params>;
    static_assert(arity == sizeof...(ArgNames), "give one name per parameter");
    static constexpr bool shared = Mode == BorrowMode::Shared || Shape::const_self;
    static constexpr std::array<const char*, arity> names{ArgNames.text...};

    // Receiver check, then the borrow, then binding and conversion of the arguments: a
    // conversion that runs Python code touching the same object meets the borrow.
    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        Object<Self>& obj = instance_of<Self>(self);
        std::conditional_t<shared, SharedBorrow, ExclusiveBorrow> borrow(obj.borrow);
        std::array<PyObject*, arity == 0 ? 1 : arity> slots{};
        if constexpr (arity > 0)
            bind_fastcall(Class<Self>::name, MethodName.text, names.data(), arity, args, nargs, kwnames,
                          slots.data());
        Self& value = *obj.value;
        // The gate's record of this call (api/gate.hpp): a method that Python code run by this
        // one calls on the same thread keeps a record of its own.
        CallRecord record;
        if constexpr (std::is_void_v<typename Shape::Ret>) {
            call_converted<F, Params>(names.data(), slots.data(), std::make_index_sequence<arity>{}, value);
            return Ref::borrow(Py_None).release();
        } else {
            // The result object is made while the borrow is still held, and passes the gate of
            // results before it is handed back.
            Ref result = to_py(call_converted<F, Params>(names.data(), slots.data(),
                                                         std::make_index_sequence<arity>{}, value));
            try {
                record.pass(MethodName.text);
            } catch (const std::overflow_error& e) {
                raise(PyExc_OverflowError, e.what());
            }
            return result.release();
        }
    }
    static PyObject* call_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
        return guard([&] { return call(self, args, nargs, kwnames); });
    }
    static PyObject* call_noargs(PyObject* self, PyObject*) noexcept {
        return guard([&] { return call(self, nullptr, 0, nullptr); });
    }

    // "name($self, /, a, b)\n--\n\n" followed by `help`; made once and kept for the life of the
    // process, as the method table points into it.
    static const char* doc(const char* help) {
        static const std::string text = [help] {
            std::string s = MethodName.text;
            s += "($self, /";
            for (const char* n : names) {
                s += ", ";
                s += n;
            }
            s += ")\n--\n\n";
            s += help;
            return s;
        }();
        return text.c_str();
    }

    static PyMethodDef def(const char* help) {
        // GCC accepts the detour through void(*)() as a deliberate function pointer cast.
        if constexpr (arity == 0)
            return PyMethodDef{MethodName.text,
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_noargs)),
                               METH_NOARGS, doc(help)};
        else
            return PyMethodDef{MethodName.text,
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_fast)),
                               METH_FASTCALL | METH_KEYWORDS, doc(help)};
    }
};

// A method bound to F with the parameter names ArgNames and the help text `help` (after the
// signature); no names: registered without arguments.
template <Name MethodName, auto F, Name... ArgNames>
PyMethodDef method(const char* help) {
    return MethodBinding<MethodName, F, BorrowMode::Auto, ArgNames...>::def(help);
}

// As method, but always with a shared borrow, for a function that must take T& although the
// object is used shared (it synchronises its own writes).
template <Name MethodName, auto F, Name... ArgNames>
PyMethodDef shared_method(const char* help) {
    return MethodBinding<MethodName, F, BorrowMode::Shared, ArgNames...>::def(help);
}

// ---- constructors ------------------------------------------------------------------------------

// tp_new of a class whose constructor examines no arguments: a value-initialised T.
template <class T>
PyObject* new_ignoring_args(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return guard([&] { return new_instance<T>(type, T{}).release(); });
}

template <class F>
struct CtorShape;
template <class R, class... P>
struct CtorShape<R (*)(P...)> {
    using T = std::decay_t<R>;
    using Params = std::tuple<P...>;
};

// tp_new that binds the arguments (by position or name) to the parameters of F and wraps the
// T that F returns. Nothing is allocated for the object before F has returned.
template <auto F, Name... ArgNames>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    using T = typename CtorShape<decltype(F)>::T;
    using Params = typename CtorShape<decltype(F)>::Params;
    constexpr std::size_t arity = std::tuple_size_v<Params>;
    static_assert(arity == sizeof...(ArgNames), "give one name per parameter");
    static constexpr std::array<const char*, arity> names{ArgNames.text...};
    return guard([&] {
        std::array<PyObject*, arity == 0 ? 1 : arity> slots{};
        bind_tuple(Class<T>::name, "__new__", names.data(), arity, args, kwargs, slots.data());
        T value = call_converted<F, Params>(names.data(), slots.data(), std::make_index_sequence<arity>{});
        return new_instance<T>(type, std::move(value)).release();
    });
}

}  // namespace kv::py
