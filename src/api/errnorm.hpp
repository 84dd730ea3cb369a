// L2 error norms of the two computed fields against reference fields, over all cells or over
// chosen cells: Nexus.disp_err and Nexus.flux_err. Called by the binding layer (pyreport.cpp).
//
//   disp_err = sqrt(Σ_cells ∫_cell (u_h − u_ref)²),   flux_err = sqrt(Σ_cells ∫_cell |φ_h − φ_ref|²)
#pragma once

#include <cstdint>
#include <vector>

#include "api/nexus.hpp"
#include "lacc/exmat.hpp"

namespace kv {

// The norm of u_h − u_ref, u_ref being output 0 of `ref` (only nodes[0] is read), over the
// cells listed in `cells` (indices into nx.cells; duplicates count once), or over all cells
// when `cells` is empty. The cells are summed in chunks of the chunk rule on the worker pool,
// each chunk on its own clone of `ref`. A listed index at or past the cell count raises the
// index error "the len is <cells> but the index is <index>" (after every chunk has ended).
// The root of the plain sum is returned while that sum is finite and at least 2^−900, above the
// reach of squares lost in the subnormal range (cell_disp_err forms its squares at the unit
// cell's size, so a cell of any size loses at most about 2^−1070 there). Otherwise the
// cells are summed again from their scaled squared errors (cell_disp_err_scaled, err_energy.hpp)
// in chunk order, and the root of that sum is returned when it fits in a double; beyond the
// largest double it returns inf and notes with the gate of results (api/gate.hpp) the reason
// "disp_err(): the norm, about <value>, lies beyond the largest double (1.8e+308)", which the gate
// raises as OverflowError. A sum that is not finite because a value or coordinate of a chosen
// cell or the reference at one of their rule points is not finite gives its root as it is,
// noted with the gate as an input of the call.
double disp_err(const Nexus& nx, const FieldExpr& ref, std::vector<std::uint64_t> cells);

// The same for φ_h − φ_ref, whose components are outputs 0 and 1 of `ref` (nodes[0], nodes[1]).
// A node list of fewer than two entries raises the index error of the missing entry. Sums
// beyond the plain range as for disp_err, the error naming "flux_err()".
double flux_err(const Nexus& nx, const FieldExpr& ref, std::vector<std::uint64_t> cells);

}  // namespace kv
