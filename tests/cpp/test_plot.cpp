// Plot data: sample parameters, edge sampling, the cells' scalar and vector samples, the mesh
// lines, edge curves, surface patches and arrows of the requests (on a four-cell fan that holds
// all four families, with values written straight onto the records), and the accumulator block.
// Results that follow the pool's or the edge map's order are compared as sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "api/gate.hpp"
#include "api/nexus.hpp"
#include "api/plot.hpp"
#include "elems/plot.hpp"
#include "elems/sample.hpp"
#include "exact_geom.hpp"
#include "lacc/check.hpp"
#include "child.hpp"
#include "test_util.hpp"

using testutil::fatal_message;

namespace {

using kv::Dym;
using kv::Edge;
using kv::Elem;
using kv::ElemFamily;
using kv::Nexus;
using Tri = std::array<std::uint64_t, 3>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The message of the kv::Fatal that f throws ("" when it throws none).
// ---------------------------------------------------------------------------------------------
// Sample parameters

TEST(SampleParams, SmallCounts) {
    struct Case {
        std::uint64_t n;
        std::vector<double> edge_t, cell_s, cell_t;
    } cases[] = {
        {0, {}, {}, {}},
        {1, {}, {}, {}},
        {2, {0.5}, {}, {}},  // 0.5 + 0.5 is not below the threshold
        {3, {1.0 / 3, 2.0 / 3}, {1.0 / 3}, {0.49999999999999994}},  // the centroid, as rounded
        {4, {0.25, 0.5, 0.75}, {0.25, 0.25, 0.5}, {(1.0 / 4) / 0.75, 0.5 / 0.75, 0.5}},
    };
    for (const Case& c : cases) {
        const kv::SampleParams p = kv::sample_params(c.n, true);
        EXPECT_EQ(p.edge_t, c.edge_t) << c.n;
        EXPECT_EQ(p.cell_s, c.cell_s) << c.n;
        EXPECT_EQ(p.cell_t, c.cell_t) << c.n;
        EXPECT_TRUE(kv::sample_params(c.n, false).cell_s.empty());
    }
}

TEST(SampleParams, InteriorCountIsTheLatticeCount) {
    for (std::uint64_t n : {5u, 6u, 7u, 10u, 33u, 60u, 257u, 1000u}) {
        const kv::SampleParams p = kv::sample_params(n, true);
        ASSERT_EQ(p.edge_t.size(), n - 1);
        ASSERT_EQ(p.cell_s.size(), (n - 1) * (n - 2) / 2) << n;
        ASSERT_EQ(p.cell_t.size(), p.cell_s.size());
    }
}

TEST(SampleParams, SizesBeyond64BitsOverflow) {
    for (std::uint64_t n : {~std::uint64_t{0}, std::uint64_t{1} << 33, std::uint64_t{1} << 62})
        EXPECT_THROW(kv::sample_params(n, true), std::overflow_error) << n;
    EXPECT_THROW(kv::sample_params(std::uint64_t{1} << 62, false), std::overflow_error);
}

// ---------------------------------------------------------------------------------------------
// Edge sampling

Edge make_edge(int power, std::array<double, 4> coords, std::vector<double> vals) {
    Edge e;
    e.kind = std::uint64_t(power - 2);
    e.coords = coords;
    e.vals = std::move(vals);
    return e;
}

TEST(EdgeSample, NoParametersGiveEmptyMatrices) {
    const kv::ScalarRows r = kv::edge_sample(make_edge(4, {0, 0, 1, 1}, {}), {});
    for (const Dym* d : {&r.x, &r.y, &r.v}) {
        EXPECT_EQ(d->rows, 0u);
        EXPECT_EQ(d->cols, 0u);
        EXPECT_TRUE(d->data.empty());
    }
}

TEST(EdgeSample, WorkedValues) {
    const std::vector<double> t{0.0, 0.5};
    // power 2 at t = 0.5: terms exactly 0.25, 0.5, 0.25; coordinates the midpoint
    const kv::ScalarRows r = kv::edge_sample(make_edge(2, {1.0, -2.0, 4.0, 6.0}, {1.0, 2.0, 4.0}), t);
    EXPECT_EQ(r.x.data, (std::vector<double>{1.0, 2.5}));
    EXPECT_EQ(r.y.data, (std::vector<double>{-2.0, 2.0}));
    EXPECT_EQ(r.v.data, (std::vector<double>{1.0, 2.25}));  // 0.25·1 + 0.5·2 + 0.25·4
    // p values on a power-p edge leave out B_p; none give zeros; extra values are ignored
    EXPECT_EQ(kv::edge_sample(make_edge(2, {0, 0, 1, 0}, {1.0, 2.0}), t).v.data, (std::vector<double>{1.0, 1.25}));
    EXPECT_EQ(kv::edge_sample(make_edge(2, {0, 0, 1, 0}, {}), t).v.data, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(kv::edge_sample(make_edge(2, {0, 0, 1, 0}, {1.0, 2.0, 4.0, 99.0}), t).v.data,
              (std::vector<double>{1.0, 2.25}));
}

// Bernstein coefficients of g(t) = g0 + g1·t + g2·t² at degree p: g0 + g1·k/p + g2·k(k − 1)/(p(p − 1)).
std::vector<double> quadratic_coeffs(int p, double g0, double g1, double g2) {
    std::vector<double> c;
    for (int k = 0; k <= p; ++k) c.push_back(g0 + g1 * k / p + g2 * k * (k - 1) / (p * (p - 1)));
    return c;
}

TEST(EdgeSample, ReproducesQuadraticsAtEveryPower) {
    const std::vector<double> t{0.1, 0.25, 1.0 / 3, 0.5, 0.9, 0.999};
    for (int p = 2; p <= 10; ++p) {
        const kv::ScalarRows r = kv::edge_sample(make_edge(p, {2.0, 1.0, -1.0, 5.0}, quadratic_coeffs(p, 1.5, -2.0, 3.0)), t);
        for (std::size_t i = 0; i < t.size(); ++i) {
            EXPECT_NEAR(r.v.data[i], 1.5 - 2.0 * t[i] + 3.0 * t[i] * t[i], 1e-13) << p;
            EXPECT_NEAR(r.x.data[i], 2.0 - 3.0 * t[i], 1e-15);
            EXPECT_NEAR(r.y.data[i], 1.0 + 4.0 * t[i], 1e-15);
        }
        // x, y do not depend on the power or the values
        EXPECT_EQ(r.x.data, kv::edge_sample(make_edge(2, {2.0, 1.0, -1.0, 5.0}, {}), t).x.data);
    }
}

TEST(EdgeSample, ParameterOneGivesNaNAndBadKindIsFatal) {
    const kv::ScalarRows r = kv::edge_sample(make_edge(3, {0, 0, 1, 1}, {1, 1, 1, 1}), std::vector<double>{1.0});
    EXPECT_TRUE(std::isnan(r.x.data[0]) && std::isnan(r.y.data[0]) && std::isnan(r.v.data[0]));
    Edge bad = make_edge(2, {0, 0, 1, 1}, {});
    bad.kind = 9;
    EXPECT_EQ(fatal_message([&] { kv::edge_sample(bad, std::vector<double>{0.5}); }), "undefined edge power!");
}

TEST(PlotRows, AppendRowAndVertexValueChecks) {
    std::vector<double> out;
    Dym short_row(1, 3);
    short_row.data.pop_back();
    EXPECT_EQ(fatal_message([&] { kv::append_row(out, short_row); }),
              "range end index 3 out of range for slice of length 2");
    kv::Ver v;
    EXPECT_EQ(fatal_message([&] { kv::vertex_value(v); }), "index out of bounds: the len is 0 but the index is 0");
    v.vals = Dym(1, 1, 2.5);
    EXPECT_EQ(kv::vertex_value(v), 2.5);
}

// ---------------------------------------------------------------------------------------------
// A field known in closed form, written onto a model's records

// u(x, y) = [1 x y]·Q·[1 x y]ᵀ = 1 + 2x − y + 0.5x² − xy + 0.25y²
constexpr double kQ[3][3] = {{1.0, 1.0, -0.5}, {1.0, 0.5, -0.5}, {-0.5, -0.5, 0.25}};

double field_u(double x, double y) {
    const double r[3] = {1.0, x, y};
    double s = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s += r[i] * kQ[i][j] * r[j];
    return s;
}

// (a Q b) for the homogeneous coordinate rows a and b.
double qform(const double a[3], const double b[3]) {
    double s = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s += a[i] * kQ[i][j] * b[j];
    return s;
}

template <ElemFamily F>
std::vector<std::int32_t> scalar_ids(std::int32_t p, std::int32_t q) {
    std::vector<std::int32_t> ids;
    auto basis = kv::SampleBasis<F>::make(p, q, {}, {});
    while (auto it = basis.next()) ids.push_back(it->id);
    return ids;
}

std::vector<std::int32_t> scalar_ids_of(const Elem& c) {
    const auto p = c.power();
    const auto q = std::int32_t(c.q);
    switch (c.family()) {
        case ElemFamily::Tri: return scalar_ids<ElemFamily::Tri>(p, q);
        case ElemFamily::Tri1: return scalar_ids<ElemFamily::Tri1>(p, q);
        case ElemFamily::Tri2: return scalar_ids<ElemFamily::Tri2>(p, q);
        case ElemFamily::Tri3: return scalar_ids<ElemFamily::Tri3>(p, q);
    }
    return {};
}

// The cell's stored values of u: with λ = (λ0, λ1, λ2) the barycentric coordinates of v0, v1,
// v2, u = Σ A_ij λi λj (A = Lᵀ Q L, L the columns (1, x_i, y_i)), and the Bernstein coefficient of
// multi-index α at degree d is Σ A_ij α_i (α_j − δ_ij) / (d (d − 1)). Column k (along s) holds
// α = (p − k − j, j, k); column 0 of a transition cell runs at degree q with α = (q − j, j, 0).
void fill_cell(Elem& c) {
    const int p = c.power();
    const int q = int(c.q);
    const bool mixed = c.family() != ElemFamily::Tri;
    double cols[3][3];
    for (int i = 0; i < 3; ++i) {
        cols[i][0] = 1.0;
        cols[i][1] = c.coords[2 * i];
        cols[i][2] = c.coords[2 * i + 1];
    }
    double a[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a[i][j] = qform(cols[i], cols[j]);
    const std::vector<std::int32_t> ids = scalar_ids_of(c);
    const std::size_t ne = mixed ? std::size_t(4 * p + 2 * q) : std::size_t(6 * p);
    c.ext_vals = Dym(ne, 1, kNaN);  // the curl rows are not read by the scalar samples
    c.int_vals = Dym(std::size_t(kv::interior_dofs(p)), 1, kNaN);
    std::size_t n = 0;
    for (int k = 0; k <= p; ++k) {
        const int deg = (k == 0 && mixed) ? q : p;
        for (int j = 0; j <= deg - k; ++j) {
            const int alpha[3] = {deg - k - j, j, k};
            double coef = 0.0;
            for (int r = 0; r < 3; ++r)
                for (int s = 0; s < 3; ++s) coef += a[r][s] * alpha[r] * (alpha[s] - (r == s ? 1 : 0));
            coef /= double(deg) * (deg - 1);
            const std::int32_t id = ids.at(n++);
            if (id >= 0)
                c.ext_vals.data.at(std::size_t(id)) = coef;
            else
                c.int_vals.data.at(std::size_t(-id - 1)) = coef;
        }
    }
    ASSERT_EQ(n, ids.size());
}

void fill_edge(Edge& e) {
    const double p0[3] = {1.0, e.coords[0], e.coords[1]};
    const double d[3] = {0.0, e.coords[2] - e.coords[0], e.coords[3] - e.coords[1]};
    e.vals = quadratic_coeffs(e.power(), qform(p0, p0), 2.0 * qform(p0, d), qform(d, d));
}

void fill_values(Nexus& nx) {
    for (kv::Ver& v : nx.vertices) v.vals = Dym(1, 1, field_u(v.x, v.y));
    for (auto& [key, e] : nx.edges) fill_edge(e);
    for (Elem& c : nx.cells) {
        fill_cell(c);
        for (double& v : c.ext_vals.data)
            if (std::isnan(v)) v = 0.0;
        for (double& v : c.int_vals.data)
            if (std::isnan(v)) v = 0.0;
    }
}

// A square fan around the centre 4, one cell per family, each edge keyed as its cells look it up
// (cell order for Tri and Tri1, smaller id first for Tri2 and Tri3), plus one unused edge (4, 0):
//   3 ---- 2        cell 0  Tri  (0, 1, 4)  p = 3
//   | \  / |        cell 1  Tri1 (1, 2, 4)  p = 4, q = 2
//   |  4   |        cell 2  Tri2 (2, 4, 3)  p = 3, q = 5
//   | /  \ |        cell 3  Tri3 (3, 4, 0)  p = 5, q = 3
//   0 ---- 1
Nexus fan() {
    const std::vector<std::array<double, 2>> pts{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0.5}};
    const std::vector<kv::EdgeInput> edges{{{0, 1}, 3}, {{0, 4}, 5}, {{1, 4}, 4}, {{1, 2}, 2}, {{2, 4}, 5},
                                           {{2, 3}, 3}, {{3, 4}, 3}, {{0, 3}, 5}, {{4, 0}, 2}};
    const std::vector<kv::CellInput> cells{{{0, 1, 4}, 3, 3}, {{1, 2, 4}, 4, 2}, {{2, 4, 3}, 3, 5}, {{3, 4, 0}, 5, 3}};
    return Nexus::build(pts, edges, cells);
}

TEST(PlotFan, FamiliesAreAsDrawn) {
    const Nexus nx = fan();
    const ElemFamily want[] = {ElemFamily::Tri, ElemFamily::Tri1, ElemFamily::Tri2, ElemFamily::Tri3};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(nx.cells[std::size_t(k)].family(), want[k]);
}

// ---------------------------------------------------------------------------------------------
// Cell samples

TEST(ElemPlotDisp, ReproducesTheQuadraticInEveryFamily) {
    Nexus nx = fan();
    fill_values(nx);
    const kv::SampleParams par = kv::sample_params(7, true);
    for (const Elem& c : nx.cells) {
        const kv::ScalarRows r = kv::elem_plot_disp(c, par.cell_s, par.cell_t);
        ASSERT_EQ(r.v.cols, par.cell_s.size());
        for (std::size_t i = 0; i < par.cell_s.size(); ++i) {
            // the lattice point (1 − a − b)·P0 + b·P1 + a·P2 with a = s and b = t(1 − s)
            const double a = par.cell_s[i], b = par.cell_t[i] * (1.0 - a);
            const double x = (1 - a - b) * c.coords[0] + b * c.coords[2] + a * c.coords[4];
            const double y = (1 - a - b) * c.coords[1] + b * c.coords[3] + a * c.coords[5];
            EXPECT_NEAR(r.x.data[i], x, 1e-15);
            EXPECT_NEAR(r.y.data[i], y, 1e-15);
            EXPECT_NEAR(r.v.data[i], field_u(x, y), 1e-13) << "tag " << c.tag << " point " << i;
        }
    }
}

TEST(ElemPlotDisp, VertexZeroIsExactAndEveryValueIsChecked) {
    Nexus nx = fan();
    fill_values(nx);
    const Elem& c = nx.cells[3];
    const kv::ScalarRows r = kv::elem_plot_disp(c, std::vector<double>{0.0}, std::vector<double>{0.0});
    EXPECT_EQ(r.x.data[0], c.coords[0]);
    EXPECT_EQ(r.y.data[0], c.coords[1]);
    EXPECT_EQ(r.v.data[0], c.ext_vals.data[0]);

    Elem empty = nx.cells[0];
    empty.ext_vals = Dym();
    empty.int_vals = Dym();
    // no points: the ids are still looked up
    EXPECT_EQ(fatal_message([&] { kv::elem_plot_disp(empty, {}, {}); }), "index out of bounds: the len is 0 but the index is 0");
    Elem no_interior = nx.cells[0];  // p = 3 has one interior scalar function, id −1
    no_interior.int_vals = Dym();
    EXPECT_EQ(fatal_message([&] { kv::elem_plot_disp(no_interior, {}, {}); }),
              "index out of bounds: the len is 0 but the index is 0");
    EXPECT_EQ(fatal_message([&] { kv::elem_plot_disp(c, std::vector<double>{0.1, 0.2}, std::vector<double>{0.1}); }),
              "wrong length!");
}

TEST(ElemPlotDisp, PowerTwoNeverReadsInteriorValues) {
    Nexus nx = Nexus::build({{0, 0}, {2, 0}, {0, 1}}, {{{0, 1}, 2}, {{0, 2}, 2}, {{1, 2}, 2}}, {{{0, 1, 2}, 2, 2}});
    fill_values(nx);
    nx.cells[0].int_vals = Dym(0, 1);
    const kv::SampleParams par = kv::sample_params(5, true);
    const kv::ScalarRows r = kv::elem_plot_disp(nx.cells[0], par.cell_s, par.cell_t);
    for (std::size_t i = 0; i < par.cell_s.size(); ++i) EXPECT_NEAR(r.v.data[i], field_u(r.x.data[i], r.y.data[i]), 1e-13);
}

// Every coefficient at ±the largest double M: the Bernstein values are not negative and add up to
// 1, so every true value is ±M, while the plain sums round beyond it at some points. Each value
// is then that of the twin whose coefficients are halved (an ordinary sum), doubled, which is
// exact, and bounded by M; where the plain sum stays finite that is its own value.
TEST(PlotSums, InTheTopBinadeTheyAreTheHalvedTwinDoubledAndBoundedByTheLargestDouble) {
    const double big = std::numeric_limits<double>::max();
    const auto expect_bounded_twin = [&](const Dym& got, const Dym& twin, const std::string& what) {
        int beyond = 0;
        for (std::size_t i = 0; i < twin.data.size(); ++i) {
            EXPECT_EQ(got.data[i], std::clamp(2.0 * twin.data[i], -big, big)) << what << " point " << i;
            beyond += std::fabs(2.0 * twin.data[i]) > big ? 1 : 0;
        }
        return beyond;
    };
    std::vector<Elem> cells = fan().cells;  // the four families
    for (int p = 2; p <= 10; ++p)
        cells.push_back(Nexus::build({{0, 0}, {1, 0}, {0, 1}}, {{{0, 1}, p}, {{0, 2}, p}, {{1, 2}, p}}, {{{0, 1, 2}, p, p}}).cells[0]);
    const kv::SampleParams par = kv::sample_params(9, true);
    int beyond = 0, coordinates_beyond = 0;
    for (const double sign : {1.0, -1.0}) {
        for (Elem c : cells) {
            c.ext_vals = Dym(std::size_t(kv::local_dofs(c.power(), std::int32_t(c.q)).ne), 1, 0.0);
            c.int_vals = Dym(std::size_t(kv::interior_dofs(c.power())), 1, 0.0);
            Elem half = c;
            for (const std::int32_t id : scalar_ids_of(c)) {
                (id >= 0 ? c.ext_vals.data.at(std::size_t(id)) : c.int_vals.data.at(std::size_t(-id - 1))) = sign * big;
                (id >= 0 ? half.ext_vals.data.at(std::size_t(id)) : half.int_vals.data.at(std::size_t(-id - 1))) = sign * big / 2;
            }
            const kv::ScalarRows r = kv::elem_plot_disp(c, par.cell_s, par.cell_t);
            beyond += expect_bounded_twin(r.v, kv::elem_plot_disp(half, par.cell_s, par.cell_t).v,
                                          "cell tag " + std::to_string(c.tag) + " p " + std::to_string(c.power()));
        }
        // An edge's field and coordinates, its ends at (±M, ∓M) and (±M, 0).
        for (int p = 2; p <= 10; ++p) {
            const double m = sign * big;
            const std::vector<double> t = kv::sample_params(std::uint64_t(p + 3), false).edge_t;
            const kv::ScalarRows r = kv::edge_sample(make_edge(p, {m, -m, m, 0.0}, std::vector<double>(std::size_t(p + 1), m)), t);
            const kv::ScalarRows twin =
                kv::edge_sample(make_edge(p, {m / 2, -m / 2, m / 2, 0.0}, std::vector<double>(std::size_t(p + 1), m / 2)), t);
            beyond += expect_bounded_twin(r.v, twin.v, "edge p " + std::to_string(p));
            coordinates_beyond += expect_bounded_twin(r.x, twin.x, "edge x");
            expect_bounded_twin(r.y, twin.y, "edge y");
        }
    }
    EXPECT_GT(beyond, 0);  // points where the plain sum leaves the range
    EXPECT_GT(coordinates_beyond, 0);
}

// The flux is formed on the cell at unit size from the values of its curl modes taken to unit
// scale by their own largest, and scaled back by a power of two: the flux of a cell moved by 2^m
// holding its curl values times 2^v is its own times 2^(v − m), bit for bit: at sizes whose own
// map leaves the range (m = ±600: its determinant 2^±1200), where the values times the modes
// mapped at unit size would overflow (v = 1087: values up to 2^1023.4), and beside huge scalar
// values (scaled by those, curl values of 1e-20 would fall into the subnormal range).
TEST(ElemPlotFlux, ScalesExactlyWithItsCellAndTheValuesOfItsModes) {
    const struct {
        double scalar;  // every scalar value
        int v, m;       // curl values times 2^v, coordinates times 2^m
    } rows[] = {{1e300, 0, 0}, {0.0, 1087, 100}, {0.0, -600, -600}, {0.0, 600, 600}, {-1e300, -300, 300}};
    Nexus nx = fan();
    fill_values(nx);  // sizes the value lists
    const kv::SampleParams par = kv::sample_params(6, true);
    for (Elem& c : nx.cells) {
        // Scalar rows first in both lists (elems/tri.hpp): m + 2p external, (p − 1)(p − 2)/2 interior.
        const std::size_t p = std::size_t(c.power()), ext = c.q + 2 * p, inner = (p - 1) * (p - 2) / 2;
        auto curl_value = [](std::size_t k) { return double(k % 7 + 1) * 1e-20; };
        for (std::size_t k = 0; k < c.ext_vals.data.size(); ++k) c.ext_vals.data[k] = k < ext ? 0.0 : curl_value(k);
        for (std::size_t k = 0; k < c.int_vals.data.size(); ++k) c.int_vals.data[k] = k < inner ? 0.0 : curl_value(k);
        const kv::VectorRows plain = kv::elem_plot_flux(c, par.cell_s, par.cell_t);
        EXPECT_GT(std::fabs(plain.u.data[0]) + std::fabs(plain.v.data[0]), 1e-22) << "tag " << c.tag;
        for (const auto& row : rows) {
            Elem moved = c;
            for (double& x : moved.coords) x = std::ldexp(x, row.m);
            for (std::size_t k = 0; k < ext; ++k) moved.ext_vals.data[k] = row.scalar;
            for (std::size_t k = ext; k < moved.ext_vals.data.size(); ++k) moved.ext_vals.data[k] = std::ldexp(c.ext_vals.data[k], row.v);
            for (std::size_t k = 0; k < inner; ++k) moved.int_vals.data[k] = row.scalar;
            for (std::size_t k = inner; k < moved.int_vals.data.size(); ++k) moved.int_vals.data[k] = std::ldexp(c.int_vals.data[k], row.v);
            const kv::VectorRows r = kv::elem_plot_flux(moved, par.cell_s, par.cell_t);
            for (std::size_t i = 0; i < par.cell_s.size(); ++i) {
                EXPECT_EQ(r.u.data[i], std::ldexp(plain.u.data[i], row.v - row.m)) << "tag " << c.tag << " v " << row.v;
                EXPECT_EQ(r.v.data[i], std::ldexp(plain.v.data[i], row.v - row.m)) << "tag " << c.tag << " v " << row.v;
            }
        }
    }
}

TEST(ElemPlotFlux, PointsZerosAndTheRowsItReads) {
    Nexus nx = fan();
    fill_values(nx);
    const std::vector<double> s{0.0, 0.0, 1.0, 1.0 / 3}, t{0.0, 1.0, 0.3, 0.5};
    for (const Elem& c : nx.cells) {
        Elem z = c;
        std::fill(z.ext_vals.data.begin(), z.ext_vals.data.end(), 0.0);
        std::fill(z.int_vals.data.begin(), z.int_vals.data.end(), 0.0);
        const kv::VectorRows r = kv::elem_plot_flux(z, s, t);
        const double cx = (c.coords[0] + c.coords[2] + c.coords[4]) / 3, cy = (c.coords[1] + c.coords[3] + c.coords[5]) / 3;
        const double ex[] = {c.coords[0], c.coords[2], c.coords[4], cx}, ey[] = {c.coords[1], c.coords[3], c.coords[5], cy};
        for (std::size_t i = 0; i < s.size(); ++i) {
            EXPECT_NEAR(r.x.data[i], ex[i], 1e-15);
            EXPECT_NEAR(r.y.data[i], ey[i], 1e-15);
            EXPECT_EQ(bits(r.z.data[i]), 0u);
            EXPECT_EQ(bits(r.w.data[i]), 0u);
            if (s[i] < 1.0 && t[i] < 1.0) {  // the modes are NaN where s or t is 1
                EXPECT_EQ(r.u.data[i], 0.0);
                EXPECT_EQ(r.v.data[i], 0.0);
            }
        }
    }
    // Tri, p = 3 reads external rows 9 … 17 and interior rows 1 … 3; Tri1, p = 4, q = 2 reads
    // external rows 10 … 19 and interior rows 3 … 10: NaN elsewhere never reaches the result.
    struct Reads {
        std::size_t cell, ext_lo, ext_hi, int_lo, int_hi;
    } reads[] = {{0, 9, 17, 1, 3}, {1, 10, 19, 3, 10}};
    for (const Reads& rd : reads) {
        Elem c = nx.cells[rd.cell];
        c.ext_vals = Dym(rd.ext_hi + 1, 1, kNaN);
        c.int_vals = Dym(rd.int_hi + 1, 1, kNaN);
        for (std::size_t k = rd.ext_lo; k <= rd.ext_hi; ++k) c.ext_vals.data[k] = 0.5;
        for (std::size_t k = rd.int_lo; k <= rd.int_hi; ++k) c.int_vals.data[k] = -0.25;
        const kv::VectorRows r = kv::elem_plot_flux(c, std::vector<double>{0.25, 1.0 / 3}, std::vector<double>{0.5, 0.5});
        for (double v : r.u.data) EXPECT_TRUE(std::isfinite(v)) << rd.cell;
        for (double v : r.v.data) EXPECT_TRUE(std::isfinite(v)) << rd.cell;
        c.ext_vals.data.pop_back();
        c.ext_vals.rows -= 1;
        EXPECT_EQ(fatal_message([&] { kv::elem_plot_flux(c, {}, {}); }),
                  "index out of bounds: the len is " + std::to_string(rd.ext_hi) + " but the index is " +
                      std::to_string(rd.ext_hi));
    }
    Elem empty = nx.cells[2];
    empty.ext_vals = Dym();
    EXPECT_FALSE(fatal_message([&] { kv::elem_plot_flux(empty, {}, {}); }).empty());
}

// ---------------------------------------------------------------------------------------------
// Requests

// Polylines of a flat layout, split at the NaN entries of xs; NaN must sit at the same places in
// all lists.
std::vector<std::vector<std::array<double, 3>>> polylines(const kv::PlotLines& l) {
    EXPECT_EQ(l.xs.size(), l.ys.size());
    EXPECT_EQ(l.xs.size(), l.zs.size());
    std::vector<std::vector<std::array<double, 3>>> out(1);
    for (std::size_t i = 0; i < l.xs.size(); ++i) {
        EXPECT_EQ(std::isnan(l.xs[i]), std::isnan(l.ys[i])) << i;
        EXPECT_EQ(std::isnan(l.xs[i]), std::isnan(l.zs[i])) << i;
        if (std::isnan(l.xs[i])) {
            EXPECT_EQ(bits(l.xs[i]), 0x7ff8000000000000u);
            out.emplace_back();
        } else {
            out.back().push_back({l.xs[i], l.ys[i], l.zs[i]});
        }
    }
    EXPECT_TRUE(out.back().empty());  // every polyline is closed by NaN
    out.pop_back();
    return out;
}

TEST(PlotSys, OneSegmentPerEntryInKeyOrder) {
    Nexus nx = fan();
    const kv::PlotLines l = kv::plot_sys(nx);
    const auto lines = polylines(l);
    ASSERT_EQ(lines.size(), nx.edges.size());
    std::set<std::array<double, 4>> got, want;
    for (const auto& line : lines) {
        ASSERT_EQ(line.size(), 2u);
        EXPECT_EQ(bits(line[0][2]), 0u);
        EXPECT_EQ(bits(line[1][2]), 0u);
        got.insert({line[0][0], line[0][1], line[1][0], line[1][1]});
    }
    for (const auto& [key, e] : nx.edges) want.insert(e.coords);
    EXPECT_EQ(got, want);  // (0, 4) and (4, 0) are drawn once each, in their own directions
    EXPECT_EQ(got.count({0.0, 0.0, 0.5, 0.5}) + got.count({0.5, 0.5, 0.0, 0.0}), 2u);

    EXPECT_TRUE(kv::plot_sys(Nexus::build({}, {}, {})).xs.empty());
    const Nexus odd = Nexus::build({{kNaN, 1.0}, {2.0, kNaN}}, {{{0, 1}, 2}}, {});
    const kv::PlotLines o = kv::plot_sys(odd);
    EXPECT_TRUE(std::isnan(o.zs[0]));  // x is NaN
    EXPECT_EQ(bits(o.zs[1]), 0u);      // only y is NaN
    EXPECT_TRUE(std::isnan(o.zs[2]));
}

TEST(PlotCurves, EdgesAsPolylinesOfTheField) {
    Nexus nx = fan();
    fill_values(nx);
    for (std::uint64_t seg : {0u, 1u, 2u, 5u}) {
        const kv::PlotLines l = kv::plot_curves(nx, seg);
        const std::size_t per = seg == 0 ? 3 : seg + 2;
        ASSERT_EQ(l.xs.size(), per * nx.edges.size()) << seg;
        for (std::size_t i = 0; i < l.xs.size(); ++i) EXPECT_EQ(std::isnan(l.xs[i]), (i + 1) % per == 0);
        std::set<std::array<double, 4>> ends;
        for (const auto& line : polylines(l)) {
            ASSERT_EQ(line.size(), per - 1);
            const auto& a = line.front();
            const auto& b = line.back();
            ends.insert({a[0], a[1], b[0], b[1]});
            for (std::size_t k = 0; k < line.size(); ++k) {
                const double tk = seg == 0 ? double(k) : double(k) / double(seg);
                EXPECT_NEAR(line[k][0], a[0] + tk * (b[0] - a[0]), 1e-15);
                EXPECT_NEAR(line[k][1], a[1] + tk * (b[1] - a[1]), 1e-15);
                EXPECT_NEAR(line[k][2], field_u(line[k][0], line[k][1]), 1e-13);
            }
            EXPECT_EQ(a[2], field_u(a[0], a[1]));  // end values straight from the vertices
        }
        std::set<std::array<double, 4>> want;
        for (const auto& [key, e] : nx.edges) want.insert(e.coords);
        EXPECT_EQ(ends, want) << seg;
    }
    EXPECT_TRUE(kv::plot_curves(Nexus::build({{0, 0}}, {}, {}), 4).xs.empty());
}

TEST(PlotCurves, VertexWithoutValueStopsTheRequest) {
    Nexus nx = fan();
    fill_values(nx);
    nx.vertices[4].vals = Dym();
    // Every edge at vertex 4 fails on its own account, before it takes the lock.
    for (int run = 0; run < 20; ++run)
        EXPECT_EQ(fatal_message([&] { kv::plot_curves(nx, 3); }), "index out of bounds: the len is 0 but the index is 0");
    nx.vertices[4].vals = Dym(1, 1, field_u(0.5, 0.5));
    EXPECT_EQ(kv::plot_curves(nx, 3).xs.size(), 5 * nx.edges.size());
}

// Splits a surface into its cells' blocks (each starting with the cell's three vertices) and
// checks for each: the field at every point, the ids inside the block, the triangle order, the
// count seg² (one triangle for seg <= 1) and equal areas.
void check_surface(const Nexus& nx, const kv::PlotSurface& s, std::uint64_t seg) {
    const std::size_t nt = seg >= 2 ? seg - 1 : 0;
    const std::size_t interior = seg >= 3 ? (seg - 1) * (seg - 2) / 2 : 0;
    const std::size_t pc = 3 + 3 * nt + interior;
    ASSERT_EQ(s.xs.size(), pc * nx.cells.size());
    ASSERT_EQ(s.ys.size(), s.xs.size());
    ASSERT_EQ(s.zs.size(), s.xs.size());
    std::map<std::uint64_t, std::vector<Tri>> by_block;
    for (const Tri& t : s.tris) {
        ASSERT_TRUE(t[0] < t[1] && t[1] < t[2]);
        ASSERT_LT(t[2], s.xs.size());
        ASSERT_EQ(t[0] / pc, t[2] / pc) << "a triangle across two cells";
        by_block[t[0] / pc].push_back(t);
    }
    std::set<std::size_t> seen;
    for (std::size_t b = 0; b < nx.cells.size(); ++b) {
        const std::size_t off = b * pc;
        std::size_t cell = nx.cells.size();
        for (std::size_t c = 0; c < nx.cells.size(); ++c)
            if (nx.cells[c].coords == std::array<double, 6>{s.xs[off], s.ys[off], s.xs[off + 1], s.ys[off + 1],
                                                             s.xs[off + 2], s.ys[off + 2]})
                cell = c;
        ASSERT_LT(cell, nx.cells.size()) << "block " << b << " does not start with a cell's vertices";
        seen.insert(cell);
        const Elem& c = nx.cells[cell];
        // edge samples along the pairs of edge_keys, from the pair's first vertex
        const auto keys = c.edge_keys();
        for (std::size_t e = 0; e < 3; ++e) {
            const kv::Ver& a = nx.vertices[std::size_t(keys[e].first)];
            const kv::Ver& z = nx.vertices[std::size_t(keys[e].second)];
            for (std::size_t i = 0; i < nt; ++i) {
                const double t = double(i + 1) / double(seg);
                EXPECT_NEAR(s.xs[off + 3 + e * nt + i], a.x + t * (z.x - a.x), 1e-15);
                EXPECT_NEAR(s.ys[off + 3 + e * nt + i], a.y + t * (z.y - a.y), 1e-15);
            }
        }
        for (std::size_t k = 0; k < pc; ++k) EXPECT_NEAR(s.zs[off + k], field_u(s.xs[off + k], s.ys[off + k]), 1e-13);
        const std::vector<Tri>& tris = by_block[b];
        EXPECT_TRUE(std::is_sorted(tris.begin(), tris.end()));
        const double area = std::abs((c.coords[2] - c.coords[0]) * (c.coords[5] - c.coords[1]) -
                                     (c.coords[3] - c.coords[1]) * (c.coords[4] - c.coords[0])) / 2;
        const std::size_t want = seg <= 1 ? 1 : seg * seg;
        ASSERT_EQ(tris.size(), want) << "cell " << cell << " seg " << seg;
        for (const Tri& t : tris) {
            const double ax = s.xs[t[0]], ay = s.ys[t[0]];
            const double a2 = std::abs((s.xs[t[1]] - ax) * (s.ys[t[2]] - ay) - (s.ys[t[1]] - ay) * (s.xs[t[2]] - ax)) / 2;
            EXPECT_NEAR(a2, area / double(want), 1e-9 * area);
        }
    }
    EXPECT_EQ(seen.size(), nx.cells.size());
}

TEST(PlotDisp, PatchesReproduceTheFieldWithSegSquaredTriangles) {
    Nexus nx = fan();
    fill_values(nx);
    for (std::uint64_t seg : {0u, 1u, 2u, 3u, 4u, 9u, 16u}) {
        SCOPED_TRACE(seg);
        check_surface(nx, kv::plot_disp(nx, seg), seg);
    }
    const kv::PlotSurface none = kv::plot_disp(Nexus::build({{0, 0}}, {}, {}), 5);
    EXPECT_TRUE(none.xs.empty() && none.tris.empty());
}

// Each cell's patch at 60 segments is a Delaunay triangulation of its points (exact in-circle).
TEST(PlotDisp, PatchesAreDelaunayAtSixtySegments) {
    Nexus nx = fan();
    fill_values(nx);
    const std::uint64_t seg = 60;
    const kv::PlotSurface s = kv::plot_disp(nx, seg);
    check_surface(nx, s, seg);
    const std::size_t pc = 3 + 3 * (seg - 1) + (seg - 1) * (seg - 2) / 2;
    std::map<std::uint64_t, std::vector<Tri>> by_block;
    for (const Tri& t : s.tris) by_block[t[0] / pc].push_back(t);
    for (const auto& [b, tris] : by_block) {
        std::vector<kv::Point2> pts;
        for (std::size_t k = 0; k < pc; ++k) pts.push_back({s.xs[b * pc + k], s.ys[b * pc + k]});
        for (const Tri& t : tris) {
            const auto inside = exact::inside_circumcircle(pts, t[0] - b * pc, t[1] - b * pc, t[2] - b * pc);
            ASSERT_TRUE(inside.empty()) << "block " << b;
        }
    }
}

TEST(PlotDisp, FailuresBeforeAnyAppend) {
    {
        Nexus nx = fan();
        fill_values(nx);
        nx.vertices[2].vals = Dym();
        const std::string msg = fatal_message([&] { kv::plot_disp(nx, 3); });
        EXPECT_TRUE(msg == "index out of bounds: the len is 0 but the index is 0") << msg;
    }
    {
        Nexus nx = fan();
        fill_values(nx);
        nx.cells[1].ext_vals = Dym();
        EXPECT_EQ(fatal_message([&] { kv::plot_disp(nx, 3); }), "index out of bounds: the len is 0 but the index is 0");
    }
    {
        // A Tri cell whose edge (v0, v1) the edges list gives as (v1, v0).
        Nexus nx = Nexus::build({{0, 0}, {1, 0}, {0, 1}}, {{{1, 0}, 2}, {{0, 2}, 2}, {{1, 2}, 2}}, {{{0, 1, 2}, 2, 2}});
        fill_values(nx);
        EXPECT_EQ(fatal_message([&] { kv::plot_disp(nx, 2); }), "no entry found for key");
    }
}

TEST(PlotDisp, FlatAndTinyCellsGivePointsWithoutTriangles) {
    Nexus nx = Nexus::build({{0, 0}, {1, 0}, {3, 0}, {1e-6, 0}, {0, 1e-5}},
                            {{{0, 1}, 2}, {{0, 2}, 2}, {{1, 2}, 2}, {{0, 3}, 2}, {{0, 4}, 2}, {{3, 4}, 2}},
                            {{{0, 1, 2}, 2, 2}, {{0, 3, 4}, 2, 2}});
    fill_values(nx);
    const kv::PlotSurface s = kv::plot_disp(nx, 4);
    EXPECT_EQ(s.xs.size(), 2u * 15);
    EXPECT_TRUE(s.tris.empty());  // doubled areas 0 and at most 1e-11 / 16
    for (std::size_t k = 0; k < s.xs.size(); ++k)
        if (s.xs[k] > 0.5) {
            EXPECT_EQ(s.ys[k], 0.0);
        }
}

TEST(PlotFlux, ShapesAndZeroRows) {
    Nexus nx = fan();
    fill_values(nx);
    for (std::uint64_t res : {0u, 1u, 2u}) {
        const kv::PlotArrows a = kv::plot_flux(nx, res);
        for (const auto* l : {&a.xs, &a.ys, &a.zs, &a.us, &a.vs, &a.ws}) EXPECT_TRUE(l->empty()) << res;
    }
    const kv::PlotArrows a = kv::plot_flux(nx, 5);
    for (const auto* l : {&a.xs, &a.ys, &a.zs, &a.us, &a.vs, &a.ws}) ASSERT_EQ(l->size(), 4u * 6);
    for (std::size_t i = 0; i < a.zs.size(); ++i) {
        EXPECT_EQ(bits(a.zs[i]), 0u);
        EXPECT_EQ(bits(a.ws[i]), 0u);
        EXPECT_EQ(a.us[i], 0.0);  // the curl rows of fill_values are 0
        EXPECT_EQ(a.vs[i], 0.0);
    }
    // the interior lattice points of all cells, as a set
    std::multiset<std::pair<long, long>> got, want;
    for (std::size_t i = 0; i < a.xs.size(); ++i) got.insert({std::lround(a.xs[i] * 1e9), std::lround(a.ys[i] * 1e9)});
    for (const Elem& c : nx.cells)
        for (int i = 1; i < 5; ++i)
            for (int j = 1; i + j < 5; ++j) {
                const double x = ((5 - i - j) * c.coords[0] + j * c.coords[2] + i * c.coords[4]) / 5;
                const double y = ((5 - i - j) * c.coords[1] + j * c.coords[3] + i * c.coords[5]) / 5;
                want.insert({std::lround(x * 1e9), std::lround(y * 1e9)});
            }
    EXPECT_EQ(got, want);
    nx.cells[3].int_vals = Dym();
    EXPECT_FALSE(fatal_message([&] { kv::plot_flux(nx, 4); }).empty());
}

// The message of the exception of type E that f throws, or "" when it throws none.
template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

TEST(PlotRequests, SizesBeyond64BitsOverflowBeforeAllocating) {
    Nexus nx = fan();  // 9 edges, 4 cells
    const std::uint64_t max = ~std::uint64_t{0};
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { kv::plot_curves(nx, max); }, "plot_curves(18446744073709551615): the number of points overflows"},  // seg + 2
        {[&] { kv::plot_curves(nx, max / 16); },  // (seg + 2)·edges·8
         "plot_curves(1152921504606846975): the number of points overflows"},
        {[&] { kv::plot_disp(nx, std::uint64_t{1} << 32); }, "plot_disp(4294967296): the number of points overflows"},
        {[&] { kv::plot_disp(nx, std::uint64_t{1} << 40); }, "plot_disp(1099511627776): the number of points overflows"},
        // 4 cells of about 2^57 points: their bytes fit 64 bits, those of 2^58 triangles each do not
        {[&] { kv::plot_disp(nx, std::uint64_t{1} << 29); }, "plot_disp(536870912): the number of triangles overflows"},
        {[&] { kv::plot_flux(nx, std::uint64_t{1} << 32); }, "plot_flux(4294967296): the number of points overflows"},
        {[&] { kv::plot_flux(nx, max); }, "plot_flux(18446744073709551615): the number of points overflows"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of<std::overflow_error>(c.call), c.message);
}

// φ beyond the largest double in cells 1 and 3: it comes back as ±inf, and the request notes with
// the gate of results the reason naming the lowest such cell, which the gate raises. At one
// worker the cells run in order, so a request that kept the last such cell's reason names cell 3.
std::string flux_beyond_names_the_lowest_cell() {
    Nexus nx = fan();
    fill_values(nx);
    for (std::size_t i = 0; i < nx.cells.size(); ++i) {
        // Curl rows after the scalar ones (elems/tri.hpp); the cells moved to 2^−100 times their size.
        Elem& c = nx.cells[i];
        const std::size_t p = std::size_t(c.power()), ext = c.q + 2 * p, inner = (p - 1) * (p - 2) / 2;
        const double value = i == 1 || i == 3 ? 1e300 : 1.0;
        for (std::size_t k = ext; k < c.ext_vals.data.size(); ++k) c.ext_vals.data[k] = value;
        for (std::size_t k = inner; k < c.int_vals.data.size(); ++k) c.int_vals.data[k] = value;
        for (double& x : c.coords) x = std::ldexp(x, -100);
    }
    kv::CallRecord record;
    const kv::PlotArrows a = kv::plot_flux(nx, 5);
    std::size_t beyond = 0, inside = 0;
    for (const auto* l : {&a.us, &a.vs})
        for (const double v : *l) (std::isinf(v) ? beyond : inside) += std::isnan(v) ? 0 : 1;
    if (beyond == 0 || inside < 2u * 2 * 6) return "values beyond " + std::to_string(beyond) + ", inside " +
                                                   std::to_string(inside) + " (cells 0 and 2: 24 at least)";
    for (const double v : a.us) kv::note_result(v);
    std::string message;
    try {
        record.pass("plot_flux");
        return "no overflow_error";
    } catch (const std::overflow_error& e) {
        message = e.what();
    }
    // 1e300 times 2^100 (1.3e30) times modes of a few units
    if (message.rfind("plot_flux(5): cell 1: its flux, about ", 0) != 0 ||
        !message.ends_with("e+330, lies beyond the largest double (1.8e+308)"))
        return message;
    return "";
}

TEST(PlotFlux, ValuesBeyondTheRangeComeBackAsInfWithTheReasonOfTheLowestCell) {
    testutil::with_workers("1", flux_beyond_names_the_lowest_cell);
    EXPECT_EQ(flux_beyond_names_the_lowest_cell(), "");  // and at the pool's count
}

TEST(PlotRequests, ResultsBeyondTheMemoryFailBeforeAllocating) {
    // Far beyond any machine's memory, within 64 bits. An allocation made before the check would
    // throw std::length_error or a plain std::bad_alloc instead.
    Nexus nx = fan();  // 9 edges, 4 cells
    const std::uint64_t n = std::uint64_t{1} << 24;
    const std::uint64_t patch = 3 + 3 * (n - 1) + (n - 1) * (n - 2) / 2;  // points of one cell
    struct Case {
        std::function<void()> call;
        std::string starts, counts;
    } cases[] = {
        // three lists of seg + 2 entries per edge
        {[&] { kv::plot_curves(nx, std::uint64_t{1} << 40); }, "plot_curves(1099511627776) needs ",
         std::to_string(3 * 9 * ((std::uint64_t{1} << 40) + 2)) + " float entries"},
        {[&] { kv::plot_disp(nx, n); }, "plot_disp(16777216) needs ",
         std::to_string(3 * 4 * patch) + " float entries and up to " + std::to_string(4 * (2 * patch - 5)) +
             " triangles"},
        // six lists of (res − 1)(res − 2)/2 entries per cell
        {[&] { kv::plot_flux(nx, n); }, "plot_flux(16777216) needs ",
         std::to_string(6 * 4 * ((n - 1) * (n - 2) / 2)) + " float entries"},
    };
    for (const Case& c : cases) {
        const std::string msg = message_of<kv::ResultTooLarge>(c.call);
        EXPECT_EQ(msg.rfind(c.starts, 0), 0u) << msg;
        EXPECT_NE(msg.find(" bytes for " + c.counts + ", more than the "), std::string::npos) << msg;
    }
}

// After its loop a request checks again where its two phases together may not fit: what the
// process took meanwhile (freed memory that the C library keeps in the heaps of the loop's
// threads) is usage by then, and a conversion that no longer fits in the memory then available,
// less half the headroom of the first check, is refused.
TEST(PlotRequests, AConversionThatNoLongerFitsIsRefusedAfterTheLoop) {
    static int reads;
    static std::uint64_t first, later;
    const kv::MemoryProbe probe = [] { return std::optional<std::uint64_t>(reads++ == 0 ? first : later); };
    Nexus nx = fan();  // 4 cells
    fill_values(nx);
    const kv::ResultCost cost{40, 40, 104};
    const struct {
        std::function<void()> call;
        std::string starts;
    } cases[] = {
        {[&] { kv::plot_disp(nx, 30, cost, probe); }, "plot_disp(30) needs "},
        // 4 cells of 29·28/2 points, six lists: 9744 floats of 40 bytes each to convert
        {[&] { kv::plot_flux(nx, 30, cost, probe); }, "plot_flux(30) needs 389760 bytes more to convert its 9744 float entries"},
    };
    for (const auto& c : cases) {
        reads = 0;
        first = 1;
        const std::string refused = message_of<kv::ResultTooLarge>(c.call);
        const std::uint64_t need = std::stoull(refused.substr(refused.find(" needs ") + 7));
        first = need + need / 9 + 16;  // just enough: the phases together may not fit
        const std::uint64_t reserve = (first - kv::usable_room(first)) / 2;
        reads = 0;
        later = first;
        EXPECT_NO_THROW(c.call()) << c.starts;
        EXPECT_EQ(reads, 2) << c.starts;
        reads = 0;
        later = reserve + 100;  // something else took the room meanwhile
        const std::string msg = message_of<kv::ResultTooLarge>(c.call);
        EXPECT_EQ(msg.rfind(c.starts, 0), 0u) << msg;
        EXPECT_NE(msg.find(", more than the 100 bytes left to it (the " + std::to_string(later) +
                           " bytes of memory available now less a reserve of " + std::to_string(reserve) + ")"),
                  std::string::npos)
            << msg;
        // With room for both phases together, nothing is read again.
        reads = 0;
        first = std::uint64_t{1} << 40;
        EXPECT_NO_THROW(c.call());
        EXPECT_EQ(reads, 1) << c.starts;
    }
}

TEST(PlotRequests, MemAvailableOfMeminfo) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"MemTotal:       24576000 kB\nMemFree:  100 kB\nMemAvailable:   20480000 kB\nBuffers: 1 kB\n",
         std::uint64_t{20480000} * 1024},
        {"MemAvailable: 7 kB", 7168},                         // first line, no newline
        {"MemTotal: 5 kB\nXMemAvailable: 3 kB\n", std::nullopt},  // only a whole label counts
        {"MemTotal: 5 kB\n", std::nullopt},                   // kernels before 3.14 lack the line
        {"MemAvailable: 12 MB\n", std::nullopt},              // another unit
        {"MemAvailable:  kB\n", std::nullopt},                // no number
        {"MemAvailable: 99999999999999999999 kB\n", std::nullopt},  // beyond 64 bits
    };
    for (const Case& c : cases) EXPECT_EQ(kv::mem_available_in(c.text), c.bytes) << c.text;
}

// ---------------------------------------------------------------------------------------------
// Accumulator block

TEST(PlotBlock, PoisonAndTakeApart) {
    using Block = kv::PlotBlock<std::vector<int>>;
    auto block = std::make_shared<Block>(std::vector<int>{1});
    block->with_lock([](std::vector<int>& v) { v.push_back(2); });
    {
        auto other = block;
        EXPECT_EQ(fatal_message([&] { Block::take(block); }), "lock still has multiple owners!");
    }
    EXPECT_EQ(Block::take(std::move(block)), (std::vector<int>{1, 2}));

    auto failing = std::make_shared<Block>(std::vector<int>{});
    EXPECT_THROW(failing->with_lock([](std::vector<int>&) { throw std::runtime_error("boom"); }), std::runtime_error);
    // A later holder fails with a knock-on error, which yields to the cause in parallel loops.
    EXPECT_THROW(failing->with_lock([](std::vector<int>&) {}), kv::KnockOnFatal);
    EXPECT_EQ(fatal_message([&] { failing->with_lock([](std::vector<int>&) {}); }),
              "poisoned lock: another task failed while holding it");
    EXPECT_EQ(fatal_message([&] { Block::take(std::move(failing)); }), "cannot be unlocked");
}

}  // namespace
