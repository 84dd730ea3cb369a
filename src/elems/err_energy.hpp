// Per-cell kernels that measure the solution stored on a cell: the squared L2 errors of the two
// fields against reference fields, and the cell's energy. Called per cell by the parallel sums
// of the error norms (api/errnorm.cpp) and of the energy (api/energy.cpp).
//
// On a cell with affine map x = P0 + ξ·(P2 − P0) + η·(P1 − P0), det = dy1·dx2 − dx1·dy2, and the
// rule of the cell's power (points (s, t) ↦ (ξ, η) = (s, t·(1 − s)), weights w summing to 1/2):
//   disp error  = |det| · Σ_q w_q·(u_h − u_ref)²
//   flux error  = |det| · Σ_q w_q·(φ_h,1 − φ_ref,1)² + |det| · Σ_q w_q·(φ_h,2 − φ_ref,2)²
//   energy      = ((c0·X − (2·c0)·Y) + c1·Z) + c2·W + 0.0, with w'_q = |det|·w_q and
//                 X = Σ w'·|∇u_h|², Y = Σ w'·∇u_h·φ_h, Z = Σ w'·|φ_h|², W = Σ w'·(curl φ_h)²
// where u_h = Σ a_k·N_k and φ_h = Σ a_k·Ψ_k over the cell's scalar and curl bases, a_k being the
// stored value of local id k: row k of Elem::ext_vals for k >= 0, row −k − 1 of Elem::int_vals
// for k < 0 (entry row·cols of the list, bounds-checked before the read).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "elems/elem.hpp"
#include "elems/family.hpp"
#include "lacc/check.hpp"
#include "lacc/exmat.hpp"

namespace kv {

// The stored value of local id `id` of a cell; the index error "the len is L but the index is
// I" (L the list's value count, I = row·cols) when it lies past the end of its list, in
// particular on a cell whose values have not been stored yet (L = 0, I = 0).
double stored_value(const Elem& cell, std::int32_t id);

// ∫_cell (u_h − u_ref)², u_ref being slot nodes[0] of `ref`'s arena after it has been evaluated
// at the cell's rule points (the kernel overwrites the arena's value slots).
double cell_disp_err(const Elem& cell, FieldExpr& ref);

// ∫_cell |φ_h − φ_ref|², the components of φ_ref being slots nodes[0] and nodes[1].
double cell_flux_err(const Elem& cell, FieldExpr& ref);

// The cell's bilinear form at its stored state, E = c0·X − 2·c0·Y + c1·Z + c2·W. Reads only the
// cell; allocates nothing once its variant's reference tables exist (built on first use).
double cell_energy(const Elem& cell, double c0, double c1, double c2);

namespace variants {

// The second power m of a cell of family F and power P: P itself for Tri; Elem::q for the
// transition families, which must lie in 2..10 like every edge power (else fatal "undefined
// element power!"), since their curl modes need m ≥ 2.
template <ElemFamily F, int P>
std::int32_t second_power(const Elem& cell) {
    if constexpr (F == ElemFamily::Tri) {
        return P;
    } else {
        if (cell.q < 2 || cell.q > 10) fatal("undefined element power!");
        return static_cast<std::int32_t>(cell.q);
    }
}

// The kernel of a cell's variant from a table of the 36 instances of K::run<F, P>, entry
// 9·family + (P − 2) being the variant tag; a tag past the table is a fatal index error.
template <class K, std::size_t... I>
constexpr auto make_table(std::index_sequence<I...>) {
    return std::array{&K::template run<static_cast<ElemFamily>(I / 9), static_cast<int>(I % 9) + 2>...};
}
template <class K>
inline constexpr auto table = make_table<K>(std::make_index_sequence<36>{});

template <class K>
auto of(const Elem& cell) {
    return table<K>[checked(table<K>.size(), cell.tag)];
}

}  // namespace variants

}  // namespace kv
