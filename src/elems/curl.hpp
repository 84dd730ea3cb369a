// Curl-conforming reference modes of the transition families Tri1, Tri2 and Tri3, generated from
// the mixed triangle Bernstein basis: fixed-size over the N points of a rule (with curls) and at
// run-time point sets (values only). Used by the curl basis maps, the sample bases and the kernels.
//
// Each leaf function V (with ∂V/∂ξ, ∂V/∂η) gives one or two modes (comp1, comp2) = (c1·V, c2·V),
// c ∈ {0, ±1, ±1/2}, and the curl ∂comp2/∂ξ − ∂comp1/∂η = c2·∂V/∂ξ − c1·∂V/∂η. A mode's kind names
// the one edge on which its tangential trace can be non-zero: 0 = A (v0–v1, ξ = 0), 1 = B (v0–v2,
// η = 0), 2 = C (v1–v2), 3 = none. With a = P − 1 and b = q − 1 (q the power of edge A) a run is
//   opening phase: (−V, 0), kind 3, for the inner functions j = 1 … a − 1 of the degree-a column 0;
//   main phase:    the leaf restarted with column 0 of degree b, one or two modes per function;
// b + 1, a + 1, a + 1 and a² − 1 modes of kinds 0 to 3. The families differ only in mode signs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "elems/family.hpp"
#include "lacc/bernstein.hpp"
#include "lacc/check.hpp"
#include "lacc/dym.hpp"

namespace kv {

namespace curl {

// A mode as multiples of its leaf value V: (comp1, comp2) = (c1·V, c2·V), and its kind.
struct Shape {
    double c1;
    double c2;
    std::uint32_t kind;
};

// Modes of family Tri1 by leaf class, first mode then second. A class-3 function (inside edge A)
// has only a first mode; its second entry is never read.
inline constexpr Shape kTri1Modes[7][2] = {
    {{0.0, 1.0, 0}, {1.0, 0.0, 1}},    // 0 vertex v0: edge A, edge B
    {{1.0, 1.0, 0}, {1.0, 0.0, 2}},    // 1 vertex v1: edge A, edge C
    {{1.0, 1.0, 1}, {0.0, -1.0, 2}},   // 2 vertex v2: edge B, edge C
    {{0.0, 1.0, 0}, {0.0, 0.0, 3}},    // 3 edge A
    {{1.0, 0.0, 1}, {0.0, 1.0, 3}},    // 4 edge B: edge mode, interior mode
    {{0.5, -0.5, 2}, {0.5, 0.5, 3}},   // 5 edge C: edge mode, interior mode
    {{1.0, 0.0, 3}, {0.0, 1.0, 3}},    // 6 interior
};

// Signs of each family relative to Tri1. Tri2 turns every edge-C mode (its edge C runs from v2 to
// v1) and the interior mode of an edge-C function; Tri3 turns the edge-B and edge-C modes and the
// interior modes of edge-B and edge-C functions.
inline constexpr std::int8_t kFamilySigns[4][7][2] = {
    // Tri: no transition generator; kept so that the table is indexed by the family value.
    {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
    // Tri1
    {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
    // Tri2
    {{1, 1}, {1, -1}, {1, -1}, {1, 1}, {1, 1}, {-1, -1}, {1, 1}},
    // Tri3
    {{1, -1}, {1, -1}, {-1, -1}, {1, 1}, {-1, -1}, {-1, -1}, {1, 1}},
};

constexpr std::array<std::array<Shape, 2>, 7> family_modes(ElemFamily f) {
    std::array<std::array<Shape, 2>, 7> t{};
    const auto fi = static_cast<std::size_t>(f);
    for (std::size_t c = 0; c < 7; ++c)
        for (std::size_t m = 0; m < 2; ++m) {
            const Shape& s = kTri1Modes[c][m];
            const double sg = kFamilySigns[fi][c][m];
            // A zero coefficient stays +0 so that zero components are +0.0 in every family.
            t[c][m] = Shape{s.c1 == 0.0 ? 0.0 : sg * s.c1, s.c2 == 0.0 ? 0.0 : sg * s.c2, s.kind};
        }
    return t;
}

// The mode table of family F: modes<F>[class][0 = first, 1 = second].
template <ElemFamily F>
inline constexpr std::array<std::array<Shape, 2>, 7> modes = family_modes(F);

// The opening-phase mode (−V, 0) of every family.
inline constexpr Shape kOpening{-1.0, 0.0, 3};

// out[i] := c·v[i] for c ∈ {0, ±1, ±1/2}: +0.0, a copy, a sign flip, v·0.5 or the sign flip of
// v·0.5 (equal to v·(−0.5) bit for bit). `out` may be `v`.
inline void scaled(double c, const double* v, double* out, std::size_t n) {
    if (c == 0.0) {
        std::fill(out, out + n, 0.0);
    } else if (c == 1.0) {
        if (out != v) std::copy(v, v + n, out);
    } else if (c == -1.0) {
        for (std::size_t i = 0; i < n; ++i) out[i] = -v[i];
    } else if (c == 0.5) {
        for (std::size_t i = 0; i < n; ++i) out[i] = v[i] * 0.5;
    } else {  // −1/2
        for (std::size_t i = 0; i < n; ++i) out[i] = -(v[i] * 0.5);
    }
}

// out := c2·dξ − c1·dη, the curl of the mode. Where both terms are present (|c1| = |c2|) the sum
// dξ + dη or the difference (dξ − dη, or dη − dξ for the turned modes) is rounded once and then
// halved or negated, both exact.
inline void curl_of(const Shape& m, const double* dxi, const double* deta, double* out,
                    std::size_t n) {
    const double x = m.c2;   // factor of dξ
    const double y = -m.c1;  // factor of dη
    if (y == 0.0) {
        scaled(x, dxi, out, n);
    } else if (x == 0.0) {
        scaled(y, deta, out, n);
    } else if (x == y) {
        for (std::size_t i = 0; i < n; ++i) out[i] = dxi[i] + deta[i];
        scaled(x, out, out, n);
    } else if (x > 0.0) {
        for (std::size_t i = 0; i < n; ++i) out[i] = dxi[i] - deta[i];
        scaled(x, out, out, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = deta[i] - dxi[i];
        scaled(y, out, out, n);
    }
}

// The generator needs a ≥ 1 and b ≥ 1: with b = 0 the opening phase would restart on every call
// and never end, with b < 0 it would be skipped on an already advanced leaf.
inline void check_powers(std::int32_t p, std::int32_t q) {
    if (p < 2 || q < 2) fatal("undefined element power!");
}

}  // namespace curl

// One reference mode at the N points of a rule.
template <int N>
struct CurlModeItem {
    std::array<double, N> comp1;  // ξ-component
    std::array<double, N> comp2;  // η-component
    std::uint32_t kind;           // 0, 1, 2: trace only on edge A, B, C; 3: no trace
    std::array<double, N> curl;   // ∂comp2/∂ξ − ∂comp1/∂η
};

// The curl modes of a transition cell of family F at the N points of a rule, one per `next`.
// The phase is held in the sign of `b`: b ≥ 0 opening phase, b < 0 main phase.
template <int N, ElemFamily F>
struct CurlModes {
    static_assert(is_transition(F), "the plain family forms its modes in its curl map");
    using Points = std::span<const double, static_cast<std::size_t>(N)>;

    MixedTriBernsteinIter<N> leaf;
    std::array<double, N> held_val;   // V of the held leaf item (main phase)
    std::array<double, N> held_dxi;   // its ∂V/∂ξ
    std::array<double, N> held_deta;  // its ∂V/∂η
    std::int32_t a;                   // degree of the cell's columns, P − 1
    std::int32_t b;                   // degree of edge A's column, q − 1; negated at the restart
    BasisClass held_class;
    bool fetch;  // main phase: true = take a new leaf item, false = give the held item's second mode

    // The state before the first call, for a cell of power p whose edge A has power q, on a rule's
    // (s, t) tables. The leaf starts at degree p − 1 in both columns and its first function (the
    // vertex v0) is dropped, so the opening phase starts at the second function of column 0.
    // Powers below 2: fatal "undefined element power!".
    static CurlModes make(std::int32_t p, std::int32_t q, Points s, Points t) {
        curl::check_powers(p, q);
        CurlModes m{MixedTriBernsteinIter<N>::make(p - 1, p - 1, s, t), {}, {}, {}, p - 1, q - 1,
                    0, true};
        (void)m.leaf.next();
        return m;
    }

    // The next mode, or absent when the leaf is exhausted (and on every later call).
    std::optional<CurlModeItem<N>> next() {
        if (b >= 0) {
            auto it = leaf.next();
            if (!it) return std::nullopt;
            if (it->basis_class == 3) return make_mode(curl::kOpening, it->val, it->dxi, it->deta);
            // The last function of column 0 ends the opening phase: restart the leaf with edge
            // A's own degree and continue in the main phase within this call.
            leaf.reset(a, b);
            b = -b;
        }
        if (fetch) {
            auto it = leaf.next();
            if (!it) return std::nullopt;
            held_val = it->val;
            held_dxi = it->dxi;
            held_deta = it->deta;
            held_class = it->basis_class;
            if (held_class != 3) fetch = false;
            return make_mode(curl::modes<F>[held_class][0], held_val, held_dxi, held_deta);
        }
        fetch = true;
        return make_mode(curl::modes<F>[held_class][1], held_val, held_dxi, held_deta);
    }

   private:
    static std::optional<CurlModeItem<N>> make_mode(const curl::Shape& m,
                                                    const std::array<double, N>& v,
                                                    const std::array<double, N>& dxi,
                                                    const std::array<double, N>& deta) {
        std::optional<CurlModeItem<N>> out(std::in_place);
        curl::scaled(m.c1, v.data(), out->comp1.data(), N);
        curl::scaled(m.c2, v.data(), out->comp2.data(), N);
        out->kind = m.kind;
        curl::curl_of(m, dxi.data(), deta.data(), out->curl.data(), N);
        return out;
    }
};

// One reference mode at run-time points: two 1 × count rows owned by the item, no curl.
struct DymCurlModeItem {
    std::uint32_t kind;
    Dym comp1;
    Dym comp2;
};

namespace curl {

// The run-time mode of shape m from the values in `v`, whose storage becomes one of the
// components; a zero component is a fresh row of zeros. Shared by every family's generator.
DymCurlModeItem dym_mode(const Shape& m, Dym v);

}  // namespace curl

// The same modes as `CurlModes` at a run-time point set, values only, bit for bit those of the
// fixed-size form at the same points.
template <ElemFamily F>
struct DymCurlModes {
    static_assert(is_transition(F), "the plain family forms its modes in its curl map");
    using Points = std::span<const double>;

    DymMixedTriBernsteinIter leaf;
    Dym held_val;  // 1 × count, overwritten in place by each fetched item
    std::int32_t a;
    std::int32_t b;
    BasisClass held_class;
    bool fetch;

    // As `CurlModes::make`, on sample arrays s and t of equal length (else fatal "wrong length!").
    static DymCurlModes make(std::int32_t p, std::int32_t q, Points s, Points t);

    std::optional<DymCurlModeItem> next();

};

template <ElemFamily F>
DymCurlModes<F> DymCurlModes<F>::make(std::int32_t p, std::int32_t q, Points s, Points t) {
    curl::check_powers(p, q);
    if (s.size() != t.size()) fatal("wrong length!");
    DymCurlModes m{DymMixedTriBernsteinIter::make(p - 1, p - 1, s, t), Dym(1, s.size()), p - 1,
                   q - 1, 0, true};
    // Column 0 runs at the outer degree here, so the flag is never needed before the restart,
    // which sets it.
    m.leaf.first_run = false;
    (void)m.leaf.next();
    return m;
}

template <ElemFamily F>
std::optional<DymCurlModeItem> DymCurlModes<F>::next() {
    if (b >= 0) {
        auto it = leaf.next();
        if (!it) return std::nullopt;
        if (it->basis_class == 3) return curl::dym_mode(curl::kOpening, std::move(it->val));
        leaf.reset(a, b);
        b = -b;
    }
    if (fetch) {
        auto it = leaf.next();
        if (!it) return std::nullopt;
        std::copy(it->val.data.begin(), it->val.data.end(), held_val.data.begin());
        held_class = it->basis_class;
        if (held_class != 3) fetch = false;
        return curl::dym_mode(curl::modes<F>[held_class][0], std::move(it->val));
    }
    fetch = true;
    return curl::dym_mode(curl::modes<F>[held_class][1], held_val);
}

extern template struct DymCurlModes<ElemFamily::Tri1>;
extern template struct DymCurlModes<ElemFamily::Tri2>;
extern template struct DymCurlModes<ElemFamily::Tri3>;

}  // namespace kv
