// The energy of the solution stored on the cells: the parallel sum of the cell energies and its
// half, returned by Nexus.energy. Called by the binding layer (pyreport.cpp).
//
//   energy = 0.5 · Σ_cells E_cell,   E_cell = c0·X − 2·c0·Y + c1·Z + c2·W   (see err_energy.hpp)
#pragma once

#include "api/nexus.hpp"

namespace kv {

// Σ E_cell over nx.cells with nx.consts, on the worker pool: the cell list is divided as the
// pool's split sum divides an index range (minimum piece one cell), each uncut piece adds its
// cells in index order from 0.0 and the halves of a cut are added left + right. A failing cell
// ends its piece; after every piece has ended the error of the lowest failing cell is raised.
// 0.0 for a model without cells (the pool is still started).
double sum_cell_energy(const Nexus& nx);

// 0.5 · sum_cell_energy(nx): the halving is applied once, to the finished sum. When that sum is
// not finite, or so small (|sum| below cmax·2^−900 + n·2^−1020, cmax the largest |constant|, n
// the cell count) that values lost in the subnormal range could reach its last bits, the cells are
// summed again from their scaled energies (cell_energy_scaled, err_energy.hpp) in chunk order,
// and the half of that sum is returned when it fits in a double; beyond the largest double it is
// summed once more, each cell's u taken about the middle of its values (cell_energy_scaled), which
// removes the rounding of the sums over values far from 0 (a cell whose values all equal the
// largest double, as set_vals recovers them from it held on the cell, has the energy 0, not that
// rounding squared). The values keep their own rounding: a constant c held on the boundary comes
// back from solve and set_vals within a few ulps of c, and the energy of those ulps, about
// c0·(ε·c)², lies beyond the largest double from c near 1e160 on (4.8e292 at c = 1e160 and
// 7.8e312 at 1e170, on the unit square in 3 × 3 squares at power 3 under (1, 2, 1), solved to a
// residual below 1e-14·|b|). What still
// lies beyond the largest double returns ±inf and notes with the gate of results (api/gate.hpp) the reason "energy(): the energy,
// about <value>, lies beyond the largest double (1.8e+308)", which the gate raises as
// OverflowError. A plain sum that is not finite because a stored value, a cell's coordinate or a
// constant is not finite is returned as it is, noted with the gate as an input of the call.
double energy(const Nexus& nx);

}  // namespace kv
