// Basis maps of a cell: the element map, the local id scheme (starts, id sequences, coverage of
// every family and power pair), the scalar and curl maps at rule points (partition of unity,
// linear reproduction, the chain rule on skewed cells, closed forms, lasting ends), the data
// fields at rule points, and the run-time sample bases against the rule-point maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "elems/basis.hpp"
#include "elems/sample.hpp"
#include "lacc/arena.hpp"
#include "lacc/check.hpp"

namespace {

using kv::CurlBasisItem;
using kv::CurlBasisIter;
using kv::ElemFamily;
using kv::ElemMap;
using kv::IdCounters;
using kv::ScalarBasisIter;
using Coords = std::array<double, 6>;

constexpr ElemFamily kAll[] = {ElemFamily::Tri, ElemFamily::Tri1, ElemFamily::Tri2, ElemFamily::Tri3};

// Cells used throughout: v0, v1, v2 as x0, y0, x1, y1, x2, y2.
constexpr Coords kIdentity = {0, 0, 0, 1, 1, 0};     // block (1, 0, 0, 1), det' = 1
constexpr Coords kSwapped = {0, 0, 1, 0, 0, 1};      // block (0, 1, 1, 0), det' = −1
constexpr Coords kSkewed = {0.3, -0.2, 1.1, 0.9, 2.0, 0.4};    // clockwise, det' > 0
constexpr Coords kSkewedCcw = {0.3, -0.2, 2.0, 0.4, 1.1, 0.9};  // the same, counter-clockwise

std::string label(ElemFamily f, int p, int m) {
    return "family " + std::to_string(static_cast<int>(f)) + " p " + std::to_string(p) + " m " +
           std::to_string(m);
}

template <class Fn>
decltype(auto) with_family(ElemFamily f, Fn&& fn) {
    switch (f) {
        case ElemFamily::Tri: return fn.template operator()<ElemFamily::Tri>();
        case ElemFamily::Tri1: return fn.template operator()<ElemFamily::Tri1>();
        case ElemFamily::Tri2: return fn.template operator()<ElemFamily::Tri2>();
        default: return fn.template operator()<ElemFamily::Tri3>();
    }
}

// Calls fn.template operator()<N>() with the rule size N of power p.
template <class Fn>
decltype(auto) with_rule(int p, Fn&& fn) {
    switch (p) {
        case 2: return fn.template operator()<12>();
        case 3: return fn.template operator()<16>();
        case 4: return fn.template operator()<28>();
        case 5:
        case 6: return fn.template operator()<42>();
        case 7: return fn.template operator()<60>();
        case 8: return fn.template operator()<66>();
        case 9: return fn.template operator()<78>();
        default: return fn.template operator()<96>();
    }
}

// One item copied out: scalar (values, dx, dy) or curl (comp1, comp2, curl).
struct Item {
    int id;
    std::vector<double> a, b, c;
};

std::vector<double> vec(std::span<const double> x) { return {x.begin(), x.end()}; }

template <std::size_t N>
bool same_bits(const std::array<double, N>& x, const std::array<double, N>& y) {
    return std::memcmp(x.data(), y.data(), sizeof(x)) == 0;
}
template <class Rec>
bool same_record(const Rec& x, const Rec& y) {
    if constexpr (requires { x.values; })
        return x.id == y.id && same_bits(x.values, y.values) && same_bits(x.dx, y.dx) && same_bits(x.dy, y.dy);
    else
        return x.id == y.id && same_bits(x.comp1, y.comp1) && same_bits(x.comp2, y.comp2) &&
               same_bits(x.curl, y.curl);
}

// Drains a rule-point stream. After the end, two more calls must report the end again without
// touching the record or the counters.
template <class Iter, class Rec>
std::vector<Item> drain(Iter& it, Rec& rec, int max_items = 400) {
    std::vector<Item> out;
    while (it.next(rec)) {
        if constexpr (requires { rec.values; })
            out.push_back({rec.id, vec(rec.values), vec(rec.dx), vec(rec.dy)});
        else
            out.push_back({rec.id, vec(rec.comp1), vec(rec.comp2), vec(rec.curl)});
        if (static_cast<int>(out.size()) > max_items) {
            ADD_FAILURE() << "stream does not end";
            break;
        }
    }
    const Rec before = rec;
    const IdCounters ids = it.ids;
    for (int k = 0; k < 2; ++k) {
        EXPECT_FALSE(it.next(rec)) << "an ended stream yielded again";
        EXPECT_TRUE(same_record(before, rec)) << "the end wrote the record";
        EXPECT_EQ(it.ids, ids) << "the end moved a counter";
    }
    return out;
}

template <int N, ElemFamily F>
std::vector<Item> scalar_items(int p, int m, const ElemMap& em) {
    auto it = ScalarBasisIter<N, F>::make(p, m, em);
    kv::BasisItem<N> rec{};
    return drain(it, rec);
}

template <int N, ElemFamily F>
std::vector<Item> curl_items(int p, int m, const ElemMap& em) {
    auto it = CurlBasisIter<N, F>::make(p, m, em);
    CurlBasisItem<N> rec{};
    return drain(it, rec);
}

// The streams of a cell at the rule of its power.
std::vector<Item> scalar_stream(ElemFamily f, int p, int m, const ElemMap& em) {
    return with_family(f, [&]<ElemFamily F>() {
        return with_rule(p, [&]<int N>() { return scalar_items<N, F>(p, m, em); });
    });
}
std::vector<Item> curl_stream(ElemFamily f, int p, int m, const ElemMap& em) {
    return with_family(f, [&]<ElemFamily F>() {
        return with_rule(p, [&]<int N>() { return curl_items<N, F>(p, m, em); });
    });
}

std::vector<int> ids_of(const std::vector<Item>& items) {
    std::vector<int> ids;
    for (const Item& i : items) ids.push_back(i.id);
    return ids;
}

// The rule's (s, t) tables of power p as run-time lists.
struct RulePts {
    std::vector<double> s, t;
};
RulePts rule_pts(int p) {
    return with_rule(p, [&]<int N>() {
        const auto& r = kv::quad_rule<N>();
        return RulePts{vec(r.s), vec(r.t)};
    });
}

// The sample bases at points (s, t), drained, with the lasting end checked.
std::vector<Item> sample_scalar(ElemFamily f, int p, int m, std::span<const double> s,
                                std::span<const double> t) {
    return with_family(f, [&]<ElemFamily F>() {
        auto b = kv::SampleBasis<F>::make(p, m, s, t);
        std::vector<Item> out;
        while (auto it = b.next()) out.push_back({it->id, it->values.data, {}, {}});
        EXPECT_FALSE(b.next().has_value());
        return out;
    });
}
std::vector<Item> sample_curl(ElemFamily f, int p, int m, std::span<const double> s,
                              std::span<const double> t, const ElemMap& em) {
    return with_family(f, [&]<ElemFamily F>() {
        auto b = kv::SampleCurlBasis<F>::make(p, m, s, t, em);
        std::vector<Item> out;
        while (auto it = b.next()) out.push_back({it->id, it->comp1.data, it->comp2.data, {}});
        EXPECT_FALSE(b.next().has_value());
        return out;
    });
}

template <class F>
void expect_fatal(F f, const std::string& msg) {
    try {
        f();
        ADD_FAILURE() << "expected a fatal error: " << msg;
    } catch (const kv::Fatal& e) {
        EXPECT_EQ(e.what(), msg);
    }
}

// ---------------------------------------------------------------------------------------------
// Element map

TEST(ElemMap, BlockCurlScaleAndAreaFactor) {
    struct Case {
        Coords c;
        double det;
        std::array<double, 4> block;
        const char* why;
    } cases[] = {
        {kIdentity, 1.0, {1, 0, 0, 1}, "reference orientation: ξ along x, η along y"},
        {kSwapped, -1.0, {0, 1, 1, 0}, "counter-clockwise: ξ runs towards v2 = (0, 1)"},
        // dx1 = 0, dy1 = 2, dx2 = 3, dy2 = 0: det' = 6, block (2, 0, 0, 3)/6.
        {{1, 1, 1, 3, 4, 1}, 6.0, {1.0 / 3, 0, 0, 0.5}, "scaled axes"},
        // dx1 = 1, dy1 = 2, dx2 = 2, dy2 = 0: det' = 4, block (2, −1, 0, 2)/4.
        {{0, 0, 1, 2, 2, 0}, 4.0, {0.5, -0.25, 0, 0.5}, "sheared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ElemMap em = ElemMap::of(c.c);
        EXPECT_EQ(em.det, c.det);
        EXPECT_EQ(em.abs_det, std::fabs(c.det));
        EXPECT_EQ(em.curl_scale, 1.0 / c.det);
        for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(em.block[k], c.block[k]) << "entry " << k;
    }
    // A degenerate cell is not refused: its scale is infinite and its area factor +0.
    const ElemMap flat = ElemMap::of({0, 0, 1, 1, 2, 2});
    EXPECT_TRUE(std::isinf(flat.curl_scale));
    EXPECT_EQ(flat.abs_det, 0.0);
    EXPECT_FALSE(std::signbit(flat.abs_det));
}

// ---------------------------------------------------------------------------------------------
// Local ids

TEST(IdCounters, StartsOfTheFamilies) {
    struct Case {
        ElemFamily f;
        int p, m;
        IdCounters scalar, vector;
    } cases[] = {
        {ElemFamily::Tri, 2, 2, {3, 4, 5, -1}, {6, 8, 10, -1}},
        {ElemFamily::Tri, 5, 5, {3, 7, 11, -1}, {15, 20, 25, -7}},
        {ElemFamily::Tri, 8, 8, {3, 10, 17, -1}, {24, 32, 40, -22}},
        {ElemFamily::Tri1, 2, 3, {3, 5, 6, -1}, {7, 10, 12, -1}},
        {ElemFamily::Tri3, 2, 3, {3, 5, 6, -1}, {7, 11, 13, -1}},  // B and C from their tops
        {ElemFamily::Tri1, 4, 3, {3, 5, 8, -1}, {11, 14, 18, -4}},
        {ElemFamily::Tri2, 4, 3, {3, 5, 10, -1}, {11, 14, 21, -4}},
        {ElemFamily::Tri3, 4, 3, {3, 7, 10, -1}, {11, 17, 21, -4}},
        {ElemFamily::Tri2, 5, 3, {3, 5, 12, -1}, {13, 16, 25, -7}},
        {ElemFamily::Tri3, 5, 3, {3, 8, 12, -1}, {13, 20, 25, -7}},
        {ElemFamily::Tri1, 10, 4, {3, 6, 15, -1}, {24, 28, 38, -37}},
        // The scalar starts clamp an edge A without inside functions; the vector ones do not.
        {ElemFamily::Tri1, 3, 1, {3, 3, 5, -1}, {7, 8, 11, -2}},
        {ElemFamily::Tri, 3, 7, {3, 5, 7, -1}, {9, 12, 15, -2}},  // Tri ignores m
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.f, c.p, c.m));
        EXPECT_EQ(IdCounters::scalar(c.f, c.p, c.m), c.scalar);
        EXPECT_EQ(IdCounters::vector(c.f, c.p, c.m), c.vector);
    }
    const int ni[] = {0, 4, 11, 21, 34, 50, 69, 91, 116};
    for (int p = 2; p <= 10; ++p) EXPECT_EQ(kv::local_dofs(p, p).ni, ni[p - 2]) << "p " << p;
    EXPECT_EQ(kv::local_dofs(4, 3).ne, 22);
    EXPECT_EQ(kv::local_dofs(2, 2).ne, 12);
}

// Whole id sequences of both streams in stream order, hand-derived from the leaf order and the
// counter tables.
TEST(BasisMaps, IdSequences) {
    struct Case {
        ElemFamily f;
        int p, m;
        std::vector<int> scalar, curl;
    } cases[] = {
        {ElemFamily::Tri, 2, 2, {0, 3, 1, 4, 5, 2}, {6, 8, 7, 10, 9, 11}},
        {ElemFamily::Tri1, 2, 3, {0, 3, 4, 1, 5, 6, 2}, {7, 10, 8, 9, 12, 11, 13}},
        {ElemFamily::Tri, 3, 3, {0, 3, 4, 1, 5, -1, 7, 6, 8, 2},
         {9, 12, 10, -2, 11, 15, 13, -3, 16, -4, 14, 17}},
        {ElemFamily::Tri1, 3, 2, {0, 3, 1, 4, -1, 6, 5, 7, 2},
         {-2, 8, 10, 9, 13, 11, -3, 14, -4, 12, 15}},
        {ElemFamily::Tri2, 3, 2, {0, 3, 1, 4, -1, 7, 5, 6, 2},
         {-2, 8, 10, 9, 15, 11, -3, 14, -4, 12, 13}},
        {ElemFamily::Tri3, 3, 2, {0, 3, 1, 5, -1, 7, 4, 6, 2},
         {-2, 8, 12, 9, 15, 11, -3, 14, -4, 10, 13}},
        {ElemFamily::Tri2, 3, 4, {0, 3, 4, 5, 1, 6, -1, 9, 7, 8, 2},
         {-2, 10, 14, 11, 12, 13, 19, 15, -3, 18, -4, 16, 17}},
        {ElemFamily::Tri1, 3, 3, {0, 3, 4, 1, 5, -1, 7, 6, 8, 2},
         {-2, 9, 12, 10, 11, 15, 13, -3, 16, -4, 14, 17}},
        {ElemFamily::Tri, 5, 5,
         {0, 3, 4, 5, 6, 1, 7, -1, -2, -3, 11, 8, -4, -5, 12, 9, -6, 13, 10, 14, 2}, {}},
    };
    const ElemMap em = ElemMap::of(kSkewed);
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.f, c.p, c.m));
        EXPECT_EQ(ids_of(scalar_stream(c.f, c.p, c.m, em)), c.scalar);
        if (!c.curl.empty()) {
            EXPECT_EQ(ids_of(curl_stream(c.f, c.p, c.m, em)), c.curl);
        }
        // The sample bases hand out the same ids in the same order.
        const RulePts r = rule_pts(c.p);
        EXPECT_EQ(ids_of(sample_scalar(c.f, c.p, c.m, r.s, r.t)), c.scalar);
        if (!c.curl.empty()) {
            EXPECT_EQ(ids_of(sample_curl(c.f, c.p, c.m, r.s, r.t, em)), c.curl);
        }
    }
}

// Arrival order per edge: up-counting edges number from the edge's first vertex, down-counting
// ones (B in Tri3, C in Tri2 and Tri3) from its top id. Counters after a full pass.
TEST(BasisMaps, EdgeIdDirectionsAndFinalCounters) {
    struct Range {
        int lo, hi;
    };
    auto pick = [](const std::vector<int>& ids, Range r) {
        std::vector<int> out;
        for (int id : ids)
            if (id >= r.lo && id <= r.hi) out.push_back(id);
        return out;
    };
    const ElemMap em = ElemMap::of(kSkewedCcw);
    // Scalar, p = 5, m = 3: edge A 3..4, B 5..8, C 9..12, interior −1..−6 in arrival order.
    struct Scalar {
        ElemFamily f;
        std::vector<int> b, c;
        IdCounters end;
    } scalars[] = {
        {ElemFamily::Tri1, {5, 6, 7, 8}, {9, 10, 11, 12}, {5, 9, 13, -7}},
        {ElemFamily::Tri2, {5, 6, 7, 8}, {12, 11, 10, 9}, {5, 9, 8, -7}},
        {ElemFamily::Tri3, {8, 7, 6, 5}, {12, 11, 10, 9}, {5, 4, 8, -7}},
    };
    for (const Scalar& c : scalars) {
        SCOPED_TRACE(label(c.f, 5, 3));
        with_family(c.f, [&]<ElemFamily F>() {
            auto it = ScalarBasisIter<42, F>::make(5, 3, em);
            kv::BasisItem<42> rec{};
            const auto ids = ids_of(drain(it, rec));
            EXPECT_EQ(ids.size(), 19u);
            EXPECT_EQ(pick(ids, {3, 4}), (std::vector<int>{3, 4}));
            EXPECT_EQ(pick(ids, {5, 8}), c.b);
            EXPECT_EQ(pick(ids, {9, 12}), c.c);
            EXPECT_EQ(pick(ids, {-6, -1}), (std::vector<int>{-1, -2, -3, -4, -5, -6}));
            EXPECT_EQ(it.ids, c.end);
        });
    }
    // Curl, p = 4, m = 3 (28 points): edge A 11..13, B 14..17, C 18..21, interior −4..−11.
    struct Curl {
        ElemFamily f;
        std::vector<int> b, c;
    } curls[] = {
        {ElemFamily::Tri1, {14, 15, 16, 17}, {18, 19, 20, 21}},
        {ElemFamily::Tri2, {14, 15, 16, 17}, {21, 20, 19, 18}},
        {ElemFamily::Tri3, {17, 16, 15, 14}, {21, 20, 19, 18}},
    };
    for (const Curl& c : curls) {
        SCOPED_TRACE(label(c.f, 4, 3));
        const auto ids = ids_of(curl_stream(c.f, 4, 3, em));
        EXPECT_EQ(ids.size(), 19u);
        EXPECT_EQ(pick(ids, {11, 13}), (std::vector<int>{11, 12, 13}));
        EXPECT_EQ(pick(ids, {14, 17}), c.b);
        EXPECT_EQ(pick(ids, {18, 21}), c.c);
        EXPECT_EQ(pick(ids, {-11, -4}), (std::vector<int>{-4, -5, -6, -7, -8, -9, -10, -11}));
    }
}

// Both streams of a cell together hand out exactly 0 … ne − 1 and −1 … −ni, each once, at the
// rule points and through the sample bases; every family, power and second power (m = 12 too:
// nothing limits m from above).
TEST(BasisMaps, IdCoverage) {
    const ElemMap em = ElemMap::of(kSkewed);
    for (ElemFamily f : kAll)
        for (int p = 2; p <= 10; ++p) {
            const RulePts r = rule_pts(p);
            std::vector<int> ms = {p};
            if (f != ElemFamily::Tri) ms = {2, 3, 4, 5, 6, 7, 8, 9, 10, 12};
            for (int m : ms) {
                SCOPED_TRACE(label(f, p, m));
                const auto [ne, ni] = kv::local_dofs(p, m);
                std::vector<int> want;
                for (int id = -ni; id < ne; ++id) want.push_back(id);
                auto fixed = ids_of(scalar_stream(f, p, m, em));
                const auto fc = ids_of(curl_stream(f, p, m, em));
                fixed.insert(fixed.end(), fc.begin(), fc.end());
                auto sample = ids_of(sample_scalar(f, p, m, r.s, r.t));
                const auto sc = ids_of(sample_curl(f, p, m, r.s, r.t, em));
                sample.insert(sample.end(), sc.begin(), sc.end());
                std::sort(fixed.begin(), fixed.end());
                std::sort(sample.begin(), sample.end());
                EXPECT_EQ(fixed, want);
                EXPECT_EQ(sample, want);
            }
        }
}

// ---------------------------------------------------------------------------------------------
// Scalar maps

// Over a pass the values sum to 1 and the gradients to 0; with the Bernstein coefficients of a
// linear function f (column k of degree n_k, inner index j: (k/p)·f2 + (1 − k/p)·((1 − j/n_k)·f0
// + (j/n_k)·f1), column 0 at degree m) the pass reproduces f = x and f = y with gradients (1, 0)
// and (0, 1) on a skewed cell of either orientation.
TEST(ScalarBasis, PartitionOfUnityAndLinearReproduction) {
    for (const Coords& cell : {kSkewed, kSkewedCcw}) {
        const ElemMap em = ElemMap::of(cell);
        for (ElemFamily f : kAll)
            for (int p = 2; p <= 10; ++p)
                for (int m : {2, p, 10}) {
                    if (f == ElemFamily::Tri && m != p) continue;
                    SCOPED_TRACE(label(f, p, m));
                    const auto items = scalar_stream(f, p, m, em);
                    const std::size_t n = items.front().a.size();
                    std::vector<double> sum(n, 0.0), sdx(n, 0.0), sdy(n, 0.0);
                    std::vector<double> ux(n, 0.0), uxdx(n, 0.0), uxdy(n, 0.0);
                    std::vector<double> uy(n, 0.0), uydx(n, 0.0), uydy(n, 0.0);
                    int k = 0, j = 0;
                    for (const Item& it : items) {
                        const int nk = k == 0 ? m : p - k;
                        const double wk = double(k) / p;
                        const double wj = nk == 0 ? 0.0 : double(j) / nk;
                        const double cx = wk * cell[4] + (1 - wk) * ((1 - wj) * cell[0] + wj * cell[2]);
                        const double cy = wk * cell[5] + (1 - wk) * ((1 - wj) * cell[1] + wj * cell[3]);
                        for (std::size_t i = 0; i < n; ++i) {
                            sum[i] += it.a[i], sdx[i] += it.b[i], sdy[i] += it.c[i];
                            ux[i] += cx * it.a[i], uxdx[i] += cx * it.b[i], uxdy[i] += cx * it.c[i];
                            uy[i] += cy * it.a[i], uydx[i] += cy * it.b[i], uydy[i] += cy * it.c[i];
                        }
                        if (++j > nk) j = 0, ++k;
                    }
                    ASSERT_EQ(k, p + 1) << "items do not fill the columns";
                    const auto [px, py] = with_rule(p, [&]<int N>() {
                        std::array<double, N> x, y;
                        kv::map_rule_points<N>(cell, x, y);
                        return std::pair{vec(x), vec(y)};
                    });
                    for (std::size_t i = 0; i < n; ++i) {
                        ASSERT_NEAR(sum[i], 1.0, 1e-13) << "point " << i;
                        ASSERT_NEAR(sdx[i], 0.0, 1e-11) << "point " << i;
                        ASSERT_NEAR(sdy[i], 0.0, 1e-11) << "point " << i;
                        ASSERT_NEAR(ux[i], px[i], 1e-13) << "point " << i;
                        ASSERT_NEAR(uy[i], py[i], 1e-13) << "point " << i;
                        ASSERT_NEAR(uxdx[i], 1.0, 1e-11) << "point " << i;
                        ASSERT_NEAR(uxdy[i], 0.0, 1e-11) << "point " << i;
                        ASSERT_NEAR(uydx[i], 0.0, 1e-11) << "point " << i;
                        ASSERT_NEAR(uydy[i], 1.0, 1e-11) << "point " << i;
                    }
                }
    }
}

// ---------------------------------------------------------------------------------------------
// Curl maps

// The covariant map keeps tangential components: physical (comp1, comp2) dotted with the edge
// vectors ∂x/∂ξ = P2 − P0 and ∂x/∂η = P1 − P0 gives back the reference components, and det' times
// the physical curl the reference curl. The scalar gradients obey the same chain rule. References
// are the reference-frame streams (identity block, curl scale 1).
TEST(BasisMaps, ChainRuleOnSkewedCells) {
    const ElemMap ref = ElemMap::of(kIdentity);
    for (const Coords& cell : {kSkewed, kSkewedCcw, kSwapped}) {
        const ElemMap em = ElemMap::of(cell);
        const double dx1 = cell[2] - cell[0], dy1 = cell[3] - cell[1];
        const double dx2 = cell[4] - cell[0], dy2 = cell[5] - cell[1];
        for (ElemFamily f : kAll)
            for (int p : {2, 4, 7, 10}) {
                const int m = f == ElemFamily::Tri ? p : 3;
                SCOPED_TRACE(label(f, p, m));
                for (bool curl : {false, true}) {
                    const auto got = curl ? curl_stream(f, p, m, em) : scalar_stream(f, p, m, em);
                    const auto want = curl ? curl_stream(f, p, m, ref) : scalar_stream(f, p, m, ref);
                    ASSERT_EQ(got.size(), want.size());
                    for (std::size_t k = 0; k < got.size(); ++k) {
                        const Item &g = got[k], &w = want[k];
                        ASSERT_EQ(g.id, w.id);
                        if (!curl) {
                            ASSERT_EQ(g.a, w.a) << "values changed by the map";
                        }
                        const auto& gx = curl ? g.a : g.b;  // physical pair
                        const auto& gy = curl ? g.b : g.c;
                        const auto& rx = curl ? w.a : w.b;  // reference pair
                        const auto& ry = curl ? w.b : w.c;
                        for (std::size_t i = 0; i < gx.size(); ++i) {
                            const double tol = 1e-12 * (1.0 + std::fabs(rx[i]) + std::fabs(ry[i]));
                            ASSERT_NEAR(gx[i] * dx2 + gy[i] * dy2, rx[i], tol) << "item " << k;
                            ASSERT_NEAR(gx[i] * dx1 + gy[i] * dy1, ry[i], tol) << "item " << k;
                            if (curl) {
                                ASSERT_NEAR(g.c[i] * em.det, w.c[i], tol) << "item " << k;
                            }
                        }
                    }
                }
            }
    }
}

// The plain family at p = 2 on the identity cell, in closed form: with λ0 = 1 − ξ − η, λ1 = η,
// λ2 = ξ the modes are (0, λ0) curl −1, (λ0, 0) curl 1, (λ1, λ1) curl −1, (λ1, 0) curl −1,
// (λ2, λ2) curl 1, (0, −λ2) curl −1. On the swapped cell (block (0, 1, 1, 0), curl scale −1) the
// components trade places and the curls change sign.
TEST(CurlBasis, PlainLowestDegreeClosedForm) {
    struct Row {
        int id, lam;
        double c1, c2, curl;
    } rows[] = {{6, 0, 0, 1, -1}, {8, 0, 1, 0, 1},  {7, 1, 1, 1, -1},
                {10, 1, 1, 0, -1}, {9, 2, 1, 1, 1}, {11, 2, 0, -1, -1}};
    const auto& r = kv::quad_rule<12>();
    for (const Coords& cell : {kIdentity, kSwapped}) {
        const bool swap = cell == kSwapped;
        const auto items = curl_items<12, ElemFamily::Tri>(2, 2, ElemMap::of(cell));
        ASSERT_EQ(items.size(), 6u);
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(items[k].id, rows[k].id);
            for (int i = 0; i < 12; ++i) {
                const double xi = r.s[i], eta = r.t[i] * (1 - r.s[i]);
                const double lam[3] = {1 - xi - eta, eta, xi};
                const double c1 = rows[k].c1 * lam[rows[k].lam], c2 = rows[k].c2 * lam[rows[k].lam];
                EXPECT_NEAR(items[k].a[i], swap ? c2 : c1, 1e-15) << "mode " << k;
                EXPECT_NEAR(items[k].b[i], swap ? c1 : c2, 1e-15) << "mode " << k;
                EXPECT_NEAR(items[k].c[i], swap ? -rows[k].curl : rows[k].curl, 1e-14) << "mode " << k;
            }
        }
    }
}

// With m = p the family Tri1 spans the plain family's modes: every external id carries the same
// mode bit for bit, and the interior modes agree as a set (the orders differ: Tri1 emits the
// interior modes of edge-A functions first). The class-5 modes use V·0.5 exactly in both.
TEST(CurlBasis, PlainFamilyMatchesTri1AtEqualPowers) {
    const ElemMap em = ElemMap::of(kSkewed);
    for (int p = 2; p <= 10; ++p) {
        SCOPED_TRACE("p " + std::to_string(p));
        auto plain = curl_stream(ElemFamily::Tri, p, p, em);
        auto tri1 = curl_stream(ElemFamily::Tri1, p, p, em);
        ASSERT_EQ(plain.size(), std::size_t(p * (p + 1)));
        ASSERT_EQ(tri1.size(), plain.size());
        std::map<int, const Item*> by_id;
        std::vector<std::vector<double>> inner_plain, inner_tri1;
        for (const Item& it : tri1) {
            if (it.id >= 0) by_id[it.id] = &it;
            else inner_tri1.push_back(it.a), inner_tri1.back().insert(inner_tri1.back().end(), it.b.begin(), it.b.end());
        }
        for (const Item& it : plain) {
            if (it.id < 0) {
                inner_plain.push_back(it.a);
                inner_plain.back().insert(inner_plain.back().end(), it.b.begin(), it.b.end());
                continue;
            }
            ASSERT_TRUE(by_id.count(it.id)) << "id " << it.id;
            EXPECT_EQ(it.a, by_id[it.id]->a) << "id " << it.id;
            EXPECT_EQ(it.b, by_id[it.id]->b) << "id " << it.id;
            EXPECT_EQ(it.c, by_id[it.id]->c) << "id " << it.id;
        }
        std::sort(inner_plain.begin(), inner_plain.end());
        std::sort(inner_tri1.begin(), inner_tri1.end());
        EXPECT_EQ(inner_plain, inner_tri1);
    }
}

// The seventh call on a p = 2 plain stream reports the end; the counters stay at (8, 10, 12, −1)
// and later calls do not give the held item's second mode again.
TEST(CurlBasis, PlainStreamStaysEnded) {
    const ElemMap em = ElemMap::of(kSkewed);
    auto it = CurlBasisIter<12, ElemFamily::Tri>::make(2, 2, em);
    CurlBasisItem<12> rec{};
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(it.next(rec));
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(it.next(rec)) << "call " << 7 + k;
    EXPECT_EQ(it.ids, (IdCounters{8, 10, 12, -1}));
}

TEST(CurlBasis, TransitionSecondPowerBelowTwoIsRefused) {
    const ElemMap em = ElemMap::of(kSkewed);
    const RulePts r = rule_pts(3);
    expect_fatal([&] { (void)CurlBasisIter<16, ElemFamily::Tri2>::make(3, 1, em); },
                 "undefined element power!");
    expect_fatal([&] { (void)kv::SampleCurlBasis<ElemFamily::Tri3>::make(3, 0, r.s, r.t, em); },
                 "undefined element power!");
}

// ---------------------------------------------------------------------------------------------
// Data fields at rule points

// Arena [x, y, ...extra] built by `extra`.
template <class Fn>
kv::Arena field(Fn extra) {
    kv::Arena a;
    a.new_var();
    a.new_var();
    extra(a);
    return a;
}

TEST(RuleFields, PlacedPointsAndEvaluatedSlots) {
    const auto& r16 = kv::quad_rule<16>();
    // On the reference cell P0 = (0, 0), P1 = (1, 0), P2 = (0, 1) the field x is c1 and y is c2
    // exactly; a constant keeps its value at every point; a variable never seeded is 0.
    kv::Arena a = field([](kv::Arena& a) {
        a.new_cst(2.5);
        a.new_var();
    });
    kv::eval_exact_field<16>({0, 0, 1, 0, 0, 1}, a);
    EXPECT_EQ(a.rows, 1u);
    EXPECT_EQ(a.cols, 16u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(a.values[0].data[i], r16.c1[i]);
        EXPECT_EQ(a.values[1].data[i], r16.c2[i]);
        EXPECT_EQ(a.values[2].data[i], 2.5);
        EXPECT_EQ(a.values[3].data[i], 0.0);
    }
    // A general cell: x_i = (1 − s)(1 − t)·x0 + (1 − s)·t·x1 + s·x2, and the sample placement at
    // the rule's own (s, t) gives the same points bit for bit.
    std::array<double, 78> x, y;
    kv::map_rule_points<78>(kSkewed, x, y);
    const auto& r78 = kv::quad_rule<78>();
    const auto pts = kv::map_sample_points(kSkewed, r78.s, r78.t);
    for (int i = 0; i < 78; ++i) {
        const double s = r78.s[i], t = r78.t[i];
        EXPECT_NEAR(x[i], (1 - s) * (1 - t) * kSkewed[0] + (1 - s) * t * kSkewed[2] + s * kSkewed[4], 1e-15);
        EXPECT_NEAR(y[i], (1 - s) * (1 - t) * kSkewed[1] + (1 - s) * t * kSkewed[3] + s * kSkewed[5], 1e-15);
        EXPECT_EQ(pts.x.data[i], x[i]);
        EXPECT_EQ(pts.y.data[i], y[i]);
    }
}

TEST(RuleFields, ChangingPointCountsAndGroupOrder) {
    // f = x·y + sin(x): evaluated on a 16-point cell, a 66-point cell and the first cell again.
    auto build = [](kv::Arena& a) {
        const auto xy = a.mul(0, 1);
        a.add(xy, a.sin(0));
    };
    kv::Arena a = field(build);
    kv::eval_exact_field<16>(kSkewed, a);
    const std::vector<double> first = a.values.back().data;
    kv::eval_exact_field<66>(kSkewedCcw, a);
    EXPECT_EQ(a.values.back().data.size(), 66u);
    kv::eval_exact_field<16>(kSkewed, a);
    EXPECT_EQ(a.values.back().data, first);
    // The moment field is evaluated at the force field's points: the same expression, the same
    // values.
    kv::Arena force = field(build), moment = field(build);
    kv::eval_group_fields<16>(kSkewed, force, moment);
    EXPECT_EQ(force.values.back().data, first);
    EXPECT_EQ(moment.values.back().data, first);
    // Fewer than two nodes: the second seeding fails with the arena's index error.
    kv::Arena one;
    one.new_var();
    kv::Arena ok = field(build);
    expect_fatal([&] { kv::eval_group_fields<16>(kSkewed, ok, one); },
                 "index out of bounds: the len is 1 but the index is 1");
}

// ---------------------------------------------------------------------------------------------
// Sample bases

// At the rule's own points the sample bases give the rule-point maps' functions bit for bit, in
// the same order with the same ids.
TEST(SampleBases, AgreeWithRuleMapsAtRulePoints) {
    for (const Coords& cell : {kSkewed, kSkewedCcw}) {
        const ElemMap em = ElemMap::of(cell);
        for (ElemFamily f : kAll)
            for (int p = 2; p <= 10; ++p)
                for (int m : {2, p, 10}) {
                    if (f == ElemFamily::Tri && m != p) continue;
                    SCOPED_TRACE(label(f, p, m));
                    const RulePts r = rule_pts(p);
                    const auto fs = scalar_stream(f, p, m, em);
                    const auto ss = sample_scalar(f, p, m, r.s, r.t);
                    ASSERT_EQ(ss.size(), fs.size());
                    for (std::size_t k = 0; k < fs.size(); ++k) {
                        ASSERT_EQ(ss[k].id, fs[k].id);
                        ASSERT_EQ(ss[k].a, fs[k].a) << "id " << fs[k].id;
                    }
                    const auto fc = curl_stream(f, p, m, em);
                    const auto sc = sample_curl(f, p, m, r.s, r.t, em);
                    ASSERT_EQ(sc.size(), fc.size());
                    for (std::size_t k = 0; k < fc.size(); ++k) {
                        ASSERT_EQ(sc[k].id, fc[k].id);
                        ASSERT_EQ(sc[k].a, fc[k].a) << "id " << fc[k].id;
                        ASSERT_EQ(sc[k].b, fc[k].b) << "id " << fc[k].id;
                    }
                }
    }
}

TEST(SampleBases, WorkedNumbers) {
    // Tri, p = 2 at (s, t) = (0.5, 0.5): λ0 = λ1 = 1/4, λ2 = 1/2.
    const std::vector<double> s{0.5}, t{0.5};
    const auto sc = sample_scalar(ElemFamily::Tri, 2, 2, s, t);
    const std::vector<std::pair<int, double>> want = {{0, 1.0 / 16}, {3, 1.0 / 8}, {1, 1.0 / 16},
                                                      {4, 1.0 / 4},  {5, 1.0 / 4}, {2, 1.0 / 4}};
    ASSERT_EQ(sc.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(sc[k].id, want[k].first);
        EXPECT_EQ(sc[k].a, std::vector<double>{want[k].second});
    }
    // Tri, p = 2 curl on the identity cell at three points: V0 = (1 − s)(1 − t), V1 = (1 − s)t,
    // V2 = s.
    const std::vector<double> s3{0.1, 0.4, 0.7}, t3{0.3, 0.5, 0.9};
    const ElemMap em = ElemMap::of(kIdentity);
    const auto cc = sample_curl(ElemFamily::Tri, 2, 2, s3, t3, em);
    struct Row {
        int id, lam;
        double c1, c2;
    } rows[] = {{6, 0, 0, 1}, {8, 0, 1, 0}, {7, 1, 1, 1}, {10, 1, 1, 0}, {9, 2, 1, 1}, {11, 2, 0, -1}};
    ASSERT_EQ(cc.size(), 6u);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(cc[k].id, rows[k].id);
        for (int i = 0; i < 3; ++i) {
            const double lam[3] = {(1 - s3[i]) * (1 - t3[i]), (1 - s3[i]) * t3[i], s3[i]};
            EXPECT_NEAR(cc[k].a[i], rows[k].c1 * lam[rows[k].lam], 1e-15) << "mode " << k;
            EXPECT_NEAR(cc[k].b[i], rows[k].c2 * lam[rows[k].lam], 1e-15) << "mode " << k;
        }
    }
    // The points on the identity cell are 1 − (1 − s) and (1 − s)·(1 − (1 − t)).
    const auto pts = kv::map_sample_points(kIdentity, s3, t3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pts.x.data[i], 1 - (1 - s3[i]));
        EXPECT_EQ(pts.y.data[i], (1 - s3[i]) * (1 - (1 - t3[i])));
    }
}

TEST(SampleBases, EmptyPointListsAndRefusals) {
    const std::vector<double> none;
    const ElemMap em = ElemMap::of(kSkewed);
    for (ElemFamily f : kAll) {
        const int m = f == ElemFamily::Tri ? 3 : 4;
        SCOPED_TRACE(label(f, 3, m));
        const auto ss = sample_scalar(f, 3, m, none, none);
        const auto sc = sample_curl(f, 3, m, none, none, em);
        EXPECT_EQ(ss.size(), std::size_t(m + 7));  // m + 1 + p(p + 1)/2
        EXPECT_EQ(sc.size(), std::size_t(m + 9));  // m + p²
        for (const Item& it : ss) EXPECT_TRUE(it.a.empty());
        for (const Item& it : sc) EXPECT_TRUE(it.a.empty() && it.b.empty());
    }
    const auto pts = kv::map_sample_points(kSkewed, none, none);
    EXPECT_EQ(pts.x.cols, 0u);
    const std::vector<double> two{0.1, 0.2}, one{0.3};
    expect_fatal([&] { (void)kv::SampleBasis<ElemFamily::Tri1>::make(3, 2, two, one); }, "wrong length!");
    expect_fatal([&] { (void)kv::SampleCurlBasis<ElemFamily::Tri>::make(3, 3, one, two, em); },
                 "wrong length!");
    expect_fatal([&] { (void)kv::map_sample_points(kSkewed, two, one); },
                 "index out of bounds: the len is 1 but the index is 1");
}

}  // namespace
