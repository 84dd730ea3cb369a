// Nexus.assemble: every cell's condensed element system added into the global sparse system, the
// cells in chunks on the worker pool, each matrix row written only under its row lock. Called by
// the binding layer (pynexus.cpp); the element kernel is elems/kernel.hpp.
//
// For a free id g at local position r of a cell (its runs walked in list order):
//   rhs[g] += fe[r],  rhs[g] -= Σ_t A[r][c+t]·bvals[−V+t]  for each prescribed run (V, W) at column c,
//   vals[g, V + t] += A[r][c+t]                            for each free run (V, W) at column c.
#pragma once

#include <cstddef>
#include <span>

#include "api/nexus.hpp"
#include "lacc/dofs.hpp"
#include "lacc/dym.hpp"
#include "lacc/wide.hpp"

namespace kv {

// Adds every cell into the system. Before anything is written, the constants are checked
// (Nexus::check_consts), then the system's size against the numbering, then every cell (its
// power, its map, its groups and field outputs, its edges' unknowns in its runs
// (Nexus::check_cell_dofs), every id against the system and bvals, the pattern against its free
// runs, its element system inside the double range); a failure raises the fatal error of the
// first failing cell and leaves the system untouched. What depends on the loads is found only
// while a cell is assembled, in this order (the checks of elems/cellcheck.hpp): loads, external
// or interior, that are not finite (check_cell_loads), an interior block not positive definite
// beyond rounding (interior_block_error), a solution of its own beyond the double range
// (check_cell_solution, with loads near the largest double condensed scaled down:
// condensation_shift of elems/kernel.hpp); such a cell raises a fatal error naming it, and what the cells assembled
// before it added stays in the system. Once all are added, a row whose sum left the range raises
// check_assembled_rows' error, and then a right-hand side that lies below the normal range where
// the solution could hold more digits raises check_load_floor's. A refusal after a cell wrote into
// a row sets Nexus::holds_refused, so that the next assemble is refused before it adds to what
// was left (check_assembly), until set_solver.
void assemble(Nexus& nx);

// Where a held value of u lies in the top binade of the doubles (kHeldMiddleFrom = 2^1023 up to
// the largest), the system is assembled about ū, the middle of the held values of u. The field
// u = ū, φ = 0 has no energy, so the rows of the condensed matrix S vanish on it (ū on the rows
// of u, 0 on those of φ, the held columns S_b included), and
//   S·x = f − S_b·g   is   S·(x − ū) = f − S_b·(g − ū):
// the right-hand side is formed from the held values less ū, the unknowns x of the system hold
// the values less ū (SparseSystem::about holds ū on the free rows of u; set_vals adds it back), and a
// constant held at any size, the largest double included, gives a b of its loads and of the
// rounding of its edge values only, and x = ū up to that. Formed plainly, the products of the
// rows with such values leave the double range though b and the solution lie inside, and the
// solver's iterates, which pass the solution by their rounding and on their way to it, pass the
// largest double (measured: 27 % at the first refresh under constants (0.1, 0.13, 0.5) at power
// 6), where x cannot hold them. Below 2^1023 nothing is shifted: the bits of every ordinary model.
// x is left as it is: from set_solver's zeros the solver starts at ū. Takes ū as held_about
// gives it; returns the held values the right-hand side is formed with: bvals, or `shifted`
// holding them less ū.
inline constexpr double kHeldMiddleFrom = 0x1p1023;
std::span<const double> about_held_middle(Nexus& nx, double middle, std::vector<double>& shifted);
// ū: the middle of the held values of u where one lies at kHeldMiddleFrom or beyond, else 0;
// and the largest held |u|.
// A system assembled about one value cannot take the rows of another: check_assembly refuses an
// assemble whose ū differs from the one the rows the system holds were formed about
// (Nexus::formed_about), naming set_solver, which starts the system anew.
Nexus::HeldAbout held_about(const Nexus& nx);

// The norm of the right-hand side as formed plainly, f − S_b·g = b + S·ū for the b formed about
// ū, with an exponent of its own (it may lie beyond the largest double). The warnings of solve
// give it as |b| where the system is solved about ū, whose own b holds only the loads and the
// rounding of the held values: so tol = rel·|b| asks the same of every model, and the residual,
// b + S·ū − S·u, is the plain system's. Computed at 2^-k, k = max(64, binade of S's largest
// entry + binade of ū's largest − 900), where no product, row sum or b overflows (k = 123 for
// entries of S near 1 and ū near 2^1023).
Wide plain_rhs_norm(const Nexus& nx);

// The checks of `assemble`, on their own, before it writes anything; `held` is what its rows
// would be formed about (held_about). After the constants and the system's size, a system that
// holds what a refused assemble left (Nexus::holds_refused: the rows of the cells it added, some
// cells and not others, or sums beyond the range) is refused, naming set_solver, and so is one
// whose rows were formed about another value; then every cell.
void check_assembly(const Nexus& nx, const Nexus::HeldAbout& held);

// The check of the rows `assemble` added to: each cell's system is finite, but where several
// cells meet their sums can overflow, and so can a right-hand side that gathers loads and the
// products of rows with prescribed values. A row holding a value that is not finite raises a
// fatal error naming the lowest such row, its vertex or edge and the cells that meet there, and
// whether its matrix entries or its right-hand side overflowed; the system keeps what was added.
void check_assembled_rows(const Nexus& nx);

// The check of the right-hand side `assemble` formed against the normal range. A cell's loads
// come back from unit size by powers of two (elems/kernel.hpp); a load whose value lies below the
// smallest normal double, 2^-1022, keeps fewer digits than a double holds (none below 2^-1075,
// where it becomes 0.0), each such rounding erring by at most 2^-1075.
//  - Where the largest entry of the right-hand side is a normal double, that is at most half a
//    unit in its last place, the rounding of one operation on it: the solution, which carries the
//    digits of b as a whole, loses nothing beyond rounding. Loads small only on some cells, or
//    small against the prescribed values, pass.
//  - Where the whole right-hand side lies below 2^-1022, b moves in the fixed steps of the
//    subnormals, and the solution, row by row about b over the diagonal entry of its row, in steps
//    1/d as fine or finer, d the largest diagonal entry. Where d < 1/2 the solution could hold
//    more than a bit beyond what b gives it (all 53 bits under constants near 2^-1000): the
//    system, whose right-hand side, residuals and tol are absolute, cannot carry the answer, and
//    a fatal error names the lowest cell whose loads came back below the range (`cell`; none:
//    the number of cells), its loads, the double range and the cause, loads too small against the
//    constants at its size. Where no load came back below the range, b holds the prescribed
//    values times the rows (c·g for constants c and values g): where they are not all zero, the
//    error names them and the constants, too small against each other.
//  - Where d >= 1/2 (constants of order one and more) a right-hand side that small goes with a
//    solution about as small, which keeps the digits the subnormals give it, as b does: the model
//    passes. Steps held finer than that by the shape of the discretisation (the smaller diagonals
//    of a high power, the coupling of a fine mesh) are left to it: the model under constants of
//    order one has them alike.
// The bounds are the smallest normal double and 1/2: a larger one refuses models whose loss is
// within rounding (a cost), a smaller one passes models that lose digits; tests hold both sides
// of each. The yardstick is the system as a whole, so this runs once every cell is added (the
// system keeps them, as in check_assembled_rows). Loads and prescribed values that are exactly
// zero lose nothing, and neither does a system without free rows.
// `held` holds the prescribed values the right-hand side was formed with (about_held_middle).
void check_load_floor(const Nexus& nx, std::size_t cell, std::span<const double> held);

// The rows of one cell's free ids: A (ne × ne) and fe (ne × 1) condensed, `runs` the cell's runs.
// Takes one row lock at a time and writes only under it. No checks: the cell must have passed
// `check_assembly`. Returns whether every value it wrote (sums with what the rows held) is
// finite, which tells `assemble` whether to look for the row that is not (check_assembled_rows).
bool scatter_cell(SparseSystem& sys, std::span<const double> bvals, std::span<const DofRun> runs,
                  const Dym& a, const Dym& fe);

}  // namespace kv
