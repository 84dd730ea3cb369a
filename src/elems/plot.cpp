// Vertex, edge and cell reads of the plots (formulas in plot.hpp).
#include "elems/plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "elems/family.hpp"
#include "elems/sample.hpp"
#include "elems/tri.hpp"
#include "lacc/bernstein.hpp"
#include "lacc/check.hpp"
#include "lacc/range.hpp"
#include "lacc/wide.hpp"

namespace kv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Position row·cols of a value list of `len` entries, or the index error.
double value_at(const Dym& vals, std::uint64_t row) {
    std::uint64_t pos = 0;
    if (__builtin_mul_overflow(row, static_cast<std::uint64_t>(vals.cols), &pos)) index_error(vals.data.size(), ~std::uint64_t{0});
    return vals.data[checked(vals.data.size(), pos)];
}

// The stored value of local id m: external row m, or interior row −m − 1.
double local_value(const Elem& cell, std::int32_t m) {
    if (m >= 0) return value_at(cell.ext_vals, static_cast<std::uint64_t>(m));
    return value_at(cell.int_vals, static_cast<std::uint64_t>(-static_cast<std::int64_t>(m) - 1));
}

void same_length(std::span<const double> s, std::span<const double> t) {
    if (s.size() != t.size()) fatal("wrong length!");
}

// The entries of the Bernstein sum `sum` that are not finite, formed again where its coefficients
// are all finite. The basis is not negative and adds up to 1 (or less, where terms are left
// out), so |sum| <= H, the largest |coefficient|, at most the largest double: such an entry is a
// true value in the top binade whose rounding went above it. `form(out, e)` adds the sum with
// every coefficient times 2^e into `out` (zeros), as the plain sum does, and returns H, or inf or
// NaN when a coefficient is not finite (IEEE arithmetic then carries it, as it is). Formed from
// the halved coefficients the sum stays inside the range (its rounding spread is far below H/2);
// an entry is that sum bounded by H/2 and doubled, both exact, so it is the plain sum's value
// with the exponent range it lacked, and at most H. The finite entries keep their bits.
template <class Form>
void bound_by_hull(Dym& sum, Form&& form) {
    if (all_finite(sum.data)) [[likely]]
        return;
    Dym half(1, sum.cols);
    const double big = form(half, -1);
    if (!std::isfinite(big)) return;
    const double h = times_pow2(big, -1);
    for (std::size_t i = 0; i < sum.data.size(); ++i)
        if (!std::isfinite(sum.data[i])) sum.data[i] = times_pow2(std::clamp(half.data[i], -h, h), 1);
}

// row += Σ c(k)·2^e·B_k^p(t) over k < count (as far as the run of degree p goes), one fused pass
// per term in k order; returns the largest |c(k)| (inf when one is not finite), 0 where e = 0.
template <class Coef>
double add_bernstein(Dym& row, std::int32_t p, std::span<const double> t, std::size_t count, Coef&& c, int e) {
    double big = 0.0;
    DymBernsteinIter run(p, t);
    for (std::size_t k = 0; k < count; ++k) {
        const auto term = run.next();
        if (!term) break;
        const double v = c(k);
        fused_pass(row.data.data(), term->val.data.data(), e == 0 ? v : times_pow2(v, e), t.size());
        if (e != 0) big = std::isfinite(v) ? std::fmax(big, std::fabs(v)) : kInf;
    }
    return big;
}

template <ElemFamily F>
ScalarRows plot_disp_of(const Elem& cell, std::span<const double> s, std::span<const double> t) {
    const std::size_t n = s.size();
    SamplePoints xy = map_sample_points(cell.coords, s, t);
    // u += Σ value(m)·2^e·b_m; returns the largest |value(m)| (inf when one is not finite).
    auto form = [&](Dym& u, int e) {
        double big = 0.0;
        auto basis = SampleBasis<F>::make(cell.power(), static_cast<std::int32_t>(cell.q), s, t);
        while (auto item = basis.next()) {
            const double v = local_value(cell, item->id);
            if (item->values.data.size() < n) index_error(item->values.data.size(), n - 1);
            fused_pass(u.data.data(), item->values.data.data(), e == 0 ? v : times_pow2(v, e), n);
            if (e != 0) big = std::isfinite(v) ? std::fmax(big, std::fabs(v)) : kInf;
        }
        return big;
    };
    Dym u(1, n);
    form(u, 0);
    bound_by_hull(u, form);
    return ScalarRows{std::move(xy.x), std::move(xy.y), std::move(u)};
}

// The largest magnitude in column 0 of rows [lo, hi) of `vals`, as far as they are stored (NaN
// counts as nothing, inf as inf): a scan that never fails, the sum's own reads name a value that
// is missing.
double largest_rows(const Dym& vals, std::size_t lo, std::size_t hi) {
    double big = 0.0;
    for (std::size_t r = lo; r < hi; ++r) {
        std::size_t pos = 0;
        if (__builtin_mul_overflow(r, vals.cols, &pos) || pos >= vals.data.size()) break;
        big = std::fmax(big, std::fabs(vals.data[pos]));
    }
    return big;
}

// The largest magnitude among the stored values of a cell's curl modes: external ids
// m + 2p … 2m + 4p − 1 and interior rows (p − 1)(p − 2)/2 onward, ni in all (tri.hpp).
double largest_curl_value(const Elem& cell) {
    const std::size_t p = static_cast<std::size_t>(cell.power());
    const std::size_t m = cell.family() == ElemFamily::Tri ? p : cell.q;
    const std::size_t lo = (p - 1) * (p - 2) / 2;
    return std::fmax(largest_rows(cell.ext_vals, m + 2 * p, 2 * m + 4 * p), largest_rows(cell.int_vals, lo, lo + p * (p - 2)));
}

// Each row := row·2^e, in place. A value that leaves the double range there becomes ±inf, and
// the result is the reason "<what>, about <the largest such value>, lies beyond the largest
// double (1.8e+308)", that value formed as a number with an exponent of its own; empty when none
// leaves it.
std::string scale_back(std::initializer_list<Dym*> rows, int e, const char* what) {
    double big = 0.0;
    for (Dym* row : rows) {
        for (double& x : row->data) {
            const double y = times_pow2(x, e);
            if (std::isinf(y) && std::isfinite(x)) big = std::fmax(big, std::fabs(x));
            x = y;
        }
    }
    if (big == 0.0) return {};
    return std::string(what) + ", about " + wide_text(Wide::of(big, e), 3) +
           ", lies beyond the largest double (1.8e+308)";
}

// The field of the cell at unit size (ElemMap::unit), whose mapped modes are 2^k times the
// cell's, from its values taken to [1, 2) for the largest by 2^−e: φ is the sum formed there
// times 2^(e − k). Both scalings are exact, so wherever the cell's own products are normal
// numbers the bits are those of the sum formed with the cell's own map and values; elsewhere
// the sum stays in range and only φ itself can leave it, which scale_back names.
template <ElemFamily F>
VectorRows plot_flux_of(const Elem& cell, std::span<const double> s, std::span<const double> t) {
    const std::size_t n = s.size();
    SamplePoints xy = map_sample_points(cell.coords, s, t);
    const ElemMap em = ElemMap::unit(cell.coords);
    const double big = largest_curl_value(cell);
    const int e = big > 0.0 && std::isfinite(big) ? std::ilogb(big) : 0;
    Dym u(1, n);
    Dym v(1, n);
    auto basis = SampleCurlBasis<F>::make(cell.power(), static_cast<std::int32_t>(cell.q), s, t, em);
    while (auto item = basis.next()) {
        const double val = times_pow2(local_value(cell, item->id), -e);
        Dym::add_scaled_pair(u, v, val, item->comp1, item->comp2);
    }
    std::string beyond = scale_back({&u, &v}, e - em.k, "its flux");
    return VectorRows{std::move(xy.x), std::move(xy.y), Dym(1, n), std::move(u), std::move(v), Dym(1, n),
                      std::move(beyond)};
}

}  // namespace

double vertex_value(const Ver& ver) { return checked_at(ver.vals.data, 0); }

void append_row(std::vector<double>& out, const Dym& row) {
    if (row.data.size() < row.cols)
        fatal("range end index " + std::to_string(row.cols) + " out of range for slice of length " +
              std::to_string(row.data.size()));
    out.insert(out.end(), row.data.begin(), row.data.begin() + static_cast<std::ptrdiff_t>(row.cols));
}

ScalarRows edge_sample(const Edge& edge, std::span<const double> t) {
    const std::size_t g = t.size();
    if (g == 0) return ScalarRows{};
    if (edge.kind > 8) fatal("undefined edge power!");
    const std::int32_t p = static_cast<std::int32_t>(edge.kind) + 2;

    // Coordinates by the degree-1 terms: (B_0, P0) then (B_1, P1).
    ScalarRows out{Dym(1, g), Dym(1, g), Dym(1, g)};
    DymBernsteinIter line(1, t);
    for (int k = 0; k < 2; ++k) {
        const auto term = line.next();
        fused_pass(out.x.data.data(), term->val.data.data(), edge.coords[2 * k], g);
        fused_pass(out.y.data.data(), term->val.data.data(), edge.coords[2 * k + 1], g);
    }
    for (int axis = 0; axis < 2; ++axis) {
        bound_by_hull(axis == 0 ? out.x : out.y, [&](Dym& row, int e) {
            return add_bernstein(row, 1, t, 2, [&](std::size_t k) { return edge.coords[2 * k + axis]; }, e);
        });
    }

    // The field by the degree-p terms, as far as there are coefficients.
    auto form = [&](Dym& row, int e) {
        return add_bernstein(row, p, t, edge.vals.size(), [&](std::size_t k) { return edge.vals[k]; }, e);
    };
    form(out.v, 0);
    bound_by_hull(out.v, form);
    return out;
}

ScalarRows elem_plot_disp(const Elem& cell, std::span<const double> s, std::span<const double> t) {
    same_length(s, t);
    switch (cell.family()) {
        case ElemFamily::Tri: return plot_disp_of<ElemFamily::Tri>(cell, s, t);
        case ElemFamily::Tri1: return plot_disp_of<ElemFamily::Tri1>(cell, s, t);
        case ElemFamily::Tri2: return plot_disp_of<ElemFamily::Tri2>(cell, s, t);
        case ElemFamily::Tri3: return plot_disp_of<ElemFamily::Tri3>(cell, s, t);
    }
    fatal("undefined element power!");
}

VectorRows elem_plot_flux(const Elem& cell, std::span<const double> s, std::span<const double> t) {
    same_length(s, t);
    switch (cell.family()) {
        case ElemFamily::Tri: return plot_flux_of<ElemFamily::Tri>(cell, s, t);
        case ElemFamily::Tri1: return plot_flux_of<ElemFamily::Tri1>(cell, s, t);
        case ElemFamily::Tri2: return plot_flux_of<ElemFamily::Tri2>(cell, s, t);
        case ElemFamily::Tri3: return plot_flux_of<ElemFamily::Tri3>(cell, s, t);
    }
    fatal("undefined element power!");
}

}  // namespace kv
