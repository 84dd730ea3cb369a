// Element assembly: the element blocks and loads of the reference cell against hand-derived
// tables, the tabulated kernel against the literal row-stream/column-stream algorithm (bit for
// bit), static condensation against a full solve, the scatter under concurrency, and the checks
// that leave the system untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/assemble.hpp"
#include "api/nexus.hpp"
#include "elems/basis.hpp"
#include "elems/cellcheck.hpp"
#include "elems/err_energy_basis.hpp"
#include "elems/kernel.hpp"
#include "elems/tri.hpp"
#include "test_util.hpp"

using testutil::map_of;
using testutil::fatal_message;
using testutil::gauss_solve;
using testutil::same_bits;

using namespace kv;

namespace {

using Consts = std::array<double, 3>;
using Coords = std::array<double, 6>;

// A cell at an edge of what the pivots and the map accept, named for the trace: its corners and
// constants.
struct EdgeCell {
    const char* name;
    Coords xy;
    Consts c;
};

// The reference cell (0, 0), (0, 1), (1, 0): the element map is the identity, det' = 1.
constexpr Coords kRef{0, 0, 0, 1, 1, 0};
// The same triangle listed counter-clockwise: det' = −1, x and y swap roles.
constexpr Coords kMirror{0, 0, 1, 0, 0, 1};
// A skewed cell for the bitwise and condensation checks.
constexpr Coords kSkew{0.3, -0.2, 0.1, 1.3, 1.7, 0.4};

Elem make_cell(ElemFamily f, int p, int q, const Coords& xy) {
    Elem c;
    c.tag = 9 * static_cast<std::uint64_t>(f) + static_cast<std::uint64_t>(p - 2);
    c.coords = xy;
    c.q = static_cast<std::uint32_t>(f == ElemFamily::Tri ? p : q);
    return c;
}

// A field in a fresh arena with x = node 0 and y = node 1; `build` appends nodes and returns the
// output list.
template <class F>
FieldExpr field(F build) {
    FieldExpr f;
    f.arena.new_var();
    f.arena.new_var();
    f.nodes = build(f.arena);
    f.cols = f.nodes.size();
    return f;
}

FieldExpr constant(std::vector<double> vals) {
    return field([&](Arena& a) {
        std::vector<std::uint64_t> n;
        for (double v : vals) n.push_back(a.new_cst(v));
        return n;
    });
}

// Force sin(x) + y·y and moment (x·y, x − 2y): smooth, non-polynomial data for the exact checks.
FieldExpr smooth_force() {
    return field([](Arena& a) { return std::vector<std::uint64_t>{a.add(a.sin(0), a.mul(1, 1))}; });
}
FieldExpr smooth_moment() {
    return field([](Arena& a) {
        const auto xy = a.mul(0, 1);
        const auto d = a.sub(0, a.mul_f64(1, 2.0));
        return std::vector<std::uint64_t>{xy, d};
    });
}

struct System {
    ElemMatrices m;
    ElemVectors v;
};

System run_system(const Elem& cell, ElemRows rows, const Consts& c, const FieldExpr& f, const FieldExpr& mom) {
    System s;
    GroupMap force = map_of(f), moment = map_of(mom);
    KernelScratch sc;
    elem_system(cell, rows, s.m, s.v, c, force, moment, sc);
    return s;
}

// ---- the literal algorithm: one row stream per pass, fresh column streams for every row item.

double lanes_dot(const double* a, const double* b, int n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int k = 0; k < n; ++k) {
        double& s = k % 4 == 0 ? s0 : (k % 4 == 1 ? s1 : (k % 4 == 2 ? s2 : s3));
        s = std::fma(a[k], b[k], s);
    }
    return ((s0 + s1) + s2) + s3;
}

template <ElemFamily F, int P>
System literal_system(const Elem& cell, const Consts& c, FieldExpr f, FieldExpr mom) {
    constexpr int N = static_cast<int>(quad_points(P));
    const int m = static_cast<int>(cell.q);
    const ElemMap em = ElemMap::of(cell.coords);
    eval_group_fields<N>(cell.coords, f.arena, mom.arena);
    const double* fv = f.output(0).data.data();
    const LocalDofs d = local_dofs(P, m);
    System s;
    s.m.a = Dym(d.ne, d.ne);
    s.m.b = Dym(d.ne, d.ni);
    s.m.c = Dym(d.ni, d.ne);
    s.m.d = Dym(d.ni, d.ni);
    s.v.fe = Dym(d.ne, 1);
    s.v.fi = Dym(d.ni, 1);
    auto at = [&](int r, int col) -> double& {
        if (r >= 0) return col >= 0 ? s.m.a(r, col) : s.m.b(r, ~col);
        return col >= 0 ? s.m.c(~r, col) : s.m.d(~r, ~col);
    };
    auto load = [&](int r) -> double& { return r >= 0 ? s.v.fe(r, 0) : s.v.fi(~r, 0); };
    const auto& w = quad_rule<static_cast<std::size_t>(N)>().w;
    const double ad = em.abs_det, c0ad = c[0] * ad;

    auto rows = ScalarBasisIter<N, F>::make(P, m, em);
    BasisItem<N> ri;
    while (rows.next(ri)) {
        std::array<double, N> wdx, wdy, wv;
        for (int k = 0; k < N; ++k) {
            wdx[k] = w[k] * ri.dx[k];
            wdy[k] = w[k] * ri.dy[k];
            wv[k] = w[k] * ri.values[k];
        }
        load(ri.id) += lanes_dot(wv.data(), fv, N) * ad;
        auto sc = ScalarBasisIter<N, F>::make(P, m, em);
        BasisItem<N> cj;
        while (sc.next(cj)) at(ri.id, cj.id) += c0ad * (lanes_dot(wdx.data(), cj.dx.data(), N) + lanes_dot(wdy.data(), cj.dy.data(), N));
        auto vc = CurlBasisIter<N, F>::make(P, m, em);
        CurlBasisItem<N> vj;
        while (vc.next(vj))
            at(ri.id, vj.id) -= ((0.0 + lanes_dot(wdx.data(), vj.comp1.data(), N)) + lanes_dot(wdy.data(), vj.comp2.data(), N)) * c0ad;
    }
    auto vrows = CurlBasisIter<N, F>::make(P, m, em);
    CurlBasisItem<N> vi;
    while (vrows.next(vi)) {
        std::array<double, N> w1, w2, wc;
        for (int k = 0; k < N; ++k) {
            w1[k] = w[k] * vi.comp1[k];
            w2[k] = w[k] * vi.comp2[k];
            wc[k] = w[k] * vi.curl[k];
        }
        double t = 0.0;
        if (mom.nodes.size() >= 1) t = t + lanes_dot(w1.data(), mom.output(0).data.data(), N);
        if (mom.nodes.size() >= 2) t = t + lanes_dot(w2.data(), mom.output(1).data.data(), N);
        load(vi.id) += t * ad;
        auto sc = ScalarBasisIter<N, F>::make(P, m, em);
        BasisItem<N> cj;
        while (sc.next(cj))
            at(vi.id, cj.id) -= ((0.0 + lanes_dot(w1.data(), cj.dx.data(), N)) + lanes_dot(w2.data(), cj.dy.data(), N)) * c0ad;
        auto vc = CurlBasisIter<N, F>::make(P, m, em);
        CurlBasisItem<N> vj;
        while (vc.next(vj)) {
            const double sc1 = (0.0 + lanes_dot(w1.data(), vj.comp1.data(), N)) + lanes_dot(w2.data(), vj.comp2.data(), N);
            const double scu = lanes_dot(wc.data(), vj.curl.data(), N);
            at(vi.id, vj.id) += ((c[1] * sc1) + (c[2] * scu)) * ad;
        }
    }
    return s;
}

void expect_block(const Dym& m, std::size_t r0, std::size_t c0, const std::vector<std::vector<double>>& want,
                  const char* what) {
    for (std::size_t i = 0; i < want.size(); ++i)
        for (std::size_t j = 0; j < want[i].size(); ++j)
            EXPECT_NEAR(m(r0 + i, c0 + j), want[i][j], 1e-14) << what << " (" << r0 + i << ", " << c0 + j << ")";
}

std::vector<std::vector<double>> transposed(const std::vector<std::vector<double>>& t) {
    std::vector<std::vector<double>> r(t[0].size(), std::vector<double>(t.size()));
    for (std::size_t i = 0; i < t.size(); ++i)
        for (std::size_t j = 0; j < t[i].size(); ++j) r[j][i] = t[i][j];
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reference cell, power 2. With λ0 = 1 − x − y, λ1 = y, λ2 = x the scalar ids 0..5 are λ0², λ1²,
// λ2², 2λ0λ1, 2λ0λ2, 2λ1λ2 and the curl ids 6..11 are (0, λ0), (λ1, λ1), (λ0, 0), (λ2, λ2),
// (λ1, 0), (0, −λ2), with curls −1, −1, 1, 1, −1, −1. On the cell (area 1/2): ∫λi = 1/6,
// ∫λi² = 1/12, ∫λiλj = 1/24. The mirrored listing gives the same tables (x and y swap, and with
// them the moment's components).

TEST(AssembleKernel, ReferenceCellTablesPowerTwo) {
    const double s = 1.0 / 6, t = 1.0 / 3, u = 1.0 / 12, h = 1.0 / 24, q = 1.0 / 4;
    // c0·∫∇a·∇b.
    const std::vector<std::vector<double>> scalar{
        {2 * t, -s, -s, 0, 0, -t}, {-s, t, 0, -s, -s, s}, {-s, 0, t, -s, -s, s},
        {0, -s, -s, 2 * t, 0, -t}, {0, -s, -s, 0, 2 * t, -t}, {-t, s, s, -t, -t, 2 * t}};
    // −c0·∫∇a·ψ (rows scalar, columns curl).
    const std::vector<std::vector<double>> coupling{
        {s, s, s, s, u, -u}, {-u, -s, 0, -u, 0, u}, {0, -u, -u, -s, -u, 0},
        {-u, q, u, u, s, 0}, {u, u, -u, q, 0, -s}, {-u, -q, -u, -q, -s, s}};
    // ∫ψ·φ.
    const std::vector<std::vector<double>> mass{
        {u, h, 0, h, 0, -h}, {h, s, h, u, u, -h}, {0, h, u, h, h, 0},
        {h, u, h, s, h, -u}, {0, u, h, h, u, 0}, {-h, -h, 0, -u, 0, u}};
    // ∫curl ψ·curl φ = curl_i·curl_j/2.
    const double curl[6] = {-1, -1, 1, 1, -1, -1};
    std::vector<std::vector<double>> curlcurl(6, std::vector<double>(6));
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) curlcurl[i][j] = curl[i] * curl[j] / 2;
    std::vector<std::vector<double>> both(6, std::vector<double>(6));
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) both[i][j] = 2 * mass[i][j] + 3 * curlcurl[i][j];

    struct Case {
        const char* name;
        Coords xy;
        Consts c;
        std::vector<double> moment;
        const std::vector<std::vector<double>>* vv;
    };
    const Case cases[] = {
        {"clockwise, mass only", kRef, {1, 1, 0}, {1, 2}, &mass},
        {"clockwise, curl-curl only", kRef, {1, 0, 1}, {1, 2}, &curlcurl},
        {"clockwise, c1 = 2, c2 = 3", kRef, {1, 2, 3}, {1, 2}, &both},
        {"mirrored, mass only", kMirror, {1, 1, 0}, {2, 1}, &mass},
        {"mirrored, curl-curl only", kMirror, {1, 0, 1}, {2, 1}, &curlcurl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElemMatrices m;
        ElemVectors v;
        GroupMap force = map_of(constant({1.0})), moment = map_of(constant(c.moment));
        KernelScratch sc;
        EXPECT_FALSE(elem_assemble(make_cell(ElemFamily::Tri, 2, 2, c.xy), m, v, c.c, force, moment, sc));
        ASSERT_EQ(m.a.rows, 12u);
        ASSERT_EQ(m.a.cols, 12u);
        EXPECT_TRUE(m.b.data.empty() && m.c.data.empty() && m.d.data.empty() && v.fi.data.empty());
        expect_block(m.a, 0, 0, scalar, "scalar");
        expect_block(m.a, 0, 6, coupling, "scalar x vector");
        expect_block(m.a, 6, 0, transposed(coupling), "vector x scalar");
        expect_block(m.a, 6, 6, *c.vv, "vector x vector");
        // Loads: ∫a = 1/12 for every scalar function; ∫ψ·(1, 2) for the curl functions.
        expect_block(v.fe, 0, 0, {{u}, {u}, {u}, {u}, {u}, {u}, {2 * s}, {3 * s}, {s}, {3 * s}, {s}, {-2 * s}}, "loads");
    }
}

TEST(AssembleKernel, ReferenceCellPowerThreeInteriorRowsAndLoads) {
    // The bubble 27λ0λ1λ2 (id −1): c0·∫|∇b|² = 2/5 and its coupling with the external scalar
    // functions (columns 0..8); constant force 1: every scalar load is 1/((p + 1)(p + 2)) = 1/20.
    const System s = run_system(make_cell(ElemFamily::Tri, 3, 3, kRef), ElemRows::all, {1, 2, 1},
                                constant({1.0}), constant({0.0, 0.0}));
    EXPECT_NEAR(s.m.d(0, 0), 2.0 / 5, 1e-14);
    const double row[9] = {-0.2, -0.1, -0.1, 0, 0.1, 0, 0.1, -0.1, -0.1};
    for (int j = 0; j < 9; ++j) {
        EXPECT_NEAR(s.m.c(0, j), row[j], 1e-14) << "C[0][" << j << "]";
        EXPECT_NEAR(s.m.b(j, 0), row[j], 1e-14) << "B[" << j << "][0]";
    }
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(s.v.fe(j, 0), 1.0 / 20, 1e-14) << j;
    EXPECT_NEAR(s.v.fi(0, 0), 1.0 / 20, 1e-14);
    for (int j = 9; j < 18; ++j) EXPECT_EQ(s.v.fe(j, 0), 0.0) << j;
}

TEST(AssembleKernel, ConstantForceLoadsAtPowerTen) {
    // Each Bernstein function of degree 10 integrates to area/66 = 1/132 on the reference cell.
    const System s = run_system(make_cell(ElemFamily::Tri, 10, 10, kRef), ElemRows::all, {1, 2, 1},
                                constant({1.0}), constant({0.0, 0.0}));
    for (int j = 0; j < 30; ++j) EXPECT_NEAR(s.v.fe(j, 0), 1.0 / 132, 1e-14) << "fe " << j;
    for (int j = 0; j < 36; ++j) EXPECT_NEAR(s.v.fi(j, 0), 1.0 / 132, 1e-14) << "fi " << j;
}

// ---------------------------------------------------------------------------------------------
// The tabulated kernel gives exactly the bits of the literal algorithm, in every family, with
// q above, below and equal to p, for all rows and for the interior rows alone.

namespace {

template <ElemFamily F, int P>
void compare_literal(int q) {
    const Elem cell = make_cell(F, P, q, kSkew);
    const Consts c{0.7, 1.9, 0.4};
    const System want = literal_system<F, P>(cell, c, smooth_force(), smooth_moment());
    const System got = run_system(cell, ElemRows::all, c, smooth_force(), smooth_moment());
    EXPECT_TRUE(same_bits(got.m.a, want.m.a)) << "A";
    EXPECT_TRUE(same_bits(got.m.b, want.m.b)) << "B";
    EXPECT_TRUE(same_bits(got.m.c, want.m.c)) << "C";
    EXPECT_TRUE(same_bits(got.m.d, want.m.d)) << "D";
    EXPECT_TRUE(same_bits(got.v.fe, want.v.fe)) << "fe";
    EXPECT_TRUE(same_bits(got.v.fi, want.v.fi)) << "fi";
    const System in = run_system(cell, ElemRows::interior, c, smooth_force(), smooth_moment());
    EXPECT_TRUE(same_bits(in.m.c, want.m.c)) << "interior C";
    EXPECT_TRUE(same_bits(in.m.d, want.m.d)) << "interior D";
    EXPECT_TRUE(same_bits(in.v.fi, want.v.fi)) << "interior fi";
    EXPECT_TRUE(in.m.a.data.empty() && in.m.b.data.empty() && in.v.fe.data.empty());
}

}  // namespace

TEST(AssembleKernel, TabulatedSumsEqualTheLiteralAlgorithmBitForBit) {
    struct Case {
        const char* name;
        void (*run)(int);
        int q;
    };
    const Case cases[] = {
        {"Tri p2", &compare_literal<ElemFamily::Tri, 2>, 2},
        {"Tri p3", &compare_literal<ElemFamily::Tri, 3>, 3},
        {"Tri p6 (42-point rule)", &compare_literal<ElemFamily::Tri, 6>, 6},
        {"Tri p10", &compare_literal<ElemFamily::Tri, 10>, 10},
        {"Tri1 p2 q10", &compare_literal<ElemFamily::Tri1, 2>, 10},
        {"Tri1 p4 q3", &compare_literal<ElemFamily::Tri1, 4>, 3},
        {"Tri2 p3 q4", &compare_literal<ElemFamily::Tri2, 3>, 4},
        {"Tri2 p8 q2", &compare_literal<ElemFamily::Tri2, 8>, 2},
        {"Tri3 p5 q6", &compare_literal<ElemFamily::Tri3, 5>, 6},
        {"Tri3 p9 q10", &compare_literal<ElemFamily::Tri3, 9>, 10},
        {"Tri1 p7 q7 (q = p)", &compare_literal<ElemFamily::Tri1, 7>, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(c.q);
    }
}

TEST(AssembleKernel, BlocksAreSymmetricAndScalarRowsSumToZero) {
    // Mirror pairs agree up to rounding (A with Aᵀ, B with Cᵀ, D with Dᵀ): an entry routed to the
    // wrong block or position breaks this. The scalar basis sums to one, so the scalar × scalar
    // entries of a scalar row and the vector × scalar entries of a curl row add up to zero.
    struct Case {
        ElemFamily f;
        int p, q;
    };
    const Case cases[] = {{ElemFamily::Tri, 4, 4}, {ElemFamily::Tri2, 5, 3}, {ElemFamily::Tri3, 3, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << int(c.f) << " p " << c.p << " q " << c.q);
        const System s = run_system(make_cell(c.f, c.p, c.q, kSkew), ElemRows::all, {0.7, 1.9, 0.4},
                                    smooth_force(), smooth_moment());
        const std::size_t ne = s.m.a.rows, ni = s.m.d.rows;
        for (std::size_t i = 0; i < ne; ++i) {
            for (std::size_t j = 0; j < ne; ++j) EXPECT_NEAR(s.m.a(i, j), s.m.a(j, i), 1e-12);
            for (std::size_t k = 0; k < ni; ++k) EXPECT_NEAR(s.m.b(i, k), s.m.c(k, i), 1e-12);
        }
        for (std::size_t k = 0; k < ni; ++k)
            for (std::size_t l = 0; l < ni; ++l) EXPECT_NEAR(s.m.d(k, l), s.m.d(l, k), 1e-12);
        // Scalar columns: external ids 0 .. q + 2p − 1, interior 0 .. nb − 1.
        const std::size_t nse = c.q + 2 * c.p, nb = (c.p - 1) * (c.p - 2) / 2;
        auto row_sum = [&](bool ext, std::size_t r) {
            double sum = 0;
            for (std::size_t j = 0; j < nse; ++j) sum += ext ? s.m.a(r, j) : s.m.c(r, j);
            for (std::size_t k = 0; k < nb; ++k) sum += ext ? s.m.b(r, k) : s.m.d(r, k);
            return sum;
        };
        for (std::size_t r = 0; r < ne; ++r) EXPECT_NEAR(row_sum(true, r), 0.0, 1e-11) << "row " << r;
        for (std::size_t r = 0; r < ni; ++r) EXPECT_NEAR(row_sum(false, r), 0.0, 1e-11) << "interior row " << r;
    }
}

TEST(AssembleKernel, ReusedBlocksAcrossVariantsKeepNothingOfTheLastCell) {
    // A power-10 cell, then a power-2 and a transition cell on the same blocks and scratch: the
    // later cells come out bit for bit as on fresh storage.
    const Consts c{0.7, 1.9, 0.4};
    GroupMap force = map_of(smooth_force()), moment = map_of(smooth_moment());
    ElemMatrices m;
    ElemVectors v;
    KernelScratch sc;
    EXPECT_FALSE(elem_assemble(make_cell(ElemFamily::Tri, 10, 10, kSkew), m, v, c, force, moment, sc));
    for (const Elem& cell : {make_cell(ElemFamily::Tri, 2, 2, kRef), make_cell(ElemFamily::Tri3, 4, 9, kSkew)}) {
        EXPECT_FALSE(elem_assemble(cell, m, v, c, force, moment, sc));
        ElemMatrices fm;
        ElemVectors fv;
        GroupMap f2 = map_of(smooth_force()), m2 = map_of(smooth_moment());
        KernelScratch fs;
        EXPECT_FALSE(elem_assemble(cell, fm, fv, c, f2, m2, fs));
        EXPECT_TRUE(same_bits(m.a, fm.a));
        EXPECT_TRUE(same_bits(v.fe, fv.fe));
        EXPECT_TRUE(same_bits(m.d, fm.d));
    }
}

TEST(AssembleKernel, DotTablePathsAgreeBitForBit) {
    // Both paths against `point_dot` over the unpadded points, every tile remainder included.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t n : {12u, 42u, 66u, 96u}) {
        const std::size_t n4 = (n + 3) / 4 * 4;
        const std::size_t nr = 9, nc = 7;
        std::vector<double> a(nr * n4, 0.0), b(nc * n4, 0.0);
        for (std::size_t i = 0; i < nr; ++i)
            for (std::size_t k = 0; k < n; ++k) a[i * n4 + k] = u(gen);
        for (std::size_t j = 0; j < nc; ++j)
            for (std::size_t k = 0; k < n; ++k) b[j * n4 + k] = u(gen);
        for (bool wide : {false, true}) {
            if (wide && !detail::wide_dots()) continue;
            for (std::size_t rr = 1; rr <= nr; ++rr)
                for (std::size_t cc = 1; cc <= nc; ++cc) {
                    std::vector<double> out(rr * cc);
                    detail::dot_table_on(wide, a.data(), rr, b.data(), cc, n4, out.data(), cc);
                    for (std::size_t i = 0; i < rr; ++i)
                        for (std::size_t j = 0; j < cc; ++j) {
                            const double want = lanes_dot(a.data() + i * n4, b.data() + j * n4, int(n));
                            ASSERT_EQ(std::memcmp(&out[i * cc + j], &want, sizeof want), 0)
                                << "n " << n << " wide " << wide << " tile " << rr << "x" << cc;
                        }
                }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Static condensation

TEST(AssembleCondense, CondensedSolveEqualsFullSolve) {
    // With c1 > c0 > 0 the interior block is positive definite. The element system is singular
    // on constants, so the identity is added to the external block (condensation is linear in A).
    for (const auto& [f, p, q] : {std::tuple{ElemFamily::Tri, 3, 3}, std::tuple{ElemFamily::Tri2, 5, 4},
                                  std::tuple{ElemFamily::Tri, 8, 8}}) {
        SCOPED_TRACE(testing::Message() << "p " << p << " q " << q);
        System s = run_system(make_cell(f, p, q, kSkew), ElemRows::all, {1.0, 2.5, 0.5}, smooth_force(),
                              smooth_moment());
        const std::size_t ne = s.m.a.rows, ni = s.m.d.rows, n = ne + ni;
        std::vector<double> full(n * n), rhs(n);
        for (std::size_t i = 0; i < ne; ++i) {
            for (std::size_t j = 0; j < ne; ++j) full[i * n + j] = s.m.a(i, j) + (i == j ? 1.0 : 0.0);
            for (std::size_t k = 0; k < ni; ++k) full[i * n + ne + k] = s.m.b(i, k);
            rhs[i] = s.v.fe(i, 0);
        }
        for (std::size_t k = 0; k < ni; ++k) {
            for (std::size_t j = 0; j < ne; ++j) full[(ne + k) * n + j] = s.m.c(k, j);
            for (std::size_t l = 0; l < ni; ++l) full[(ne + k) * n + ne + l] = s.m.d(k, l);
            rhs[ne + k] = s.v.fi(k, 0);
        }
        const std::vector<double> x = gauss_solve(full, rhs);
        EXPECT_FALSE(condense(s.m, s.v));
        std::vector<double> cond(ne * ne), cr(ne);
        for (std::size_t i = 0; i < ne; ++i) {
            for (std::size_t j = 0; j < ne; ++j) cond[i * ne + j] = s.m.a(i, j) + (i == j ? 1.0 : 0.0);
            cr[i] = s.v.fe(i, 0);
        }
        const std::vector<double> xe = gauss_solve(cond, cr);
        double scale = 0;
        for (std::size_t i = 0; i < ne; ++i) scale = std::max(scale, std::fabs(x[i]));
        ASSERT_GT(scale, 0.0);
        for (std::size_t i = 0; i < ne; ++i) EXPECT_NEAR(xe[i], x[i], 1e-9 * scale) << i;
    }
}

TEST(AssembleCondense, ReadsOnlyTheLowerTriangleOfD) {
    // NaN in D's strict upper triangle changes neither A nor fe, and stays where it was.
    System s = run_system(make_cell(ElemFamily::Tri, 5, 5, kSkew), ElemRows::all, {1.0, 2.5, 0.5},
                          smooth_force(), smooth_moment());
    System t = s;
    for (std::size_t i = 0; i < t.m.d.rows; ++i)
        for (std::size_t j = i + 1; j < t.m.d.cols; ++j) t.m.d(i, j) = std::nan("");
    EXPECT_FALSE(condense(s.m, s.v));
    EXPECT_FALSE(condense(t.m, t.v));
    EXPECT_TRUE(same_bits(s.m.a, t.m.a));
    EXPECT_TRUE(same_bits(s.v.fe, t.v.fe));
    EXPECT_TRUE(std::isnan(t.m.d(0, 1)));
}

TEST(AssembleCondense, PowerTwoIsLeftAsIntegrated) {
    System s = run_system(make_cell(ElemFamily::Tri1, 2, 5, kSkew), ElemRows::all, {1.0, 2.5, 0.5},
                          smooth_force(), smooth_moment());
    EXPECT_EQ(s.m.a.rows, 2u * (5 + 4));
    const System before = s;
    EXPECT_FALSE(condense(s.m, s.v));
    EXPECT_TRUE(same_bits(s.m.a, before.m.a));
    EXPECT_TRUE(same_bits(s.v.fe, before.v.fe));
}

// ---------------------------------------------------------------------------------------------
// Kernel failures

TEST(AssembleKernel, Failures) {
    const Elem cell = make_cell(ElemFamily::Tri, 3, 3, kRef);
    struct Case {
        const char* name;
        FieldExpr force;
        FieldExpr moment;
        std::int32_t force_group, moment_group;
        std::string message;
    };
    FieldExpr one_node;
    one_node.arena.new_var();
    one_node.nodes = {0};
    FieldExpr no_nodes = constant({1.0});
    no_nodes.nodes.clear();
    FieldExpr third_bad = constant({1.0, 2.0});
    third_bad.nodes.push_back(99);  // never read
    FieldExpr second_bad = constant({1.0, 2.0});
    second_bad.nodes[1] = 4;
    const Case cases[] = {
        {"missing force group", constant({1.0}), constant({0, 0}), 7, 0, "undefined group!"},
        {"missing moment group", constant({1.0}), constant({0, 0}), 0, 7, "undefined group!"},
        {"force arena of one node", one_node, constant({0, 0}), 0, 0, "index out of bounds: the len is 1 but the index is 1"},
        {"empty force node list", no_nodes, constant({0, 0}), 0, 0, "index out of bounds: the len is 0 but the index is 0"},
        {"second moment node beyond the arena", constant({1.0}), second_bad, 0, 0,
         "index out of bounds: the len is 4 but the index is 4"},
        {"third moment node is never read", constant({1.0}), third_bad, 0, 0, "no error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupMap force = map_of(c.force), moment = map_of(c.moment);
        ElemMatrices m;
        ElemVectors v;
        KernelScratch sc;
        Elem e = cell;
        e.force_group = c.force_group;
        e.moment_group = c.moment_group;
        m.a = Dym(2, 2, 5.0);  // what a previous cell left
        EXPECT_EQ(fatal_message([&] { EXPECT_FALSE(elem_assemble(e, m, v, {1, 2, 1}, force, moment, sc)); }), c.message);
        if (c.message == "undefined group!") {
            EXPECT_TRUE(same_bits(m.a, Dym(2, 2, 5.0))) << "blocks touched";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Scatter

namespace {

// The system of the given cells' runs over n free dofs, as set_solver lays it out.
SparseSystem system_of(std::size_t n, const std::vector<std::vector<DofRun>>& cells) {
    SparseSystem s;
    s.set_matrix(SprMat::from_cells(n, cells.size(), [&](std::size_t c) { return std::span<const DofRun>(cells[c]); }));
    return s;
}

double value_at(const SprMat& m, std::size_t g, std::uint32_t col) {
    const RowRun& r = m.runs[m.find_run(g, col)];
    return m.vals[r.off + (col - r.col)];
}

}  // namespace

TEST(AssembleScatter, PrescribedColumnsMoveToTheRightHandSide) {
    // Runs (0, 2), (−5, 3), (2, 1): local rows 0, 1, 5 are the free dofs 0, 1, 2; local columns
    // 2, 3, 4 hold the prescribed dofs −5, −6, −7 with values bvals[5], bvals[6], bvals[7].
    const std::vector<DofRun> runs{{0, 2}, {-5, 3}, {2, 1}};
    SparseSystem sys = system_of(3, {runs});
    Dym a(6, 6), fe(6, 1);
    for (std::size_t i = 0; i < 6; ++i) {
        fe(i, 0) = 100.0 * double(i + 1);
        for (std::size_t j = 0; j < 6; ++j) a(i, j) = double(10 * i + j);
    }
    const std::vector<double> bvals{0, 0, 0, 0, 0, 1, 2, 3};
    scatter_cell(sys, bvals, runs, a, fe);
    // rhs[g] = fe[r] − (A[r][2]·1 + A[r][3]·2 + A[r][4]·3).
    EXPECT_EQ(sys.rhs, (std::vector<double>{100 - (2 + 6 + 12), 200 - (12 + 26 + 42), 600 - (52 + 106 + 162)}));
    const std::uint32_t local[3] = {0, 1, 5};
    for (std::size_t g = 0; g < 3; ++g) {
        EXPECT_EQ(value_at(sys.mat, g, 0), a(local[g], 0));
        EXPECT_EQ(value_at(sys.mat, g, 1), a(local[g], 1));
        EXPECT_EQ(value_at(sys.mat, g, 2), a(local[g], 5));
    }
    for (std::size_t g = 0; g <= 3; ++g) EXPECT_GT(sys.mat.row_start[g], 0);
}

TEST(AssembleScatter, EightThreadsAddExactTotals) {
    // Overlapping cells (a strip of shared ids, some prescribed) scattered 200 times each from 8
    // threads at once; integer entries make every sum exact, so the totals must be exactly 1600
    // times one serial scatter, and every row lock must be released.
    std::vector<std::vector<DofRun>> cells;
    for (int c = 0; c < 12; ++c) cells.push_back({{-1 - c % 3, 2}, {2 * c, 6}, {28 + c % 5, 1}});
    const std::size_t n = 33;  // every row is some cell's
    std::vector<double> bvals{0, 1, 2, 3, 4, 5};
    std::vector<Dym> as, fes;
    for (int c = 0; c < 12; ++c) {
        Dym a(9, 9), fe(9, 1);
        for (std::size_t i = 0; i < 9; ++i) {
            fe(i, 0) = double(c + i);
            for (std::size_t j = 0; j < 9; ++j) a(i, j) = double((c * 7 + i * 3 + j) % 11) - 5.0;
        }
        as.push_back(a);
        fes.push_back(fe);
    }
    SparseSystem once = system_of(n, cells);
    for (int c = 0; c < 12; ++c) scatter_cell(once, bvals, cells[c], as[c], fes[c]);

    SparseSystem sys = system_of(n, cells);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int rep = 0; rep < 200; ++rep)
                for (int k = 0; k < 12; ++k) {
                    const int c = (k + t * 5) % 12;
                    scatter_cell(sys, bvals, cells[c], as[c], fes[c]);
                }
        });
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_EQ(sys.mat.vals.size(), once.mat.vals.size());
    for (std::size_t i = 0; i < sys.mat.vals.size(); ++i) EXPECT_EQ(sys.mat.vals[i], 1600.0 * once.mat.vals[i]) << i;
    for (std::size_t g = 0; g < n; ++g) EXPECT_EQ(sys.rhs[g], 1600.0 * once.rhs[g]) << g;
    EXPECT_EQ(sys.mat.row_start, once.mat.row_start);
}

// ---------------------------------------------------------------------------------------------
// Nexus assembly

namespace {

// Two cells of power p sharing the edge (1, 2) of the unit square, vertex 0 constrained.
Nexus square(int p) {
    Nexus nx = Nexus::build({{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                            {{{0, 1}, p}, {{0, 2}, p}, {{1, 2}, p}, {{1, 3}, p}, {{3, 2}, p}},
                            {{{0, 1, 2}, p, p}, {{1, 3, 2}, p, p}});
    nx.set_boundary({0}, {});
    nx.bvals[1] = 2.0;
    nx.set_dofs();
    nx.set_consts({1.0, 2.0, 1.0});
    return nx;
}

bool all_zero(const SparseSystem& s) {
    return std::all_of(s.mat.vals.begin(), s.mat.vals.end(), [](double v) { return v == 0.0; }) &&
           std::all_of(s.rhs.begin(), s.rhs.end(), [](double v) { return v == 0.0; });
}

}  // namespace

TEST(AssembleNexus, AddsEveryCellAndAddsAgainOnASecondCall) {
    Nexus nx = square(3);
    nx.force.insert_or_assign(0, smooth_force());
    nx.set_solver();
    assemble(nx);
    const SparseSystem once = nx.system;
    EXPECT_FALSE(all_zero(once));
    // Nothing is cleared: a second call adds every contribution again.
    assemble(nx);
    auto twice = [](double got, double one) { EXPECT_NEAR(got, 2.0 * one, 1e-12 * std::max(1.0, std::fabs(one))); };
    for (std::size_t i = 0; i < once.mat.vals.size(); ++i) twice(nx.system.mat.vals[i], once.mat.vals[i]);
    for (std::size_t i = 0; i < once.rhs.size(); ++i) twice(nx.system.rhs[i], once.rhs[i]);
    EXPECT_EQ(nx.system.mat.row_start, once.mat.row_start);
}

TEST(AssembleNexus, SharedRowHoldsTheSumOfBothCells) {
    // Row of vertex 1 against itself: the two condensed diagonal entries of that vertex.
    Nexus nx = square(2);
    nx.set_solver();
    assemble(nx);
    double want = 0;
    for (std::size_t c = 0; c < 2; ++c) {
        ElemMatrices m;
        ElemVectors v;
        KernelScratch sc;
        GroupMap f = nx.force, mo = nx.moment;
        EXPECT_FALSE(elem_assemble(nx.cells[c], m, v, nx.consts, f, mo, sc));
        want += m.a(c == 0 ? 1 : 0, c == 0 ? 1 : 0);  // vertex 1 is v1 of cell 0 and v0 of cell 1
    }
    const std::int32_t g = nx.vertices[1].dofs.start;
    EXPECT_NEAR(value_at(nx.system.mat, std::size_t(g), std::uint32_t(g)), want, 1e-14);
}

TEST(AssembleNexus, ChecksLeaveTheSystemUntouched) {
    struct Case {
        const char* name;
        void (*spoil)(Nexus&);
        std::string message;
    };
    const Case cases[] = {
        {"moment group missing", [](Nexus& nx) { nx.cells[1].moment_group = 3; }, "undefined group!"},
        {"moment node beyond its arena", [](Nexus& nx) { nx.moment.at(0).nodes = {2, 3}; },
         "index out of bounds: the len is 3 but the index is 3"},
        {"moment arena without y reported before the force node beyond its arena",
         [](Nexus& nx) {
             nx.force.at(0).nodes = {5};
             FieldExpr x_only;
             x_only.arena.new_var();
             x_only.nodes = {0, 0};
             nx.moment.insert_or_assign(0, std::move(x_only));
         },
         "index out of bounds: the len is 1 but the index is 1"},
        {"runs shorter than the element", [](Nexus& nx) { nx.cells[1].runs.back().count -= 1; },
         "cell 1 (vertices (1, 3, 2), powers (3, 3)) holds 17 numbered unknowns where its element has 18!"},
        {"prescribed id without a value", [](Nexus& nx) { nx.bvals.resize(1); },
         "index out of bounds: the len is 1 but the index is 1"},
        {"free columns outside the pattern",
         // Ids 0..16 belong to cell 0 alone, 17 to cell 1: row 2 never met column 17.
         [](Nexus& nx) { nx.cells[1].runs = {DofRun{0, 18}}; },
         "system does not match the dof numbering!"},
        {"system of another numbering", [](Nexus& nx) { nx.ndofs += 1; }, "system does not match the dof numbering!"},
        {"default constants, checked first", [](Nexus& nx) { nx.consts = {1.0, 1.0, 1.0}; nx.ndofs += 1; },
         "constants (c0, c1, c2) = (1.0, 1.0, 1.0) give no positive definite form: assemble and set_vals need "
         "c0 > 0, c1 > c0 and c2 >= 0, all finite; call set_consts with such values!"},
        {"cell too thin for double precision, checked after its pattern",
         [](Nexus& nx) { nx.cells[1].coords = {0, 0, 1, 0, 0.5, 1e-160}; },
         "cell 1 (shortest edge 0.5, longest edge 1, smallest angle 1.15e-158 degrees): its element system is not "
         "finite: the cell is too thin for double precision at power 3 with the constants (1.0, 2.0, 1.0); a "
         "better-shaped cell there helps!"},
        {"collinear cell, checked before its groups",
         [](Nexus& nx) {
             nx.cells[1].coords = {1, 0, 0.5, 0.5, 0, 1};
             nx.cells[1].moment_group = 3;
         },
         "cell 1 is degenerate: the determinant of its map is 0.0; its vertices must be finite and span a "
         "triangle of non-zero area!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nexus nx = square(3);
        nx.set_solver();
        c.spoil(nx);
        EXPECT_EQ(fatal_message([&] { assemble(nx); }), c.message);
        EXPECT_TRUE(all_zero(nx.system));
        for (std::int32_t s : nx.system.mat.row_start) EXPECT_GT(s, 0);
    }
}

TEST(AssembleNexus, ConstantsOutsideTheDefiniteRangeAreRefused) {
    // c0 > 0, c1 > c0, c2 >= 0, all finite: the edges of that range and a value past each.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const Consts refused[] = {{0.0, 1.0, 1.0},  {-1.0, 2.0, 1.0}, {1.0, 1.0, 0.0}, {1.0, 0.5, 1.0}, {1.0, 2.0, -1e-300},
                              {nan, 2.0, 1.0},  {1.0, inf, 1.0},  {1.0, 2.0, inf}, {-inf, 1.0, 1.0}};
    for (const Consts& c : refused) {
        Nexus nx = square(3);
        nx.set_solver();
        nx.set_consts(c);
        EXPECT_NE(fatal_message([&] { assemble(nx); }).find("give no positive definite form"), std::string::npos)
            << c[0] << " " << c[1] << " " << c[2];
        EXPECT_TRUE(all_zero(nx.system));
    }
    for (const Consts& c : {Consts{1e-3, 1.1e-3, 0.0}, Consts{1.0, 2.0, 0.0}}) {
        Nexus nx = square(3);
        nx.set_solver();
        nx.set_consts(c);
        EXPECT_EQ(fatal_message([&] { assemble(nx); }), testutil::kNoError);
    }
}

TEST(AssembleNexus, CellMapsThatCannotBeInvertedAreRefused) {
    // det' = dy1·dx2 − dx1·dy2 with (dx1, dy1) = P1 − P0, (dx2, dy2) = P2 − P0; the block entries
    // are (dy1, −dx1, −dy2, dx2)/det' and the curl scale 1/det'. The gradient and mass terms
    // scale as |det'|·m² for the largest block entry m, which must be finite too. A det' or 1/det'
    // outside the double range is told apart from a degenerate cell by its true size.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::string degenerate = "cell 7 is degenerate: the determinant of its map is ";
    const std::string zero_area = "; its vertices must be finite and span a triangle of non-zero area!";
    const std::string too_thin = ", so its element system, which scales as the determinant times the inverse "
                                 "squared, overflows; its vertices must span a triangle that is not so thin!";
    const std::string area = " for double precision: twice its area (the magnitude of the determinant of its map) is about ";
    const std::string small = ", and its inverse lies beyond the largest double; a larger cell there, or lengths in a "
                              "smaller unit, helps!";
    const std::string large = ", beyond the largest double; a smaller cell there, or lengths in a larger unit, helps!";
    const struct {
        const char* name;
        Coords xy;
        std::string message;  // empty: accepted
    } cases[] = {
        {"collinear", {0, 0, 1, 1, 2, 2}, degenerate + "0.0" + zero_area},
        {"two equal vertices", {0, 0, 0, 0, 1, 0}, degenerate + "0.0" + zero_area},
        {"collinear through P0", {0, 0, 1, 0, -1, 0}, degenerate + "-0.0" + zero_area},  // −0 − 0
        {"collinear and tiny", {0, 0, 1e-200, 1e-200, 2e-200, 2e-200}, degenerate + "0.0" + zero_area},
        {"collinear and huge", {0, 0, 1e200, 1e200, 2e200, 2e200}, degenerate + "nan" + zero_area},  // inf − inf
        {"a vertex at inf", {0, 0, inf, 1, 0, 1}, degenerate + "-inf" + zero_area},
        {"a vertex at NaN", {0, 0, 1, nan, 0, 1}, degenerate + "nan" + zero_area},
        {"det' overflows", {0, 0, 1e200, 0, 0, 1e200},
         "cell 7 (shortest edge 1e+200, longest edge 1.41e+200) is too large" + area + "1e+400" + large},
        {"det' overflows as inf − inf", {0, 0, 1e200, 2e200, 2e200, 1e200},
         "cell 7 (shortest edge 1.41e+200, longest edge 2.24e+200) is too large" + area + "3e+400" + large},
        {"edges overflow", {-1e308, 0, 1e308, 0, 0, 1e308},
         "cell 7 (shortest edge 1.41e+308, longest edge inf) is too large" + area + "2e+616" + large},
        {"1/det' overflows", {0, 0, 1e-160, 0, 0, 1e-160},
         "cell 7 (shortest edge 1e-160, longest edge 1.41e-160) is too small" + area + "1e-320" + small},
        {"det' underflows to 0", {0, 0, 1e-200, 0, 0, 1e-200},
         "cell 7 (shortest edge 1e-200, longest edge 1.41e-200) is too small" + area + "1e-400" + small},
        {"|det'|·m² overflows", {0, 0, 1e200, 0, 0, 1e-200}, degenerate + "-1.0 and its inverse reaches 1e+200" + too_thin},
        {"|det'|·m² = 1e310", {0, 0, 1e10, 0, 0, 1e-300}, degenerate + "-1e-290 and its inverse reaches 1e+300" + too_thin},
        {"small but invertible", {0, 0, 1e-150, 0, 0, 1e-150}, ""},
        {"large but invertible", {0, 0, 1e150, 0, 0, 1e150}, ""},
        {"thin", {0, 0, 1, 0, 0.5, 1e-12}, ""},
        {"|det'|·m² = 1e300", {0, 0, 1e10, 0, 0, 1e-290}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fatal_message([&] { check_cell_map(c.xy, 7); }), c.message.empty() ? testutil::kNoError : c.message);
    }
}

// Over the reference items of family F at every power and edge-A power: the largest values,
// (∂ξ, ∂η), curl-mode components and curls, and the smallest Σ w·|(∂ξ, ∂η)|² of a scalar item and
// Σ w·|(component 1, component 2)|² of a curl mode at the variant's rule.
template <ElemFamily F, int... P>
std::array<double, 6> reference_item_range(std::integer_sequence<int, P...>) {
    std::array<double, 6> big{0, 0, 0, 0, INFINITY, INFINITY};
    auto take = [&](int k, const std::vector<double>& v) {
        for (double x : v) big[k] = std::max(big[k], std::fabs(x));
    };
    auto squares = [&](int k, const std::vector<double>& a, const std::vector<double>& b, const auto& w) {
        const std::size_t n = w.size();
        for (std::size_t row = 0; row < a.size() / n; ++row) {
            double s = 0.0;
            for (std::size_t q = 0; q < n; ++q) s += w[q] * (a[row * n + q] * a[row * n + q] + b[row * n + q] * b[row * n + q]);
            big[k] = std::min(big[k], s);
        }
    };
    auto variant = [&](auto power) {
        constexpr int p = decltype(power)::value + 2;
        const auto& w = quad_rule<quad_points(p)>().w;
        for (int m = 2; m <= 10; ++m) {
            if (F == ElemFamily::Tri && m != p) continue;
            const RefBasis& b = ref_basis<F, p>(m);
            take(0, b.values);
            take(1, b.dxi);
            take(1, b.deta);
            take(2, b.comp1);
            take(2, b.comp2);
            take(3, b.curl);
            squares(4, b.dxi, b.deta, w);
            squares(5, b.comp1, b.comp2, w);
        }
    };
    (variant(std::integral_constant<int, P>{}), ...);
    return big;
}

TEST(AssembleKernel, ReferenceItemsStayWithinTheBoundsOfTheSystemCheck) {
    // check_cell_system bounds a reference value or curl-mode component by 1 and a reference
    // gradient or curl by kItemBound at the rule points of every variant, and a diagonal entry
    // from below through kItemFloor.
    const auto seq = std::make_integer_sequence<int, 9>{};
    for (const auto& r : {reference_item_range<ElemFamily::Tri>(seq), reference_item_range<ElemFamily::Tri1>(seq),
                          reference_item_range<ElemFamily::Tri2>(seq), reference_item_range<ElemFamily::Tri3>(seq)}) {
        EXPECT_LE(r[0], 1.0);
        EXPECT_LE(r[1], kItemBound);
        EXPECT_LE(r[2], 1.0);
        EXPECT_LE(r[3], kItemBound);
        EXPECT_GE(r[4], kItemFloor);
        EXPECT_GE(r[5], kItemFloor);
    }
}

TEST(AssembleKernel, CondensedRowsStayWithinTheBoundOfTheSystemCheck) {
    // kSystemBound's room: at the edges that the pivots and the map let through (thin cells down
    // to aspect ratios of 1e-60, c1 − c0 down to 1e-11 of c1, c2 up to 1e12 times c1, at every
    // power and family), every entry of the element blocks and every partial sum of the
    // condensation, |A| + Σ|B|·|D⁻¹C|, stays below half of cell_system_bound.
    const EdgeCell cells[] = {
        {"skewed", kSkew, {1, 10, 1}},
        {"c1 - c0 small", kSkew, {1, 1 + 1e-11, 0}},
        {"c2 large", {0, 0, 1, 0, 0.2, 0.9}, {1, 1.5, 1e12}},
        {"thin", {0, 0, 1, 0, 0.5, 1e-60}, {1, 2, 0}},
        {"thin, c2", {0, 0, 1, 0, 0.5, 1e-6}, {1, 2, 1e6}},
        {"sliver", {0, 0, 1, 0, 1, 1e-8}, {1, 1 + 1e-6, 1}},
    };
    for (int f = 0; f < 4; ++f)
        for (int p = 3; p <= 10; ++p)
            for (const auto& c : cells) {
                SCOPED_TRACE(std::string(c.name) + ", family " + std::to_string(f) + ", power " + std::to_string(p));
                const Elem cell = make_cell(ElemFamily(f), p, p == 10 ? 9 : p + 1, c.xy);
                System s = run_system(cell, ElemRows::all, c.c, constant({0.0}), constant({0, 0}));
                const double half = 0.5 * cell_system_bound(c.xy, c.c);
                for (const Dym* m : {&s.m.a, &s.m.b, &s.m.c, &s.m.d})
                    for (double v : m->data) EXPECT_LE(std::fabs(v), half);
                const Dym a = s.m.a, b = s.m.b;
                if (condense(s.m, s.v)) continue;  // a pivot at the floor: refused by its own error
                for (std::size_t i = 0; i < a.rows; ++i)
                    for (std::size_t j = 0; j < a.cols; ++j) {
                        double sum = std::fabs(a(i, j));
                        for (std::size_t k = 0; k < b.cols; ++k) sum += std::fabs(b(i, k)) * std::fabs(s.m.c(k, j));
                        EXPECT_LE(sum, half);
                    }
            }
}

TEST(AssembleKernel, HeldRowsStayWithinTheGateOfTheSolutionCheck) {
    // kHeldGate's room: at power 2, the rows after the three vertex rows, solved with the vertex
    // values held, grow max|f|/min H_ii by far less than the 2^474 the gate allows for, even
    // where the block nearly loses its definiteness (c1 − c0 down to 1e-14 of c1, thin cells, c2
    // against small cells): a solution the gate lets pass unsolved, at most that growth times
    // kHeldGate, stays below 2^1000.
    const EdgeCell cells[] = {
        {"skewed", kSkew, {1, 10, 1}},
        {"c1 - c0 small", kSkew, {1, 1 + 1e-13, 0}},
        {"c1 - c0 smaller", {0, 0, 1, 0, 0.3, 0.8}, {1, 1 + 1e-14, 0}},
        {"thin", {0, 0, 1, 0, 0.5, 1e-3}, {1, 2, 0}},
        {"sliver, c1 - c0 small", {0, 0, 1, 0, 1, 1e-3}, {1, 1 + 1e-8, 1}},
        {"c2 large", {0, 0, 1, 0, 0.2, 0.9}, {1, 1.5, 1e8}},
    };
    for (const auto& c : cells) {
        SCOPED_TRACE(c.name);
        const Elem cell = make_cell(ElemFamily::Tri, 2, 2, c.xy);
        System s = run_system(cell, ElemRows::all, c.c, constant({1.0}), constant({-0.5, 0.25}));
        Dym h(9, 9), x(9, 1);
        double loads = 0.0, diagonal = INFINITY;
        for (std::size_t i = 0; i < 9; ++i) {
            for (std::size_t j = 0; j < 9; ++j) h(i, j) = s.m.a(i + 3, j + 3);
            x.data[i] = s.v.fe.data[i + 3];
            loads = std::max(loads, std::fabs(x.data[i]));
            diagonal = std::min(diagonal, h(i, i));
        }
        ASSERT_FALSE(h.cholesky_checked());
        h.cholesky_solve(x);
        double largest = 0.0;
        for (double v : x.data) largest = std::max(largest, std::fabs(v));
        EXPECT_LE(largest * diagonal / loads * kHeldGate, 0x1p1000) << std::log2(largest * diagonal / loads);
    }
}

TEST(AssembleNexus, CellsAreRefusedExactlyWhenTheirSystemLeavesTheNormalRange) {
    // Cells at the edges of the double range: check_cell_system refuses a cell exactly when its
    // element system (blocks or condensed rows, as elem_assemble leaves them) holds a value that is
    // not finite, or a diagonal entry below the smallest normal double. The system is that of the
    // cell at unit size with c2/L², so its size matters only through c2; the shape and the
    // constants take it out of the range.
    const double tiny = 0x1p-1022;
    const struct {
        const char* name;
        int p;
        Coords xy;
        Consts c;
        std::string starts;  // the message begins so; empty: accepted
    } cases[] = {
        {"legs 1e-78, power 2", 2, {0, 0, 1e-78, 0, 0, 1e-78}, {1, 2, 1}, ""},
        {"legs 1e-150, power 10", 10, {0, 0, 1e-150, 0, 0, 1e-150}, {1, 2, 0}, ""},
        {"legs 1e150, c0 = 1e10", 2, {0, 0, 1e150, 0, 0, 1e150}, {1e10, 2e10, 1}, ""},
        {"thin", 4, {0, 0, 1, 0, 0.5, 1e-160}, {1, 2, 0},
         "cell 3 (shortest edge 0.5, longest edge 1, smallest angle 1.15e-158 degrees): its element system is not finite: "
         "the cell is too thin"},
        {"thin but finite", 4, {0, 0, 1, 0, 0.5, 1e-100}, {1, 2, 0}, ""},
        {"c2 against a small cell", 4, {0, 0, 1e-100, 0, 0, 1e-100}, {1, 2, 1e120},
         "cell 3 (shortest edge 1e-100, longest edge 1.41e-100, smallest angle 45 degrees): its element system is not "
         "finite: the cell is too small for c2 = 1e+120"},
        {"c1 near the top", 10, {0, 0, 0.05, 0, 0, 0.05}, {1, 1.7e308, 0}, ""},
        {"condensed rows overflow", 10, {0, 0, 1, 0, 0, 1}, {1.7e308, 1.75e308, 0},
         "cell 3 (shortest edge 1, longest edge 1.41, smallest angle 45 degrees): its element system is not finite: the "
         "constants"},
        // The smallest diagonal entry of the unit right cell at power 2 is c0/3, c0·∫|∇λ²|² of the
        // vertices at its acute angles: here just below and just inside the normal range.
        {"diagonal just below the normal range", 2, {0, 0, 1, 0, 0, 1}, {tiny, 10 * tiny, 0},
         "cell 3 (shortest edge 1, longest edge 1.41, smallest angle 45 degrees): its element system underflows: the "
         "constants"},
        {"diagonal just inside the normal range", 2, {0, 0, 1, 0, 0, 1}, {4 * tiny, 40 * tiny, 0}, ""},
        // At power 10 the smallest diagonal entry of that cell, about c0/1150 under c1 = 2·c0, lies
        // under 6 binades above the fast pass's floor c0·|det'|·kItemFloor/16 = c0·2^-16: c0 = 2^-1014
        // puts it at 4.9e-309, below the normal range, with that floor at 2^-1030.
        {"power 10, diagonal below the normal range", 10, {0, 0, 1, 0, 0, 1}, {0x1p-1014, 0x1p-1013, 0},
         "cell 3 (shortest edge 1, longest edge 1.41, smallest angle 45 degrees): its element system underflows: the "
         "constants"},
        {"sliver under tiny constants", 4, {0, 0, 1, 0, 1, 1e-10}, {1e-300, 1e-299, 0},
         "cell 3 (shortest edge 1e-10, longest edge 1, smallest angle 5.73e-09 degrees): its element system underflows: "
         "the cell is too thin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Elem cell = make_cell(ElemFamily::Tri, c.p, c.p, c.xy);
        System s = run_system(cell, ElemRows::all, c.c, constant({0.0}), constant({0, 0}));
        bool inside = true;
        for (const Dym* m : {&s.m.a, &s.m.b, &s.m.c, &s.m.d})
            for (double v : m->data) inside = inside && std::isfinite(v);
        for (std::size_t i = 0; i < s.m.a.rows; ++i) inside = inside && s.m.a(i, i) >= tiny;
        for (std::size_t i = 0; i < s.m.d.rows; ++i) inside = inside && s.m.d(i, i) >= tiny;
        if (inside && !condense(s.m, s.v))
            for (double v : s.m.a.data) inside = inside && std::isfinite(v);
        EXPECT_EQ(inside, c.starts.empty());
        const std::string got = fatal_message([&] { check_cell_system(cell, 3, c.c); });
        if (c.starts.empty()) EXPECT_EQ(got, testutil::kNoError);
        else EXPECT_EQ(got.rfind(c.starts, 0), 0u) << got;
    }
}

TEST(AssembleNexus, LoadsBelowTheNormalRangeAreRefusedExactlyWhereTheSolutionWouldLoseDigits) {
    // The square's two power-3 cells, vertex 0 held at 0: the right-hand side is the loads alone.
    // Cell 0 carries the force F, cell 1 F/8, under the constants s·(1, 2, 1). From the unit model
    // (F = 1, s = 1: largest right-hand side b1, largest diagonal entry d1) F sets the largest
    // entry of b, which does not depend on s, to 1.5 or 0.75 times 2^-1022, and s the largest
    // diagonal entry to 0.75 or 0.375; the loads of cell 1 (F/8 times its area over 10) come
    // back below the normal range in every case. A b inside the normal range carries every digit
    // the small loads lose within its rounding: the model must pass. Below it, b moves in the
    // steps of the subnormals, and the solution, at least b over the diagonal, in steps 1/d as
    // fine: under constants of order one (d = 0.75) a solution about as small as b, with the
    // digits it can hold, so the model must pass; under d = 0.375 the solution could hold more
    // than a bit beyond what b gives, so it must be refused. Loads and prescribed values that are
    // exactly zero lose nothing, and neither does a system without free rows.
    const double normal = std::numeric_limits<double>::min();
    auto model = [](double f, double s, bool all_held) {
        Nexus nx = square(3);
        nx.bvals[1] = 0.0;
        if (all_held) {
            nx = Nexus::build({{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                              {{{0, 1}, 3}, {{0, 2}, 3}, {{1, 2}, 3}, {{1, 3}, 3}, {{2, 3}, 3}},
                              {{{0, 1, 2}, 3, 3}, {{1, 2, 3}, 3, 3}});
            nx.set_boundary({0, 1, 2, 3}, {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}});
            nx.set_dofs();
        }
        nx.set_consts({s, 2 * s, s});
        nx.force.insert_or_assign(0, constant({f}));
        nx.force.insert_or_assign(1, constant({f / 8}));
        nx.cells[1].force_group = 1;
        nx.set_solver();
        return nx;
    };
    Nexus unit = model(1.0, 1.0, false);
    assemble(unit);
    double b1 = 0.0;
    for (double b : unit.system.rhs) b1 = std::max(b1, std::fabs(b));
    std::vector<double> inverse(unit.system.rhs.size());
    unit.system.mat.inv_diag(inverse);
    const double d1 = 1.0 / *std::min_element(inverse.begin(), inverse.end());
    const struct {
        const char* name;
        double top, diagonal;  // the largest entries of b and of the diagonal to set
        bool all_held, refused;
    } cases[] = {
        {"b inside the normal range", 1.5 * normal, 0.375, false, false},
        {"b just below it, a diagonal of 0.75", 0.75 * normal, 0.75, false, false},
        {"b just below it, a diagonal of 0.375", 0.75 * normal, 0.375, false, true},
        {"no loads at all", 0.0, 0.375, false, false},
        {"no free rows", 0.75 * normal, 0.375, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Nexus nx = model(c.top / b1, c.diagonal / d1, c.all_held);
        if (c.top > 0.0) {
            ElemMatrices m;
            ElemVectors v;
            KernelScratch sc;
            GroupMap f = nx.force, mo = nx.moment;
            elem_system(nx.cells[1], ElemRows::all, m, v, nx.consts, f, mo, sc);
            EXPECT_TRUE(sc.loads_below);
        }
        const std::string got = fatal_message([&] { assemble(nx); });
        if (!c.refused) {
            EXPECT_EQ(got, testutil::kNoError);
            continue;
        }
        EXPECT_EQ(got.rfind("cell 0 (shortest edge 1, longest edge 1.41): its loads, up to ", 0), 0u) << got;
        EXPECT_NE(got.find("the loads are too small against the constants"), std::string::npos) << got;
        // The cells stay added, as when a row leaves the range.
        EXPECT_FALSE(all_zero(nx.system));
    }
}

TEST(AssembleNexus, FailingInteriorBlockNamesItsCellAndKeepsWhatCameBefore) {
    // Two separate cells, power 3 then power 10, with c1 − c0 = 1e-12: the power-3 block passes
    // by orders of magnitude, the power-10 one fails (a radicand at or below the floor 4·ε of its
    // diagonal; unchecked, the cell's values are NaN). Both cells form one chunk, so the first is
    // scattered before the second fails.
    Nexus nx = Nexus::build({{0, 0}, {1, 0}, {0, 1}, {2, 0}, {3, 0}, {2, 1}},
                            {{{0, 1}, 3}, {{0, 2}, 3}, {{1, 2}, 3}, {{3, 4}, 10}, {{3, 5}, 10}, {{4, 5}, 10}},
                            {{{0, 1, 2}, 3, 3}, {{3, 4, 5}, 10, 10}});
    nx.set_dofs();
    nx.set_consts({1.0, 1.0 + 1e-12, 1.0});
    nx.force.insert_or_assign(0, smooth_force());
    nx.set_solver();
    SparseSystem want = nx.system;
    {
        ElemMatrices m;
        ElemVectors v;
        KernelScratch sc;
        GroupMap f = nx.force, mo = nx.moment;
        EXPECT_FALSE(elem_assemble(nx.cells[0], m, v, nx.consts, f, mo, sc));
        scatter_cell(want, nx.bvals, nx.cells[0].runs, m.a, v.fe);
        EXPECT_TRUE(elem_assemble(nx.cells[1], m, v, nx.consts, f, mo, sc));
    }
    const std::string msg = fatal_message([&] { assemble(nx); });
    EXPECT_EQ(msg.rfind("cell 1 (shortest edge 1): its interior block is not positive definite beyond rounding (pivot ", 0),
              0u) << msg;
    EXPECT_NE(msg.find(" of 116: radicand "), std::string::npos) << msg;
    EXPECT_EQ(nx.system.mat.vals, want.mat.vals);
    EXPECT_EQ(nx.system.rhs, want.rhs);
    EXPECT_FALSE(all_zero(nx.system));
    for (std::int32_t r : nx.system.mat.row_start) EXPECT_GT(r, 0);
}

TEST(AssembleNexus, ARefusalAfterACellWroteIntoRowZeroAloneKeepsWhatItLeft) {
    // Cell 0 (power 2) holds every unknown but its vertex 0, free dof 0, so it writes into row 0
    // alone; cell 1 apart, power 10 with c1 − c0 = 1e-12, fails its interior block after it (one
    // chunk). The refusal leaves row 0 added, so the next assemble must be refused before it adds
    // to it.
    Nexus nx = Nexus::build({{0, 0}, {1, 0}, {0, 1}, {2, 0}, {3, 0}, {2, 1}},
                            {{{0, 1}, 2}, {{0, 2}, 2}, {{1, 2}, 2}, {{3, 4}, 10}, {{3, 5}, 10}, {{4, 5}, 10}},
                            {{{0, 1, 2}, 2, 2}, {{3, 4, 5}, 10, 10}});
    nx.set_boundary({1, 2}, {{0, 1}, {0, 2}, {1, 2}});
    nx.set_dofs();
    nx.set_consts({1.0, 1.0 + 1e-12, 1.0});
    nx.force.insert_or_assign(0, smooth_force());
    nx.set_solver();
    for (const DofRun& r : nx.cells[0].runs) EXPECT_TRUE(r.start == 0 || r.start < 0) << r.start;
    const std::string msg = fatal_message([&] { assemble(nx); });
    EXPECT_EQ(msg.rfind("cell 1 (shortest edge 1): its interior block is not positive definite", 0), 0u) << msg;
    EXPECT_NE(nx.system.rhs[0], 0.0);
    EXPECT_TRUE(nx.holds_refused);
    const std::string again = fatal_message([&] { assemble(nx); });
    EXPECT_EQ(again.rfind("the system holds what a refused assemble left", 0), 0u) << again;
}

TEST(AssembleNexus, ARefusedModelFormsTheProbesOfOneRangeMessage) {
    // 40 separate thin cells, every one refused for its element system. The parallel checks find
    // the refused cells without forming their messages, and only the message of the lowest, the
    // one reported, is formed, with its probes (element systems on the error path): the model
    // forms as many as that cell checked alone, however many cells are refused (each message
    // costs tens of element systems).
    std::vector<std::array<double, 2>> pts;
    std::vector<EdgeInput> edges;
    std::vector<CellInput> cells;
    for (std::int32_t k = 0; k < 40; ++k) {
        const double x = 3.0 * k;
        pts.insert(pts.end(), {{x, 0}, {x + 1, 0}, {x, 1e-160}});
        const std::int32_t v = 3 * k;
        edges.insert(edges.end(), {{{v, v + 1}, 4}, {{v, v + 2}, 4}, {{v + 1, v + 2}, 4}});
        cells.push_back({{v, v + 1, v + 2}, 4, 4});
    }
    Nexus nx = Nexus::build(pts, edges, cells);
    nx.set_dofs();
    nx.set_consts({1.0, 2.0, 0.0});
    nx.set_solver();
    std::size_t before = range_refusal_probes();
    const std::string alone = fatal_message([&] { check_cell_system(nx.cells[0], 0, nx.consts); });
    const std::size_t one = range_refusal_probes() - before;
    EXPECT_GT(one, 1u);
    before = range_refusal_probes();
    EXPECT_EQ(fatal_message([&] { assemble(nx); }), alone);
    EXPECT_EQ(range_refusal_probes() - before, one);
    before = range_refusal_probes();
    EXPECT_EQ(fatal_message([&] { nx.set_vals(); }), alone);
    EXPECT_EQ(range_refusal_probes() - before, one);
}

TEST(AssembleNexus, NumberingAfterTheSolverLayoutIsRefused) {
    // set_solver before set_dofs laid out a system without rows.
    Nexus nx = Nexus::build({{0, 0}, {1, 0}, {0, 1}}, {{{0, 1}, 2}, {{0, 2}, 2}, {{1, 2}, 2}}, {{{0, 1, 2}, 2, 2}});
    nx.set_consts({1.0, 2.0, 1.0});
    nx.set_solver();
    nx.set_dofs();
    EXPECT_EQ(fatal_message([&] { assemble(nx); }), "system does not match the dof numbering!");
    EXPECT_TRUE(nx.system.rhs.empty());
}

TEST(AssembleNexus, NoCellsIsNothingToDo) {
    Nexus nx = Nexus::build({{0, 0}}, {}, {});
    nx.set_consts({1.0, 2.0, 1.0});
    nx.set_dofs();
    nx.set_solver();
    EXPECT_NO_THROW(assemble(nx));
}

namespace {

// The unit square in 4 × 4 squares, each cut into T1 = (i, j), (i+1, j), (i, j+1) and T2 = the
// other half. Power 4 in the squares i <= 1, j >= 2 and in (3, 0), power 5 elsewhere. A power-5
// cell next to a power-4 one is a transition cell whose edge A (listed first, lower vertex
// first) is the shared edge of power 4; this gives all three transition families. Every other
// cell lists its vertices ascending, so every edge key is (lower, higher).
struct PatchMesh {
    std::vector<std::array<double, 2>> pts;
    std::vector<EdgeInput> edges;
    std::vector<CellInput> cells;
    std::vector<std::int32_t> bvers;
    std::vector<EdgeKey> bedges;
};

PatchMesh patch_mesh() {
    constexpr int n = 4;
    PatchMesh m;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) m.pts.push_back({double(i) / n, double(j) / n});
    auto vid = [](int i, int j) { return i + (n + 1) * j; };
    auto power = [](int i, int j) {
        if (i < 0 || j < 0 || i >= n || j >= n) return 0;
        return (i <= 1 && j >= 2) || (i == 3 && j == 0) ? 4 : 5;
    };
    std::map<EdgeKey, int> edge_power;
    auto put_edge = [&](int a, int b, int p) {
        const EdgeKey k{std::min(a, b), std::max(a, b)};
        auto [it, fresh] = edge_power.emplace(k, p);
        if (!fresh && it->second != p) ADD_FAILURE() << "edge power clash";
    };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int p = power(i, j);
            const int a = vid(i, j), b = vid(i + 1, j), c = vid(i, j + 1), d = vid(i + 1, j + 1);
            // Each half with its two outer edges and the square across each.
            struct Half {
                std::array<int, 3> v;
                std::array<int, 2> e0, e1;
                int p0, p1;
            };
            const Half halves[2] = {{{a, b, c}, {a, c}, {a, b}, power(i - 1, j), power(i, j - 1)},
                                    {{b, c, d}, {b, d}, {c, d}, power(i + 1, j), power(i, j + 1)}};
            for (const Half& h : halves) {
                std::array<int, 3> v = h.v;
                int q = p;
                for (const auto& [e, pn] : {std::pair{h.e0, h.p0}, std::pair{h.e1, h.p1}}) {
                    if (pn == 0 || pn >= p) continue;
                    const int other = v[0] + v[1] + v[2] - e[0] - e[1];
                    v = {std::min(e[0], e[1]), std::max(e[0], e[1]), other};
                    q = pn;
                }
                if (q == p) std::sort(v.begin(), v.end());
                m.cells.push_back({v, p, q});
                put_edge(v[0], v[1], q);
                put_edge(v[0], v[2], p);
                put_edge(v[1], v[2], p);
            }
        }
    auto on_side = [&](int v) { const int i = v % (n + 1), j = v / (n + 1); return i == 0 || j == 0 || i == n || j == n; };
    for (const auto& [k, p] : edge_power) {
        m.edges.push_back({k, p});
        const int i0 = k.first % (n + 1), j0 = k.first / (n + 1), i1 = k.second % (n + 1), j1 = k.second / (n + 1);
        if ((i0 == i1 && (i0 == 0 || i0 == n)) || (j0 == j1 && (j0 == 0 || j0 == n))) m.bedges.push_back(k);
    }
    for (int v = 0; v < int(m.pts.size()); ++v)
        if (on_side(v)) m.bvers.push_back(v);
    return m;
}

}  // namespace

TEST(AssembleNexus, PatchTestReproducesAnExactSolution) {
    // u = x(1 − x)y(1 − y) and φ = ∇u vanish (u) and have no tangential part (φ) on the boundary;
    // with f = 0 and m = (c1 − c0)∇u they solve the problem, and both lie in the discrete spaces
    // (u of degree 4, φ of degree 3), so the assembled system must give u's values at the
    // vertices. Every transition family takes part.
    const PatchMesh mesh = patch_mesh();
    Nexus nx = Nexus::build(mesh.pts, mesh.edges, mesh.cells);
    int families[4] = {};
    for (const Elem& c : nx.cells) ++families[int(c.family())];
    ASSERT_TRUE(families[1] > 0 && families[2] > 0 && families[3] > 0);
    nx.set_boundary(mesh.bvers, mesh.bedges);
    nx.set_dofs();
    nx.set_solver();
    const Consts c{1.0, 3.0, 0.5};
    nx.set_consts(c);
    nx.moment.insert_or_assign(0, field([&](Arena& a) {
        const auto one_minus_x = a.rev_sub_f64(1.0, 0), one_minus_y = a.rev_sub_f64(1.0, 1);
        const auto ux = a.mul(a.mul(a.rev_sub_f64(1.0, a.mul_f64(0, 2.0)), 1), one_minus_y);
        const auto uy = a.mul(a.mul(0, one_minus_x), a.rev_sub_f64(1.0, a.mul_f64(1, 2.0)));
        return std::vector<std::uint64_t>{a.mul_f64(ux, c[1] - c[0]), a.mul_f64(uy, c[1] - c[0])};
    }));
    assemble(nx);
    const SprMat& mat = nx.system.mat;
    const std::size_t n = mat.nrows;
    std::vector<double> dense(n * n, 0.0);
    for (std::size_t g = 0; g < n; ++g)
        for (std::uint32_t k = mat.row_begin(g); k < mat.row_end(g); ++k)
            for (std::uint32_t t = 0; t < mat.runs[k + 1].off - mat.runs[k].off; ++t)
                dense[g * n + mat.runs[k].col + t] = mat.vals[mat.runs[k].off + t];
    const std::vector<double> x = gauss_solve(dense, nx.system.rhs);
    int checked_vertices = 0;
    for (const Ver& v : nx.vertices) {
        if (v.dofs.start < 0) continue;
        const double want = v.x * (1 - v.x) * v.y * (1 - v.y);
        EXPECT_NEAR(x[std::size_t(v.dofs.start)], want, 1e-10) << "vertex (" << v.x << ", " << v.y << ")";
        ++checked_vertices;
    }
    EXPECT_EQ(checked_vertices, 9);
}
