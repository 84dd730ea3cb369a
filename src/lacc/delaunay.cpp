// Orientation predicate, expansion sum and sweep-hull triangulation (formulas in delaunay.hpp).
// Every step rounds on its own (the build never contracts into fused multiply-adds): the
// error-free primitives below are exact only under that rule.
#include "lacc/delaunay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lacc/check.hpp"

namespace kv {

namespace {

// ---- error-free primitives: x is the rounded result, x + y the exact one --------------------

struct Pair {
    double x;
    double y;
};

inline Pair fast_two_sum(double a, double b) {  // |a| >= |b|
    const double x = a + b;
    return {x, b - (x - a)};
}

inline Pair two_sum(double a, double b) {
    const double x = a + b;
    const double bv = x - a;
    const double av = x - bv;
    return {x, (a - av) + (b - bv)};
}

inline double two_diff_tail(double a, double b, double x) {
    const double bv = a - x;
    const double av = x + bv;
    return (a - av) + (bv - b);
}

inline Pair two_diff(double a, double b) {
    const double x = a - b;
    return {x, two_diff_tail(a, b, x)};
}

inline Pair split(double a) {
    const double c = orient::splitter * a;
    const double hi = c - (c - a);
    return {hi, a - hi};
}

inline Pair two_product(double a, double b) {
    const double x = a * b;
    const Pair as = split(a);
    const Pair bs = split(b);
    const double e1 = x - as.x * bs.x;
    const double e2 = e1 - as.y * bs.x;
    const double e3 = e2 - as.x * bs.y;
    return {x, as.y * bs.y - e3};
}

// (a1 + a0) − (b1 + b0) as four components, least significant first (zeros kept).
inline std::array<double, 4> two_two_diff(Pair a, Pair b) {
    const Pair i = two_diff(a.y, b.y);
    const Pair j = two_sum(a.x, i.x);
    const Pair k = two_diff(j.y, b.x);
    const Pair top = two_sum(j.x, k.x);
    return {i.y, k.y, top.y, top.x};
}

// The merge rule of expansion_sum: true when the e component goes first (smaller magnitude).
inline bool take_e(double enow, double fnow) { return (fnow > enow) == (fnow > -enow); }

template <class T>
inline T& at(std::vector<T>& v, std::uint64_t i) {
    return v[checked(v.size(), i)];
}
template <class T>
inline const T& at(const std::vector<T>& v, std::uint64_t i) {
    return v[checked(v.size(), i)];
}
inline Point2 at(std::span<const Point2> v, std::uint64_t i) { return v[checked(v.size(), i)]; }

[[noreturn]] void walk_error() { fatal("triangulation walk did not end"); }

constexpr double kDuplicate = 4.440892098500626e-16;  // 2^-51
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Orientation

namespace {

// h := e + f, zero-eliminated, for expansions of any lengths >= 1 (the fast expansion sum: merge
// by magnitude, then carry Q through the components; see expansion_sum).
std::size_t sum_expansions(std::span<const double> e, std::span<const double> f, std::span<double> h) {
    const std::size_t elen = e.size();
    const std::size_t flen = f.size();
    if (elen == 0) index_error(0, 0);
    if (flen == 0) index_error(0, 0);
    std::size_t ei = 0, fi = 0, hi = 0;
    auto write = [&](double v) {
        h[checked(h.size(), hi)] = v;
        ++hi;
    };
    auto take = [&]() {
        if (fi >= flen || (ei < elen && take_e(e[ei], f[fi]))) return e[ei++];
        return f[fi++];
    };
    double q = take();
    if (ei < elen && fi < flen) {
        const Pair s = fast_two_sum(take(), q);
        q = s.x;
        if (s.y != 0.0) write(s.y);
        while (ei < elen && fi < flen) {
            const Pair t = two_sum(q, take());
            q = t.x;
            if (t.y != 0.0) write(t.y);
        }
    }
    while (ei < elen) {
        const Pair t = two_sum(q, e[ei++]);
        q = t.x;
        if (t.y != 0.0) write(t.y);
    }
    while (fi < flen) {
        const Pair t = two_sum(q, f[fi++]);
        q = t.x;
        if (t.y != 0.0) write(t.y);
    }
    if (q != 0.0 || hi == 0) write(q);
    return hi;
}

}  // namespace

std::size_t expansion_sum(std::span<const double> e, const std::array<double, 4>& f, std::span<double> h) {
    return sum_expansions(e, f, h);
}

double orient2d(Point2 pa, Point2 pb, Point2 pc) {
    // Stage A: the rounded determinant and its error bound.
    const double acx = pa.x - pc.x;
    const double bcx = pb.x - pc.x;
    const double acy = pa.y - pc.y;
    const double bcy = pb.y - pc.y;
    const double detleft = acx * bcy;
    const double detright = acy * bcx;
    double det = detleft - detright;
    double detsum;
    if (detleft > 0.0) {
        if (detright <= 0.0) return det;
        detsum = detleft + detright;
    } else if (detleft < 0.0) {
        if (detright >= 0.0) return det;
        detsum = -detleft - detright;
    } else {
        return det;
    }
    double errbound = orient::bound_a * detsum;
    if (det >= errbound || -det >= errbound) return det;

    // Stage B: the exact determinant of the rounded differences.
    const Pair l = two_product(acx, bcy);
    const Pair r = two_product(acy, bcx);
    const std::array<double, 4> b = two_two_diff(l, r);
    det = ((b[0] + b[1]) + b[2]) + b[3];
    errbound = orient::bound_b * detsum;
    if (det >= errbound || -det >= errbound) return det;

    // Exact differences make B the exact determinant.
    const double acxtail = two_diff_tail(pa.x, pc.x, acx);
    const double bcxtail = two_diff_tail(pb.x, pc.x, bcx);
    const double acytail = two_diff_tail(pa.y, pc.y, acy);
    const double bcytail = two_diff_tail(pb.y, pc.y, bcy);
    if (acxtail == 0.0 && acytail == 0.0 && bcxtail == 0.0 && bcytail == 0.0) return det;

    // Stage C: first-order correction by the tails.
    errbound = orient::bound_c * detsum + orient::result_bound * std::abs(det);
    det = det + ((acx * bcytail + bcy * acxtail) - (acy * bcxtail + bcx * acytail));
    if (det >= errbound || -det >= errbound) return det;

    // Stage D: the exact determinant, B plus three exact corrections.
    std::array<double, 8> c1{};
    std::array<double, 12> c2{};
    std::array<double, 16> d{};
    std::array<double, 4> u = two_two_diff(two_product(acxtail, bcy), two_product(acytail, bcx));
    const std::size_t c1len = expansion_sum(b, u, c1);
    u = two_two_diff(two_product(acx, bcytail), two_product(acy, bcxtail));
    const std::size_t c2len = expansion_sum(std::span<const double>(c1.data(), c1len), u, c2);
    u = two_two_diff(two_product(acxtail, bcytail), two_product(acytail, bcxtail));
    const std::size_t dlen = expansion_sum(std::span<const double>(c2.data(), c2len), u, d);
    return d[checked(d.size(), dlen - 1)];
}

// ---------------------------------------------------------------------------------------------
// In-circle

namespace {

// An expansion of at most C components, least significant first, zero-eliminated.
template <std::size_t C>
struct Exp {
    std::array<double, C> v;
    std::size_t n = 0;
    std::span<const double> view() const { return {v.data(), n}; }
};

// a − b exactly.
Exp<2> exact_diff(double a, double b) {
    const Pair d = two_diff(a, b);
    Exp<2> r;
    if (d.y != 0.0) r.v[r.n++] = d.y;
    r.v[r.n++] = d.x;
    return r;
}

template <std::size_t A, std::size_t B>
Exp<A + B> add(const Exp<A>& e, const Exp<B>& f) {
    Exp<A + B> h;
    h.n = sum_expansions(e.view(), f.view(), h.v);
    return h;
}

template <std::size_t A, std::size_t B>
Exp<A + B> sub(const Exp<A>& e, Exp<B> f) {
    for (std::size_t i = 0; i < f.n; ++i) f.v[i] = -f.v[i];
    return add(e, f);
}

// e·b, zero-eliminated (at most 2 components per component of e).
template <std::size_t A, std::size_t C>
void scale_into(const Exp<A>& e, double b, Exp<C>& h) {
    static_assert(C >= 2 * A);
    h.n = 0;
    const Pair p = two_product(e.v[0], b);
    double q = p.x;
    if (p.y != 0.0) h.v[h.n++] = p.y;
    for (std::size_t i = 1; i < e.n; ++i) {
        const Pair pr = two_product(e.v[i], b);
        const Pair s = two_sum(q, pr.y);
        if (s.y != 0.0) h.v[h.n++] = s.y;
        const Pair f = fast_two_sum(pr.x, s.x);
        q = f.x;
        if (f.y != 0.0) h.v[h.n++] = f.y;
    }
    if (q != 0.0 || h.n == 0) h.v[h.n++] = q;
}

// e·f as the sum of e scaled by each component of f.
template <std::size_t A, std::size_t B>
Exp<2 * A * B> mul(const Exp<A>& e, const Exp<B>& f) {
    Exp<2 * A * B> acc, next;
    Exp<2 * A> term;
    scale_into(e, f.v[0], acc);
    for (std::size_t i = 1; i < f.n; ++i) {
        scale_into(e, f.v[i], term);
        next.n = sum_expansions(acc.view(), term.view(), next.v);
        std::swap(acc, next);
    }
    return acc;
}

// The in-circle determinant of the flip test, exactly: with d = p0 − p1, e = pr − p1,
// f = pl − p1, |d|²·(e × f) + d_x·(e_y·|f|² − f_y·|e|²) − d_y·(e_x·|f|² − f_x·|e|²).
// Returns its most significant component (its sign is the exact sign).
double incircle_exact(Point2 p0, Point2 pr, Point2 pl, Point2 p1) {
    const Exp<2> dx = exact_diff(p0.x, p1.x), dy = exact_diff(p0.y, p1.y);
    const Exp<2> ex = exact_diff(pr.x, p1.x), ey = exact_diff(pr.y, p1.y);
    const Exp<2> fx = exact_diff(pl.x, p1.x), fy = exact_diff(pl.y, p1.y);
    const Exp<16> ap = add(mul(dx, dx), mul(dy, dy));
    const Exp<16> bp = add(mul(ex, ex), mul(ey, ey));
    const Exp<16> cp = add(mul(fx, fx), mul(fy, fy));
    const Exp<512> t1 = mul(ap, sub(mul(ex, fy), mul(ey, fx)));
    const Exp<512> t2 = mul(sub(mul(cp, ey), mul(bp, fy)), dx);
    const Exp<512> t3 = mul(sub(mul(cp, ex), mul(bp, fx)), dy);
    const Exp<1536> det = add(t1, sub(t2, t3));
    return det.v[det.n - 1];
}

// Bound on the error of the rounded in-circle value, times its permanent: the six rounded
// differences and at most seven further roundings on any term's path give at most 11 units in
// the last place relative to the permanent; 32 leave room for the rounding of the bound itself.
constexpr double kIncircleBound = 32.0 * 1.1102230246251565e-16;  // 32 · 2^-53

}  // namespace

double incircle(Point2 p0, Point2 pr, Point2 pl, Point2 p1) {
    const double dx = p0.x - p1.x, dy = p0.y - p1.y;
    const double ex = pr.x - p1.x, ey = pr.y - p1.y;
    const double fx = pl.x - p1.x, fy = pl.y - p1.y;
    const double ap = dx * dx + dy * dy;
    const double bp = ex * ex + ey * ey;
    const double cp = fx * fx + fy * fy;
    const double value = ap * (ex * fy - ey * fx) + (dx * (ey * cp - fy * bp) - dy * (ex * cp - fx * bp));
    const double permanent = ap * (std::abs(ex * fy) + std::abs(ey * fx)) +
                             (std::abs(dx) * (std::abs(ey) * cp + std::abs(fy) * bp) +
                              std::abs(dy) * (std::abs(ex) * cp + std::abs(fx) * bp));
    const double bound = kIncircleBound * permanent;
    // Non-finite input: the rounded value is all there is (NaN never flips).
    if (std::isnan(value) || !(bound < kInf)) return value;
    if (value > bound || -value > bound) return value;
    return incircle_exact(p0, pr, pl, p1);
}

// ---------------------------------------------------------------------------------------------
// Seed helpers

void sort_points_by_key(std::vector<PointKey>& keys) {
    // A sort of two or more keys compares every key at least once, so checking first is the same
    // as failing at the first comparison with a NaN.
    if (keys.size() >= 2) {
        for (const PointKey& k : keys)
            if (std::isnan(k.key)) fatal("NaN sort key in triangulation");
    }
    std::sort(keys.begin(), keys.end(), [](const PointKey& a, const PointKey& b) {
        return a.key < b.key || (a.key == b.key && a.index < b.index);
    });
}

std::optional<std::uint64_t> nearest_positive(std::span<const Point2> pts, Point2 q) {
    double best = kInf;
    std::optional<std::uint64_t> found;
    for (std::size_t k = 0; k < pts.size(); ++k) {
        const double dx = q.x - pts[k].x;
        const double dy = q.y - pts[k].y;
        const double d = dx * dx + dy * dy;
        if (d > 0.0 && d < best) {
            best = d;
            found = k;
        }
    }
    return found;
}

Point2 circle_offset(Point2 a, Point2 b, Point2 c) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double ex = c.x - a.x;
    const double ey = c.y - a.y;
    const double bl = dx * dx + dy * dy;
    const double cl = ex * ex + ey * ey;
    const double den = 0.5 / (dx * ey - dy * ex);
    return {(ey * bl - dy * cl) * den, (dx * cl - ex * bl) * den};
}

// ---------------------------------------------------------------------------------------------
// Hull

std::uint64_t SweepHull::bucket_of(Point2 p) const {
    const std::uint64_t m = buckets.size();
    if (m == 0) fatal("attempt to calculate the remainder with a divisor of zero");
    const double dx = p.x - center.x;
    const double dy = p.y - center.y;
    const double q = dx / (std::abs(dx) + std::abs(dy));
    const double s = dy > 0.0 ? 3.0 - q : 1.0 + q;
    const double v = std::floor((s * 0.25) * static_cast<double>(m));
    // NaN and negative values give 0, values beyond the range the largest u64: never UB.
    std::uint64_t k = 0;
    if (v >= 18446744073709551616.0)
        k = ~std::uint64_t{0};
    else if (v > 0.0)
        k = static_cast<std::uint64_t>(v);
    return k % m;
}

void SweepHull::remember(Point2 p, std::uint64_t id) { at(buckets, bucket_of(p)) = id; }

std::optional<std::pair<std::uint64_t, bool>> SweepHull::visible_edge(std::span<const Point2> pts,
                                                                      Point2 p) const {
    const std::uint64_t m = buckets.size();
    const std::uint64_t b0 = bucket_of(p);
    std::uint64_t s = NO_INDEX;
    for (std::uint64_t j = 0; j < m; ++j) {
        s = buckets[(b0 + j) % m];
        if (s != NO_INDEX && at(next, s) != NO_INDEX) break;
    }
    // No slot qualified: the last one read is used all the same (NO_INDEX: index error).
    const std::uint64_t start = at(prev, s);
    auto sees = [&](std::uint64_t a) {
        return !(orient2d(p, at(pts, a), at(pts, at(next, a))) <= 0.0);  // NaN counts as visible
    };
    std::uint64_t e = start;
    for (std::uint64_t steps = 0; !sees(e);) {
        e = at(next, e);
        if (e == start) return std::nullopt;
        if (++steps > pts.size()) walk_error();
    }
    return std::pair{e, e == start};
}

// ---------------------------------------------------------------------------------------------
// Triangulation

std::uint64_t Triangulation::add_triangle(std::uint64_t i0, std::uint64_t i1, std::uint64_t i2, std::uint64_t h0,
                                          std::uint64_t h1, std::uint64_t h2) {
    const std::uint64_t t = triangles.size();
    triangles.push_back(i0);
    triangles.push_back(i1);
    triangles.push_back(i2);
    halfedges.push_back(h0);
    halfedges.push_back(h1);
    halfedges.push_back(h2);
    if (h0 != NO_INDEX) at(halfedges, h0) = t;
    if (h1 != NO_INDEX) at(halfedges, h1) = t + 1;
    if (h2 != NO_INDEX) at(halfedges, h2) = t + 2;
    return t;
}

std::uint64_t Triangulation::legalize(std::uint64_t a, std::span<const Point2> pts, SweepWork& work,
                                      std::uint64_t& flips) {
    SweepHull& hull = work.hull;
    std::vector<std::uint64_t>& stack = work.stack;
    stack.clear();
    // Each entry of `stack` is a suspended frame that goes on with a = its value once the frame
    // above it stops; the result of the bottom frame is the result of the call.
    for (;;) {
        const std::uint64_t b = at(halfedges, a);
        const std::uint64_t ar = prev_in_tri(a);
        bool stop = b == NO_INDEX;
        std::uint64_t al = 0, bl = 0, p0 = 0, p1 = 0;
        if (!stop) {
            al = next_in_tri(a);
            bl = prev_in_tri(b);
            p0 = at(triangles, ar);
            const std::uint64_t pr = at(triangles, a);
            const std::uint64_t pl = at(triangles, al);
            p1 = at(triangles, bl);
            const Point2 q1 = at(pts, p1);
            const Point2 q0 = at(pts, p0);
            const Point2 qr = at(pts, pr);
            const Point2 ql = at(pts, pl);
            stop = !(incircle(q0, qr, ql, q1) < 0.0);
        }
        if (stop) {
            if (stack.empty()) return ar;
            a = stack.back();
            stack.pop_back();
            continue;
        }
        if (flips == 0) fatal("triangulation flips did not end");
        --flips;

        // Flip: the shared edge pr–pl becomes p0–p1.
        at(triangles, a) = p1;
        at(triangles, b) = p0;
        const std::uint64_t hbl = at(halfedges, bl);
        const std::uint64_t har = at(halfedges, ar);
        if (hbl == NO_INDEX) {
            // The hull side p1–pl now runs along a: move the hull's record of it.
            std::uint64_t x = hull.anchor;
            for (std::uint64_t steps = 0;;) {
                if (at(hull.side, x) == bl) {
                    hull.side[x] = a;
                    break;
                }
                x = at(hull.prev, x);
                if (x == hull.anchor) break;
                if (++steps > pts.size()) walk_error();
            }
        }
        at(halfedges, a) = hbl;
        at(halfedges, b) = har;
        at(halfedges, ar) = bl;
        if (hbl != NO_INDEX) at(halfedges, hbl) = a;
        if (har != NO_INDEX) at(halfedges, har) = b;
        at(halfedges, bl) = ar;

        // Settle everything the flip at a leads to before br (depth first).
        stack.push_back(next_in_tri(b));
    }
}

void Triangulation::build(std::span<const Point2> pts, SweepWork& work) {
    const std::uint64_t n = pts.size();
    triangles.clear();
    halfedges.clear();
    std::vector<PointKey>& keys = work.keys;
    keys.clear();

    // Seed triangle near the centre of the bounding box.
    double minx = kInf, miny = kInf, maxx = -kInf, maxy = -kInf;
    for (const Point2& p : pts) {
        if (p.x < minx) minx = p.x;
        if (p.y < miny) miny = p.y;
        if (p.x > maxx) maxx = p.x;
        if (p.y > maxy) maxy = p.y;
    }
    const Point2 c0{(minx + maxx) * 0.5, (miny + maxy) * 0.5};
    std::optional<std::uint64_t> s0 = nearest_positive(pts, c0);
    std::optional<std::uint64_t> s1;
    std::optional<std::uint64_t> s2;
    if (s0) s1 = nearest_positive(pts, pts[*s0]);
    if (s1) {
        double best = kInf;
        for (std::uint64_t k = 0; k < n; ++k) {
            if (k == *s0 || k == *s1) continue;
            const Point2 o = circle_offset(pts[*s0], pts[*s1], pts[k]);
            const double r = o.x * o.x + o.y * o.y;
            if (r < best) {
                best = r;
                s2 = k;
            }
        }
    }
    if (!s2) {
        // No seed, no triangles; the points are still put in order along their line, so a NaN
        // coordinate ends the call as in the normal case.
        keys.reserve(n);
        for (std::uint64_t k = 0; k < n; ++k) {
            const double kx = pts[k].x - pts[0].x;
            keys.push_back(PointKey{k, kx == 0.0 ? pts[k].y - pts[0].y : kx});
        }
        sort_points_by_key(keys);
        return;
    }
    const std::uint64_t i0 = *s0;
    std::uint64_t i1 = *s1;
    std::uint64_t i2 = *s2;
    if (orient2d(pts[i0], pts[i1], pts[i2]) > 0.0) std::swap(i1, i2);  // stored clockwise
    const Point2 off = circle_offset(pts[i0], pts[i1], pts[i2]);
    const Point2 center{pts[i0].x + off.x, pts[i0].y + off.y};

    triangles.reserve(6 * n - 15);
    halfedges.reserve(6 * n - 15);
    add_triangle(i0, i1, i2, NO_INDEX, NO_INDEX, NO_INDEX);

    keys.reserve(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        const double dx = center.x - pts[k].x;
        const double dy = center.y - pts[k].y;
        keys.push_back(PointKey{k, dx * dx + dy * dy});
    }
    sort_points_by_key(keys);

    SweepHull& hull = work.hull;
    const auto m = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    hull.buckets.assign(m, NO_INDEX);
    hull.prev.assign(n, 0);
    hull.next.assign(n, 0);
    hull.side.assign(n, 0);
    hull.anchor = i0;
    hull.center = center;
    hull.next[i0] = i1;
    hull.next[i1] = i2;
    hull.next[i2] = i0;
    hull.prev[i1] = i0;
    hull.prev[i2] = i1;
    hull.prev[i0] = i2;
    hull.side[i0] = 0;
    hull.side[i1] = 1;
    hull.side[i2] = 2;
    hull.remember(pts[i0], i0);
    hull.remember(pts[i1], i1);
    hull.remember(pts[i2], i2);

    // A valid triangulation flips at most n − 1 edges per insertion (each flip joins the new
    // point to one more point); the budget only stops a structure broken by rounding.
    const std::uint64_t flip_budget = 3 * n + 3;
    auto visible = [&](Point2 p, std::uint64_t a, std::uint64_t b) {
        return !(orient2d(p, at(pts, a), at(pts, b)) <= 0.0);  // NaN counts as visible
    };

    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::uint64_t i = keys[k].index;
        const Point2 p = pts[i];
        if (k > 0) {
            const Point2 o = pts[keys[k - 1].index];
            if (std::abs(p.x - o.x) <= kDuplicate && std::abs(p.y - o.y) <= kDuplicate) continue;
        }
        if (i == i0 || i == i1 || i == i2) continue;
        const auto vis = hull.visible_edge(pts, p);
        if (!vis) continue;
        std::uint64_t e = vis->first;
        std::uint64_t flips = flip_budget;

        // First triangle, on the side e → next[e].
        const std::uint64_t after = at(hull.next, e);
        std::uint64_t t = add_triangle(e, i, after, NO_INDEX, NO_INDEX, at(hull.side, e));
        hull.side[i] = legalize(t + 2, pts, work, flips);
        hull.side[e] = t;

        // Forward over the further sides that p sees.
        std::uint64_t nn = after;
        for (std::uint64_t steps = 0;; ++steps) {
            if (steps > n) walk_error();
            const std::uint64_t q = at(hull.next, nn);
            if (!visible(p, nn, q)) break;
            t = add_triangle(nn, i, q, at(hull.side, i), NO_INDEX, at(hull.side, nn));
            hull.side[i] = legalize(t + 2, pts, work, flips);
            hull.next[nn] = NO_INDEX;
            nn = q;
        }
        // Backward, when the first visible side was the first one tried.
        if (vis->second) {
            for (std::uint64_t steps = 0;; ++steps) {
                if (steps > n) walk_error();
                const std::uint64_t q = at(hull.prev, e);
                if (!visible(p, q, e)) break;
                t = add_triangle(q, i, e, NO_INDEX, at(hull.side, e), at(hull.side, q));
                legalize(t + 2, pts, work, flips);
                at(hull.side, q) = t;
                hull.next[e] = NO_INDEX;
                e = q;
            }
        }

        hull.prev[i] = e;
        hull.next[i] = nn;
        at(hull.prev, nn) = i;
        at(hull.next, e) = i;
        hull.anchor = e;
        hull.remember(p, i);
        hull.remember(pts[e], e);
    }
}

Triangulation Triangulation::make(std::span<const Point2> pts) {
    Triangulation t;
    SweepWork work;
    t.build(pts, work);
    return t;
}

// ---------------------------------------------------------------------------------------------
// Finishing

void finish_triangles(std::span<const std::uint64_t> triangles, std::span<const Point2> pts,
                      std::vector<std::array<std::uint64_t, 3>>& out) {
    out.clear();
    out.reserve(triangles.size() / 3);
    const std::size_t n = pts.size();
    for (std::size_t g = 0; g + 3 <= triangles.size(); g += 3) {
        std::array<std::uint64_t, 3> ids{triangles[g], triangles[g + 1], triangles[g + 2]};
        std::sort(ids.begin(), ids.end());
        const Point2 pi = pts[checked(n, ids[0])];
        const Point2 pj = pts[checked(n, ids[1])];
        const Point2 pk = pts[checked(n, ids[2])];
        const double cross = (pj.x - pi.x) * (pk.y - pj.y) - (pj.y - pi.y) * (pk.x - pj.x);
        if (std::abs(cross) > 1e-10) out.push_back(ids);
    }
    std::sort(out.begin(), out.end());
}

}  // namespace kv
