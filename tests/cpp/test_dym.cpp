// Dym: field rules with derivative rows, the rounding of fused passes and four-lane dots, and the
// Cholesky kernels. Expected numbers are derived by hand next to each test.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lacc/check.hpp"
#include "lacc/dym.hpp"

namespace {

using kv::Dym;
using kv::PivotFault;

::testing::AssertionResult same_bits(double a, double b) {
    if (std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << a << " != " << b;
}

Dym make(std::size_t rows, std::size_t cols, std::vector<double> data) {
    Dym d;
    d.rows = rows;
    d.cols = cols;
    d.data = std::move(data);
    return d;
}

// With e = 2^-30, (1 + e)² = 1 + 2e + e² rounds to 1 + 2e. So fma(1 + e, 1 + e, -(1 + 2e)) = e²
// while the separately rounded product gives exactly 0: every fused step shows in the bits.
constexpr double e = 0x1p-30;
constexpr double a1 = 1.0 + e;            // the factor
constexpr double c1 = -(1.0 + 2.0 * e);   // the addend that cancels the rounded product
constexpr double e2 = 0x1p-60;            // fused result

// ---------------------------------------------------------------------------------------------
// Fused passes and dots

TEST(DymFused, PassFusesAllButTheLastOfAnOddCount) {
    struct Case { std::size_t n; };
    for (Case c : {Case{1}, Case{3}, Case{4}, Case{5}}) {
        std::vector<double> t(c.n, c1), s(c.n, a1), y(c.n, a1);
        std::vector<double> t2 = t;
        kv::fused_pass(t.data(), s.data(), a1, c.n);
        kv::fused_pass(t2.data(), s.data(), y.data(), c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            const bool tail = (c.n % 2 == 1) && i == c.n - 1;
            const double want = tail ? 0.0 : e2;
            EXPECT_TRUE(same_bits(t[i], want)) << "n=" << c.n << " i=" << i;
            EXPECT_TRUE(same_bits(t2[i], want)) << "n=" << c.n << " i=" << i << " (varying factor)";
        }
    }
}

TEST(DymFused, DotOfSevenUsesFourLanesAndAddsTheOddTailToLaneZeroLast) {
    const double x[7] = {1.1, 9.1, 1.3, 1.1, -1e8, 1e16, 1e8};
    const double y[7] = {0.001, 1e8, 0.7, 1.3, -1e16, 3.0, -1e16};
    // Lanes: s0 = elements 0, 4 fused, then + round(x6·y6); s1 = 1, 5; s2 = 2; s3 = 3.
    const double s0 = std::fma(x[4], y[4], std::fma(x[0], y[0], 0.0)) + x[6] * y[6];
    const double s1 = std::fma(x[5], y[5], std::fma(x[1], y[1], 0.0));
    const double s2 = std::fma(x[2], y[2], 0.0);
    const double s3 = std::fma(x[3], y[3], 0.0);
    const double want = ((s0 + s1) + s2) + s3;
    // The inputs tell the lane order apart: a single running fma sum, the tail in lane 2, a fused
    // tail and a reversed final sum all give other bits.
    double seq = 0.0;
    for (int k = 0; k < 6; ++k) seq = std::fma(x[k], y[k], seq);
    seq = seq + x[6] * y[6];
    const double s0_plain = std::fma(x[4], y[4], std::fma(x[0], y[0], 0.0));
    ASSERT_FALSE(same_bits(want, seq));
    ASSERT_FALSE(same_bits(want, ((s0_plain + s1) + (s2 + x[6] * y[6])) + s3));
    ASSERT_FALSE(same_bits(want, ((std::fma(x[6], y[6], s0_plain) + s1) + s2) + s3));
    ASSERT_FALSE(same_bits(want, s0 + (s1 + (s2 + s3))));

    EXPECT_TRUE(same_bits(kv::dot4(x, y, 7), want));

    // The one-column multiply-subtract is that dot: M[0][0] := M[0][0] - dot; column 1 untouched.
    Dym m = make(1, 2, {0.0, 42.0});
    Dym a = make(1, 7, std::vector<double>(x, x + 7));
    Dym b = make(7, 1, std::vector<double>(y, y + 7));
    m.sub_mul(a, b);
    EXPECT_TRUE(same_bits(m.data[0], 0.0 - want));
    EXPECT_EQ(m.data[1], 42.0);
}

// ---------------------------------------------------------------------------------------------
// Field operations

TEST(DymField, SeedVarSetsValuesAndTheDirectionRow) {
    struct Case { std::size_t dir; double row1, row2; };
    for (Case c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{2, 0, 1}, Case{3, 0, 0}}) {
        Dym d(3, 2, 7.0);
        const std::vector<double> pts{0.25, -3.0};
        d.seed_var(pts, c.dir);
        EXPECT_EQ(d.data, (std::vector<double>{0.25, -3.0, c.row1, c.row1, c.row2, c.row2}))
            << "dir=" << c.dir;
    }
}

TEST(DymField, RecipRoundsTheSquareBeforeTheDerivativeProduct) {
    Dym d = make(2, 1, {3.0, 0.1});
    d.recip();
    const double v = 1.0 / 3.0;
    const double want = -((v * v) * 0.1);
    ASSERT_FALSE(same_bits(want, -(v * (v * 0.1))));
    EXPECT_TRUE(same_bits(d.data[0], v));
    EXPECT_TRUE(same_bits(d.data[1], want));
}

TEST(DymField, MulAssignFusesTheSecondTermExceptTheOddTail) {
    // self: v = 1 + e, d = -(1 + 2e); operand: v = 1, d = 1 + e, rows at the operand's own stride 4.
    Dym d = make(2, 3, {a1, a1, a1, c1, c1, c1});
    const Dym o = make(2, 4, {1.0, 1.0, 1.0, 99.0, a1, a1, a1, 99.0});
    d.mul_assign(o);
    // d' = round(d·o.v) + v·o.d fused: -(1 + 2e) + (1 + e)² = e²; last of 3 columns unfused: 0.
    EXPECT_EQ(d.data, (std::vector<double>{a1, a1, a1, e2, e2, 0.0}));
}

TEST(DymField, OneMinusNegatesDerivativeRowsBySignBit) {
    Dym d = make(2, 2, {0.25, 3.0, 0.0, -2.0});
    d.one_minus();
    EXPECT_EQ(d.data[0], 0.75);
    EXPECT_EQ(d.data[1], -2.0);
    EXPECT_TRUE(same_bits(d.data[2], -0.0));
    EXPECT_EQ(d.data[3], 2.0);
}

TEST(DymField, PowiMatchesClosedFormOnExactValues) {
    // v = 2, d = 1: v^n = 2^n and d/dx = n·2^(n-1) are exact at every step.
    for (std::int32_t n = -4; n <= 11; ++n) {
        Dym d = make(3, 2, {2.0, 2.0, 1.0, 1.0, 0.0, 0.0});
        d.powi(n);
        EXPECT_EQ(d.data[0], std::ldexp(1.0, n)) << n;
        EXPECT_EQ(d.data[2], n * std::ldexp(1.0, n - 1)) << n;
        EXPECT_EQ(d.data[4], 0.0) << n;
        EXPECT_EQ(d.rows, 3u);
        EXPECT_EQ(d.cols, 2u);
    }
}

TEST(DymField, PowiSpecialExponents) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // n = 0: the constant one whatever the slot held.
    Dym z = make(3, 3, {0.0, inf, nan, 1.0, nan, -inf, 2.0, 2.0, 2.0});
    z.powi(0);
    EXPECT_EQ(z.data, (std::vector<double>{1, 1, 1, 0, 0, 0, 0, 0, 0}));
    // n = 1: bit for bit unchanged; n = -1: the reciprocal alone.
    const Dym base = make(2, 3, {3.0, -0.0, 0.1, 0.7, nan, -5.0});
    Dym one = base;
    one.powi(1);
    for (std::size_t i = 0; i < base.size(); ++i)
        EXPECT_TRUE(same_bits(one.data[i], base.data[i]) || std::isnan(base.data[i]));
    Dym minus = base, rec = base;
    minus.powi(-1);
    rec.recip();
    for (std::size_t i = 0; i < base.size(); ++i)
        EXPECT_TRUE(same_bits(minus.data[i], rec.data[i]) || std::isnan(rec.data[i]));
    // Most negative exponent: reciprocal, then 31 squarings; d/dx = n·v^(n-1)·d exactly here.
    Dym lo = make(2, 2, {1.0, -1.0, 1.0, 1.0});
    lo.powi(std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(lo.data, (std::vector<double>{1.0, 1.0, -0x1p31, 0x1p31}));
}

TEST(DymField, PowiOddStepMultipliesBySavedCopyWithTheOddTail) {
    // n = 3 on 3 columns: w = copy; square; multiply by w (last column's derivative unfused).
    const double v0 = 1.01, d0 = 2.1;
    Dym d = make(2, 3, {v0, v0, v0, d0, d0, d0});
    d.powi(3);
    const double sd = (v0 + v0) * d0, sv = v0 * v0;
    const double fused = std::fma(sv, d0, sd * v0);
    const double plain = sd * v0 + sv * d0;
    ASSERT_FALSE(same_bits(fused, plain));
    EXPECT_TRUE(same_bits(d.data[0], sv * v0));
    EXPECT_TRUE(same_bits(d.data[3], fused));
    EXPECT_TRUE(same_bits(d.data[4], fused));
    EXPECT_TRUE(same_bits(d.data[5], plain));
}

TEST(DymPair, AddScaledPairIsOneFusedPassOverEachFlatList) {
    Dym a0 = make(3, 1, {c1, c1, c1}), a1v = make(2, 2, {c1, c1, c1, c1});
    const Dym b0 = make(3, 1, {a1, a1, a1}), b1 = make(2, 2, {a1, a1, a1, a1});
    Dym::add_scaled_pair(a0, a1v, a1, b0, b1);
    EXPECT_EQ(a0.data, (std::vector<double>{e2, e2, 0.0}));  // 3 elements: odd tail
    EXPECT_EQ(a1v.data, (std::vector<double>{e2, e2, e2, e2}));
}

TEST(DymPair, TransformPairOnFiveColumns) {
    // p0 = -(1 + 2e), p1 = 1 + e, m = (1, 1, 1 + e, 1 + e): both results are
    // fma(p1, 1 + e, round(p0·1)) = e² for the first four columns and 0 for the fifth.
    // The inputs carry a derivative row, which the result drops.
    Dym p0(2, 5, c1), p1(2, 5, a1);
    Dym::transform_pair(p0, p1, {1.0, 1.0, a1, a1});
    const std::vector<double> want{e2, e2, e2, e2, 0.0};
    EXPECT_EQ(p0.rows, 1u);
    EXPECT_EQ(p0.cols, 5u);
    EXPECT_EQ(p1.rows, 1u);
    EXPECT_EQ(p0.data, want);
    EXPECT_EQ(p1.data, want);
    // Which coefficient meets which component: (a, b)·((m0, m1), (m2, m3)).
    Dym q0 = make(1, 2, {1.0, 0.5}), q1 = make(1, 2, {10.0, 4.0});
    Dym::transform_pair(q0, q1, {2.0, 3.0, 5.0, 7.0});
    EXPECT_EQ(q0.data, (std::vector<double>{52.0, 21.0}));
    EXPECT_EQ(q1.data, (std::vector<double>{73.0, 29.5}));
}

// ---------------------------------------------------------------------------------------------
// Cholesky kernels

TEST(DymCholesky, WorkedTwoByTwo) {
    Dym a = make(2, 2, {4.0, 1.0, 2.0, 5.0});
    a.cholesky();
    // Factor of ((4, 2), (2, 5)); the upper entry keeps its 1.
    EXPECT_EQ(a.data, (std::vector<double>{2.0, 1.0, 1.0, 2.0}));
    // Forward (8, 7) -> (4, 1.5); backward -> (1.625, 0.75).
    Dym b = make(2, 1, {8.0, 7.0});
    a.cholesky_solve(b);
    EXPECT_EQ(b.data, (std::vector<double>{1.625, 0.75}));
    Dym bc = make(2, 2, {8.0, 16.0, 7.0, 14.0});
    a.cholesky_solve_cols(bc);
    EXPECT_EQ(bc.data, (std::vector<double>{1.625, 3.25, 0.75, 1.5}));
}

TEST(DymCholesky, FourByFourIntegerSystemIsSolvedExactly) {
    // A = L·Lᵀ with L = ((1), (2, 2), (-1, 3, 1), (0, 1, -2, 2)); every step is exact in f64,
    // so the factor is L and both solves return x exactly.
    const double l[4][4] = {{1, 0, 0, 0}, {2, 2, 0, 0}, {-1, 3, 1, 0}, {0, 1, -2, 2}};
    Dym a(4, 4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) a(i, j) += l[i][k] * l[j][k];
    const double x[4] = {1.0, -2.0, 0.5, 3.0}, x2[4] = {4.0, 0.0, -1.0, 0.25};
    Dym b(4, 1), bb(4, 2);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            b(i, 0) += a(i, j) * x[j];
            bb(i, 0) += a(i, j) * x[j];
            bb(i, 1) += a(i, j) * x2[j];
        }
    a.cholesky();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j <= i; ++j) EXPECT_EQ(a(i, j), l[i][j]) << i << "," << j;
    a.cholesky_solve(b);
    a.cholesky_solve_cols(bb);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b(i, 0), x[i]);
        EXPECT_EQ(bb(i, 0), x[i]);
        EXPECT_EQ(bb(i, 1), x2[i]);
    }
}

TEST(DymCholesky, OneColumnSolveDividesWhileColumnsSolveMultipliesByReciprocal) {
    Dym l = make(1, 1, {3.0});
    l.cholesky();
    const double r = std::sqrt(3.0);
    EXPECT_TRUE(same_bits(l.data[0], r));
    Dym b = make(1, 1, {1.2}), bc = make(1, 1, {1.2});
    l.cholesky_solve(b);
    l.cholesky_solve_cols(bc);
    const double div = (1.2 / r) / r, mul = (1.2 * (1.0 / r)) * (1.0 / r);
    // Either pass multiplying by a reciprocal instead of dividing gives other bits.
    ASSERT_FALSE(same_bits(div, mul));
    ASSERT_FALSE(same_bits(div, (1.2 * (1.0 / r)) / r));
    ASSERT_FALSE(same_bits(div, (1.2 / r) * (1.0 / r)));
    EXPECT_TRUE(same_bits(b.data[0], div));
    EXPECT_TRUE(same_bits(bc.data[0], mul));
}

TEST(DymCholesky, SolveRowUpdatesAreFusedPasses) {
    // Unit diagonals keep every division and reciprocal exact; what is left is the row updates.
    // One column, L = ((1), (0, 1), (-(1 + e), -(1 + e), 1)), b = (c, c, 3 + 7e) with c = -(1 + 2e):
    // forward x2 = 3 + 7e - 2·round((1 + e)(1 + 2e)) = 1 + e exactly; backward (over two
    // elements, both fused) x_k = fma(-(1 + e), -(1 + e), c) = e².
    const Dym l = make(3, 3, {1, 0, 0, 0, 1, 0, -a1, -a1, 1});
    Dym b = make(3, 1, {c1, c1, 3.0 + 7.0 * e});
    l.cholesky_solve(b);
    EXPECT_EQ(b.data, (std::vector<double>{e2, e2, a1}));
    // Several columns, L = ((1), (-(1 + e), 1)). Column 0 (1 + e, c): the forward update gives
    // B_1 = e². Column 1 (c, 2 + 4e): forward B_1 = round(2 + 4e - (1 + e)(1 + 2e)) = 1 + e, then
    // the backward update B_0 = fma(1 + e, 1 + e, c) = e². Column 2 repeats column 1 as the odd
    // tail of three columns, whose updates round the product first: B_0 = 0.
    const Dym l2 = make(2, 2, {1, 0, -a1, 1});
    Dym bc = make(2, 3, {a1, c1, c1, c1, 2.0 + 4.0 * e, 2.0 + 4.0 * e});
    l2.cholesky_solve_cols(bc);
    EXPECT_EQ(bc.data, (std::vector<double>{a1, e2, 0.0, e2, a1, a1}));
}

TEST(DymCholesky, NegativePivotGivesNaNEverywhere) {
    Dym l = make(1, 1, {-4.0});
    l.cholesky();
    EXPECT_TRUE(std::isnan(l.data[0]));
    Dym b = make(1, 1, {1.0}), bc = make(1, 2, {1.0, 2.0});
    l.cholesky_solve(b);
    l.cholesky_solve_cols(bc);
    EXPECT_TRUE(std::isnan(b.data[0]));
    EXPECT_TRUE(std::isnan(bc.data[0]) && std::isnan(bc.data[1]));
}

TEST(DymCholesky, CheckedFactorStopsAtAPivotThatIsNotPositiveBeyondRounding) {
    // Floor: 4·2⁻⁵²·D[i][i] = 2⁻⁵⁰·D[i][i]. Radicands 2⁻⁵² and 2⁻⁴⁹ lie a factor 4 below and 2
    // above it, and are exact.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double below = std::ldexp(1.0, -52), above = std::ldexp(1.0, -49);
    const struct {
        const char* name;
        Dym d;
        std::optional<PivotFault> fault;
    } cases[] = {
        {"positive definite", make(2, 2, {4.0, 1.0, 2.0, 5.0}), std::nullopt},
        {"radicand above the floor", make(2, 2, {1.0, 0.0, 1.0, 1.0 + above}), std::nullopt},
        {"radicand below the floor", make(2, 2, {1.0, 0.0, 1.0, 1.0 + below}), PivotFault{1, below, 1.0 + below}},
        {"singular", make(2, 2, {1.0, 1.0, 1.0, 1.0}), PivotFault{1, 0.0, 1.0}},
        {"indefinite", make(2, 2, {1.0, 2.0, 2.0, 1.0}), PivotFault{1, -3.0, 1.0}},
        {"zero", make(1, 1, {0.0}), PivotFault{0, 0.0, 0.0}},
        {"NaN", make(2, 2, {nan, 0.0, 0.0, 1.0}), PivotFault{0, nan, nan}},
        {"infinite", make(2, 2, {4.0, 0.0, inf, 1.0}), PivotFault{1, -inf, 1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dym checked = c.d, plain = c.d;
        const std::optional<PivotFault> got = checked.cholesky_checked();
        ASSERT_EQ(got.has_value(), c.fault.has_value());
        plain.cholesky();
        if (!got) {
            EXPECT_EQ(checked.data, plain.data) << "a passing factor has the bits of cholesky()";
            continue;
        }
        EXPECT_EQ(got->row, c.fault->row);
        EXPECT_TRUE(same_bits(got->radicand, c.fault->radicand)) << got->radicand;
        EXPECT_TRUE(same_bits(got->diagonal, c.fault->diagonal)) << got->diagonal;
        // The failing row keeps its diagonal entry: only the rows before it are factored.
        EXPECT_TRUE(same_bits(checked(got->row, got->row), c.d(got->row, got->row)));
    }
    // Rows after the failing one are untouched; the rows before it hold L.
    Dym d = make(3, 3, {4.0, 9.0, 9.0, 2.0, 1.0, 9.0, 6.0, 7.0, 8.0});
    const std::optional<PivotFault> f = d.cholesky_checked();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->row, 1u);  // 1 − 1² = 0
    EXPECT_EQ(d.data, (std::vector<double>{2.0, 9.0, 9.0, 1.0, 1.0, 9.0, 6.0, 7.0, 8.0}));
}

TEST(DymCholesky, SmallestPivotIsTheLeastRadicandOverItsDiagonalOrZeroWhereTheCheckedFactorStops) {
    // r/D[i][i] per row: ((4, 2), (2, 5)) gives 4/4 and (5 − 1)/5; the 3 × 3 block gives 1, (2 − 1)/2
    // and 1, its smallest in the middle row; above the floor 2⁻⁴⁹/(1 + 2⁻⁴⁹) as the code divides.
    const double above = std::ldexp(1.0, -49), below = std::ldexp(1.0, -52);
    const struct {
        const char* name;
        Dym d;
        double smallest;
    } cases[] = {
        {"two by two", make(2, 2, {4.0, 1.0, 2.0, 5.0}), 0.8},
        {"smallest in the middle", make(3, 3, {4.0, 0.0, 0.0, 2.0, 2.0, 0.0, 0.0, 0.0, 1.0}), 0.5},
        {"radicand above the floor", make(2, 2, {1.0, 0.0, 1.0, 1.0 + above}), above / (1.0 + above)},
        {"radicand below the floor", make(2, 2, {1.0, 0.0, 1.0, 1.0 + below}), 0.0},
        {"indefinite", make(2, 2, {1.0, 2.0, 2.0, 1.0}), 0.0},
        {"NaN", make(2, 2, {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 1.0}), 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dym measured = c.d, checked = c.d;
        EXPECT_TRUE(same_bits(measured.cholesky_smallest_pivot(), c.smallest));
        // It stops where the checked factor stops, and a passing factor has its bits.
        checked.cholesky_checked();
        EXPECT_EQ(measured.data.size(), checked.data.size());
        for (std::size_t i = 0; i < measured.data.size(); ++i) EXPECT_TRUE(same_bits(measured.data[i], checked.data[i]));
    }
}

TEST(DymCholesky, SubMulRowUpdatesAndDegenerateShapes) {
    // Multi-column: row i of M minus A[i][0]·(row 0 of B), fused but for the odd tail.
    Dym m(2, 3, c1);
    m.sub_mul(make(2, 1, {-a1, -a1}), make(1, 3, {a1, a1, a1}));
    EXPECT_EQ(m.data, (std::vector<double>{e2, e2, 0.0, e2, e2, 0.0}));
    // A of zero columns leaves M unchanged, in both forms.
    Dym m2 = make(2, 2, {1.0, 2.0, 3.0, 4.0});
    m2.sub_mul(Dym(2, 0), Dym(0, 2));
    m2.sub_mul(Dym(2, 0), Dym(0, 1));
    EXPECT_EQ(m2.data, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
    // Empty systems do nothing.
    Dym l0, b0;
    l0.cholesky();
    l0.cholesky_solve(b0);
    l0.cholesky_solve_cols(b0);
}

TEST(DymCholesky, SolveChecksTheDiagonalPositionBeforeDividing) {
    // A 2 × 1 "factor": the diagonal of row 1 would sit at 1·(1 + 1) = 2, past the 2 elements.
    const Dym l = make(2, 1, {2.0, 1.0});
    Dym b = make(2, 1, {8.0, 7.0});
    try {
        l.cholesky_solve(b);
        FAIL() << "expected a fatal error";
    } catch (const kv::Fatal& err) {
        EXPECT_STREQ(err.what(), "index out of bounds: the len is 2 but the index is 2");
    }
    EXPECT_EQ(b.data[0], 4.0);  // row 0 was solved before row 1 failed
}

// ---------------------------------------------------------------------------------------------
// Sizes and mismatched operands: a fatal error, never a wrapped size or a stray access.

TEST(DymSafety, SizesThatDoNotFitRaise) {
    const std::size_t big = std::numeric_limits<std::size_t>::max();
    EXPECT_THROW(Dym(big / 2, 3), kv::Fatal);                        // count overflows
    EXPECT_THROW(Dym(std::size_t{1} << 61, 1), kv::Fatal);           // bytes overflow
    EXPECT_THROW(kv::dym_len(std::size_t{1} << 32, std::size_t{1} << 32), kv::Fatal);
    Dym d(2, 2, 1.0);
    EXPECT_THROW(d.resize(big, 2), kv::Fatal);
    EXPECT_EQ(d.rows, 2u);
    EXPECT_EQ(d.data.size(), 4u);
    d.resize(1, 3);  // keeps the flat prefix, drops the rest
    EXPECT_EQ(d.data, (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(DymSafety, OperandsTooShortForTheirUseRaise) {
    struct Case { const char* what; std::function<void()> call; };
    const Case cases[] = {
        {"mul_assign: operand of fewer columns",
         [] { Dym d(2, 3); d.mul_assign(Dym(2, 2)); }},
        {"add_scaled_pair: b shorter than a",
         [] { Dym a0(1, 3), a1(1, 3); Dym::add_scaled_pair(a0, a1, 1.0, Dym(1, 3), Dym(1, 2)); }},
        {"transform_pair: second component shorter",
         [] { Dym p0(1, 4), p1(1, 3); Dym::transform_pair(p0, p1, {1, 0, 0, 1}); }},
        {"seed_var: fewer values than columns",
         [] { Dym d(1, 3); const double v[2] = {1, 2}; d.seed_var(v, 0); }},
        {"sub_mul: A with fewer rows than M",
         [] { Dym m(3, 1); m.sub_mul(Dym(2, 2), Dym(2, 1)); }},
        {"sub_mul: B with fewer rows than A has columns",
         [] { Dym m(1, 2); m.sub_mul(Dym(1, 3), Dym(2, 2)); }},
        {"cholesky: fewer columns than rows",
         [] { Dym a(3, 2); a.cholesky(); }},
        {"cholesky_solve: right-hand side too short",
         [] { Dym l(3, 3, 1.0), b(2, 1); l.cholesky_solve(b); }},
        {"cholesky_solve_cols: fewer rows than the factor",
         [] { Dym l(3, 3, 1.0), b(2, 2); l.cholesky_solve_cols(b); }},
    };
    for (const Case& c : cases) EXPECT_THROW(c.call(), kv::Fatal) << c.what;
}

}  // namespace
