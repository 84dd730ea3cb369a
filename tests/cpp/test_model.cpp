// The model record: numbering of constrained and free dofs, run lists, and the prescribed
// values of vertices and edges (the boundary edge projection) on small hand-checked fixtures.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "api/nexus.hpp"
#include "lacc/gauss.hpp"
#include "test_util.hpp"

using testutil::fatal_message;

using namespace kv;

namespace {

// One triangle (0,0), (1,0), (0,1) with all edges of power p.
Nexus one_cell(int p) {
    return Nexus::build({{0, 0}, {1, 0}, {0, 1}}, {{{0, 1}, p}, {{0, 2}, p}, {{1, 2}, p}},
                        {{{0, 1, 2}, p, p}});
}

// A field built in a fresh arena with x = node 0 and y = node 1.
template <class F>
FieldExpr field(F build) {
    FieldExpr f;
    f.cols = 1;
    f.arena.new_var();
    f.arena.new_var();
    f.nodes = {build(f.arena)};
    return f;
}

// A one-edge model from P0 to P1 of power p, both vertices and the edge constrained, with the
// end values g0, g1 written into bvals.
struct EdgeFixture {
    Nexus nx;
    EdgeFixture(std::array<double, 2> p0, std::array<double, 2> p1, int p, double g0, double g1)
        : nx(Nexus::build({p0, p1}, {{{0, 1}, p}}, {})) {
        nx.set_boundary({0, 1}, {{0, 1}});
        nx.bvals[nx.vertices[0].dofs.slot(0)] = g0;
        nx.bvals[nx.vertices[1].dofs.slot(0)] = g1;
    }
    std::vector<double> range(const DofRun& r) const {
        std::vector<double> v;
        for (int i = 0; i < r.count; ++i) v.push_back(nx.bvals[r.slot(i)]);
        return v;
    }
    void project(const FieldExpr& g) {
        const Edge& e = nx.edge_at({0, 1});
        FieldExpr clone = g;
        project_dirichlet({0, 1}, e, nx.vertices[0].dofs, nx.vertices[1].dofs, clone, nx.bvals);
    }
};

void expect_near(const std::vector<double>& got, const std::vector<double>& want, double tol = 1e-12) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
}

}  // namespace

TEST(Model, FreeNumberingOfOneCell) {
    Nexus nx = one_cell(2);
    nx.set_dofs();
    EXPECT_EQ(nx.ndofs, 12);
    ASSERT_EQ(nx.cells[0].runs.size(), 1u);
    EXPECT_EQ(nx.cells[0].runs[0], (DofRun{0, 12}));
    EXPECT_EQ(nx.edge_at({0, 1}).scalar_dofs, (DofRun{3, 1}));
    EXPECT_EQ(nx.edge_at({0, 2}).tangent_dofs, (DofRun{8, 2}));
    // A second numbering changes nothing (the run lists are rebuilt, not appended to).
    nx.set_dofs();
    EXPECT_EQ(nx.ndofs, 12);
    EXPECT_EQ(nx.cells[0].runs, (std::vector<DofRun>{{0, 12}}));
}

TEST(Model, ConstrainedVertexThenFreeNumbering) {
    Nexus nx = one_cell(2);
    nx.set_boundary({0}, {});
    EXPECT_EQ(nx.nbc, -2);
    EXPECT_EQ(nx.bvals, (std::vector<double>{0.0, 0.0, 0.0}));
    nx.set_dofs();
    EXPECT_EQ(nx.cells[0].runs, (std::vector<DofRun>{{-1, 1}, {0, 11}}));
    EXPECT_EQ(nx.tot_dofs(), (std::array<std::int32_t, 2>{11, -2}));
}

TEST(Model, ConstrainedEdgeAndRunMerging) {
    Nexus nx = one_cell(2);
    nx.set_boundary({0, 1}, {{0, 1}});
    EXPECT_EQ(nx.edge_at({0, 1}).scalar_dofs, (DofRun{-3, 1}));
    EXPECT_EQ(nx.edge_at({0, 1}).tangent_dofs, (DofRun{-4, 2}));
    EXPECT_EQ(nx.nbc, -6);
    EXPECT_EQ(nx.bvals.size(), 7u);

    Elem cell;
    cell.add_run(-1, 1);
    cell.add_run(-2, 1);  // continues downward: merged
    cell.add_run(0, 0);   // empty: dropped
    cell.add_run(-4, 1);  // gap: new run
    EXPECT_EQ(cell.runs, (std::vector<DofRun>{{-1, 2}, {-4, 1}}));
}

TEST(Model, FailedBoundaryCallChangesNothing) {
    Nexus nx = one_cell(2);
    EXPECT_THROW(nx.set_boundary({0, 1}, {{0, 9}}), Fatal);
    EXPECT_EQ(nx.nbc, -1);
    for (const Ver& v : nx.vertices) EXPECT_EQ(v.dofs, DofRun{});
    // An absent key is skipped; the reverse of a key is another key.
    nx.set_boundary({}, {{1, 0}});
    EXPECT_EQ(nx.nbc, -1);
    EXPECT_EQ(nx.bvals.size(), 2u);
}

TEST(Model, ConstructionChecks) {
    struct Case {
        std::vector<EdgeInput> edges;
        std::vector<CellInput> cells;
        const char* message;
    } cases[] = {
        {{{{0, 1}, 11}}, {}, "undefined edge power!"},
        {{{{0, 7}, 3}}, {}, "index out of bounds: the len is 3 but the index is 7"},
        {{}, {{{0, 1, 2}, 1, 1}}, "undefined element power!"},
        {{}, {{{0, 1, 2}, 11, 3}}, "undefined element power!"},
        // The second power of a transition cell sizes its first edge: checked like the first.
        {{}, {{{0, 1, 2}, 3, 1}}, "undefined element power!"},
        {{}, {{{0, 1, 2}, 3, 11}}, "undefined element power!"},
        // A negative id is named as written, not by its wrapped unsigned value.
        {{}, {{{-1, 1, 2}, 3, 3}}, "index out of bounds: the len is 3 but the index is -1"},
        {{{{-2147483647 - 1, 1}, 3}}, {}, "index out of bounds: the len is 3 but the index is -2147483648"},
    };
    for (const Case& c : cases) {
        try {
            Nexus::build({{0, 0}, {1, 0}, {0, 1}}, c.edges, c.cells);
            ADD_FAILURE() << "expected " << c.message;
        } catch (const Fatal& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Model, FamiliesAndTags) {
    struct Case {
        std::array<std::int32_t, 3> v;
        std::int32_t pa, pb;
        std::uint64_t tag;
    } cases[] = {
        {{0, 1, 2}, 3, 3, 1}, {{0, 1, 2}, 3, 4, 10}, {{0, 2, 1}, 3, 4, 19},
        {{1, 2, 0}, 3, 4, 28}, {{1, 3, 2}, 3, 4, 19}, {{1, 1, 2}, 3, 4, 19},
    };
    for (const Case& c : cases) {
        Nexus nx = Nexus::build({{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {}, {{c.v, c.pa, c.pb}});
        EXPECT_EQ(nx.cells[0].tag, c.tag);
    }
}

TEST(Model, InteriorCountsPerPower) {
    const std::int32_t want[] = {12, 22, 35, 51, 70, 92, 117, 145, 176};
    for (int p = 2; p <= 10; ++p) {
        Nexus nx = one_cell(p);
        nx.set_dofs();
        EXPECT_EQ(nx.tot_dofs()[0], want[p - 2]) << "p = " << p;
    }
}

TEST(Projection, WorkedExamples) {
    // g = x + 2y from (1,1) to (3,2), p = 4, ends 3 and 7: a straight line in the Bernstein
    // coefficients, and ∇g·(P1 - P0) = 2 + 2 = 4 everywhere.
    {
        EdgeFixture f({1, 1}, {3, 2}, 4, 3.0, 7.0);
        f.project(field([](Arena& a) { return a.add(0, a.mul_f64(1, 2.0)); }));
        const Edge& e = f.nx.edge_at({0, 1});
        expect_near(f.range(e.scalar_dofs), {4, 5, 6});
        expect_near(f.range(e.tangent_dofs), {4, 4, 4, 4});
    }
    // g = x² from (0,0) to (2,0), p = 2, ends 0 and 4.
    {
        EdgeFixture f({0, 0}, {2, 0}, 2, 0.0, 4.0);
        f.project(field([](Arena& a) { return a.mul(0, 0); }));
        const Edge& e = f.nx.edge_at({0, 1});
        expect_near(f.range(e.scalar_dofs), {0});
        expect_near(f.range(e.tangent_dofs), {0, 8});
    }
    // g = x³ on the unit edge, both orientations: range A the same, range B reversed and negated.
    auto cube = [](Arena& a) { return a.mul(a.mul(0, 0), 0); };
    {
        EdgeFixture f({0, 0}, {1, 0}, 2, 0.0, 1.0);
        f.project(field(cube));
        const Edge& e = f.nx.edge_at({0, 1});
        expect_near(f.range(e.scalar_dofs), {-0.25});
        expect_near(f.range(e.tangent_dofs), {-0.5, 2.5});
    }
    {
        EdgeFixture f({1, 0}, {0, 0}, 2, 1.0, 0.0);
        f.project(field(cube));
        const Edge& e = f.nx.edge_at({0, 1});
        expect_near(f.range(e.scalar_dofs), {-0.25});
        expect_near(f.range(e.tangent_dofs), {-2.5, 0.5});
    }
    // A constant field: the straight line between the end values, and no tangential part.
    for (int p = 2; p <= 10; ++p) {
        EdgeFixture f({0, 0}, {1, 1}, p, 1.0, 3.0);
        f.project(field([](Arena& a) { return a.new_cst(5.0); }));
        const Edge& e = f.nx.edge_at({0, 1});
        std::vector<double> line, zeros(std::size_t(p), 0.0);
        for (int k = 1; k < p; ++k) line.push_back(1.0 + 2.0 * k / p);
        expect_near(f.range(e.scalar_dofs), line, 1e-11);
        expect_near(f.range(e.tangent_dofs), zeros, 1e-11);
    }
}

TEST(Projection, AnEdgeOfAnySizeGivesTheValuesOfItsUnitEdge) {
    // The worked example g = x + 2y from (1, 1) to (3, 2), ends 3 and 7, and g = x³ along the
    // unit edge, both moved to size 2^j with g read at x/2^j: the problem of the unit edge, so
    // the same values. For even j every quantity of the projection at unit size is the unit
    // edge's, bit for bit. Unchecked, 1/L² left the range below 2^-512 (NaN) and the products
    // with it were rounded into the subnormal range above that (u off at the 1e-5 level).
    auto at_size = [](double size, auto shape) {
        return field([&](Arena& a) { return shape(a, a.mul_f64(0, 1.0 / size), a.mul_f64(1, 1.0 / size)); });
    };
    auto line = [](Arena& a, std::uint64_t x, std::uint64_t y) { return a.add(x, a.mul_f64(y, 2.0)); };
    auto cube = [](Arena& a, std::uint64_t x, std::uint64_t) { return a.mul(a.mul(x, x), x); };
    const struct {
        std::array<double, 2> p0, p1;
        int p;
        double g0, g1;
        bool cubic;
    } shapes[] = {{{1, 1}, {3, 2}, 4, 3.0, 7.0, false}, {{0, 0}, {1, 0}, 10, 0.0, 1.0, true}};
    for (const auto& sh : shapes) {
        EdgeFixture unit(sh.p0, sh.p1, sh.p, sh.g0, sh.g1);
        sh.cubic ? unit.project(at_size(1.0, cube)) : unit.project(at_size(1.0, line));
        const Edge& ue = unit.nx.edge_at({0, 1});
        for (int j : {-1000, -600, -512, 500, 1000}) {
            const double size = std::ldexp(1.0, j);
            EdgeFixture f({sh.p0[0] * size, sh.p0[1] * size}, {sh.p1[0] * size, sh.p1[1] * size}, sh.p, sh.g0, sh.g1);
            sh.cubic ? f.project(at_size(size, cube)) : f.project(at_size(size, line));
            const Edge& e = f.nx.edge_at({0, 1});
            EXPECT_EQ(f.range(e.scalar_dofs), unit.range(ue.scalar_dofs)) << "p " << sh.p << ", size 2^" << j;
            EXPECT_EQ(f.range(e.tangent_dofs), unit.range(ue.tangent_dofs)) << "p " << sh.p << ", size 2^" << j;
        }
    }
}

TEST(Projection, AnOrdinaryEdgeKeepsTheBitsOfItsOwnSize) {
    // g = x³ + 2y on two edges whose larger component lies in an odd binade (2^-3 and 2^3): at
    // unit size they are scaled by 2^4 and 2^-2, so that the Cholesky factor of 2^k·M is exactly
    // 2^(k/2) times that of M. The values are those the projection at the edge's own size gave
    // (before it moved to unit size), bit for bit.
    const struct {
        std::array<double, 2> p0, p1;
        int p;
        double g0, g1;
        std::vector<double> a, b;
    } cases[] = {
        {{0, 0}, {0.2, 0.1}, 4, 0.5, 0.7,
         {0x1.189374bc6a7eap-1, 0x1.3126e978d4ff4p-1, 0x1.4ac083126e961p-1},
         {0x1.9999999999999p-3, 0x1.99999999999a3p-3, 0x1.a9fbe76c8b429p-3, 0x1.cac083126e982p-3}},
        {{1, 2}, {10, 7}, 6, -3.0, 1.5,
         {-0x1.487fffffffff6p+7, -0x1.354ccccccccd4p+8, -0x1.91b3333333326p+8, -0x1.9500000000002p+8,
          -0x1.1abfffffffffcp+8},
         {0x1.27ffffffffeadp+5, 0x1.0c666666667c9p+7, 0x1.c219999999877p+8, 0x1.ec599999999fap+9,
          0x1.b27fffffffffdp+10, 0x1.52bfffffffff8p+11}},
    };
    for (const auto& c : cases) {
        EdgeFixture f(c.p0, c.p1, c.p, c.g0, c.g1);
        f.project(field([](Arena& a) { return a.add(a.mul(a.mul(0, 0), 0), a.mul_f64(1, 2.0)); }));
        const Edge& e = f.nx.edge_at({0, 1});
        EXPECT_EQ(f.range(e.scalar_dofs), c.a) << "power " << c.p;
        EXPECT_EQ(f.range(e.tangent_dofs), c.b) << "power " << c.p;
    }
}

TEST(Projection, ValuesNearTheLargestDoubleAreKeptAndValuesBeyondItRefused) {
    // A constant field with both ends at 1.7e308: range A is the straight line between them,
    // 1.7e308 throughout, and range B zero, at every power. Unchecked, the products of the end
    // values with the rows of M overflowed and range A was NaN.
    for (int p = 2; p <= 10; ++p) {
        EdgeFixture f({0, 0}, {1, 1}, p, 1.7e308, 1.7e308);
        f.project(field([](Arena& a) { return a.new_cst(1.7e308); }));
        const Edge& e = f.nx.edge_at({0, 1});
        expect_near(f.range(e.scalar_dofs), std::vector<double>(std::size_t(p - 1), 1.7e308), 1.7e308 * 1e-11);
        expect_near(f.range(e.tangent_dofs), std::vector<double>(std::size_t(p), 0.0), 0.0);
    }
    // Each range at its own scale: the derivatives of g = 1.5e308·(x + y) lie beyond the largest
    // double along the diagonal, ∇g·(P1 − P0) = 1.5e308 does not; g = 1e300 + 1e-30·x has
    // values near 1e300 and ∇g·(P1 − P0) = 1e-30, which a scale common to both ranges would
    // flush to 0 (range A is the line between the ends; range B holds ∇g·(P1 − P0)).
    const struct {
        std::array<double, 2> p1;
        double g0, g1;
        double a, b;  // the coefficients of x and y in g
        double offset;
    } ranges[] = {{{0.5, 0.5}, 0.0, 1.5e308, 1.5e308, 1.5e308, 0.0}, {{1.0, 0.0}, 1e300, 1e300, 1e-30, 0.0, 1e300}};
    for (const auto& r : ranges) {
        EdgeFixture f({0, 0}, r.p1, 2, r.g0, r.g1);
        f.project(field([&](Arena& a) {
            return a.add_f64(a.add(a.mul_f64(0, r.a), a.mul_f64(1, r.b)), r.offset);
        }));
        const Edge& e = f.nx.edge_at({0, 1});
        const double flux = r.a * r.p1[0] + r.b * r.p1[1];
        expect_near(f.range(e.scalar_dofs), {0.5 * r.g0 + 0.5 * r.g1}, 1e-15 * r.g1);
        expect_near(f.range(e.tangent_dofs), {flux, flux}, 1e-15 * flux);
    }
    // g = 1e308·x from (0, 0) to (2, 0): range B, ∇g·(P1 − P0), is 2e308 throughout, beyond the
    // largest double; range A, with both ends 0, is 0. Refused before any write.
    EdgeFixture f({0, 0}, {2, 0}, 3, 0.0, 0.0);
    const auto before = f.nx.bvals;
    FieldExpr g = field([](Arena& a) { return a.mul_f64(0, 1e308); });
    EXPECT_EQ(fatal_message([&] { f.project(g); }),
              "edge (0, 1) from (0.0, 0.0) to (2.0, 0.0): its prescribed values lie beyond the double range: the "
              "projection of the boundary field onto its flux along it reaches about 2e+308; a smaller boundary field "
              "there helps!");
    EXPECT_EQ(f.nx.bvals, before);
}

TEST(Projection, DerivativesBelowTheNormalRangeAtTheEdgesOwnSizeAreTakenAtUnitSize) {
    // g = c·(ax·x + ay·y)/L from the origin to P1 = L·(bx, by), L = 2^e, written as
    // ((x·2^−e)·ax + (y·2^−e)·ay)·c with every constant normal: ∇g = c·(ax, ay)/L lies below the
    // normal range (about 2^−1080, flushed to 0 or to a few bits), ∇g·(P1 − P0) = c·(ax·bx + ay·by)
    // does not. Range A is the line from 0 to that value, range B that value throughout. Unchecked,
    // ∂g/∂x and ∂g/∂y were taken at the edge's own size and range B came out 0 or digits off.
    const double c = 0x1.4cccccccccccdp0;  // 1.3
    const struct {
        int e, cexp;                  // L = 2^e, c·2^cexp the factor
        double ax, ay, bx, by;
    } cases[] = {
        {500, -580, 1, 0, 1, 0},          // along x: ∂g/∂x = 1.3·2^−1080, flushed to 0
        {500, -560, 0, 1, 0, 1},          // along y: 1.3·2^−1060, a subnormal of 14 bits
        {100, -980, 1, 2, -0.75, 1},      // a slanted edge, both derivatives below the range
        {1000, -76, 1, 0, 0.5, 0.5},      // a diagonal edge of length 2^999.5, g along x alone
        {300, -775, 0, 1, 1, 0},          // g constant along the edge: range B is 0
    };
    for (const auto& cs : cases) {
        const double L = std::ldexp(1.0, cs.e), f = std::ldexp(c, cs.cexp);
        const double flux = f * (cs.ax * cs.bx + cs.ay * cs.by);
        for (int p = 2; p <= 10; ++p) {
            EdgeFixture fx({0, 0}, {L * cs.bx, L * cs.by}, p, 0.0, flux);
            fx.project(field([&](Arena& a) {
                const std::uint64_t xs = a.mul_f64(0, 1.0 / L), ys = a.mul_f64(1, 1.0 / L);
                return a.mul_f64(a.add(a.mul_f64(xs, cs.ax), a.mul_f64(ys, cs.ay)), f);
            }));
            const Edge& e = fx.nx.edge_at({0, 1});
            std::vector<double> line, along(std::size_t(p), flux);
            for (int i = 1; i < p; ++i) line.push_back(flux * i / p);
            const double tol = 1e-10 * std::ldexp(1.0, std::ilogb(f));
            expect_near(fx.range(e.scalar_dofs), line, tol);
            expect_near(fx.range(e.tangent_dofs), along, tol);
            if (flux != 0.0) {
                for (double b : fx.range(e.tangent_dofs)) EXPECT_NE(b, 0.0) << "2^" << cs.e << ", power " << p;
            }
        }
    }
    // On an edge shorter than its unit size the derivatives are taken at its own size, where they
    // are the larger: g = 2^1000·exp(x·2^−600) along (0, 0)-(2^−500, 0) has ∂g/∂x = 2^400 through
    // the inner derivative 2^−600, which at unit size, 2^−1100, would be flushed to 0;
    // ∇g·(P1 − P0) = 2^−100, and range A is 2^1000 (exp of at most 2^−1100 is 1).
    for (int p : {2, 10}) {
        EdgeFixture fx({0, 0}, {std::ldexp(1.0, -500), 0}, p, std::ldexp(1.0, 1000), std::ldexp(1.0, 1000));
        fx.project(field([](Arena& a) {
            return a.mul_f64(a.exp(a.mul_f64(0, std::ldexp(1.0, -600))), std::ldexp(1.0, 1000));
        }));
        const Edge& e = fx.nx.edge_at({0, 1});
        expect_near(fx.range(e.scalar_dofs), std::vector<double>(std::size_t(p - 1), std::ldexp(1.0, 1000)),
                    std::ldexp(1.0, 1000 - 36));
        expect_near(fx.range(e.tangent_dofs), std::vector<double>(std::size_t(p), std::ldexp(1.0, -100)),
                    std::ldexp(1.0, -100 - 36));
    }
    // Where the derivatives at unit size leave the range the edge's own size gives them, as it
    // always did: g = 1e300·y + 1 along y = 1 over 2^500 has 2^500·∂g/∂y = inf, but g_s = 0, range
    // A is the constant 1e300 + 1 and range B is 0.
    for (int p : {2, 10}) {
        const double L = std::ldexp(1.0, 500), g = 1e300 + 1.0;
        EdgeFixture fx({0, 1}, {L, 1}, p, g, g);
        fx.project(field([](Arena& a) { return a.add_f64(a.mul_f64(1, 1e300), 1.0); }));
        const Edge& e = fx.nx.edge_at({0, 1});
        expect_near(fx.range(e.scalar_dofs), std::vector<double>(std::size_t(p - 1), g), 1e-11 * g);
        EXPECT_EQ(fx.range(e.tangent_dofs), std::vector<double>(std::size_t(p), 0.0));
    }
}

TEST(Projection, ConstantsAtTheTopOfTheRangeAreTheConstantsAndValuesBeyondItRefused) {
    // A constant field g = ±c with c up to 1,024 ulps below the largest double, at every power:
    // range A is c to the solve's rounding (a few hundred ulps), range B 0. Where that rounding
    // goes beyond the largest double (from power 4 on for c = DBL_MAX) range A is c itself.
    // Unchecked, those values were refused as lying beyond the double range.
    for (int ulps : {0, 1, 16, 1024}) {
        double cst = DBL_MAX;
        for (int i = 0; i < ulps; ++i) cst = std::nextafter(cst, 0.0);
        for (const double g : {cst, -cst}) {
            for (int p = 2; p <= 10; ++p) {
                EdgeFixture fx({0, 0}, {1, 1}, p, g, g);
                fx.project(field([&](Arena& a) { return a.new_cst(g); }));
                const Edge& e = fx.nx.edge_at({0, 1});
                const std::vector<double> want(std::size_t(p - 1), g);
                if (ulps == 0 && p >= 4) {
                    EXPECT_EQ(fx.range(e.scalar_dofs), want) << "g " << g << ", power " << p;
                } else {
                    expect_near(fx.range(e.scalar_dofs), want, 1e-12 * cst);
                }
                EXPECT_EQ(fx.range(e.tangent_dofs), std::vector<double>(std::size_t(p), 0.0));
            }
        }
    }
    // g = DBL_MAX·(1 − x·2^−m) along (0, 0)-(1, 0): the coefficients DBL_MAX·(1 − i/(P·2^m)) lie
    // within 2^−m of the top, range B is −DBL_MAX·2^−m. From 2^−45 on the solve had rounded them
    // beyond the range.
    for (int m : {45, 52}) {
        const double drop = std::ldexp(1.0, -m);
        for (int p = 2; p <= 10; ++p) {
            EdgeFixture fx({0, 0}, {1, 0}, p, DBL_MAX, DBL_MAX * (1.0 - drop));
            fx.project(field([&](Arena& a) { return a.mul_f64(a.rev_sub_f64(1.0, a.mul_f64(0, drop)), DBL_MAX); }));
            const Edge& e = fx.nx.edge_at({0, 1});
            std::vector<double> line;
            for (int i = 1; i < p; ++i) line.push_back(DBL_MAX * (1.0 - drop * i / p));
            expect_near(fx.range(e.scalar_dofs), line, 1e-13 * DBL_MAX);
            expect_near(fx.range(e.tangent_dofs), std::vector<double>(std::size_t(p), -DBL_MAX * drop),
                        1e-11 * DBL_MAX * drop);
        }
    }
    // Truly beyond: g = 4·1e308·s·(1 − s) along (0, 0)-(4, 0) (s = x/4), 1e308 at its middle and 0
    // at its ends, is u = 2e308·B_1 at power 2: a coefficient beyond the largest double, which the
    // straight line and its bubble leave there. Refused as before, before any write.
    EdgeFixture fx({0, 0}, {4, 0}, 2, 0.0, 0.0);
    const auto before = fx.nx.bvals;
    FieldExpr bump = field([](Arena& a) {
        const std::uint64_t s = a.mul_f64(0, 0.25);
        return a.mul_f64(a.mul_f64(a.mul(s, a.rev_sub_f64(1.0, s)), 4.0), 1e308);
    });
    EXPECT_EQ(fatal_message([&] { fx.project(bump); }),
              "edge (0, 1) from (0.0, 0.0) to (4.0, 0.0): its prescribed values lie beyond the double range: the "
              "projection of the boundary field onto its values of u reaches about 2e+308; a smaller boundary field "
              "there helps!");
    EXPECT_EQ(fx.nx.bvals, before);
}

TEST(Projection, AnEdgeWithoutADirectionIsRefused) {
    // Its tangent, along which the flux is prescribed, does not exist. Unchecked, 1/L was inf or
    // NaN and so was every prescribed value.
    const struct {
        std::array<double, 2> p0, p1;
        std::string message;
    } cases[] = {
        {{1, 1}, {1, 1}, "edge (0, 1) from (1.0, 1.0) to (1.0, 1.0): its vertices coincide"},
        {{0, 0}, {INFINITY, 0}, "edge (0, 1) from (0.0, 0.0) to (inf, 0.0): its length is not a finite double"},
        {{-1e308, 0}, {1e308, 0}, "edge (0, 1) from (-1e+308, 0.0) to (1e+308, 0.0): its length is not a finite double"},
    };
    for (const auto& c : cases) {
        EdgeFixture f(c.p0, c.p1, 3, 1.0, 1.0);
        EXPECT_EQ(fatal_message([&] { f.project(field([](Arena& a) { return a.new_cst(1.0); })); }),
                  c.message + ", so it has no direction to project the boundary field along; an edge needs two distinct "
                              "vertices at finite points!");
    }
}

TEST(Projection, RefusesAFreeEndVertexBeforeWriting) {
    // Edge constrained while its second vertex stayed free: its value would be read at a free id.
    Nexus nx = Nexus::build({{0, 0}, {1, 0}}, {{{0, 1}, 3}}, {});
    nx.set_boundary({0}, {{0, 1}});
    nx.set_dofs();
    const auto before = nx.bvals;
    EXPECT_THROW(nx.embed_bcond({}, {{0, 1}}, field([](Arena& a) { return a.add(0, 1); })), Fatal);
    EXPECT_EQ(nx.bvals, before);
}

TEST(EmbedBcond, VerticesAndEdges) {
    Nexus nx = one_cell(3);
    nx.set_boundary({0, 1, 2}, {{0, 1}});
    // g = 5 + x: vertex values, each listing once however often (k and -k alike).
    auto g = field([](Arena& a) { return a.add_f64(0, 5.0); });
    nx.embed_bcond({1, -1, 1, 2, 0}, {{0, 1}, {0, 1}}, g);
    EXPECT_EQ(nx.bvals[nx.vertices[0].dofs.slot(0)], 5.0);
    EXPECT_EQ(nx.bvals[nx.vertices[1].dofs.slot(0)], 6.0);
    EXPECT_EQ(nx.vertices[1].vals.data, (std::vector<double>{6.0}));
    const Edge& e = nx.edge_at({0, 1});
    EdgeFixture ref({0, 0}, {1, 0}, 3, 5.0, 6.0);
    ref.project(g);
    expect_near({nx.bvals[e.scalar_dofs.slot(0)], nx.bvals[e.scalar_dofs.slot(1)]},
                ref.range(ref.nx.edge_at({0, 1}).scalar_dofs), 0.0);

    struct Case {
        std::vector<std::int32_t> vers;
        std::vector<EdgeKey> edges;
        const char* message;
    } cases[] = {
        {{3}, {}, "index out of bounds: the len is 3 but the index is 3"},
        // -k addresses vertex k; one past the vertices is named as written.
        {{0, -3}, {}, "index out of bounds: the len is 3 but the index is -3"},
        {{std::numeric_limits<std::int32_t>::min()}, {}, "index out of bounds: the len is 3 but the index is -2147483648"},
        {{}, {{1, 0}}, "no entry found for key"},
    };
    for (const Case& c : cases) {
        try {
            nx.embed_bcond(c.vers, c.edges, g);
            ADD_FAILURE() << "expected " << c.message;
        } catch (const Fatal& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(EmbedBcond, ValuesThatAreNotFiniteAreNamedAndTheCallChangesNothing) {
    // The prescribed values of a vertex are g there, those of an edge come from the derivative of
    // g along it: a g that is inf at a vertex, or a derivative that is NaN on an edge (|y| = √(y²)
    // has 0/0 for its derivative along y = 0, while its values there are finite), is refused
    // naming the vertex or edge, and neither pass leaves a value behind. Unchecked, inf and NaN
    // went into the prescribed values, and assemble blamed a sum beyond the largest double.
    Nexus nx = one_cell(3);
    nx.set_boundary({0, 1, 2}, {{0, 1}, {0, 2}});
    nx.embed_bcond({0, 1, 2}, {{0, 1}, {0, 2}}, field([](Arena& a) { return a.add_f64(0, 5.0); }));
    const auto bvals = nx.bvals;
    std::vector<Dym> vals;
    for (const Ver& v : nx.vertices) vals.push_back(v.vals);
    const std::string t0 = f64_text(gauss_rule<6>().t[0]);
    const struct {
        FieldExpr g;
        std::string message;
    } cases[] = {
        {field([](Arena& a) { return a.rev_div_f64(1.0, a.mul_f64(0, 0.0)); }),
         "vertex 0 at (0.0, 0.0): the boundary field is inf there, and a prescribed value must be finite: a boundary "
         "field finite at every listed vertex helps!"},
        {field([](Arena& a) { return a.add(a.sqrt(a.mul(1, 1)), 0); }),
         "edge (0, 1) from (0.0, 0.0) to (1.0, 0.0): the derivative of the boundary field is not finite at (" + t0 +
             ", 0.0) on it (nan along x, nan along y); its prescribed values come from that derivative and must be "
             "finite: a boundary field with finite derivatives along every listed edge helps!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fatal_message([&] { nx.embed_bcond({0, 1, 2}, {{0, 1}, {0, 2}}, c.g); }), c.message);
        EXPECT_EQ(nx.bvals, bvals);
        for (std::size_t v = 0; v < vals.size(); ++v) EXPECT_EQ(nx.vertices[v].vals.data, vals[v].data) << "vertex " << v;
    }
}
