// The vertex, edge and cell reads of the plots: a vertex's stored value, an edge sampled at
// parameters along it, and a cell's scalar and vector fields at interior sample points, each as
// one-row `Dym` arrays. Called by the plot requests (api/plot.hpp), on the pool's workers.
//
// Edge from P0 (the key's first vertex, t = 0) towards P1, power p, coefficients c_k = vals[k]:
//   x = B_0^1(t)·x0 + B_1^1(t)·x1 (likewise y),   v = Σ_(k < min(p + 1, len vals)) c_k·B_k^p(t)
// Cell of family F and power p at collapsed points (s, t), values ext[m] (m >= 0) / int[−m − 1]:
//   u = Σ_m value(m)·b_m(s, t) over the scalar sample basis, in its order
//   (φ1, φ2) = Σ_j value(j)·(mapped curl mode j) over the curl sample basis, in its order
// Every sum starts at 0.0 and adds one term per fused pass (the last point of an odd count rounded
// unfused). The Bernstein values are not negative and add up to 1, so |v| and |u| lie within the
// largest |coefficient|: where a sum of finite coefficients rounds above the largest double (its
// true value then lies in the top binade), that entry is the sum formed from the halved
// coefficients, bounded by half the largest and doubled (bound_by_hull, plot.cpp), at most the
// largest double; every other entry keeps its bits. An edge's coordinates are bounded alike (an
// edge that no cell uses may join vertices at ±the largest double, prescribed by embed_bcond); a
// cell's inner points need no bound, as a cell with stored values passed set_vals's map check,
// which keeps it below the top binades (its legs, at least a unit in the last place of its
// coordinates, stay below 2^512).
#pragma once

#include <span>
#include <string>

#include "elems/edge.hpp"
#include "elems/elem.hpp"
#include "elems/ver.hpp"
#include "lacc/dym.hpp"

namespace kv {

// Three rows of one sampling: x, y and the scalar value, each 1 × n.
struct ScalarRows {
    Dym x;
    Dym y;
    Dym v;
};

// Six rows of the vector field: x, y, 0, φ1, φ2, 0, each 1 × n; and, where a value of φ lies
// beyond the largest double (±inf in its row), the reason "its flux, about 5.01e+319, lies beyond
// the largest double (1.8e+308)" naming the largest, else empty.
struct VectorRows {
    Dym x;
    Dym y;
    Dym z;
    Dym u;
    Dym v;
    Dym w;
    std::string beyond;
};

// The first value stored in `Ver::vals`; none stored: fatal index error.
double vertex_value(const Ver& ver);

// The edge at the parameters t (1 × len t rows); empty t: three empty matrices, nothing read.
// Missing coefficients leave their terms out (no values: v = 0); extra ones are ignored.
ScalarRows edge_sample(const Edge& edge, std::span<const double> t);

// The cell's scalar field at the points (s_i, t_i): physical x, y and the value u. Every basis
// function's value is read with its index check, also for no points (a cell without stored
// values fails). s and t of unequal length: fatal "wrong length!".
ScalarRows elem_plot_disp(const Elem& cell, std::span<const double> s, std::span<const double> t);

// The cell's vector field at the points (s_i, t_i), formed on the cell at unit size and scaled
// back by a power of two (plot.cpp); a value of it beyond the largest double is ±inf, with the
// reason in `beyond`. Checks as for elem_plot_disp.
VectorRows elem_plot_flux(const Elem& cell, std::span<const double> s, std::span<const double> t);

// Appends the first `cols` stored values of a one-row matrix to `out`; a matrix storing fewer
// is a fatal error of the slice check.
void append_row(std::vector<double>& out, const Dym& row);

}  // namespace kv
