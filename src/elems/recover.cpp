// The per-cell recovery kernel and the chunk body of the cell loop of Nexus::set_vals.
#include "elems/recover.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "elems/cellcheck.hpp"
#include "elems/stored.hpp"
#include "elems/tri.hpp"
#include "lacc/check.hpp"
#include "lacc/isa.hpp"
#include "lacc/wide.hpp"

namespace kv {

namespace {

// A cell's runs must list exactly its external dofs: the solve reads ne gathered values, and the
// stored values are read by local id. Same message as assembly, which checks the same thing.
[[noreturn]] void cell_dofs_mismatch() { fatal("dofs of a cell do not match its element!"); }

std::string cell_owner(const Elem& cell, std::size_t index) {
    return "cell " + std::to_string(index) + " (" + edges_text(shape_of(cell.coords)) + ")";
}

// The k-th id of the runs (k below their length).
std::int32_t nth_id(std::span<const DofRun> runs, std::size_t k) {
    std::int32_t id = 0;
    std::size_t i = 0;
    for_each_id(runs, [&](std::int32_t d) {
        if (i++ == k) id = d;
    });
    return id;
}

// The largest interior value |ui_i| = |ui'_i|·2^(b + σ_i), ui' in sc.vecs.fi and σ in
// sc.row_exp, as m·2^e: not finite where such a value is not (NaN counts as nothing).
Wide largest_interior(const RecoverScratch& sc, int b) {
    Wide top;
    for (std::size_t i = 0; i < sc.vecs.fi.rows; ++i) {
        const Wide v = Wide::of(std::fabs(sc.vecs.fi.data[i]), b + sc.row_exp[i]);
        if (std::isnan(v.m) || v.m == 0.0) continue;
        if (!v.finite()) return v;
        if (top.m == 0.0 || v.e > top.e || (v.e == top.e && v.m > top.m)) top = v;
    }
    return top;
}

// The refusal of interior values beyond the double range (see largest_interior).
std::string interior_refusal(const Elem& cell, std::size_t index, const RecoverScratch& sc, int b,
                             const std::array<double, 3>& c) {
    return cell_owner(cell, index) + ": its interior values lie beyond the double range: recovered from its boundary "
           "values, up to " + f64_text(largest_magnitude(sc.ue.data), 3) + ", and its loads under the constants " +
           consts_text(c) + ", they reach about " + wide_text(largest_interior(sc, b), 3) + " at power " +
           std::to_string(cell.power()) + "; smaller prescribed values or loads, or larger constants, help (the "
           "solution scales as the loads over the constants)!";
}

// The interior values of a cell whose C, D and fi (at unit size, row i with the exponent
// fi_exp[i]) the kernel formed in sc and whose external values are sc.ue, solved at unit scale
// (see the top of recover.hpp) into sc.vecs.fi as ui', with σ_i in sc.row_exp, and the exponent b
// with ui_i = ui'_i·2^(b + σ_i). A pivot of D' that fails raises interior_block_error with the
// figures of D itself.
int solve_interior(const Elem& cell, std::size_t index, const std::array<double, 3>& consts, RecoverScratch& sc) {
    Dym& c = sc.mats.c;
    Dym& d = sc.mats.d;
    Dym& fi = sc.vecs.fi;
    Dym& us = sc.us;
    const std::size_t ni = d.rows, ne = c.cols;
    const int* fi_exp = sc.kernel.fi_exp.data();
    sc.row_exp.resize(ni);
    sc.row_scale.resize(ni);
    sc.col_exp.resize(ne);
    sc.col_scale.resize(ne);
    int* row = sc.row_exp.data();
    double* s = sc.row_scale.data();
    int* col = sc.col_exp.data();
    double* t = sc.col_scale.data();
    // σ_i = −⌊e_i/2⌋, 2^e_i the binade of D_ii, which is positive and normal here
    // (check_cell_system; else σ_i = 0), so σ_i lies in [−511, 511].
    for (std::size_t i = 0; i < ni; ++i) {
        const double dii = d(i, i);
        row[i] = dii >= std::numeric_limits<double>::min() && dii <= std::numeric_limits<double>::max()
                     ? -(binade(dii) >> 1) : 0;
    }
    // D' = S·D·S: its diagonal in [1, 4), every entry below 4 in magnitude (D positive definite).
    // Only the lower triangle and the diagonal are read from here on. s_i·s_j is a normal number
    // (|σ_i + σ_j| <= 1022), so each entry is rounded once.
    for (std::size_t i = 0; i < ni; ++i) s[i] = times_pow2(1.0, row[i]);
    for (std::size_t i = 0; i < ni; ++i) {
        double* di = d.row(i);
        const double si = s[i];
        for (std::size_t j = 0; j <= i; ++j) di[j] = di[j] * (si * s[j]);
    }
    // c_j: the binade of the largest |s_i·C_ij| of column j, below 2·√A_jj (the element matrix is
    // positive semidefinite), so no product here overflows (one that did would give c_j = 0 and
    // values that are not finite, which the gate refuses); one that underflows only lowers c_j.
    // INT_MIN marks a column of zeros, whose value of ue is then not read.
    us.resize(ne, 1);
    double* m = us.data.data();
    std::fill(m, m + ne, 0.0);
    for (std::size_t i = 0; i < ni; ++i) {
        const double* ci = c.row(i);
        const double si = s[i];
        for (std::size_t j = 0; j < ne; ++j) m[j] = std::max(m[j], std::fabs(ci[j]) * si);
    }
    int lo = INT_MAX, hi = INT_MIN;
    for (std::size_t j = 0; j < ne; ++j) {
        col[j] = m[j] > 0.0 ? (std::isfinite(m[j]) ? binade(m[j]) : 0) : INT_MIN;
        if (col[j] != INT_MIN) lo = std::min(lo, col[j]), hi = std::max(hi, col[j]);
    }
    // b: the binade of the largest term of the scaled right side s_i·(fi_i − Σ_j C_ij·ue_j), each
    // below 2^(c_j + 1)·|ue_j| or s_i·|fi_i|, less kRightSideBinade; all zero: ui = 0 at any scale.
    int top = INT_MIN;
    for (std::size_t j = 0; j < ne; ++j)
        if (col[j] != INT_MIN && sc.ue.data[j] != 0.0) top = std::max(top, col[j] + binade(sc.ue.data[j]));
    for (std::size_t i = 0; i < ni; ++i)
        if (fi.data[i] != 0.0) top = std::max(top, row[i] + fi_exp[i] + binade(fi.data[i]));
    const int b = top == INT_MIN ? 0 : top - kRightSideBinade;
    // ue'_j = 2^(c_j − b)·ue_j, fi'_i = s_i·2^−b·fi_i and C'_ij = s_i·2^−c_j·C_ij, each rounded
    // once. C' is formed as C_ij·(s_i·2^−c_j), a product of powers of two that is exact where
    // 2^−c_j and every s_i·2^−c_j are normal numbers, as on every ordinary cell; else (a column
    // holding only rounding against rows of D near the foot of the range) entry by entry.
    for (std::size_t j = 0; j < ne; ++j) {
        us.data[j] = col[j] == INT_MIN ? 0.0 : times_pow2(sc.ue.data[j], col[j] - b);
        if (col[j] == INT_MIN) col[j] = 0;
        t[j] = times_pow2(1.0, -col[j]);
    }
    int rlo = INT_MAX, rhi = INT_MIN;
    for (std::size_t i = 0; i < ni; ++i) rlo = std::min(rlo, row[i]), rhi = std::max(rhi, row[i]);
    const bool factors = lo == INT_MAX || (hi <= 1022 && lo >= -1023 && rlo - hi >= -1022 && rhi - lo <= 1023);
    for (std::size_t i = 0; i < ni; ++i) {
        double* ci = c.row(i);
        if (factors) {
            const double si = s[i];
            for (std::size_t j = 0; j < ne; ++j) ci[j] = ci[j] * (si * t[j]);
        } else {
            for (std::size_t j = 0; j < ne; ++j) ci[j] = times_pow2(ci[j], row[i] - col[j]);
        }
        fi.data[i] = times_pow2(fi.data[i], row[i] + fi_exp[i] - b);
    }
    fi.sub_mul(c, us);  // fi' − C'·ue'
    if (auto fault = d.cholesky_checked()) {
        const int back = -2 * row[fault->row];
        fault->radicand = times_pow2(fault->radicand, back);
        fault->diagonal = times_pow2(fault->diagonal, back);
        interior_block_error(cell, index, *fault, consts);
    }
    d.cholesky_solve(fi);
    return b;
}

// ui_i = ui'_i·2^(b + σ_i) into sc.ui, from the solve of solve_interior.
void scale_back(RecoverScratch& sc, int b) {
    const std::size_t ni = sc.vecs.fi.rows;
    sc.ui.resize(ni, 1);
    for (std::size_t i = 0; i < ni; ++i) sc.ui.data[i] = times_pow2(sc.vecs.fi.data[i], b + sc.row_exp[i]);
}

// The top of the range: interior values that do not scale back to finite numbers, from external
// values near the largest double, are solved again about the middle ū of the cell's external
// values of u. The field u = ū, φ = 0 has no energy, so the interior rows vanish on it,
// C·ū_e + D·ū_i = 0, and the interior values are
//   ui = w + ū_i,   D·w = fi − C·(ue − ū_e)
// (ū_e, ū_i: ū on the rows of u, 0 on those of φ). A constant u gives ue − ū_e = 0 and fi = 0
// exactly, so ui is the constant itself, the largest double included; values still beyond the
// range lie truly beyond it, and the refusal names them from the first solve, which this one
// leaves in place (its ui', σ and, returned, b) unless every value comes back finite. Only this
// path pays for the cell's rows formed a second time.
int recover_about_middle(const Elem& cell, std::size_t index, const RecoverInput& in, GroupMap& force,
                         GroupMap& moment, RecoverScratch& sc, int b) {
    const KernelScratch& k = sc.kernel;
    // The first solve is kept aside, its storage swapped with the scratch's, which allocates
    // nothing once warm.
    std::swap(sc.vecs.fi, sc.first_fi);
    std::swap(sc.row_exp, sc.first_row_exp);
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t i = 0; i < k.ns; ++i)
        if (k.sid[i] >= 0) {
            const double v = sc.ue.data[static_cast<std::size_t>(k.sid[i])];
            lo = std::fmin(lo, v), hi = std::fmax(hi, v);
        }
    const double middle = lo <= hi ? 0.5 * lo + 0.5 * hi : 0.0;
    sc.about = sc.ue;
    for (std::size_t i = 0; i < k.ns; ++i)
        if (k.sid[i] >= 0) sc.about.data[static_cast<std::size_t>(k.sid[i])] -= middle;
    std::swap(sc.ue, sc.about);
    elem_system(cell, ElemRows::interior, sc.mats, sc.vecs, in.consts, force, moment, sc.kernel);
    const int shifted = solve_interior(cell, index, in.consts, sc);
    std::swap(sc.ue, sc.about);
    scale_back(sc, shifted);
    for (std::size_t i = 0; i < k.ns; ++i)
        if (k.sid[i] < 0) sc.ui.data[static_cast<std::size_t>(~k.sid[i])] += middle;
    if (all_finite(sc.ui.data)) return shifted;
    std::swap(sc.vecs.fi, sc.first_fi);
    std::swap(sc.row_exp, sc.first_row_exp);
    scale_back(sc, b);
    return b;
}

}  // namespace

double dof_value(std::span<const double> x, std::span<const double> bvals, std::int32_t d) {
    if (d >= 0) return x[checked(x.size(), static_cast<std::size_t>(d))];
    // −d as an unsigned index, also for the most negative id.
    return bvals[checked(bvals.size(), std::size_t{0} - static_cast<std::size_t>(std::int64_t{d}))];
}

std::string dof_value_refusal(const std::string& owner, std::int32_t d, double value) {
    return owner + " would store " + f64_text(value) + ", the " + (d >= 0 ? "solution's value" : "prescribed value") +
           " of dof " + std::to_string(d) + ", which is not finite; stored values must be finite, as solve and "
           "embed_bcond leave the solution and the prescribed values!";
}

void check_cell_values(const Elem& cell, std::size_t index, std::span<const double> x, std::span<const double> bvals) {
    // A run's ids address consecutive entries of x or bvals (DofRun::slot).
    for (const DofRun& r : cell.runs) {
        if (r.count <= 0) continue;
        const std::span<const double> list = r.start >= 0 ? x : bvals;
        const std::size_t first = r.slot(0);
        if (std::size_t{r.slot(r.count - 1)} >= list.size() || first >= list.size())
            for (std::int32_t i = 0; i < r.count; ++i) dof_value(x, bvals, run_id(r, i));  // the first index error
        const std::span<const double> vals = list.subspan(first, static_cast<std::size_t>(r.count));
        check_stored(vals, [&](std::size_t i) {
            return dof_value_refusal(cell_owner(cell, index), run_id(r, static_cast<std::int32_t>(i)), vals[i]);
        });
    }
}

void elem_set_vals(Elem& cell, std::size_t index, const RecoverInput& in, GroupMap& force,
                   GroupMap& moment, RecoverScratch& sc) {
    if (cell.tag >= 36) fatal("undefined element power!");
    const std::int32_t p = cell.power();
    const std::int64_t q = cell.family() == ElemFamily::Tri ? p : std::int64_t{cell.q};
    if (q < 2 || q > 10) fatal("undefined element power!");
    const LocalDofs dofs = local_dofs(p, static_cast<std::int32_t>(q));
    const auto ne = static_cast<std::size_t>(dofs.ne);
    const auto ni = static_cast<std::size_t>(dofs.ni);

    // Gather ue: the k-th id of the runs is local id k.
    if (cell.run_len() != dofs.ne) cell_dofs_mismatch();
    sc.ue.resize(ne, 1);
    std::size_t k = 0;
    for_each_id(cell.runs, [&](std::int32_t d) { sc.ue.data[k++] = dof_value(in.x, in.bvals, d); });
    check_stored(sc.ue.data, [&](std::size_t i) {
        return dof_value_refusal(cell_owner(cell, index), nth_id(cell.runs, i), sc.ue.data[i]);
    });

    if (ni > 0) {
        // Only C, D and fi; then ui' := (L'·L'ᵀ)⁻¹·(fi' − C'·ue') at unit scale, ui = ui'·2^b.
        elem_system(cell, ElemRows::interior, sc.mats, sc.vecs, in.consts, force, moment, sc.kernel);
        check_cell_loads(cell, index, sc.vecs.fi, sc.kernel);
        int b = solve_interior(cell, index, in.consts, sc);
        scale_back(sc, b);
        if (!all_finite(sc.ui.data)) b = recover_about_middle(cell, index, in, force, moment, sc, b);
        check_stored(sc.ui.data, [&](std::size_t) { return interior_refusal(cell, index, sc, b, in.consts); });
    }

    // The cell's old values are replaced only now, in place (their storage serves the next
    // recovery); the room is made first, so nothing can fail once the first value is written.
    cell.ext_vals.data.reserve(ne);
    cell.int_vals.data.reserve(ni);
    cell.ext_vals.resize(ne, 1);
    std::copy(sc.ue.data.begin(), sc.ue.data.end(), cell.ext_vals.data.begin());
    cell.int_vals.resize(ni, 1);
    if (ni > 0) std::copy(sc.ui.data.begin(), sc.ui.data.end(), cell.int_vals.data.begin());
}

void set_cell_vals(std::span<Elem> cells, std::size_t first, const RecoverInput& in,
                   const GroupMap& force, const GroupMap& moment) {
    // Own copies: the kernel evaluates the fields, which writes their arenas.
    GroupMap f = force;
    GroupMap m = moment;
    RecoverScratch scratch;
    with_fast_isa([&] {
        for (std::size_t k = 0; k < cells.size(); ++k) elem_set_vals(cells[k], first + k, in, f, m, scratch);
    });
}

}  // namespace kv
