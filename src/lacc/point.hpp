// Fixed-size batches over the N points of a quadrature rule: `PointVals` (one value per point) and
// `PointDual` (value and first derivative per point). Used by the Bernstein iterators, the curl
// modes, the edge projection and the element kernels; nothing here allocates.
//
// Dual rules, point by point (fma = one rounding, every other step rounded on its own):
//   product:    der' = fma(val, o.der, round(der·o.val)),  val' = val·o.val
//   reciprocal: val' = 1/val,  der' = -((val'·val')·der)
//   square:     der' = (val + val)·der,  val' = val·val
//   quotient a/b: reciprocal of b in place, then a·b
// Pair transform (a, b) -> (a, b)·((m0, m1), (m2, m3)): a' = fma(m2, b, fma(m0, a, 0)),
// b' = fma(m3, b, fma(m1, a, 0)).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kv {

// Integer power by a fixed sequence of steps, which fixes the rounding:
//   n even >= 2: square, n /= 2;   n odd >= 3: save a copy w, raise to n - 1, multiply by w;
//   n < 0: reciprocal, n = -n;     n == 0: the constant one;   n == 1: unchanged.
// Shared by `PointDual` and `Dym`; T provides recip, square, set_one and mul_assign. The exponent
// is 64-bit so that the most negative 32-bit exponent negates without overflow.
template <class T>
void powi_steps(T& x, std::int64_t n) {
    for (;;) {
        if (n < 0) {
            x.recip();
            n = -n;
        } else if (n == 0) {
            x.set_one();
            return;
        } else if (n == 1) {
            return;
        } else if (n % 2 == 0) {
            x.square();
            n /= 2;
        } else {
            const T w = x;
            powi_steps(x, n - 1);
            x.mul_assign(w);
            return;
        }
    }
}

// N values, element i belonging to point i of the rule.
template <int N>
struct PointVals {
    std::array<double, N> v{};

    double& operator[](std::size_t i) { return v[i]; }
    double operator[](std::size_t i) const { return v[i]; }
    double* data() { return v.data(); }
    const double* data() const { return v.data(); }
    static constexpr std::size_t size() { return N; }

    // -a by sign-bit flip: +0 -> -0, NaN changes sign too.
    static PointVals neg(const PointVals& a) {
        PointVals r;
        for (int i = 0; i < N; ++i) r.v[i] = -a.v[i];
        return r;
    }
    static PointVals add(PointVals a, const PointVals& b) {
        for (int i = 0; i < N; ++i) a.v[i] = a.v[i] + b.v[i];
        return a;
    }
    static PointVals sub(PointVals a, const PointVals& b) {
        for (int i = 0; i < N; ++i) a.v[i] = a.v[i] - b.v[i];
        return a;
    }
    void halve() {
        for (int i = 0; i < N; ++i) v[i] = v[i] * 0.5;
    }
    static PointVals scale(double x, PointVals a) {
        for (int i = 0; i < N; ++i) a.v[i] = x * a.v[i];
        return a;
    }
    // (p0, p1) := (m0·p0 + m2·p1, m1·p0 + m3·p1) from the old values; the first term rounded on
    // its own (fma with 0), the second fused into the sum.
    static void transform_pair(PointVals& p0, PointVals& p1, const std::array<double, 4>& m) {
        for (int i = 0; i < N; ++i) {
            const double a = p0.v[i], b = p1.v[i];
            p0.v[i] = std::fma(m[2], b, std::fma(m[0], a, 0.0));
            p1.v[i] = std::fma(m[3], b, std::fma(m[1], a, 0.0));
        }
    }
    // p[k] := fma(q[k], x, p[k]) for k = 0 then 1, every element fused.
    static void add_scaled_pair(PointVals& p0, PointVals& p1, double x, const PointVals& q0,
                                const PointVals& q1) {
        for (int i = 0; i < N; ++i) p0.v[i] = std::fma(q0.v[i], x, p0.v[i]);
        for (int i = 0; i < N; ++i) p1.v[i] = std::fma(q1.v[i], x, p1.v[i]);
    }
};

// Two components of a gradient or vector field, component 0 then component 1.
template <int N>
using PointPair = std::array<PointVals<N>, 2>;

template <int N>
void transform_pair(PointPair<N>& p, const std::array<double, 4>& m) {
    PointVals<N>::transform_pair(p[0], p[1], m);
}
template <int N>
void add_scaled_pair(PointPair<N>& p, double x, const PointPair<N>& q) {
    PointVals<N>::add_scaled_pair(p[0], p[1], x, q[0], q[1]);
}

// Value and derivative d/dx (one scalar parameter x) at each of N points.
template <int N>
struct PointDual {
    std::array<double, N> val{};
    std::array<double, N> der{};

    // Product rule with another record o: der rounded times o.val first, val·o.der fused in.
    void mul_assign(const PointDual& o) {
        for (int i = 0; i < N; ++i) {
            const double d = der[i] * o.val[i];
            der[i] = std::fma(val[i], o.der[i], d);
            val[i] = val[i] * o.val[i];
        }
    }
    // The reciprocal step: val := 1/val, der := -((val·val)·der) with the new val.
    void recip() {
        for (int i = 0; i < N; ++i) {
            val[i] = 1.0 / val[i];
            der[i] = -((val[i] * val[i]) * der[i]);
        }
    }
    void square() {
        for (int i = 0; i < N; ++i) {
            der[i] = (val[i] + val[i]) * der[i];
            val[i] = val[i] * val[i];
        }
    }
    // The constant one: val 1.0, der 0.0 whatever they held.
    void set_one() {
        val.fill(1.0);
        der.fill(0.0);
    }
    // self := self / b; b is left holding its own reciprocal.
    void div_assign(PointDual& b) {
        b.recip();
        mul_assign(b);
    }
    void powi(std::int32_t n) { powi_steps(*this, n); }
};

}  // namespace kv
