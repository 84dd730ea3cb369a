// Argument binding by position or keyword, the argument prefix of conversion TypeErrors, and
// class registration of the binding layer.
#include <cstring>
#include <string>

#include "api/pyclass.hpp"

namespace kv::py {

namespace {

// With owner "Arena" and fn "add" this gives "Arena.add()", the prefix of every binding TypeError
// below.
std::string callable(const char* owner, const char* fn) { return std::string(owner) + "." + fn + "()"; }

std::string unicode_text(PyObject* s) {
    Py_ssize_t len = 0;
    // The text belongs to s, so it is copied out with its length, which keeps any embedded NUL; a
    // key that cannot be encoded leaves its Python error pending and throws ErrorSet.
    const char* text = PyUnicode_AsUTF8AndSize(s, &len);
    if (!text) throw ErrorSet{};
    return std::string(text, static_cast<std::size_t>(len));
}

// Binds one keyword argument to its slot.
void bind_keyword(const char* owner, const char* fn, const char* const* names, std::size_t n, PyObject* key,
                  PyObject* value, PyObject** slots) {
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, callable(owner, fn) + " keywords must be strings");
    for (std::size_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) != 0) continue;
        // Positionals are bound first, so add(1, arg0=2) lands here because slot 0 is already
        // taken.
        if (slots[i])
            raise(PyExc_TypeError,
                  callable(owner, fn) + " got multiple values for argument '" + names[i] + "'");
        slots[i] = value;
        return;
    }
    // If the key itself cannot be encoded, unicode_text raises that error instead of this
    // TypeError.
    raise(PyExc_TypeError,
          callable(owner, fn) + " got an unexpected keyword argument '" + unicode_text(key) + "'");
}

void bind_positional(const char* owner, const char* fn, std::size_t n, PyObject* const* args, Py_ssize_t nargs,
                     PyObject** slots) {
    // With n = 2 and three arguments the message is "Arena.add() takes 2 positional arguments but
    // 3 were given".
    if (static_cast<std::size_t>(nargs) > n) {
        raise(PyExc_TypeError, callable(owner, fn) + " takes " + std::to_string(n) + " positional argument" +
                                   (n == 1 ? "" : "s") + " but " + std::to_string(nargs) +
                                   (nargs == 1 ? " was" : " were") + " given");
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
}

// "missing 1 required positional argument: 'a'", "... arguments: 'a' and 'b'",
// "... arguments: 'a', 'b', and 'c'".
void check_complete(const char* owner, const char* fn, const char* const* names, std::size_t n,
                    PyObject* const* slots) {
    std::size_t missing = 0;
    for (std::size_t i = 0; i < n; ++i) missing += slots[i] ? 0 : 1;
    if (missing == 0) return;
    std::string list;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (slots[i]) continue;
        // With two missing, the only separator is " and ". With three, ", " comes first and ", and
        // " goes before the last name.
        if (listed > 0) list += missing == 2 ? " and " : (listed + 1 == missing ? ", and " : ", ");
        list += std::string("'") + names[i] + "'";
        ++listed;
    }
    raise(PyExc_TypeError, callable(owner, fn) + " missing " + std::to_string(missing) +
                               " required positional argument" + (missing == 1 ? "" : "s") + ": " + list);
}

}  // namespace

void bind_fastcall(const char* owner, const char* fn, const char* const* names, std::size_t n,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    bind_positional(owner, fn, n, args, nargs, slots);
    if (kwnames) {
        // By the vectorcall convention the keyword values follow the nargs positional ones in
        // args, in the order of kwnames.
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j)
            bind_keyword(owner, fn, names, n, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], slots);
    }
    check_complete(owner, fn, names, n, slots);
}

void bind_tuple(const char* owner, const char* fn, const char* const* names, std::size_t n, PyObject* args,
                PyObject* kwargs, PyObject** slots) {
    // args is a tuple, so PySequence_Fast_ITEMS gives its item array directly.
    bind_positional(owner, fn, n, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), slots);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(owner, fn, names, n, key, value, slots);
    }
    check_complete(owner, fn, names, n, slots);
}

void prefix_type_error(const char* name) noexcept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    // Fetching clears the pending error, so each path below must restore it or set another.
    PyErr_Fetch(&type, &value, &tb);
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, tb);
        return;
    }
    // Normalising makes value an exception instance even when the error was set from a bare
    // string, so its text can be read and it can serve as a cause.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    // For example "argument 'arg': 'str' object cannot be converted to 'Arena'"; the new error
    // keeps the original as its __cause__.
    PyObject* msg = text ? PyUnicode_FromFormat("argument '%s': %U", name, text) : nullptr;
    PyObject* renamed = msg ? PyObject_CallOneArg(PyExc_TypeError, msg) : nullptr;
    if (renamed) {
        PyException_SetCause(renamed, value);  // steals the reference to value
        value = nullptr;
        PyErr_SetObject(PyExc_TypeError, renamed);
    } else if (!PyErr_Occurred()) {
        PyErr_Restore(type, value, tb);  // keep the original error rather than none
        type = value = tb = nullptr;
    }
    // Pointers handed on by PyErr_Restore or stolen above were nulled, so these release only what
    // this function still owns.
    Py_XDECREF(renamed);
    Py_XDECREF(msg);
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

void add_class(PyObject* module, const ClassDef& def) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(def.tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(def.tp_dealloc)},
        {Py_tp_methods, def.methods},
        {Py_tp_doc, const_cast<char*>(def.doc)},  // copied by the interpreter
        {0, nullptr},
    };
    // Only the default flags are set: without Py_TPFLAGS_BASETYPE the class cannot be subclassed
    // from Python.
    PyType_Spec spec{def.qualified_name, def.basicsize, 0, Py_TPFLAGS_DEFAULT, slots};
    Ref type = check(PyType_FromSpec(&spec));

    const char* dot = std::strrchr(def.qualified_name, '.');
    const char* name = dot ? dot + 1 : def.qualified_name;

    // An AttributeError only means the module has no __all__ yet; any other error propagates.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorSet{};
        PyErr_Clear();
        all = check(PyList_New(0));
        // PyModule_AddObjectRef adds its own reference, so `all` stays valid for the append below.
        check_status(PyModule_AddObjectRef(module, "__all__", all.get()));
    }
    Ref text = check(PyUnicode_FromString(name));
    check_status(PyList_Append(all.get(), text.get()));
    // The type stays owned by `type` until after this last fallible step, so a failure here
    // releases it.
    check_status(PyModule_AddObjectRef(module, name, type.get()));

    // The binding keeps its own reference for the life of the process: converters and
    // constructors of other classes look the type up.
    *def.type_out = reinterpret_cast<PyTypeObject*>(type.release());
    *def.name_out = name;
}

}  // namespace kv::py
