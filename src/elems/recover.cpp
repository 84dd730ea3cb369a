// The per-cell recovery kernel and the chunk body of the cell loop of Nexus::set_vals.
#include "elems/recover.hpp"

#include <algorithm>

#include "elems/tri.hpp"
#include "lacc/check.hpp"
#include "lacc/isa.hpp"

namespace kv {

namespace {

// A cell's runs must list exactly its external dofs: the solve reads ne gathered values, and the
// stored values are read by local id. Same message as assembly, which checks the same thing.
[[noreturn]] void cell_dofs_mismatch() { fatal("dofs of a cell do not match its element!"); }

}  // namespace

double dof_value(std::span<const double> x, std::span<const double> bvals, std::int32_t d) {
    if (d >= 0) return x[checked(x.size(), static_cast<std::size_t>(d))];
    // −d as an unsigned index, also for the most negative id.
    return bvals[checked(bvals.size(), std::size_t{0} - static_cast<std::size_t>(std::int64_t{d}))];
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

    if (ni > 0) {
        // Only C, D and fi; then fi := fi − C·ue, D := L, fi := (L·Lᵀ)⁻¹·fi.
        elem_system(cell, ElemRows::interior, sc.mats, sc.vecs, in.consts, force, moment, sc.kernel);
        check_cell_loads(cell, index, sc.vecs.fi, sc.kernel);
        sc.vecs.fi.sub_mul(sc.mats.c, sc.ue);
        if (const auto fault = sc.mats.d.cholesky_checked()) interior_block_error(cell, index, *fault, in.consts);
        sc.mats.d.cholesky_solve(sc.vecs.fi);
    }

    // The cell's old values are replaced only now, in place (their storage serves the next
    // recovery); the room is made first, so nothing can fail once the first value is written.
    cell.ext_vals.data.reserve(ne);
    cell.int_vals.data.reserve(ni);
    cell.ext_vals.resize(ne, 1);
    std::copy(sc.ue.data.begin(), sc.ue.data.end(), cell.ext_vals.data.begin());
    cell.int_vals.resize(ni, 1);
    if (ni > 0) std::copy(sc.vecs.fi.data.begin(), sc.vecs.fi.data.end(), cell.int_vals.data.begin());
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
