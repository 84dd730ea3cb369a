// Methods of the Python class Nexus: each converts its arguments completely, then calls the
// model (api/nexus.hpp). Set-up requests take the model exclusively, reports take it shared.
#include "api/pynexus.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "api/assemble.hpp"
#include "api/eqn.hpp"
#include "api/nexus.hpp"
#include "api/pyarena.hpp"
#include "api/pyplot.hpp"
#include "api/pyreport.hpp"

namespace kv::py {

namespace {

using Pair = std::array<std::int32_t, 2>;

std::string format_double(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

Nexus make_nexus(std::vector<std::array<double, 2>> pts, Dict<Pair, std::tuple<std::int32_t, Set<std::int32_t>>> edges,
                 std::vector<std::tuple<std::array<std::int32_t, 3>, Pair>> cells) {
    std::vector<EdgeInput> edge_list;
    edge_list.reserve(edges.items.size());
    for (const auto& [key, value] : edges.items)
        edge_list.push_back(EdgeInput{EdgeKey{key[0], key[1]}, std::get<0>(value)});
    std::vector<CellInput> cell_list;
    cell_list.reserve(cells.size());
    for (const auto& [verts, powers] : cells) cell_list.push_back(CellInput{verts, powers[0], powers[1]});
    return Nexus::build(pts, edge_list, cell_list);
}

std::vector<EdgeKey> edge_keys_of(const std::vector<Pair>& pairs) {
    std::vector<EdgeKey> keys;
    keys.reserve(pairs.size());
    for (const Pair& p : pairs) keys.emplace_back(p[0], p[1]);
    return keys;
}

void set_boundary(Nexus& nx, Set<std::int32_t> vers, Set<Pair> edges) {
    nx.set_boundary(vers.items, edge_keys_of(edges.items));
}

std::vector<std::int32_t> tot_dofs(const Nexus& nx) {
    const auto t = nx.tot_dofs();
    return {t[0], t[1]};
}

void set_consts(Nexus& nx, std::array<double, 3> consts) { nx.set_consts(consts); }

FieldExpr field_of(Arena arena, std::uint64_t k, std::vector<std::uint64_t> nodes) {
    return FieldExpr{std::move(arena), 1, k, std::move(nodes)};
}

HashSet<std::uint64_t> id_set(const Set<std::uint64_t>& cells) {
    return HashSet<std::uint64_t>(cells.items.begin(), cells.items.end());
}

void set_force(Nexus& nx, std::int32_t group, Set<std::uint64_t> cells, Arena arena, std::vector<std::uint64_t> nodes) {
    nx.set_force(group, id_set(cells), field_of(std::move(arena), 1, std::move(nodes)));
}

void set_moment(Nexus& nx, std::int32_t group, Set<std::uint64_t> cells, Arena arena, std::vector<std::uint64_t> nodes) {
    nx.set_moment(group, id_set(cells), field_of(std::move(arena), 2, std::move(nodes)));
}

void embed_bcond(Nexus& nx, std::vector<std::int32_t> vers, std::vector<Pair> edges, Arena arena,
                 std::vector<std::uint64_t> nodes) {
    nx.embed_bcond(vers, edge_keys_of(edges), field_of(std::move(arena), 1, std::move(nodes)));
}

void set_dofs(Nexus& nx) { nx.set_dofs(); }

void set_solver(Nexus& nx) { nx.set_solver(); }

// Returns None whatever happens; a solve that ends above a non-zero tolerance warns (a negative
// tol acts as |tol|, NaN as 0). The solve answers pending signals (Ctrl-C) at each true-residual
// computation: the calling thread holds the interpreter lock, so the handlers run here, and an
// exception they raise ends the solve with its best iterate in x and propagates.
void solve(Nexus& nx, double tol, std::string solver) {
    const SolveReport r = solve_system(nx.system, tol, solver, [] { check_status(PyErr_CheckSignals()); });
    const double abs_tol = std::fabs(tol);
    if (abs_tol > 0 && !r.converged)
        warn(PyExc_RuntimeWarning, "solver \"" + solver + "\" stopped after " + std::to_string(r.iterations) +
                                       " iterations with residual norm " + format_double(r.residual) +
                                       ", not below the tolerance " + format_double(abs_tol));
}

void set_vals(Nexus& nx) { nx.set_vals(); }

PyMethodDef nexus_methods[] = {
    method<"set_boundary", &set_boundary, "vers", "edges">(),
    method<"set_dofs", &set_dofs>(),
    method<"tot_dofs", &tot_dofs>(),
    method<"set_solver", &set_solver>(),
    method<"solve", &solve, "tol", "solver">(),
    method<"embed_bcond", &embed_bcond, "vers", "edges", "arena", "nodes">(),
    method<"set_consts", &set_consts, "consts">(),
    method<"set_force", &set_force, "group", "cells", "arena", "nodes">(),
    method<"set_moment", &set_moment, "group", "cells", "arena", "nodes">(),
    shared_method<"assemble", &assemble>(),
    method<"set_vals", &set_vals>(),
    method<"plot_sys", &plot_sys>(),
    method<"plot_curves", &plot_curves, "seg">(),
    method<"plot_disp", &plot_disp, "seg">(),
    method<"plot_flux", &plot_flux, "res">(),
    method<"disp_err", &report_disp_err, "disp", "cells">(),
    method<"flux_err", &report_flux_err, "flux", "cells">(),
    method<"energy", &report_energy>(),
    end_methods(),
};

}  // namespace

ClassDef nexus_class() {
    return define_class<Nexus>("builtins.Nexus", &constructor<&make_nexus, "pts", "edges", "cells">, nexus_methods);
}

}  // namespace kv::py
