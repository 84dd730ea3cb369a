// Tests of the triangle quadrature rules (elems/quad.hpp) and the Gauss-Legendre rules of the
// edge projection (lacc/gauss.hpp): exactness, positivity, symmetry and row layout, and the
// rows that identify the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "elems/quad.hpp"
#include "lacc/gauss.hpp"

namespace {

using kv::QuadView;

// Each rule as the system uses it: point count, degree, symmetry and orbits.
struct RuleCase {
    int power;
    std::size_t n;
    int degree;
    bool full;      // full symmetry; otherwise rotations only
    int centroid;   // 0 or 1
    int orbits3;    // orbits of three points (rotation orbits in the rotation-only rules)
    int orbits6;
};

constexpr RuleCase kRules[] = {
    {2, 12, 6, true, 0, 2, 1},    {3, 16, 8, true, 1, 3, 1},    {4, 28, 11, true, 1, 5, 2},
    {5, 42, 14, true, 0, 6, 4},   {7, 60, 17, true, 0, 6, 7},   {8, 66, 18, false, 0, 22, 0},
    {9, 78, 20, false, 0, 26, 0}, {10, 96, 22, true, 0, 8, 12},
};

using Bary = std::array<double, 3>;

// (λ0, λ1, λ2) = ((1 − s)(1 − t), (1 − s) t, s)
Bary bary(const QuadView& q, std::size_t i) {
    const double a = 1.0 - q.s[i];
    return {a * (1.0 - q.t[i]), a * q.t[i], q.s[i]};
}

bool near(const Bary& p, const Bary& q, double tol) {
    return std::abs(p[0] - q[0]) < tol && std::abs(p[1] - q[1]) < tol &&
           std::abs(p[2] - q[2]) < tol;
}

// Smallest distance between two coordinates of p: 0 on a mirror line of the triangle.
double spread(const Bary& p) {
    return std::min({std::abs(p[0] - p[1]), std::abs(p[1] - p[2]), std::abs(p[0] - p[2])});
}

Bary rotate(const Bary& p) { return {p[1], p[2], p[0]}; }     // (λ1, λ2, λ0)
Bary mirror(const Bary& p) { return {p[0], p[2], p[1]}; }     // swaps P1 and P2

// Row of the rule at barycentric p with weight w, or -1.
int find_row(const QuadView& q, const Bary& p, double w, double tol) {
    for (std::size_t i = 0; i < q.s.size(); ++i)
        if (near(bary(q, i), p, tol) && q.w[i] == w) return static_cast<int>(i);
    return -1;
}

// ∫ x^a y^b over the triangle (0,0), (1,0), (0,1): a! b! / (a + b + 2)!
double monomial_integral(int a, int b) {
    long double v = 1.0L;
    for (int k = 1; k <= b; ++k) v *= static_cast<long double>(k) / (a + k);  // b! a! / (a + b)!
    return static_cast<double>(v / ((a + b + 1.0L) * (a + b + 2.0L)));
}

// Largest relative error over the monomials of total degree d, at x = (1 − s) t, y = s.
double worst_error(const QuadView& q, int d) {
    double worst = 0.0;
    for (int a = 0; a <= d; ++a) {
        const int b = d - a;
        double sum = 0.0;
        for (std::size_t i = 0; i < q.s.size(); ++i) {
            const double x = (1.0 - q.s[i]) * q.t[i];
            const double y = q.s[i];
            sum += q.w[i] * std::pow(x, a) * std::pow(y, b);
        }
        const double exact = monomial_integral(a, b);
        worst = std::max(worst, std::abs(sum - exact) / exact);
    }
    return worst;
}

TEST(QuadRule, SizesByPowerAndFatalOutsideRange) {
    constexpr std::pair<int, std::size_t> table[] = {{2, 12}, {3, 16}, {4, 28}, {5, 42}, {6, 42},
                                                     {7, 60}, {8, 66}, {9, 78}, {10, 96}};
    for (auto [p, n] : table) {
        EXPECT_EQ(kv::quad_points(p), n) << "power " << p;
        EXPECT_EQ(kv::quad_view(p).s.size(), n) << "power " << p;
    }
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(kv::quad_rule_of_power<8>())>,
                                 kv::QuadRule<66>>);
    // Powers 5 and 6 share one table, so their cells get the same points.
    EXPECT_EQ(kv::quad_view(5).s.data(), kv::quad_view(6).s.data());
    EXPECT_EQ(kv::quad_view(5).w.data(), kv::quad_rule<42>().w.data());
    for (int bad : {1, 11, 0, -3}) {
        try {
            kv::quad_view(bad);
            ADD_FAILURE() << "power " << bad << " accepted";
        } catch (const kv::Fatal& e) {
            EXPECT_STREQ(e.what(), "undefined element power!");
        }
    }
}

TEST(QuadRule, InteriorPointsPositiveWeightsSummingToHalf) {
    for (const auto& c : kRules) {
        const QuadView q = kv::quad_view(c.power);
        ASSERT_EQ(q.s.size(), c.n);
        double sum = 0.0;
        for (std::size_t i = 0; i < c.n; ++i) {
            EXPECT_TRUE(q.s[i] > 0.0 && q.s[i] < 1.0) << c.n << " points, row " << i;
            EXPECT_TRUE(q.t[i] > 0.0 && q.t[i] < 1.0) << c.n << " points, row " << i;
            EXPECT_GT(q.w[i], 0.0) << c.n << " points, row " << i;
            sum += q.w[i];
        }
        EXPECT_NEAR(sum, 0.5, 1e-13) << c.n << " points";
    }
}

// Exact to the stated degree (relative error below 1e-12 on every monomial), and not beyond:
// one degree higher the 12-point rule is off by about 1e-3, the 96-point rule by about 2e-8.
TEST(QuadRule, ExactToStatedDegreeAndNoFurther) {
    for (const auto& c : kRules) {
        const QuadView q = kv::quad_view(c.power);
        for (int d = 0; d <= c.degree; ++d)
            EXPECT_LT(worst_error(q, d), 1e-12) << c.n << " points, degree " << d;
        EXPECT_GT(worst_error(q, c.degree + 1), 1e-9) << c.n << " points, degree " << c.degree + 1;
    }
    EXPECT_GT(worst_error(kv::quad_view(2), 7), 1e-4);
    EXPECT_LT(worst_error(kv::quad_view(10), 23), 1e-6);
}

// Row layout and orbits: centroid first, then the orbits of three points image by image, then
// the orbits of six; in the rotation-only rules rows k, k + N/3, k + 2N/3 form orbit k.
TEST(QuadRule, OrbitsFollowTheRowLayout) {
    const double tol = 1e-13;
    for (const auto& c : kRules) {
        const QuadView q = kv::quad_view(c.power);
        ASSERT_EQ(static_cast<std::size_t>(c.centroid + 3 * c.orbits3 + 6 * c.orbits6), c.n);
        if (c.centroid) {
            EXPECT_TRUE(near(bary(q, 0), {1.0 / 3, 1.0 / 3, 1.0 / 3}, tol)) << c.n;
        }
        const std::size_t k3 = c.orbits3, off3 = c.centroid;
        for (std::size_t k = 0; k < k3; ++k) {
            const std::size_t r0 = off3 + k, r1 = r0 + k3, r2 = r1 + k3;
            const Bary p = bary(q, r0);
            EXPECT_TRUE(near(bary(q, r1), rotate(p), tol)) << c.n << " points, orbit " << k;
            EXPECT_TRUE(near(bary(q, r2), rotate(rotate(p)), tol)) << c.n << " points, orbit " << k;
            EXPECT_TRUE(q.w[r1] == q.w[r0] && q.w[r2] == q.w[r0]) << c.n << " points, orbit " << k;
            if (c.full) {  // two equal coordinates, the third apart
                EXPECT_NEAR(p[0], p[2], tol) << c.n << " points, orbit " << k;
                EXPECT_GT(std::abs(p[1] - p[0]), 1e-6) << c.n << " points, orbit " << k;
            } else {  // three different coordinates: a mirror image would be a different point
                EXPECT_GT(spread(p), 1e-6) << c.n << " points, orbit " << k;
            }
        }
        const std::size_t k6 = c.orbits6, off6 = off3 + 3 * k3;
        for (std::size_t k = 0; k < k6; ++k) {
            const Bary p = bary(q, off6 + k);
            ASSERT_GT(spread(p), 1e-6) << c.n << " points, orbit " << k;
            std::vector<Bary> perms = {p,         rotate(p),         rotate(rotate(p)),
                                       mirror(p), rotate(mirror(p)), rotate(rotate(mirror(p)))};
            for (std::size_t j = 0; j < 6; ++j) {
                const std::size_t r = off6 + j * k6 + k;
                EXPECT_EQ(q.w[r], q.w[off6 + k]) << c.n << " points, row " << r;
                const Bary pr = bary(q, r);
                const auto hit = std::find_if(perms.begin(), perms.end(),
                                              [&](const Bary& b) { return near(pr, b, tol); });
                ASSERT_NE(hit, perms.end()) << c.n << " points, row " << r << " is not an image";
                perms.erase(hit);  // each of the six images exactly once
            }
        }
    }
}

// The rule maps onto itself under the triangle's symmetries: every permutation of (λ0, λ1, λ2)
// for the fully symmetric rules, the rotations only for the 66- and 78-point rules, whose mirror
// images are not in the rule.
TEST(QuadRule, InvariantUnderTheStatedSymmetries) {
    for (const auto& c : kRules) {
        const QuadView q = kv::quad_view(c.power);
        for (std::size_t i = 0; i < c.n; ++i) {
            const Bary p = bary(q, i);
            EXPECT_GE(find_row(q, rotate(p), q.w[i], 1e-13), 0) << c.n << " points, row " << i;
            const int m = find_row(q, mirror(p), q.w[i], c.full ? 1e-13 : 1e-6);
            if (c.full) {
                EXPECT_GE(m, 0) << c.n << " points, row " << i;
            } else {
                EXPECT_LT(m, 0) << c.n << " points, row " << i << ": mirror image present";
            }
        }
    }
}

// The rows that identify the rules, as stored: decimals with 15 digits after the point.
TEST(QuadRule, IdentifyingRowsAreStoredExactly) {
    struct Row {
        std::size_t n, row;
        double s, t, w;
    };
    constexpr Row rows[] = {
        {16, 0, 0.333333333333333, 0.5, 0.144315607677787 / 2},  // Dunavant's centroid weight
        {28, 0, 0.333333333333333, 0.5, 0.042880589866112},
        {28, 1, 0.028485417614372, 0.970679372053867, 0.005215935256447},
        {60, 0, 0.014755491660754, 0.98502352305863, 0.001386943788819},
        {66, 0, 0.074357923508124, 0.996005140934641, 0.001318895563441},
        {78, 0, 0.01089261766633, 0.992009278787329, 0.000569495307449},
        {96, 0, 0.385184524627302, 0.373495723422047, 0.006746541941805},
    };
    auto view = [](std::size_t n) {
        for (const auto& c : kRules)
            if (c.n == n) return kv::quad_view(c.power);
        return QuadView{};
    };
    for (const auto& r : rows) {
        const QuadView q = view(r.n);
        if (r.n == 16) {  // the published weight has 15 digits before halving
            EXPECT_NEAR(q.w[0], r.w, 1e-15);
            EXPECT_EQ(q.s[0], r.s);
            EXPECT_EQ(q.t[0], r.t);
            continue;
        }
        EXPECT_EQ(q.s[r.row], r.s) << r.n << " points, row " << r.row;
        EXPECT_EQ(q.t[r.row], r.t) << r.n << " points, row " << r.row;
        EXPECT_EQ(q.w[r.row], r.w) << r.n << " points, row " << r.row;
    }
}

// The derived columns carry the rounding of run-time arithmetic on the stored s and t, so any
// placement that recomputes them from s and t gets the same bits.
template <std::size_t N>
void expect_derived_columns() {
    const auto& r = kv::quad_rule<N>();
    for (std::size_t i = 0; i < N; ++i) {
        volatile double s = r.s[i], t = r.t[i];
        const double a = 1.0 - s, b = 1.0 - t;
        EXPECT_EQ(r.a[i], a) << N << " points, row " << i;
        EXPECT_EQ(r.b[i], b) << N << " points, row " << i;
        EXPECT_EQ(r.c0[i], a * b) << N << " points, row " << i;
        EXPECT_EQ(r.c1[i], a * (1.0 - b)) << N << " points, row " << i;
        EXPECT_EQ(r.c2[i], 1.0 - a) << N << " points, row " << i;
    }
}

TEST(QuadRule, DerivedColumnsMatchRunTimeRounding) {
    expect_derived_columns<12>();
    expect_derived_columns<16>();
    expect_derived_columns<28>();
    expect_derived_columns<42>();
    expect_derived_columns<60>();
    expect_derived_columns<66>();
    expect_derived_columns<78>();
    expect_derived_columns<96>();
}

// Legendre polynomial P_n and its derivative at x in [-1, 1], in extended precision.
std::pair<long double, long double> legendre(int n, long double x) {
    long double p0 = 1.0L, p1 = x;
    for (int k = 2; k <= n; ++k) {
        const long double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
    }
    return {p1, n * (x * p1 - p0) / (x * x - 1.0L)};
}

// An N-point rule exact to degree 2N − 1 is the Gauss rule; each stored value is also checked
// against the node and weight recomputed in extended precision (to the nearest double).
template <std::size_t N>
void expect_gauss_rule() {
    const auto& g = kv::gauss_rule<N>();
    double sum = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_TRUE(g.t[i] > 0.0 && g.t[i] < 1.0) << N << " points, node " << i;
        if (i > 0) {
            EXPECT_LT(g.t[i - 1], g.t[i]) << N << " points, node " << i;
        }
        EXPECT_GT(g.w[i], 0.0) << N << " points, node " << i;
        EXPECT_NEAR(g.t[i] + g.t[N - 1 - i], 1.0, 1e-15) << N << " points, node " << i;
        EXPECT_NEAR(g.w[i], g.w[N - 1 - i], 1e-16) << N << " points, node " << i;
        sum += g.w[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-15) << N << " points";
    for (std::size_t d = 0; d < 2 * N; ++d) {
        long double q = 0.0L;
        for (std::size_t i = 0; i < N; ++i)
            q += g.w[i] * std::pow(static_cast<long double>(g.t[i]), d);
        const long double exact = 1.0L / (d + 1);
        EXPECT_LT(std::abs(q - exact) / exact, 1e-14L) << N << " points, degree " << d;
    }
    for (std::size_t i = 0; i < N; ++i) {
        long double x = 2.0L * g.t[i] - 1.0L;
        for (int it = 0; it < 5; ++it) {
            const auto [p, dp] = legendre(static_cast<int>(N), x);
            x -= p / dp;
        }
        const auto [p, dp] = legendre(static_cast<int>(N), x);
        (void)p;
        const long double t = (1.0L + x) / 2.0L;
        const long double w = 1.0L / ((1.0L - x * x) * dp * dp);
        const long double ulp_t = std::nextafter(g.t[i], 2.0) - g.t[i];
        const long double ulp_w = std::nextafter(g.w[i], 2.0) - g.w[i];
        EXPECT_LE(std::abs(t - g.t[i]), 0.51L * ulp_t) << N << " points, node " << i;
        EXPECT_LE(std::abs(w - g.w[i]), 0.51L * ulp_w) << N << " points, weight " << i;
    }
}

TEST(GaussLegendre, ExactToDegree2NMinus1WithNearestDoubles) {
    [&]<std::size_t... K>(std::index_sequence<K...>) {
        (expect_gauss_rule<4 + 2 * K>(), ...);
    }(std::make_index_sequence<9>{});
}

// Closed form of the 4-point rule: t = (1 ∓ sqrt(3/7 ± 2/7 sqrt(6/5))) / 2,
// w = (18 ± sqrt(30)) / 72, the inner nodes carrying the larger weight.
TEST(GaussLegendre, FourPointRuleMatchesClosedForm) {
    const auto& g = kv::gauss_rule<4>();
    const long double r = std::sqrt(6.0L / 5.0L);
    const long double outer = std::sqrt(3.0L / 7.0L + 2.0L / 7.0L * r);
    const long double inner = std::sqrt(3.0L / 7.0L - 2.0L / 7.0L * r);
    const long double expect_t[] = {(1 - outer) / 2, (1 - inner) / 2, (1 + inner) / 2,
                                    (1 + outer) / 2};
    const long double w_out = (18.0L - std::sqrt(30.0L)) / 72.0L;
    const long double w_in = (18.0L + std::sqrt(30.0L)) / 72.0L;
    const long double expect_w[] = {w_out, w_in, w_in, w_out};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(g.t[i], static_cast<double>(expect_t[i]), 2e-17) << "node " << i;
        EXPECT_NEAR(g.w[i], static_cast<double>(expect_w[i]), 2e-17) << "weight " << i;
    }
}

}  // namespace
