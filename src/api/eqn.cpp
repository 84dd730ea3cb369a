// Solver selection by exact name.
#include "api/eqn.hpp"

#include "lacc/check.hpp"
#include "lacc/range.hpp"

namespace kv {

SolveReport solve_system(SparseSystem& sys, double tol, std::string_view name, const SolvePoll& poll) {
    // Picks the solver by exact name: only "cg", "cr" and "pcg" match, so any other spelling or
    // case leaves the pointer null.
    SolveReport (*const solver)(SparseSystem&, double, const SolvePoll&) =
        name == "cg" ? cg : name == "cr" ? cr : name == "pcg" ? pcg : nullptr;
    if (solver == nullptr) fatal("undefined solver!");
    // Checked before the solver runs, so a system with overflowed sums is refused while x is still
    // unchanged.
    if (!all_finite(sys.mat.vals) || !all_finite(sys.rhs))
        fatal("the system holds values beyond the double range, left by a refused assemble: set_solver, then "
              "assemble again with what that error said helps!");
    return solver(sys, tol, poll);
}

}  // namespace kv
