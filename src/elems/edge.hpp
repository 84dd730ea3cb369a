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
// Integrated by the 2p-point Gauss rule, solved by Cholesky, with L the edge's length, h = 1/L,
// g_s = (ex·h)·∂g/∂x + (ey·h)·∂g/∂y and B'_j the derivatives by the edge parameter:
//   M[r][c] = L·Σ w·(B'_r·h)·(B'_c·h),   a[r] = L·Σ w·(B'_r·h)·g_s − Σ_ends M-entry·g_end
// At the edge's own size L² and 1/L² leave the double range for short edges (from about 2^−511)
// and the products with g_end for end values near the largest double, so the projection
// works at unit size by exact powers of two: the edge (ex, ey) scaled by 2^−k, k even, so that its
// larger component lies in [1, 4) (L' = 2^−k·L, h' = 2^k·h, and ex'·h' = ex·h: g_s keeps its bits),
// the derivatives of g by 2^−d so that g_s' = 2^−d·g_s lies below a few units, and the end values
// by 2^−s, s the larger of the binades of the end values and of L·g_s (t = d + k). Then
//   M' = 2^k·M,   a' = 2^(t−s)·(L'·Σ w·(B'_r·h')·g_s') − Σ M'-entry·2^−s·g_end = 2^(k−s)·a
// and, k even, the Cholesky factor of M' is 2^(k/2) times that of M, so the solution is 2^−s times
// the coefficients; range B, from L'·g_s' = 2^−t·L·g_s with the same Gram matrix, is 2^−t times
// its values. Every scaling is exact where both sides are normal numbers: the values of an edge
// whose own products were normal keep their bits, and only the final values, scaled back, are
// range-checked (elems/stored.hpp).
// The derivatives themselves are taken at unit size too on an edge longer than it (k > 0): the
// arena's derivative rows seeded with 2^k give 2^k·∂g/∂x and 2^k·∂g/∂y, which stay normal where
// ∂g/∂x and ∂g/∂y at the edge's own size would lie below the normal range (and be flushed to 0
// or lose digits) while ∇g·(P1 − P0) does not; where both are normal, the seed 2^k changes no bit.
// A field whose derivatives at unit size leave the range (1e300·y along a long edge parallel to
// x, whose g_s is 0) is taken at its own size, seed 1, and refused only if not finite there
// either. On shorter edges (k ≤ 0) the seed 1 keeps the derivatives the larger.
// At the top of the range the solve for range A may round the coefficients of end values within
// about a thousand ulps of the largest double (a constant field, say) to values beyond it; only
// where they do not scale back to finite numbers, range A is taken again as the straight line
// between the end values, (g0·(P − i) + g1·i)/P kept between them, plus the bubble that M gives
// for the derivative's part of a' alone (the line's derivative is constant and every interior
// B'_r integrates to 0): a constant field then gives the constant itself, and a value still
// beyond the range is refused. Values that scale back keep the solve's bits.
// Does nothing unless range A is constrained. `first` and `second` are the current runs of the
// key's vertices; both must be constrained (their values are read from bvals). Refuses, naming
// the edge by `key`: a derivative of g that is not finite at a rule point (the prescribed values
// come from it), an edge whose vertices coincide or lie at no finite distance, and values that
// lie beyond the double range. Every check comes before the first write.
void project_dirichlet(const EdgeKey& key, const Edge& edge, const DofRun& first, const DofRun& second,
                       FieldExpr& field, std::vector<double>& bvals);

}  // namespace kv
