// The Python class Nexus: its class definition for the module entry.
#pragma once

#include "api/pyclass.hpp"

namespace kv::py {

// The class "builtins.Nexus" with its constructor and methods.
ClassDef nexus_class();

}  // namespace kv::py
