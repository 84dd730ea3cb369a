// Solver selection by exact name.
#include "api/eqn.hpp"

#include "lacc/check.hpp"

namespace kv {

SolveReport solve_system(SparseSystem& sys, double tol, std::string_view name) {
    if (name == "cg") return sys.cg(tol);
    if (name == "cr") return sys.cr(tol);
    if (name == "pcg") return sys.pcg(tol);
    fatal("undefined solver!");
}

}  // namespace kv
