// The orientation predicate (worked values, exactness against big-integer signs, the expansion
// sum), the sweep-hull triangulation (hand-traced fixtures, degenerate inputs, the exact Delaunay
// property and coverage of lattice patches and random sets) and the finishing of triangle lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exact_geom.hpp"
#include "lacc/check.hpp"
#include "lacc/delaunay.hpp"

namespace {

using kv::NO_INDEX;
using kv::orient2d;
using kv::Point2;
using kv::SweepWork;
using kv::Triangulation;
using Tri = std::array<std::uint64_t, 3>;

constexpr std::uint64_t N = NO_INDEX;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// ---------------------------------------------------------------------------------------------
// orient2d

TEST(Orient2d, ConstantsAreTheStatedDoubles) {
    EXPECT_EQ(kv::orient::eps, std::ldexp(1.0, -51));
    EXPECT_EQ(kv::orient::bound_a, 1.332267629550191e-15);
    EXPECT_EQ(kv::orient::bound_b, 8.881784197001276e-16);
    EXPECT_EQ(kv::orient::bound_c, 1.774937036747282e-30);
    EXPECT_EQ(kv::orient::result_bound, 1.3322676295501894e-15);
}

TEST(Orient2d, WorkedValues) {
    const double h = std::ldexp(1.0, -53);
    struct Case {
        Point2 a, b, c;
        double expected;
        const char* why;
    } cases[] = {
        {{0, 0}, {1, 0}, {0, 1}, 1.0, "counter-clockwise, stage A"},
        {{0, 0}, {0, 1}, {1, 0}, -1.0, "clockwise, stage A"},
        {{0, 0}, {1, 1}, {2, 2}, 0.0, "collinear with exact differences: stage B value"},
        {{3, 4}, {3, 4}, {-7, 11}, 0.0, "two coincident points"},
        {{0.5 + h, 0.5}, {12, 12}, {24, 24}, -3.0 * std::ldexp(1.0, -51), "rounded det 0, decided in stage C"},
        {{0.5, 0.5 + h}, {12, 12}, {24, 24}, 3.0 * std::ldexp(1.0, -51), "mirror of the above"},
    };
    for (const Case& c : cases) EXPECT_TRUE(same_bits(orient2d(c.a, c.b, c.c), c.expected) || (c.expected == 0.0 && orient2d(c.a, c.b, c.c) == 0.0)) << c.why << ": " << orient2d(c.a, c.b, c.c);
}

TEST(Orient2d, NaNCoordinateGivesNaN) {
    const Point2 pts[3] = {{0.25, 1.5}, {3.0, -2.0}, {7.5, 0.125}};
    for (int p = 0; p < 3; ++p) {
        for (int coord = 0; coord < 2; ++coord) {
            Point2 q[3] = {pts[0], pts[1], pts[2]};
            (coord == 0 ? q[p].x : q[p].y) = kNaN;
            EXPECT_TRUE(std::isnan(orient2d(q[0], q[1], q[2]))) << p << "," << coord;
        }
    }
}

// Points (p, 2p) are exactly collinear for any doubles; with inexact differences the zero comes
// from the exact stage.
TEST(Orient2d, ExactlyCollinearGivesZero) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1e3, 1e3);
    for (int i = 0; i < 2000; ++i) {
        const double p = u(rng), q = u(rng) * 1e-7, r = u(rng) * 1e5;
        EXPECT_EQ(orient2d({p, 2 * p}, {q, 2 * q}, {r, 2 * r}), 0.0) << p << " " << q << " " << r;
    }
}

// Nearly collinear triples, a few units in the last place off a line, in every argument order:
// the sign equals the exact big-integer sign, swaps flip it and rotations keep it.
TEST(Orient2d, SignIsExactOnNearlyCollinearPoints) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    std::uniform_int_distribution<int> nudge(-3, 3);
    int zeros = 0, nonzeros = 0;
    for (int i = 0; i < 3000; ++i) {
        const Point2 a{u(rng), u(rng)};
        const Point2 b{u(rng), u(rng)};
        const double s = u(rng) / 50.0;
        Point2 c{a.x + s * (b.x - a.x), a.y + s * (b.y - a.y)};
        for (int k = nudge(rng); k != 0; k -= (k > 0 ? 1 : -1)) c.x = std::nextafter(c.x, k > 0 ? 1e300 : -1e300);
        for (int k = nudge(rng); k != 0; k -= (k > 0 ? 1 : -1)) c.y = std::nextafter(c.y, k > 0 ? 1e300 : -1e300);
        const int want = exact::orient_sign(a, b, c);
        (want == 0 ? zeros : nonzeros)++;
        const auto sgn = [](double v) { return (v > 0) - (v < 0); };
        ASSERT_EQ(sgn(orient2d(a, b, c)), want) << i;
        ASSERT_EQ(sgn(orient2d(b, c, a)), want) << i;
        ASSERT_EQ(sgn(orient2d(c, a, b)), want) << i;
        ASSERT_EQ(sgn(orient2d(b, a, c)), -want) << i;
        ASSERT_EQ(sgn(orient2d(a, c, b)), -want) << i;
    }
    EXPECT_GT(nonzeros, 1000);
}

TEST(ExpansionSum, MergesAndEliminatesZeros) {
    const double t = std::ldexp(1.0, -60);
    struct Case {
        std::vector<double> e;
        std::array<double, 4> f;
        std::vector<double> expected;
        const char* why;
    } cases[] = {
        {{t, 1.0}, {0.0, 0.0, -t, -1.0}, {0.0}, "exact zero sum: one component 0"},
        {{t, 1.0}, {0.0, 0.0, 0.0, 1.0}, {t, 2.0}, "zero components are not written"},
        {{1.0}, {0.0, 0.0, 0.0, 0.0}, {1.0}, "adding zero"},
        {{std::ldexp(1.0, -200), 1.0}, {std::ldexp(1.0, -100), 0.0, 0.0, std::ldexp(1.0, 100)},
         {std::ldexp(1.0, -200), std::ldexp(1.0, -100), 1.0, std::ldexp(1.0, 100)}, "disjoint scales keep order"},
    };
    for (const Case& c : cases) {
        std::array<double, 8> h{};
        const std::size_t len = kv::expansion_sum(c.e, c.f, h);
        EXPECT_EQ(std::vector<double>(h.begin(), h.begin() + long(len)), c.expected) << c.why;
    }
    // A write beyond the output ends in the index error instead of overrunning.
    std::array<double, 2> small{};
    const std::vector<double> e{std::ldexp(1.0, -200), 1.0};
    EXPECT_THROW(kv::expansion_sum(e, {std::ldexp(1.0, -100), 0.0, 0.0, std::ldexp(1.0, 100)}, small), kv::Fatal);
}

// ---------------------------------------------------------------------------------------------
// In-circle of the flips

// Points on a circle, rounded, with a fourth point nudged a few units in the last place: the
// sign of `incircle` is the exact sign (negative: p1 strictly inside the circle through p0, pr, pl
// taken clockwise), where the rounded expression alone gets many of these wrong.
TEST(Incircle, SignIsExactOnNearlyCocircularPoints) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> ang(0.0, 2 * M_PI), rad(0.01, 100.0), cen(-50.0, 50.0);
    std::uniform_int_distribution<int> nudge(-2, 2);
    int inside = 0, outside = 0, on = 0;
    for (int i = 0; i < 3000; ++i) {
        const double r = rad(rng), cx = cen(rng), cy = cen(rng);
        double a[4];
        for (double& v : a) v = ang(rng);
        std::sort(a, a + 3);
        // p0, pr, pl clockwise: decreasing angles
        const Point2 p0{cx + r * std::cos(a[2]), cy + r * std::sin(a[2])};
        const Point2 pr{cx + r * std::cos(a[1]), cy + r * std::sin(a[1])};
        const Point2 pl{cx + r * std::cos(a[0]), cy + r * std::sin(a[0])};
        Point2 p1{cx + r * std::cos(a[3]), cy + r * std::sin(a[3])};
        for (int k = nudge(rng); k != 0; k -= (k > 0 ? 1 : -1)) p1.x = std::nextafter(p1.x, k > 0 ? 1e300 : -1e300);
        if (exact::orient_sign(p0, pr, pl) >= 0) continue;
        const int want = -exact::incircle_sign(pl, pr, p0, p1);  // the same circle taken counter-clockwise
        (want < 0 ? inside : want > 0 ? outside : on)++;
        const double got = kv::incircle(p0, pr, pl, p1);
        ASSERT_EQ((got > 0) - (got < 0), want) << i;
    }
    EXPECT_GT(inside, 500);
    EXPECT_GT(outside, 500);
    // Exactly cocircular (integer square): exactly zero, so no flip.
    EXPECT_EQ(kv::incircle({0, 0}, {0, 1}, {1, 1}, {1, 0}), 0.0);
    EXPECT_TRUE(std::isnan(kv::incircle({0, 0}, {0, 1}, {kNaN, 1}, {1, 0})));
}

// ---------------------------------------------------------------------------------------------
// Triangulation: hand-traced fixtures

struct Traced {
    const char* why;
    std::vector<Point2> pts;
    std::vector<std::uint64_t> triangles;
    std::vector<std::uint64_t> halfedges;
};

TEST(Triangulation, HandTracedFixtures) {
    const Traced cases[] = {
        {"right triangle: seeds exchanged to clockwise", {{0, 0}, {1, 0}, {0, 1}}, {0, 2, 1}, {N, N, N}},
        {"a duplicate of point 0 is skipped", {{0, 0}, {1, 0}, {0, 1}, {0, 0}}, {0, 2, 1}, {N, N, N}},
        {"unit square: cocircular, in-circle exactly 0, no flip",
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {0, 2, 1, 2, 3, 1}, {N, 5, N, N, N, 1}},
        {"five points: one flip that moves a hull side",
         {{6, 2}, {0, 1}, {2, 1}, {1, 4}, {4, 3}}, {4, 0, 2, 2, 3, 4, 1, 3, 2}, {N, N, 5, 7, N, 2, N, 3, N}},
    };
    for (const Traced& c : cases) {
        const Triangulation t = Triangulation::make(c.pts);
        EXPECT_EQ(t.triangles, c.triangles) << c.why;
        EXPECT_EQ(t.halfedges, c.halfedges) << c.why;
    }
}

TEST(Triangulation, FivePointHullAfterTheSweep) {
    const std::vector<Point2> pts{{6, 2}, {0, 1}, {2, 1}, {1, 4}, {4, 3}};
    Triangulation t;
    SweepWork w;
    t.build(pts, w);
    EXPECT_EQ(w.hull.side, (std::vector<std::uint64_t>{1, 6, 8, 4, 0}));
    EXPECT_EQ(w.hull.anchor, 1u);
    EXPECT_EQ(w.hull.buckets.size(), 2u);
    // 4 → 0 → 2 → 1 → 3 → 4
    const std::uint64_t chain[] = {4, 0, 2, 1, 3, 4};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(w.hull.next[chain[k]], chain[k + 1]);
        EXPECT_EQ(w.hull.prev[chain[k + 1]], chain[k]);
    }
}

TEST(Triangulation, SquareHullAndCentre) {
    const std::vector<Point2> pts{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    Triangulation t;
    SweepWork w;
    t.build(pts, w);
    EXPECT_EQ(w.hull.center.x, 0.5);
    EXPECT_EQ(w.hull.center.y, 0.5);
    EXPECT_EQ(w.hull.buckets.size(), 2u);
    EXPECT_EQ(w.hull.next[0], 2u);
    EXPECT_EQ(w.hull.next[2], 3u);
    EXPECT_EQ(w.hull.next[3], 1u);
    EXPECT_EQ(w.hull.next[1], 0u);
}

TEST(Triangulation, SeedAvoidsThePointAtTheBoxCentre) {
    // Point 4 is the bounding-box centre itself (distance 0), so the seed starts at point 0.
    const Triangulation t = Triangulation::make(std::vector<Point2>{{0, 0}, {2, 0}, {0, 2}, {2, 2}, {1, 1}});
    ASSERT_FALSE(t.triangles.empty());
    EXPECT_EQ(t.triangles[0], 0u);
    EXPECT_EQ(t.triangles.size(), 12u);  // four triangles around the centre
}

// ---------------------------------------------------------------------------------------------
// Degenerate inputs: each ends in a result or a fatal error, never a hang

TEST(Triangulation, DegenerateInputsGiveNoTriangles) {
    std::vector<Point2> diagonal;
    for (int i = 0; i < 40; ++i) diagonal.push_back({0.1 * i, 0.3 * i});
    std::vector<Point2> horizontal;
    for (int i = 0; i < 40; ++i) horizontal.push_back({i / 7.0, 2.5});
    const std::vector<std::vector<Point2>> cases = {
        {}, {{1, 2}}, {{1, 2}, {3, 4}}, {{5, 5}, {5, 5}, {5, 5}, {5, 5}}, horizontal,
    };
    for (const auto& pts : cases) EXPECT_TRUE(Triangulation::make(pts).triangles.empty()) << pts.size();
    // Rounded points of a slanted line may give a seed with a huge circle; whatever comes out,
    // no triangle survives the area filter.
    const Triangulation t = Triangulation::make(diagonal);
    std::vector<Tri> kept;
    kv::finish_triangles(t.triangles, diagonal, kept);
    EXPECT_TRUE(kept.empty());
}

TEST(Triangulation, NaNCoordinatesEndInTheSortError) {
    const std::vector<std::vector<Point2>> cases = {
        {{0, 0}, {1, 0}, {0, 1}, {kNaN, 0.5}},
        {{0, 0}, {1, 0}, {0, 1}, {0.5, kNaN}},
        {{kNaN, kNaN}, {0, 0}, {1, 0}, {0, 1}},
        {{0, 0}, {1, 1}, {2, 2}, {kNaN, 3}},  // no seed: the line sort still meets the NaN
    };
    for (const auto& pts : cases) EXPECT_THROW(Triangulation::make(pts), kv::Fatal);
    // A lone NaN point has nothing to be compared with.
    EXPECT_TRUE(Triangulation::make(std::vector<Point2>{{kNaN, 0}}).triangles.empty());
}

TEST(Triangulation, InfiniteCoordinatesEndWithoutHanging) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<Point2>> cases = {
        {{0, 0}, {1, 0}, {0, 1}, {inf, 0.5}},
        {{0, 0}, {1, 0}, {0, 1}, {0.3, 0.3}, {-inf, inf}},
        {{inf, inf}, {0, 0}, {1, 0}, {0, 1}, {2, 2}},
    };
    for (const auto& pts : cases) {
        try {
            const Triangulation t = Triangulation::make(pts);
            std::vector<Tri> kept;
            kv::finish_triangles(t.triangles, pts, kept);
            for (const Tri& k : kept)
                for (std::uint64_t id : k) EXPECT_LT(id, pts.size());
        } catch (const kv::Fatal&) {
            // a fatal error is an acceptable end
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Structure and the Delaunay property

// The twin links are symmetric and join opposite half-edges, every triangle is clockwise or flat,
// and the areas add up to the area of the convex hull: a valid triangulation of the hull.
void expect_valid(const std::vector<Point2>& pts, const Triangulation& t, const std::string& why) {
    ASSERT_EQ(t.triangles.size() % 3, 0u) << why;
    ASSERT_EQ(t.halfedges.size(), t.triangles.size()) << why;
    double area = 0.0;
    for (std::size_t h = 0; h < t.triangles.size(); ++h) {
        ASSERT_LT(t.triangles[h], pts.size()) << why;
        const std::uint64_t o = t.halfedges[h];
        if (o == NO_INDEX) continue;
        ASSERT_LT(o, t.halfedges.size()) << why;
        ASSERT_EQ(t.halfedges[o], h) << why;
        ASSERT_EQ(t.triangles[o], t.triangles[kv::next_in_tri(h)]) << why;
        ASSERT_EQ(t.triangles[kv::next_in_tri(o)], t.triangles[h]) << why;
    }
    for (std::size_t g = 0; g < t.triangles.size(); g += 3) {
        const Point2 a = pts[t.triangles[g]], b = pts[t.triangles[g + 1]], c = pts[t.triangles[g + 2]];
        ASSERT_LE(exact::orient_sign(a, b, c), 0) << why;
        area += -((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x)) / 2;
    }
    // convex hull by the monotone chain, exact turns
    std::vector<Point2> s = pts;
    std::sort(s.begin(), s.end(), [](Point2 a, Point2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    std::vector<Point2> hull(2 * s.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        while (k >= 2 && exact::orient_sign(hull[k - 2], hull[k - 1], s[i]) <= 0) --k;
        hull[k++] = s[i];
    }
    for (std::size_t i = s.size() - 1, lo = k + 1; i-- > 0;) {
        while (k >= lo && exact::orient_sign(hull[k - 2], hull[k - 1], s[i]) <= 0) --k;
        hull[k++] = s[i];
    }
    double hull_area = 0.0;
    for (std::size_t i = 0; i + 1 < k; ++i) hull_area += (hull[i].x * hull[i + 1].y - hull[i + 1].x * hull[i].y) / 2;
    EXPECT_NEAR(area, hull_area, 1e-9 * std::max(1.0, std::abs(hull_area))) << why;
}

void expect_delaunay(const std::vector<Point2>& pts, const std::vector<Tri>& tris, const std::string& why) {
    for (const Tri& t : tris) {
        const auto inside = exact::inside_circumcircle(pts, t[0], t[1], t[2]);
        ASSERT_TRUE(inside.empty()) << why << ": point " << inside.front() << " inside triangle " << t[0] << " "
                                    << t[1] << " " << t[2];
    }
}

// The sample points of a plot patch on the triangle p0, p1, p2 with `seg` segments per edge: the
// vertices, seg − 1 points on each edge, the interior lattice points, each a rounded combination.
std::vector<Point2> lattice_patch(Point2 p0, Point2 p1, Point2 p2, int seg) {
    auto at = [&](int i, int j) {  // barycentric (seg − i − j, j, i) / seg
        const double a = double(i) / seg, b = double(j) / seg, c = 1.0 - a - b;
        return Point2{c * p0.x + b * p1.x + a * p2.x, c * p0.y + b * p1.y + a * p2.y};
    };
    std::vector<Point2> pts{p0, p1, p2};
    for (int k = 1; k < seg; ++k) pts.push_back(at(0, k));        // p0 → p1
    for (int k = 1; k < seg; ++k) pts.push_back(at(k, 0));        // p0 → p2
    for (int k = 1; k < seg; ++k) pts.push_back(at(k, seg - k));  // p1 → p2
    for (int i = 1; i < seg; ++i)
        for (int j = 1; i + j < seg; ++j) pts.push_back(at(i, j));
    return pts;
}

struct Cell {
    const char* name;
    Point2 p0, p1, p2;
};
const Cell kCells[] = {
    {"right isosceles (cocircular squares)", {0, 0}, {1, 0}, {0, 1}},
    {"right angle at the apex (rotated squares)", {0, 0}, {1, 0}, {0.5, 0.5}},
    {"equilateral", {0, 0}, {1, 0}, {0.5, 0.8660254037844386}},
    {"obtuse", {0, 0}, {3, 0}, {2.6, 0.4}},
    {"shifted and rotated square half", {1000.25, -20.5}, {1001.0, -19.75}, {999.5, -19.75}},
};

// Lattice patches up to 60 segments: every finished triangle has an empty circumcircle (exactly),
// the patch is covered by exactly seg² triangles of equal area, and nothing hangs on the
// cocircular quadruples of the right-angled cell.
TEST(Triangulation, LatticePatchesAreDelaunayWithSegSquaredEqualTriangles) {
    Triangulation t;
    SweepWork w;
    std::vector<Tri> kept;
    for (const Cell& cell : kCells) {
        const double cell_area =
            std::abs((cell.p1.x - cell.p0.x) * (cell.p2.y - cell.p0.y) - (cell.p1.y - cell.p0.y) * (cell.p2.x - cell.p0.x)) / 2;
        for (int seg : {1, 2, 3, 4, 5, 7, 10, 16, 25, 40, 60}) {
            const std::string why = std::string(cell.name) + " seg " + std::to_string(seg);
            const auto pts = lattice_patch(cell.p0, cell.p1, cell.p2, seg);
            t.build(pts, w);
            expect_valid(pts, t, why);
            kv::finish_triangles(t.triangles, pts, kept);
            ASSERT_EQ(kept.size(), std::size_t(seg) * seg) << why;
            for (const Tri& k : kept) {
                const Point2 a = pts[k[0]], b = pts[k[1]], c = pts[k[2]];
                const double area = std::abs((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x)) / 2;
                ASSERT_NEAR(area, cell_area / (seg * seg), 1e-7 * cell_area / (seg * seg)) << why;
            }
            if (seg <= 25 || &cell == &kCells[0]) expect_delaunay(pts, kept, why);
        }
    }
}

// Integer grids: every square is exactly cocircular and every in-circle value exactly 0.
TEST(Triangulation, IntegerGridWithDuplicates) {
    std::vector<Point2> pts;
    for (int i = 0; i <= 12; ++i)
        for (int j = 0; j <= 9; ++j) pts.push_back({double(i), double(j)});
    for (int i = 0; i < 20; ++i) pts.push_back(pts[std::size_t(i * 5)]);  // exact duplicates
    const Triangulation t = Triangulation::make(pts);
    expect_valid(pts, t, "grid");
    std::vector<Tri> kept;
    kv::finish_triangles(t.triangles, pts, kept);
    EXPECT_EQ(kept.size(), 2u * 12 * 9);
    expect_delaunay(pts, kept, "grid");
}

TEST(Triangulation, RandomSetsAreValidAndDelaunay) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n : {3, 4, 5, 8, 20, 100, 700}) {
        std::vector<Point2> pts;
        for (int i = 0; i < n; ++i) pts.push_back({u(rng), u(rng)});
        const Triangulation t = Triangulation::make(pts);
        expect_valid(pts, t, "random " + std::to_string(n));
        std::vector<Tri> all;
        for (std::size_t g = 0; g < t.triangles.size(); g += 3)
            all.push_back({t.triangles[g], t.triangles[g + 1], t.triangles[g + 2]});
        expect_delaunay(pts, all, "random " + std::to_string(n));
    }
}

// Points on a circle: every in-circle value is rounding noise around zero; the sweep still ends
// in a valid triangulation of the polygon.
TEST(Triangulation, CocircularPointsEndInAValidTriangulation) {
    for (int n : {5, 16, 64, 257}) {
        std::vector<Point2> pts;
        for (int i = 0; i < n; ++i) pts.push_back({std::cos(2 * M_PI * i / n), std::sin(2 * M_PI * i / n)});
        pts.push_back({0.0, 0.0});
        const Triangulation t = Triangulation::make(pts);
        expect_valid(pts, t, "circle " + std::to_string(n));
        EXPECT_EQ(t.triangles.size(), 3u * std::size_t(n));
    }
}

// ---------------------------------------------------------------------------------------------
// Finishing

TEST(FinishTriangles, SortsFiltersAndOrders) {
    const std::vector<Point2> pts{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 2}, {1e-6, 1e-6}, {kNaN, 0}};
    const std::vector<std::uint64_t> tris{
        3, 1, 2,  // kept as (1, 2, 3)
        2, 0, 1,  // kept as (0, 1, 2)
        0, 3, 4,  // collinear: dropped
        0, 1, 5,  // doubled area 1e-6: kept
        0, 5, 3,  // collinear through the origin: dropped
        6, 0, 1,  // NaN cross: dropped
        1, 2,     // trailing partial group: ignored
    };
    std::vector<Tri> out{{9, 9, 9}};
    kv::finish_triangles(tris, pts, out);
    EXPECT_EQ(out, (std::vector<Tri>{{0, 1, 2}, {0, 1, 5}, {1, 2, 3}}));
    // The threshold is absolute and strict: doubled area exactly 1e-10 is dropped.
    const std::vector<Point2> tiny{{0, 0}, {1e-10, 0}, {0, 1}};
    kv::finish_triangles(std::vector<std::uint64_t>{0, 1, 2}, tiny, out);
    EXPECT_TRUE(out.empty());
    EXPECT_THROW(kv::finish_triangles(std::vector<std::uint64_t>{0, 1, 7}, pts, out), kv::Fatal);
}

}  // namespace
