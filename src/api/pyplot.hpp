// The plot methods of the Python class Nexus (plot_sys, plot_curves, plot_disp, plot_flux): the
// results of api/plot.hpp as Python lists. Registered in the method table of pynexus.cpp.
#pragma once

#include <cstdint>

#include "api/nexus.hpp"
#include "api/pyref.hpp"

namespace kv::py {

// [xs, ys, zs], the model's coordinates as it holds them. The NaN ending each segment passes as
// given, every other entry through the gate of result floats.
Ref plot_sys(const Nexus& nx);
// [xs, ys, zs]; a size beyond 64 bits: OverflowError. The NaN ending each polyline passes as
// given, every other entry through the gate of result floats.
Ref plot_curves(const Nexus& nx, std::uint64_t seg);
// ([xs, ys, zs], [[i, j, k], ...]); a size beyond 64 bits: OverflowError. The triangles share
// one int object per point index.
Ref plot_disp(const Nexus& nx, std::uint64_t seg);
// [xs, ys, zs, us, vs, ws]; a size beyond 64 bits: OverflowError, and so, at the gate of result
// floats, a value beyond the largest double, naming the cell.
Ref plot_flux(const Nexus& nx, std::uint64_t res);

}  // namespace kv::py
