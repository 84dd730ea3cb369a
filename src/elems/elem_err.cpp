// The per-cell error kernels of the two fields, one generic routine per field instantiated for
// the 36 cell variants, and the checked read of a cell's stored values.
//
// The fields are built at the rule points of the cell's power from the variant's tabulated
// reference bases (err_energy_basis.hpp): the same values, bit for bit, as the run-time sample
// bases on the rule's (s, t) tables, without a basis evaluation or a heap row per function.
#include <array>
#include <cmath>
#include <limits>

#include "elems/err_energy.hpp"
#include "elems/err_energy_basis.hpp"
#include "elems/quad.hpp"
#include "elems/tri.hpp"
#include "lacc/dym.hpp"
#include "lacc/isa.hpp"

namespace kv {

double stored_value(const Elem& cell, std::int32_t id) {
    const Dym& list = id >= 0 ? cell.ext_vals : cell.int_vals;
    const std::size_t row = id >= 0 ? static_cast<std::size_t>(id) : static_cast<std::size_t>(~id);
    std::size_t index = 0;
    // A product beyond the address range lies past the end of any list.
    if (__builtin_mul_overflow(row, list.cols, &index)) index = std::numeric_limits<std::size_t>::max();
    return list.data[checked(list.data.size(), index)];
}

double largest_stored(const Elem& cell, std::span<const std::int32_t> ids) {
    double big = 0.0;
    for (std::int32_t id : ids) big = std::fmax(big, std::fabs(stored_value(cell, id)));
    return big;
}

namespace {

// The values at the N points of reference output `k` (nodes[k] and the node itself
// bounds-checked). Every slot holds N values after an evaluation at N points; the size check
// only guards a slot the evaluation did not shape.
template <int N>
const double* reference_values(const FieldExpr& ref, std::uint64_t k) {
    const Dym& slot = FieldExpr::output_slot(ref.arena, ref.nodes, k);
    if (slot.data.size() < static_cast<std::size_t>(N)) index_error(slot.data.size(), N - 1);
    return slot.data.data();
}

// Σ_q w_q·(e_q − ref_q·2^r)², e overwritten: the difference, squared in place, weighted by the
// rule in four interleaved partial sums of fused multiply-adds (dot4). The reference is scaled by
// its exponent, never by a factor 2^r formed first, which would leave the range where ref·2^r
// does not.
template <int N>
double weighted_square_error(std::array<double, N>& e, const double* ref, int r, const std::array<double, N>& w) {
    for (int q = 0; q < N; ++q) e[q] = e[q] - times_pow2(ref[q], r);
    for (int q = 0; q < N; ++q) e[q] = e[q] * e[q];
    return dot4(w.data(), e.data(), N);
}

// Each kernel forms its value as term(s, area) on the cell at unit size (ElemMap::unit): the
// stored values and the reference multiplied by 2^s, |det'| replaced by area. The plain value is
// term at the unit cell's own |det'|, with the values at the unit cell's size: 2^k times the
// cell's for u (which the map does not scale), as they are for φ (which the unit map scales).
struct DispErr {
    template <ElemFamily F, int P>
    static Wide run(const Elem& cell, FieldExpr& ref, bool scaled) {
        constexpr int N = static_cast<int>(quad_points(P));
        const std::int32_t m = variants::second_power<F, P>(cell);
        eval_exact_field<N>(cell.coords, ref.arena);
        const RefBasis& basis = ref_basis<F, P>(m);
        // u_h does not depend on the map; the cell's |det'| is the unit one's times 2^2k. The plain
        // value takes 2^k into the values before they are squared, term(k, |det'_unit|), so that a
        // square rounded in the subnormal range loses at most 2^−1075 times a weight of the unit
        // cell whatever the cell's size (the plain sum's threshold counts on that), not that times
        // the cell's area. Against the square of u − u_ref times the cell's own |det'| it is the
        // same product scaled by powers of two: the same bits wherever the values stay normal.
        const ElemMap em = ElemMap::unit(cell.coords);

        auto term = [&](int s, double area) {
            double err = 0.0;
            with_fast_isa([&] {
                // u_h = Σ a_k·N_k in the basis order, every step fused.
                std::array<double, N> u{};
                const double* row = basis.values.data();
                for (std::int32_t id : basis.scalar_ids) {
                    const double a = times_pow2(stored_value(cell, id), s);
                    for (int q = 0; q < N; ++q) u[q] = std::fma(row[q], a, u[q]);
                    row += N;
                }
                err = area * weighted_square_error<N>(u, reference_values<N>(ref, 0), s, quad_rule<N>().w);
            });
            return err;
        };
        if (!scaled) return Wide::of(term(em.k, em.abs_det), 0);
        return variants::scaled_term({{largest_stored(cell, basis.scalar_ids)}, {largest_magnitude({reference_values<N>(ref, 0), N})}},
                                     em.abs_det, 2 * em.k, term);
    }
};

struct FluxErr {
    template <ElemFamily F, int P>
    static Wide run(const Elem& cell, FieldExpr& ref, bool scaled) {
        constexpr int N = static_cast<int>(quad_points(P));
        const std::int32_t m = variants::second_power<F, P>(cell);
        eval_exact_field<N>(cell.coords, ref.arena);
        const RefBasis& basis = ref_basis<F, P>(m);
        // The cell at unit size (ElemMap::unit): its φ_h is 2^k times the cell's, so the
        // reference takes 2^k too, and its |det'| 2^−2k: the error is the cell's, while the
        // squares stay clear of the subnormal range at any cell size.
        const ElemMap em = ElemMap::unit(cell.coords);

        auto term = [&](int s, double area) {
            double err = 0.0;
            with_fast_isa([&] {
                // φ_h = Σ a_k·Ψ_k with the modes mapped to the cell; first component then second
                // per mode, every step fused.
                std::array<double, N> p1{}, p2{}, c1, c2;
                const double* r1 = basis.comp1.data();
                const double* r2 = basis.comp2.data();
                for (std::int32_t id : basis.curl_ids) {
                    const double a = times_pow2(stored_value(cell, id), s);
                    apply_block(em.block, r1, r2, c1.data(), c2.data(), N);
                    for (int q = 0; q < N; ++q) p1[q] = std::fma(c1[q], a, p1[q]);
                    for (int q = 0; q < N; ++q) p2[q] = std::fma(c2[q], a, p2[q]);
                    r1 += N;
                    r2 += N;
                }
                // The first pair is checked and reduced before the second node is looked at.
                const auto& w = quad_rule<N>().w;
                const double t1 = weighted_square_error<N>(p1, reference_values<N>(ref, 0), s + em.k, w);
                const double t2 = weighted_square_error<N>(p2, reference_values<N>(ref, 1), s + em.k, w);
                err = area * t1 + area * t2;
            });
            return err;
        };
        if (!scaled) return Wide::of(term(0, em.abs_det), 0);
        const double ref_big = std::fmax(largest_magnitude({reference_values<N>(ref, 0), N}), largest_magnitude({reference_values<N>(ref, 1), N}));
        return variants::scaled_term({{largest_stored(cell, basis.curl_ids)}, {ref_big, em.k}}, em.abs_det, 0, term);
    }
};

// The first rule point where one of the reference's outputs is not finite.
struct RefFinite {
    template <ElemFamily F, int P>
    static bool run(const Elem& cell, FieldExpr& ref, std::uint64_t outputs) {
        constexpr int N = static_cast<int>(quad_points(P));
        eval_exact_field<N>(cell.coords, ref.arena);
        for (std::uint64_t k = 0; k < outputs; ++k) {
            const double* v = reference_values<N>(ref, k);
            for (int q = 0; q < N; ++q)
                if (!std::isfinite(v[q])) return false;
        }
        return true;
    }
};

}  // namespace

double cell_disp_err(const Elem& cell, FieldExpr& ref) { return variants::of<DispErr>(cell)(cell, ref, false).value(); }

double cell_flux_err(const Elem& cell, FieldExpr& ref) { return variants::of<FluxErr>(cell)(cell, ref, false).value(); }

Wide cell_disp_err_scaled(const Elem& cell, FieldExpr& ref) { return variants::of<DispErr>(cell)(cell, ref, true); }

Wide cell_flux_err_scaled(const Elem& cell, FieldExpr& ref) { return variants::of<FluxErr>(cell)(cell, ref, true); }

bool reference_finite(const Elem& cell, FieldExpr& ref, std::uint64_t outputs) {
    return variants::of<RefFinite>(cell)(cell, ref, outputs);
}

}  // namespace kv
