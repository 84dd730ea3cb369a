// PointVals and PointDual: point-wise arithmetic, the dual product/quotient/power rules and their
// rounding. Expected bits come from the rules written out by hand with std::fma.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "lacc/point.hpp"

namespace {

using kv::PointDual;
using kv::PointVals;

::testing::AssertionResult same_bits(double a, double b) {
    if (std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << a << " != " << b;
}

// (1 + e)² = 1 + 2e + e² rounds to 1 + 2e: fma(1 + e, 1 + e, -(1 + 2e)) = e², unfused 0.
constexpr double e = 0x1p-30;
constexpr double a1 = 1.0 + e;
constexpr double c1 = -(1.0 + 2.0 * e);
constexpr double e2 = 0x1p-60;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

template <int N>
PointDual<N> dual(std::array<double, N> v, std::array<double, N> d) {
    PointDual<N> x;
    x.val = v;
    x.der = d;
    return x;
}

// ---------------------------------------------------------------------------------------------
// PointDual

TEST(PointDual, ProductRoundsTheFirstTermAndFusesTheSecond) {
    // Point 0: der' = fma(val, o.der, round(der·o.val)) = fma(1 + e, 1 + e, -(1 + 2e)) = e²;
    // rounding both products, or fusing der·o.val instead, gives 0. Point 1: exact (2, 3)·(5, 7).
    auto x = dual<2>({a1, 2.0}, {c1, 3.0});
    x.mul_assign(dual<2>({1.0, 5.0}, {a1, 7.0}));
    EXPECT_TRUE(same_bits(x.val[0], a1));
    EXPECT_TRUE(same_bits(x.der[0], e2));
    EXPECT_EQ(x.val[1], 10.0);
    EXPECT_EQ(x.der[1], 29.0);
}

TEST(PointDual, QuotientLeavesTheDivisorHoldingItsReciprocal) {
    auto x = dual<1>({2.0}, {1.0});
    auto b = dual<1>({3.0}, {0.1});
    x.div_assign(b);
    const double r = 1.0 / 3.0;
    const double rd = -((r * r) * 0.1);  // square rounded before the second product
    ASSERT_FALSE(same_bits(rd, -(r * (r * 0.1))));
    EXPECT_TRUE(same_bits(b.val[0], r));
    EXPECT_TRUE(same_bits(b.der[0], rd));
    EXPECT_TRUE(same_bits(x.val[0], 2.0 * r));
    EXPECT_TRUE(same_bits(x.der[0], std::fma(2.0, rd, 1.0 * r)));
}

TEST(PointDual, PowiMatchesClosedFormOnExactValues) {
    // val 2, der 1 and val -1, der 3: x^n and n·x^(n-1)·der are exact at every step.
    for (std::int32_t n = -4; n <= 11; ++n) {
        auto x = dual<2>({2.0, -1.0}, {1.0, 3.0});
        x.powi(n);
        EXPECT_EQ(x.val[0], std::ldexp(1.0, n)) << n;
        EXPECT_EQ(x.der[0], n * std::ldexp(1.0, n - 1)) << n;
        EXPECT_EQ(x.val[1], n % 2 == 0 ? 1.0 : -1.0) << n;
        EXPECT_EQ(x.der[1], 3.0 * n * (n % 2 == 0 ? -1.0 : 1.0)) << n;
    }
}

TEST(PointDual, PowiFollowsItsStepSequence) {
    const double v = 1.03, d = 0.1;
    auto sq = [](double& a, double& b) { b = (a + a) * b; a = a * a; };
    auto mul = [](double& a, double& b, double wa, double wb) { b = std::fma(a, wb, b * wa); a = a * wa; };
    struct Case { std::int32_t n; double val, der; };
    Case cases[4];
    {  // n = 6: square (n = 3), copy w, square (n = 1), multiply by w
        double a = v, b = d;
        sq(a, b);
        const double wa = a, wb = b;
        sq(a, b);
        mul(a, b, wa, wb);
        cases[0] = {6, a, b};
    }
    {  // n = 5: copy w, square twice, multiply by w
        double a = v, b = d;
        sq(a, b);
        sq(a, b);
        mul(a, b, v, d);
        cases[1] = {5, a, b};
    }
    {  // n = -2: reciprocal, then square
        double a = 1.0 / v, b = -((1.0 / v) * (1.0 / v) * d);
        sq(a, b);
        cases[2] = {-2, a, b};
    }
    {  // n = 4: square twice
        double a = v, b = d;
        sq(a, b);
        sq(a, b);
        cases[3] = {4, a, b};
    }
    // x⁴ as (x²)² and as ((x·x)·x)·x differ here: multiplying where the sequence squares shows.
    ASSERT_FALSE(same_bits(cases[3].val, ((v * v) * v) * v));
    // (x²)³ and (x³)² round differently here, and so do the fused and unfused final products of
    // n = 5: a reordered sequence or an unfused multiply shows in the bits.
    {
        double a = v, b = d;
        sq(a, b);
        sq(a, b);
        ASSERT_FALSE(same_bits(a * d + b * v, cases[1].der));
    }
    {
        double a = v, b = d;
        const double wa = a, wb = b;
        sq(a, b);
        mul(a, b, wa, wb);
        sq(a, b);
        ASSERT_FALSE(same_bits(b, cases[0].der));
    }
    for (const Case& c : cases) {
        auto x = dual<2>({v, v}, {d, d});
        x.powi(c.n);
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(same_bits(x.val[i], c.val)) << "n=" << c.n;
            EXPECT_TRUE(same_bits(x.der[i], c.der)) << "n=" << c.n;
        }
    }
}

TEST(PointDual, PowiSpecialExponents) {
    // n = 0: value 1, derivative 0 wherever the value was 0, infinite or NaN.
    auto z = dual<4>({0.0, inf, nan, -2.0}, {nan, 1.0, 1.0, inf});
    z.powi(0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(z.val[i], 1.0);
        EXPECT_TRUE(same_bits(z.der[i], 0.0));
    }
    // n = 1: bit for bit unchanged.
    const auto base = dual<4>({-0.0, 0.1, inf, -3.0}, {0.7, -0.0, 2.0, nan});
    auto one = base;
    one.powi(1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(same_bits(one.val[i], base.val[i]));
        EXPECT_TRUE(same_bits(one.der[i], base.der[i]));
    }
    // n = -1: the reciprocal step alone; at +0 the derivative is -(inf·inf)·d.
    auto r = dual<4>({0.0, 0.0, 0.0, 3.0}, {1.0, -1.0, 0.0, 0.1});
    r.powi(-1);
    EXPECT_EQ(r.val[0], inf);
    EXPECT_EQ(r.der[0], -inf);
    EXPECT_EQ(r.der[1], inf);
    EXPECT_TRUE(std::isnan(r.der[2]));
    EXPECT_TRUE(same_bits(r.val[3], 1.0 / 3.0));
    EXPECT_TRUE(same_bits(r.der[3], -(((1.0 / 3.0) * (1.0 / 3.0)) * 0.1)));
    // Most negative exponent: reciprocal, then 31 squarings; d/dx = n·x^(n-1)·der exactly.
    auto lo = dual<2>({1.0, -1.0}, {1.0, 1.0});
    lo.powi(std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(lo.val[0], 1.0);
    EXPECT_EQ(lo.val[1], 1.0);
    EXPECT_EQ(lo.der[0], -0x1p31);
    EXPECT_EQ(lo.der[1], 0x1p31);
}

// ---------------------------------------------------------------------------------------------
// PointVals

TEST(PointVals, ElementwiseOperations) {
    const PointVals<4> a{{1.5, -0.0, 0.0, nan}};
    const PointVals<4> b{{0.25, 2.0, -3.0, 1.0}};
    const auto n = PointVals<4>::neg(a);
    EXPECT_EQ(n[0], -1.5);
    EXPECT_TRUE(same_bits(n[1], 0.0));
    EXPECT_TRUE(same_bits(n[2], -0.0));
    EXPECT_TRUE(std::isnan(n[3]) && std::signbit(n[3]) != std::signbit(a[3]));
    const auto s = PointVals<4>::add(a, b);
    const auto d = PointVals<4>::sub(a, b);
    const auto k = PointVals<4>::scale(-2.0, b);
    EXPECT_EQ(s[0], 1.75);
    EXPECT_EQ(s[2], -3.0);
    EXPECT_EQ(d[0], 1.25);
    EXPECT_EQ(d[1], -2.0);
    EXPECT_EQ(k[0], -0.5);
    EXPECT_EQ(k[2], 6.0);
    auto h = b;
    h.halve();
    EXPECT_EQ(h[0], 0.125);
    EXPECT_EQ(h[2], -1.5);
}

TEST(PointVals, TransformPairRoundsTheFirstTermAlone) {
    // (a, b) = (-(1 + 2e), 1 + e), m = (1, 1, 1 + e, 1 + e): both components are
    // fma(1 + e, 1 + e, fma(1, a, 0)) = e² at every point, with no odd-count exception.
    kv::PointPair<3> p{PointVals<3>{{c1, c1, c1}}, PointVals<3>{{a1, a1, a1}}};
    kv::transform_pair(p, {1.0, 1.0, a1, a1});
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(same_bits(p[0][i], e2));
        EXPECT_TRUE(same_bits(p[1][i], e2));
    }
    // (a, b)·((2, 3), (5, 7)), and the identity keeps finite values but turns -0 into +0.
    kv::PointPair<2> q{PointVals<2>{{1.0, -0.0}}, PointVals<2>{{10.0, -0.0}}};
    kv::transform_pair(q, {2.0, 3.0, 5.0, 7.0});
    EXPECT_EQ(q[0][0], 52.0);
    EXPECT_EQ(q[1][0], 73.0);
    kv::PointPair<2> id{PointVals<2>{{-0.0, 0.3}}, PointVals<2>{{-2.5, -0.0}}};
    kv::transform_pair(id, {1.0, 0.0, 0.0, 1.0});
    EXPECT_TRUE(same_bits(id[0][0], 0.0));
    EXPECT_TRUE(same_bits(id[0][1], 0.3));
    EXPECT_TRUE(same_bits(id[1][0], -2.5));
    EXPECT_TRUE(same_bits(id[1][1], 0.0));
}

TEST(PointVals, AddScaledPairFusesEveryPoint) {
    kv::PointPair<3> p{PointVals<3>{{c1, c1, c1}}, PointVals<3>{{c1, 1.0, c1}}};
    const kv::PointPair<3> q{PointVals<3>{{a1, a1, a1}}, PointVals<3>{{a1, 2.0, a1}}};
    kv::add_scaled_pair(p, a1, q);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(p[0][i], e2));
    EXPECT_TRUE(same_bits(p[1][0], e2));
    EXPECT_TRUE(same_bits(p[1][1], std::fma(2.0, a1, 1.0)));
    EXPECT_TRUE(same_bits(p[1][2], e2));
}

}  // namespace
