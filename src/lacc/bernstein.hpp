// One-dimensional and triangle Bernstein iterators, in fixed-size form over the N points of a rule
// (values and derivatives, no allocation) and in run-time form over one-row `Dym` arrays (values
// only). Used by the curl modes, the basis maps, the edge projection and the element kernels.
//
// 1-D: B_k^n(x) = C(n, k)·x^k·(1 - x)^(n-k), stepped without binomials or powers as
//   T_0 = (1 - x)^n,  T_(k+1) = (T_k·R)·((n - k)/(k + 1)),  R = x/(1 - x),
// the product first, the scaling second, with derivatives d/dx carried by `PointDual`.
// Triangle, collapsed coordinates (s, t) with ξ = s, η = (1 - s)·t, λ0 = (1-s)(1-t), λ1 = (1-s)t,
// λ2 = s: the function of column k and inner index j is
//   B_k^n(s)·B_j^(n-k)(t) = n!/(k!·j!·(n-k-j)!)·λ2^k·λ1^j·λ0^(n-k-j),
//   ∂/∂η = H·∂/∂t,  ∂/∂ξ = ∂/∂s + Q·∂/∂η  with H = 1/(1 - s), Q = t.
// The fixed and run-time forms share the step code below and give the same values bit for bit.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "lacc/check.hpp"
#include "lacc/dym.hpp"
#include "lacc/point.hpp"

namespace kv {

// Vertex, edge or interior of a triangle Bernstein function:
// 0, 1, 2 the vertices v0 (ξ, η) = (0, 0), v1 (0, 1), v2 (1, 0);
// 3 edge v0–v1 (ξ = 0), 4 edge v0–v2 (η = 0), 5 edge v1–v2 (ξ + η = 1); 6 interior.
using BasisClass = std::uint32_t;

namespace bern {

// Position of term k in a run of degree n: 0 first (k = 0, also for n = 0), 1 middle, 2 last.
constexpr std::uint32_t position(std::int32_t k, std::int32_t n) {
    return k == 0 ? 0u : (k < n ? 1u : 2u);
}

// (n - k)/(k + 1), for 0 <= k <= n: integer difference, then one division.
inline double step_factor(std::int32_t k, std::int32_t n) {
    return static_cast<double>(n - k) / (static_cast<double>(k) + 1.0);
}

// Class of the function in column k of a degree-n basis whose inner item has position p.
constexpr BasisClass basis_class(std::int32_t k, std::int32_t n, std::uint32_t p) {
    constexpr BasisClass first_column[3] = {0, 3, 1};
    if (k == 0) return first_column[p];
    if (k < n) return p == 0 ? 4u : (p == 1 ? 6u : 5u);
    return 2;  // column n has degree 0: its single function is the vertex v2
}

// Degree of the next column. A negative degree yields nothing, so the lowest one stays put
// instead of wrapping around.
constexpr std::int32_t lower(std::int32_t n) {
    return n == std::numeric_limits<std::int32_t>::min() ? n : n - 1;
}

// One-dimensional run, generic over its lane storage: `Lanes` gives the point view, the term type
// (with mul_assign), the item type and the construction, item and scaling steps.
template <class Lanes>
struct Run {
    using Points = typename Lanes::Points;
    using Term = typename Lanes::Term;
    using Item = typename Lanes::Item;

    Points points;  // borrowed; read again by every reset
    Term ratio;     // R = x/(1 - x)
    Term term;      // T: the term the next call yields
    std::int32_t k = 0;
    std::int32_t n = 0;

    Run(std::int32_t degree, Points pts) : points(pts) { reset(degree); }

    // A new run of degree `degree` on the stored points, equal to a freshly built one.
    void reset(std::int32_t degree) {
        k = 0;
        n = degree;
        Lanes::build(points, ratio, term, n);
    }

    // The current term with its position, then one step; absent once k has passed n.
    std::optional<Item> next() {
        if (k > n) return std::nullopt;
        std::optional<Item> item(std::in_place, Lanes::item(position(k, n), term));
        step();
        return item;
    }

    // The step of `next` without making the item (the outer advance of the triangle forms).
    bool advance() {
        if (k > n) return false;
        step();
        return true;
    }

   private:
    void step() {
        term.mul_assign(ratio);
        Lanes::scale(term, step_factor(k, n));
        k = static_cast<std::int32_t>(static_cast<std::int64_t>(k) + 1);
    }
};

// Shared step of the triangle iterators: next inner item, else move the outer run to the next
// column and restart the inner run one degree lower (after column 0 of a mixed iterator: at the
// outer degree - 1). Empty columns are skipped in the same call; the end stays the end.
template <class Item, class Tri, class Make>
std::optional<Item> tri_next(Tri& it, bool* first_run, Make make) {
    for (;;) {
        if (auto r = it.inner.next())
            return make(*r, basis_class(it.outer.k, it.outer.n, r->position));
        if (!it.outer.advance()) return std::nullopt;
        std::int32_t degree;
        if (first_run != nullptr && *first_run) {
            *first_run = false;
            degree = lower(it.outer.n);
        } else {
            degree = lower(it.inner.n);
        }
        it.inner.reset(degree);
    }
}

}  // namespace bern

// ---------------------------------------------------------------------------------------------
// Fixed-size forms

template <int N>
struct BernsteinItem {
    std::array<double, N> val;  // B_k^n(x_i)
    std::uint32_t position;     // 0 first, 1 middle, 2 last
    std::array<double, N> der;  // d/dx B_k^n(x_i)
};

template <int N>
struct FixedLanes {
    using Points = std::span<const double, static_cast<std::size_t>(N)>;
    using Term = PointDual<N>;
    using Item = BernsteinItem<N>;

    // R = x / (1 - x) by the quotient rule (val x·r, der fma(x, r·r, r) with r = 1/(1 - x)),
    // then T = (1 - x)^n by powi; R is formed before T.
    static void build(Points x, Term& ratio, Term& term, std::int32_t n) {
        for (int i = 0; i < N; ++i) {
            ratio.val[i] = x[i];
            ratio.der[i] = 1.0;
            term.val[i] = 1.0 - x[i];
            term.der[i] = -1.0;
        }
        Term divisor = term;
        ratio.div_assign(divisor);
        term.powi(n);
    }
    static Item item(std::uint32_t pos, const Term& t) { return Item{t.val, pos, t.der}; }
    static void scale(Term& t, double f) {
        for (int i = 0; i < N; ++i) {
            t.val[i] = t.val[i] * f;
            t.der[i] = t.der[i] * f;
        }
    }
};

// Bernstein polynomials of degree n and their d/dx at the N points of a rule coordinate.
template <int N>
using BernsteinIter = bern::Run<FixedLanes<N>>;

template <int N>
struct TriBernsteinItem {
    std::array<double, N> val;
    BasisClass basis_class;
    std::array<double, N> dxi;   // ∂/∂ξ
    std::array<double, N> deta;  // ∂/∂η
};

namespace bern {

// Item rule: val = Bo·Bi, deta = round(Bo·Bi')·H, dxi = fma(deta, Q, round(Bo'·Bi)).
template <int N>
TriBernsteinItem<N> tri_item(const PointDual<N>& o, const BernsteinItem<N>& r, BasisClass c,
                             const std::array<double, N>& h, const std::array<double, N>& q) {
    TriBernsteinItem<N> it;
    it.basis_class = c;
    for (int i = 0; i < N; ++i) {
        it.val[i] = o.val[i] * r.val[i];
        it.deta[i] = (o.val[i] * r.der[i]) * h[i];
        it.dxi[i] = std::fma(it.deta[i], q[i], o.der[i] * r.val[i]);
    }
    return it;
}

// H = 1/(1 - s) and Q = t of a rule's (s, t) tables.
template <int N>
void tri_factors(std::span<const double, static_cast<std::size_t>(N)> s,
                 std::span<const double, static_cast<std::size_t>(N)> t, std::array<double, N>& h,
                 std::array<double, N>& q) {
    for (int i = 0; i < N; ++i) {
        h[i] = 1.0 / (1.0 - s[i]);
        q[i] = t[i];
    }
}

}  // namespace bern

// The (n + 1)(n + 2)/2 triangle Bernstein polynomials of degree n with ∂/∂ξ and ∂/∂η, family Tri.
// Users fill the fields (outer over s at degree n, inner over t at degree n, H, Q) or use `make`.
template <int N>
struct TriBernsteinIter {
    using Points = std::span<const double, static_cast<std::size_t>(N)>;

    BernsteinIter<N> outer;             // over s: term = B_k^n(s), k = column, n = degree
    BernsteinIter<N> inner;             // over t: the current column
    std::array<double, N> eta_factor;   // H = 1/(1 - s_i)
    std::array<double, N> xi_factor;    // Q = t_i

    static TriBernsteinIter make(std::int32_t n, Points s, Points t) {
        TriBernsteinIter it{BernsteinIter<N>(n, s), BernsteinIter<N>(n, t), {}, {}};
        bern::tri_factors<N>(s, t, it.eta_factor, it.xi_factor);
        return it;
    }

    std::optional<TriBernsteinItem<N>> next() {
        return bern::tri_next<TriBernsteinItem<N>>(
            *this, nullptr, [this](const BernsteinItem<N>& r, BasisClass c) {
                return bern::tri_item<N>(outer.term, r, c, eta_factor, xi_factor);
            });
    }
};

// The triangle iterator of the transition families: column 0 (edge v0–v1) runs at its own degree,
// columns 1 … n at n - 1, n - 2, …, 0 as in `TriBernsteinIter`.
template <int N>
struct MixedTriBernsteinIter {
    using Points = std::span<const double, static_cast<std::size_t>(N)>;

    BernsteinIter<N> outer;
    BernsteinIter<N> inner;
    std::array<double, N> eta_factor;
    std::array<double, N> xi_factor;
    bool first_run;  // inner runs column 0 at the user's degree

    // Degree-n basis whose column 0 has degree `first`.
    static MixedTriBernsteinIter make(std::int32_t n, std::int32_t first, Points s, Points t) {
        MixedTriBernsteinIter it{BernsteinIter<N>(n, s), BernsteinIter<N>(first, t), {}, {}, true};
        bern::tri_factors<N>(s, t, it.eta_factor, it.xi_factor);
        return it;
    }

    std::optional<TriBernsteinItem<N>> next() {
        return bern::tri_next<TriBernsteinItem<N>>(
            *this, &first_run, [this](const BernsteinItem<N>& r, BasisClass c) {
                return bern::tri_item<N>(outer.term, r, c, eta_factor, xi_factor);
            });
    }

    // Start over as a degree-a basis whose column 0 has degree b, in any state.
    void reset(std::int32_t a, std::int32_t b) {
        outer.reset(a);
        inner.reset(b);
        first_run = true;
    }
};

// ---------------------------------------------------------------------------------------------
// Run-time forms (values only, one-row `Dym` arrays, every item owning its storage)

struct DymBernsteinItem {
    std::uint32_t position;
    Dym val;  // 1 × count
};

struct DymLanes {
    using Points = std::span<const double>;
    using Term = Dym;
    using Item = DymBernsteinItem;

    // The same value steps as the fixed form: R = x·(1/(1 - x)), T = (1 - x)^n. The storage of
    // R and T is sized once (size overflow: Fatal) and reused by every reset.
    static void build(Points x, Dym& ratio, Dym& term, std::int32_t n) {
        ratio.resize(1, x.size());
        term.resize(1, x.size());
        for (std::size_t i = 0; i < x.size(); ++i) ratio.data[i] = x[i];
        term.data = ratio.data;
        term.one_minus();
        Dym r = term;
        r.recip();
        ratio.mul_assign(r);
        term.powi(n);
    }
    static Item item(std::uint32_t pos, const Dym& t) { return Item{pos, t}; }
    static void scale(Dym& t, double f) {
        for (double& v : t.data) v = v * f;
    }
};

// Bernstein polynomials of degree n at a run-time list of points, values only.
using DymBernsteinIter = bern::Run<DymLanes>;

struct DymTriBernsteinItem {
    BasisClass basis_class;
    Dym val;  // 1 × count
};

namespace bern {

// val = Bo·Bi, formed in the inner item's own storage, which the item takes over.
inline DymTriBernsteinItem dym_tri_item(const Dym& outer_term, DymBernsteinItem& r, BasisClass c) {
    const std::size_t n = r.val.data.size();
    if (outer_term.data.size() < n) index_error(outer_term.data.size(), n - 1);
    for (std::size_t i = 0; i < n; ++i) r.val.data[i] = outer_term.data[i] * r.val.data[i];
    return DymTriBernsteinItem{c, std::move(r.val)};
}

}  // namespace bern

// Run-time form of `TriBernsteinIter` (family Tri), values only.
struct DymTriBernsteinIter {
    using Points = std::span<const double>;

    DymBernsteinIter outer;  // over s
    DymBernsteinIter inner;  // over t

    static DymTriBernsteinIter make(std::int32_t n, Points s, Points t) {
        return DymTriBernsteinIter{DymBernsteinIter(n, s), DymBernsteinIter(n, t)};
    }

    std::optional<DymTriBernsteinItem> next() {
        return bern::tri_next<DymTriBernsteinItem>(
            *this, nullptr, [this](DymBernsteinItem& r, BasisClass c) {
                return bern::dym_tri_item(outer.term, r, c);
            });
    }
};

// Run-time form of `MixedTriBernsteinIter` (families Tri1, Tri2, Tri3 and the run-time curl modes).
struct DymMixedTriBernsteinIter {
    using Points = std::span<const double>;

    DymBernsteinIter outer;
    DymBernsteinIter inner;
    bool first_run;

    static DymMixedTriBernsteinIter make(std::int32_t n, std::int32_t first, Points s, Points t) {
        return DymMixedTriBernsteinIter{DymBernsteinIter(n, s), DymBernsteinIter(first, t), true};
    }

    std::optional<DymTriBernsteinItem> next() {
        return bern::tri_next<DymTriBernsteinItem>(
            *this, &first_run, [this](DymBernsteinItem& r, BasisClass c) {
                return bern::dym_tri_item(outer.term, r, c);
            });
    }

    void reset(std::int32_t a, std::int32_t b) {
        outer.reset(a);
        inner.reset(b);
        first_run = true;
    }
};

}  // namespace kv
