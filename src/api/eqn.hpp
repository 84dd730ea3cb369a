// The solver selection behind Nexus.solve: runs "cg", "cr" or "pcg" on the model's system.
#pragma once

#include <string_view>

#include "lacc/krylov.hpp"

namespace kv {

// Runs the solver named `name` on `sys` from its current x, as lacc/krylov.hpp states;
// any other name is the fatal error "undefined solver!" before anything changes, and so is a
// matrix or right-hand side that holds a value not finite (only an assemble refused for a row
// that added up beyond the range leaves one), which no solver could read.
SolveReport solve_system(SparseSystem& sys, double tol, std::string_view name, const SolvePoll& poll = {});

}  // namespace kv
