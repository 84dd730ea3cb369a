// Fixtures of the error-norm and energy tests: polynomials in x and y with exact integrals over
// a right triangle, their expression-arena form, and cells whose stored values are the
// coefficients of given polynomial fields (fitted by least squares on the sample bases).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "api/nexus.hpp"
#include "elems/elem.hpp"
#include "elems/sample.hpp"
#include "elems/tri.hpp"
#include "lacc/exmat.hpp"

namespace kv::testing {

// Σ c_ij x^i y^j.
struct Poly {
    std::map<std::pair<int, int>, double> c;

    static Poly constant(double v) { return Poly{{{{0, 0}, v}}}; }

    double operator()(double x, double y) const {
        double s = 0.0;
        for (const auto& [ij, v] : c) s += v * std::pow(x, ij.first) * std::pow(y, ij.second);
        return s;
    }
    Poly dx() const {
        Poly r;
        for (const auto& [ij, v] : c)
            if (ij.first > 0) r.c[{ij.first - 1, ij.second}] += v * ij.first;
        return r;
    }
    Poly dy() const {
        Poly r;
        for (const auto& [ij, v] : c)
            if (ij.second > 0) r.c[{ij.first, ij.second - 1}] += v * ij.second;
        return r;
    }
    friend Poly operator+(Poly a, const Poly& b) {
        for (const auto& [ij, v] : b.c) a.c[ij] += v;
        return a;
    }
    friend Poly operator*(double k, Poly a) {
        for (auto& [ij, v] : a.c) v *= k;
        return a;
    }
    friend Poly operator-(const Poly& a, const Poly& b) { return a + (-1.0) * b; }
    friend Poly operator*(const Poly& a, const Poly& b) {
        Poly r;
        for (const auto& [i, u] : a.c)
            for (const auto& [j, v] : b.c) r.c[{i.first + j.first, i.second + j.second}] += u * v;
        return r;
    }

    // Exact integral over the triangle (0, 0), (a, 0), (0, b):
    //   ∫ x^i y^j = a^(i+1) b^(j+1) i! j! / (i + j + 2)!
    double integral(double a, double b) const {
        double s = 0.0;
        for (const auto& [ij, v] : c) {
            const auto [i, j] = ij;
            s += v * std::pow(a, i + 1) * std::pow(b, j + 1) * std::tgamma(i + 1) * std::tgamma(j + 1) /
                 std::tgamma(i + j + 3);
        }
        return s;
    }
};

// A polynomial of total degree d with every coefficient present: c_ij = (−1)^(i+j)·(1 + i + 2j)/4
// divided by (i + j)!, so that no term dominates on a cell of unit size.
inline Poly full_poly(int d, double shift = 0.0) {
    Poly p;
    for (int i = 0; i <= d; ++i)
        for (int j = 0; i + j <= d; ++j)
            p.c[{i, j}] = ((i + j) % 2 ? -1.0 : 1.0) * (1.0 + i + 2 * j + shift) / 4.0 / std::tgamma(i + j + 1);
    return p;
}

// A vector field (f1, f2).
struct VecPoly {
    Poly f1, f2;
    Poly curl() const { return f2.dx() - f1.dy(); }
};

// Builds Σ c_ij x^i y^j into an arena whose nodes 0 and 1 are x and y; returns the output node.
inline std::uint64_t build_poly(Arena& a, const Poly& p) {
    std::uint64_t sum = a.new_cst(0.0);
    for (const auto& [ij, v] : p.c) {
        const std::uint64_t term = a.mul(a.pow(0, ij.first), a.pow(1, ij.second));
        sum = a.add(sum, a.mul_f64(term, v));
    }
    return sum;
}

// A reference field whose outputs are the given polynomials, in order.
inline FieldExpr reference(const std::vector<Poly>& outputs) {
    FieldExpr f;
    f.arena.new_var();
    f.arena.new_var();
    f.cols = outputs.size();
    for (const Poly& p : outputs) f.nodes.push_back(build_poly(f.arena, p));
    return f;
}

// Least-squares solution of the dense system A·x ≈ b (A column-major, rows × cols, rows ≥ cols)
// by Householder QR; returns x and the residual norm |A·x − b|.
inline std::pair<std::vector<double>, double> least_squares(std::vector<double> a, std::vector<double> b,
                                                            std::size_t rows, std::size_t cols) {
    auto at = [&](std::size_t i, std::size_t j) -> double& { return a[j * rows + i]; };
    for (std::size_t k = 0; k < cols; ++k) {
        double norm = 0.0;
        for (std::size_t i = k; i < rows; ++i) norm += at(i, k) * at(i, k);
        norm = std::sqrt(norm);
        const double alpha = at(k, k) > 0 ? -norm : norm;
        std::vector<double> v(rows - k);
        for (std::size_t i = k; i < rows; ++i) v[i - k] = at(i, k);
        v[0] -= alpha;
        double vv = 0.0;
        for (double e : v) vv += e * e;
        if (vv == 0.0) continue;
        for (std::size_t j = k; j < cols; ++j) {
            double d = 0.0;
            for (std::size_t i = k; i < rows; ++i) d += v[i - k] * at(i, j);
            for (std::size_t i = k; i < rows; ++i) at(i, j) -= 2.0 * d / vv * v[i - k];
        }
        double d = 0.0;
        for (std::size_t i = k; i < rows; ++i) d += v[i - k] * b[i];
        for (std::size_t i = k; i < rows; ++i) b[i] -= 2.0 * d / vv * v[i - k];
    }
    std::vector<double> x(cols);
    for (std::size_t k = cols; k-- > 0;) {
        double s = b[k];
        for (std::size_t j = k + 1; j < cols; ++j) s -= at(k, j) * x[j];
        x[k] = s / at(k, k);
    }
    double res = 0.0;
    for (std::size_t i = cols; i < rows; ++i) res += b[i] * b[i];
    return {x, std::sqrt(res)};
}

// The values of a polynomial field stored on a cell, fitted on a grid of collapsed sample points
// (s, t) = ((i + ½)/k, (j + ½)/k) and applied to the cell's ext_vals / int_vals.
class CellFit {
   public:
    // A cell of family f, power p, second power q (ignored for Tri), with the given coordinates.
    static Elem cell(ElemFamily f, int p, int q, const std::array<double, 6>& coords) {
        Elem e;
        e.tag = 9 * static_cast<std::uint64_t>(f) + static_cast<std::uint64_t>(p - 2);
        e.coords = coords;
        e.q = static_cast<std::uint32_t>(f == ElemFamily::Tri ? p : q);
        return e;
    }

    // Stores the coefficients of u (scalar ids) and phi (vector ids) on `e`; returns the larger
    // of the two fit residuals, which is ~0 exactly when both fields lie in the cell's spaces.
    static double store(Elem& e, const Poly& u, const VecPoly& phi) {
        switch (e.family()) {
            case ElemFamily::Tri: return store_as<ElemFamily::Tri>(e, u, phi);
            case ElemFamily::Tri1: return store_as<ElemFamily::Tri1>(e, u, phi);
            case ElemFamily::Tri2: return store_as<ElemFamily::Tri2>(e, u, phi);
            default: return store_as<ElemFamily::Tri3>(e, u, phi);
        }
    }

   private:
    template <ElemFamily F>
    static double store_as(Elem& e, const Poly& u, const VecPoly& phi) {
        const int p = e.power();
        const int m = static_cast<int>(e.q);
        const LocalDofs n = local_dofs(p, m);
        constexpr int k = 13;
        std::vector<double> s, t;
        for (int i = 0; i < k; ++i)
            for (int j = 0; j < k; ++j) {
                s.push_back((i + 0.5) / k);
                t.push_back((j + 0.5) / k);
            }
        const std::size_t pts = s.size();
        const SamplePoints xy = map_sample_points(e.coords, s, t);
        std::vector<double> vals(static_cast<std::size_t>(n.ne + n.ni), 0.0);
        // Column of a local id in the combined unknown list: ext ids first, then interior.
        auto slot = [&](std::int32_t id) {
            return id >= 0 ? static_cast<std::size_t>(id) : static_cast<std::size_t>(n.ne + ~id);
        };

        // Scalar: one equation per point.
        std::vector<std::int32_t> ids;
        std::vector<double> a, b;
        auto sb = SampleBasis<F>::make(p, m, s, t);
        while (auto it = sb.next()) {
            ids.push_back(it->id);
            a.insert(a.end(), it->values.data.begin(), it->values.data.end());
        }
        for (std::size_t i = 0; i < pts; ++i) b.push_back(u(xy.x.data[i], xy.y.data[i]));
        auto [cs, rs] = least_squares(a, b, pts, ids.size());
        for (std::size_t j = 0; j < ids.size(); ++j) vals[slot(ids[j])] = cs[j];

        // Vector: two equations per point, first components then second.
        const ElemMap em = ElemMap::of(e.coords);
        ids.clear();
        a.clear();
        b.clear();
        auto vb = SampleCurlBasis<F>::make(p, m, s, t, em);
        while (auto it = vb.next()) {
            ids.push_back(it->id);
            a.insert(a.end(), it->comp1.data.begin(), it->comp1.data.end());
            a.insert(a.end(), it->comp2.data.begin(), it->comp2.data.end());
        }
        for (std::size_t i = 0; i < pts; ++i) b.push_back(phi.f1(xy.x.data[i], xy.y.data[i]));
        for (std::size_t i = 0; i < pts; ++i) b.push_back(phi.f2(xy.x.data[i], xy.y.data[i]));
        auto [cv, rv] = least_squares(a, b, 2 * pts, ids.size());
        for (std::size_t j = 0; j < ids.size(); ++j) vals[slot(ids[j])] = cv[j];

        e.ext_vals = Dym(static_cast<std::size_t>(n.ne), 1);
        e.int_vals = Dym(static_cast<std::size_t>(n.ni), 1);
        std::copy(vals.begin(), vals.begin() + n.ne, e.ext_vals.data.begin());
        std::copy(vals.begin() + n.ne, vals.end(), e.int_vals.data.begin());
        return std::max(rs, rv);
    }
};

// The triangle (0, 0), (a, 0), (0, b) with its vertices in the order `order` (a permutation of
// 0, 1, 2): every order gives the same region, with either orientation and a different map.
inline std::array<double, 6> right_triangle(double a, double b, std::array<int, 3> order) {
    const std::array<std::array<double, 2>, 3> v{{{0.0, 0.0}, {a, 0.0}, {0.0, b}}};
    std::array<double, 6> c{};
    for (int i = 0; i < 3; ++i) {
        c[2 * i] = v[order[i]][0];
        c[2 * i + 1] = v[order[i]][1];
    }
    return c;
}

// One cell variant: family, power, edge-A power.
struct Variant {
    ElemFamily family;
    int p;
    int q;
};

// Every family and power; the transition families with an edge A of power 2 and of power p − 1
// (at p = 2 the edge A power equals the cell's). An edge A above the cell's power is left out:
// the transition curl modes do not hold every field of degree p − 1 then.
inline std::vector<Variant> all_variants() {
    std::vector<Variant> v;
    for (int p = 2; p <= 10; ++p) {
        v.push_back({ElemFamily::Tri, p, p});
        for (ElemFamily f : {ElemFamily::Tri1, ElemFamily::Tri2, ElemFamily::Tri3}) {
            v.push_back({f, p, 2});
            if (p > 3) v.push_back({f, p, p - 1});
        }
    }
    return v;
}

// The unit square cut into k × k squares, each split along its diagonal into two power-p Tri
// cells with ascending vertices; u and phi stored on every cell.
inline Nexus square_model(int k, int p, const Poly& u, const VecPoly& phi) {
    std::vector<std::array<double, 2>> pts;
    for (int j = 0; j <= k; ++j)
        for (int i = 0; i <= k; ++i) pts.push_back({double(i) / k, double(j) / k});
    std::vector<CellInput> cells;
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < k; ++i) {
            const int v = j * (k + 1) + i;
            cells.push_back({{v, v + 1, v + k + 2}, p, p});
            cells.push_back({{v, v + k + 1, v + k + 2}, p, p});
        }
    Nexus nx = Nexus::build(pts, {}, cells);
    for (Elem& e : nx.cells) CellFit::store(e, u, phi);
    return nx;
}

}  // namespace kv::testing
