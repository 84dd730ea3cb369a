// Cell recovery after a solve: each cell's external values gathered from the solution and the
// prescribed values, and its interior values rebuilt from the rows that assembly condensed.
// Called by Nexus::set_vals (api/nexus.cpp) once per chunk of cells.
//
// With ue the cell's external values, the interior rows of its element system read
//   C·ue + D·ui = fi      (C interior × external, D interior × interior, fi the interior load)
// and the recovery solves them for the interior values:
//   fi := fi − C·ue,  D := L with D = L·Lᵀ (pivots checked as in assembly),  ui := (L·Lᵀ)⁻¹·fi.
// C, D and fi come from the element kernel of assembly (elems/kernel.hpp, interior rows only):
// C and D bit for bit the rows that were condensed, fi at unit size with the exponent of each of
// its rows (KernelScratch::fi_exp), so loads that would lie below or beyond the double range at
// the cell's own size keep every digit. A power-2 cell has no interior values.
//
// The solve works at unit scale by exact powers of two, each entry scaled once by its whole
// exponent. With 2^e_i the binade of D_ii, s_i = 2^σ_i, σ_i = −⌊e_i/2⌋, S = diag(s_i), 2^c_j the
// binade of the largest |s_i·C_ij| of column j, and b the exponent that puts the largest term of
// the scaled right side in the binade 2^kRightSideBinade:
//   D' = S·D·S,  C'_ij = s_i·2^−c_j·C_ij,  ue'_j = 2^(c_j − b)·ue_j,  fi'_i = s_i·2^−b·fi_i,
//   D'·ui' = fi' − C'·ue',  ui = 2^b·S·ui'.
// D' has its diagonal in [1, 4) and, D being positive definite, every entry below 4 in magnitude.
//
// Wherever the products of the solve at the cell's own size are normal numbers, the values are
// its bits (RecoverCell.InteriorValuesScaleWithTheirData): every product of C'·ue' in row i
// carries s_i·2^−b; every step of the Cholesky factorisation of S·D·S at (i, j) carries s_i·s_j on
// all its operands, so its factor is S·L exactly (L that of D; the diagonal s_i·√r_i, s_i² being
// an even power) and the relative pivot test of Dym::cholesky_checked (r_i > 4ε·D_ii) decides as
// on D; forward substitution gives 2^−b times the cell's own values and back substitution
// 2^−b·S⁻¹ times its ui; and a scaling by a power of two is exact where both sides are normal.
//
// Where they are not, the scaled products are, for a scale per row and per column is what holds
// them (test_recover.py: test_interiors_whose_rows_span_the_double_range_are_their_twins): the
// c0 rows of D lie about c1/c0 below its c1 rows, up to 2^2000 with constants at both ends of the
// range, which one exponent for D puts below the normal range, and the tangential values of ue
// may lie as far below its values of u while their products with C are normal, which one
// exponent for ue loses. ui' is ui in the measure of D (|ui'_i| about √D_ii·|ui_i|·2^−b): its
// values that cancellation leaves at their size lie within about √(max D_ii / min D_ii) < 2^1023
// of the largest term of the right side below, and within the growth through D'⁻¹ above
// (kRightSideBinade). Only the stored values are range-checked: one that is not finite after
// scaling back lies beyond the double range itself, and values below the normal range are stored
// as the subnormal numbers or zeros they are (φ of about c0/c1·∇u under a large c1/c0, for one).
// At the top of the range, where the solve rounds values whose true size is near the largest
// double (a constant u held at it) to values beyond it, and only there, the interior rows are
// solved again about the middle ū of the cell's external values of u, on which they vanish
// (u = ū, φ = 0 has no energy): ui = w + ū with D·w = fi − C·(ue − ū), exactly ū for a constant
// (test_recover.py: test_interiors_of_extreme_models_are_the_held_value).
//
// Stored per cell: ext_vals (ne × 1), row c the value of local id c >= 0 in the order of the
// cell's runs; int_vals (ni × 1), row ~c the value of interior local id c < 0 (scalar interior
// functions first, then the vector ones); 0 × 1 for power 2.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "elems/elem.hpp"
#include "elems/kernel.hpp"

namespace kv {

// What every chunk of the recovery reads and nobody writes while it runs.
struct RecoverInput {
    std::span<const double> x;       // the solution: value of free dof d >= 0 at x[d]
    std::span<const double> bvals;   // value of prescribed dof d < 0 at bvals[-d]
    std::array<double, 3> consts;    // c0, c1, c2, copied before the loop
};

// Working storage of one chunk, reused cell after cell: once it has grown to the largest variant
// met, a cell allocates nothing but its first stored values.
struct RecoverScratch {
    ElemMatrices mats;
    ElemVectors vecs;
    KernelScratch kernel;
    Dym ue;  // the gathered external values (ne × 1)
    Dym us;  // ue at unit scale, ue'_j = 2^(c_j − b)·ue_j
    Dym ui;  // the interior values to store (ni × 1)
    Dym about;  // ue less the middle of its values of u (recover_about_middle)
    Dym first_fi;  // recover_about_middle: the first solve's ui' and σ, kept for its refusal
    std::vector<int> first_row_exp;
    std::vector<int> row_exp;  // σ_i of the unit scaling (ni), see the top of this file
    std::vector<int> col_exp;  // c_j (ne)
    std::vector<double> row_scale;  // s_i (ni)
    std::vector<double> col_scale;  // 2^−c_j (ne)
};

// The binade of the largest term of the right side of the unit-scale solve (see the top of this
// file). The values of ui' lie from about 2^−1023 times that term (those that cancellation does
// not make small) up to 2·ne + 2 times it times the growth through D'⁻¹, which stays below about
// 2^50 for blocks whose pivots pass the floor of Dym::cholesky_checked (measured up to 2^45, at
// power 10 with c1 − c0 near that floor): any binade from about 0 to 960 keeps both ends normal.
// Pinned by test_recover.py::test_interiors_whose_rows_span_the_double_range_are_their_twins:
// −100 turns its row "ue across 2^2000" red (the tangential values sink into the subnormals),
// 1000 its row "c1 - c0 2^-40 c0" (the values overflow).
inline constexpr int kRightSideBinade = 480;

// The value of dof id d (x[d] or bvals[-d]), bounds-checked: the index error otherwise.
double dof_value(std::span<const double> x, std::span<const double> bvals, std::int32_t d);

// The refusal of the gate (elems/stored.hpp) for a value read from x or bvals that is not finite:
// `owner` ("vertex 3", "edge (1, 2)", "cell 4 (…)") would store `value`, the value of dof d. Solve
// and embed_bcond leave only finite values there, so this names a model changed by other means.
std::string dof_value_refusal(const std::string& owner, std::int32_t d, double value);

// Refuses, with dof_value_refusal, a cell (number `index`) whose runs read a value of x or bvals
// that is not finite; the index error for an id outside them. Nexus::set_vals runs it on every
// cell before its first write.
void check_cell_values(const Elem& cell, std::size_t index, std::span<const double> x, std::span<const double> bvals);

// Recovers one cell. Checks, in this order, before anything of the cell changes: the variant
// ("undefined element power!" for a tag or second power out of range), the number of ids of its
// runs against its external count ne ("dofs of a cell do not match its element!"), every id
// against x or bvals (index error) and every value read there through the gate of stored values
// (check_cell_values); then, for powers 3..10, the kernel's own failures ("undefined group!",
// output nodes), interior loads that are not finite (check_cell_loads), a factorisation of D that
// meets a pivot not positive beyond rounding (a fatal error naming the cell as `index`, see
// interior_block_error) and, through the gate, interior values that lie beyond the double range
// (a fatal error naming the cell, the size of the values and what helps). `force` and `moment`
// must be the caller's own copies: evaluating a field writes its arena. The constants, the cell's
// map, its edges' unknowns (naming the cause of a count that differs) and its element system are
// the caller's to check (Nexus::set_vals does, before any cell).
void elem_set_vals(Elem& cell, std::size_t index, const RecoverInput& in, GroupMap& force,
                   GroupMap& moment, RecoverScratch& scratch);

// The chunk body: copies both maps once, then recovers the cells in order, `first` being the
// index of cells[0] in the model. A failing cell keeps its old values and ends the chunk; the
// cells before it keep their new ones.
void set_cell_vals(std::span<Elem> cells, std::size_t first, const RecoverInput& in,
                   const GroupMap& force, const GroupMap& moment);

}  // namespace kv
