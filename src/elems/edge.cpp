// Numbering of constrained edges and the boundary edge projection.
#include "elems/edge.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "elems/stored.hpp"
#include "elems/tri.hpp"
#include "lacc/bernstein.hpp"
#include "lacc/check.hpp"
#include "lacc/gauss.hpp"
#include "lacc/wide.hpp"

namespace kv {

std::int32_t Edge::mark_dirichlet(const DofRun& first, const DofRun& second, std::int32_t k) {
    if (scalar_dofs.count != 0) return 0;
    v0_dofs = first;
    scalar_dofs = DofRun{k, power() - 1};
    v1_dofs = second;
    return power() - 1;
}

namespace {

// Index of a constrained vertex's value in bvals, checked.
std::size_t end_value_index(const DofRun& run, std::size_t len) {
    if (!run.constrained()) fatal("end vertex of a constrained edge is not constrained!");
    return checked(len, run.slot(0));
}

// Row r (of N values) of node J's evaluation matrix, with the checks of an output read.
template <int N>
const double* field_row(const Dym& m, std::size_t r) {
    if (m.data.size() < (r + 1) * m.cols) index_error(m.data.size(), (r + 1) * m.cols - 1);
    if (m.cols != std::size_t(N)) fatal("wrong length!");
    return m.data.data() + r * m.cols;
}

std::string point_text(double x, double y) {
    // Appended piece by piece: GCC 12 misreports `"(" + std::string` chains (-Wrestrict).
    std::string text = "(";
    text += f64_text(x);
    text += ", ";
    text += f64_text(y);
    return text + ")";
}

std::string edge_owner(const EdgeKey& key, const Edge& edge) {
    const auto [x0, y0, x1, y1] = edge.coords;
    return "edge (" + std::to_string(key.first) + ", " + std::to_string(key.second) + ") from " + point_text(x0, y0) +
           " to " + point_text(x1, y1);
}

// The projection works at unit size by exact powers of two (see edge.hpp): the edge scaled by
// 2^−k, k even, the derivatives of g taken at that size (seed 2^k) where they stay finite, then
// scaled by 2^−gexp, and the end values by 2^−s.
template <int P>
void project(const EdgeKey& key, const Edge& edge, const DofRun& first, const DofRun& second, FieldExpr& field,
             std::vector<double>& bvals) {
    constexpr int N = 2 * P;
    const GaussRule<N>& rule = gauss_rule<N>();
    const std::span<const double, N> nodes(rule.t);

    const auto [x0, y0, x1, y1] = edge.coords;

    // Checks that can stop the call, all before the first write.
    end_value_index(first, bvals.size());
    end_value_index(second, bvals.size());
    const DofRun ra = edge.scalar_dofs, rb = edge.tangent_dofs;
    const std::int32_t na = std::min(ra.count, P - 1), nb = std::min(rb.count, P);
    if (na > 0) checked(bvals.size(), ra.slot(na - 1));
    if (nb > 0) checked(bvals.size(), rb.slot(nb - 1));
    const std::uint64_t J = checked_at(field.nodes, 0);

    // The edge at unit size: ex' = 2^−k·ex, ey' = 2^−k·ey with k even and the larger in [1, 4).
    // An edge without a direction is refused below, after the derivatives' check.
    const double ex = x1 - x0, ey = y1 - y0;
    const double big = std::max(std::fabs(ex), std::fabs(ey));
    const bool finite = std::isfinite(ex) && std::isfinite(ey);
    const int kb = finite && big > 0.0 ? std::ilogb(big) : 0;
    const int k = kb - (kb & 1);

    std::array<double, N> xs, ys;
    for (int i = 0; i < N; ++i) {
        const double omt = 1.0 - rule.t[i];
        xs[i] = x0 * omt + x1 * rule.t[i];
        ys[i] = y0 * omt + y1 * rule.t[i];
    }
    // ∂g/∂x and ∂g/∂y times 2^sj (edge.hpp): at unit size, seed 2^k, on an edge longer than it,
    // where at its own size they may lie below the normal range while the flux along it does not;
    // at its own size, seed 1, on a shorter edge and wherever the seed 2^k leaves the range.
    int sj = k > 0 ? k : 0;
    auto derivatives = [&](int e) {
        const double seed = times_pow2(1.0, e);
        field.arena.set_var(0, VarSeed{xs, 1, 3, seed});
        field.arena.set_var(1, VarSeed{ys, 2, 3, seed});
        field.arena.eval_sweep();
        const Dym& g = checked_at(field.arena.values, J);
        return std::pair{field_row<N>(g, 1), field_row<N>(g, 2)};
    };
    auto [gx, gy] = derivatives(sj);
    if (sj != 0 && !(all_finite({gx, std::size_t(N)}) && all_finite({gy, std::size_t(N)}))) {
        sj = 0;
        std::tie(gx, gy) = derivatives(0);
    }
    // The prescribed values come from these derivatives: one that is not finite is the field's.
    for (int i = 0; i < N; ++i)
        if (!std::isfinite(gx[i]) || !std::isfinite(gy[i]))
            fatal(edge_owner(key, edge) + ": the derivative of the boundary field is not finite at " +
                  point_text(xs[i], ys[i]) + " on it (" + f64_text(gx[i]) + " along x, " + f64_text(gy[i]) +
                  " along y); its prescribed values come from that derivative and must be finite: a boundary field "
                  "with finite derivatives along every listed edge helps!");

    if (!finite || big == 0.0)
        fatal(edge_owner(key, edge) + ": " + (finite ? "its vertices coincide" : "its length is not a finite double") +
              ", so it has no direction to project the boundary field along; an edge needs two distinct vertices at "
              "finite points!");
    const double exu = times_pow2(ex, -k), eyu = times_pow2(ey, -k);
    const double len = std::sqrt(exu * exu + eyu * eyu);  // 2^−k times the edge's length
    const double h = 1.0 / len;                           // 2^k / length

    // Derivative of g along the unit tangent from P0 to P1, times 2^(sj−gexp): at most a few units.
    const double glargest = std::fmax(largest_magnitude({gx, std::size_t(N)}), largest_magnitude({gy, std::size_t(N)}));
    const int gexp = glargest > 0.0 ? std::ilogb(glargest) : 0;
    std::array<double, N> gs;
    for (int i = 0; i < N; ++i) gs[i] = (exu * h) * times_pow2(gx[i], -gexp) + (eyu * h) * times_pow2(gy[i], -gexp);
    // len·gs times 2^t is L·g_s = ∇g·(P1 − P0), the scale of range B.
    const int t = gexp - sj + k;

    std::array<double, P - 1> avals;
    std::array<double, P> bvals_new;
    int sa_exp = 0;

    // Range A: H¹ projection along the edge with the end values held.
    {
        // Ids paired with the degree-P functions k = 0..P: P0's value, range A, P1's value.
        std::array<std::int64_t, P + 1> ids;
        std::size_t nid = 0;
        auto push_run = [&](const DofRun& run, bool as_index) {
            for (std::int32_t i = 0; i < run.count && nid < ids.size(); ++i)
                ids[nid++] = as_index ? std::int64_t(run.slot(i)) : std::int64_t(run_id(run, i));
        };
        push_run(first, true);
        push_run(ra, false);
        push_run(second, true);

        // The held end values set the scale 2^s of range A together with the derivative's.
        double ends = 0.0;
        for (std::size_t j = 0; j < nid; ++j)
            if (ids[j] >= 0) ends = std::fmax(ends, std::fabs(checked_at(bvals, std::size_t(ids[j]))));
        const bool slope = glargest > 0.0;
        if (slope || ends > 0.0) sa_exp = std::max(slope ? t : INT_MIN, ends > 0.0 ? std::ilogb(ends) : INT_MIN);
        std::array<double, P + 1> held{};
        for (std::size_t j = 0; j < nid; ++j)
            if (ids[j] >= 0) held[j] = times_pow2(bvals[std::size_t(ids[j])], -sa_exp);

        // M' = 2^k·M and a' = 2^(k−s)·a, so the solution is 2^−s times the coefficients. ad keeps
        // the derivative's part of a' for the top of the range below.
        Dym m(P - 1, P - 1), a(P - 1, 1);
        std::array<double, P - 1> ad;
        BernsteinIter<N> rows(P, nodes);
        rows.next();  // the function of P0 has no row
        for (int r = 0; r < P - 1; ++r) {
            const auto bj = *rows.next();
            std::array<double, N> dj;
            for (int i = 0; i < N; ++i) dj[i] = bj.der[i] * h;
            double sa = 0.0;
            for (int i = 0; i < N; ++i) sa += (rule.w[i] * dj[i]) * gs[i];
            ad[std::size_t(r)] = times_pow2(len * sa, t - sa_exp);
            a.data[r] += ad[std::size_t(r)];

            BernsteinIter<N> cols(P, nodes);
            std::size_t col = 0;
            for (std::size_t j = 0; j < nid; ++j) {
                const auto bk = *cols.next();
                double sm = 0.0;
                for (int i = 0; i < N; ++i) sm += (rule.w[i] * dj[i]) * (bk.der[i] * h);
                const double mv = len * sm;
                if (ids[j] < 0) {
                    m(r, col) += mv;
                    ++col;
                } else {
                    a.data[r] -= mv * held[j];
                }
            }
        }
        m.cholesky();
        m.cholesky_solve(a);
        for (int i = 0; i < P - 1; ++i) avals[std::size_t(i)] = a.data[std::size_t(i)];

        // The top of the range (edge.hpp): where the solve rounds a coefficient beyond the range
        // once scaled back, and only there, range A is taken again as the straight line between
        // the end values, its coefficients (g0·(P − i) + g1·i)/P kept between the ends (a constant
        // field gives the constant), plus the bubble that M gives for the derivative's part of a'
        // alone (the line's derivative is constant, and ∫B'_r = 0 for every interior function).
        // A value still beyond the range lies truly beyond and is refused below.
        bool back = true;
        for (int i = 0; i < P - 1 && back; ++i) back = std::isfinite(times_pow2(avals[std::size_t(i)], sa_exp));
        if (!back && first.count == 1 && ra.count == P - 1 && second.count == 1) {
            Dym bubble(P - 1, 1);
            for (int r = 0; r < P - 1; ++r) bubble.data[std::size_t(r)] = ad[std::size_t(r)];
            m.cholesky_solve(bubble);
            const double g0 = held[0], g1 = held[P];
            for (int i = 1; i < P; ++i) {
                const double line = std::clamp((g0 * (P - i) + g1 * i) / P, std::fmin(g0, g1), std::fmax(g0, g1));
                avals[std::size_t(i - 1)] = line + bubble.data[std::size_t(i - 1)];
            }
        }
    }

    // Range B: L² projection of L·g_s onto the degree P-1 polynomials, 2^−t times it.
    {
        Dym gm(P, P), b(P, 1);
        BernsteinIter<N> rows(P - 1, nodes);
        for (int j = 0; j < P; ++j) {
            const auto cj = *rows.next();
            std::array<double, N> wc;
            for (int i = 0; i < N; ++i) wc[i] = rule.w[i] * cj.val[i];
            double sb = 0.0;
            for (int i = 0; i < N; ++i) sb += wc[i] * (len * gs[i]);
            b.data[j] += sb;
            BernsteinIter<N> cols(P - 1, nodes);
            for (int k2 = 0; k2 < P; ++k2) {
                const auto ck = *cols.next();
                double sg = 0.0;
                for (int i = 0; i < N; ++i) sg += wc[i] * ck.val[i];
                gm(j, k2) += sg;
            }
        }
        gm.cholesky();
        gm.cholesky_solve(b);
        for (int i = 0; i < P; ++i) bvals_new[std::size_t(i)] = b.data[std::size_t(i)];
    }

    // Back to the edge's own scale, through the gate of stored values, then written.
    std::array<double, 2 * P - 1> out;
    for (int i = 0; i < P - 1; ++i) out[std::size_t(i)] = times_pow2(avals[std::size_t(i)], sa_exp);
    for (int i = 0; i < P; ++i) out[std::size_t(P - 1 + i)] = times_pow2(bvals_new[std::size_t(i)], t);
    check_stored(out, [&](std::size_t i) {
        const bool in_a = i < std::size_t(P - 1);
        const Wide size = in_a ? Wide::of(largest_magnitude(avals), sa_exp) : Wide::of(largest_magnitude(bvals_new), t);
        return edge_owner(key, edge) + ": its prescribed values lie beyond the double range: the projection of the "
               "boundary field onto its " + (in_a ? "values of u" : "flux along it") + " reaches about " +
               wide_text(size, 3) + "; a smaller boundary field there helps!";
    });
    for (std::int32_t i = 0; i < na; ++i) bvals[ra.slot(i)] = out[std::size_t(i)];
    for (std::int32_t i = 0; i < nb; ++i) bvals[rb.slot(i)] = out[std::size_t(P - 1 + i)];
}

template <int... P>
void dispatch(std::integer_sequence<int, P...>, int power, const EdgeKey& key, const Edge& edge,
              const DofRun& first, const DofRun& second, FieldExpr& field, std::vector<double>& bvals) {
    ((power == P ? project<P>(key, edge, first, second, field, bvals) : void()), ...);
}

}  // namespace

void project_dirichlet(const EdgeKey& key, const Edge& edge, const DofRun& first, const DofRun& second,
                       FieldExpr& field, std::vector<double>& bvals) {
    if (!edge.scalar_dofs.constrained()) return;
    if (edge.kind > 8) fatal("undefined edge power!");
    dispatch(std::integer_sequence<int, 2, 3, 4, 5, 6, 7, 8, 9, 10>{}, edge.power(), key, edge, first, second,
             field, bvals);
}

}  // namespace kv
