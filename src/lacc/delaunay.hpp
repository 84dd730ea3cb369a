// The exact orientation predicate and the sweep-hull Delaunay triangulation of one point set,
// with the finishing of its triangle list. Used by the surface patches of Nexus.plot_disp, one
// triangulation per cell on the pool's workers (every routine here is reentrant).
//
// orient2d(a, b, c) = (a.x − c.x)·(b.y − c.y) − (a.y − c.y)·(b.x − c.x): twice the signed area,
// > 0 counter-clockwise (x right, y up), < 0 clockwise, 0 exactly when collinear. Its sign is the
// sign of the exact determinant of the given doubles: a rounded stage with an error bound, then
// up to three stages on floating-point expansions (sums of non-overlapping doubles), the last one
// exact. Its magnitude only approximates the determinant; callers use the sign alone.
//
// Sweep hull: a seed triangle near the middle of the points, then every other point in order of
// its squared distance from the seed's circumcentre, joined to the hull sides it sees (exact
// orientation); after each new triangle, edges opposite the new point are flipped while the
// in-circle value across them is negative. The in-circle sign is exact too: the rounded value
// decides where its error bound vouches for its sign, an exact evaluation otherwise. (Lattice
// points of right-angled cells are cocircular in fours up to rounding; deciding those by the
// rounded value alone follows rounding noise and leaves points strictly inside circumcircles.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kv {

struct Point2 {
    double x;
    double y;
};

// Marks a missing twin half-edge, an empty bucket and a point that has left the hull.
inline constexpr std::uint64_t NO_INDEX = ~std::uint64_t{0};

namespace orient {

// The error bounds of the stages, with eps = 2^-51 (four times the unit roundoff the published
// bounds rest on; the bounds are larger, so a few more inputs reach later stages, none wrongly).
inline constexpr double eps = 4.440892098500626e-16;
inline constexpr double splitter = 134217729.0;                        // 2^27 + 1
inline constexpr double bound_a = (3.0 + 16.0 * eps) * eps;            // stage A, × detsum
inline constexpr double bound_b = (2.0 + 12.0 * eps) * eps;            // stage B, × detsum
inline constexpr double bound_c = (9.0 + 64.0 * eps) * eps * eps;      // stage C, × detsum
inline constexpr double result_bound = (3.0 + 8.0 * eps) * eps;        // stage C, × |stage B|

}  // namespace orient

// Sign-exact orientation of pa, pb, pc (see the top of this file). A NaN coordinate gives NaN.
double orient2d(Point2 pa, Point2 pb, Point2 pc);

// h := e + f as a zero-eliminated expansion (least significant first), written from h[0];
// returns the component count, at least 1 (an exactly zero sum is the single component 0).
// e must hold at least one component; a write beyond h is a fatal index error.
std::size_t expansion_sum(std::span<const double> e, const std::array<double, 4>& f, std::span<double> h);

// The in-circle value of the flip across the edge pr–pl, with p0 the third point of its triangle
// and p1 that of the neighbouring one: with d = p0 − p1, e = pr − p1, f = pl − p1,
//   |d|²·(e_x f_y − e_y f_x) + (d_x·(e_y |f|² − f_y |e|²) − d_y·(e_x |f|² − f_x |e|²)),
// rounded in this grouping; when |value| is within 32·2^-53 times its permanent (the same sum of
// absolute values), the exact determinant's leading component instead. Negative: p1 lies
// strictly inside the circle through p0, pr, pl taken clockwise; the sign is exact for finite
// input without overflow or underflow. NaN or an infinite bound returns the rounded value.
double incircle(Point2 p0, Point2 pr, Point2 pl, Point2 p1);

// A point id and its sort key.
struct PointKey {
    std::uint64_t index;
    double key;
};

// Ascending by key, equal keys by id; a NaN key stops the call with a fatal error before
// anything is compared.
void sort_points_by_key(std::vector<PointKey>& keys);

// The id of the point nearest to q at a positive distance (the first of equal distances), or
// nothing when no point has a finite positive distance.
std::optional<std::uint64_t> nearest_positive(std::span<const Point2> pts, Point2 q);

// Circumcentre of a, b, c as an offset from a; infinite or NaN for collinear points.
Point2 circle_offset(Point2 a, Point2 b, Point2 c);

inline constexpr std::uint64_t next_in_tri(std::uint64_t h) { return h % 3 == 2 ? h - 2 : h + 1; }
inline constexpr std::uint64_t prev_in_tri(std::uint64_t h) { return h % 3 == 0 ? h + 2 : h - 1; }

// The advancing convex hull, a closed clockwise chain of point ids. prev, next and side have one
// entry per point (meaningful only for points that are or were on the hull): side[p] is the
// half-edge from p to next[p]; next[p] = NO_INDEX once p has left the hull. buckets files point
// ids by their pseudo-angle around `center` (m = ⌊√n⌋ slots, NO_INDEX when empty).
struct SweepHull {
    std::vector<std::uint64_t> prev;
    std::vector<std::uint64_t> next;
    std::vector<std::uint64_t> side;
    std::vector<std::uint64_t> buckets;
    std::uint64_t anchor = 0;  // hull point just before the last inserted point
    Point2 center{0.0, 0.0};   // circumcentre of the seed triangle

    // Slot of the pseudo-angle of p around the centre; NaN lands in slot 0. m = 0 is a fatal
    // division error.
    std::uint64_t bucket_of(Point2 p) const;
    void remember(Point2 p, std::uint64_t id);
    // The first hull side (e, next[e]) that p sees, walking forward from the hull point before
    // the bucket probe's point, with walk_back = (e is where the walk started); nothing when p
    // sees no side. Bounded by the point count.
    std::optional<std::pair<std::uint64_t, bool>> visible_edge(std::span<const Point2> pts, Point2 p) const;
};

// Working lists of one triangulation, kept by a caller that triangulates many point sets.
struct SweepWork {
    SweepHull hull;
    std::vector<PointKey> keys;
    std::vector<std::uint64_t> stack;  // pending edges of the depth-first legalization
};

// Triangles (three point ids each, clockwise) and twin half-edges: half-edge h of triangle h / 3
// runs from triangles[h] to triangles[next_in_tri(h)]; halfedges[h] is its twin or NO_INDEX on
// the hull, and halfedges[halfedges[h]] = h.
struct Triangulation {
    std::vector<std::uint64_t> triangles;
    std::vector<std::uint64_t> halfedges;

    // The triangulation of pts; no triangles when no seed triangle exists (fewer than three
    // points, all at one location or on one line). Fatal errors: a NaN sort key, a broken
    // structure (every walk and the flips of each insertion are bounded by the point count).
    static Triangulation make(std::span<const Point2> pts);
    // The same into this record's lists, reusing their storage and that of `work`.
    void build(std::span<const Point2> pts, SweepWork& work);

    // Appends triangle (i0, i1, i2) with twins h0, h1, h2 of its half-edges t, t + 1, t + 2 and
    // links the twins back; returns t.
    std::uint64_t add_triangle(std::uint64_t i0, std::uint64_t i1, std::uint64_t i2, std::uint64_t h0,
                               std::uint64_t h1, std::uint64_t h2);
    // Flips half-edge a and, depth first, the edges each flip exposes while `incircle` across
    // them is negative; returns prev_in_tri of the half-edge where it stops. `flips` is
    // the remaining flip budget of the current insertion (exhausted: fatal error).
    std::uint64_t legalize(std::uint64_t a, std::span<const Point2> pts, SweepWork& work, std::uint64_t& flips);
};

// The triangle list as a plot keeps it: each group of three ids (a trailing partial group is
// ignored) sorted ascending, checked against the point count (fatal index error), kept when twice
// its area |(Pj − Pi) × (Pk − Pj)| exceeds 1e-10 (NaN drops it); the kept triples sorted
// lexicographically into `out` (cleared first).
void finish_triangles(std::span<const std::uint64_t> triangles, std::span<const Point2> pts,
                      std::vector<std::array<std::uint64_t, 3>>& out);

}  // namespace kv
