// The per-cell error kernels and the error norms of a model: exact reproduction of polynomial
// fields on every cell variant, offsets with closed-form errors, the reference's node list, the
// failures of value and node reads, and the cell-set semantics of the chunked sums.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <string>

#include "api/errnorm.hpp"
#include "elems/err_energy.hpp"
#include "report_fixture.hpp"
#include "test_util.hpp"

using testutil::fatal_message;

using namespace kv;
using namespace kv::testing;

TEST(CellErr, PolynomialFieldsAreReproducedOnEveryVariant) {
    const double a = 0.9, b = 1.6, area = a * b / 2;
    const std::array<std::array<int, 3>, 3> orders{{{0, 1, 2}, {2, 1, 0}, {1, 2, 0}}};
    int n = 0;
    for (const Variant& v : all_variants()) {
        SCOPED_TRACE("family " + std::to_string(int(v.family)) + " p " + std::to_string(v.p) + " q " +
                     std::to_string(v.q));
        // The largest degrees the cell holds: q on edge A, so min(p, q) and one less for phi.
        const int d = std::min(v.p, v.q);
        const Poly u = full_poly(d);
        const VecPoly phi{full_poly(d - 1, 0.5), full_poly(d - 1, -2.0)};
        Elem e = CellFit::cell(v.family, v.p, v.q, right_triangle(a, b, orders[std::size_t(n++) % 3]));
        ASSERT_LT(CellFit::store(e, u, phi), 1e-10) << "fields outside the cell's spaces";

        FieldExpr ru = reference({u});
        FieldExpr rphi = reference({phi.f1, phi.f2});
        EXPECT_LT(std::sqrt(cell_disp_err(e, ru)), 1e-9);
        EXPECT_LT(std::sqrt(cell_flux_err(e, rphi)), 1e-9);
        // Constant offsets: the error is offset² times the area.
        FieldExpr shifted = reference({u + Poly::constant(0.5)});
        EXPECT_NEAR(cell_disp_err(e, shifted), 0.25 * area, 1e-12);
        FieldExpr shifted2 = reference({phi.f1 + Poly::constant(0.5), phi.f2 - Poly::constant(1.0)});
        EXPECT_NEAR(cell_flux_err(e, shifted2), 1.25 * area, 1e-12);
    }
}

// The scaled forms work on values and references scaled by powers of two, which is exact: on an
// ordinary cell they give the plain squared errors bit for bit, and on values and reference
// times 2^600 (whose plain squares overflow) those errors times 2^1200, exactly.
TEST(CellErr, ScaledFormsAreThePlainErrorsTimesAPowerOfTwo) {
    const double big = std::ldexp(1.0, 600);
    for (const Variant& v : all_variants()) {
        SCOPED_TRACE("family " + std::to_string(int(v.family)) + " p " + std::to_string(v.p) + " q " +
                     std::to_string(v.q));
        const int d = std::min(v.p, v.q);
        const Poly u = full_poly(d);
        const VecPoly phi{full_poly(d - 1, 0.5), full_poly(d - 1, -2.0)};
        Elem e = CellFit::cell(v.family, v.p, v.q, right_triangle(0.9, 1.6, {1, 2, 0}));
        ASSERT_LT(CellFit::store(e, u, phi), 1e-10);
        const Poly ur = u + Poly::constant(0.5);
        const Poly p1 = phi.f1 + Poly::constant(0.5), p2 = phi.f2 - Poly::constant(1.0);
        FieldExpr ru = reference({ur}), rphi = reference({p1, p2});
        const double disp = cell_disp_err(e, ru), flux = cell_flux_err(e, rphi);
        EXPECT_EQ(cell_disp_err_scaled(e, ru).value(), disp);
        EXPECT_EQ(cell_flux_err_scaled(e, rphi).value(), flux);

        for (Dym* vals : {&e.ext_vals, &e.int_vals})
            for (double& x : vals->data) x = std::ldexp(x, 600);
        FieldExpr bu = reference({big * ur}), bphi = reference({big * p1, big * p2});
        EXPECT_FALSE(std::isfinite(cell_disp_err(e, bu)));
        for (const auto& [got, plain] : {std::pair{cell_disp_err_scaled(e, bu), disp}, std::pair{cell_flux_err_scaled(e, bphi), flux}}) {
            EXPECT_EQ(got.m, Wide::of(plain, 1200).m);
            EXPECT_EQ(got.e, Wide::of(plain, 1200).e);
        }
    }
}

TEST(CellErr, ReferenceNodes) {
    // Tri p = 3 on the triangle (0,0), (2,0), (0,1) (area 1) holding u = x, phi = (y, 1).
    Elem e = CellFit::cell(ElemFamily::Tri, 3, 3, right_triangle(2.0, 1.0, {0, 1, 2}));
    CellFit::store(e, Poly{{{{1, 0}, 1.0}}}, {Poly{{{{0, 1}, 1.0}}}, Poly::constant(1.0)});
    // Nodes 0: x, 1: y, 2: the constant 1, 3: the constant 0.
    auto ref = [](std::vector<std::uint64_t> nodes) {
        FieldExpr f;
        f.arena.new_var();
        f.arena.new_var();
        f.arena.new_cst(1.0);
        f.arena.new_cst(0.0);
        f.nodes = std::move(nodes);
        return f;
    };
    auto disp_on = [](const Elem& c, FieldExpr f) { return cell_disp_err(c, f); };
    auto disp = [&](FieldExpr f) { return disp_on(e, std::move(f)); };
    auto flux = [&](FieldExpr f) { return cell_flux_err(e, f); };

    // Only the first node (disp) or the first two (flux) are read, even past the arena's end.
    EXPECT_NEAR(disp(ref({0, 99})), 0.0, 1e-24);
    EXPECT_NEAR(flux(ref({1, 2, 99})), 0.0, 1e-24);
    // ∫ (x − 1)² over the cell = ∫ x² − 2∫x + area = 2/3 − 4/3 + 1.
    EXPECT_NEAR(disp(ref({2})), 1.0 / 3.0, 1e-14);
    // Both components compared with one node, y: ∫ (y − y)² + (1 − y)² = 1 − 2/3 + 1/6.
    EXPECT_NEAR(flux(ref({1, 1})), 0.5, 1e-14);
    // Zero reference on zero values: a² · area with a = 1.
    Elem zero = e;
    std::fill(zero.ext_vals.data.begin(), zero.ext_vals.data.end(), 0.0);
    std::fill(zero.int_vals.data.begin(), zero.int_vals.data.end(), 0.0);
    EXPECT_NEAR(disp_on(zero, ref({2})), 1.0, 1e-14);

    const struct {
        std::string got;
        const char* message;
    } failures[] = {
        {fatal_message([&] { disp(ref({})); }), "index out of bounds: the len is 0 but the index is 0"},
        {fatal_message([&] { flux(ref({2})); }), "index out of bounds: the len is 1 but the index is 1"},
        {fatal_message([&] { disp(ref({7})); }), "index out of bounds: the len is 4 but the index is 7"},
        // the first pair is checked first
        {fatal_message([&] { flux(ref({8, 9})); }), "index out of bounds: the len is 4 but the index is 8"},
        {fatal_message([&] { flux(ref({2, 9})); }), "index out of bounds: the len is 4 but the index is 9"},
        // a one-node arena fails when y is seeded, before anything else
        {fatal_message([&] {
             FieldExpr f;
             f.arena.new_var();
             f.nodes = {5};
             cell_flux_err(Elem(e), f);
         }),
         "index out of bounds: the len is 1 but the index is 1"},
    };
    for (const auto& f : failures) EXPECT_EQ(f.got, f.message);
}

TEST(CellErr, UnstoredValuesAndDegenerateCells) {
    FieldExpr u = reference({Poly::constant(2.0)});
    FieldExpr phi = reference({Poly::constant(2.0), Poly::constant(1.0)});
    Elem e = CellFit::cell(ElemFamily::Tri2, 4, 2, right_triangle(1, 1, {0, 1, 2}));
    const std::string unstored = "index out of bounds: the len is 0 but the index is 0";
    EXPECT_EQ(fatal_message([&] { cell_disp_err(e, u); }), unstored);
    EXPECT_EQ(fatal_message([&] { cell_flux_err(e, phi); }), unstored);

    // Collinear vertices: |det| = 0 makes the scalar error 0; the mapped modes are not finite.
    Elem flat = CellFit::cell(ElemFamily::Tri, 2, 2, {0, 0, 1, 1, 2, 2});
    flat.ext_vals = Dym(12, 1, 1.0);
    EXPECT_EQ(cell_disp_err(flat, u), 0.0);
    EXPECT_TRUE(std::isnan(cell_flux_err(flat, phi)));
}

TEST(ErrNorm, CellSets) {
    EXPECT_EQ(disp_err(Nexus::build({}, {}, {}), reference({Poly::constant(1.0)}), {}), 0.0);

    const Poly u = full_poly(3);
    const VecPoly phi{full_poly(2), full_poly(2, 1.0)};
    const Nexus nx = square_model(6, 3, u, phi);  // 72 cells
    const Poly x{{{{1, 0}, 1.0}}};
    // u_ref = u + 0.5 + x:  ∫ (0.5 + x)² over the square = 0.25 + 0.5 + 1/3.
    const FieldExpr ru = reference({u + Poly::constant(0.5) + x});
    // phi_ref = phi + (x, 1):  ∫ x² + 1 = 4/3.
    const FieldExpr rphi = reference({phi.f1 + x, phi.f2 + Poly::constant(1.0)});
    EXPECT_NEAR(disp_err(nx, ru, {}), std::sqrt(13.0 / 12.0), 1e-12);
    EXPECT_NEAR(flux_err(nx, rphi, {}), std::sqrt(4.0 / 3.0), 1e-12);

    // Listing every cell equals the empty set; a partition adds up; duplicates count once.
    std::vector<std::uint64_t> all, low, high;
    for (std::uint64_t i = 0; i < 72; ++i) {
        all.push_back(71 - i);
        (i % 3 == 0 ? low : high).push_back(i);
    }
    const double whole = disp_err(nx, ru, {});
    EXPECT_NEAR(disp_err(nx, ru, all), whole, 1e-13);
    const double a = disp_err(nx, ru, low), b = disp_err(nx, ru, high);
    EXPECT_NEAR(a * a + b * b, whole * whole, 1e-13);
    const double fa = flux_err(nx, rphi, low), fb = flux_err(nx, rphi, high);
    EXPECT_NEAR(fa * fa + fb * fb, 4.0 / 3.0, 1e-12);
    EXPECT_EQ(disp_err(nx, ru, {5, 3, 5, 3}), disp_err(nx, ru, {3, 5}));
    // Cell 0 is the triangle 0 <= y <= x <= h, h = 1/6: ∫ (0.5 + x)² = ∫_0^h (0.5 + x)²·x dx.
    const double h = 1.0 / 6.0;
    const double e0 = disp_err(nx, ru, {0});
    EXPECT_NEAR(e0 * e0, 0.25 * h * h / 2 + h * h * h / 3 + h * h * h * h / 4, 1e-14);

    // An index past the end fails even when the others are valid.
    EXPECT_EQ(fatal_message([&] { disp_err(nx, ru, {0, 1, 72}); }),
              "index out of bounds: the len is 72 but the index is 72");
    EXPECT_EQ(fatal_message([&] { flux_err(nx, rphi, {1000, 4}); }),
              "index out of bounds: the len is 72 but the index is 1000");
}
