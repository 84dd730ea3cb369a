// The element kernel of the two-field system: one cell's element blocks, loads and static
// condensation, for all 36 variants (four families times powers 2..10). Called per cell by the
// assembly loop (api/assemble.cpp) and, for the interior rows only, by the cell recovery.
//
// Per cell, with |det| the area factor, w the rule weights, a/b scalar and ψ/φ curl basis items:
//   A-D entries (row = test function, column = trial function):
//     scalar × scalar   + c0·|det|·(Σ w·∂x a·∂x b + Σ w·∂y a·∂y b)
//     scalar × vector   − c0·|det|·((0 + Σ w·∂x a·φ1) + Σ w·∂y a·φ2)
//     vector × scalar   − c0·|det|·((0 + Σ w·ψ1·∂x b) + Σ w·ψ2·∂y b)
//     vector × vector   + |det|·(c1·((0 + Σ w·ψ1·φ1) + Σ w·ψ2·φ2) + c2·Σ w·curl ψ·curl φ)
//   loads: |det|·Σ w·a·f  and  |det|·((0 + Σ w·ψ1·m1) + Σ w·ψ2·m2)
// Every Σ is `point_dot` of the weighted row array (w·row rounded once per point) with the column
// array; nothing is mirrored. An id c >= 0 owns row/column c of A (ne × ne) and fe, an id c < 0
// index ~c of the interior blocks D (ni × ni) and fi; B is (external, interior), C (interior,
// external). Condensation with D = L·Lᵀ (no pivoting; a pivot that is not positive beyond
// rounding stops it, see condense):
//   C := D⁻¹·C,  fi := D⁻¹·fi,  A := A − B·C,  fe := fe − B·fi
// so A = A − B·D⁻¹·C and fe = fe − B·D⁻¹·fi over the external dofs.
//
// The sums for every ordered pair are computed from the cell's basis tabulated once per cell (the
// streams of basis.hpp, run once each), with the same per-entry rounding as regenerating the
// column streams for every row item.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "elems/elem.hpp"
#include "lacc/dym.hpp"
#include "lacc/exmat.hpp"
#include "lacc/hashmap.hpp"

namespace kv {


// The four element blocks of one cell: A (ne × ne), B (ne × ni), C (ni × ne), D (ni × ni).
struct ElemMatrices {
    Dym a, b, c, d;
};

// The two load columns of one cell: fe (ne × 1) and fi (ni × 1).
struct ElemVectors {
    Dym fe, fi;
};

// Which test functions get their rows: all (assembly) or the interior ones only (recovery, which
// needs C, D and fi alone).
enum class ElemRows { all, interior };

// Per-chunk working storage of the kernel: the cell's basis tabulated at the rule points, the
// weighted row arrays and the point-sum tiles. Every array has its row length padded to a
// multiple of 4 with zeros. The lists grow to the largest variant met and are reused by every
// later cell, so a cell allocates nothing once they have grown.
struct KernelScratch {
    std::size_t n4 = 0;  // padded point count of the current cell
    std::vector<double> w;                   // weights
    std::vector<double> f, m1, m2;           // force and moment values
    std::vector<double> sval, sdx, sdy;      // scalar items, ns rows
    std::vector<double> vc1, vc2, vcurl;     // curl items, nc rows
    std::vector<std::int32_t> sid, vid;      // their local ids
    std::vector<std::uint32_t> rows;         // the items whose rows are formed
    std::vector<double> w0, w1, w2;          // weighted row arrays of one row block
    std::vector<double> t0, t1, t2;          // point sums of one row block
    std::size_t nm = 0;                      // moment outputs read by the current cell (0, 1, 2)
};

// The element system of one cell into `mats` and `vecs` (no condensation): the cell's affine map,
// the lookups of its force and moment groups ("undefined group!" before any block is touched),
// the evaluation of both fields at the rule points (which writes their arenas), the sizing and
// zeroing of the blocks, and the integrals above. With rows = interior only C, D and fi are
// formed (A, B and fe are left empty) and only the interior items are test functions; their
// entries are bit for bit those of rows = all, so the recovery of a cell's interior values
//   fi := fi − C·ue,  D := L (Dym::cholesky_checked),  fi := D⁻¹·fi (Dym::cholesky_solve)
// solves exactly the rows that assembly condensed. (A power-2 cell has no interior rows; its
// recovery needs no call here.) The cell's output nodes are read checked (index error); a
// second power outside 2..10 is fatal "undefined element power!".
void elem_system(const Elem& cell, ElemRows rows, ElemMatrices& mats, ElemVectors& vecs,
                 const std::array<double, 3>& consts, GroupMap& force, GroupMap& moment,
                 KernelScratch& scratch);

// Static condensation in place (see the top of this file); nothing when D holds no values. The
// factorisation of D tests its pivots (Dym::cholesky_checked): at a pivot that is not positive
// beyond rounding it stops and returns it, leaving A and fe as integrated.
[[nodiscard]] std::optional<PivotFault> condense(ElemMatrices& mats, ElemVectors& vecs);

// The condensed system of one cell: A and fe hold it on return, unless a pivot of D failed
// (returned as by condense).
[[nodiscard]] inline std::optional<PivotFault> elem_assemble(const Elem& cell, ElemMatrices& mats,
                                                             ElemVectors& vecs,
                                                             const std::array<double, 3>& consts,
                                                             GroupMap& force, GroupMap& moment,
                                                             KernelScratch& scratch) {
    elem_system(cell, ElemRows::all, mats, vecs, consts, force, moment, scratch);
    return condense(mats, vecs);
}

// The fatal error of `cell` (number `index`) whose interior block met the pivot `fault` under the
// constants `consts` (valid ones: c1 > c0 > 0, c2 >= 0). With such constants D is positive
// definite in exact arithmetic; in double precision a pivot fails when the smallest energy
// c0·|∇u − φ|² + (c1 − c0)·|φ|² + c2·(curl φ)² of an interior function, about (c1 − c0)·|∇w|²
// for φ = ∇w, is lost against the rounding of the largest diagonal entries. Those grow with c1,
// with the curl term c2/L² (L the longest edge: both sides scale alike with the short one) and
// with the cell's distortion, all the more at higher power (the entries themselves are finite:
// check_cell_system refuses a cell whose are not). The message tells which, from the blocks of
// comparison cells of the same variant, which cost only this error path:
//   - the cell with c2 = 0 factors: the curl term is what breaks it, so the cell is too
//     small for c2 against c1 − c0 at its power;
//   - else an equilateral cell with c2 = 0 fails too (with c2 = 0 the block does not depend on
//     the size): c1 − c0 is too small against c1 at this power;
//   - else the cell is too distorted; and too small as well when an equilateral cell with edge L
//     fails under the full constants (computed as the unit one with c2/L², the same block).
// The message names the cell, its shortest edge, the cause with its figures and what helps.
[[noreturn]] void interior_block_error(const Elem& cell, std::size_t index, const PivotFault& fault,
                                       const std::array<double, 3>& consts);

// Refuses, before anything is written, a cell (number `index`) whose element system or condensed
// rows would hold a value that is not finite under the constants `consts` (valid ones), loads
// apart (check_cell_loads). The kernel forms every matrix entry as a point sum of products of two
// mapped items, then multiplies it by c0, c1 or c2 and by |det'| in the order of the formulas at
// the top of this file; the curl terms are formed as (1/det')² before |det'| multiplies them.
// Over the rule points of every variant a reference gradient or curl stays below kItemBound and
// a value or component below 1, so with m the largest block entry an item of the cell is at most
// g = 2·kItemBound·m (gradient, component) or k = kItemBound·|1/det'| (curl), and, the weights
// summing to 1/2, a point sum at most g² or k²/2. When every product formed from these bounds
// stays below kSystemBound, far enough below the largest double for condensation, the cell
// passes unseen (so does every ordinary cell). Otherwise its element system is formed with zero
// loads and condensed, and the cell is refused when an entry of A, B, C, D or of the condensed A
// is not finite (constants near the largest double can overflow the condensed sums alone); a
// pivot that fails is left to the kernel's own error (interior_block_error). So a cell is refused
// exactly when its system is not finite, and only cells at the edge of the range cost a second
// element system. The message names the cell, its edges and smallest angle, and the cause: the
// constants are too large for double precision at its power when an equilateral cell of edge 1
// (a system formed on this error path only) is not finite either; otherwise its area is too
// small (below that cell's) or too large. Area stands for size and shape alike: the curl terms
// grow as 1/area², the gradient terms as (longest edge/area)².
// Tags and second powers out of range pass: the kernel refuses them with its own message.
void check_cell_system(const Elem& cell, std::size_t index, const std::array<double, 3>& consts);

// The refusal of a cell (number `index`) whose `loads`, as the kernel left them in its blocks
// (the external load fe, condensed, or the interior load fi), hold a value that is not finite: the
// force or moment field is not finite at a rule point, or its products with the items and |det'|
// overflow. Loads depend on the fields, so they are checked only as each cell is assembled or
// recovered; what the cells before it wrote stays. The message names the cell, its edges and
// which of the two it is.
void check_cell_loads(const Elem& cell, std::size_t index, const Dym& loads, const KernelScratch& scratch);

inline constexpr double kItemBound = 16.0;
inline constexpr double kSystemBound = 0x1p768;

// Sum over the points of a[k]·b[k]: four partial sums, point k fused into s[k mod 4] in
// increasing k, result ((s0 + s1) + s2) + s3. Zero padding past the last point changes nothing.
inline double point_dot(const double* a, const double* b, std::size_t n) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < n; ++k) s[k & 3] = std::fma(a[k], b[k], s[k & 3]);
    return ((s[0] + s[1]) + s[2]) + s[3];
}

// out[i·ldo + j] = point_dot(a_i, b_j) for i < nr, j < nc, rows a_i = a + i·n4 and b_j = b + j·n4,
// n4 a multiple of 4. The 256-bit path (when the processor has it) holds the four partial sums
// of an entry in one register; both paths give the same bits.
void dot_table(const double* a, std::size_t nr, const double* b, std::size_t nc, std::size_t n4,
               double* out, std::size_t ldo);

namespace detail {
bool wide_dots();
void dot_table_on(bool wide, const double* a, std::size_t nr, const double* b, std::size_t nc,
                  std::size_t n4, double* out, std::size_t ldo);
}  // namespace detail

}  // namespace kv
