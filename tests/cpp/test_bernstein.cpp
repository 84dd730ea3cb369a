// Bernstein iterators: 1-D runs (positions, exact points, rounding, reset), triangle runs (class
// sequences, closed forms, the item rule's rounding) and the bit-for-bit agreement of the fixed
// and run-time forms.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lacc/bernstein.hpp"

namespace {

using kv::BasisClass;
using kv::BernsteinIter;
using kv::DymBernsteinIter;
using kv::DymMixedTriBernsteinIter;
using kv::DymTriBernsteinIter;
using kv::MixedTriBernsteinIter;
using kv::TriBernsteinIter;

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
           (std::isnan(a) && std::isnan(b));
}

// Twelve points strictly inside the unit square, standing in for a rule's (s, t) tables.
constexpr std::array<double, 12> S = {0.05, 0.1, 0.17, 0.23, 0.31, 0.38,
                                      0.45, 0.52, 0.61, 0.7,  0.83, 0.91};
// Index i of T pairs with index i of S; the closed-form tests read each pair as barycentrics l2 =
// s, l1 = (1 - s)·t and l0 = 1 - l2 - l1.
constexpr std::array<double, 12> T = {0.9,  0.12, 0.33, 0.71, 0.05, 0.5,
                                      0.27, 0.64, 0.18, 0.44, 0.8,  0.6};

// Builds C(n, k) as a running product whose partial results stay integers, e.g. C(5, 2): 1·4/1 =
// 4, then 4·5/2 = 10; for k ≤ 0 the loop is skipped and 1 is returned.
double binom(int n, int k) {
    double c = 1.0;
    for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
    return c;
}
// Returns 0 outside 0 … n so that the derivative formula n·(B(n-1, k-1) - B(n-1, k)) can be used
// unchanged at k = 0 and k = n.
double bern(int n, int k, double x) {
    if (k < 0 || k > n) return 0.0;
    return binom(n, k) * std::pow(x, k) * std::pow(1.0 - x, n - k);
}

// Drains an iterator; checks that two more calls stay absent.
template <class It>
std::vector<BasisClass> classes_of(It& it) {
    std::vector<BasisClass> out;
    while (auto item = it.next()) out.push_back(item->basis_class);
    // Two extra calls after the first empty one check that the ended state holds and the iterator
    // does not wrap round into a new run.
    EXPECT_FALSE(it.next().has_value());
    EXPECT_FALSE(it.next().has_value());
    return out;
}

// ---------------------------------------------------------------------------------------------
// One-dimensional runs

TEST(Bernstein1D, PositionsAndTheEndedState) {
    // Positions as the expected lists show: for n = 3 the four items read 0, 1, 1, 2 (0 on the
    // first, 2 on the last, 1 between); n = 0 gives one item marked 0, and a negative n gives no
    // items.
    struct Case { std::int32_t n; std::vector<std::uint32_t> positions; };
    const Case cases[] = {
        {-1, {}}, {0, {0}}, {1, {0, 2}}, {3, {0, 1, 1, 2}},
    };
    for (const Case& c : cases) {
        BernsteinIter<12> fixed(c.n, S);
        DymBernsteinIter dyn(c.n, S);
        std::vector<std::uint32_t> pf, pd;
        while (auto it = fixed.next()) pf.push_back(it->position);
        while (auto it = dyn.next()) pd.push_back(it->position);
        EXPECT_EQ(pf, c.positions) << "n=" << c.n;
        EXPECT_EQ(pd, c.positions) << "n=" << c.n;
        EXPECT_FALSE(fixed.next().has_value());
        // After the run, k has counted the items yielded: n + 1 for n ≥ 0, and 0 for a negative
        // degree.
        EXPECT_EQ(fixed.k, c.n < 0 ? 0 : c.n + 1);
    }
}

TEST(Bernstein1D, ExactPointsAndTheOutOfDomainPoint) {
    // x = 0: (1, -n), (0, n), then (0, 0). x = 0.5: R = (1, 4) exactly, first item 2^-n.
    // x = 1: R infinite; the first item is (1 - x)^n = 0, every later one NaN at that point only.
    const std::array<double, 4> x = {0.0, 0.5, 1.0, 0.3};
    // Column i of each item's val and der holds the value at x[i]; the constructor already has the
    // ratio R = (x/(1 - x), its derivative) at each point.
    BernsteinIter<4> it(3, x);
    EXPECT_EQ(it.ratio.val[1], 1.0);
    EXPECT_EQ(it.ratio.der[1], 4.0);
    std::vector<kv::BernsteinItem<4>> items;
    while (auto r = it.next()) items.push_back(*r);
    ASSERT_EQ(items.size(), 4u);
    const double at0[4][2] = {{1, -3}, {0, 3}, {0, 0}, {0, 0}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(items[k].val[0], at0[k][0]) << k;
        EXPECT_EQ(items[k].der[0], at0[k][1]) << k;
        // The ordinary point 0.3 must stay finite through every item, so the NaN at x = 1 does not
        // spread across columns.
        EXPECT_TRUE(std::isfinite(items[k].val[3]) && std::isfinite(items[k].der[3])) << k;
    }
    // At x = 0.5 the first item is (1 - x)^3 = 0.125 exactly; at x = 1 it is 0^3 = 0, before R's
    // infinity enters.
    EXPECT_EQ(items[0].val[1], 0.125);
    EXPECT_EQ(items[0].val[2], 0.0);
    for (int k = 1; k < 4; ++k) EXPECT_TRUE(std::isnan(items[k].val[2]) && std::isnan(items[k].der[2]));
}

TEST(Bernstein1D, ConstructionAndStepRounding) {
    // x = 0.32, n = 2. r = 1/(1 - x); R = (x·r, fma(r·r, x, r)); T0 = (1 - x)² by squaring
    // (1 - x, -1); T1 = (T0·R)·2 with der fma(T0.val, R.der, round(T0.der·R.val)).
    const double x = 0.32, r = 1.0 / (1.0 - x);
    const double rv = x * r, rd = std::fma(r * r, x, r);
    // The derivative of y² with y' = -1, formed as (y + y)·y', which is how squaring (1 - x, -1)
    // is traced here.
    const double y = 1.0 - x, t0v = y * y, t0d = (y + y) * -1.0;
    // The factor 2 is (n - k)/(k + 1) = 2/1 at k = 0.
    const double t1d = std::fma(t0v, rd, t0d * rv) * 2.0, t1v = (t0v * rv) * 2.0;
    // These asserts make sure that at x = 0.32 the fused form, the unfused form and the other
    // operand order all round differently, so the later bit checks can tell them apart.
    ASSERT_FALSE(same_bits(rd, r * r * x + r));
    ASSERT_FALSE(same_bits(t1d, (t0v * rd + t0d * rv) * 2.0));
    ASSERT_FALSE(same_bits(t1d, std::fma(t0d, rv, t0v * rd) * 2.0));

    // Both points are the same; column 1 is checked, so the test sees the value at a point that is
    // not the first.
    const std::array<double, 2> pts = {x, x};
    BernsteinIter<2> it(2, pts);
    EXPECT_TRUE(same_bits(it.ratio.val[0], rv));
    EXPECT_TRUE(same_bits(it.ratio.der[0], rd));
    auto i0 = it.next();
    auto i1 = it.next();
    EXPECT_TRUE(same_bits(i0->val[1], t0v));
    EXPECT_TRUE(same_bits(i0->der[1], t0d));
    EXPECT_TRUE(same_bits(i1->val[1], t1v));
    EXPECT_TRUE(same_bits(i1->der[1], t1d));
}

TEST(Bernstein1D, StepScalesByTheRoundedQuotient) {
    // At x = 0.5, R.val = 1 exactly, so T_(k+1) = T_k·((n - k)/(k + 1)) with one f64 division;
    // multiplying by a rounded 1/(k + 1) instead gives other bits (5/3 vs 5·(1/3) at k = 2).
    const std::array<double, 2> x = {0.5, 0.5};
    const int n = 7;
    BernsteinIter<2> it(n, x);
    // 2^-7 is B(7, 0)(0.5) = 0.5^7, the exact first item.
    double t = 0x1p-7;
    int reciprocal_differs = 0;
    for (int k = 0; k <= n; ++k) {
        auto r = it.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(same_bits(r->val[0], t)) << k;
        // Each step multiplies by one rounded quotient (n - k)/(k + 1); at k = 2 that is 5/3
        // rather than 5·(1/3).
        const double next = t * (static_cast<double>(n - k) / (k + 1.0));
        // Counts the steps where the reciprocal form rounds differently; the check at the end
        // requires at least one, otherwise the bit comparison above would not pin down the
        // formula.
        reciprocal_differs += !same_bits(next, t * ((n - k) * (1.0 / (k + 1.0))));
        t = next;
    }
    EXPECT_GT(reciprocal_differs, 0);
}

TEST(Bernstein1D, ClosedFormAndPartitionOfUnity) {
    for (int n = 0; n <= 10; ++n) {
        BernsteinIter<12> it(n, S);
        // Over k the values must sum to 1 at each point and the derivatives to 0, the partition of
        // unity and its derivative.
        std::array<double, 12> sum{}, dsum{};
        for (int k = 0; k <= n; ++k) {
            auto r = it.next();
            ASSERT_TRUE(r.has_value());
            for (int i = 0; i < 12; ++i) {
                const double x = S[i];
                EXPECT_NEAR(r->val[i], bern(n, k, x), 1e-14) << n << "," << k;
                const double d = n * (bern(n - 1, k - 1, x) - bern(n - 1, k, x));
                EXPECT_NEAR(r->der[i], d, 1e-12) << n << "," << k;
                sum[i] += r->val[i];
                dsum[i] += r->der[i];
            }
        }
        EXPECT_FALSE(it.next().has_value());
        for (int i = 0; i < 12; ++i) {
            EXPECT_NEAR(sum[i], 1.0, 1e-14);
            EXPECT_NEAR(dsum[i], 0.0, 1e-12);
        }
    }
}

TEST(Bernstein1D, ResetEqualsFreshRunInBothForms) {
    BernsteinIter<12> used(5, S);
    DymBernsteinIter dused(5, S);
    for (int i = 0; i < 3; ++i) {
        used.next();
        dused.next();
    }
    // Reset in the middle of a degree-5 run, to a different degree, must leave no trace of the old
    // run: positions and bits must equal a fresh degree-7 run.
    used.reset(7);
    dused.reset(7);
    BernsteinIter<12> fresh(7, S);
    DymBernsteinIter dfresh(7, S);
    for (;;) {
        auto a = used.next(), b = fresh.next();
        auto c = dused.next(), d = dfresh.next();
        ASSERT_EQ(a.has_value(), b.has_value());
        ASSERT_EQ(c.has_value(), d.has_value());
        ASSERT_EQ(a.has_value(), c.has_value());
        if (!a) break;
        EXPECT_EQ(a->position, b->position);
        EXPECT_EQ(c->position, d->position);
        for (int i = 0; i < 12; ++i) {
            EXPECT_TRUE(same_bits(a->val[i], b->val[i]));
            EXPECT_TRUE(same_bits(a->der[i], b->der[i]));
            // The run-time item keeps its values in a matrix whose flat data array is compared.
            EXPECT_TRUE(same_bits(c->val.data[i], d->val.data[i]));
        }
    }
}

TEST(Bernstein1D, RunTimeValuesEqualFixedBitForBit) {
    // Includes x = 1 (NaN from the second item) and x = 0 and 0.5.
    std::array<double, 12> x = S;
    // x = 1, 0 and 0.5 are the edge cases traced above; the fixed and run-time forms must agree on
    // them too, NaNs included.
    x[0] = 1.0;
    x[1] = 0.0;
    x[2] = 0.5;
    for (int n = -2; n <= 10; ++n) {
        BernsteinIter<12> f(n, x);
        DymBernsteinIter d(n, x);
        int count = 0;
        for (;; ++count) {
            auto a = f.next();
            auto b = d.next();
            ASSERT_EQ(a.has_value(), b.has_value()) << n;
            if (!a) break;
            EXPECT_EQ(a->position, b->position);
            // A run-time item holds one row with a column per point.
            ASSERT_EQ(b->val.rows, 1u);
            ASSERT_EQ(b->val.cols, 12u);
            for (int i = 0; i < 12; ++i) EXPECT_TRUE(same_bits(a->val[i], b->val.data[i])) << n;
        }
        EXPECT_EQ(count, n < 0 ? 0 : n + 1);
    }
}

TEST(Bernstein1D, RunTimeFormOnNoPoints) {
    // With no points the run still walks its n + 1 items and positions; only the value matrices
    // are 1×0.
    DymBernsteinIter d(3, std::span<const double>{});
    std::vector<std::uint32_t> pos;
    while (auto it = d.next()) {
        EXPECT_EQ(it->val.rows, 1u);
        EXPECT_EQ(it->val.cols, 0u);
        pos.push_back(it->position);
    }
    EXPECT_EQ(pos, (std::vector<std::uint32_t>{0, 1, 1, 2}));
}

// ---------------------------------------------------------------------------------------------
// Triangle runs

enum class Kind { Tri, Mixed, DymTri, DymMixed, DymEmpty };

std::vector<BasisClass> run_classes(Kind kind, std::int32_t n, std::int32_t first) {
    switch (kind) {
        case Kind::Tri: {
            auto it = TriBernsteinIter<12>::make(n, S, T);
            return classes_of(it);
        }
        case Kind::Mixed: {
            auto it = MixedTriBernsteinIter<12>::make(n, first, S, T);
            return classes_of(it);
        }
        case Kind::DymTri: {
            auto it = DymTriBernsteinIter::make(n, S, T);
            return classes_of(it);
        }
        case Kind::DymMixed: {
            auto it = DymMixedTriBernsteinIter::make(n, first, S, T);
            return classes_of(it);
        }
        case Kind::DymEmpty: {
            // Empty s and t tables: the class sequence must not depend on the points.
            auto it = DymMixedTriBernsteinIter::make(n, first, {}, {});
            return classes_of(it);
        }
    }
    return {};
}

TEST(TriBernstein, ClassSequences) {
    struct Case { std::int32_t n, first; bool plain; std::vector<BasisClass> classes; };
    // plain marks first == n, where the plain iterators must give the same classes. Column k of a
    // plain run has degree n - k, e.g. n = 3: 0, 3, 3, 1 / 4, 6, 5 / 4, 5 / 2. For mixed n = 3,
    // first = 1, column 0 shrinks to degree 1 (0, 1); n = 0, first = 2 gives only column 0: 0, 3,
    // 1.
    const Case cases[] = {
        {0, 0, true, {0}},
        {1, 1, true, {0, 1, 2}},
        {2, 2, true, {0, 3, 1, 4, 5, 2}},
        {3, 3, true, {0, 3, 3, 1, 4, 6, 5, 4, 5, 2}},
        {4, 4, true, {0, 3, 3, 3, 1, 4, 6, 6, 5, 4, 6, 5, 4, 5, 2}},
        // Column 0 at its own degree; columns 1 … n at n - 1, …, 0.
        {3, 1, false, {0, 1, 4, 6, 5, 4, 5, 2}},
        {3, 0, false, {0, 4, 6, 5, 4, 5, 2}},
        {2, 4, false, {0, 3, 3, 3, 1, 4, 5, 2}},
        {2, -1, false, {4, 5, 2}},
        {0, 2, false, {0, 3, 1}},
    };
    for (const Case& c : cases) {
        std::vector<Kind> kinds{Kind::Mixed, Kind::DymMixed, Kind::DymEmpty};
        if (c.plain) kinds.insert(kinds.end(), {Kind::Tri, Kind::DymTri});
        for (Kind k : kinds)
            EXPECT_EQ(run_classes(k, c.n, c.first), c.classes)
                << "n=" << c.n << " first=" << c.first << " kind=" << static_cast<int>(k);
    }
}

TEST(TriBernstein, ValuesAndDerivativesMatchClosedForm) {
    for (int n : {1, 4, 7}) {
        auto it = TriBernsteinIter<12>::make(n, S, T);
        std::array<double, 12> sum{}, sxi{}, seta{};
        for (int k = 0; k <= n; ++k)
            for (int j = 0; j <= n - k; ++j) {
                auto r = it.next();
                ASSERT_TRUE(r.has_value());
                // Item order is k (power of l2) outer and j (power of l1) inner, with m the
                // remaining power of l0.
                const int m = n - k - j;
                const double c = binom(n, k) * binom(n - k, j);
                for (int i = 0; i < 12; ++i) {
                    const double l2 = S[i], l1 = (1 - S[i]) * T[i], l0 = 1 - l2 - l1;
                    // A negative exponent gives 0, so the k·B' and j·B' terms vanish at k = 0 or j
                    // = 0 instead of calling pow with -1.
                    auto p = [](double b, int e) { return e <= 0 ? (e == 0 ? 1.0 : 0.0) : std::pow(b, e); };
                    const double f = c * p(l2, k) * p(l1, j) * p(l0, m);
                    // Because l0 = 1 - ξ - η, its term is subtracted from both the ξ and η
                    // derivatives.
                    const double dl0 = m * p(l0, m - 1) * p(l1, j) * p(l2, k);
                    const double fx = c * (k * p(l2, k - 1) * p(l1, j) * p(l0, m) - dl0);
                    const double fy = c * (j * p(l2, k) * p(l1, j - 1) * p(l0, m) - dl0);
                    EXPECT_NEAR(r->val[i], f, 1e-13);
                    EXPECT_NEAR(r->dxi[i], fx, 1e-11);
                    EXPECT_NEAR(r->deta[i], fy, 1e-11);
                    sum[i] += r->val[i];
                    sxi[i] += r->dxi[i];
                    seta[i] += r->deta[i];
                }
            }
        EXPECT_FALSE(it.next().has_value());
        // After the run the outer 1-D iterator has yielded all n + 1 columns.
        EXPECT_EQ(it.outer.k, n + 1);
        for (int i = 0; i < 12; ++i) {
            EXPECT_NEAR(sum[i], 1.0, 1e-13);
            EXPECT_NEAR(sxi[i], 0.0, 1e-11);
            EXPECT_NEAR(seta[i], 0.0, 1e-11);
        }
    }
}

TEST(TriBernstein, ItemRuleRounding) {
    // Rebuild every item from separate 1-D runs: val = Bo·Bi, deta = round(Bo·Bi')·H,
    // dxi = fma(deta, Q, round(Bo'·Bi)), H = 1/(1 - s), Q = t. Mixed: column 0 at degree 2.
    const int n = 5, first = 2;
    auto it = MixedTriBernsteinIter<12>::make(n, first, S, T);
    BernsteinIter<12> outer(n, S);
    int unfused_differs = 0;
    for (int k = 0; k <= n; ++k) {
        const auto bo = *outer.next();
        // Column 0 runs at the mixed degree; every other column k runs at degree n - k.
        BernsteinIter<12> inner(k == 0 ? first : n - k, T);
        while (auto bi = inner.next()) {
            const auto r = it.next();
            ASSERT_TRUE(r.has_value());
            for (int i = 0; i < 12; ++i) {
                // Since t = η/(1 - s), h = ∂t/∂η and t·h = ∂t/∂ξ, which gives the chain rule used
                // in the next two lines.
                const double h = 1.0 / (1.0 - S[i]);
                const double deta = (bo.val[i] * bi->der[i]) * h;
                const double dxi = std::fma(deta, T[i], bo.der[i] * bi->val[i]);
                EXPECT_TRUE(same_bits(r->val[i], bo.val[i] * bi->val[i]));
                EXPECT_TRUE(same_bits(r->deta[i], deta));
                EXPECT_TRUE(same_bits(r->dxi[i], dxi));
                // Counts the points where the unfused sum rounds differently, so the fused check
                // above cannot pass by chance.
                unfused_differs += !same_bits(dxi, deta * T[i] + bo.der[i] * bi->val[i]);
            }
        }
    }
    EXPECT_FALSE(it.next().has_value());
    EXPECT_GT(unfused_differs, 0);  // the data tell fused from unfused
}

TEST(TriBernstein, LinearBasisIsTheBarycentrics) {
    auto it = TriBernsteinIter<12>::make(1, S, T);
    // Items come in the order λ0, λ1, λ2, with gradients (∂ξ, ∂η) as listed.
    const double grad[3][2] = {{-1, -1}, {0, 1}, {1, 0}};
    for (int f = 0; f < 3; ++f) {
        auto r = it.next();
        ASSERT_TRUE(r.has_value());
        for (int i = 0; i < 12; ++i) {
            const double l[3] = {(1 - S[i]) * (1 - T[i]), (1 - S[i]) * T[i], S[i]};
            EXPECT_NEAR(r->val[i], l[f], 1e-15);
            EXPECT_NEAR(r->dxi[i], grad[f][0], 1e-14);
            EXPECT_NEAR(r->deta[i], grad[f][1], 1e-14);
        }
    }
}

TEST(TriBernstein, MixedResetStartsOverInAnyState) {
    // After the end, and right after column 0 (where the curl modes call it).
    auto it = MixedTriBernsteinIter<12>::make(3, 1, S, T);
    classes_of(it);
    // reset takes (n, first) in the same order as make: n = 2, column 0 at degree 3, giving 0, 3,
    // 3, 1 then 4, 5 / 2.
    it.reset(2, 3);
    EXPECT_EQ(classes_of(it), (std::vector<BasisClass>{0, 3, 3, 1, 4, 5, 2}));
    auto dit = DymMixedTriBernsteinIter::make(3, 1, S, T);
    dit.next();
    dit.next();
    // Here the reset comes two items into the run, after column 0 of degree 1.
    dit.reset(2, 1);
    EXPECT_EQ(classes_of(dit), (std::vector<BasisClass>{0, 1, 4, 5, 2}));
}

// Only classes and values are compared; derivatives are not checked here.
template <class F, class D>
void expect_same_runs(F& f, D& d, const std::string& what) {
    for (int count = 0;; ++count) {
        auto a = f.next();
        auto b = d.next();
        ASSERT_EQ(a.has_value(), b.has_value()) << what << " item " << count;
        if (!a) return;
        EXPECT_EQ(a->basis_class, b->basis_class) << what;
        ASSERT_EQ(b->val.cols, 12u);
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(same_bits(a->val[i], b->val.data[i])) << what << " item " << count;
    }
}

TEST(TriBernstein, RunTimeValuesEqualFixedBitForBit) {
    for (std::int32_t n = 0; n <= 10; ++n) {
        auto f = TriBernsteinIter<12>::make(n, S, T);
        auto d = DymTriBernsteinIter::make(n, S, T);
        expect_same_runs(f, d, "tri n=" + std::to_string(n));
        // n - 3 is negative for n < 3, giving an empty column 0; n + 2 makes column 0 longer than
        // the plain degree.
        for (std::int32_t first : {n - 3, n - 1, n + 2}) {
            auto fm = MixedTriBernsteinIter<12>::make(n, first, S, T);
            auto dm = DymMixedTriBernsteinIter::make(n, first, S, T);
            const std::string what = "mixed n=" + std::to_string(n) + " first=" + std::to_string(first);
            expect_same_runs(fm, dm, what);
            // The roles are swapped on reset: the new n is first + 1 and column 0 takes the old n.
            fm.reset(first + 1, n);
            dm.reset(first + 1, n);
            expect_same_runs(fm, dm, what + " after reset");
        }
    }
    // The mixed run-time form with column 0 at degree n and the flag left false is the plain one.
    auto plain = DymTriBernsteinIter::make(6, S, T);
    auto mixed = DymMixedTriBernsteinIter::make(6, 6, S, T);
    mixed.first_run = false;
    for (;;) {
        auto a = plain.next();
        auto b = mixed.next();
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a) break;
        EXPECT_EQ(a->basis_class, b->basis_class);
        // The whole data vectors must match element by element, not just within a tolerance.
        EXPECT_EQ(a->val.data, b->val.data);
    }
}

}  // namespace
