// Triangle quadrature rules of the element powers 2..10 and the vertex coefficients that place
// their points in a cell. Read by the field evaluations at rule points, the basis maps and the
// element kernels; the tables themselves are generated into quad_rules.cpp.
//
//   ∫_T f dA ≈ |det J| · Σ_i w_i f(point i),   Σ_i w_i = 1/2 (the reference triangle's area)
//   point i, barycentric:  (λ0, λ1, λ2) = ((1 − s_i)(1 − t_i), (1 − s_i) t_i, s_i)
//   element coordinates:   ξ = s_i, η = t_i (1 − s_i)
//   in a cell P0, P1, P2:  x_i = fma(c2_i, x2, fma(c1_i, x1, fma(c0_i, x0, 0.0)))  (y likewise)
//   with a = 1 − s, b = 1 − t, c0 = a·b, c1 = a·(1 − b), c2 = 1 − a, each step rounded.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "lacc/check.hpp"

namespace kv {

// Number of points of the rule of element power P: 12, 16, 28, 42, 42, 60, 66, 78, 96 for
// P = 2..10 (powers 5 and 6 share one rule).
constexpr std::size_t quad_points(int power) {
    switch (power) {
        case 2: return 12;
        case 3: return 16;
        case 4: return 28;
        case 5:
        case 6: return 42;
        case 7: return 60;
        case 8: return 66;
        case 9: return 78;
        case 10: return 96;
        default: fatal("undefined element power!");
    }
}

constexpr bool is_quad_size(std::size_t n) {
    return n == 12 || n == 16 || n == 28 || n == 42 || n == 60 || n == 66 || n == 78 || n == 96;
}

// One rule: N rows, row i being point i in every per-point array of the system.
// Row layout: the centroid (where present) is row 0; then the orbits of three points image
// by image (the first image of every such orbit, then every second, then every third), then
// the orbits of six points likewise. In the two rotation-only rules (66 and 78 points) rows
// k, k + N/3 and k + 2N/3 form orbit k. Every stored s, t, w is a decimal with 15 digits
// after the point, so the weights sum to 1/2 only to about 1e-14.
template <std::size_t N>
struct QuadRule {
    std::array<double, N> s, t, w;  // collapsed coordinates in (0, 1), positive weights
    std::array<double, N> a, b;     // 1 − s and 1 − t
    std::array<double, N> c0, c1, c2;  // shares of P0, P1, P2 (degree-one Bernstein values)
};

// Builds the derived columns with the rounding that placement relies on.
template <std::size_t N>
constexpr QuadRule<N> make_quad_rule(const std::array<double, N>& s, const std::array<double, N>& t,
                                     const std::array<double, N>& w) {
    QuadRule<N> r{s, t, w, {}, {}, {}, {}, {}};
    for (std::size_t i = 0; i < N; ++i) {
        r.a[i] = 1.0 - s[i];
        r.b[i] = 1.0 - t[i];
        r.c0[i] = r.a[i] * r.b[i];
        r.c1[i] = r.a[i] * (1.0 - r.b[i]);
        r.c2[i] = 1.0 - r.a[i];
    }
    return r;
}

template <std::size_t N>
    requires(is_quad_size(N))
struct QuadTable {
    static const QuadRule<N> rule;
};

// Defined in quad_rules.cpp.
template <> const QuadRule<12> QuadTable<12>::rule;
template <> const QuadRule<16> QuadTable<16>::rule;
template <> const QuadRule<28> QuadTable<28>::rule;
template <> const QuadRule<42> QuadTable<42>::rule;
template <> const QuadRule<60> QuadTable<60>::rule;
template <> const QuadRule<66> QuadTable<66>::rule;
template <> const QuadRule<78> QuadTable<78>::rule;
template <> const QuadRule<96> QuadTable<96>::rule;

// The rule with N points, for code templated over the point count.
template <std::size_t N>
    requires(is_quad_size(N))
inline const QuadRule<N>& quad_rule() {
    return QuadTable<N>::rule;
}

// The rule of element power P.
template <int P>
inline const auto& quad_rule_of_power() {
    return quad_rule<quad_points(P)>();
}

// Run-time view of a rule, for code that is not templated over the point count.
struct QuadView {
    std::span<const double> s, t, w;
};

template <std::size_t N>
inline QuadView quad_view_of(const QuadRule<N>& r) {
    return {r.s, r.t, r.w};
}

// The rule of element power `power`; fatal "undefined element power!" outside 2..10.
inline QuadView quad_view(int power) {
    switch (quad_points(power)) {
        case 12: return quad_view_of(quad_rule<12>());
        case 16: return quad_view_of(quad_rule<16>());
        case 28: return quad_view_of(quad_rule<28>());
        case 42: return quad_view_of(quad_rule<42>());
        case 60: return quad_view_of(quad_rule<60>());
        case 66: return quad_view_of(quad_rule<66>());
        case 78: return quad_view_of(quad_rule<78>());
        default: return quad_view_of(quad_rule<96>());
    }
}

}  // namespace kv
