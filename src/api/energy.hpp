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
// removes the rounding of the sums over values far from 0: a cell whose values of u all equal one
// c and whose values of φ are 0 then adds exactly 0, c the largest double included.
// A constant c held on the boundary does not come back so. The edge projection of embed_bcond,
// the solve and the recovery of set_vals leave u some ulps from c and φ some ulps of c from 0,
// and the energy is that of this rounding, k·c0·(ε·c)² (ε = 2^−52), k some 10^3 to 10^4 moving
// with the rounding of each c. As measured on the unit square in 3 × 3 squares, each cut along
// (i, j)–(i + 1, j + 1), power 3, constants (1, 2, 1), u = c held on the four sides, solved by
// solve_until(model, 1e-14) of examples/solve_loop.py (pcg) at one worker, then set_vals: k lay
// between 5.4e3 and 3.9e4 at c = 10^0 … 10^167 (6.55e-28 at c = 1, 6.44e292 at 1e160, 5.46e306
// at 1e167); over 6,000 values of c from 3e167 to 3e168 the energy lay beyond the largest double
// at some c from 3.77e167 on (4.2e167 raises, 4.5e167 and 9e167 do not) and at every c from
// 1.3842e168 on; cut along (i + 1, j)–(i, j + 1), k lay between 6.2e3 and 3.3e4 (6.96e292 at
// 1e160), and the energy raised at some c from 3.70e167 on and at every c from 1.1497e168 on.
// The rounding, so every figure, moves with the cut, the worker count and the solve (and a finer
// sweep may find a finite energy further up). One cell held at c on its three vertices and edges
// (no free unknown, constants (1, 2, 1)) at c = the largest double has the energy 0.0 at powers 4 to 10,
// where the edge projection and the recovery round beyond the largest double and are taken again
// as the straight line and about the middle, which give c itself; at powers 2 and 3 the projected
// edge values (and at 3 the recovered interior ones) stay finite, some ulps from c, and the energy
// raises OverflowError ("about 6.9e+585", "about 5.32e+586"); at half the largest double, or
// 1e308, it raises at every power 2 to 10.
// bench/bench_held.py prints these figures. What still lies beyond the largest double returns
// ±inf and notes with the gate of results (api/gate.hpp) the reason "energy(): the energy, about
// <value>, lies beyond the largest double (1.8e+308)", which the gate raises as OverflowError. A
// plain sum that is not finite because a stored value, a cell's coordinate or a constant is not
// finite is returned as it is, noted with the gate as an input of the call.
double energy(const Nexus& nx);

}  // namespace kv
