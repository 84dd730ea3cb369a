// The per-cell energy kernel: one generic routine instantiated for the 36 cell variants. It
// builds ∇u_h, φ_h and curl φ_h at the rule points in one pass over each basis (linear in the
// number of functions; no element matrix) and integrates their products. The bases come from
// the variant's tabulated reference rows (err_energy_basis.hpp), mapped to the cell row by row;
// every per-point array is a fixed-size array on the worker's stack, so a cell allocates nothing.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "elems/err_energy.hpp"
#include "elems/err_energy_basis.hpp"
#include "elems/quad.hpp"
#include "elems/tri.hpp"
#include "lacc/dym.hpp"
#include "lacc/isa.hpp"

namespace kv {

namespace {

// The energy as term(s, area): the stored values multiplied by 2^s and |det'| replaced by area.
// The plain energy is term(0, |det'|) with its curls taken to the size of ∇u_h and φ_h (rot_shift),
// whose products with 2^0 are exact.
struct Energy {
    template <ElemFamily F, int P>
    static Wide run(const Elem& cell, double c0, double c1, double c2, bool scaled, bool about_middle) {
        // The cell at unit size (ElemMap::unit): ∇u_h and φ_h are 2^k times the cell's own and the
        // weights 2^−2k, so X, Y and Z are the cell's own; its curls are 2^2k times the cell's.
        // The plain energy takes them to the size of the others, 2^k times the cell's, before they
        // are squared (rot_shift): W is then the cell's own under c2 itself, each square having the
        // size of its share of the energy over c2, so one rounded in the subnormal range loses at
        // most 2^−1075 times a unit weight times c2 (the plain sum's threshold counts on that),
        // where W at unit size under c2·2^−2k would lose that times 2^−2k, and c2·2^−2k itself
        // could fall below the normal range. The products are the same scaled by powers of two:
        // the same bits wherever the values stay normal. The scaled energy keeps the curls at unit
        // size and carries 2^−2k in c2 (below).
        const ElemMap em = ElemMap::unit(cell.coords);
        const double c2_own = c2;
        const int rot_shift = scaled ? 0 : -em.k;
        // The scaled energy also takes the constants to [1, 2) for the largest, by a power of two
        // carried in the exponent: the energy is linear in them, and tiny constants would
        // otherwise drop its products into the subnormal range. The largest is found from
        // exponents, c2 with its 2^−2k, and c2 scaled in one step: c2·2^−2k alone may lie beyond
        // the range (or below it) where the scaled constant does not.
        int jc = 0;
        if (scaled) c2 = times_pow2(c2_own, -2 * em.k);
        if (scaled && std::isfinite(c0) && std::isfinite(c1) && std::isfinite(c2_own)) {
            bool any = false;
            for (const auto& [c, e] : {std::pair{c0, 0}, std::pair{c1, 0}, std::pair{c2_own, -2 * em.k}}) {
                if (c == 0.0) continue;
                jc = any ? std::max(jc, std::ilogb(c) + e) : std::ilogb(c) + e;
                any = true;
            }
            c0 = std::ldexp(c0, -jc);
            c1 = std::ldexp(c1, -jc);
            c2 = std::ldexp(c2_own, -2 * em.k - jc);
        }
        constexpr int N = static_cast<int>(quad_points(P));
        const std::int32_t m = variants::second_power<F, P>(cell);
        const RefBasis& basis = ref_basis<F, P>(m);
        const auto& rule = quad_rule<N>();
        // About the middle ū of the cell's values of u (err_energy.hpp): ∇u_h is the same in
        // exact arithmetic, the basis of u summing to one; ū = 0 leaves every value as it is.
        double middle = 0.0, largest_u = 0.0;
        if (about_middle) {
            double lo = INFINITY, hi = -INFINITY;
            for (std::int32_t id : basis.scalar_ids) {
                const double v = stored_value(cell, id);
                lo = std::fmin(lo, v), hi = std::fmax(hi, v);
            }
            if (lo <= hi) middle = 0.5 * lo + 0.5 * hi;
            for (std::int32_t id : basis.scalar_ids) largest_u = std::fmax(largest_u, std::fabs(stored_value(cell, id) - middle));
        } else if (scaled) {
            largest_u = largest_stored(cell, basis.scalar_ids);
        }

        auto term = [&](int s, double area) {
            double energy = 0.0;
            with_fast_isa([&] {
                // Weights of the cell's points, formed once for all four integrals; they sum to its
                // area.
                alignas(32) std::array<double, N> w;
                for (int q = 0; q < N; ++q) w[q] = area * rule.w[q];

                // ∇u_h = Σ a_k·∇N_k, each gradient mapped from (∂ξ, ∂η) by the cell's block.
                alignas(32) std::array<double, N> gx{}, gy{}, fx, fy;
                const double* dxi = basis.dxi.data();
                const double* deta = basis.deta.data();
                for (std::int32_t id : basis.scalar_ids) {
                    const double a = times_pow2(stored_value(cell, id) - middle, s);
                    apply_block(em.block, dxi, deta, fx.data(), fy.data(), N);
                    for (int q = 0; q < N; ++q) gx[q] = std::fma(a, fx[q], gx[q]);
                    for (int q = 0; q < N; ++q) gy[q] = std::fma(a, fy[q], gy[q]);
                    dxi += N;
                    deta += N;
                }

                // φ_h = Σ a_k·Ψ_k and curl φ_h = Σ a_k·curl Ψ_k, the modes mapped by the block and
                // their curls scaled by 1/det'.
                alignas(32) std::array<double, N> px{}, py{}, rot{}, r;
                const double* m1 = basis.comp1.data();
                const double* m2 = basis.comp2.data();
                const double* mc = basis.curl.data();
                for (std::int32_t id : basis.curl_ids) {
                    const double a = times_pow2(stored_value(cell, id), s);
                    apply_block(em.block, m1, m2, fx.data(), fy.data(), N);
                    for (int q = 0; q < N; ++q) r[q] = em.curl_scale * mc[q];
                    for (int q = 0; q < N; ++q) px[q] = std::fma(a, fx[q], px[q]);
                    for (int q = 0; q < N; ++q) py[q] = std::fma(a, fy[q], py[q]);
                    for (int q = 0; q < N; ++q) rot[q] = std::fma(a, r[q], rot[q]);
                    m1 += N;
                    m2 += N;
                    mc += N;
                }

                // One weighted copy of ∇u_h and one of φ_h serve X, Y and Z; each integral adds
                // the sum over the x-component products to the sum over the y-component products.
                alignas(32) std::array<double, N> wgx, wgy, wpx, wpy, rot2;
                for (int q = 0; q < N; ++q) {
                    wgx[q] = w[q] * gx[q];
                    wgy[q] = w[q] * gy[q];
                    wpx[q] = w[q] * px[q];
                    wpy[q] = w[q] * py[q];
                    const double r2k = times_pow2(rot[q], rot_shift);
                    rot2[q] = r2k * r2k;
                }
                const double x = dot4(wgx.data(), gx.data(), N) + dot4(wgy.data(), gy.data(), N);
                const double y = dot4(wgx.data(), px.data(), N) + dot4(wgy.data(), py.data(), N);
                const double z = dot4(wpx.data(), px.data(), N) + dot4(wpy.data(), py.data(), N);
                const double ww = dot4(w.data(), rot2.data(), N);
                // + 0.0 turns a zero energy of either sign into +0.0.
                energy = (((c0 * x - (2.0 * c0) * y) + c1 * z) + c2 * ww) + 0.0;
            });
            return energy;
        };
        if (!scaled) return Wide::of(term(0, em.abs_det), 0);
        Wide e = variants::scaled_term({{largest_u}, {largest_stored(cell, basis.curl_ids)}},
                                       em.abs_det, 0, term);
        if (e.m != 0.0) e.e += jc;
        return e;
    }
};

}  // namespace

double cell_energy(const Elem& cell, double c0, double c1, double c2) {
    return variants::of<Energy>(cell)(cell, c0, c1, c2, false, false).value();
}

Wide cell_energy_scaled(const Elem& cell, double c0, double c1, double c2, bool about_middle) {
    return variants::of<Energy>(cell)(cell, c0, c1, c2, true, about_middle);
}

}  // namespace kv
