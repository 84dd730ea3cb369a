// Vertex, edge and cell reads of the plots (formulas in plot.hpp).
#include "elems/plot.hpp"

#include <cstdint>
#include <string>

#include "elems/family.hpp"
#include "elems/sample.hpp"
#include "elems/tri.hpp"
#include "lacc/bernstein.hpp"
#include "lacc/check.hpp"

namespace kv {

namespace {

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

template <ElemFamily F>
ScalarRows plot_disp_of(const Elem& cell, std::span<const double> s, std::span<const double> t) {
    const std::size_t n = s.size();
    SamplePoints xy = map_sample_points(cell.coords, s, t);
    Dym u(1, n);
    auto basis = SampleBasis<F>::make(cell.power(), static_cast<std::int32_t>(cell.q), s, t);
    while (auto item = basis.next()) {
        const double v = local_value(cell, item->id);
        if (item->values.data.size() < n) index_error(item->values.data.size(), n - 1);
        fused_pass(u.data.data(), item->values.data.data(), v, n);
    }
    return ScalarRows{std::move(xy.x), std::move(xy.y), std::move(u)};
}

template <ElemFamily F>
VectorRows plot_flux_of(const Elem& cell, std::span<const double> s, std::span<const double> t) {
    const std::size_t n = s.size();
    SamplePoints xy = map_sample_points(cell.coords, s, t);
    const ElemMap em = ElemMap::of(cell.coords);
    Dym u(1, n);
    Dym v(1, n);
    auto basis = SampleCurlBasis<F>::make(cell.power(), static_cast<std::int32_t>(cell.q), s, t, em);
    while (auto item = basis.next()) {
        const double val = local_value(cell, item->id);
        Dym::add_scaled_pair(u, v, val, item->comp1, item->comp2);
    }
    return VectorRows{std::move(xy.x), std::move(xy.y), Dym(1, n), std::move(u), std::move(v), Dym(1, n)};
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
    ScalarRows out{Dym(1, g), Dym(1, g), Dym()};
    DymBernsteinIter line(1, t);
    for (int k = 0; k < 2; ++k) {
        const auto term = line.next();
        fused_pass(out.x.data.data(), term->val.data.data(), edge.coords[2 * k], g);
        fused_pass(out.y.data.data(), term->val.data.data(), edge.coords[2 * k + 1], g);
    }

    // The field by the degree-p terms, as far as there are coefficients.
    out.v = Dym(1, g);
    DymBernsteinIter field(p, t);
    for (std::size_t k = 0;; ++k) {
        const auto term = field.next();
        if (!term || k >= edge.vals.size()) break;
        fused_pass(out.v.data.data(), term->val.data.data(), edge.vals[k], g);
    }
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
