// Module entry of the extension: creates the module `kestrovan` and registers its classes in
// order; each class appends its name to __all__.
#include "api/pyarena.hpp"
#include "api/pyclass.hpp"
#include "api/pynexus.hpp"

namespace {

constexpr const char* module_doc =
    "High-order triangle finite elements for a scalar field and a curl-conforming vector field, "
    "with data fields given as expressions (classes Nexus and Arena).";

PyModuleDef kestrovan_module = {
    PyModuleDef_HEAD_INIT, "kestrovan", module_doc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Registers the classes, Arena first; the first failure ends the registration.
void init_module(PyObject* module) {
    kv::py::add_class(module, kv::py::arena_class());
    kv::py::add_class(module, kv::py::nexus_class());
}

}  // namespace

PyMODINIT_FUNC PyInit_kestrovan() noexcept {
    return kv::py::guard([] {
        // 1013: the module API version of the interpreters this module is built for.
        kv::py::Ref module = kv::py::check(PyModule_Create2(&kestrovan_module, 1013));
        init_module(module.get());
        return module.release();
    });
}
