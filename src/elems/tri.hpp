// What every basis map of a cell shares: the cell's affine map (`ElemMap`), the local dof ids
// (`IdCounters`), the placement of a rule's points in the cell with the evaluation of data fields
// there, and the plain family's own curl-mode generator. Used by the basis maps (basis.hpp), the
// sample bases (sample.hpp) and the element kernels.
//
// Element map of a cell with vertices P0, P1, P2 (reference v0 = (0, 0), v1 = (0, 1), v2 = (1, 0)):
//   x = P0 + ξ·(P2 − P0) + η·(P1 − P0),  ξ = s, η = t·(1 − s)
//   det' = dy1·dx2 − dx1·dy2            (dx1, dy1) = P1 − P0, (dx2, dy2) = P2 − P0
//   block (m0, m1, m2, m3) = (dy1, −dx1, −dy2, dx2)·(1/det'),  curl scale 1/det'
// A reference pair (a, b) (a gradient (∂ξ, ∂η) or the two components of a curl mode) becomes the
// physical pair (m0·a + m2·b, m1·a + m3·b), m0·a rounded and m2·b fused into the sum; a reference
// curl becomes curl·(1/det'). Either orientation is valid: block and curl scale carry det's sign.
//
// Local ids of a cell of power p whose edge A = (v0, v1) has power m (m = p in family Tri):
//   scalar  v0, v1, v2: 0, 1, 2   edge A: 3 … m + 1   B: m + 2 … m + p   C: m + p + 1 … m + 2p − 1
//   vector  edge A: m + 2p … 2m + 2p − 1   B: 2m + 2p … 2m + 3p − 1   C: 2m + 3p … 2m + 4p − 1
//   interior: scalar −1 … −(p − 1)(p − 2)/2, then vector down to −ni, ni = (p−1)(p−2)/2 + p(p−2)
// Ids c >= 0 address entry c of the external arrays (ne = 2(m + 2p) entries), ids c < 0 entry
// −c − 1 (= ~c) of the interior arrays. Edge B counts down in Tri3, edge C in Tri2 and Tri3: their
// edges run against the stored edge key, and the counter then starts at the top of its range.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "elems/curl.hpp"
#include "elems/family.hpp"
#include "elems/quad.hpp"
#include "lacc/arena.hpp"
#include "lacc/bernstein.hpp"
#include "lacc/dym.hpp"
#include "lacc/range.hpp"

namespace kv {

// ---------------------------------------------------------------------------------------------
// Element map

// The affine map of one cell as the basis maps read it. The maps keep a pointer to `block`, so
// the record must outlive every basis state built from it.
struct ElemMap {
    std::array<double, 4> block;  // m0, m1, m2, m3: the inverse-transpose Jacobian
    double curl_scale;            // 1/det'
    double det;                   // det' (negative for a counter-clockwise vertex order)
    double abs_det;               // |det'|: the factor of every rule sum over the cell
    int k = 0;                    // the map is that of the cell's edges scaled by 2^−k

    // From Elem::coords (x0, y0, x1, y1, x2, y2). det' is not tested here: a degenerate cell
    // gives a non-finite curl scale or block, which pass into every item; assembly and recovery
    // refuse such a cell first (check_cell_map).
    static ElemMap of(const std::array<double, 6>& coords) { return scaled(coords, 0); }

    // The map of the cell moved to unit size: its edges (P1 − P0, P2 − P0) scaled by 2^−k, k the
    // exponent of their largest component, which then lies in [1, 2). Against the cell's own map
    //   block = 2^−k·block',  1/det' = 2^−2k·(1/det'_unit),  |det'| = 2^2k·|det'_unit|,
    // all exact wherever both are normal numbers: a sum over a cell formed from the unit map and
    // scaled back by a power of two has the bits of the same sum formed from the cell's map, and
    // stays inside the double range where the cell's own squares of 1/det' or products with a
    // tiny or huge |det'| would leave it (see elems/kernel.hpp).
    static ElemMap unit(const std::array<double, 6>& coords) {
        const double big = std::max(std::max(std::fabs(coords[2] - coords[0]), std::fabs(coords[3] - coords[1])),
                                    std::max(std::fabs(coords[4] - coords[0]), std::fabs(coords[5] - coords[1])));
        if (!(big > 0.0) || !std::isfinite(big)) return scaled(coords, 0);
        // The exponent of a normal number from its bits, the library's for a subnormal one.
        const int biased = static_cast<int>(std::bit_cast<std::uint64_t>(big) >> 52);
        return scaled(coords, biased != 0 ? biased - 1023 : std::ilogb(big));
    }

private:
    static ElemMap scaled(const std::array<double, 6>& coords, int k) {
        const double dx1 = times_pow2(coords[2] - coords[0], -k);
        const double dy1 = times_pow2(coords[3] - coords[1], -k);
        const double dx2 = times_pow2(coords[4] - coords[0], -k);
        const double dy2 = times_pow2(coords[5] - coords[1], -k);
        const double det = dy1 * dx2 - dx1 * dy2;
        const double cs = 1.0 / det;
        return ElemMap{{dy1 * cs, -dx1 * cs, -dy2 * cs, dx2 * cs}, cs, det, std::fabs(det), k};
    }
};

// Shortest and longest edge and smallest angle (degrees) of a cell with finite vertices, and
// its edges as message text.
struct CellShape {
    double shortest, longest, smallest_angle;
};
CellShape shape_of(const std::array<double, 6>& coords);
std::string edges_text(const CellShape& shape);

// Refuses, with a fatal error naming cell `index`, a cell whose map or inverse map is not finite
// where the element integrals use them, the message naming the cause:
//   - det' zero or not finite, or 1/det' not finite, with finite vertices whose det' formed from
//     edges scaled by a power of two is not zero: the cell is too small (|det'| below the range
//     where 1/det' is finite, or underflowing to 0) or too large (|det'| beyond the largest
//     double) for double precision, its edges and |det'| named;
//   - otherwise det' zero or not finite: collinear or coincident vertices, or a vertex at inf or
//     NaN ("is degenerate");
//   - |det'|·m² not finite for the largest block entry m: a product that does not depend on the
//     cell's size, which overflows only for a cell so thin that its element system cannot be
//     represented.
// The integrals go at unit size (ElemMap::unit) and need neither det' nor 1/det' at the cell's own
// size: the first refusal is the size range of the model, legs within about 2^±511 (twice the
// area a finite double with a finite inverse), inside which every path is tested at unit size,
// so a cell beyond it is named too small or too large for double precision rather than solved by
// paths never tried there. The element system of a cell that passes may still leave the double
// range: see check_cell_system (cellcheck.hpp).
void check_cell_map(const std::array<double, 6>& coords, std::size_t index);

// Whether check_cell_map lets a cell with these vertices through.
bool map_inside(const std::array<double, 6>& coords);

// (o1, o2) := block applied to (a, b) at n points: o1 = m0·a + m2·b, o2 = m1·a + m3·b, the first
// product rounded (as the first step of a fused pass into zeros), the second fused into the sum.
// The run-time rows (`Dym::transform_pair`) round the same way, so rule-point and sample maps
// agree bit for bit at an even point count.
inline void apply_block(const std::array<double, 4>& m, const double* a, const double* b,
                        double* o1, double* o2, std::size_t n) {
    const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        o1[i] = std::fma(m2, y, std::fma(m0, x, 0.0));
        o2[i] = std::fma(m3, y, std::fma(m1, x, 0.0));
    }
}

// ---------------------------------------------------------------------------------------------
// Local dof ids

// Number of external and interior local dofs of a cell of power p with edge-A power m.
struct LocalDofs {
    std::int32_t ne;  // 2(m + 2p)
    std::int32_t ni;  // (p − 1)(p − 2)/2 + p(p − 2)
};
constexpr LocalDofs local_dofs(std::int32_t p, std::int32_t m) {
    return {2 * (m + 2 * p), (p - 1) * (p - 2) / 2 + p * (p - 2)};
}

namespace ids {

// Step of the counters A, B, C, interior by family (Tri, Tri1, Tri2, Tri3).
inline constexpr std::int32_t kSteps[4][4] = {
    {1, 1, 1, -1},
    {1, 1, 1, -1},
    {1, 1, -1, -1},
    {1, -1, -1, -1},
};

constexpr std::int32_t step_of(ElemFamily f, int counter) {
    return kSteps[static_cast<std::size_t>(f)][counter];
}

// Start of a counter over the range [lo, lo + count): the bottom when it counts up, the top when
// it counts down.
constexpr std::int32_t start_of(ElemFamily f, int counter, std::int32_t lo, std::int32_t count) {
    return step_of(f, counter) > 0 ? lo : lo + count - 1;
}

}  // namespace ids

// The four counters of one basis traversal. A counter hands out its value as the id and then
// steps by its family's step; the end of a traversal moves none.
struct IdCounters {
    std::int32_t a;         // edge A
    std::int32_t b;         // edge B
    std::int32_t c;         // edge C
    std::int32_t interior;  // interior, counting down

    // Starts of the scalar basis. e = m − 1 when positive (else 0) is the number of functions
    // inside edge A; family Tri has m = p.
    static constexpr IdCounters scalar(ElemFamily f, std::int32_t p, std::int32_t m) {
        if (f == ElemFamily::Tri) m = p;
        const std::int32_t e = m - 1 > 0 ? m - 1 : 0;
        const std::int32_t lo_b = 3 + e;
        const std::int32_t lo_c = lo_b + p - 1;
        return {ids::start_of(f, 0, 3, e), ids::start_of(f, 1, lo_b, p - 1),
                ids::start_of(f, 2, lo_c, p - 1), -1};
    }

    // Starts of the curl basis: edge A has m modes, edges B and C p each; the vector interior
    // ids continue below the scalar ones. m is used as given (no clamp).
    static constexpr IdCounters vector(ElemFamily f, std::int32_t p, std::int32_t m) {
        if (f == ElemFamily::Tri) m = p;
        const std::int32_t lo_a = m + 2 * p;
        const std::int32_t lo_b = lo_a + m;
        const std::int32_t lo_c = lo_b + p;
        return {ids::start_of(f, 0, lo_a, m), ids::start_of(f, 1, lo_b, p),
                ids::start_of(f, 2, lo_c, p), -(p - 1) * (p - 2) / 2 - 1};
    }

    // The id of an item of the given kind (0, 1, 2: edge A, B, C; anything else: interior),
    // stepping its counter in wrapping 32-bit arithmetic.
    template <ElemFamily F>
    std::int32_t take(std::uint32_t kind) {
        const int k = kind < 3 ? static_cast<int>(kind) : 3;
        std::int32_t& ctr = k == 0 ? a : (k == 1 ? b : (k == 2 ? c : interior));
        const std::int32_t id = ctr;
        ctr = static_cast<std::int32_t>(static_cast<std::uint32_t>(ctr) +
                                        static_cast<std::uint32_t>(ids::step_of(F, k)));
        return id;
    }

    // The id of a scalar function of the given class: vertices 0, 1, 2 are their own id, classes
    // 3, 4, 5, 6 take counters A, B, C, interior.
    template <ElemFamily F>
    std::int32_t take_scalar(BasisClass cls) {
        return cls < 3 ? static_cast<std::int32_t>(cls) : take<F>(cls - 3);
    }

    bool operator==(const IdCounters&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Rule points in a cell and data fields there

// The N points of the rule in a cell with coordinates (x0, y0, x1, y1, x2, y2), in row order:
// x_i = fma(c2_i, x2, fma(c1_i, x1, fma(c0_i, x0, 0.0))), y likewise.
template <int N>
void map_rule_points(const std::array<double, 6>& coords, std::array<double, N>& x,
                     std::array<double, N>& y) {
    const auto& r = quad_rule<static_cast<std::size_t>(N)>();
    for (int i = 0; i < N; ++i) {
        x[i] = std::fma(r.c2[i], coords[4], std::fma(r.c1[i], coords[2], std::fma(r.c0[i], coords[0], 0.0)));
        y[i] = std::fma(r.c2[i], coords[5], std::fma(r.c1[i], coords[3], std::fma(r.c0[i], coords[1], 0.0)));
    }
}

// The reference field of the error norms at the rule points: x and y seeded as nodes 0 and 1
// (values only), then one sweep. An arena of fewer than two nodes: fatal index error.
template <int N>
void eval_exact_field(const std::array<double, 6>& coords, Arena& arena) {
    std::array<double, N> x, y;
    map_rule_points<N>(coords, x, y);
    arena.eval_at(x, y, false);
}

// The force field and then the moment field of a cell at the same placed rule points.
template <int N>
void eval_group_fields(const std::array<double, 6>& coords, Arena& force, Arena& moment) {
    std::array<double, N> x, y;
    map_rule_points<N>(coords, x, y);
    force.eval_at(x, y, false);
    moment.eval_at(x, y, false);
}

// ---------------------------------------------------------------------------------------------
// Curl modes of the plain family

namespace curl {

// The plain family's modes: the signs of Tri1, and a function inside edge A also gives the
// interior mode (−V, 0) that the transition families emit in their opening phase.
constexpr std::array<std::array<Shape, 2>, 7> plain_modes() {
    auto t = modes<ElemFamily::Tri1>;
    t[3][1] = kOpening;
    return t;
}
inline constexpr std::array<std::array<Shape, 2>, 7> kPlainModes = plain_modes();

}  // namespace curl

// The curl modes of a Tri cell of power p at N points: two modes for every function of the
// degree a = p − 1 triangle Bernstein basis, first and second of its class, p(p + 1) in all
// (p of kind 0, 1 and 2 each, p(p − 2) interior). The same interface as `CurlModes`.
template <int N>
struct TriCurlModes {
    using Points = std::span<const double, static_cast<std::size_t>(N)>;

    TriBernsteinIter<N> leaf;
    std::array<double, N> held_val;   // V of the held leaf item
    std::array<double, N> held_dxi;   // ∂V/∂ξ
    std::array<double, N> held_deta;  // ∂V/∂η
    BasisClass held_class;
    bool fetch;  // true: take a new leaf item; false: give the held item's second mode

    // The leaf is not advanced: the first call yields the first mode of the vertex-v0 function.
    static TriCurlModes make(std::int32_t p, Points s, Points t) {
        return TriCurlModes{TriBernsteinIter<N>::make(p - 1, s, t), {}, {}, {}, 0, true};
    }

    // The next mode, or absent once the leaf is exhausted. The fetch flag is cleared only after a
    // successful fetch, so an ended generator stays ended instead of repeating a second mode.
    std::optional<CurlModeItem<N>> next() {
        if (fetch) {
            auto it = leaf.next();
            if (!it) return std::nullopt;
            held_val = it->val;
            held_dxi = it->dxi;
            held_deta = it->deta;
            held_class = it->basis_class;
            fetch = false;
            return make_mode(curl::kPlainModes[held_class][0]);
        }
        fetch = true;
        return make_mode(curl::kPlainModes[held_class][1]);
    }

   private:
    std::optional<CurlModeItem<N>> make_mode(const curl::Shape& m) const {
        std::optional<CurlModeItem<N>> out(std::in_place);
        curl::scaled(m.c1, held_val.data(), out->comp1.data(), N);
        curl::scaled(m.c2, held_val.data(), out->comp2.data(), N);
        out->kind = m.kind;
        curl::curl_of(m, held_dxi.data(), held_deta.data(), out->curl.data(), N);
        return out;
    }
};

// The same modes at a run-time point set, values only; every component is a fresh 1 × n row.
struct DymTriCurlModes {
    using Points = std::span<const double>;

    DymTriBernsteinIter leaf;
    Dym held_val;  // 1 × n, overwritten in place by each fetched item
    BasisClass held_class;
    bool fetch;

    // s and t of unequal length: fatal "wrong length!".
    static DymTriCurlModes make(std::int32_t p, Points s, Points t);

    std::optional<DymCurlModeItem> next();
};

}  // namespace kv
