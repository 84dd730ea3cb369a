// The reporting methods of the Python class Nexus that measure the stored solution:
// disp_err, flux_err and energy. Declared here for the method table in pynexus.cpp.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "api/nexus.hpp"
#include "api/pyarena.hpp"

namespace kv::py {

// A reference field argument (arena, nodes): a tuple of exactly two items, the arena taken as a
// deep copy under a shared borrow, the nodes as non-negative integers.
using RefArg = std::tuple<Arena, std::vector<std::uint64_t>>;

// disp_err(disp, cells) and flux_err(flux, cells): the L2 error over the cells of the set, or
// over all cells for an empty set.
double report_disp_err(const Nexus& nx, RefArg disp, Set<std::uint64_t> cells);
double report_flux_err(const Nexus& nx, RefArg flux, Set<std::uint64_t> cells);

// energy(): half the summed cell energies.
double report_energy(const Nexus& nx);

}  // namespace kv::py
