// Exact geometric signs for the tests of the triangulation and the plots: every double is an
// integer times a power of two, so the orientation and in-circle determinants of doubles are
// evaluated on big integers after scaling all coordinates of one call to a common exponent.
// Deliberately independent of the floating-point expansions under test.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lacc/delaunay.hpp"

namespace exact {

// Sign-magnitude integer, magnitude in 32-bit limbs, least significant first, no leading zeros.
struct Big {
    bool neg = false;
    std::vector<std::uint32_t> mag;
};

inline void trim(Big& a) {
    while (!a.mag.empty() && a.mag.back() == 0) a.mag.pop_back();
    if (a.mag.empty()) a.neg = false;
}

inline int cmp_mag(const Big& a, const Big& b) {
    if (a.mag.size() != b.mag.size()) return a.mag.size() < b.mag.size() ? -1 : 1;
    for (std::size_t i = a.mag.size(); i-- > 0;)
        if (a.mag[i] != b.mag[i]) return a.mag[i] < b.mag[i] ? -1 : 1;
    return 0;
}

inline Big add_mag(const Big& a, const Big& b) {
    Big r;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < std::max(a.mag.size(), b.mag.size()) || carry; ++i) {
        std::uint64_t s = carry;
        if (i < a.mag.size()) s += a.mag[i];
        if (i < b.mag.size()) s += b.mag[i];
        r.mag.push_back(std::uint32_t(s));
        carry = s >> 32;
    }
    return r;
}

inline Big sub_mag(const Big& a, const Big& b) {  // |a| >= |b|
    Big r;
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.mag.size(); ++i) {
        std::int64_t s = std::int64_t(a.mag[i]) - borrow - (i < b.mag.size() ? std::int64_t(b.mag[i]) : 0);
        borrow = s < 0;
        if (s < 0) s += std::int64_t(1) << 32;
        r.mag.push_back(std::uint32_t(s));
    }
    trim(r);
    return r;
}

inline Big add(const Big& a, const Big& b) {
    Big r;
    if (a.neg == b.neg) {
        r = add_mag(a, b);
        r.neg = a.neg;
    } else if (cmp_mag(a, b) >= 0) {
        r = sub_mag(a, b);
        r.neg = a.neg;
    } else {
        r = sub_mag(b, a);
        r.neg = b.neg;
    }
    trim(r);
    return r;
}

inline Big neg(Big a) {
    a.neg = !a.neg;
    trim(a);
    return a;
}

inline Big sub(const Big& a, const Big& b) { return add(a, neg(b)); }

inline Big mul(const Big& a, const Big& b) {
    Big r;
    r.mag.assign(a.mag.size() + b.mag.size() + 1, 0);
    for (std::size_t i = 0; i < a.mag.size(); ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < b.mag.size() || carry; ++j) {
            std::uint64_t cur = r.mag[i + j] + carry + (j < b.mag.size() ? std::uint64_t(a.mag[i]) * b.mag[j] : 0);
            r.mag[i + j] = std::uint32_t(cur);
            carry = cur >> 32;
        }
    }
    r.neg = a.neg != b.neg;
    trim(r);
    return r;
}

inline int sign(const Big& a) { return a.mag.empty() ? 0 : (a.neg ? -1 : 1); }

// Exponent e with x = M·2^e for an integer |M| < 2^53 (0 for x = 0).
inline int low_exponent(double x) {
    if (x == 0.0) return 0;
    int k = 0;
    std::frexp(x, &k);
    return k - 53;
}

// x / 2^e as a big integer; e must not exceed low_exponent(x).
inline Big scaled(double x, int e) {
    Big r;
    if (x == 0.0) return r;
    int k = 0;
    const double f = std::frexp(std::abs(x), &k);
    std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    int shift = k - 53 - e;  // >= 0
    r.mag.assign(std::size_t(shift / 32) + 3, 0);
    const int bit = shift % 32;
    const std::size_t limb = std::size_t(shift / 32);
    unsigned __int128 v = static_cast<unsigned __int128>(m) << bit;
    for (std::size_t i = 0; v != 0; ++i, v >>= 32) r.mag[limb + i] = std::uint32_t(v);
    r.neg = x < 0.0;
    trim(r);
    return r;
}

inline int common_exponent(std::initializer_list<double> xs) {
    int e = 1 << 20;
    for (double x : xs)
        if (x != 0.0) e = std::min(e, low_exponent(x));
    return e == (1 << 20) ? 0 : e;
}

// Exact sign of (a − c) × (b − c): > 0 counter-clockwise. Finite coordinates only.
inline int orient_sign(kv::Point2 a, kv::Point2 b, kv::Point2 c) {
    const int e = common_exponent({a.x, a.y, b.x, b.y, c.x, c.y});
    const Big acx = sub(scaled(a.x, e), scaled(c.x, e)), acy = sub(scaled(a.y, e), scaled(c.y, e));
    const Big bcx = sub(scaled(b.x, e), scaled(c.x, e)), bcy = sub(scaled(b.y, e), scaled(c.y, e));
    return sign(sub(mul(acx, bcy), mul(acy, bcx)));
}

// Exact sign of the in-circle determinant: > 0 when d lies strictly inside the circle through a,
// b, c taken counter-clockwise (the sign flips for a clockwise a, b, c).
inline int incircle_sign(kv::Point2 a, kv::Point2 b, kv::Point2 c, kv::Point2 d) {
    const int e = common_exponent({a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y});
    const Big dx = scaled(d.x, e), dy = scaled(d.y, e);
    const Big adx = sub(scaled(a.x, e), dx), ady = sub(scaled(a.y, e), dy);
    const Big bdx = sub(scaled(b.x, e), dx), bdy = sub(scaled(b.y, e), dy);
    const Big cdx = sub(scaled(c.x, e), dx), cdy = sub(scaled(c.y, e), dy);
    const Big al = add(mul(adx, adx), mul(ady, ady));
    const Big bl = add(mul(bdx, bdx), mul(bdy, bdy));
    const Big cl = add(mul(cdx, cdx), mul(cdy, cdy));
    const Big t1 = mul(adx, sub(mul(bdy, cl), mul(bl, cdy)));
    const Big t2 = mul(ady, sub(mul(bdx, cl), mul(bl, cdx)));
    const Big t3 = mul(al, sub(mul(bdx, cdy), mul(bdy, cdx)));
    return sign(add(sub(t1, t2), t3));
}

// True when d lies strictly inside the circumcircle of the non-degenerate triangle a, b, c.
inline bool strictly_inside(kv::Point2 a, kv::Point2 b, kv::Point2 c, kv::Point2 d) {
    return incircle_sign(a, b, c, d) * orient_sign(a, b, c) > 0;
}

// Indices (into pts) of points strictly inside the circumcircle of triangle (i, j, k). A rounded
// circumcircle screens the points; every point within 1e-4 of its radius (relative, squared) or
// when the rounded circle is not finite is decided exactly.
inline std::vector<std::size_t> inside_circumcircle(const std::vector<kv::Point2>& pts, std::uint64_t i,
                                                    std::uint64_t j, std::uint64_t k) {
    const kv::Point2 a = pts[i], b = pts[j], c = pts[k];
    const double bx = b.x - a.x, by = b.y - a.y, cx = c.x - a.x, cy = c.y - a.y;
    const double d = 2.0 * (bx * cy - by * cx);
    const double ux = (cy * (bx * bx + by * by) - by * (cx * cx + cy * cy)) / d;
    const double uy = (bx * (cx * cx + cy * cy) - cx * (bx * bx + by * by)) / d;
    const double r2 = ux * ux + uy * uy;
    std::vector<std::size_t> out;
    for (std::size_t m = 0; m < pts.size(); ++m) {
        if (m == i || m == j || m == k) continue;
        const double px = pts[m].x - a.x - ux, py = pts[m].y - a.y - uy;
        const double d2 = px * px + py * py;
        if (std::isfinite(r2) && d2 > r2 * 1.0001) continue;
        if (strictly_inside(a, b, c, pts[m])) out.push_back(m);
    }
    return out;
}

}  // namespace exact
