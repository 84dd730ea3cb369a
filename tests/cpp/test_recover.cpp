// Solution write-back: the vertex and edge loops on hand-set runs, a model whose exact solution
// lies in the discrete space recovered exactly on every family, the recovered interior values
// against the interior rows of the full element system, and the checks that leave a cell as it
// was.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/assemble.hpp"
#include "api/nexus.hpp"
#include "elems/basis.hpp"
#include "elems/cellcheck.hpp"
#include "elems/kernel.hpp"
#include "elems/recover.hpp"
#include "elems/tri.hpp"
#include "test_util.hpp"

using testutil::map_of;
using testutil::fatal_message;
using testutil::same_bits;

using namespace kv;

namespace {

using Consts = std::array<double, 3>;
using Coords = std::array<double, 6>;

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

// ---- the exact model -------------------------------------------------------------------------
//
// u = x² + y, φ = ∇u = (2x, 1), force 0, moment (c1 − c0)·∇u, every boundary vertex and edge
// prescribed from u. The form reduces at φ = ∇u to (c1 − c0)∫∇u·ψ + c2∫curl ∇u·curl ψ =
// ∫m·ψ, so (u, ∇u) solves the discrete problem whenever both lie in the discrete space (u of
// degree 2, φ of degree 1: every power p >= 2, and q <= p on the transition edges).

double u_at(double x, double y) { return x * x + y; }

FieldExpr u_field() {
    return field([](Arena& a) { return std::vector<std::uint64_t>{a.add(a.mul(0, 0), 1)}; });
}

FieldExpr moment_field(double k) {
    return field([&](Arena& a) { return std::vector<std::uint64_t>{a.mul_f64(0, 2.0 * k), a.new_cst(k)}; });
}

// The square [0, 1]² on the 3 × 3 vertex grid v(i, j) = i + 3j, interior vertex 4 moved off
// centre, cut into eight cells:
//
//   6 ─── 7 ─── 8        cell   listed      family (q < p)   edge A, power q
//   │ T6 ╱│ T8 ╱│        T1     (1, 4, 0)   Tri3             (1, 4) shared with T4
//   │  ╱  │  ╱  │        T2     (0, 3, 4)   Tri
//   │╱ T5 │╱ T7 │        T3     (2, 5, 1)   Tri3             (2, 5) on the boundary
//   3 ─── 4 ─── 5        T4     (1, 4, 5)   Tri1             (1, 4)
//   │ T2 ╱│ T4 ╱│        T5     (3, 7, 4)   Tri2             (3, 7) shared with T6
//   │  ╱  │  ╱  │        T6     (3, 7, 6)   Tri2             (3, 7)
//   │╱ T1 │╱ T3 │        T7     (4, 5, 8)   Tri
//   0 ─── 1 ─── 2        T8     (4, 7, 8)   Tri
//
// The mesh conventions of the model: every edge keyed (lower, higher), plain cells listed in
// ascending order, transition cells with v0 < v1. With q = p every cell is plain.
struct Mesh {
    std::vector<std::array<double, 2>> pts;
    std::vector<EdgeInput> edges;
    std::vector<CellInput> cells;
    std::vector<std::int32_t> bverts;
    std::vector<EdgeKey> bedges;
};

Mesh every_family(int p, int q) {
    Mesh m;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) m.pts.push_back({0.5 * i, 0.5 * j});
    m.pts[4] = {0.45, 0.58};
    const std::array<std::array<std::int32_t, 3>, 8> tris{{{1, 4, 0}, {0, 3, 4}, {2, 5, 1}, {1, 4, 5},
                                                           {3, 7, 4}, {3, 7, 6}, {4, 5, 8}, {4, 7, 8}}};
    const std::array<bool, 8> transition{true, false, true, true, true, true, false, false};
    std::vector<EdgeKey> a_edges;
    for (std::size_t c = 0; c < tris.size(); ++c)
        if (transition[c] && q != p)
            a_edges.push_back({std::min(tris[c][0], tris[c][1]), std::max(tris[c][0], tris[c][1])});
    for (std::size_t c = 0; c < tris.size(); ++c) {
        auto v = tris[c];
        const bool mixed = transition[c] && q != p;
        if (!mixed) std::sort(v.begin(), v.end());
        m.cells.push_back(CellInput{v, p, mixed ? q : p});
        for (auto [a, b] : {std::pair{v[0], v[1]}, std::pair{v[0], v[2]}, std::pair{v[1], v[2]}}) {
            const EdgeKey key{std::min(a, b), std::max(a, b)};
            const bool known = std::any_of(m.edges.begin(), m.edges.end(), [&](const EdgeInput& e) { return e.key == key; });
            if (known) continue;
            const bool is_a = std::find(a_edges.begin(), a_edges.end(), key) != a_edges.end();
            m.edges.push_back(EdgeInput{key, is_a ? q : p});
        }
    }
    m.bverts = {0, 1, 2, 3, 5, 6, 7, 8};
    m.bedges = {{0, 1}, {1, 2}, {2, 5}, {5, 8}, {7, 8}, {6, 7}, {3, 6}, {0, 3}};
    return m;
}

// The assembled system solved directly (Gaussian elimination with partial pivoting): the
// condensed system of power 10 is too ill-conditioned for an iterative solve to 1e-10.
std::vector<double> dense_solve(const SparseSystem& sys) {
    const std::size_t n = sys.rhs.size();
    std::vector<double> a(n * n), e(n, 0.0), col(n);
    for (std::size_t j = 0; j < n; ++j) {
        e[j] = 1.0;
        sys.mat.mul_vec(e, col);
        e[j] = 0.0;
        for (std::size_t i = 0; i < n; ++i) a[i * n + j] = col[i];
    }
    return testutil::gauss_solve(std::move(a), sys.rhs);
}

Nexus solved(const Mesh& mesh, const Consts& c) {
    Nexus nx = Nexus::build(mesh.pts, mesh.edges, mesh.cells);
    nx.set_boundary(mesh.bverts, mesh.bedges);
    nx.set_dofs();
    nx.set_solver();
    nx.embed_bcond(mesh.bverts, mesh.bedges, u_field());
    nx.set_consts(c);
    nx.set_moment(0, {}, moment_field(c[1] - c[0]));
    assemble(nx);
    nx.system.x = dense_solve(nx.system);
    nx.set_vals();
    return nx;
}

// Bernstein coefficients of degree n of g(t) = g0 + g1·t + g2·t²: t^1 has coefficients k/n and
// t² has k(k − 1)/(n(n − 1)).
double quadratic_coef(double g0, double g1, double g2, int n, int k) {
    return g0 + g1 * k / n + g2 * (k * (k - 1.0)) / (n * (n - 1.0));
}

// Coefficient of λ0^a0 λ1^a1 λ2^a2 (degree n) of u on a cell, by degree elevation of the
// quadratic form u = Σ λi λj Qij, Qij = xi·xj + (yi + yj)/2 (Σ λ = 1 homogenises y):
//   c_α = Σij αi (αj − δij) Qij / (n(n − 1)).
double cell_coef(const Coords& xy, std::array<int, 3> alpha) {
    const int n = alpha[0] + alpha[1] + alpha[2];
    double s = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double qij = xy[2 * i] * xy[2 * j] + 0.5 * (xy[2 * i + 1] + xy[2 * j + 1]);
            s += alpha[i] * (alpha[j] - (i == j ? 1 : 0)) * qij;
        }
    return s / (n * (n - 1.0));
}

// The cell's stored values put back into its own basis at its rule points give u and ∇u.
template <ElemFamily F, int P>
void expect_cell_fields(const Elem& cell, double tol) {
    constexpr int N = static_cast<int>(quad_points(P));
    const ElemMap em = ElemMap::of(cell.coords);
    const auto m = static_cast<std::int32_t>(cell.q);
    auto value = [&](std::int32_t id) {
        return id >= 0 ? cell.ext_vals.data.at(static_cast<std::size_t>(id))
                       : cell.int_vals.data.at(static_cast<std::size_t>(~id));
    };
    std::array<double, N> u{}, f1{}, f2{};
    auto ss = ScalarBasisIter<N, F>::make(P, m, em);
    BasisItem<N> si;
    while (ss.next(si))
        for (int k = 0; k < N; ++k) u[k] += value(si.id) * si.values[k];
    auto cs = CurlBasisIter<N, F>::make(P, m, em);
    CurlBasisItem<N> ci;
    while (cs.next(ci))
        for (int k = 0; k < N; ++k) {
            f1[k] += value(ci.id) * ci.comp1[k];
            f2[k] += value(ci.id) * ci.comp2[k];
        }
    const auto& rule = quad_rule<static_cast<std::size_t>(N)>();
    const Coords& c = cell.coords;
    for (int k = 0; k < N; ++k) {
        const double s = rule.s[k], t = rule.t[k];
        const double l0 = (1 - s) * (1 - t), l1 = (1 - s) * t;
        const double x = l0 * c[0] + l1 * c[2] + s * c[4];
        const double y = l0 * c[1] + l1 * c[3] + s * c[5];
        EXPECT_NEAR(u[k], u_at(x, y), tol) << "u at point " << k;
        EXPECT_NEAR(f1[k], 2 * x, tol) << "flux x at point " << k;
        EXPECT_NEAR(f2[k], 1.0, tol) << "flux y at point " << k;
    }
}

using FieldCheck = void (*)(const Elem&, double);
template <std::size_t... I>
constexpr std::array<FieldCheck, sizeof...(I)> field_checks(std::index_sequence<I...>) {
    return {&expect_cell_fields<static_cast<ElemFamily>(I / 9), static_cast<int>(I % 9) + 2>...};
}
constexpr auto kFieldChecks = field_checks(std::make_index_sequence<36>{});

struct ExactCase {
    int p, q;
    double tol;  // the power-10 system is conditioned so that rounding in assembly reaches ~1e-10
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << "p = " << c.p << ", q = " << c.q; }

class RecoverExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(RecoverExact, VertexEdgeAndInteriorValuesAreTheExactOnes) {
    const auto [p, q, tol] = GetParam();
    const Mesh mesh = every_family(p, q);
    const Nexus nx = solved(mesh, {1.0, 3.0, 0.5});

    for (std::size_t v = 0; v < nx.vertices.size(); ++v) {
        const Ver& ver = nx.vertices[v];
        ASSERT_EQ(ver.vals.rows, 1u);
        ASSERT_EQ(ver.vals.cols, 1u);
        EXPECT_NEAR(ver.vals.data.at(0), u_at(ver.x, ver.y), tol) << "vertex " << v;
    }
    for (const auto& [key, e] : nx.edges) {
        // Along the edge from the key's first vertex: u = g0 + g1 t + g2 t².
        const double x0 = e.coords[0], y0 = e.coords[1], dx = e.coords[2] - x0, dy = e.coords[3] - y0;
        const double g0 = u_at(x0, y0), g1 = 2 * x0 * dx + dy, g2 = dx * dx;
        const int n = e.power();
        ASSERT_EQ(e.vals.size(), static_cast<std::size_t>(n + 1)) << key.first << "-" << key.second;
        for (int k = 0; k <= n; ++k)
            EXPECT_NEAR(e.vals[k], quadratic_coef(g0, g1, g2, n, k), tol)
                << "edge " << key.first << "-" << key.second << " coefficient " << k;
    }
    std::array<int, 4> families{};
    for (std::size_t c = 0; c < nx.cells.size(); ++c) {
        const Elem& cell = nx.cells[c];
        ++families[static_cast<std::size_t>(cell.family())];
        const LocalDofs d = local_dofs(p, static_cast<std::int32_t>(cell.q));
        ASSERT_EQ(cell.ext_vals.rows, static_cast<std::size_t>(d.ne)) << "cell " << c;
        ASSERT_EQ(cell.ext_vals.cols, 1u);
        ASSERT_EQ(cell.int_vals.rows, static_cast<std::size_t>(d.ni)) << "cell " << c;
        ASSERT_EQ(cell.int_vals.cols, 1u);
        ASSERT_EQ(cell.int_vals.data.size(), static_cast<std::size_t>(d.ni));
        // The scalar interior functions come first, column k = 1 … p − 2 along s, then j along t:
        // the Bernstein function λ0^(p−k−j) λ1^j λ2^k.
        std::size_t r = 0;
        for (int k = 1; k < p; ++k)
            for (int j = 1; j < p - k; ++j, ++r)
                EXPECT_NEAR(cell.int_vals.data[r], cell_coef(cell.coords, {p - k - j, j, k}), tol)
                    << "cell " << c << " interior (" << k << ", " << j << ")";
        EXPECT_EQ(r, static_cast<std::size_t>((p - 1) * (p - 2) / 2));
        SCOPED_TRACE("cell " + std::to_string(c));
        kFieldChecks[cell.tag](cell, tol);
    }
    if (q < p) {
        EXPECT_EQ(families, (std::array<int, 4>{3, 1, 2, 2}));
    }
}

INSTANTIATE_TEST_SUITE_P(Meshes, RecoverExact,
                         ::testing::Values(ExactCase{2, 2, 1e-10},    // power 2: gather only
                                           ExactCase{3, 3, 1e-10},    // plain cells, smallest interior
                                           ExactCase{3, 2, 1e-10},    // every family
                                           ExactCase{5, 3, 1e-10},    // shares the 42-point rule with 6
                                           ExactCase{6, 2, 1e-10},
                                           ExactCase{10, 9, 1e-9},    // largest blocks
                                           ExactCase{10, 10, 1e-9}),
                         [](const auto& info) {
                             std::string name = "p";
                             name += std::to_string(info.param.p);
                             name += "q";
                             name += std::to_string(info.param.q);
                             return name;
                         });

// ---- one cell: interior rows of the full element system ---------------------------------------

struct CellCase {
    ElemFamily f;
    int p, q;
};

Elem make_cell(const CellCase& v, const Coords& xy) {
    Elem c;
    c.tag = 9 * static_cast<std::uint64_t>(v.f) + static_cast<std::uint64_t>(v.p - 2);
    c.coords = xy;
    c.q = static_cast<std::uint32_t>(v.f == ElemFamily::Tri ? v.p : v.q);
    return c;
}

// sin(x) + y² and (x·y, x − 2y): data the rule does not integrate exactly.
FieldExpr smooth_force() {
    return field([](Arena& a) { return std::vector<std::uint64_t>{a.add(a.sin(0), a.mul(1, 1))}; });
}
FieldExpr smooth_moment() {
    return field([](Arena& a) {
        return std::vector<std::uint64_t>{a.mul(0, 1), a.sub(0, a.mul_f64(1, 2.0))};
    });
}

TEST(RecoverCell, InteriorValuesSolveTheInteriorRowsOfTheElementSystem) {
    // Runs mixing prescribed and free ids: ids −1 … −3, 0 … 4, then −4 downward; the k-th id is
    // local id k. With any external values ue the recovered ui must satisfy C·ue + D·ui = fi,
    // the rows of the full (uncondensed) system that assembly builds.
    const Coords xy{0.3, -0.2, 0.1, 1.3, 1.7, 0.4};
    const Consts consts{1.0, 3.0, 0.5};
    const CellCase cases[] = {
        {ElemFamily::Tri, 2, 2},  {ElemFamily::Tri, 3, 3},  {ElemFamily::Tri, 10, 10},
        {ElemFamily::Tri1, 4, 2}, {ElemFamily::Tri2, 5, 3}, {ElemFamily::Tri3, 6, 4},
        {ElemFamily::Tri3, 3, 2}, {ElemFamily::Tri1, 3, 5},  // q > p: rows still solved
        {ElemFamily::Tri2, 10, 7},
    };
    for (const CellCase& v : cases) {
        SCOPED_TRACE("family " + std::to_string(static_cast<int>(v.f)) + " p " + std::to_string(v.p) +
                     " q " + std::to_string(v.q));
        Elem cell = make_cell(v, xy);
        const LocalDofs d = local_dofs(v.p, static_cast<std::int32_t>(cell.q));
        cell.runs = {{-1, 3}, {0, 5}, {-4, d.ne - 8}};
        std::vector<double> x(5), bvals(static_cast<std::size_t>(d.ne - 5 + 1));
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(1.0 + static_cast<double>(i));
        for (std::size_t i = 1; i < bvals.size(); ++i) bvals[i] = std::cos(0.5 * static_cast<double>(i));
        std::vector<double> ue;
        for (int k = 0; k < 3; ++k) ue.push_back(bvals[1 + k]);
        for (double v5 : x) ue.push_back(v5);
        for (int k = 0; k < d.ne - 8; ++k) ue.push_back(bvals[4 + k]);

        GroupMap force = map_of(smooth_force()), moment = map_of(smooth_moment());
        RecoverScratch sc;
        elem_set_vals(cell, 0, RecoverInput{x, bvals, consts}, force, moment, sc);

        ASSERT_EQ(cell.ext_vals.rows, static_cast<std::size_t>(d.ne));
        ASSERT_EQ(cell.ext_vals.cols, 1u);
        EXPECT_EQ(cell.ext_vals.data, ue);
        ASSERT_EQ(cell.int_vals.rows, static_cast<std::size_t>(d.ni));
        ASSERT_EQ(cell.int_vals.cols, 1u);
        ASSERT_EQ(cell.int_vals.data.size(), static_cast<std::size_t>(d.ni));
        if (d.ni == 0) continue;

        GroupMap f2 = map_of(smooth_force()), m2 = map_of(smooth_moment());
        ElemMatrices mats;
        ElemVectors vecs;
        KernelScratch ks;
        elem_system(cell, ElemRows::all, mats, vecs, consts, f2, m2, ks);
        const std::vector<double>& ui = cell.int_vals.data;
        for (std::size_t i = 0; i < static_cast<std::size_t>(d.ni); ++i) {
            double r = vecs.fi.data[i], scale = std::fabs(vecs.fi.data[i]);
            for (std::size_t j = 0; j < static_cast<std::size_t>(d.ne); ++j) {
                r -= mats.c(i, j) * ue[j];
                scale += std::fabs(mats.c(i, j) * ue[j]);
            }
            for (std::size_t l = 0; l < static_cast<std::size_t>(d.ni); ++l) {
                r -= mats.d(i, l) * ui[l];
                scale += std::fabs(mats.d(i, l) * ui[l]);
            }
            EXPECT_LE(std::fabs(r), 1e-11 * scale) << "interior row " << i;
        }
    }
}

TEST(RecoverCell, InteriorValuesScaleWithTheirData) {
    // Constants times 2^s, loads times 2^(s + t) (or none) and external values times 2^t give the
    // interior values times 2^t: the same problem. For even s the recovery at unit scale solves
    // the very system of s = t = 0, so the values are the unit ones scaled, bit for bit (while the
    // kernel's own entries stay normal: at 2^-1000 the smallest of power 10 do not), and at
    // s = t = 0 they are the bits of the solve at the cell's own scale. Unchecked,
    // C·ue overflowed without loads at s = 1000, t = 30 (entries of C·ue beyond 2^1024) and the
    // interior values were NaN, and it fell below the normal range at s = -900, t = -130.
    const Coords xy{0.3, -0.2, 0.1, 1.3, 1.7, 0.4};
    const CellCase variants[] = {{ElemFamily::Tri, 3, 3}, {ElemFamily::Tri2, 6, 4}, {ElemFamily::Tri, 10, 10}};
    const struct {
        int s, t;
        bool loaded;
    } scales[] = {{1000, 30, false}, {-900, -130, false}, {1000, 20, true}, {-900, 100, true},
                  {600, 400, true},  {0, 1000, true},     {0, -1000, true}, {-400, 900, true}};
    auto scaled = [](FieldExpr f, double by) {
        for (std::uint64_t& node : f.nodes) node = f.arena.mul_f64(node, by);
        return f;
    };
    for (const CellCase& v : variants) {
        Elem cell = make_cell(v, xy);
        const LocalDofs d = local_dofs(v.p, static_cast<std::int32_t>(cell.q));
        cell.runs = {{0, d.ne}};
        auto recover = [&](int s, int t, bool loaded) {
            std::vector<double> x(static_cast<std::size_t>(d.ne));
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::ldexp(std::sin(1.0 + static_cast<double>(i)), t);
            const Consts consts{std::ldexp(1.0, s), std::ldexp(3.0, s), std::ldexp(0.5, s)};
            const double loads = loaded ? std::ldexp(1.0, s + t) : 0.0;
            GroupMap force = map_of(scaled(smooth_force(), loads));
            GroupMap moment = map_of(scaled(smooth_moment(), loads));
            RecoverScratch sc;
            elem_set_vals(cell, 0, RecoverInput{x, {}, consts}, force, moment, sc);
            return cell.int_vals;
        };
        // Where every product is a normal number the values are those of the solve at the cell's
        // own scale, bit for bit: fi − C·ue, then D = L·Lᵀ, from the rows of the full system (its
        // loads at the cell's own size). Of s = 0 and 1 one puts the diagonal entries of D in odd
        // binades where the other puts them in even ones, which the unit scale rounds down.
        for (int s : {0, 1}) {
            GroupMap force = map_of(scaled(smooth_force(), std::ldexp(1.0, s)));
            GroupMap moment = map_of(scaled(smooth_moment(), std::ldexp(1.0, s)));
            ElemMatrices mats;
            ElemVectors vecs;
            KernelScratch ks;
            elem_system(cell, ElemRows::all, mats, vecs, {std::ldexp(1.0, s), std::ldexp(3.0, s), std::ldexp(0.5, s)},
                        force, moment, ks);
            Dym ue(static_cast<std::size_t>(d.ne), 1);
            for (std::size_t i = 0; i < ue.data.size(); ++i) ue.data[i] = std::sin(1.0 + static_cast<double>(i));
            vecs.fi.sub_mul(mats.c, ue);
            ASSERT_FALSE(mats.d.cholesky_checked());
            mats.d.cholesky_solve(vecs.fi);
            EXPECT_TRUE(same_bits(recover(s, 0, true), vecs.fi)) << "power " << v.p << ", constants 2^" << s;
        }
        const Dym unit[] = {recover(0, 0, false), recover(0, 0, true)};
        for (const auto& c : scales) {
            SCOPED_TRACE("power " + std::to_string(v.p) + ", constants 2^" + std::to_string(c.s) + ", values 2^" +
                         std::to_string(c.t) + (c.loaded ? "" : ", no loads"));
            Dym want = unit[c.loaded];
            for (double& u : want.data) u = std::ldexp(u, c.t);
            EXPECT_TRUE(same_bits(recover(c.s, c.t, c.loaded), want));
        }
    }
}

TEST(RecoverCell, InteriorLoadsComeAtUnitSizeWithTheExponentsOfTheirRows) {
    // The kernel hands the recovery its interior loads at unit size, the cell's own load of row i
    // being fi_i·2^fi_exp[i]: 2k on the scalar rows (the (p − 1)(p − 2)/2 first), k on the curl
    // rows, the cell 2^k times its unit cell. With the fields read at unit coordinates the unit
    // loads are those of k = 0 bit for bit, also where the cell's own ones lie below the normal
    // range (2^−1080 times the unit ones at legs 2^−540, where they were once formed and lost
    // their digits) or beyond it; where those are normal they are the fi of the full system.
    const Coords xy{0.3, -0.2, 0.1, 1.3, 1.7, 0.4};
    const Consts consts{1.0, 3.0, 0.5};
    const CellCase variants[] = {{ElemFamily::Tri, 3, 3}, {ElemFamily::Tri2, 6, 4}, {ElemFamily::Tri, 10, 10}};
    for (const CellCase& v : variants) {
        const std::size_t nsi = static_cast<std::size_t>((v.p - 1) * (v.p - 2) / 2);
        Dym unit;
        for (int k : {0, -300, 300, -540, 520}) {
            SCOPED_TRACE("power " + std::to_string(v.p) + ", legs 2^" + std::to_string(k));
            Coords own = xy;
            for (double& c : own) c = std::ldexp(c, k);
            const Elem cell = make_cell(v, own);
            const double to_unit = std::ldexp(1.0, -k);
            auto force = [&] {
                return map_of(field([&](Arena& a) {
                    const auto x = a.mul_f64(0, to_unit), y = a.mul_f64(1, to_unit);
                    return std::vector<std::uint64_t>{a.add(a.sin(x), a.mul(y, y))};
                }));
            };
            auto moment = [&] {
                return map_of(field([&](Arena& a) {
                    const auto x = a.mul_f64(0, to_unit), y = a.mul_f64(1, to_unit);
                    return std::vector<std::uint64_t>{a.mul(x, y), a.sub(x, a.mul_f64(y, 2.0))};
                }));
            };
            GroupMap f = force(), m = moment();
            ElemMatrices mats;
            ElemVectors vecs;
            KernelScratch ks;
            elem_system(cell, ElemRows::interior, mats, vecs, consts, f, m, ks);
            if (k == 0) unit = vecs.fi;
            EXPECT_TRUE(same_bits(vecs.fi, unit));
            ASSERT_GE(ks.fi_exp.size(), vecs.fi.rows);
            for (std::size_t i = 0; i < vecs.fi.rows; ++i) EXPECT_EQ(ks.fi_exp[i], i < nsi ? 2 * k : k) << "row " << i;
            if (k == -540 || k == 520) continue;
            GroupMap f2 = force(), m2 = moment();
            ElemMatrices all;
            ElemVectors loads;
            KernelScratch ks2;
            elem_system(cell, ElemRows::all, all, loads, consts, f2, m2, ks2);
            Dym back = vecs.fi;
            for (std::size_t i = 0; i < back.rows; ++i) back.data[i] = std::ldexp(back.data[i], ks.fi_exp[i]);
            EXPECT_TRUE(same_bits(back, loads.fi));
        }
    }
}

TEST(RecoverCell, AFailingPivotIsNamedWithTheFiguresOfTheCellsOwnBlock) {
    // c1 − c0 of one ulp at power 10: a pivot of D fails. The recovery factors S·D·S, whose
    // radicands and diagonal are s_i² times those of D; its refusal names D's own, as assembly's
    // does, at any scale of the constants.
    const Coords xy{0.3, -0.2, 0.1, 1.3, 1.7, 0.4};
    const CellCase v{ElemFamily::Tri, 10, 10};
    const LocalDofs d = local_dofs(v.p, v.p);
    const std::vector<double> x(static_cast<std::size_t>(d.ne), 0.5);
    for (int s : {0, 301, -601}) {
        SCOPED_TRACE("constants 2^" + std::to_string(s));
        const Consts c{std::ldexp(1.0, s), std::ldexp(std::nextafter(1.0, 2.0), s), 0.0};
        Elem cell = make_cell(v, xy);
        cell.runs = {{0, d.ne}};
        GroupMap force = map_of(FieldExpr::zeros(1)), moment = map_of(FieldExpr::zeros(2));
        ElemMatrices mats;
        ElemVectors vecs;
        KernelScratch ks;
        const auto fault = elem_assemble(cell, mats, vecs, c, force, moment, ks);
        ASSERT_TRUE(fault);
        const std::string want = fatal_message([&] { interior_block_error(cell, 0, *fault, c); });
        ASSERT_NE(want.find("radicand"), std::string::npos) << want;
        RecoverScratch sc;
        EXPECT_EQ(fatal_message([&] { elem_set_vals(cell, 0, RecoverInput{x, {}, c}, force, moment, sc); }), want);
    }
}

TEST(RecoverCell, FailuresLeaveTheCellAsItWas) {
    // Power-3 plain cell: ne = 18, ni = 4. x holds 5 values, bvals 19 (ids −1 … −18).
    struct Case {
        const char* what;
        int p;
        std::vector<DofRun> runs;
        std::function<void(Elem&, GroupMap&, GroupMap&)> tweak;
        std::string message;
    };
    const std::vector<DofRun> full{{-1, 18}};
    const std::vector<DofRun> full2{{-1, 12}};
    auto none = [](Elem&, GroupMap&, GroupMap&) {};
    auto bad_moment_node = [](Elem&, GroupMap&, GroupMap& m) {
        m.at(0).nodes = {2, 9};  // the zero field's arena has nodes 0, 1, 2
    };
    auto missing_force = [](Elem& c, GroupMap&, GroupMap&) { c.force_group = 7; };
    auto missing_moment = [](Elem& c, GroupMap&, GroupMap&) { c.moment_group = 7; };
    const std::string mismatch = "dofs of a cell do not match its element!";
    const std::vector<Case> cases = {
        {"one id short", 3, {{-1, 17}}, none, mismatch},
        {"one id too many", 3, {{-1, 17}, {0, 2}}, none, mismatch},
        {"no runs (not numbered)", 3, {}, none, mismatch},
        {"power 2, one id short", 2, {{-1, 11}}, none, mismatch},
        {"free id past x", 3, {{-1, 17}, {5, 1}}, none, "index out of bounds: the len is 5 but the index is 5"},
        {"prescribed id past bvals", 3, {{-2, 18}}, none, "index out of bounds: the len is 19 but the index is 19"},
        {"most negative id", 3, {{-1, 17}, {INT32_MIN, 1}}, none,
         "index out of bounds: the len is 19 but the index is 2147483648"},
        {"force group missing", 3, full, missing_force, "undefined group!"},
        {"moment group missing", 3, full, missing_moment, "undefined group!"},
        {"moment node past its arena", 3, full, bad_moment_node, "index out of bounds: the len is 3 but the index is 9"},
        {"power 2 reads no group", 2, full2, missing_force, "no error"},
        {"power 2 reads no field", 2, full2, bad_moment_node, "no error"},
        {"tag past the variants", 3, full, [](Elem& c, GroupMap&, GroupMap&) { c.tag = 36; }, "undefined element power!"},
        {"second power 11", 3, full,
         [](Elem& c, GroupMap&, GroupMap&) { c.tag = 9 + 1; c.q = 11; }, "undefined element power!"},
        {"second power 1", 3, full,
         [](Elem& c, GroupMap&, GroupMap&) { c.tag = 27 + 1; c.q = 1; }, "undefined element power!"},
    };
    const std::vector<double> x{0.5, 1.5, 2.5, 3.5, 4.5};
    std::vector<double> bvals(19);
    for (std::size_t i = 0; i < bvals.size(); ++i) bvals[i] = 0.25 * static_cast<double>(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Elem cell = make_cell({ElemFamily::Tri, c.p, c.p}, {0, 0, 0, 1, 1, 0});
        cell.runs = c.runs;
        const Dym old_ext(3, 1, 7.0), old_int(2, 1, -7.0);
        cell.ext_vals = old_ext;
        cell.int_vals = old_int;
        GroupMap force = map_of(FieldExpr::zeros(1)), moment = map_of(FieldExpr::zeros(2));
        c.tweak(cell, force, moment);
        RecoverScratch sc;
        EXPECT_EQ(fatal_message([&] { elem_set_vals(cell, 0, RecoverInput{x, bvals, {1.0, 2.0, 1.0}}, force, moment, sc); }),
                  c.message);
        if (c.message != "no error") {
            EXPECT_TRUE(same_bits(cell.ext_vals, old_ext));
            EXPECT_TRUE(same_bits(cell.int_vals, old_int));
        } else {
            EXPECT_EQ(cell.ext_vals.rows, 12u);
            EXPECT_EQ(cell.int_vals.rows, 0u);
            EXPECT_EQ(cell.int_vals.cols, 1u);
            EXPECT_TRUE(cell.int_vals.data.empty());
        }
    }
    // A value of x or bvals that is not finite is refused by the gate of stored values, naming
    // the cell and the dof (set_vals refuses it before any cell, see below).
    Elem cell = make_cell({ElemFamily::Tri, 3, 3}, {0, 0, 0, 1, 1, 0});
    cell.runs = full;
    cell.ext_vals = Dym(3, 1, 7.0);
    std::vector<double> broken = bvals;
    broken[6] = -INFINITY;
    GroupMap force = map_of(FieldExpr::zeros(1)), moment = map_of(FieldExpr::zeros(2));
    RecoverScratch sc;
    EXPECT_EQ(fatal_message([&] { elem_set_vals(cell, 2, RecoverInput{x, broken, {1.0, 2.0, 1.0}}, force, moment, sc); }),
              "cell 2 (shortest edge 1, longest edge 1.41) would store -inf, the prescribed value of dof -6, which is not "
              "finite; stored values must be finite, as solve and embed_bcond leave the solution and the prescribed "
              "values!");
    EXPECT_TRUE(same_bits(cell.ext_vals, Dym(3, 1, 7.0)));
}

// ---- the request -----------------------------------------------------------------------------

TEST(RecoverRequest, VertexAndEdgeValuesFollowTheirRuns) {
    // Ten vertices, no cells; runs set by hand. x[i] = 10 + i, bvals[i] = −i − 0.5. The edges
    // carry no copies of their vertices' runs: the end values come from the vertices themselves.
    std::vector<std::array<double, 2>> pts(10, {0.0, 0.0});
    Nexus nx = Nexus::build(pts, {{{0, 1}, 4}, {{2, 3}, 4}, {{4, 5}, 3}, {{6, 1}, 2}}, {});
    nx.set_consts({1.0, 2.0, 1.0});  // set_vals refuses the default constants
    const std::array<DofRun, 7> vruns{{{-1, 1}, {9, 1}, {-3, 1}, {7, 1}, {0, 0}, {0, 0}, {-2, 1}}};
    for (std::size_t v = 0; v < vruns.size(); ++v) nx.vertices[v].dofs = vruns[v];
    nx.edge_at({0, 1}).scalar_dofs = {5, 3};
    nx.edge_at({0, 1}).tangent_dofs = {100, 4};  // never read: past x
    nx.edge_at({2, 3}).scalar_dofs = {-4, 3};    // a prescribed run counts downward
    nx.edge_at({6, 1}).scalar_dofs = {8, 1};
    for (int i = 0; i < 10; ++i) nx.system.x.push_back(10.0 + i);
    for (int i = 0; i < 8; ++i) nx.bvals.push_back(-i - 0.5);
    nx.set_vals();

    const struct {
        std::size_t v;
        std::vector<double> vals;
    } vertices[] = {{0, {-1.5}}, {1, {19.0}}, {2, {-3.5}}, {3, {17.0}}, {4, {}}, {6, {-2.5}}, {9, {}}};
    for (const auto& c : vertices) {
        EXPECT_EQ(nx.vertices[c.v].vals.rows, c.vals.size()) << "vertex " << c.v;
        EXPECT_EQ(nx.vertices[c.v].vals.cols, 1u) << "vertex " << c.v;
        EXPECT_EQ(nx.vertices[c.v].vals.data, c.vals) << "vertex " << c.v;
    }
    const struct {
        EdgeKey key;
        std::vector<double> vals;
    } edges[] = {
        {{0, 1}, {-1.5, 15.0, 16.0, 17.0, 19.0}},
        {{2, 3}, {-3.5, -4.5, -5.5, -6.5, 17.0}},
        {{4, 5}, {}},                  // nothing numbered
        {{6, 1}, {-2.5, 18.0, 19.0}},  // from the key's first vertex
    };
    for (const auto& c : edges) EXPECT_EQ(nx.edge_at(c.key).vals, c.vals) << c.key.first << "-" << c.key.second;

    // A free id past x and a prescribed id past bvals stop the loop with the index error.
    nx.vertices[9].dofs = {10, 1};
    EXPECT_EQ(fatal_message([&] { nx.set_vals(); }), "index out of bounds: the len is 10 but the index is 10");
    nx.vertices[9].dofs = {-8, 1};
    EXPECT_EQ(fatal_message([&] { nx.set_vals(); }), "index out of bounds: the len is 8 but the index is 8");
    nx.vertices[9].dofs = {};
    nx.edge_at({4, 5}).scalar_dofs = {-7, 2};
    EXPECT_EQ(fatal_message([&] { nx.set_vals(); }), "index out of bounds: the len is 8 but the index is 8");
}

// One plain power-3 cell, vertices 0, 1, 2, nothing prescribed, valid constants.
Nexus one_cell() {
    Nexus nx = Nexus::build({{0.0, 0.0}, {0.0, 1.0}, {1.0, 0.0}}, {{{0, 1}, 3}, {{0, 2}, 3}, {{1, 2}, 3}},
                            {{{0, 1, 2}, 3, 3}});
    nx.set_consts({1.0, 2.0, 1.0});
    return nx;
}

TEST(RecoverRequest, CallsOutOfOrderRaiseInsteadOfReadingOutside) {
    {
        // Before set_dofs: nothing is numbered, and the cell, whose runs hold none of its 18 ids,
        // is refused before any vertex, edge or cell gets a value.
        Nexus nx = one_cell();
        nx.set_solver();
        EXPECT_EQ(fatal_message([&] { nx.set_vals(); }),
                  "cell 0 (vertices (0, 1, 2), powers (3, 3)) has no numbered unknowns: call set_dofs (after "
                  "set_boundary) first!");
        for (const Ver& v : nx.vertices) EXPECT_TRUE(v.vals.data.empty());
        for (const auto& [k, e] : nx.edges) EXPECT_TRUE(e.vals.empty());
        EXPECT_EQ(nx.cells[0].ext_vals.rows, 0u);
    }
    {
        // Before set_solver: x is empty, and vertex 0 holds free id 0.
        Nexus nx = one_cell();
        nx.set_dofs();
        EXPECT_EQ(fatal_message([&] { nx.set_vals(); }), "index out of bounds: the len is 0 but the index is 0");
        EXPECT_TRUE(nx.cells[0].ext_vals.data.empty());
        EXPECT_TRUE(nx.cells[0].int_vals.data.empty());
    }
    {
        // A model without cells recovers nothing and raises nothing.
        Nexus nx = Nexus::build({{0.0, 0.0}}, {}, {});
        nx.set_consts({1.0, 2.0, 1.0});
        nx.set_dofs();
        nx.set_solver();
        nx.set_vals();
        EXPECT_EQ(nx.vertices[0].vals.rows, 0u);
    }
}

TEST(RecoverRequest, EveryStoredValuePassesTheGateBeforeTheFirstWrite) {
    // One power-3 cell and an edge (3, 4) of no cell, everything prescribed but the cell's edges
    // (1, 2) and (0, 2): a value that is not finite in the prescribed values or the solution,
    // wherever set_vals would store it, is refused naming where, before any vertex, edge or cell
    // changes. embed_bcond and solve never leave such a value; this is a model changed by hand.
    Nexus nx = Nexus::build({{0.0, 0.0}, {0.0, 1.0}, {1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}},
                            {{{0, 1}, 3}, {{0, 2}, 3}, {{1, 2}, 3}, {{3, 4}, 3}}, {{{0, 1, 2}, 3, 3}});
    nx.set_consts({1.0, 2.0, 1.0});
    nx.set_boundary({0, 1, 2, 3, 4}, {{0, 1}, {3, 4}});
    nx.set_dofs();
    nx.set_solver();
    nx.embed_bcond({0, 1, 2, 3, 4}, {{0, 1}, {3, 4}}, u_field());
    nx.set_vals();
    const Nexus before = nx;
    const double nan = std::nan(""), inf = INFINITY;
    const std::string cell = "cell 0 (shortest edge 1, longest edge 1.41)";
    const std::string tail = ", which is not finite; stored values must be finite, as solve and embed_bcond leave "
                             "the solution and the prescribed values!";
    const DofRun v3 = nx.vertices[3].dofs, e34 = nx.edge_at({3, 4}).scalar_dofs,
                 t01 = nx.edge_at({0, 1}).tangent_dofs, v0 = nx.vertices[0].dofs;
    const struct {
        const char* what;
        std::int32_t dof;
        double value;
        std::string message;
    } cases[] = {
        {"a vertex of no cell", v3.start, nan,
         "vertex 3 would store nan, the prescribed value of dof " + std::to_string(v3.start) + tail},
        {"an edge of no cell", run_id(e34, 1), inf,
         "edge (3, 4) would store inf, the prescribed value of dof " + std::to_string(run_id(e34, 1)) + tail},
        {"a cell's vertex", v0.start, -inf,
         cell + " would store -inf, the prescribed value of dof " + std::to_string(v0.start) + tail},
        {"a cell's flux along an edge, stored by the cell alone", run_id(t01, 2), nan,
         cell + " would store nan, the prescribed value of dof " + std::to_string(run_id(t01, 2)) + tail},
        {"a free value of the cell", 0, inf, cell + " would store inf, the solution's value of dof 0" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nx = before;
        (c.dof >= 0 ? nx.system.x[std::size_t(c.dof)] : nx.bvals[std::size_t(-std::int64_t(c.dof))]) = c.value;
        EXPECT_EQ(fatal_message([&] { nx.set_vals(); }), c.message);
        for (std::size_t v = 0; v < nx.vertices.size(); ++v)
            EXPECT_TRUE(same_bits(nx.vertices[v].vals, before.vertices[v].vals)) << "vertex " << v;
        for (const auto& [key, e] : nx.edges) EXPECT_EQ(e.vals, before.edges.at(key).vals);
        EXPECT_TRUE(same_bits(nx.cells[0].ext_vals, before.cells[0].ext_vals));
        EXPECT_TRUE(same_bits(nx.cells[0].int_vals, before.cells[0].int_vals));
    }
}

TEST(RecoverRequest, RepeatedCallsReplaceWithTheSameValues) {
    const Mesh mesh = every_family(4, 2);
    Nexus nx = solved(mesh, {1.0, 3.0, 0.5});
    std::vector<Dym> ext, in;
    for (const Elem& c : nx.cells) {
        ext.push_back(c.ext_vals);
        in.push_back(c.int_vals);
    }
    nx.set_vals();
    for (std::size_t c = 0; c < nx.cells.size(); ++c) {
        EXPECT_TRUE(same_bits(nx.cells[c].ext_vals, ext[c])) << "cell " << c;
        EXPECT_TRUE(same_bits(nx.cells[c].int_vals, in[c])) << "cell " << c;
    }
    // A new solution replaces every value: x = 0 leaves the prescribed values alone.
    std::fill(nx.system.x.begin(), nx.system.x.end(), 0.0);
    nx.set_vals();
    for (const auto& [key, e] : nx.edges) {
        const bool prescribed = e.scalar_dofs.start < 0;
        if (!prescribed) {
            EXPECT_EQ(e.vals[1], 0.0) << key.first << "-" << key.second;
        }
    }
    EXPECT_EQ(nx.vertices[4].vals.data, std::vector<double>{0.0});
}

}  // namespace
