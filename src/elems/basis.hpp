// The scalar and curl basis maps of a cell at the N points of a quadrature rule: each item is one
// basis function in physical coordinates with its local dof id. Pulled item by item by the element
// kernels of assembly, recovery and energy; nothing here allocates.
//
// Usage, per cell (N the rule size of the cell's power p, F its family, m = Elem::q):
//   const ElemMap em = ElemMap::of(cell.coords);             // must outlive the streams below
//   auto rows = ScalarBasisIter<N, F>::make(p, m, em);       // counters at the family's starts
//   BasisItem<N> r;
//   while (rows.next(r)) {                                   // r.values, r.dx, r.dy, r.id
//       auto cols = CurlBasisIter<N, F>::make(p, m, em);     // a fresh stream for every pass
//       CurlBasisItem<N> c;
//       while (cols.next(c)) { ... }                         // c.comp1, c.comp2, c.curl, c.id
//   }
// An id c >= 0 is entry c of the external arrays, c < 0 entry ~c (= −c − 1) of the interior ones
// (tri.hpp). next() writes the caller's record and returns true, or returns false at the end
// without writing it; a stream stays ended. `make` reads the rule's own (s, t) tables; the
// overload with explicit tables serves any N fixed points. Fields at the rule points:
// eval_group_fields<N> / eval_exact_field<N> (tri.hpp).
//
// Scalar map: values as the Bernstein leaf gives them, (dx, dy) = block·(∂ξ, ∂η).
// Curl map: (comp1, comp2) = block·(reference comp1, comp2), curl = (1/det')·reference curl; the
// reference modes come from `TriCurlModes` (Tri) or the family's `CurlModes` (Tri1, Tri2, Tri3).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "elems/curl.hpp"
#include "elems/family.hpp"
#include "elems/quad.hpp"
#include "elems/tri.hpp"
#include "lacc/bernstein.hpp"

namespace kv {

// One scalar basis function at the N rule points.
template <int N>
struct BasisItem {
    alignas(32) std::array<double, N> values;
    std::int32_t id;
    alignas(32) std::array<double, N> dx;  // ∂/∂x
    alignas(32) std::array<double, N> dy;  // ∂/∂y
};

// One vector basis function at the N rule points, physical components and curl.
template <int N>
struct CurlBasisItem {
    alignas(32) std::array<double, N> comp1;
    alignas(32) std::array<double, N> comp2;
    std::int32_t id;
    alignas(32) std::array<double, N> curl;  // ∂comp2/∂x − ∂comp1/∂y
};

namespace basis {

template <int N>
using Points = std::span<const double, static_cast<std::size_t>(N)>;

template <int N>
Points<N> rule_s() {
    return Points<N>(quad_rule<static_cast<std::size_t>(N)>().s);
}
template <int N>
Points<N> rule_t() {
    return Points<N>(quad_rule<static_cast<std::size_t>(N)>().t);
}

}  // namespace basis

// One pass over the scalar basis of a cell: the (p + 1)(p + 2)/2 triangle Bernstein functions of
// degree p (Tri), or with edge A at degree m: m + 1 + p(p + 1)/2 functions (Tri1, Tri2, Tri3), in
// the leaf's order (column k = 0 … p along s, then along t).
template <int N, ElemFamily F>
struct ScalarBasisIter {
    using Leaf = std::conditional_t<F == ElemFamily::Tri, TriBernsteinIter<N>, MixedTriBernsteinIter<N>>;
    using Points = basis::Points<N>;

    Leaf leaf;
    const std::array<double, 4>* map;  // the cell's ElemMap block, read on every item
    IdCounters ids;

    static ScalarBasisIter make(std::int32_t p, std::int32_t m, const ElemMap& em, Points s, Points t) {
        if constexpr (F == ElemFamily::Tri) {
            return ScalarBasisIter{Leaf::make(p, s, t), &em.block, IdCounters::scalar(F, p, m)};
        } else {
            return ScalarBasisIter{Leaf::make(p, m, s, t), &em.block, IdCounters::scalar(F, p, m)};
        }
    }
    static ScalarBasisIter make(std::int32_t p, std::int32_t m, const ElemMap& em) {
        return make(p, m, em, basis::rule_s<N>(), basis::rule_t<N>());
    }
    // The state refers to the map's block: a temporary map would dangle.
    static ScalarBasisIter make(std::int32_t, std::int32_t, const ElemMap&&, Points, Points) = delete;
    static ScalarBasisIter make(std::int32_t, std::int32_t, const ElemMap&&) = delete;

    // Writes the next function into `out` and returns true, or returns false at the end (and on
    // every later call) with `out` and the counters untouched.
    bool next(BasisItem<N>& out) {
        auto it = leaf.next();
        if (!it) return false;
        out.values = it->val;
        apply_block(*map, it->dxi.data(), it->deta.data(), out.dx.data(), out.dy.data(), N);
        out.id = ids.template take_scalar<F>(it->basis_class);
        return true;
    }
};

// One pass over the curl basis of a cell: p(p + 1) modes (Tri), m + p² modes (Tri1, Tri2, Tri3),
// of which m (p for Tri) on edge A, p each on edges B and C and p(p − 2) interior.
template <int N, ElemFamily F>
struct CurlBasisIter {
    using Modes = std::conditional_t<F == ElemFamily::Tri, TriCurlModes<N>, CurlModes<N, F>>;
    using Points = basis::Points<N>;

    Modes modes;
    const std::array<double, 4>* map;  // the cell's ElemMap block
    double curl_scale;                 // 1/det'
    IdCounters ids;

    // Transition families: a second power below 2 is fatal "undefined element power!" (their
    // generator could not leave its opening phase).
    static CurlBasisIter make(std::int32_t p, std::int32_t m, const ElemMap& em, Points s, Points t) {
        if constexpr (F == ElemFamily::Tri) {
            return CurlBasisIter{Modes::make(p, s, t), &em.block, em.curl_scale, IdCounters::vector(F, p, m)};
        } else {
            return CurlBasisIter{Modes::make(p, m, s, t), &em.block, em.curl_scale, IdCounters::vector(F, p, m)};
        }
    }
    static CurlBasisIter make(std::int32_t p, std::int32_t m, const ElemMap& em) {
        return make(p, m, em, basis::rule_s<N>(), basis::rule_t<N>());
    }
    static CurlBasisIter make(std::int32_t, std::int32_t, const ElemMap&&, Points, Points) = delete;
    static CurlBasisIter make(std::int32_t, std::int32_t, const ElemMap&&) = delete;

    // Writes the next mode into `out` and returns true, or returns false at the end (and on every
    // later call) with `out` and the counters untouched.
    bool next(CurlBasisItem<N>& out) {
        auto mode = modes.next();
        if (!mode) return false;
        apply_block(*map, mode->comp1.data(), mode->comp2.data(), out.comp1.data(), out.comp2.data(), N);
        const double cs = curl_scale;
        for (int i = 0; i < N; ++i) out.curl[i] = cs * mode->curl[i];
        out.id = ids.template take<F>(mode->kind);
        return true;
    }
};

}  // namespace kv
