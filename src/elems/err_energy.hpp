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

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "elems/elem.hpp"
#include "elems/family.hpp"
#include "lacc/check.hpp"
#include "lacc/exmat.hpp"
#include "lacc/wide.hpp"

namespace kv {

// The stored value of local id `id` of a cell; the index error "the len is L but the index is
// I" (L the list's value count, I = row·cols) when it lies past the end of its list, in
// particular on a cell whose values have not been stored yet (L = 0, I = 0).
double stored_value(const Elem& cell, std::int32_t id);

// The largest magnitude among the stored values of the given ids (NaN counts as nothing, inf as
// inf); the reads are checked as in stored_value.
double largest_stored(const Elem& cell, std::span<const std::int32_t> ids);

// ∫_cell (u_h − u_ref)², u_ref being slot nodes[0] of `ref`'s arena after it has been evaluated
// at the cell's rule points (the kernel overwrites the arena's value slots).
// The plain kernels square their values on the cell moved to unit size (ElemMap::unit, edges
// scaled by 2^−k), whose weights, 2^−2k times the cell's, sum to less than 4: every squared value
// (u_h − u_ref, φ_h − φ_ref, ∇u_h, φ_h, curl φ_h) is taken to 2^k times the cell's own, so each
// product is the cell's own share of the result, and one that rounds in the subnormal range loses
// at most 2^−1075 times a unit weight (and a constant) whatever the cell's size: the thresholds
// of the plain sums (api/errnorm.cpp, api/energy.cpp) count on that.
double cell_disp_err(const Elem& cell, FieldExpr& ref);

// ∫_cell |φ_h − φ_ref|², the components of φ_ref being slots nodes[0] and nodes[1].
double cell_flux_err(const Elem& cell, FieldExpr& ref);

// The cell's bilinear form at its stored state, E = c0·X − 2·c0·Y + c1·Z + c2·W. Reads only the
// cell; allocates nothing once its variant's reference tables exist (built on first use).
double cell_energy(const Elem& cell, double c0, double c1, double c2);

// The same three values for sums that the plain values would over- or underflow: each kernel
// runs unchanged on the cell at unit size (ElemMap::unit) with its stored values (and the
// reference field) scaled by 2^s and with |det'| = a·2^j (a in [0.5, 1)) replaced by a, and
// returns its result r as r·2^(j + shift − 2s), shift carrying the powers of two between the unit
// cell and the cell's own (the value is quadratic in the scaled fields). s brings the largest of
// those values to about 2^−20, headroom for the sums over the cell's functions and points: the
// integrals of products of two basis items are finite on every cell that set_vals accepts
// (check_cell_system), so r is finite for finite values. Scaling by a power of two is exact, so
// r carries the precision of a plain value in range. The energy also divides its constants by
// 2^i, i the exponent of the largest, and multiplies r back by 2^i. Values that are not finite
// give the plain result. With `about_middle` the energy takes the cell's values of u less the
// middle ū of them (halfway between the least and the largest): the energy reads u only through
// ∇u_h, the same in exact arithmetic since the basis of u sums to one, while the rounding of
// Σ a_k·∇N_k over values far from 0 is gone: values of u all equal to c, summed about 0, give a
// ∇u_h of their rounding (tens to hundreds of times ε·c on a cell of unit size, ε = 2^−52), and
// exactly 0 about their middle, so such a cell with φ = 0 has the energy 0. The values' own differences stay, such as the ulps by which embed_bcond, the solve and
// set_vals bring back a constant held on the boundary: the energy of a held constant is that of
// those ulps, k·c0·(ε·c)² with k some 10^3 to 10^4 on the plate api/energy.hpp describes, beyond
// the largest double at some c from about 4e167 on (at every c of a sweep from 1.4e168 on).
// energy() asks for it only where the energy would lie beyond the range.
Wide cell_disp_err_scaled(const Elem& cell, FieldExpr& ref);
Wide cell_flux_err_scaled(const Elem& cell, FieldExpr& ref);
Wide cell_energy_scaled(const Elem& cell, double c0, double c1, double c2, bool about_middle = false);

// Whether the reference field (its first `outputs` outputs, 1 or 2, evaluated as the error
// kernels evaluate it) is finite at every rule point of `cell`. Read only where a norm is not
// finite, to tell an input that is not finite from a value beyond the range.
bool reference_finite(const Elem& cell, FieldExpr& ref, std::uint64_t outputs);

namespace variants {

// A magnitude |v|·2^e, given by its parts: a kernel's values may be compared with a reference
// times a power of two whose product lies beyond the double range, so the largest of them is
// found from exponents, never from that product.
struct Magnitude {
    double v;
    int e = 0;
};

// The scaled form of a kernel (see cell_energy_scaled): `term(s, area)` evaluated on values
// scaled by 2^s with |det'| = area·2^j, returned as term·2^(j + shift − 2s). `largest` holds the
// largest magnitudes among the values the term scales (its parts: the stored values, the
// reference times the power of two the term gives it).
template <class Term>
Wide scaled_term(std::initializer_list<Magnitude> largest, double abs_det, int shift, Term&& term) {
    int top = 0;
    bool any = false;
    for (const Magnitude& g : largest) {
        if (!std::isfinite(g.v)) return Wide::of(term(0, abs_det), shift);
        if (g.v == 0.0) continue;
        const int e = std::ilogb(g.v) + g.e;
        top = any ? std::max(top, e) : e;
        any = true;
    }
    int j = 0;
    const double area = std::frexp(abs_det, &j);
    // The values are scaled by their exponent (times_pow2), so 2^s itself, up to 2^1054 for a
    // subnormal largest value, is never formed; all values zero scale by 2^0.
    const int s = any ? -20 - top : 0;
    return Wide::of(term(s, area), j + shift - 2 * s);
}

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
