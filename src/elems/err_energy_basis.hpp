// The reference-frame bases of a cell variant at its rule points, tabulated once per process for
// the error and energy kernels (elem_err.cpp, elem_energy.cpp), which then only map and sum.
//
// Everything a basis map yields before the cell's own map enters is the same for every cell of a
// variant (family F, power P, edge-A power m): the scalar values and (∂ξ, ∂η), the curl modes'
// reference components and curls, and the ids. The tables hold exactly that, produced by the
// basis maps themselves run on the identity block (1, 0, 0, 1) with curl scale 1, which pass the
// reference values through unchanged. A kernel applies the cell's block to a row with the maps'
// own `apply_block` and scales a curl by the cell's 1/det', so every mapped row equals, bit for
// bit, the item the map would give on that cell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "elems/basis.hpp"
#include "elems/family.hpp"
#include "elems/quad.hpp"
#include "elems/tri.hpp"
#include "lacc/check.hpp"

namespace kv {

// One variant's bases at its N rule points. Row k of a table (N values from k·N) belongs to the
// k-th function in the order the maps yield them, with id ids[k].
struct RefBasis {
    std::vector<std::int32_t> scalar_ids;
    std::vector<double> values, dxi, deta;  // scalar: V, ∂V/∂ξ, ∂V/∂η
    std::vector<std::int32_t> curl_ids;
    std::vector<double> comp1, comp2, curl;  // curl modes: reference components and curl
};

namespace refbasis {

template <int N, ElemFamily F>
RefBasis build(std::int32_t p, std::int32_t m) {
    const ElemMap identity{{1.0, 0.0, 0.0, 1.0}, 1.0, 1.0, 1.0};
    RefBasis t;
    auto append = [](std::vector<double>& to, const std::array<double, N>& row) {
        to.insert(to.end(), row.begin(), row.end());
    };
    auto scalar = ScalarBasisIter<N, F>::make(p, m, identity);
    BasisItem<N> f;
    while (scalar.next(f)) {
        t.scalar_ids.push_back(f.id);
        append(t.values, f.values);
        append(t.dxi, f.dx);
        append(t.deta, f.dy);
    }
    auto modes = CurlBasisIter<N, F>::make(p, m, identity);
    CurlBasisItem<N> c;
    while (modes.next(c)) {
        t.curl_ids.push_back(c.id);
        append(t.comp1, c.comp1);
        append(t.comp2, c.comp2);
        append(t.curl, c.curl);
    }
    return t;
}

}  // namespace refbasis

// The tables of family F, power P and edge-A power m (2..10; the caller checks it, and passes P
// for Tri). Built on first use under a once-flag per variant, so concurrent first calls from
// several workers build it once; afterwards the tables are only read.
template <ElemFamily F, int P>
const RefBasis& ref_basis(std::int32_t m) {
    constexpr int N = static_cast<int>(quad_points(P));
    static std::array<std::once_flag, 11> once;
    static std::array<RefBasis, 11> tables;
    const std::size_t i = checked(once.size(), static_cast<std::size_t>(m));
    std::call_once(once[i], [&] { tables[i] = refbasis::build<N, F>(P, m); });
    return tables[i];
}

}  // namespace kv
