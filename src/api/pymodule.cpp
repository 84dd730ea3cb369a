// Module entry of the extension: creates the module `kestrovan`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef kestrovan_module = {
    PyModuleDef_HEAD_INIT, "kestrovan", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_kestrovan() { return PyModule_Create(&kestrovan_module); }
