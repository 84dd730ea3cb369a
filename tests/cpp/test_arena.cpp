// Expression arena: every routine's value and derivative rows against closed forms, the
// roundings the routines fix bit for bit, the integer power's exponent rule, the reshaping
// rules of set_var, the builders' records and their refusal of forward references.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "lacc/arena.hpp"
#include "lacc/check.hpp"
#include "lacc/exmat.hpp"

namespace {

using kv::Arena;
using kv::ArenaOp;
using kv::Dym;
using u64 = std::uint64_t;

// Quiet NaN: an exponent and a div_f64 constant below. Checks on it go through std::isnan, since
// NaN never compares equal, not even to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The expected result of 1/0, and the reciprocal that div_f64 stores for a zero divisor.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Five points (odd, so the unfused tail of fused passes is exercised).
const std::vector<double> kX{0.1, 0.3, 0.5, 0.7, 0.9};
// Paired with kX point by point, the products x·y are 0.09, 0.18, 0.4, 0.28 and 0.18. All lie in
// (0, 1), so asin, acos, ln, log and sqrt are evaluated inside their domains with no shift.
const std::vector<double> kY{0.9, 0.6, 0.8, 0.4, 0.2};

// Arena with x (node 0) and y (node 1).
Arena xy_arena() {
    Arena a;
    // The first two variables become nodes 0 and 1, the ids that eval_at seeds as x and y. The
    // tests below use these literal ids.
    a.new_var();
    a.new_var();
    return a;
}

// Expects message `msg` from a kv::Fatal thrown by f.
template <class F>
void expect_fatal(F f, const char* msg) {
    // If f returns normally the test fails. A kv::Fatal with another message fails through
    // EXPECT_STREQ, and any other exception type leaves the test uncaught.
    try {
        f();
        ADD_FAILURE() << "expected a fatal error: " << msg;
    } catch (const kv::Fatal& e) {
        EXPECT_STREQ(e.what(), msg);
    }
}

void expect_close(double got, double want, const char* what, std::size_t k) {
    // The tolerance is relative above magnitude 1 and absolute below it. For example, want = 0.5
    // allows 1e-13, and want = 100 allows 1e-11.
    EXPECT_NEAR(got, want, 1e-13 * std::max(1.0, std::fabs(want))) << what << " at point " << k;
}

// ---- every routine against its closed form ------------------------------------------------------

// Node f(u) with u = x·y + shift, evaluated with rows 3: row 1 must be f'(u)·y (du/dx = y) and
// row 2 f'(u)·x (du/dy = x).
struct UnaryCase {
    const char* name;
    // Builds f on the node u and returns the id of the new node.
    u64 (*build)(Arena&, u64 u);
    // Added to x·y before f, to move u into f's domain: -0.3 gives u in (-0.21, 0.1) for atanh,
    // and 1.5 gives u in (1.59, 1.9) for acosh.
    double shift;
    double (*f)(double);
    // Derivative with respect to u only; the test multiplies it by du/dx = y or du/dy = x.
    double (*df)(double);
};

// pow rounds its constant to an integer half away from zero, as
// PowExponentRoundsHalvesAwayAndSaturates checks. So the 2.5 and 0.5 entries expect u³ and u, not
// the real powers.
const UnaryCase kUnary[] = {
    {"inv", [](Arena& a, u64 u) { return a.inv(u); }, 0.0, [](double u) { return 1.0 / u; },
     [](double u) { return -1.0 / (u * u); }},
    {"neg", [](Arena& a, u64 u) { return a.neg(u); }, 0.0, [](double u) { return -u; }, [](double) { return -1.0; }},
    {"sqrt", [](Arena& a, u64 u) { return a.sqrt(u); }, 0.0, [](double u) { return std::sqrt(u); },
     [](double u) { return 0.5 / std::sqrt(u); }},
    {"sin", [](Arena& a, u64 u) { return a.sin(u); }, 0.0, [](double u) { return std::sin(u); },
     [](double u) { return std::cos(u); }},
    {"cos", [](Arena& a, u64 u) { return a.cos(u); }, 0.0, [](double u) { return std::cos(u); },
     [](double u) { return -std::sin(u); }},
    {"tan", [](Arena& a, u64 u) { return a.tan(u); }, 0.0, [](double u) { return std::tan(u); },
     [](double u) { return 1.0 / (std::cos(u) * std::cos(u)); }},
    {"asin", [](Arena& a, u64 u) { return a.asin(u); }, 0.0, [](double u) { return std::asin(u); },
     [](double u) { return 1.0 / std::sqrt(1.0 - u * u); }},
    {"acos", [](Arena& a, u64 u) { return a.acos(u); }, 0.0, [](double u) { return std::acos(u); },
     [](double u) { return -1.0 / std::sqrt(1.0 - u * u); }},
    {"atan", [](Arena& a, u64 u) { return a.atan(u); }, 0.0, [](double u) { return std::atan(u); },
     [](double u) { return 1.0 / (1.0 + u * u); }},
    {"sinh", [](Arena& a, u64 u) { return a.sinh(u); }, 0.0, [](double u) { return std::sinh(u); },
     [](double u) { return std::cosh(u); }},
    {"cosh", [](Arena& a, u64 u) { return a.cosh(u); }, 0.0, [](double u) { return std::cosh(u); },
     [](double u) { return std::sinh(u); }},
    {"tanh", [](Arena& a, u64 u) { return a.tanh(u); }, 0.0, [](double u) { return std::tanh(u); },
     [](double u) { return 1.0 / (std::cosh(u) * std::cosh(u)); }},
    {"asinh", [](Arena& a, u64 u) { return a.asinh(u); }, -0.3, [](double u) { return std::asinh(u); },
     [](double u) { return 1.0 / std::sqrt(u * u + 1.0); }},
    {"acosh", [](Arena& a, u64 u) { return a.acosh(u); }, 1.5, [](double u) { return std::acosh(u); },
     [](double u) { return 1.0 / std::sqrt(u * u - 1.0); }},
    {"atanh", [](Arena& a, u64 u) { return a.atanh(u); }, -0.3, [](double u) { return std::atanh(u); },
     [](double u) { return 1.0 / (1.0 - u * u); }},
    {"exp", [](Arena& a, u64 u) { return a.exp(u); }, 0.0, [](double u) { return std::exp(u); },
     [](double u) { return std::exp(u); }},
    {"ln", [](Arena& a, u64 u) { return a.ln(u); }, 0.0, [](double u) { return std::log(u); },
     [](double u) { return 1.0 / u; }},
    {"log", [](Arena& a, u64 u) { return a.log(u); }, 0.0, [](double u) { return std::log10(u); },
     [](double u) { return 1.0 / (u * std::log(10.0)); }},
    {"pow 3", [](Arena& a, u64 u) { return a.pow(u, 3.0); }, 0.0, [](double u) { return u * u * u; },
     [](double u) { return 3.0 * u * u; }},
    {"pow -2", [](Arena& a, u64 u) { return a.pow(u, -2.0); }, 0.0, [](double u) { return 1.0 / (u * u); },
     [](double u) { return -2.0 / (u * u * u); }},
    {"pow 2.5 is cube", [](Arena& a, u64 u) { return a.pow(u, 2.5); }, 0.0, [](double u) { return u * u * u; },
     [](double u) { return 3.0 * u * u; }},
    {"pow 0.5 is identity", [](Arena& a, u64 u) { return a.pow(u, 0.5); }, 0.0, [](double u) { return u; },
     [](double) { return 1.0; }},
    {"add_f64", [](Arena& a, u64 u) { return a.add_f64(u, 2.0); }, 0.0, [](double u) { return u + 2.0; },
     [](double) { return 1.0; }},
    {"sub_f64", [](Arena& a, u64 u) { return a.sub_f64(u, 2.0); }, 0.0, [](double u) { return u - 2.0; },
     [](double) { return 1.0; }},
    {"mul_f64", [](Arena& a, u64 u) { return a.mul_f64(u, 3.0); }, 0.0, [](double u) { return 3.0 * u; },
     [](double) { return 3.0; }},
    {"div_f64", [](Arena& a, u64 u) { return a.div_f64(u, 4.0); }, 0.0, [](double u) { return u / 4.0; },
     [](double) { return 0.25; }},
    {"rev_add_f64", [](Arena& a, u64 u) { return a.rev_add_f64(2.0, u); }, 0.0, [](double u) { return 2.0 + u; },
     [](double) { return 1.0; }},
    {"rev_sub_f64", [](Arena& a, u64 u) { return a.rev_sub_f64(2.0, u); }, 0.0, [](double u) { return 2.0 - u; },
     [](double) { return -1.0; }},
    {"rev_mul_f64", [](Arena& a, u64 u) { return a.rev_mul_f64(3.0, u); }, 0.0, [](double u) { return 3.0 * u; },
     [](double) { return 3.0; }},
    {"rev_div_f64", [](Arena& a, u64 u) { return a.rev_div_f64(3.0, u); }, 0.0, [](double u) { return 3.0 / u; },
     [](double u) { return -3.0 / (u * u); }},
};

TEST(Arena, UnaryRoutinesMatchClosedForms) {
    for (const UnaryCase& c : kUnary) {
        Arena a = xy_arena();
        // u is node 2, the product of the two seeded variables. Its derivative rows are y and x,
        // which feed the chain rule in f.
        u64 u = a.mul(0, 1);
        // A zero shift adds no node, so u stays the product itself.
        if (c.shift != 0.0) u = a.add_f64(u, c.shift);
        const u64 node = c.build(a, u);
        // With derivatives on, every slot has three rows (value, d/dx, d/dy) and one column per
        // point.
        a.eval_at(kX, kY, true);
        const Dym& s = a.values[node];
        // ASSERT stops this test before the element reads below can index a slot of the wrong
        // shape.
        ASSERT_EQ(s.rows, 3u) << c.name;
        ASSERT_EQ(s.cols, kX.size()) << c.name;
        for (std::size_t k = 0; k < kX.size(); ++k) {
            // u is recomputed in double here; expect_close absorbs the rounding of the shift and
            // of f.
            const double uk = kX[k] * kY[k] + c.shift;
            expect_close(s(0, k), c.f(uk), c.name, k);
            expect_close(s(1, k), c.df(uk) * kY[k], c.name, k);
            expect_close(s(2, k), c.df(uk) * kX[k], c.name, k);
        }
    }
}

// Binary nodes on x and y: value, d/dx, d/dy.
struct BinaryCase {
    const char* name;
    // Builds the node directly on nodes 0 and 1; no intermediate u.
    u64 (*build)(Arena&);
    double (*f)(double, double);
    double (*fx)(double, double);
    double (*fy)(double, double);
};

// The "mul x by itself" case passes the same node twice. Both operand contributions must add,
// giving 2x in the x row and 0 in the y row.
const BinaryCase kBinary[] = {
    {"add", [](Arena& a) { return a.add(0, 1); }, [](double x, double y) { return x + y; },
     [](double, double) { return 1.0; }, [](double, double) { return 1.0; }},
    {"sub", [](Arena& a) { return a.sub(0, 1); }, [](double x, double y) { return x - y; },
     [](double, double) { return 1.0; }, [](double, double) { return -1.0; }},
    {"mul", [](Arena& a) { return a.mul(0, 1); }, [](double x, double y) { return x * y; },
     [](double, double y) { return y; }, [](double x, double) { return x; }},
    {"div", [](Arena& a) { return a.div(0, 1); }, [](double x, double y) { return x / y; },
     [](double, double y) { return 1.0 / y; }, [](double x, double y) { return -x / (y * y); }},
    {"mul x by itself", [](Arena& a) { return a.mul(0, 0); }, [](double x, double) { return x * x; },
     [](double x, double) { return 2.0 * x; }, [](double, double) { return 0.0; }},
};

TEST(Arena, BinaryRoutinesMatchClosedForms) {
    for (const BinaryCase& c : kBinary) {
        Arena a = xy_arena();
        const u64 node = c.build(a);
        a.eval_at(kX, kY, true);
        const Dym& s = a.values[node];
        for (std::size_t k = 0; k < kX.size(); ++k) {
            expect_close(s(0, k), c.f(kX[k], kY[k]), c.name, k);
            expect_close(s(1, k), c.fx(kX[k], kY[k]), c.name, k);
            expect_close(s(2, k), c.fy(kX[k], kY[k]), c.name, k);
        }
    }
}

// ---- roundings fixed bit for bit ----------------------------------------------------------------

// Slot of rows × n with every column equal to `col` (one value per row).
Dym slot_of(std::vector<double> col, std::size_t n) {
    // Row r holds col[r] in every column: row 0 is the value and later rows are derivative rows,
    // as the routines read them.
    Dym d(col.size(), n);
    for (std::size_t r = 0; r < col.size(); ++r)
        for (std::size_t k = 0; k < n; ++k) d(r, k) = col[r];
    return d;
}

TEST(Arena, MulFusesAllButTheOddLastColumn) {
    // out_1 = a_1·b_0 + b_1·a_0 with a_1·b_0 = -1 and b_1·a_0 = (1 + 2^-30)^2 = 1 + 2^-29 + 2^-60.
    // Fused: 2^-29 + 2^-60 exactly; the separately rounded product loses 2^-60.
    const double e = std::ldexp(1.0, -30);
    const Dym a = slot_of({1.0 + e, -1.0}, 3);
    const Dym b = slot_of({1.0, 1.0 + e}, 3);
    Dym out(2, 3);
    kv::eval_mul(out, a, b);
    const double fused = std::ldexp(1.0, -29) + std::ldexp(1.0, -60);
    // Columns 0 and 1 get the fused sum. Column 2, the odd last one, rounds b_1·a_0 to 1 + 2^-29
    // first, because 2^-60 is below half an ulp of 1. Adding -1 then leaves 2^-29.
    EXPECT_EQ(out(1, 0), fused);
    EXPECT_EQ(out(1, 1), fused);
    EXPECT_EQ(out(1, 2), std::ldexp(1.0, -29));
    // The value row is a_0·b_0 = (1 + 2^-30)·1, exact in either path.
    EXPECT_EQ(out(0, 2), 1.0 + e);
}

TEST(Arena, ExactRoundings) {
    // div is a·(1/b): 49·(1/49) rounds to 1 - 2^-53, a true division would give 1.
    Dym out(1, 1);
    kv::eval_div(out, slot_of({49.0}, 1), slot_of({49.0}, 1));
    EXPECT_EQ(out(0, 0), 1.0 - std::ldexp(1.0, -53));

    // log10(100) = 2 and the derivative row is a_r / (2.302585092994046 · 100).
    Dym lg(2, 1);
    kv::eval_log(lg, slot_of({100.0, 1.0}, 1));
    EXPECT_EQ(lg(0, 0), 2.0);
    // EXPECT_EQ pins the order: the constant times 100 is rounded first, then 1.0 is divided by
    // that product.
    EXPECT_EQ(lg(1, 0), 1.0 / (2.302585092994046 * 100.0));

    // asinh is odd bit for bit.
    for (double x : {1e-300, 0.3, 1.7, 40.0, 1e10}) {
        // Inputs span 1e-300 to 1e10, so both the small-argument and the large-argument ranges are
        // covered.
        Dym p(1, 1), m(1, 1);
        kv::eval_asinh(p, slot_of({x}, 1));
        kv::eval_asinh(m, slot_of({-x}, 1));
        EXPECT_EQ(m(0, 0), -p(0, 0)) << x;
    }

    // acosh tests only the value row: at 0.5 both rows are NaN, at -2 the value is NaN but the
    // derivative is a_r / sqrt((-2)² - 1) = 1 / sqrt(3).
    Dym half(2, 1), minus2(2, 1);
    kv::eval_acosh(half, slot_of({0.5, 1.0}, 1));
    kv::eval_acosh(minus2, slot_of({-2.0, 1.0}, 1));
    EXPECT_TRUE(std::isnan(half(0, 0)));
    EXPECT_TRUE(std::isnan(half(1, 0)));
    EXPECT_TRUE(std::isnan(minus2(0, 0)));
    EXPECT_EQ(minus2(1, 0), 1.0 / std::sqrt(3.0));

    // 1/0 is infinite, in inv and div alike.
    Dym inv(1, 1), dv(1, 1);
    kv::eval_inv(inv, slot_of({0.0}, 1));
    kv::eval_div(dv, slot_of({1.0}, 1), slot_of({0.0}, 1));
    EXPECT_EQ(inv(0, 0), kInf);
    EXPECT_EQ(dv(0, 0), kInf);
}

TEST(Arena, ShiftsAndSignsCarryDerivativeRows) {
    const Dym a = slot_of({2.0, 0.5, -3.0}, 2);
    Dym add(3, 2), sub(3, 2), rev(3, 2), neg(3, 2);
    // Each routine takes the constant before the slot. add gives 2 + 10 = 12.
    kv::eval_add_f64(add, 10.0, a);
    // Despite the argument order, sub_f64 computes a − 10 (2 − 10 = −8), while rev_sub_f64
    // computes 10 − a = 8.
    kv::eval_sub_f64(sub, 10.0, a);
    kv::eval_rev_sub_f64(rev, 10.0, a);
    kv::eval_neg(neg, a);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(add(0, k), 12.0);
        EXPECT_EQ(sub(0, k), -8.0);
        EXPECT_EQ(rev(0, k), 8.0);
        EXPECT_EQ(neg(0, k), -2.0);
        // Shifting by a constant leaves the derivative rows as they are; rev_sub and neg flip
        // their sign.
        for (std::size_t r : {1u, 2u}) {
            EXPECT_EQ(add(r, k), a(r, k));
            EXPECT_EQ(sub(r, k), a(r, k));
            EXPECT_EQ(rev(r, k), -a(r, k));
            EXPECT_EQ(neg(r, k), -a(r, k));
        }
    }
    // A one-row slot has only the value row, and neg must not touch rows beyond it.
    Dym one(1, 1);
    kv::eval_neg(one, slot_of({4.0}, 1));
    EXPECT_EQ(one(0, 0), -4.0);
}

// ---- integer power ------------------------------------------------------------------------------

TEST(Arena, PowExponentRoundsHalvesAwayAndSaturates) {
    struct Case {
        double cst;
        std::int32_t m;
    };
    // Rounding is half away from zero. NaN maps to 0, and results are clamped to the int32 range:
    // -2147483647.5 rounds to -2147483648, which fits exactly, and 2147483647.4 rounds to
    // 2147483647.
    const Case cases[] = {
        {2.5, 3},
        {-2.5, -3},
        {0.5, 1},
        {-0.5, -1},
        {0.49999999999999994, 0},  // the largest f64 below one half
        {-0.3, 0},
        {1.4999999999999998, 1},
        {kNaN, 0},
        {1e10, 2147483647},
        {-1e10, -2147483647 - 1},
        {kInf, 2147483647},
        {-kInf, -2147483647 - 1},
        {2147483647.4, 2147483647},
        {-2147483648.6, -2147483647 - 1},  // rounds to -2147483649, saturated
        {-2147483647.5, -2147483647 - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(kv::pow_exponent(c.cst), c.m) << c.cst;
}

TEST(Arena, PowEdgeExponents) {
    // Value and derivative of x^m at x (with a_1 = 1): m·x^(m-1), exact for these inputs.
    struct Case {
        double cst;
        double x;
        double value;
        double deriv;
    };
    const Case cases[] = {
        {0.49999999999999994, 7.0, 1.0, 0.0},    // m = 0: the constant 1
        {kNaN, 7.0, kNaN, kNaN},                 // no integer: NaN, not x^0 = 1
        {1e10, 1.0, 1.0, 2147483647.0},          // m = i32 max, odd steps all the way
        {-1e10, 1.0, 1.0, -2147483648.0},        // m = i32 min: reciprocal and 31 squarings
        {-1e10, -1.0, 1.0, 2147483648.0},        // even power of -1; derivative m·(-1)^(m-1)
        {-1e10, 2.0, 0.0, -0.0},                 // 2^-2^31 underflows to 0
        {1e10, 2.0, kInf, kInf},
        {-3.0, 2.0, 0.125, -0.1875},             // -3·2^-4
    };
    for (const Case& c : cases) {
        // Two rows: the value and one derivative row seeded with 1, so row 1 equals m·x^(m-1).
        Dym out(2, 1);
        kv::eval_pow(out, c.cst, slot_of({c.x, 1.0}, 1));
        // NaN is matched with isnan, since NaN == NaN is false; every other value must match with
        // ==.
        const auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
        EXPECT_TRUE(same(out(0, 0), c.value)) << c.cst << " at " << c.x << ": " << out(0, 0);
        EXPECT_TRUE(same(out(1, 0), c.deriv)) << c.cst << " at " << c.x << ": " << out(1, 0);
    }
}

// ---- seeding and the sweep ----------------------------------------------------------------------

TEST(Arena, SeedsDirectionsAndKeepsConstants) {
    Arena a = xy_arena();
    // Node 2: a constant, which gets no seed.
    const u64 c = a.new_cst(2.5);
    const u64 z = a.new_var();  // never seeded
    // Node 4, the product, built after the unseeded variable.
    const u64 xy = a.mul(0, 1);
    a.eval_at(kX, kY, true);
    // Three rows (value and two directions) and five columns, one per point.
    EXPECT_EQ(a.rows, 3u);
    EXPECT_EQ(a.cols, 5u);
    for (std::size_t k = 0; k < kX.size(); ++k) {
        // x carries direction 1 and y direction 2; each variable's other direction row is 0.
        EXPECT_EQ(a.values[0](1, k), 1.0);
        EXPECT_EQ(a.values[0](2, k), 0.0);
        EXPECT_EQ(a.values[1](1, k), 0.0);
        EXPECT_EQ(a.values[1](2, k), 1.0);
        // A constant broadcasts its value to every point and has zero derivative rows.
        EXPECT_EQ(a.values[c](0, k), 2.5);
        EXPECT_EQ(a.values[c](1, k), 0.0);
        EXPECT_EQ(a.values[c](2, k), 0.0);
        // An unseeded variable evaluates to 0.
        EXPECT_EQ(a.values[z](0, k), 0.0);
        EXPECT_EQ(a.values[xy](0, k), kX[k] * kY[k]);
        EXPECT_EQ(a.values[xy](1, k), kY[k]);
        EXPECT_EQ(a.values[xy](2, k), kX[k]);
    }
}

TEST(Arena, APowerOfTwoSeedScalesEveryDerivativeRowExactly) {
    // Every routine's derivative rows are products and sums of the rows below it with factors
    // from the value rows, so seeding 2^j in place of 1 gives every derivative row exactly 2^j
    // times, values unchanged, while all stay normal: the boundary projection takes the
    // derivatives of g at an edge's unit size this way.
    Arena a = xy_arena();
    const u64 u = a.add_f64(a.mul(0, 1), 0.3);  // in (0.3, 0.85): inside every domain below
    // Halved so that q lies in (0.195, 0.35), inside (-1, 1) where asin, acos and atanh are
    // defined.
    const u64 q = a.mul_f64(u, 0.5);
    std::vector<u64> nodes = {
        a.sin(u), a.cos(u), a.tan(u), a.asin(q), a.acos(q), a.atan(u), a.sinh(u), a.cosh(u), a.tanh(u),
        a.asinh(u), a.acosh(a.add_f64(u, 1.5)), a.atanh(q), a.exp(u), a.ln(u), a.log(u), a.sqrt(u), a.inv(u),
        a.div(0, u), a.pow(u, 3.0), a.pow(u, -2.0), a.sub(u, 0), a.sub_f64(u, 2.0), a.rev_sub_f64(2.0, u),
        a.rev_div_f64(3.0, u), a.neg(u), a.div_f64(u, 3.0)};
    u64 all = nodes[0];
    // Chaining every node into one sum checks the scaling through add as well.
    for (std::size_t i = 1; i < nodes.size(); ++i) all = a.add(all, nodes[i]);
    nodes.push_back(all);
    auto sweep = [&](double seed) {
        // x seeds derivative row 1 and y row 2 of a three-row layout, with `seed` in place of 1.
        a.set_var(0, kv::VarSeed{kX, 1, 3, seed});
        a.set_var(1, kv::VarSeed{kY, 2, 3, seed});
        // Recomputes every node from the two freshly seeded variables.
        a.eval_sweep();
        std::vector<std::vector<double>> out;
        for (u64 n : nodes) out.push_back(a.values[n].data);
        return out;
    };
    const auto one = sweep(1.0);
    for (int j : {-60, 40}) {
        const auto scaled = sweep(std::ldexp(1.0, j));
        for (std::size_t n = 0; n < nodes.size(); ++n)
            for (std::size_t i = 0; i < one[n].size(); ++i) {
                // The first kX.size() entries are the value row, which must not change. Each later
                // entry is a derivative entry scaled by exactly 2^j. For example, with five
                // columns, entry 7 (row 1, column 2) must equal one[n][7]·2^j.
                const double want = i < kX.size() ? one[n][i] : std::ldexp(one[n][i], j);
                EXPECT_EQ(scaled[n][i], want) << "node " << nodes[n] << ", entry " << i << ", seed 2^" << j;
            }
    }
}

TEST(Arena, ReshapingGivesTheResultsOfFreshCopies) {
    Arena src = xy_arena();
    const u64 c = src.new_cst(3.0);
    const u64 f = src.add(src.mul(0, c), src.sin(1));  // 3x + sin y
    // Alternating 12 and 7 points changes the column count on every step, and derivs switches
    // between one row and three.
    const std::vector<double> x12(12, 0.25), y12(12, 0.75);
    std::vector<double> x7, y7;
    for (int i = 0; i < 7; ++i) {
        x7.push_back(0.1 * i);
        y7.push_back(1.0 - 0.1 * i);
    }

    // One copy is evaluated through every shape in turn, twice over. Each result must match a
    // fresh copy evaluated once at that shape.
    Arena reused = Arena::deep_copy(src);
    for (int pass = 0; pass < 2; ++pass) {
        for (bool derivs : {false, true}) {
            for (int set = 0; set < 2; ++set) {
                const auto& xs = set == 0 ? x12 : x7;
                const auto& ys = set == 0 ? y12 : y7;
                Arena fresh = Arena::deep_copy(src);
                fresh.eval_at(xs, ys, derivs);
                reused.eval_at(xs, ys, derivs);
                EXPECT_EQ(reused.values[f].rows, derivs ? 3u : 1u);
                EXPECT_EQ(reused.values[f].data, fresh.values[f].data);
                // The constant's slot is reshaped too and must broadcast 3.0 to the new shape.
                EXPECT_EQ(reused.values[c].data, fresh.values[c].data);
            }
        }
    }
    // The source was only read: still unevaluated.
    EXPECT_EQ(src.rows, 0u);
    EXPECT_EQ(src.values[c].data, std::vector<double>{3.0});
}

TEST(Arena, SameShapeSeedsOnlyTheGivenSlot) {
    Arena a = xy_arena();
    const u64 s = a.add(0, 1);
    a.eval_at({{1.0, 2.0}}, {{10.0, 20.0}}, false);
    const std::array<double, 2> x2{5.0, 6.0};
    // Same shape as the last evaluation (two points, one row), so only node 0's slot is
    // overwritten.
    a.set_var(0, kv::VarSeed{x2, 0, 1});
    EXPECT_EQ(a.values[0].data, (std::vector<double>{5.0, 6.0}));
    EXPECT_EQ(a.values[1].data, (std::vector<double>{10.0, 20.0}));
    EXPECT_EQ(a.values[s].data, (std::vector<double>{11.0, 22.0}));  // until the next sweep
}

TEST(Arena, SeedingNeedsNodesZeroAndOne) {
    const std::array<double, 3> pts{1.0, 2.0, 3.0};
    Arena one;
    one.new_var();
    // Node 0 exists, so seeding it succeeds even though node 1 does not.
    one.set_var(0, kv::VarSeed{pts, 0, 1});
    expect_fatal([&] { one.set_var(1, kv::VarSeed{pts, 0, 1}); },
                 "index out of bounds: the len is 1 but the index is 1");
    Arena none;
    none.set_var(0, kv::VarSeed{pts, 0, 1});  // reshapes nothing, seeds nothing
    expect_fatal([&] { none.set_var(1, kv::VarSeed{pts, 0, 1}); },
                 "index out of bounds: the len is 0 but the index is 1");
}

TEST(Arena, UnusedNaNNodeDoesNotReachOutputs) {
    Arena a = xy_arena();
    // The node is never used by the output node below, so its NaN values must not reach the
    // result.
    a.ln(a.neg(0));  // NaN for x > 0
    const u64 out = a.add_f64(0, 1.0);
    a.eval_at(kX, kY, false);
    // Exact equality holds because the routine performs the same single addition as kX[k] + 1.0.
    for (std::size_t k = 0; k < kX.size(); ++k) EXPECT_EQ(a.values[out](0, k), kX[k] + 1.0);
}

// ---- builders ----------------------------------------------------------------------------------

TEST(Arena, BuildersStoreTheirRecords) {
    Arena a = xy_arena();
    EXPECT_EQ(a.add(0, 1), 2u);
    // rev_div_f64 builds two nodes, 1/y as node 3 and 2·(1/y) as node 4, and returns the second.
    EXPECT_EQ(a.rev_div_f64(2.0, 1), 4u);
    EXPECT_EQ(a.ops[3], (ArenaOp{ArenaOp::Unary{&kv::eval_inv, 1}}));
    EXPECT_EQ(a.ops[4], (ArenaOp{ArenaOp::UnaryCst{&kv::eval_mul_f64, 3, 2.0}}));
    // UnaryCst reports tag 2.
    EXPECT_EQ(a.ops[4].tag(), 2u);
    EXPECT_EQ(a.mul(3, 0), 5u);  // node n of rev_div_f64 is an ordinary node

    // Addition and multiplication by a constant commute, so the reversed builders store the same
    // record as the forward ones.
    EXPECT_EQ(a.ops[a.rev_add_f64(1.5, 0)], a.ops[a.add_f64(0, 1.5)]);
    EXPECT_EQ(a.ops[a.rev_mul_f64(1.5, 0)], a.ops[a.mul_f64(0, 1.5)]);

    // A constant holds its single value before any evaluation. A variable's slot stays empty until
    // it is seeded.
    const u64 c = a.new_cst(7.0);
    EXPECT_EQ(a.ops[c].tag(), 3u);
    EXPECT_EQ(a.values[c].data, std::vector<double>{7.0});
    EXPECT_EQ(a.values[0].size(), 0u);

    struct DivCase {
        double cst;
        double stored;
    };
    // div_f64 stores the reciprocal and reuses eval_mul_f64. So 4 is stored as 0.25, and a divisor
    // of +0 or −0 becomes an infinity of the same sign.
    for (DivCase d : {DivCase{4.0, 0.25}, DivCase{0.0, kInf}, DivCase{-0.0, -kInf}}) {
        const auto& op = std::get<ArenaOp::UnaryCst>(a.ops[a.div_f64(0, d.cst)].op);
        EXPECT_EQ(op.routine, &kv::eval_mul_f64);
        EXPECT_EQ(op.cst, d.stored);
    }
    EXPECT_TRUE(std::isnan(std::get<ArenaOp::UnaryCst>(a.ops[a.div_f64(0, kNaN)].op).cst));
    // Every builder appends one op and one slot, keeping values and ops the same length.
    EXPECT_EQ(a.values.size(), a.ops.size());
}

TEST(Arena, BuildersRefuseForwardReferences) {
    struct Case {
        const char* what;
        u64 (*build)(Arena&);
        const char* msg;
    };
    // On the arena [x, y]: the node being built would be node 2.
    const Case cases[] = {
        {"unary on itself", [](Arena& a) { return a.sin(2); }, "index out of bounds: the len is 2 but the index is 2"},
        {"binary second arg", [](Arena& a) { return a.add(0, 5); },
         "index out of bounds: the len is 2 but the index is 5"},
        {"binary first arg", [](Arena& a) { return a.mul(9, 0); },
         "index out of bounds: the len is 2 but the index is 9"},
        {"constant form", [](Arena& a) { return a.pow(2, 2.0); },
         "index out of bounds: the len is 2 but the index is 2"},
        {"two-node builder", [](Arena& a) { return a.rev_div_f64(1.0, 2); },
         "index out of bounds: the len is 2 but the index is 2"},
        {"largest index", [](Arena& a) { return a.neg(~u64{0}); },
         "index out of bounds: the len is 2 but the index is 18446744073709551615"},
    };
    // After the refusal the arena is unchanged, with two ops and two slots. This holds even for
    // rev_div_f64, which leaves no partial inverse node behind.
    for (const Case& c : cases) {
        Arena a = xy_arena();
        expect_fatal([&] { c.build(a); }, c.msg);
        EXPECT_EQ(a.values.size(), 2u) << c.what;
        EXPECT_EQ(a.ops.size(), 2u) << c.what;
    }
    Arena empty;
    // An empty arena refuses even index 0.
    expect_fatal([&] { empty.inv(0); }, "index out of bounds: the len is 0 but the index is 0");
    EXPECT_EQ(empty.size(), 0u);
}

TEST(Arena, DeepCopyIsIndependent) {
    Arena a = xy_arena();
    const u64 s = a.add(0, 1);
    // Copying an empty arena gives an empty, unevaluated arena.
    Arena empty_copy = Arena::deep_copy(Arena{});
    EXPECT_EQ(empty_copy.size(), 0u);
    EXPECT_EQ(empty_copy.rows, 0u);

    a.eval_at(kX, kY, true);
    // The copy takes the evaluated slots and shape as well as the ops.
    Arena b = Arena::deep_copy(a);
    EXPECT_EQ(b.rows, 3u);
    EXPECT_EQ(b.cols, 5u);
    EXPECT_EQ(b.values[s].data, a.values[s].data);
    EXPECT_EQ(b.ops, a.ops);
    // One point with no derivatives reshapes only the copy's slots.
    b.eval_at({{1.0}}, {{2.0}}, false);
    EXPECT_EQ(a.values[s].cols, 5u);  // the source keeps its slots
}

// ---- data fields -------------------------------------------------------------------------------

TEST(FieldExpr, ZerosAndCheckedOutputs) {
    // The arena holds x, y and one zero node (node 2), which both outputs share.
    kv::FieldExpr f = kv::FieldExpr::zeros(2);
    EXPECT_EQ(f.arena.size(), 3u);
    EXPECT_EQ(f.rows, 1u);
    EXPECT_EQ(f.cols, 2u);
    EXPECT_EQ(f.nodes, (std::vector<u64>{2, 2}));

    const std::vector<double> pts(12, 0.5);
    f.arena.eval_at(pts, pts, false);
    // Each output is a single value row, with one zero per evaluated point.
    for (u64 k : {0u, 1u}) {
        EXPECT_EQ(f.output(k).rows, 1u);
        EXPECT_EQ(f.output(k).data, std::vector<double>(12, 0.0));
    }
    // The output index is checked against the two output nodes.
    expect_fatal([&] { f.output(2); }, "index out of bounds: the len is 2 but the index is 2");
    const std::array<u64, 1> missing{3};
    // A node id past the arena's three nodes is refused, even when the output index is valid.
    expect_fatal([&] { kv::FieldExpr::output_slot(f.arena, missing, 0); },
                 "index out of bounds: the len is 3 but the index is 3");
}

}  // namespace
