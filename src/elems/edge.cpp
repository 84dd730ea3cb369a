// Numbering of constrained edges and the boundary edge projection.
#include "elems/edge.hpp"

#include <cmath>
#include <cstdlib>

#include "lacc/bernstein.hpp"
#include "lacc/check.hpp"
#include "lacc/gauss.hpp"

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

template <int P>
void project(const Edge& edge, const DofRun& first, const DofRun& second, FieldExpr& field,
             std::vector<double>& bvals) {
    constexpr int N = 2 * P;
    const GaussRule<N>& rule = gauss_rule<N>();
    const std::span<const double, N> nodes(rule.t);

    const auto [x0, y0, x1, y1] = edge.coords;
    const double ex = x1 - x0, ey = y1 - y0;
    const double len = std::sqrt(ex * ex + ey * ey);

    // Checks that can stop the call, all before the first write.
    end_value_index(first, bvals.size());
    end_value_index(second, bvals.size());
    const DofRun ra = edge.scalar_dofs, rb = edge.tangent_dofs;
    const std::int32_t na = std::min(ra.count, P - 1), nb = std::min(rb.count, P);
    if (na > 0) checked(bvals.size(), ra.slot(na - 1));
    if (nb > 0) checked(bvals.size(), rb.slot(nb - 1));
    const std::uint64_t J = checked_at(field.nodes, 0);

    std::array<double, N> xs, ys;
    for (int i = 0; i < N; ++i) {
        const double omt = 1.0 - rule.t[i];
        xs[i] = x0 * omt + x1 * rule.t[i];
        ys[i] = y0 * omt + y1 * rule.t[i];
    }
    field.arena.set_var(0, VarSeed{xs, 1, 3});
    field.arena.set_var(1, VarSeed{ys, 2, 3});
    field.arena.eval_sweep();
    const Dym& g = checked_at(field.arena.values, J);
    const double* gx = field_row<N>(g, 1);
    const double* gy = field_row<N>(g, 2);

    // Derivative of g along the unit tangent from P0 to P1.
    const double h = 1.0 / len;
    std::array<double, N> gs;
    for (int i = 0; i < N; ++i) gs[i] = (ex * h) * gx[i] + (ey * h) * gy[i];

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

        Dym m(P - 1, P - 1), a(P - 1, 1);
        BernsteinIter<N> rows(P, nodes);
        rows.next();  // the function of P0 has no row
        for (int r = 0; r < P - 1; ++r) {
            const auto bj = *rows.next();
            std::array<double, N> dj;
            for (int i = 0; i < N; ++i) dj[i] = bj.der[i] * h;
            double sa = 0.0;
            for (int i = 0; i < N; ++i) sa += (rule.w[i] * dj[i]) * gs[i];
            a.data[r] += len * sa;

            BernsteinIter<N> cols(P, nodes);
            std::size_t col = 0;
            for (std::size_t k = 0; k < nid; ++k) {
                const auto bk = *cols.next();
                double sm = 0.0;
                for (int i = 0; i < N; ++i) sm += (rule.w[i] * dj[i]) * (bk.der[i] * h);
                const double mv = len * sm;
                if (ids[k] < 0) {
                    m(r, col) += mv;
                    ++col;
                } else {
                    a.data[r] -= mv * bvals[std::size_t(ids[k])];
                }
            }
        }
        m.cholesky();
        m.cholesky_solve(a);
        for (std::int32_t i = 0; i < na; ++i) bvals[ra.slot(i)] = a.data[i];
    }

    // Range B: L² projection of L·g_s onto the degree P-1 polynomials.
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
            for (int k = 0; k < P; ++k) {
                const auto ck = *cols.next();
                double sg = 0.0;
                for (int i = 0; i < N; ++i) sg += wc[i] * ck.val[i];
                gm(j, k) += sg;
            }
        }
        gm.cholesky();
        gm.cholesky_solve(b);
        for (std::int32_t i = 0; i < nb; ++i) bvals[rb.slot(i)] = b.data[i];
    }
}

template <int... P>
void dispatch(std::integer_sequence<int, P...>, int power, const Edge& edge, const DofRun& first,
              const DofRun& second, FieldExpr& field, std::vector<double>& bvals) {
    ((power == P ? project<P>(edge, first, second, field, bvals) : void()), ...);
}

}  // namespace

void project_dirichlet(const Edge& edge, const DofRun& first, const DofRun& second, FieldExpr& field,
                       std::vector<double>& bvals) {
    if (!edge.scalar_dofs.constrained()) return;
    if (edge.kind > 8) fatal("undefined edge power!");
    dispatch(std::integer_sequence<int, 2, 3, 4, 5, 6, 7, 8, 9, 10>{}, edge.power(), edge, first, second,
             field, bvals);
}

}  // namespace kv
