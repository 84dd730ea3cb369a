// Gauss-Legendre rules on [0, 1] with N = 4, 6, ..., 20 points: the rules of the boundary edge
// projection, which integrates an edge of power p with N = 2p points. Tables in gauss.cpp.
//
//   ∫_0^1 f(t) dt ≈ Σ_i w_i f(t_i),  exact for polynomials of degree ≤ 2N − 1
//   nodes ascending (t_0 nearest 0), Σ_i w_i = 1; each value is the double nearest the exact one.
#pragma once

#include <array>
#include <cstddef>

namespace kv {

constexpr bool is_gauss_size(std::size_t n) { return n >= 4 && n <= 20 && n % 2 == 0; }

template <std::size_t N>
struct GaussRule {
    std::array<double, N> t;  // nodes in (0, 1), ascending
    std::array<double, N> w;  // positive weights, symmetric about 1/2
};

template <std::size_t N>
    requires(is_gauss_size(N))
struct GaussTable {
    static const GaussRule<N> rule;
};

// Defined in gauss.cpp.
template <> const GaussRule<4> GaussTable<4>::rule;
template <> const GaussRule<6> GaussTable<6>::rule;
template <> const GaussRule<8> GaussTable<8>::rule;
template <> const GaussRule<10> GaussTable<10>::rule;
template <> const GaussRule<12> GaussTable<12>::rule;
template <> const GaussRule<14> GaussTable<14>::rule;
template <> const GaussRule<16> GaussTable<16>::rule;
template <> const GaussRule<18> GaussTable<18>::rule;
template <> const GaussRule<20> GaussTable<20>::rule;

// The N-point rule, for code templated over the point count (N = 2p for edge power p).
template <std::size_t N>
    requires(is_gauss_size(N))
inline const GaussRule<N>& gauss_rule() {
    return GaussTable<N>::rule;
}

}  // namespace kv
