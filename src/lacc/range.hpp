// The scans and scalings that keep values inside the double range, shared by every layer: whether
// a list is finite, its largest magnitude, and exact scaling by a power of two. The thresholds
// that decide with them, and how they follow from the range, are tabled in DEVELOPING.md
// ("The double range").
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

namespace kv {

// Whether every entry is finite.
inline bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// The largest |v_i|: NaN counts as nothing, inf as inf; 0 for an empty list. The scalings below
// take their exponent from it.
inline double largest_magnitude(std::span<const double> v) {
    double big = 0.0;
    for (double x : v) big = std::fmax(big, std::fabs(x));
    return big;
}

// The largest |v_i|, NaN when an entry is NaN: a comparison with it then fails, which is how the
// solvers' range checks refuse a NaN.
inline double max_abs(std::span<const double> v) {
    double m = 0.0;
    for (const double e : v) {
        const double a = std::abs(e);
        if (std::isnan(a)) return a;
        m = std::max(m, a);
    }
    return m;
}

// v·2^e, rounded once as std::ldexp rounds it: a product with the power of two itself where that
// is a normal double (it is exact, and quicker than the library call), ldexp beyond. Exact
// wherever v·2^e is a normal number.
inline double times_pow2(double v, int e) {
    if (e < -1022 || e > 1023) return std::ldexp(v, e);
    return v * std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}

// The binade e of a finite v other than 0, 2^e <= |v| < 2^(e+1): from its bits where v is a
// normal number, as std::ilogb (which it equals) below.
inline int binade(double v) {
    const int biased = static_cast<int>((std::bit_cast<std::uint64_t>(v) >> 52) & 0x7ff);
    return biased != 0 ? biased - 1023 : std::ilogb(v);
}

// The sum of the squares of v·2^-t, for t the binade of the largest |v_i| (finite, not 0): |v|^2
// is that sum times 2^2t, which the double range need not hold, while the sum lies in [1, 4n).
inline double squares_at(std::span<const double> v, int t) {
    double sum = 0.0;
    for (const double e : v) {
        const double w = std::ldexp(e, -t);
        sum += w * w;
    }
    return sum;
}

// v := v·2^e, entry by entry, as times_pow2.
inline void scale_by(std::span<double> v, int e) {
    if (e == 0) return;
    for (double& x : v) x = times_pow2(x, e);
}

}  // namespace kv
