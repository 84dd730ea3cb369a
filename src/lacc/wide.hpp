// Numbers m·2^e with a double m and a separate exponent: the sums of the energy and the error
// norms when their terms or totals lie beyond the double range (api/energy.cpp, api/errnorm.cpp),
// and the residual a solve reports at the caller's scale (lacc/spr, lacc/krylov).
// Scaling by a power of two is exact, so a term computed on values scaled by 2^k and carried with
// its exponent keeps the precision of a plain double whatever its size.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lacc/pool.hpp"
#include "lacc/range.hpp"

namespace kv {

struct Wide {
    double m = 0.0;  // 0, ±[0.5, 1), or not finite
    int e = 0;       // the value is m·2^e

    // v·2^e, normalised: m as std::frexp gives it, from v's bits where v is a normal number.
    static Wide of(double v, int e) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
        const int biased = static_cast<int>((bits >> 52) & 0x7ff);
        if (biased != 0 && biased != 0x7ff)
            return Wide{std::bit_cast<double>((bits & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{1022} << 52)),
                        e + biased - 1022};
        if (v == 0.0 || !std::isfinite(v)) return Wide{v, 0};
        int k = 0;
        const double m = std::frexp(v, &k);
        return Wide{m, e + k};
    }

    bool finite() const { return std::isfinite(m); }

    // The sum, rounded once to the precision of m after aligning both to the larger exponent (a
    // term more than 2^1074 below the other adds nothing or its subnormal remains).
    Wide& operator+=(Wide o) {
        if (o.m == 0.0 || !o.finite() || !finite()) {
            if (o.m != 0.0) m = m + o.m;  // a non-finite term makes the sum non-finite
            return *this;
        }
        if (m == 0.0) return *this = o;
        const int top = e > o.e ? e : o.e;
        return *this = of(times_pow2(m, e - top) + times_pow2(o.m, o.e - top), top);
    }

    friend Wide operator+(Wide a, Wide b) { return a += b; }
    Wide operator-() const { return Wide{-m, e}; }
    // The product, rounded once to the precision of m.
    friend Wide operator*(Wide a, Wide b) { return of(a.m * b.m, a.e + b.e); }

    // The nearest double: ±inf beyond the largest, 0 or a subnormal below the smallest normal.
    double value() const { return finite() ? std::ldexp(m, e) : m; }
};

// The value to `digits` significant digits as Python writes a float in that format ("3.51e+308",
// "8.2e-400"), also where it lies outside the double range.
std::string wide_text(Wide v, int digits);

// A norm as the solve's warning writes it, to 6 digits: one beyond the largest double written out
// in full and followed by " (beyond the largest double)" ("3.1e+310 (beyond the largest
// double)"); one that is not a number, inf or nan, alone.
std::string norm_text(Wide v);

// The wide sum of `body(lo, hi)` over the chunks of len items with chunk size s (from
// `chunk_size`), the chunks run on the pool and their sums added in chunk order, so the result
// does not depend on the thread count.
template <class Body>
Wide par_wide_chunk_sum(std::size_t len, std::uint64_t s, Body&& body) {
    std::vector<Wide> sums(chunk_count(len, s));
    par_chunks(len, s, [&](std::size_t lo, std::size_t hi) { sums[lo / s] = body(lo, hi); });
    Wide total;
    for (const Wide& w : sums) total += w;
    return total;
}

}  // namespace kv
