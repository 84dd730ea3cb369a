// The per-cell recovery kernel and the chunk body of the cell loop of Nexus::set_vals.
#include "elems/recover.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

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

// The refusal of interior values beyond the double range: ui = ui'·2^b, ui' in sc.vecs.fi.
std::string interior_refusal(const Elem& cell, std::size_t index, const RecoverScratch& sc, int b,
                             const std::array<double, 3>& c) {
    return cell_owner(cell, index) + ": its interior values lie beyond the double range: recovered from its boundary "
           "values, up to " + f64_text(largest_magnitude(sc.ue.data), 3) + ", and its loads under the constants " +
           consts_text(c) + ", they reach about " +
           wide_text(Wide::of(largest_magnitude(sc.vecs.fi.data), b), 3) + " at power " + std::to_string(cell.power()) +
           "; smaller prescribed values or loads, or larger constants, help (the solution scales as the loads over "
           "the constants)!";
}

// The interior values of a cell whose C, D and fi the kernel formed in sc and whose external
// values are sc.ue, solved at unit scale (see the top of recover.hpp) into sc.vecs.fi as ui', and
// the exponent b with ui = ui'·2^b. A pivot of D' that fails raises interior_block_error with the
// figures of D itself.
int solve_interior(const Elem& cell, std::size_t index, const std::array<double, 3>& consts, RecoverScratch& sc) {
    Dym& c = sc.mats.c;
    Dym& d = sc.mats.d;
    Dym& fi = sc.vecs.fi;
    // Every value is finite here (check_cell_system, check_cell_values, check_cell_loads), and
    // D's diagonal lies in the normal range, so `top` is a normal number in set_vals.
    double top = largest_magnitude(c.data);
    for (std::size_t i = 0; i < d.rows; ++i) top = std::max(top, d(i, i));
    const int e = top > 0.0 && std::isfinite(top) ? std::ilogb(top) : 0;  // else only the int must stay in range
    // a even: the factor of 2^−a·D is 2^(−a/2) times that of D (RecoverCell.InteriorValuesScaleWithTheirData
    // holds the bits of the cell's own solve). Scaling C and D is only a cost wherever 2^−b alone
    // keeps fi' − C·ue' and the triangular solves inside the range, which is every system tried,
    // up to constants of 1.79e308: it guards the sums of up to ne products whose entries lie within
    // a few binades of the largest double.
    const int a = e - (e & 1);
    const double ue_top = largest_magnitude(sc.ue.data), fi_top = largest_magnitude(fi.data);
    int b = 0;  // ue and fi zero: ui = 0 at any scale
    if (ue_top > 0.0 || fi_top > 0.0)
        b = std::max(ue_top > 0.0 ? std::ilogb(ue_top) : INT_MIN, fi_top > 0.0 ? std::ilogb(fi_top) - a : INT_MIN);
    sc.us.resize(sc.ue.rows, 1);
    std::copy(sc.ue.data.begin(), sc.ue.data.end(), sc.us.data.begin());
    scale_by(sc.us.data, -b);
    scale_by(c.data, -a);
    scale_by(d.data, -a);
    scale_by(fi.data, -(a + b));
    fi.sub_mul(c, sc.us);  // fi' − C'·ue'
    if (auto fault = d.cholesky_checked()) {
        fault->radicand = times_pow2(fault->radicand, a);
        fault->diagonal = times_pow2(fault->diagonal, a);
        interior_block_error(cell, index, *fault, consts);
    }
    d.cholesky_solve(fi);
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
        const int b = solve_interior(cell, index, in.consts, sc);
        sc.ui.resize(ni, 1);
        std::copy(sc.vecs.fi.data.begin(), sc.vecs.fi.data.end(), sc.ui.data.begin());
        scale_by(sc.ui.data, b);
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
