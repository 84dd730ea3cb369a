// The vertex record of the model. Built by the model constructor, numbered by set_boundary /
// set_dofs, valued by embed_bcond and set_vals.
#pragma once

#include <cstdint>

#include "lacc/dofs.hpp"
#include "lacc/dym.hpp"

namespace kv {

struct Ver {
    double x = 0.0;
    double y = 0.0;
    Dym vals;      // the vertex's value (1 × 1) once prescribed or recovered
    DofRun dofs;   // its one dof
};

}  // namespace kv
