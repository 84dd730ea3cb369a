// The solver selection behind Nexus.solve: runs "cg", "cr" or "pcg" on the model's system.
#pragma once

#include <string_view>

#include "lacc/krylov.hpp"

namespace kv {

// Runs the solver named `name` on `sys` from its current x, as lacc/krylov.hpp states;
// any other name is the fatal error "undefined solver!" before anything changes.
SolveReport solve_system(SparseSystem& sys, double tol, std::string_view name, const SolvePoll& poll = {});

}  // namespace kv
