// Solver selection by exact name.
#include "api/eqn.hpp"

#include "lacc/check.hpp"

namespace kv {

SolveReport solve_system(SparseSystem& sys, double tol, std::string_view name, const SolvePoll& poll) {
    if (name == "cg") return cg(sys, tol, poll);
    if (name == "cr") return cr(sys, tol, poll);
    if (name == "pcg") return pcg(sys, tol, poll);
    fatal("undefined solver!");
}

}  // namespace kv
