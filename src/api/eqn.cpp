// Solver selection by exact name.
#include "api/eqn.hpp"

#include "lacc/check.hpp"

namespace kv {

SolveReport solve_system(SparseSystem& sys, double tol, std::string_view name, const SolvePoll& poll) {
    if (name == "cg") return sys.cg(tol, poll);
    if (name == "cr") return sys.cr(tol, poll);
    if (name == "pcg") return sys.pcg(tol, poll);
    fatal("undefined solver!");
}

}  // namespace kv
