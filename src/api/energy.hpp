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

// 0.5 · sum_cell_energy(nx): the halving is applied once, to the finished sum.
double energy(const Nexus& nx);

}  // namespace kv
