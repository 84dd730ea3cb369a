// The assembly loop: checks of every cell, then the chunks of cells on the pool, each with its own
// copies of the load maps and its own element blocks, and the scatter under the row locks.
#include "api/assemble.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "elems/cellcheck.hpp"
#include "elems/kernel.hpp"
#include "elems/quad.hpp"
#include "elems/tri.hpp"
#include "lacc/check.hpp"
#include "lacc/pool.hpp"
#include "lacc/range.hpp"

namespace kv {

namespace {

// Free dof g in the user's terms: its vertex or edge and the cells whose runs hold it (the first
// four, in list order).
std::string dof_text(const Nexus& nx, std::int32_t g) {
    auto holds = [g](const DofRun& r) { return r.start >= 0 && g >= r.start && g - r.start < r.count; };
    std::string text = "dof ";
    text += std::to_string(g);
    for (std::size_t v = 0; v < nx.vertices.size(); ++v)
        if (holds(nx.vertices[v].dofs)) text += " (the value of vertex " + std::to_string(v);
    for (const auto& [key, e] : nx.edges) {
        if (!holds(e.scalar_dofs) && !holds(e.tangent_dofs)) continue;
        text += holds(e.scalar_dofs) ? " (a value of u on edge (" : " (a value of the flux along edge (";
        text += std::to_string(key.first);
        text += ", ";
        text += std::to_string(key.second);
        text += ")";
    }
    std::vector<std::size_t> cells;
    std::size_t more = 0;
    for (std::size_t c = 0; c < nx.cells.size(); ++c) {
        bool in = false;
        for (const DofRun& r : nx.cells[c].runs) in = in || holds(r);
        if (!in) continue;
        if (cells.size() < 4) cells.push_back(c);
        else ++more;
    }
    text += cells.size() == 1 ? "; cell " : "; cells ";
    for (std::size_t k = 0; k < cells.size(); ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(cells[k]);
    }
    if (more > 0) text += " and " + std::to_string(more) + " more";
    text += cells.size() == 1 ? " holds it)" : " meet there)";
    return text;
}

// The field lookups and reads of the kernel, checked in the order the kernel meets them: both
// groups, then the evaluation of the force field and of the moment field (seeding needs the two
// variable nodes), and only then the output nodes the loads read (the force's first, the
// moment's first two).
const FieldExpr& checked_field(const GroupMap& map, std::int32_t group) {
    auto it = map.find(group);
    if (it == map.end()) fatal("undefined group!");
    return it->second;
}

void check_field_seeds(const FieldExpr& f, std::size_t points) {
    const std::size_t count = f.arena.size();
    if (count >= 2) return;
    // Seeding node 0 reshapes the arena when its shape differs from one row of `points` values,
    // and then only seeding node 1 can fail; otherwise node 0 is checked first.
    const bool same_shape = f.arena.rows == 1 && f.arena.cols == points;
    index_error(count, same_shape && count == 0 ? 0 : 1);
}

void check_field_outputs(const FieldExpr& f, std::size_t outputs) {
    const std::size_t count = f.arena.size();
    for (std::size_t k = 0; k < outputs; ++k) checked(count, f.nodes[checked(f.nodes.size(), k)]);
}

void check_cell(const Nexus& nx, const Elem& cell, std::size_t index) {
    if (cell.tag >= 36) fatal("undefined element power!");
    const std::int32_t p = cell.power();
    const std::int64_t q = cell.family() == ElemFamily::Tri ? p : std::int64_t{cell.q};
    if (q < 2 || q > 10) fatal("undefined element power!");
    check_cell_map(cell.coords, index);
    const std::size_t points = quad_points(p);
    const FieldExpr& force = checked_field(nx.force, cell.force_group);
    const FieldExpr& moment = checked_field(nx.moment, cell.moment_group);
    check_field_seeds(force, points);
    check_field_seeds(moment, points);
    check_field_outputs(force, 1);
    check_field_outputs(moment, std::min<std::size_t>(moment.nodes.size(), 2));
    nx.check_cell_dofs(index);
    nx.system.mat.check_cell(cell.runs, nx.bvals.size());
    check_cell_range(cell, index, nx.consts);
}

// Lowers `first` to i when i is below it, whichever thread gets there first.
void lower_to(std::atomic<std::size_t>& first, std::size_t i) {
    std::size_t seen = first.load(std::memory_order_relaxed);
    while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
}

// The chunk body: its own map copies and element blocks, the cells in order. A cell whose loads
// are not finite, whose interior block fails its factorisation or whose own solution lies beyond
// the double range ends the call; what the cells before it added stays. `below` ends as the
// lowest cell whose loads came back below the normal range (check_load_floor); `added` tells
// whether a cell wrote into a row of the system.
void assemble_cells(Nexus& nx, std::span<const double> held, std::size_t lo, std::size_t hi,
                    std::atomic<bool>& rows_finite, std::atomic<std::size_t>& below, std::atomic<bool>& added) {
    GroupMap force = nx.force;
    GroupMap moment = nx.moment;
    ElemMatrices mats;
    ElemVectors vecs;
    KernelScratch scratch;
    for (std::size_t i = lo; i < hi; ++i) {
        const Elem& cell = nx.cells[i];
        elem_system(cell, ElemRows::all, mats, vecs, nx.consts, force, moment, scratch);
        check_cell_loads(cell, i, vecs.fe, scratch);
        check_cell_loads(cell, i, vecs.fi, scratch);
        if (scratch.loads_below) lower_to(below, i);
        // Condensation runs on the loads divided by 2^shift (condensation_shift), exactly, and the
        // condensed loads come back by 2^shift; beyond the range on a free row, they make that
        // row's right-hand side not finite (check_assembled_rows).
        const double top = std::fmax(largest_magnitude(vecs.fe.data), largest_magnitude(vecs.fi.data));
        const int shift = vecs.fi.data.empty() ? 0 : condensation_shift(top);
        scale_by(vecs.fe.data, -shift);
        scale_by(vecs.fi.data, -shift);
        if (const auto fault = condense(mats, vecs)) interior_block_error(cell, i, *fault, nx.consts);
        check_cell_solution(cell, i, mats, vecs, nx.consts, scratch, shift);
        scale_by(vecs.fe.data, shift);
        if (!scatter_cell(nx.system, held, cell.runs, mats.a, vecs.fe)) rows_finite.store(false, std::memory_order_relaxed);
        const auto free = [](const DofRun& r) { return r.start >= 0 && r.count > 0; };
        if (!added.load(std::memory_order_relaxed) && std::ranges::any_of(cell.runs, free))
            added.store(true, std::memory_order_relaxed);
    }
}

// Row g of the cell's local row r; the caller holds no other lock. Nothing in here can fail, and
// the lock is released on leaving the scope whatever happens. Returns whether every value it
// wrote is finite: a sum that leaves the range stays out of it, so the row's final values are
// finite unless one of its writes was not.
bool scatter_row(SparseSystem& sys, std::span<const double> bvals, std::span<const DofRun> runs,
                 std::size_t g, const double* arow, double load) {
    SprMat& mat = sys.mat;
    const RowLock lock(mat, g);
    double& b = sys.rhs[g];
    b = b + load;
    bool finite = true;
    std::size_t c = 0;
    for (const DofRun& run : runs) {
        const auto w = static_cast<std::size_t>(std::max(run.count, 0));
        if (run.start < 0) {
            // Column c + t holds dof V − t, whose value stands at bvals[−V + t].
            const std::size_t base = run.slot(0);
            double s = 0.0;
            for (std::size_t t = 0; t < w; ++t) s = s + arow[c + t] * bvals[base + t];
            b = b - s;
        } else if (w > 0) {
            const auto first = static_cast<std::uint32_t>(run.start);
            const RowRun& rr = mat.runs[mat.find_run(g, first)];
            double* v = mat.vals.data() + rr.off + (first - rr.col);
            for (std::size_t t = 0; t < w; ++t) {
                v[t] = v[t] + arow[c + t];
                finite &= std::isfinite(v[t]);
            }
        }
        c += w;
    }
    return finite && std::isfinite(b);
}

}  // namespace

bool scatter_cell(SparseSystem& sys, std::span<const double> bvals, std::span<const DofRun> runs,
                  const Dym& a, const Dym& fe) {
    bool finite = true;
    std::size_t r = 0;
    for_each_id(runs, [&](std::int32_t g) {
        if (g >= 0)
            finite = scatter_row(sys, bvals, runs, static_cast<std::size_t>(g), a.row(r), fe.data[r * fe.cols]) && finite;
        ++r;
    });
    return finite;
}

void check_assembly(const Nexus& nx, const Nexus::HeldAbout& held) {
    nx.check_consts();
    // The system must have been laid out for the current numbering: one row per free dof.
    const SprMat& mat = nx.system.mat;
    const std::size_t n = static_cast<std::size_t>(std::max(nx.ndofs, 0));
    if (mat.nrows != n || mat.ncols != n || nx.system.rhs.size() != n ||
        (n > 0 && mat.row_start.size() != n + 1))
        fatal("system does not match the dof numbering!");
    // Rows a refused assemble left, some cells added and others not or sums beyond the range, and
    // the rows of this one solve no system together.
    if (nx.holds_refused)
        fatal(std::string("the system holds what a refused assemble left (the rows of the cells it added before it "
                          "was refused") +
              (all_finite(mat.vals) && all_finite(nx.system.rhs) ? "" : ", values beyond the double range among them") +
              "), and this assemble would add to it: set_solver before assemble starts the system anew!");
    // Rows formed about one value and rows formed about another solve no system together.
    if (nx.formed_about && nx.formed_about->middle != held.middle) {
        const auto about = [](const Nexus::HeldAbout& h) {
            if (h.middle != 0.0) return "the middle of the held values of u, " + f64_text(h.middle);
            return std::string("the held values themselves (") +
                   (h.largest >= kHeldMiddleFrom ? "their middle is 0" : "all below 2^1023") + ")";
        };
        fatal("the system holds rows formed about " + about(*nx.formed_about) + ", and this assemble would add rows "
              "formed about " + about(held) + " (held values of u from 2^1023 on are solved about their middle): "
              "two systems formed about different values cannot be added; set_solver before assemble starts the "
              "system anew!");
    }
    with_range_messages(nx.cells, nx.consts,
                        [&] { par_for(nx.cells.size(), [&](std::size_t i) { check_cell(nx, nx.cells[i], i); }); });
}

void check_assembled_rows(const Nexus& nx) {
    const SparseSystem& sys = nx.system;
    const SprMat& mat = sys.mat;
    const std::size_t n = sys.rhs.size();
    // Row g's values run from the offset of its first run to that of the next row's first run.
    auto values_finite = [&](std::size_t g) {
        const auto lo = static_cast<std::size_t>(std::abs(mat.row_start[g]));
        const auto hi = static_cast<std::size_t>(std::abs(mat.row_start[g + 1]));
        return all_finite(std::span<const double>(mat.vals).subspan(mat.runs[lo].off, mat.runs[hi].off - mat.runs[lo].off));
    };
    // The lowest failing row, whichever thread finds it: the message is the same in every run.
    std::atomic<std::size_t> first{n};
    par_for(n, [&](std::size_t g) {
        if (std::isfinite(sys.rhs[g]) && values_finite(g)) return;
        lower_to(first, g);
    });
    const std::size_t g = first.load();
    if (g == n) return;
    const bool matrix = !values_finite(g);
    fatal("the assembled row of " + dof_text(nx, static_cast<std::int32_t>(g)) + " is not finite: " +
          (matrix ? "the element systems of the cells that meet there, each finite, add up beyond the largest double; "
                    "smaller constants help!"
                  : "its right-hand side, the loads of the cells that meet there less their rows times the prescribed "
                    "values, adds up beyond the largest double; smaller loads or prescribed values help!"));
}

void check_load_floor(const Nexus& nx, std::size_t cell, std::span<const double> held_vals) {
    const std::vector<double>& rhs = nx.system.rhs;
    if (rhs.empty()) return;
    const double top = largest_magnitude(rhs);
    if (top >= std::numeric_limits<double>::min()) return;
    // The largest diagonal entry, as 1 over the smallest inverse.
    std::vector<double> inverse(rhs.size());
    nx.system.mat.inv_diag(inverse);
    double smallest = INFINITY;
    for (double v : inverse) smallest = std::fmin(smallest, v);
    const double diagonal = 1.0 / smallest;
    if (diagonal >= 0.5) return;
    if (cell < nx.cells.size())
        loads_below_range_error(nx.cells[cell], cell, nx.consts, nx.force, nx.moment, top, diagonal);
    // No load came back below the range: what b holds are the prescribed values times the rows.
    double held = 0.0;
    for (const Elem& c : nx.cells)
        for (const DofRun& r : c.runs)
            for (std::int32_t i = 0; r.start < 0 && i < r.count; ++i)
                held = std::fmax(held, std::fabs(held_vals[r.slot(i)]));
    if (held == 0.0) return;
    fatal("the right-hand side of the system, up to " + f64_text(top, 3) +
          ", lies below the smallest normal double (2.2e-308), which gives the solution, about b over a diagonal of "
          "at most " + f64_text(diagonal, 3) +
          ", fewer digits than it could hold: the prescribed values, up to " + f64_text(held, 3) +
          ", times the rows of the matrix are too small for double precision against constants as small as " +
          consts_text(nx.consts) +
          "; constants and loads multiplied together by one factor keep the solution, so larger constants, with the "
          "loads scaled to match, help!");
}

Nexus::HeldAbout held_about(const Nexus& nx) {
    const double largest = nx.largest_held_u();
    if (!(largest >= kHeldMiddleFrom)) return {0.0, largest};
    double lo = INFINITY, hi = -INFINITY;
    nx.for_each_u_run([&](const DofRun& r) {
        for (std::int32_t i = 0; r.constrained() && i < r.count; ++i) {
            lo = std::fmin(lo, nx.bvals[r.slot(i)]);
            hi = std::fmax(hi, nx.bvals[r.slot(i)]);
        }
    });
    return {0.5 * lo + 0.5 * hi, largest};
}

std::span<const double> about_held_middle(Nexus& nx, double middle, std::vector<double>& shifted) {
    std::vector<double> about;
    if (middle != 0.0) {
        about.assign(nx.system.x.size(), 0.0);
        shifted = nx.bvals;
        nx.for_each_u_run([&](const DofRun& r) {
            for (std::int32_t i = 0; r.numbered() && i < r.count; ++i) {
                if (r.constrained()) shifted[r.slot(i)] -= middle;
                else if (r.slot(i) < about.size()) about[r.slot(i)] = middle;
            }
        });
    }
    nx.system.about = std::move(about);
    return middle != 0.0 ? std::span<const double>(shifted) : std::span<const double>(nx.bvals);
}

Wide plain_rhs_norm(const Nexus& nx) {
    const SparseSystem& sys = nx.system;
    // b + A about at 2^-k: every product of A about there lies below 2^902, a row sum (of fewer
    // than 2^60 terms) below 2^962, and b below 2^960, so that nothing overflows.
    const double a_top = max_abs(sys.mat.vals), about_top = max_abs(sys.about);
    const int k = a_top > 0.0 && about_top > 0.0 ? std::max(64, binade(a_top) + binade(about_top) - 900) : 64;
    std::vector<double> about(sys.about), v(sys.rhs.size(), 0.0);  // about holds a value per row
    scale_by(about, -k);
    sys.mat.mul_vec(about, v);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] += std::ldexp(sys.rhs[i], -k);
    const double top = max_abs(v);
    if (!(top > 0.0) || !std::isfinite(top)) return Wide::of(top, k);
    const int t = binade(top);
    return Wide::of(std::sqrt(squares_at(v, t)), t + k);
}

void assemble(Nexus& nx) {
    const Nexus::HeldAbout about = held_about(nx);
    check_assembly(nx, about);
    nx.formed_about = about;
    std::vector<double> shifted;
    const std::span<const double> held = about_held_middle(nx, about.middle, shifted);
    const std::size_t n = nx.cells.size();
    std::atomic<bool> rows_finite{true}, added{false};
    std::atomic<std::size_t> below{n};
    try {
        par_chunks(n, chunk_size(n), [&](std::size_t lo, std::size_t hi) {
            assemble_cells(nx, held, lo, hi, rows_finite, below, added);
        });
        if (!rows_finite.load()) check_assembled_rows(nx);
        check_load_floor(nx, below.load(), held);
    } catch (...) {
        // What the cells added stays in the system; the next assemble is refused until set_solver.
        nx.holds_refused = added.load();
        throw;
    }
}

}  // namespace kv
