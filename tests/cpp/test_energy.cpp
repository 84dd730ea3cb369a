// The cell energy kernel and the energy of a model: polynomial fields stored on cells of every
// variant against their exact integrals, the constants, the failures of a value read, and the
// parallel sum over many cells with its lowest-cell error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "api/energy.hpp"
#include "elems/err_energy.hpp"
#include "report_fixture.hpp"

using namespace kv;
using namespace kv::testing;

namespace {

// The four integrals of the energy for the fields u and phi over a region, from `integral`.
struct Integrals {
    double x, y, z, w;
};

template <class Integral>
Integrals integrals(const Poly& u, const VecPoly& phi, Integral integral) {
    const Poly ux = u.dx(), uy = u.dy();
    const Poly curl = phi.curl();
    return {integral(ux * ux + uy * uy), integral(ux * phi.f1 + uy * phi.f2),
            integral(phi.f1 * phi.f1 + phi.f2 * phi.f2), integral(curl * curl)};
}

double energy_of(const Integrals& i, double c0, double c1, double c2) {
    return c0 * i.x - 2 * c0 * i.y + c1 * i.z + c2 * i.w;
}

// The six vertex orders of a triangle: three of each orientation.
constexpr std::array<std::array<int, 3>, 6> kOrders{
    {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}}};

// u of the largest degree the cell reproduces (min(p, q): edge A carries degree q), phi one less.
struct Fields {
    Poly u;
    VecPoly phi;
};
Fields fields_for(const Variant& v) {
    const int d = std::min(v.p, v.q);
    return {full_poly(d), {full_poly(d - 1, 1.0), full_poly(d - 1, 2.5)}};
}

// Runs f on a cell of every variant, 1.25 × 0.8 in the vertex orders in turn, holding the
// polynomial fields of its spaces.
template <class F>
void each_fitted_cell(F&& f) {
    int n = 0;
    for (const Variant& v : all_variants()) {
        SCOPED_TRACE("family " + std::to_string(int(v.family)) + " p " + std::to_string(v.p) + " q " +
                     std::to_string(v.q));
        const Fields fields = fields_for(v);
        Elem e = CellFit::cell(v.family, v.p, v.q, right_triangle(1.25, 0.8, kOrders[std::size_t(n++) % kOrders.size()]));
        ASSERT_LT(CellFit::store(e, fields.u, fields.phi), 1e-10);
        f(e);
    }
}

}  // namespace

TEST(CellEnergy, PolynomialFieldsGiveTheirExactEnergy) {
    const double a = 1.25, b = 0.8;
    const double c0 = 1.5, c1 = 2.0, c2 = 0.75;
    int n = 0;
    for (const Variant& v : all_variants()) {
        const auto order = kOrders[static_cast<std::size_t>(n++) % kOrders.size()];
        SCOPED_TRACE("family " + std::to_string(int(v.family)) + " p " + std::to_string(v.p) + " q " +
                     std::to_string(v.q) + " order " + std::to_string(order[0]) + std::to_string(order[1]));
        const Fields f = fields_for(v);
        Elem e = CellFit::cell(v.family, v.p, v.q, right_triangle(a, b, order));
        ASSERT_LT(CellFit::store(e, f.u, f.phi), 1e-10) << "fields outside the cell's spaces";
        const Integrals in = integrals(f.u, f.phi, [&](const Poly& g) { return g.integral(a, b); });
        const double scale =
            std::fabs(c0 * in.x) + 2 * std::fabs(c0 * in.y) + std::fabs(c1 * in.z) + c2 * in.w;
        EXPECT_NEAR(cell_energy(e, c0, c1, c2), energy_of(in, c0, c1, c2), 1e-10 * scale);
    }
}

// The scaled form works on values scaled by powers of two, which is exact: on a cell whose
// values keep every product in range it gives the plain energy bit for bit, and on the same
// values times 2^600 (whose plain energy overflows) that energy times 2^1200, exactly.
TEST(CellEnergy, ScaledFormIsThePlainEnergyTimesAPowerOfTwo) {
    const double c0 = 1.5, c1 = 2.0, c2 = 0.75;
    each_fitted_cell([&](Elem& e) {
        const double plain = cell_energy(e, c0, c1, c2);
        EXPECT_EQ(cell_energy_scaled(e, c0, c1, c2).value(), plain);
        for (Dym* vals : {&e.ext_vals, &e.int_vals})
            for (double& x : vals->data) x = std::ldexp(x, 600);
        EXPECT_FALSE(std::isfinite(cell_energy(e, c0, c1, c2)));
        const Wide big = cell_energy_scaled(e, c0, c1, c2);
        const Wide want = Wide::of(plain, 1200);
        EXPECT_EQ(big.m, want.m);
        EXPECT_EQ(big.e, want.e);
    });
}

// The cell moved by 2^-600 keeps X, Y and Z and multiplies W by 2^1200, so under c2 = 2^-100 its
// energy is its own W times 2^1100 (c0 X − 2 c0 Y + c1 Z lies 2^1100 below, beyond the last
// bit): the scaled form gives it, though c2 at unit size, c2·2^1200, lies beyond the range. Its
// constants are taken to unit scale by exponents, c2's with its 2^1200; unchecked, c2 scaled by
// the others' exponent was 2^1099, and its products overflowed.
TEST(CellEnergy, ScaledFormOfATinyCellUnderALargeC2) {
    each_fitted_cell([](Elem& e) {
        const Wide w = cell_energy_scaled(e, 0.0, 0.0, 1.0);
        ASSERT_GT(w.m, 0.0);
        Elem tiny = e;
        for (double& x : tiny.coords) x = std::ldexp(x, -600);
        const Wide got = cell_energy_scaled(tiny, 1.0, 2.0, std::ldexp(1.0, -100));
        EXPECT_EQ(got.m, w.m);
        EXPECT_EQ(got.e, w.e + 1100);
    });
}

// Values of u all equal to c with φ = 0: summed about 0, Σ a_k·∇N_k keeps its rounding, whose
// square leaves the range at c = 1e200 and the largest double; about the middle of the values
// ∇u_h, and so the energy, is exactly 0 on every variant. Unchecked (ū taken as 0) each of them
// had the energy of that rounding.
TEST(CellEnergy, EqualValuesOfUHaveNoEnergyAboutTheirMiddle) {
    each_fitted_cell([](Elem& e) {
        CellFit::store(e, Poly::constant(1.0), {Poly{}, Poly{}});
        for (double c : {1e200, 1.5, std::numeric_limits<double>::max()}) {
            SCOPED_TRACE("c " + std::to_string(c));
            Elem held = e;
            for (Dym* vals : {&held.ext_vals, &held.int_vals})
                for (double& x : vals->data) x = std::fabs(x - 1.0) < 1e-6 ? c : 0.0;
            if (c != 1.5) {
                EXPECT_FALSE(std::isfinite(cell_energy(held, 1.0, 2.0, 1.0)));
            }
            const Wide w = cell_energy_scaled(held, 1.0, 2.0, 1.0, true);
            EXPECT_EQ(w.m, 0.0);
        }
    });
}

TEST(CellEnergy, LinearInTheConstantsAndZeroForZeroValues) {
    Elem e = CellFit::cell(ElemFamily::Tri3, 5, 3, right_triangle(1.0, 2.0, {2, 0, 1}));
    const Fields f = fields_for({ElemFamily::Tri3, 5, 3});
    ASSERT_LT(CellFit::store(e, f.u, f.phi), 1e-10);
    const double e0 = cell_energy(e, 1, 0, 0), e1 = cell_energy(e, 0, 1, 0), e2 = cell_energy(e, 0, 0, 1);
    const double c0 = -0.5, c1 = 3.0, c2 = 1.25;
    EXPECT_NEAR(cell_energy(e, c0, c1, c2), c0 * e0 + c1 * e1 + c2 * e2, 1e-12 * (std::fabs(e0) + e1 + e2));

    // All values zero: E is +0.0 whatever the signs of the constants.
    std::fill(e.ext_vals.data.begin(), e.ext_vals.data.end(), 0.0);
    std::fill(e.int_vals.data.begin(), e.int_vals.data.end(), 0.0);
    for (double k : {1.0, -1.0}) {
        const double z = cell_energy(e, k, -k, k);
        EXPECT_EQ(z, 0.0);
        EXPECT_FALSE(std::signbit(z));
    }
}

TEST(CellEnergy, DegenerateCellIsNotANumberAndPowerTwoReadsNoInteriorValue) {
    Elem flat = CellFit::cell(ElemFamily::Tri, 3, 3, {0, 0, 1, 1, 2, 2});
    flat.ext_vals = Dym(18, 1, 1.0);
    flat.int_vals = Dym(4, 1, 1.0);
    EXPECT_TRUE(std::isnan(cell_energy(flat, 1, 1, 1)));

    // u = x, phi = (1, 0): X = Y = Z = area, W = 0, so E = (c1 - c0)·area.
    Elem e = CellFit::cell(ElemFamily::Tri1, 2, 2, right_triangle(2.0, 1.0, {1, 2, 0}));
    CellFit::store(e, Poly{{{{1, 0}, 1.0}}}, {Poly::constant(1.0), Poly{}});
    e.int_vals = Dym();
    EXPECT_NEAR(cell_energy(e, 1.0, 3.0, 5.0), 2.0, 1e-12);
}

TEST(CellEnergy, ValueReadsAreBoundsChecked) {
    auto with = [](ElemFamily f, int p, int q, std::size_t ne, std::size_t ni) {
        Elem e = CellFit::cell(f, p, q, right_triangle(1, 1, {0, 1, 2}));
        if (ne) e.ext_vals = Dym(ne, 1, 0.5);
        if (ni) e.int_vals = Dym(ni, 1, 0.5);
        return e;
    };
    Elem bad_tag = with(ElemFamily::Tri, 2, 2, 12, 0);
    bad_tag.tag = 36;
    Elem low_q = with(ElemFamily::Tri2, 3, 3, 18, 4);
    low_q.q = 1;
    const struct {
        Elem cell;
        const char* message;
    } cases[] = {
        // values not stored yet: the first read, vertex v0 with id 0
        {with(ElemFamily::Tri, 4, 4, 0, 0), "index out of bounds: the len is 0 but the index is 0"},
        // one external value short (ne = 18 at p = 3): the last vector edge id
        {with(ElemFamily::Tri, 3, 3, 17, 4), "index out of bounds: the len is 17 but the index is 17"},
        // interior list short (ni = 4): the second vector interior id, row 2
        {with(ElemFamily::Tri, 3, 3, 18, 2), "index out of bounds: the len is 2 but the index is 2"},
        // Tri2 at p = 4, q = 3: ne = 22; ext list cut below the scalar edge-C range (8 .. 10)
        {with(ElemFamily::Tri2, 4, 3, 9, 11), "index out of bounds: the len is 9 but the index is 10"},
        {bad_tag, "index out of bounds: the len is 36 but the index is 36"},
        {low_q, "undefined element power!"},
    };
    for (const auto& c : cases) {
        try {
            cell_energy(c.cell, 1, 1, 1);
            ADD_FAILURE() << "no error, expected " << c.message;
        } catch (const Fatal& err) {
            EXPECT_STREQ(err.what(), c.message);
        }
    }
}

namespace {

// ∫ over the unit square of Σ c_ij x^i y^j: Σ c_ij / ((i + 1)(j + 1)).
double square_integral(const Poly& g) {
    double s = 0.0;
    for (const auto& [ij, v] : g.c) s += v / ((ij.first + 1) * (ij.second + 1));
    return s;
}

}  // namespace

TEST(ModelEnergy, HalfTheSummedCellEnergies) {
    EXPECT_EQ(energy(Nexus::build({}, {}, {})), 0.0);

    const Poly u = full_poly(2);
    const VecPoly phi{full_poly(1, 1.0), full_poly(1, 3.0)};
    Nexus nx = square_model(6, 2, u, phi);
    nx.consts = {1.5, 2.0, 0.5};
    const Integrals in = integrals(u, phi, square_integral);
    EXPECT_NEAR(energy(nx), 0.5 * energy_of(in, 1.5, 2.0, 0.5), 1e-12);

    // A single cell is summed on the calling thread: exactly half its energy.
    Nexus one = Nexus::build({{0, 0}, {1, 0}, {0, 1}}, {}, {{{0, 1, 2}, 3, 3}});
    CellFit::store(one.cells[0], u, phi);
    EXPECT_EQ(energy(one), 0.5 * cell_energy(one.cells[0], 1, 1, 1));
}

TEST(ModelEnergy, RaisesTheErrorOfTheLowestFailingCell) {
    const Poly u = full_poly(2);
    const VecPoly phi{full_poly(1), full_poly(1)};
    for (int round = 0; round < 5; ++round) {
        for (bool short_first : {true, false}) {
            Nexus nx = square_model(6, 2, u, phi);  // 72 cells
            Elem& low = nx.cells[10];
            Elem& high = nx.cells[60];
            (short_first ? low : high).ext_vals = Dym(3, 1);
            (short_first ? high : low).ext_vals = Dym();
            try {
                energy(nx);
                ADD_FAILURE() << "no error";
            } catch (const Fatal& err) {
                EXPECT_STREQ(err.what(), short_first ? "index out of bounds: the len is 3 but the index is 3"
                                                     : "index out of bounds: the len is 0 but the index is 0");
            }
        }
    }
}
