// The checks of one cell's element system against the double range and of its pivots, loads and
// own solution, with the refusals they raise and the probes that find each refusal's cause. Called
// per cell by the model's checks (api/nexus.cpp), assembly (api/assemble.cpp) and recovery.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "elems/elem.hpp"
#include "elems/kernel.hpp"
#include "lacc/check.hpp"
#include "lacc/dym.hpp"
#include "lacc/hashmap.hpp"

namespace kv {

// The fatal error of `cell` (number `index`) whose interior block met the pivot `fault` under the
// constants `consts` (valid ones: c1 > c0 > 0, c2 >= 0). With such constants D is positive
// definite in exact arithmetic; in double precision a pivot fails when the smallest energy
// c0·|∇u − φ|² + (c1 − c0)·|φ|² + c2·(curl φ)² of an interior function, about (c1 − c0)·|∇w|²
// for φ = ∇w, is lost against the rounding of the largest diagonal entries. Those grow with c1,
// with the curl term c2/L² (L the longest edge: both sides scale alike with the short one) and
// with the cell's distortion, all the more at higher power (the entries themselves are finite:
// check_cell_system refuses a cell whose are not). Near its limit the failing block's pivots are
// noise, so the cause is weighed on blocks of the same variant far from it, formed on this error
// path only: what each of the three causes (c1/(c1 − c0), c2/(L²·(c1 − c0)), the shape) adds to
// the reciprocal smallest relative pivot, these adding up. The message names every cause that
// alone takes the block to the rounding of its radicands, else the largest with any of at least
// half its size:
//   - c1/(c1 − c0): "c1 − c0 is too small against c1" (and against c2/L² when the curl term is
//     named too; "and the cell is too distorted" when the shape is);
//   - the curl term alone: the cell is too small for c2 against c1 − c0 at its power (and too
//     distorted when the shape is named too);
//   - the shape alone: the cell is too distorted.
// The message names the cell, its shortest edge, the cause with its figures (c1 − c0, c1, c2/L²
// and L, the smallest angle) and what helps.
[[noreturn]] void interior_block_error(const Elem& cell, std::size_t index, const PivotFault& fault,
                                       const std::array<double, 3>& consts);

// "(c0, c1, c2)": the constants as the messages give them.
std::string consts_text(const std::array<double, 3>& c);

// Refuses, before anything is written, a cell (number `index`) whose element system, computed at
// unit size under the constants `consts` (valid ones), loads apart (check_cell_loads), would hold
// a value that is not finite or would underflow. The system's values come from point sums of
// products of two items, multiplied by c0, c1 or c2·2^−2k and by |det'| in the order of the
// formulas at the top of this file. With m the largest entry of the unit block, the items of
// every variant stay below g = 2·kItemBound·m (gradient, component) and k = kItemBound·|1/det'|
// (curl), the weights sum to 1/2, so a point sum is at most g² or k²/2, and every entry of A, B,
// C and D lies below the largest product of these bounds with the constants and |det'| (see
// kSystemBound for the condensed rows). Below, with σ ≥ 1/4 the smallest singular value of the
// unit block (its edges have components below 2) and a reference gradient or curl mode of every
// variant holding at least kItemFloor of Σ w·|item|², every diagonal entry is at least
// c0·|det'|·kItemFloor/16 (c1 > c0). When the upper bound stays below kSystemBound and the lower
// one at or above 2^−1021 the cell passes unseen (so does every ordinary cell). Otherwise its
// element system is formed with zero loads and condensed, and the cell is refused when an entry of
// A, B, C, D or of the condensed A is not finite, or when a diagonal entry of A or D lies below
// the smallest normal double 2^−1022: each entry is formed in at most 2^9 operations, so the
// subnormal range takes at most 2^9·2^−1075 = 2^−1066 of it, within 2^−44 of a diagonal in the
// normal range; below that the system loses its digits. A pivot that fails is left to the
// kernel's own error (interior_block_error). So a cell is refused exactly when its system leaves
// the normal range, and only cells at the edge of the range cost a second element system.
//
// The refusal is decided first and written after, from systems of the cell's variant formed on
// this error path only (probes):
//   1. the side of the range the cell leaves: its system is not finite, or it underflows;
//   2. the cause that leads the message, found from the system of an equilateral cell of edge 1
//      (its own unit cell) under the cell's unit constants u = (c0, c1, c2·2^−2k) moved one or
//      two binades further out (2u, 4u where the cell's system is not finite, u/2, u/4 where it
//      underflows) and from the cell's own system at its constants two binades further in (c/4,
//      4c). Constants beyond the largest double count as out of the range: the equilateral cell
//      passes with any finite ones (up to the largest double at powers 2 to 9, to 2^1023.8 at
//      power 10), so at the top its limit is the double range itself.
//        - the equilateral cell out one binade further out (c2 = 0 where the system is not
//          finite), and either out at u too or the cell passing two binades in: the constants,
//          "even on an equilateral cell of edge 1 or within a factor 2 of its limit";
//        - the equilateral cell not finite at u, or at 2u (c0 and c1 as they are where 2·c1 is
//          no double) while the cell passes with c2 two binades in: the cell too small for c2;
//        - inside the range even two binades further out (4u, u/4), or where 4u is no double, the
//          cell refused two binades in: the cell too thin (its gradients, about 1/(its height),
//          overflow; its diagonal underflows first);
//        - else the constants "on a cell of this shape (an equilateral cell of edge 1 passes with
//          them, within a factor 4)".
//      So constants near their limit do not lead where the cell needs more than a factor 4 (a
//      sliver; a c2/L² far beyond the range, which the cell of legs 1 takes), nor c2/L² near the
//      largest double where the cell needs more than a factor 4 in c2 (a sliver). Measured on
//      isosceles cells with legs 1 at every power 2 to 10, both ends of the range and six
//      patterns of constants, the limit of one of 35 degrees or more lies within 0.9 binade of
//      the equilateral cell's, so the constants lead wherever it is refused; one of 25 degrees or
//      more within 1.5 (20 degrees: 2.1 at power 2, 1.7 above; 10: 4.1; 5: 6.1; 1: 10.7), so it
//      is never called too thin, and the constants lead alone wherever the equilateral cell is out
//      one binade further out, with the shape where it is out two;
//   3. the mends that alone let the cell pass: each mend is tried on the cell once, at the
//      strengths a user could apply inside the double range (class Mends of cellcheck.cpp), and
//      passes when so mended its system lies inside the range and its interior block factors:
//        - the constants times 2^20 toward 1, then times the even powers of two the way the
//          mended cell's own system asks (smaller where it is not finite, larger where it
//          underflows): the smallest at which it is no longer refused that way, and the next; all
//          where the scale is exact (none of them beyond the largest double, none that is not 0
//          below the normal range). Even powers only: under them the interior block scales
//          exactly, so a pass is the cell's own, not a rounding's;
//        - a smaller c2: c2 = 0, and where that is refused otherwise than the cell c2·2^−j at
//          the boundary so found; where the interior block fails there (c2/L² too large against
//          c1 − c0), the stretch below where c2/L² lies 2^52 to 2^4 times above c1 − c0, every 3
//          binades, wherever the block factors;
//        - a larger cell there: the cell scaled about its first vertex by the largest power of
//          two whose map stays inside the range (c2/L² at its smallest), and where that is
//          refused otherwise the size at the boundary, as for c2; the cell 2^j times as large has
//          the cell's own system at unit size with c2·4^−j, so past failing blocks it passes where
//          a smaller c2 does. A larger cell is not a smaller c2: it must leave the range before its
//          c2/L² comes down where c1 − c0 is small;
//        - a better-shaped cell: the equilateral cell of the cell's longest edge in its place
//          (at its first vertex);
//        - a larger c1 − c0: times 2^20 with c1 raised; where c1 < 2·c0, c1 raised to 2·c0 or
//          c0 lowered to c1/2; times 4, 2^40, 2^80, ..., 2^640 and up to the top of the range
//          with c1 raised (with the constants' scale, the raised ones only);
//      and where none does, the smallest set of causes whose mends pass together (the constants,
//      c2/L² with a smaller c2 or a larger cell, the shape, c1 − c0: pairs, then threes, then all
//      four, each set first at the first strength of each mend, then at all of them; the first
//      that passes, in the order of kSetsTogether), the constants named the way their scale
//      mended the cell with the others, which need not be the way of the cell's own system
//      (with c2 = 0 the system of a cell too small for c2 may underflow);
//   4. the words, written by one function (refusal_text of cellcheck.cpp) from one table: the
//      causes those mends answer, the lead cause first where its mends passed (with what it
//      adds, above), the others after "with"; then every mend that passed, larger or smaller
//      constants first (with the loads they keep u), or the mends of the set, "together with"
//      one another. A mend named is one that passed. Where nothing passes the lead cause is
//      named with no mend.
// The interior block is what the range's own probes miss: an equilateral cell whose block fails
// counts as inside the range above, and condensation divides by a block near its pivot floor
// (c1 − c0 small against c1), which takes the condensed rows out where the entries fit.
// Cost, in element systems of the cell's variant formed on this error path only (a cell inside
// the range forms none here, or one where the bounds do not pass it): at most 7 for the lead
// cause, 86 for the mends alone (at most 26 for a search of the constants' scale, about 7 where
// its first guess lies near the boundary; 32 for c2, with 17 interior blocks, 17 for a larger
// cell) and about 1100 where none passes alone and every set is tried, so fewer than 1300;
// range_refusal_probes counts them.
// DEVELOPING.md gives what they cost on the sweep of tools/range_sweep.py. A sliver whose mends
// pass only all together costs more than most: the power-10 cell (0, 0), (8192, 0),
// (2667.98646188573, 0.00021024483788297175) under (9.1e-322, 7.729407076737e-312,
// 9.511651377370195e81), refused for its shape, constants and c2 at once, forms 162.
// Tags and second powers out of range pass: the kernel refuses them with its own message.
void check_cell_system(const Elem& cell, std::size_t index, const std::array<double, 3>& consts);

// The element systems check_cell_system has formed for the messages of its refusals so far, in
// every thread: a refused model pays for those of one message (with_range_messages).
std::size_t range_refusal_probes();

// The refusal of check_cell_system without its message, for loops that check many cells at once:
// check_cell_range throws it where check_cell_system would refuse. Such a loop (assembly's and
// set_vals' checks, in parallel) meets it for every refused cell it reaches but reports one, that
// of the lowest index; with_range_messages forms the message of that one alone, so that a refused
// model pays for the probes of one message (see the cost above), not of every refused cell.
struct CellRangeRefusal : Fatal {
    std::size_t index;
    explicit CellRangeRefusal(std::size_t i);
};
void check_cell_range(const Elem& cell, std::size_t index, const std::array<double, 3>& consts);

// Runs `loop`, a check of `cells` with check_cell_range among its checks, and raises the
// refusal it reports with the message of check_cell_system.
template <class Loop>
void with_range_messages(const std::vector<Elem>& cells, const std::array<double, 3>& consts, Loop&& loop) {
    try {
        loop();
    } catch (const CellRangeRefusal& r) {
        check_cell_system(cells[r.index], r.index, consts);
        throw;
    }
}

// The largest product of the bounds of check_cell_system for a cell of the variant of `cell` with
// the given vertices: every entry of its element system lies below it.
double cell_system_bound(const std::array<double, 6>& coords, const std::array<double, 3>& consts);

// The refusal of a cell (number `index`) whose `loads`, as the kernel formed them in its blocks
// (the external load fe and the interior load fi in assembly, before condensation, at the
// cell's own size; the interior load fi in recovery, at unit size), hold a value that is not
// finite: the force or moment field is not finite at a rule point, or its products with the
// items and |det'| (and, in assembly, the scaling back to the cell's size) overflow. Loads depend
// on the fields, so they are checked only as each cell is assembled or recovered; what the cells
// before it wrote stays. The message names the cell, its edges and which of the two it is.
void check_cell_loads(const Elem& cell, std::size_t index, const Dym& loads, const KernelScratch& scratch);

// The refusal of a model whose loads came back below the normal range on cell `index` while the
// whole right-hand side of its system, up to `rhs_top`, lies below it too, and its matrix's
// diagonal, up to `diagonal`, lets the solution hold finer steps than that (the decision is
// check_load_floor's, api/assemble.hpp). The message names the cell, its largest load (formed
// again here, with the model's constants and load groups: this costs only the error path), the
// right-hand side against the smallest normal double and the diagonal, and the cause: loads too
// small against the constants for double precision on a cell of this size; loads and constants
// multiplied together by one factor keep the solution.
[[noreturn]] void loads_below_range_error(const Elem& cell, std::size_t index, const std::array<double, 3>& consts,
                                          const GroupMap& force, const GroupMap& moment, double rhs_top,
                                          double diagonal);

// The refusal of a cell (number `index`, constants `consts`) whose own solution lies beyond the
// double range, checked while it is assembled, after condensation, from the blocks as
// elem_assemble leaves them with its loads divided by 2^shift (condensation_shift): at powers 3
// and up the interior values that condensation solves for with the cell's boundary held
// (fi := D⁻¹·fi), times 2^shift, and the condensed loads they give; at power 2, which has no
// interior, the same with its edge unknowns as the interior: the solution of the rows and columns
// of A after its three vertex rows whose ids are free (cell.runs), the vertex values and the
// prescribed edge values held (this also removes u's constants, the one null space of a cell's
// form), solved at the loads' own condensation_shift. A value that is not finite there means
// loads too large against the constants: the solution scales as their ratio, and the model's
// solution, of the same size, would not be finite. The power-2 solve uses `scratch`'s storage,
// and only where the loads reach kHeldGate times the smallest diagonal entry of those rows. The
// condensed loads times 2^shift are the caller's: where they pass the largest double on a free
// row, the row of the system does (check_assembled_rows of api/assemble.hpp); on a prescribed
// one they are never used.
void check_cell_solution(const Elem& cell, std::size_t index, const ElemMatrices& mats, const ElemVectors& vecs,
                         const std::array<double, 3>& consts, KernelScratch& scratch, int shift);

// The largest reference gradient or curl of a basis item over the rule points of every variant (a
// value or curl-mode component stays below 1), and the smallest Σ w·|item|² of a reference
// gradient or curl mode of any variant: AssembleKernel.ReferenceItemsStayWithinTheBoundsOfTheSystemCheck.
inline constexpr double kItemBound = 16.0;
inline constexpr double kItemFloor = 0x1p-12;
// The fast pass of check_cell_system lets a cell through when every product of its bounds lies at
// or below kSystemBound. Every entry of A, B, C and D then lies below it, its roundings (at most
// about 110 per entry, each within 2^−53) adding less than 2^−45 of it; the condensed rows
// A − B·D⁻¹·C lie between 0 and A's diagonal in exact arithmetic, and the partial sums
// |A| + Σ|B|·|D⁻¹C| of the computed ones stay below half the bound on every variant, at the
// thinnest cells, the smallest c1 − c0 and the largest c2 that its pivots and map accept
// (AssembleKernel.CondensedRowsStayWithinTheBoundOfTheSystemCheck). So with a binade left to the
// largest double, 2^1024, every value of a cell passing unseen is finite. A lower bound is only a
// cost (more cells pay for the second element system, which decides exactly); a higher one, up
// to the largest double, is covered only by that measured half, so no cell can show it: the
// binade is the margin for cells the measurement did not reach.
inline constexpr double kSystemBound = 0x1p1023;
// check_cell_solution solves the free power-2 edge rows with the vertices held, H·x = f (at most
// 9 × 9), only where max|f| exceeds kHeldGate·min H_ii. Below, x is finite or H does not factor:
// with S the diagonal of H, the Cholesky factor L of S^−1/2·H·S^−1/2 has rows of norm 1 and, its
// pivots passing their floor, diagonal entries above 2·√ε = 2^−25; forward substitution then
// grows a vector by at most a factor 2^26 per row, so ‖L⁻¹‖ < 3·2^234 and
// ‖H⁻¹‖·min H_ii < 2^472, and max|x| < 2^474·max|f|/min H_ii ≤ 2^986
// (AssembleKernel.HeldRowsStayWithinTheGateOfTheSolutionCheck measures the true growth, far
// below, at the edges the pivots accept). A lower gate is only a
// cost (the 9 × 9 solve on more cells); a higher one is safe only as far as that bound: the true
// growth lies so far below it that no cell can show the gate's top side.
inline constexpr double kHeldGate = 0x1p512;

}  // namespace kv
