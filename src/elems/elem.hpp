// The cell record of the model: one of 36 variants (four families times powers 2..10), its
// vertex coordinates, the runs of its numbered dofs in local order and its recovered values.
// Built by the model constructor; read by assembly, recovery, plots, error norms and energy.
//
// Local order of a cell's numbered dofs: vertices v0, v1, v2; range A of edges (v0, v1),
// (v0, v2), (v1, v2); then range B of the same edges.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "elems/edge.hpp"
#include "elems/family.hpp"
#include "elems/ver.hpp"
#include "lacc/dym.hpp"

namespace kv {

// Interior (condensed) dofs of a cell of first power p: (p - 1)(p - 2)/2 + p(p - 2).
constexpr std::int32_t interior_dofs(std::int32_t p) { return (p - 1) * (p - 2) / 2 + p * (p - 2); }

struct Elem {
    std::uint64_t tag = 0;              // 9 · family + (p - 2)
    std::array<double, 6> coords{};     // x0, y0, x1, y1, x2, y2 of v0, v1, v2
    std::vector<DofRun> runs;           // global ids of the numbered dofs, local order
    Dym ext_vals;                       // recovered values of the numbered dofs (ne × 1)
    Dym int_vals;                       // recovered interior values (ni × 1)
    std::array<std::uint32_t, 3> verts{};
    std::uint32_t q = 0;                // power of edge (v0, v1); equals p in the plain family
    std::int32_t force_group = 0;
    std::int32_t moment_group = 0;
    bool edges_match = false;           // set_dofs found edges A, B, C under their keys, of q, p, p

    // The power its element gives edge A (0), B (1) or C (2): q for edge A, p for the others.
    std::int32_t edge_power(int k) const { return k == 0 ? std::int32_t(q) : power(); }

    ElemFamily family() const { return ElemFamily(tag / 9); }
    std::int32_t power() const { return std::int32_t(tag % 9) + 2; }

    // Appends a run, merging it into the last one when it continues it; count 0 adds nothing.
    void add_run(std::int32_t start, std::int32_t count);
    void add_run(const DofRun& r) { add_run(r.start, r.count); }

    // The lookup keys of edges A = (v0, v1), B = (v0, v2), C = (v1, v2): as listed for Tri
    // and Tri1, each ordered (lower, higher) for Tri2 and Tri3.
    std::array<EdgeKey, 3> edge_keys() const;

    // Total count of the ids held by `runs`.
    std::int64_t run_len() const;
};

// The family of a cell with vertices (v0, v1, v2) and powers (pa, pb).
constexpr ElemFamily choose_family(std::int32_t v0, std::int32_t v1, std::int32_t v2, std::int32_t pa,
                                   std::int32_t pb) {
    if (pa == pb) return ElemFamily::Tri;
    if (v0 < v1 && v1 < v2) return ElemFamily::Tri1;
    if (v0 < v2) return ElemFamily::Tri2;
    return ElemFamily::Tri3;
}

}  // namespace kv
