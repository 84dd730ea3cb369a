// The Python class Arena: its class definition for the module entry, and the conversion of an
// Arena argument of other classes' methods into a deep copy taken under a shared borrow.
#pragma once

#include "api/pyclass.hpp"
#include "lacc/arena.hpp"

namespace kv::py {

// The class "builtins.Arena" with its constructor and 33 node builders.
ClassDef arena_class();

// An Arena argument: TypeError (target 'Arena') for any other object; RuntimeError "Already
// mutably borrowed" while the arena is being changed; otherwise a deep copy, so the caller's
// arena is neither held nor changed after the conversion.
template <>
struct FromPy<Arena> {
    static Arena convert(PyObject* obj) {
        Object<Arena>& o = instance_of<Arena>(obj);
        SharedBorrow borrow(o.borrow);
        return Arena::deep_copy(*o.value);
    }
};

}  // namespace kv::py
