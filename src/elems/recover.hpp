// Cell recovery after a solve: each cell's external values gathered from the solution and the
// prescribed values, and its interior values rebuilt from the rows that assembly condensed.
// Called by Nexus::set_vals (api/nexus.cpp) once per chunk of cells.
//
// With ue the cell's external values, the interior rows of its element system read
//   C·ue + D·ui = fi      (C interior × external, D interior × interior, fi the interior load)
// and the recovery solves them for the interior values:
//   fi := fi − C·ue,  D := L with D = L·Lᵀ (pivots checked as in assembly),  ui := (L·Lᵀ)⁻¹·fi.
// C, D and fi come from the element kernel of assembly (elems/kernel.hpp, interior rows only),
// so they are bit for bit the rows that were condensed. A power-2 cell has no interior values.
//
// The solve works at unit scale by exact powers of two, as the kernel works at unit size: with
// 2^a (a even) the binade of the largest entry of C and D and 2^b that of the largest of ue and
// fi·2^−a, it solves
//   D' = 2^−a·D,  C' = 2^−a·C,  ue' = 2^−b·ue,  fi' = 2^−(a+b)·fi:   D'·ui' = fi' − C'·ue'
// whose entries lie below 4, and stores ui = 2^b·ui'. Every scaling is exact where both sides are
// normal numbers, and the Cholesky factor of 2^−a·D is 2^(−a/2) times that of D (a even), so where
// the cell's own products were normal the values keep their bits; where they were not (C·ue
// beyond the largest double under constants near it, or below the smallest normal one under
// constants near that), the unit-scale products stay inside the range and only the stored values
// are range-checked: ui' is the scaled data, below a few hundred, times the conditioning of D',
// whose pivots pass the floor of Dym::cholesky_checked, so a value that is not finite after
// scaling back by 2^b lies beyond the double range itself.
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
    Dym us;  // ue at unit scale, 2^−b·ue
    Dym ui;  // the interior values to store (ni × 1)
};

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
