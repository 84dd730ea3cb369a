// Curl modes of the transition families: kind order and counts, the signs that tell the families
// apart, closed forms at low degree, curls against finite differences of the components, edge
// traces, linear independence, fixed versus run-time equality and the refused powers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "elems/curl.hpp"

namespace {

using kv::ElemFamily;

constexpr ElemFamily kFamilies[] = {ElemFamily::Tri1, ElemFamily::Tri2, ElemFamily::Tri3};
constexpr int kMaxModes = 1000;  // far above the 110 modes of p = q = 10: a run that never ends

// Collapsed coordinates (s, t) of sample points; ξ = s, η = (1 − s)·t.
struct Pts {
    std::vector<double> s, t;
    void add_xy(double xi, double eta) {
        s.push_back(xi);
        t.push_back(eta / (1.0 - xi));
    }
};

// n points strictly inside the triangle, spread by two irrational rotations.
Pts interior(int n) {
    Pts p;
    for (int i = 0; i < n; ++i) {
        const double u = std::fmod(0.1 + i * 0.6180339887498949, 1.0);
        const double v = std::fmod(0.3 + i * 0.7548776662466927, 1.0);
        p.s.push_back(0.04 + 0.92 * u);
        p.t.push_back(0.04 + 0.92 * v);
    }
    return p;
}

// A mode with its arrays copied out (curl empty for the run-time form).
struct Mode {
    std::uint32_t kind;
    std::vector<double> comp1, comp2, curl;
};

template <ElemFamily F>
std::vector<Mode> dym_run(int p, int q, const Pts& x) {
    auto g = kv::DymCurlModes<F>::make(p, q, x.s, x.t);
    std::vector<Mode> out;
    while (auto m = g.next()) {
        out.push_back({m->kind, m->comp1.data, m->comp2.data, {}});
        if (static_cast<int>(out.size()) > kMaxModes) break;
    }
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(g.next().has_value()) << "an ended run restarted";
    return out;
}

std::vector<Mode> dym_modes(ElemFamily f, int p, int q, const Pts& x) {
    switch (f) {
        case ElemFamily::Tri1: return dym_run<ElemFamily::Tri1>(p, q, x);
        case ElemFamily::Tri2: return dym_run<ElemFamily::Tri2>(p, q, x);
        default: return dym_run<ElemFamily::Tri3>(p, q, x);
    }
}

template <int N, ElemFamily F>
std::vector<Mode> fixed_run(int p, int q, const Pts& x) {
    using Span = std::span<const double, static_cast<std::size_t>(N)>;
    auto g = kv::CurlModes<N, F>::make(p, q, Span(x.s.data(), N), Span(x.t.data(), N));
    std::vector<Mode> out;
    while (auto m = g.next()) {
        out.push_back({m->kind, {m->comp1.begin(), m->comp1.end()},
                       {m->comp2.begin(), m->comp2.end()}, {m->curl.begin(), m->curl.end()}});
        if (static_cast<int>(out.size()) > kMaxModes) break;
    }
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(g.next().has_value()) << "an ended run restarted";
    return out;
}

template <int N>
std::vector<Mode> fixed_family(ElemFamily f, int p, int q, const Pts& x) {
    switch (f) {
        case ElemFamily::Tri1: return fixed_run<N, ElemFamily::Tri1>(p, q, x);
        case ElemFamily::Tri2: return fixed_run<N, ElemFamily::Tri2>(p, q, x);
        default: return fixed_run<N, ElemFamily::Tri3>(p, q, x);
    }
}

// The fixed-size generator of n points (a rule size); x holds at least n points.
std::vector<Mode> fixed_modes(int n, ElemFamily f, int p, int q, const Pts& x) {
    switch (n) {
        case 12: return fixed_family<12>(f, p, q, x);
        case 16: return fixed_family<16>(f, p, q, x);
        case 28: return fixed_family<28>(f, p, q, x);
        case 42: return fixed_family<42>(f, p, q, x);
        case 60: return fixed_family<60>(f, p, q, x);
        case 66: return fixed_family<66>(f, p, q, x);
        case 78: return fixed_family<78>(f, p, q, x);
        case 96: return fixed_family<96>(f, p, q, x);
    }
    ADD_FAILURE() << "no rule of " << n << " points";
    return {};
}

// Rule size of each cell power 2 … 10.
int rule_points(int p) {
    constexpr int n[] = {12, 16, 28, 42, 42, 60, 66, 78, 96};
    return n[p - 2];
}

std::string label(ElemFamily f, int p, int q) {
    return "family " + std::to_string(static_cast<int>(f)) + " p " + std::to_string(p) + " q " +
           std::to_string(q);
}

std::vector<std::uint32_t> kinds(const std::vector<Mode>& ms) {
    std::vector<std::uint32_t> k;
    for (const Mode& m : ms) k.push_back(m.kind);
    return k;
}

// C(n, k)·x^k·(1 − x)^(n − k).
double bernstein(int n, int k, double x) {
    double c = 1.0;
    for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
    return c * std::pow(x, k) * std::pow(1.0 - x, n - k);
}

// Hand-derived kind sequences (a = p − 1, b = q − 1): the opening phase gives a − 1 interior
// modes; then column 0 of degree b (v0: A, B; inside A: A; v1: A, C), each column k = 1 … a − 1
// (first: B, 3; middle: 3, 3; last: C, 3) and the vertex v2 (B, C). The same in every family.
TEST(CurlModes, KindSequence) {
    struct Case {
        int p, q;
        std::vector<std::uint32_t> kinds;
    } cases[] = {
        {2, 2, {0, 1, 0, 2, 1, 2}},                                     // no opening mode
        {2, 3, {0, 1, 0, 0, 2, 1, 2}},                                  // one inner edge-A mode
        {2, 4, {0, 1, 0, 0, 0, 2, 1, 2}},                               // opening walks degree 1
        {3, 3, {3, 0, 1, 0, 0, 2, 1, 3, 2, 3, 1, 2}},                   // b = a
        {3, 2, {3, 0, 1, 0, 2, 1, 3, 2, 3, 1, 2}},                      // b < a
        {4, 2, {3, 3, 0, 1, 0, 2, 1, 3, 3, 3, 2, 3, 1, 3, 2, 3, 1, 2}}, // a middle function
    };
    const Pts x = interior(16);
    for (const Case& c : cases)
        for (ElemFamily f : kFamilies) {
            SCOPED_TRACE(label(f, c.p, c.q));
            EXPECT_EQ(kinds(dym_modes(f, c.p, c.q, x)), c.kinds);
            EXPECT_EQ(kinds(fixed_modes(16, f, c.p, c.q, x)), c.kinds);
        }
}

// Every power pair of the model: q, p, p and p(p − 2) modes of kinds 0 … 3, at the cell power's
// own rule size and at a run-time set of no points at all.
TEST(CurlModes, CountsPerKind) {
    const Pts none;
    const Pts x = interior(96);
    for (ElemFamily f : kFamilies)
        for (int p = 2; p <= 10; ++p)
            for (int q = 2; q <= 10; ++q) {
                SCOPED_TRACE(label(f, p, q));
                const std::vector<std::uint32_t> want = {std::uint32_t(q), std::uint32_t(p),
                                                         std::uint32_t(p), std::uint32_t(p * (p - 2))};
                for (const auto& ms : {dym_modes(f, p, q, none), fixed_modes(rule_points(p), f, p, q, x)}) {
                    std::vector<std::uint32_t> got(4, 0);
                    for (const Mode& m : ms) {
                        ASSERT_LT(m.kind, 4u);
                        ++got[m.kind];
                    }
                    EXPECT_EQ(got, want);
                    EXPECT_EQ(ms.size(), std::size_t(q + p * p));
                }
            }
}

// p = q = 2 in closed form: the six modes are (c1·λ, c2·λ) of one barycentric λ with a constant
// curl. Tri1 as derived from its table; Tri2 turns the two edge-C modes (4 and 6); Tri3 turns the
// edge-B and edge-C modes (2, 4, 5 and 6).
TEST(CurlModes, LowestDegreeClosedForm) {
    struct Row {
        int lam;  // 0, 1, 2: λ0, λ1, λ2
        double c1, c2, curl;
        std::uint32_t kind;
    };
    const std::vector<Row> tri1 = {{0, 0, 1, -1, 0}, {0, 1, 0, 1, 1},  {1, 1, 1, -1, 0},
                                   {1, 1, 0, -1, 2}, {2, 1, 1, 1, 1},  {2, 0, -1, -1, 2}};
    const std::vector<Row> tri2 = {{0, 0, 1, -1, 0}, {0, 1, 0, 1, 1},  {1, 1, 1, -1, 0},
                                   {1, -1, 0, 1, 2}, {2, 1, 1, 1, 1},  {2, 0, 1, 1, 2}};
    const std::vector<Row> tri3 = {{0, 0, 1, -1, 0}, {0, -1, 0, -1, 1}, {1, 1, 1, -1, 0},
                                   {1, -1, 0, 1, 2}, {2, -1, -1, -1, 1}, {2, 0, 1, 1, 2}};
    const struct {
        ElemFamily f;
        const std::vector<Row>& rows;
    } cases[] = {{ElemFamily::Tri1, tri1}, {ElemFamily::Tri2, tri2}, {ElemFamily::Tri3, tri3}};
    const Pts x = interior(12);
    for (const auto& c : cases) {
        SCOPED_TRACE(label(c.f, 2, 2));
        const auto ms = fixed_modes(12, c.f, 2, 2, x);
        ASSERT_EQ(ms.size(), c.rows.size());
        for (std::size_t m = 0; m < ms.size(); ++m) {
            const Row& r = c.rows[m];
            EXPECT_EQ(ms[m].kind, r.kind) << "mode " << m;
            for (int i = 0; i < 12; ++i) {
                const double s = x.s[i], t = x.t[i];
                const double lam[3] = {(1 - s) * (1 - t), (1 - s) * t, s};
                EXPECT_NEAR(ms[m].comp1[i], r.c1 * lam[r.lam], 1e-14) << "mode " << m;
                EXPECT_NEAR(ms[m].comp2[i], r.c2 * lam[r.lam], 1e-14) << "mode " << m;
                EXPECT_NEAR(ms[m].curl[i], r.curl, 1e-13) << "mode " << m;
            }
        }
    }
}

// p = q = 3: the first mode is the opening mode (−2·λ0·λ1, 0) with curl 2·(λ0 − λ1), in every
// family.
TEST(CurlModes, OpeningModeClosedForm) {
    const Pts x = interior(16);
    for (ElemFamily f : kFamilies) {
        const auto ms = fixed_modes(16, f, 3, 3, x);
        ASSERT_FALSE(ms.empty());
        for (int i = 0; i < 16; ++i) {
            const double l0 = (1 - x.s[i]) * (1 - x.t[i]), l1 = (1 - x.s[i]) * x.t[i];
            EXPECT_NEAR(ms[0].comp1[i], -2 * l0 * l1, 1e-14);
            EXPECT_EQ(ms[0].comp2[i], 0.0);
            EXPECT_NEAR(ms[0].curl[i], 2 * (l0 - l1), 1e-13);
        }
    }
}

// Tri2 and Tri3 against Tri1, mode by mode: equal kinds, and arrays equal or exactly negated.
// Which modes turn, read off the kind sequence alone: in Tri2 the edge-C modes and an interior
// mode right after an edge-C mode (the second mode of an edge-C function); in Tri3 the edge-B and
// edge-C modes and an interior mode right after either.
TEST(CurlModes, FamilySigns) {
    const Pts x = interior(96);
    for (int p = 2; p <= 10; ++p)
        for (int q = 2; q <= 10; ++q) {
            const int n = rule_points(p);
            const auto one = fixed_modes(n, ElemFamily::Tri1, p, q, x);
            for (ElemFamily f : {ElemFamily::Tri2, ElemFamily::Tri3}) {
                SCOPED_TRACE(label(f, p, q));
                const auto other = fixed_modes(n, f, p, q, x);
                ASSERT_EQ(other.size(), one.size());
                int turned = 0;
                for (std::size_t m = 0; m < one.size(); ++m) {
                    const std::uint32_t k = one[m].kind, prev = m ? one[m - 1].kind : 3;
                    const bool edge_turns = f == ElemFamily::Tri2 ? k == 2 : (k == 1 || k == 2);
                    const bool inner_turns =
                        k == 3 && (f == ElemFamily::Tri2 ? prev == 2 : (prev == 1 || prev == 2));
                    const double sg = edge_turns || inner_turns ? -1.0 : 1.0;
                    turned += sg < 0;
                    EXPECT_EQ(other[m].kind, k) << "mode " << m;
                    for (int i = 0; i < n; ++i) {
                        ASSERT_EQ(other[m].comp1[i], sg * one[m].comp1[i]) << "mode " << m;
                        ASSERT_EQ(other[m].comp2[i], sg * one[m].comp2[i]) << "mode " << m;
                        ASSERT_EQ(other[m].curl[i], sg * one[m].curl[i]) << "mode " << m;
                    }
                }
                // Tri2: P edge-C modes and p − 2 interior ones; Tri3: 2P edge modes, 2(p − 2) interior.
                EXPECT_EQ(turned, f == ElemFamily::Tri2 ? 2 * p - 2 : 4 * p - 4);
            }
        }
}

// The curl array against central differences of the run-time components at (ξ ± h, η) and
// (ξ, η ± h), for every cell power at its own rule size.
TEST(CurlModes, CurlMatchesFiniteDifferences) {
    const double h = 1e-5;
    for (int p = 2; p <= 10; ++p) {
        const int n = rule_points(p);
        // Centres well inside the triangle, each with its four shifted neighbours.
        Pts centre, shifted;
        for (int i = 0; i < n; ++i) {
            const double u = std::fmod(0.2 + i * 0.6180339887498949, 1.0);
            const double v = std::fmod(0.7 + i * 0.7548776662466927, 1.0);
            const double xi = 0.05 + 0.8 * u, eta = 0.05 + (0.85 - xi) * v;
            centre.add_xy(xi, eta);
            shifted.add_xy(xi + h, eta);
            shifted.add_xy(xi - h, eta);
            shifted.add_xy(xi, eta + h);
            shifted.add_xy(xi, eta - h);
        }
        for (ElemFamily f : kFamilies)
            for (int q : {2, p, 10}) {
                SCOPED_TRACE(label(f, p, q));
                const auto fixed = fixed_modes(n, f, p, q, centre);
                const auto dym = dym_modes(f, p, q, shifted);
                ASSERT_EQ(fixed.size(), dym.size());
                for (std::size_t m = 0; m < fixed.size(); ++m)
                    for (int i = 0; i < n; ++i) {
                        const auto& c1 = dym[m].comp1;
                        const auto& c2 = dym[m].comp2;
                        const double fd = (c2[4 * i] - c2[4 * i + 1]) / (2 * h) -
                                          (c1[4 * i + 2] - c1[4 * i + 3]) / (2 * h);
                        const double curl = fixed[m].curl[i];
                        ASSERT_NEAR(curl, fd, 1e-6 * (1.0 + std::fabs(curl))) << "mode " << m;
                    }
            }
    }
}

// Tangential traces along each edge (σ in (0, 1) from the edge's first vertex): A at s = 0 with
// tangent (0, 1), B at t = 0 with (1, 0), C just inside t = 1 with (1, −1). The i-th mode of an
// edge's kind traces ± B_i^deg(σ), deg = q − 1 on A and p − 1 on B and C, the sign − for B in Tri3
// and for C in Tri2 and Tri3; every other mode traces 0 on that edge.
TEST(CurlModes, EdgeTraces) {
    const double sig[] = {0.13, 0.37, 0.5, 0.71, 0.94};
    const double c_gap = 1e-10;  // t = 1 itself is outside the iterators' domain
    Pts x;
    for (double sg : sig) x.s.push_back(0.0), x.t.push_back(sg);  // edge A
    for (double sg : sig) x.s.push_back(sg), x.t.push_back(0.0);  // edge B
    for (double sg : sig) x.s.push_back(sg), x.t.push_back(1.0 - c_gap);  // edge C
    for (ElemFamily f : kFamilies)
        for (int p = 2; p <= 10; ++p)
            for (int q : {2, 3, p, 10}) {
                SCOPED_TRACE(label(f, p, q));
                const double sign[3] = {1.0, f == ElemFamily::Tri3 ? -1.0 : 1.0,
                                        f == ElemFamily::Tri1 ? 1.0 : -1.0};
                const int deg[3] = {q - 1, p - 1, p - 1};
                int seen[4] = {0, 0, 0, 0};
                for (const Mode& m : dym_modes(f, p, q, x)) {
                    ASSERT_LT(m.kind, 4u);
                    const int idx = seen[m.kind]++;
                    for (int e = 0; e < 3; ++e)
                        for (int i = 0; i < 5; ++i) {
                            const int at = 5 * e + i;
                            const double trace = e == 0   ? m.comp2[at]
                                                 : e == 1 ? m.comp1[at]
                                                          : m.comp1[at] - m.comp2[at];
                            const double want =
                                int(m.kind) == e ? sign[e] * bernstein(deg[e], idx, sig[i]) : 0.0;
                            ASSERT_NEAR(trace, want, e == 2 ? 1e-6 : 1e-14)
                                << "kind " << m.kind << " number " << idx << " edge " << e;
                        }
                }
            }
}

// With q = p the (p + 1)·p modes are a basis of the two-component polynomials of degree p − 1:
// no mode lies in the span of the others (Gram–Schmidt over both components at 60 points).
TEST(CurlModes, FullDegreeModesAreIndependent) {
    const Pts x = interior(60);
    for (ElemFamily f : kFamilies)
        for (int p = 2; p <= 6; ++p) {
            SCOPED_TRACE(label(f, p, p));
            const auto ms = dym_modes(f, p, p, x);
            ASSERT_EQ(ms.size(), std::size_t(p * (p + 1)));
            std::vector<std::vector<double>> basis;
            for (const Mode& m : ms) {
                std::vector<double> v = m.comp1;
                v.insert(v.end(), m.comp2.begin(), m.comp2.end());
                double norm0 = 0;
                for (double e : v) norm0 += e * e;
                for (const auto& b : basis) {
                    double d = 0;
                    for (std::size_t i = 0; i < v.size(); ++i) d += v[i] * b[i];
                    for (std::size_t i = 0; i < v.size(); ++i) v[i] -= d * b[i];
                }
                double norm = 0;
                for (double e : v) norm += e * e;
                ASSERT_GT(std::sqrt(norm / norm0), 1e-6) << "mode " << basis.size();
                for (double& e : v) e /= std::sqrt(norm);
                basis.push_back(std::move(v));
            }
        }
}

// The run-time form yields the fixed-size modes bit for bit at the same points, at every rule
// size, for every power the size serves and every second power.
TEST(CurlModes, FixedEqualsRunTime) {
    const Pts x = interior(96);
    for (ElemFamily f : kFamilies)
        for (int p = 2; p <= 10; ++p) {
            const int n = rule_points(p);
            const Pts xn{{x.s.begin(), x.s.begin() + n}, {x.t.begin(), x.t.begin() + n}};
            for (int q = 2; q <= 10; ++q) {
                SCOPED_TRACE(label(f, p, q));
                const auto fixed = fixed_modes(n, f, p, q, xn);
                const auto dym = dym_modes(f, p, q, xn);
                ASSERT_EQ(fixed.size(), dym.size());
                for (std::size_t m = 0; m < fixed.size(); ++m) {
                    EXPECT_EQ(dym[m].kind, fixed[m].kind) << "mode " << m;
                    ASSERT_EQ(dym[m].comp1.size(), std::size_t(n));
                    ASSERT_EQ(dym[m].comp2.size(), std::size_t(n));
                    EXPECT_EQ(0, std::memcmp(dym[m].comp1.data(), fixed[m].comp1.data(), n * 8))
                        << "mode " << m;
                    EXPECT_EQ(0, std::memcmp(dym[m].comp2.data(), fixed[m].comp2.data(), n * 8))
                        << "mode " << m;
                }
            }
        }
}

// A power below 2 is refused before anything runs: q = 1 would restart the opening phase forever,
// q ≤ 0 would skip it on an advanced leaf, p ≤ 1 leaves no cell degree.
TEST(CurlModes, RefusesPowersBelowTwo) {
    constexpr int lo = std::numeric_limits<int>::min();
    const struct {
        int p, q;
    } cases[] = {{2, 1}, {5, 1}, {3, 0}, {3, -4}, {3, lo}, {1, 3}, {0, 3}, {lo, 2}};
    const Pts x = interior(12);
    for (const auto& c : cases)
        for (ElemFamily f : kFamilies) {
            SCOPED_TRACE(label(f, c.p, c.q));
            for (int form = 0; form < 2; ++form) {
                try {
                    form == 0 ? (void)dym_modes(f, c.p, c.q, x)
                              : (void)fixed_modes(12, f, c.p, c.q, x);
                    ADD_FAILURE() << "accepted, form " << form;
                } catch (const kv::Fatal& e) {
                    EXPECT_STREQ(e.what(), "undefined element power!");
                }
            }
        }
}

// Run-time s and t tables of different lengths are refused.
TEST(CurlModes, RunTimeTablesOfUnequalLength) {
    Pts x = interior(5);
    x.t.pop_back();
    try {
        (void)kv::DymCurlModes<ElemFamily::Tri1>::make(3, 3, x.s, x.t);
        ADD_FAILURE() << "accepted";
    } catch (const kv::Fatal& e) {
        EXPECT_STREQ(e.what(), "wrong length!");
    }
}

}  // namespace
