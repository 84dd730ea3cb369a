// The bases of a cell at run-time point sets, values only: the scalar Bernstein basis and the
// curl basis mapped to physical components, each function with its local dof id (tri.hpp), and
// the placement of the points in the cell. Used by the plots (sample pairs) and the error norms
// (a rule's own (s, t) tables); every row is a 1 × n `Dym`.
//
//   point:  x = (1 − s)(1 − t)·x0 + (1 − s)·t·x1 + s·x2, y likewise, summed in vertex order by
//           fused passes from 0.0, with the weights a·b, a·(1 − b), 1 − a (a = 1 − s, b = 1 − t)
//   curl:   (comp1, comp2) = (m0·c1 + m2·c2, m1·c1 + m3·c2) of the reference mode (c1, c2)
// The point lists are borrowed (the 1-D evaluators read them again at every column) and must
// outlive the basis, as must the ElemMap of a curl basis. Points lie in [0, 1): s = 1 or t = 1
// makes the evaluators' ratio x/(1 − x) infinite.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "elems/curl.hpp"
#include "elems/family.hpp"
#include "elems/tri.hpp"
#include "lacc/bernstein.hpp"
#include "lacc/dym.hpp"

namespace kv {

// Physical coordinates of sample points, two 1 × n rows.
struct SamplePoints {
    Dym x;
    Dym y;
};

// The points (s_i, t_i), i < s.size(), in the cell with coordinates (x0, y0, x1, y1, x2, y2).
// t must hold at least s.size() values (else a fatal index error); further values are not read.
SamplePoints map_sample_points(const std::array<double, 6>& coords, std::span<const double> s,
                               std::span<const double> t);

// One scalar basis function at the sample points.
struct SampleItem {
    std::int32_t id;
    Dym values;  // 1 × n
};

// One vector basis function at the sample points, physical components.
struct SampleCurlItem {
    std::int32_t id;
    Dym comp1;  // 1 × n
    Dym comp2;  // 1 × n
};

// The scalar basis of a cell of power p (edge A at power m in the transition families; ignored
// for Tri) at the points (s, t): the functions and ids of `ScalarBasisIter`, in the same order.
template <ElemFamily F>
struct SampleBasis {
    using Leaf = std::conditional_t<F == ElemFamily::Tri, DymTriBernsteinIter, DymMixedTriBernsteinIter>;
    using Points = std::span<const double>;

    Leaf leaf;
    IdCounters ids;

    // s and t of unequal length: fatal "wrong length!".
    static SampleBasis make(std::int32_t p, std::int32_t m, Points s, Points t);

    // The next function, or absent at the end (and on every later call).
    std::optional<SampleItem> next();
};

// The curl basis of a cell of power p (edge A at power m in the transition families; ignored
// for Tri) at the points (s, t): the modes and ids of `CurlBasisIter`, in the same order,
// without curls.
template <ElemFamily F>
struct SampleCurlBasis {
    using Modes = std::conditional_t<F == ElemFamily::Tri, DymTriCurlModes, DymCurlModes<F>>;
    using Points = std::span<const double>;

    Modes modes;
    const std::array<double, 4>* map;  // the cell's ElemMap block
    IdCounters ids;

    // s and t of unequal length: fatal "wrong length!"; transition families with m < 2: fatal
    // "undefined element power!".
    static SampleCurlBasis make(std::int32_t p, std::int32_t m, Points s, Points t, const ElemMap& em);
    static SampleCurlBasis make(std::int32_t, std::int32_t, Points, Points, const ElemMap&&) = delete;

    // The next mode, or absent at the end (and on every later call).
    std::optional<SampleCurlItem> next();
};

extern template struct SampleBasis<ElemFamily::Tri>;
extern template struct SampleBasis<ElemFamily::Tri1>;
extern template struct SampleBasis<ElemFamily::Tri2>;
extern template struct SampleBasis<ElemFamily::Tri3>;
extern template struct SampleCurlBasis<ElemFamily::Tri>;
extern template struct SampleCurlBasis<ElemFamily::Tri1>;
extern template struct SampleCurlBasis<ElemFamily::Tri2>;
extern template struct SampleCurlBasis<ElemFamily::Tri3>;

}  // namespace kv
