// The edge record of the model: an edge of power p carries p - 1 dofs of the scalar field
// (range A, interior Bernstein coefficients from the key's first vertex to its second) and p
// dofs of the vector field's tangential trace (range B). Also the prescribed-value projection
// of a constrained edge, called by embed_bcond.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "elems/ver.hpp"
#include "lacc/exmat.hpp"

namespace kv {

using EdgeKey = std::pair<std::int32_t, std::int32_t>;

struct Edge {
    std::uint64_t kind = 0;              // p - 2, 0..8
    std::array<double, 4> coords{};      // x0, y0, x1, y1 of the key's first and second vertex
    std::vector<double> vals;            // the edge's values, set by set_vals
    DofRun v0_dofs;                      // first key vertex's run when range A was numbered
    DofRun scalar_dofs;                  // range A
    DofRun v1_dofs;                      // second key vertex's run when range A was numbered
    DofRun tangent_dofs;                 // range B

    std::int32_t power() const { return std::int32_t(kind) + 2; }

    // Numbers range A of a constrained edge from id k downward, keeping copies of the end
    // vertices' runs; returns the number of ids used (0 when range A was numbered before).
    std::int32_t mark_dirichlet(const DofRun& first, const DofRun& second, std::int32_t k);
};

// Prescribed values of a constrained edge from the boundary field g, written into bvals:
//   range A: the interior coefficients c_k of u = g0·B_0 + Σ c_k·B_k + g1·B_p (degree p along
//            the edge) minimising ∫ (d(u - g)/ds)² ds, g0 and g1 the end vertices' values;
//   range B: the L² projection onto degree p - 1 of ∇g · (P1 - P0) along the edge parameter.
// Integrated by the 2p-point Gauss rule, solved by Cholesky. Does nothing unless range A is
// constrained. `first` and `second` are the current runs of the key's vertices; both must be
// constrained (their values are read from bvals). Every check comes before the first write.
void project_dirichlet(const Edge& edge, const DofRun& first, const DofRun& second, FieldExpr& field,
                       std::vector<double>& bvals);

}  // namespace kv
