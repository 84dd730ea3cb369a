// Methods of the Python class Nexus: each converts its arguments completely, then calls the
// model (api/nexus.hpp). Set-up requests take the model exclusively, reports take it shared.
#include "api/pynexus.hpp"

#include <cmath>
#include <string>

#include "api/assemble.hpp"
#include "api/eqn.hpp"
#include "api/nexus.hpp"
#include "api/pyarena.hpp"
#include "api/pyplot.hpp"
#include "api/pyreport.hpp"
#include "lacc/check.hpp"

namespace kv::py {

namespace {

using Pair = std::array<std::int32_t, 2>;

// Builds the model from the constructor's three arguments once all three are fully converted: pts
// as (x, y) pairs, edges as a dict from (a, b) to (power, set), and cells as ((v0, v1, v2), (p,
// q)). A malformed argument raises its TypeError or ValueError during conversion, before
// Nexus::build runs. The edge and cell lists keep the order of their inputs: the dict's iteration
// order for edges and the sequence order for cells.
Nexus make_nexus(std::vector<std::array<double, 2>> pts, Dict<Pair, std::tuple<std::int32_t, Set<std::int32_t>>> edges,
                 std::vector<std::tuple<std::array<std::int32_t, 3>, Pair>> cells) {
    // Reserved to the dict's item count, which is exact because Dict holds a list of the converted
    // items.
    std::vector<EdgeInput> edge_list;
    edge_list.reserve(edges.items.size());
    // Only the power from each value tuple is passed on; the Set<int32_t> in the tuple is
    // converted, so it must be a set, but it is then dropped. For example, {(0, 1): (3, set())}
    // becomes EdgeInput{EdgeKey{0, 1}, 3}.
    for (const auto& [key, value] : edges.items)
        edge_list.push_back(EdgeInput{EdgeKey{key[0], key[1]}, std::get<0>(value)});
    std::vector<CellInput> cell_list;
    cell_list.reserve(cells.size());
    // powers[0] is p and powers[1] is q, so ((0, 1, 2), (4, 4)) becomes CellInput{{0, 1, 2}, 4,
    // 4}.
    for (const auto& [verts, powers] : cells) cell_list.push_back(CellInput{verts, powers[0], powers[1]});
    return Nexus::build(pts, edge_list, cell_list);
}

// Turns each (a, b) pair into an EdgeKey in input order. It neither sorts nor removes duplicates,
// so (1, 0) stays (1, 0) and a repeated pair appears twice.
std::vector<EdgeKey> edge_keys_of(const std::vector<Pair>& pairs) {
    std::vector<EdgeKey> keys;
    keys.reserve(pairs.size());
    for (const Pair& p : pairs) keys.emplace_back(p[0], p[1]);
    return keys;
}

// Both arguments must be real sets (a frozenset or list raises TypeError 'PySet'). Their items
// reach the model in the sets' iteration order.
void set_boundary(Nexus& nx, Set<std::int32_t> vers, Set<Pair> edges) {
    nx.set_boundary(vers.items, edge_keys_of(edges.items));
}

// Copies the two totals into a vector so the result reaches Python as the list [total, nbc] rather
// than as a tuple.
std::vector<std::int32_t> tot_dofs(const Nexus& nx) {
    const auto t = nx.tot_dofs();
    return {t[0], t[1]};
}

// The argument must be a sequence of exactly three floats. (1, 2) raises ValueError "Expected a
// sequence of length 3, but got a sequence of length 2." before the model is touched.
void set_consts(Nexus& nx, std::array<double, 3> consts) { nx.set_consts(consts); }

// Wraps an arena and its chosen output nodes into the field expression the model reads. The
// callers pass k = 1 for the scalar fields of set_force and embed_bcond and k = 2 for the vector
// load of set_moment. The constant 1 is passed as given.
FieldExpr field_of(Arena arena, std::uint64_t k, std::vector<std::uint64_t> nodes) {
    return FieldExpr{std::move(arena), 1, k, std::move(nodes)};
}

// Copies the set's converted ids into the hash set the model looks cells up by. Because a Python
// set has no duplicates, the sizes match.
HashSet<std::uint64_t> id_set(const Set<std::uint64_t>& cells) {
    return HashSet<std::uint64_t>(cells.items.begin(), cells.items.end());
}

// The arena and the nodes are moved into the field, so each call builds its own FieldExpr. Group
// and cell ids are converted through __index__, so a float group raises TypeError.
void set_force(Nexus& nx, std::int32_t group, Set<std::uint64_t> cells, Arena arena, std::vector<std::uint64_t> nodes) {
    nx.set_force(group, id_set(cells), field_of(std::move(arena), 1, std::move(nodes)));
}

// Same path as set_force, except that the field is built with k = 2 and goes to the moment slot of
// the group.
void set_moment(Nexus& nx, std::int32_t group, Set<std::uint64_t> cells, Arena arena, std::vector<std::uint64_t> nodes) {
    nx.set_moment(group, id_set(cells), field_of(std::move(arena), 2, std::move(nodes)));
}

// Unlike set_boundary, vers and edges here are any sequences (lists, tuples) and not sets, and
// their order and duplicates are kept.
void embed_bcond(Nexus& nx, std::vector<std::int32_t> vers, std::vector<Pair> edges, Arena arena,
                 std::vector<std::uint64_t> nodes) {
    nx.embed_bcond(vers, edge_keys_of(edges), field_of(std::move(arena), 1, std::move(nodes)));
}

// Plain forwarders such as this one and set_solver give the method template a free function that
// takes Nexus&.
void set_dofs(Nexus& nx) { nx.set_dofs(); }

void set_solver(Nexus& nx) { nx.set_solver(); }

// Returns None whatever happens. A call that ends with its residual not below tol warns, with
// the norm of b (to choose a relative tol by), unless tol is 0 or NaN (which only a zero residual
// meets) and the x it hands back lies at its rounding floor (SolveReport::at_floor, whatever
// ended the call; never where x lies beyond or below the double range). A negative tol acts as
// |tol|, NaN as 0. The warning adds at most one of: the solution lies beyond the double range (x
// is the last iterate inside it), the solution lies below it, the iterates of a call from x = 0
// do, or the call left x exactly as it was (it found no better iterate). The solve polls for
// pending signals (Ctrl-C) every few milliseconds of work: the calling thread holds the
// interpreter lock, so the handlers run here (on the main thread), and an exception they raise
// ends the solve and propagates.
void solve(Nexus& nx, double tol, std::string solver) {
    // The callback is polled during the iteration. A nonzero PyErr_CheckSignals, such as
    // KeyboardInterrupt from Ctrl-C, becomes ErrorSet through check_status, which ends
    // solve_system and propagates out of solve before any warning is built.
    const SolveReport r = solve_system(nx.system, tol, solver, [] { check_status(PyErr_CheckSignals()); });
    // The tolerance the check and the message use: NaN becomes 0 and a negative value becomes its
    // magnitude. For example, tol = -1e-8 gives 1e-8, and tol = NaN gives 0.
    const double abs_tol = std::isnan(tol) ? 0.0 : std::fabs(tol);
    // Silent return when the solver converged, or when the tolerance is 0 and x lies at its
    // rounding floor. With tol = 1e-12 and a report that is at_floor but not converged, the call
    // still warns.
    if (r.converged || (abs_tol == 0.0 && r.at_floor)) return;
    // The |b| quoted is the report's own norm unless the system was formed about a middle (about
    // is non-empty). In that case it is recomputed for the plain system, so the user sees the
    // right-hand side they set up.
    std::string text = "solver \"" + solver + "\" stopped after " + std::to_string(r.iterations) +
                       " iterations with residual norm " + norm_text(r.residual_wide) + ", not below the tolerance " +
                       f64_text(abs_tol, 6) + " (the right-hand side has norm " +
                       norm_text(nx.system.about.empty() ? r.rhs_wide : plain_rhs_norm(nx)) + ")";
    // The else-if chain adds at most one clause, taken in this order: beyond range, then below
    // range, then iterates below, then unchanged. A report with both beyond_range and unchanged
    // set mentions only the first.
    if (r.beyond_range)
        text += "; the solution lies beyond the double range: x is the last iterate the call found inside it";
    else if (r.below_range)
        text += "; the solution lies below the double range: every value of x rounds to 0; larger loads and prescribed "
                "values, which u scales with, or smaller constants help";
    else if (r.iterates_below)
        text += "; the iterates lie below the double range: every value of x rounds to 0, as at the start, so another "
                "call would repeat this one; larger loads and prescribed values, which u scales with, or smaller "
                "constants help";
    else if (r.unchanged)
        text += "; x is unchanged: the call found no iterate better than its start";
    // warn passes the result of PyErr_WarnEx through check_status. When warnings are turned into
    // errors, the RuntimeWarning is raised as an exception from solve instead of solve returning
    // None.
    warn(PyExc_RuntimeWarning, text);
}

// Forwarder for the model's write-back of solution and prescribed values.
void set_vals(Nexus& nx) { nx.set_vals(); }

// The Python method table: each entry names the method, the C++ function it binds and that
// function's argument names after the model, followed by its docstring. assemble is the only entry
// built with shared_method. end_methods() closes the table and must stay last.
PyMethodDef nexus_methods[] = {
    method<"set_boundary", &set_boundary, "vers", "edges">(
        "Constrain the vertices in the set vers and the edges in the set edges ((a, b) keys): their\n"
        "unknowns take prescribed values (0 until embed_bcond). Call before set_dofs, and constrain\n"
        "an edge's end vertices too; calls add up, and nothing set_dofs numbered can be constrained\n"
        "later. A pair that is not an edge key is skipped; an id past the points raises FatalError\n"
        "\"index out of bounds: ...\" and changes nothing."),
    method<"set_dofs", &set_dofs>(
        "Number the free unknowns of the vertices and edges the cells use, cell by cell. Call after\n"
        "set_boundary and before set_solver; without it assemble and set_vals raise FatalError\n"
        "naming the first cell (\"... has no numbered unknowns ...\"). A second call changes nothing."),
    method<"tot_dofs", &tot_dofs>(
        "Return [total, nbc]. total is the number n of free vertex and edge unknowns plus the\n"
        "interior unknowns of all cells; interiors are condensed per cell, so the system that solve\n"
        "works on has n rows. nbc is -1 minus the number of prescribed unknowns."),
    method<"set_solver", &set_solver>(
        "Lay out the sparse system over the n free unknowns set_dofs numbered, with matrix,\n"
        "right-hand side and solution all zero. Call after set_dofs, and again before assembling\n"
        "anew: assemble adds into the system. A second assemble without it doubles matrix and\n"
        "right-hand side alike: the solution stays the same, but solve's absolute tol then allows\n"
        "half the residual it would allow the single system."),
    method<"solve", &solve, "tol", "solver">(
        "Iterate on the condensed system (n free unknowns) from its current solution with \"cg\", \"cr\" or\n"
        "\"pcg\" (Jacobi-preconditioned); returns None. tol bounds the norm of the residual b - Ax (a\n"
        "negative tol acts as |tol|, NaN as 0), loads of any scale. A call runs at most n iterations and\n"
        "ends early at the rounding floor where it sees that. When it ends with its residual not below\n"
        "tol it issues a RuntimeWarning with the residual and the norm of b (choose tol as a fraction of\n"
        "it), except with tol 0 or NaN where x lies at its rounding floor; the warning says when the\n"
        "solution lies beyond or below the double range, or the iterates of a call from x = 0 below it\n"
        "(a start that meets tol ends the call at once, silent: set_vals then refuses a solution beyond\n"
        "the range). Each call goes on from the last: repeat it with a bound on the calls and an end\n"
        "once the residual the warnings report stops falling (the README's loop, solve_until of\n"
        "examples/solve_loop.py, does so and says how it ended). Ctrl-C ends it within one iteration\n"
        "with KeyboardInterrupt. Another solver name raises FatalError \"undefined solver!\", and so does\n"
        "a system holding values beyond the double range, which only a refused assemble leaves. The\n"
        "README's solver section says more."),
    method<"embed_bcond", &embed_bcond, "vers", "edges", "arena", "nodes">(
        "Prescribe g = output nodes[0] of arena on the listed constrained vertices (a sequence of\n"
        "ids; -k names vertex k as k does) and edges (a sequence of (a, b) keys). A vertex takes g at\n"
        "its point. On an edge of power p, u takes the polynomial of degree p with the end vertices'\n"
        "values whose derivative along the edge is nearest to dg/ds (least squares), and the\n"
        "tangential part of φ, φ·t, the L2 projection of dg/ds onto degree p - 1; the normal part of\n"
        "φ is not prescribed. Only the derivatives of g enter an edge. A manufactured solution (u, φ)\n"
        "embedded from g = u needs φ·t = du/ds on the constrained edges. Call after set_boundary,\n"
        "listing an edge's end vertices in the same or an earlier call; unlisted values stay as they\n"
        "are (0 at first). A pair that is not an edge key raises FatalError \"no entry found for key\".\n"
        "A vertex where g is not finite, an edge where its derivative is not finite or whose values\n"
        "lie beyond the double range raise FatalError naming it. A call that raises changes nothing."),
    method<"set_consts", &set_consts, "consts">(
        "Set the constants (c0, c1, c2) of the form c0(∇u - φ, ∇v - ψ) + (c1 - c0)(φ, ψ)\n"
        "+ c2(curl φ, curl ψ). Any three floats are stored, but the form is positive definite only\n"
        "for c0 > 0, c1 > c0, c2 >= 0, all finite: assemble and set_vals raise FatalError for other\n"
        "values, the default (1, 1, 1) included, whose cell interiors are singular. energy, disp_err\n"
        "and flux_err take any values. Each call reads the values current then."),
    method<"set_force", &set_force, "group", "cells", "arena", "nodes">(
        "Set the scalar load f = output nodes[0] of arena for a load group (default: f = 0).\n"
        "Group 0 is the field of every cell that has no group of its own (cells is then not used);\n"
        "another group applies to the cell ids in the set cells only (ids past the cells are\n"
        "ignored). A later call for the same group replaces its field for all its cells. A cell's\n"
        "force group and moment group are separate: set_force leaves the moment group of the cells\n"
        "it lists as it is (group 0 until a set_moment lists them)."),
    method<"set_moment", &set_moment, "group", "cells", "arena", "nodes">(
        "Set the vector load m = (outputs nodes[0], nodes[1]) of arena for a load group (default:\n"
        "m = 0), with the group rules of set_force: group 0 for every cell without a group of its\n"
        "own, another group for the cell ids in the set cells only, a later call for the same group\n"
        "replacing its field. A missing output counts as 0. set_moment leaves the force group of\n"
        "the cells it lists as it is: the two memberships are separate."),
    shared_method<"assemble", &assemble>(
        "Add every cell's condensed system into the system that set_solver laid out. It adds: a\n"
        "second call without set_solver doubles the system. The constants (c0 > 0, c1 > c0,\n"
        "c2 >= 0, all finite) and every cell (its edges' unknowns, a finite map and inverse map,\n"
        "groups, field nodes, an element system inside the double range) are checked first; a\n"
        "fault raises FatalError before anything is written. A cell whose loads are not finite,\n"
        "whose interior block is not positive definite in double precision or whose own solution\n"
        "lies beyond the double range raises FatalError naming it and the cause,\n"
        "and so does a row where the cells' sums leave the range, or a right-hand side wholly below\n"
        "the normal range that the solution could hold more digits of; what was added before stays,\n"
        "and the next assemble raises FatalError before it adds to that, until set_solver.\n"
        "Where prescribed values of u reach 2**1023, the system is formed about their middle, which\n"
        "set_vals adds back; solve's warnings give |b| of the plain system. A second call adds only\n"
        "rows formed about the same value: held values whose middle differs raise FatalError before\n"
        "anything is written (set_solver first starts the system anew)."),
    method<"set_vals", &set_vals>(
        "Write the solution and the prescribed values onto the vertices, edges and cells, and\n"
        "recover each cell's interior unknowns. plot_curves, plot_disp, plot_flux, disp_err,\n"
        "flux_err and energy read these values: call after every solve. Constants outside c0 > 0,\n"
        "c1 > c0, c2 >= 0 (all finite) and a cell without its edges' unknowns, or whose map,\n"
        "inverse map or element system is not inside the double range, raise FatalError before\n"
        "anything is written; a cell whose interior block is not positive definite in double\n"
        "precision, whose loads are not finite or whose interior values lie beyond the double\n"
        "range raises FatalError as in assemble, the cells before it keeping their new values;\n"
        "so does, before anything is written, a solution value beyond the range about that middle."),
    method<"plot_sys", &plot_sys>(
        "Return [xs, ys, zs]: every edge as a straight segment, 3 entries per edge (its first\n"
        "vertex, its second, NaN); zs is 0.0 but for the NaN separators. Needs only the mesh. Edges\n"
        "come in an order that differs between runs."),
    method<"plot_curves", &plot_curves, "seg">(
        "Return [xs, ys, zs]: every edge as a polyline of u, seg + 2 entries per edge (3 for seg 0):\n"
        "its first vertex, seg - 1 inner points, its second vertex, NaN. Call after set_vals. Edges\n"
        "come in an order that differs between runs."),
    method<"plot_disp", &plot_disp, "seg">(
        "Return ([xs, ys, zs], tris): per cell its 3 vertices, seg - 1 points on each edge and its\n"
        "(seg-1)(seg-2)/2 inner lattice points (seg 0 acts as 1), z = u, and triangles [i, j, k]\n"
        "indexing them; triangles of doubled area at most 1e-10 (absolute, in squared coordinate\n"
        "units) are left out. Call after set_vals. Cells come in an order that differs between runs."),
    method<"plot_flux", &plot_flux, "res">(
        "Return [xs, ys, zs, us, vs, ws]: φ = (us, vs) at the (res-1)(res-2)/2 lattice points\n"
        "strictly inside each cell, so res < 3 gives empty lists; zs and ws are 0.0. Call after\n"
        "set_vals. Cells come in an order that differs between runs. A value beyond the largest\n"
        "double: OverflowError."),
    method<"disp_err", &report_disp_err, "disp", "cells">(
        "Return the L2 norm of u - g over the cell ids in the set cells (set(): every cell), where\n"
        "disp = (arena, nodes) and g is output nodes[0]. Call after set_vals. With more than one\n"
        "thread the last bits may differ between runs. Beyond the largest double: OverflowError."),
    method<"flux_err", &report_flux_err, "flux", "cells">(
        "Return the L2 norm of φ - (g0, g1) over the cell ids in the set cells (set(): every cell),\n"
        "where flux = (arena, nodes) and g0, g1 are outputs nodes[0], nodes[1]. Call after set_vals.\n"
        "With more than one thread the last bits may differ between runs. Beyond the largest\n"
        "double: OverflowError."),
    method<"energy", &report_energy>(
        "Return the energy a(U, U) / 2 of the values set_vals stored, with the current constants.\n"
        "Call after set_vals. With more than one thread the last bits may differ between runs.\n"
        "Beyond the largest double: OverflowError."),
    end_methods(),
};

// The opening "Nexus(pts, edges, cells)\n--\n\n" is the CPython form from which a class's text
// signature is read, so help() and inspect show the constructor's parameters. It must stay the
// first line of the string.
constexpr const char* nexus_doc =
    "Nexus(pts, edges, cells)\n--\n\n"
    "A triangle mesh carrying the scalar field u (\"disp\") and the vector field φ (\"flux\").\n"
    "pts: (x, y) pairs; a vertex id is its position. edges: {(a, b): (power, set())} keyed a < b,\n"
    "power 2 to 10; the set is required but not used. cells: ((v0, v1, v2), (p, q)); p = q, with\n"
    "v0 < v1 < v2, is a plain cell of power p; q < p is a transition cell whose edge v0-v1 has\n"
    "power q, listed v0 < v1 (q > p loses accuracy: do not use it). An edge (v, v), a transition\n"
    "cell listed v0 > v1, a cell listed twice (the same three vertices in any order) and a cell\n"
    "that reads an edge under the other key than an earlier cell reads it raise FatalError.\n"
    "Call order: set_boundary, set_dofs, set_solver, embed_bcond, set_consts, set_force,\n"
    "set_moment, assemble, solve, set_vals, then plot_*, disp_err, flux_err, energy, tot_dofs.\n"
    "Broken preconditions raise kestrovan.FatalError (a BaseException, not an Exception).\n"
    "Parallel calls run on one pool of threads, the calling one included: KESTROVAN_NUM_THREADS\n"
    "when all digits (0: the logical processors), else OMP_NUM_THREADS, else the logical\n"
    "processors; with more than one, results may differ in their last bits from run to run. The\n"
    "README's docs/threads.md says more (the limit of 4096, what the start needs under ulimit -v).";

}  // namespace

// The argument names given to the constructor must match make_nexus's parameters in order (pts,
// edges, cells), because keyword arguments are bound by them.
ClassDef nexus_class() {
    return define_class<Nexus>("builtins.Nexus", nexus_doc, &constructor<&make_nexus, "pts", "edges", "cells">,
                               nexus_methods);
}

}  // namespace kv::py
