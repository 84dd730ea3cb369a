// Construction, boundary marking, numbering, load data and prescribed values of the model.
#include "api/nexus.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "elems/cellcheck.hpp"
#include "elems/recover.hpp"
#include "elems/stored.hpp"
#include "elems/tri.hpp"
#include "lacc/check.hpp"
#include "lacc/pool.hpp"

namespace kv {

namespace {

constexpr std::int32_t max_id = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min_id = std::numeric_limits<std::int32_t>::min();

bool valid_power(std::int32_t p) { return p >= 2 && p <= 10; }

// "(a, b)", appended piece by piece: GCC 12 misreports `"(" + std::string` chains (-Wrestrict).
std::string pair_text(std::int64_t a, std::int64_t b) {
    std::string text = "(";
    text += std::to_string(a);
    text += ", ";
    text += std::to_string(b);
    return text + ")";
}

// "(a, b, c)": a cell's vertices as the messages list them.
std::string triple_text(std::int64_t a, std::int64_t b, std::int64_t c) {
    std::string text = pair_text(a, b);
    text.pop_back();
    return text + ", " + std::to_string(c) + ")";
}

// The first cell in list order that has the same three vertex ids as an earlier one (in any
// order, whatever the powers): {later, earlier}, or nullopt. Such a cell would cover the same
// triangle again and add its system a second time.
std::optional<std::pair<std::size_t, std::size_t>> first_repeated_cell(const std::vector<CellInput>& cells) {
    struct Entry {
        std::array<std::int32_t, 3> verts;  // sorted
        std::size_t index;
        auto operator<=>(const Entry&) const = default;
    };
    std::vector<Entry> sorted;
    sorted.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        auto v = cells[i].verts;
        std::sort(v.begin(), v.end());
        sorted.push_back(Entry{v, i});
    }
    std::sort(sorted.begin(), sorted.end());
    std::optional<std::pair<std::size_t, std::size_t>> first;
    // Within a run of equal vertices the indices ascend, so the smallest later index of a pair of
    // neighbours is the first repeat in list order.
    for (std::size_t k = 1; k < sorted.size(); ++k) {
        if (sorted[k].verts != sorted[k - 1].verts) continue;
        if (!first || sorted[k].index < first->first) first = {sorted[k].index, sorted[k - 1].index};
    }
    return first;
}

// The refusal of cell `later`, which reads the edge between two vertices under `key`, where cell
// `earlier` reads them under the other key: the table holds both as two edges. Only a cell with
// equal powers listed out of increasing order reads a key higher vertex first.
[[noreturn]] void edge_read_both_ways(const std::vector<Elem>& cells, std::size_t earlier, const Elem& cell,
                                      std::size_t later, const EdgeKey& key) {
    const auto [a, b] = key;
    const std::size_t reversed = a > b ? later : earlier;
    const auto& v = (a > b ? cell : cells[earlier]).verts;
    const std::string listed = " (vertices " + triple_text(v[0], v[1], v[2]) + ")";
    fatal("cells " + std::to_string(earlier) + " and " + std::to_string(later) + " read the edge between vertices " +
          std::to_string(std::min(a, b)) + " and " + std::to_string(std::max(a, b)) + " under its two keys, cell " +
          std::to_string(earlier) + (reversed == earlier ? listed : std::string()) + " as " + pair_text(b, a) +
          " and cell " + std::to_string(later) + (reversed == later ? listed : std::string()) + " as " +
          pair_text(a, b) +
          ": the edge table holds both keys, as two edges, so the mesh is cut between the two cells; key every edge "
          "lower vertex first, as " + pair_text(std::min(a, b), std::max(a, b)) + ", and list the vertices of cell " +
          std::to_string(reversed) + " in increasing order!");
}

// Next id of a numbering after handing out `count` ids from `next`, upward or downward.
std::int32_t advance_id(std::int32_t next, std::int64_t count, bool upward) {
    const std::int64_t v = upward ? std::int64_t(next) + count : std::int64_t(next) - count;
    if (v > max_id || v < min_id) fatal(upward ? "attempt to add with overflow" : "attempt to subtract with overflow");
    return std::int32_t(v);
}

GroupMap group_map_of(FieldExpr field) {
    GroupMap map;
    map.emplace(0, std::move(field));
    return map;
}

}  // namespace

Edge& Nexus::edge_at(const EdgeKey& key) {
    auto it = edges.find(key);
    if (it == edges.end()) fatal("no entry found for key");
    return it->second;
}

Nexus Nexus::build(const std::vector<std::array<double, 2>>& pts, const std::vector<EdgeInput>& edge_list,
                   const std::vector<CellInput>& cell_list) {
    const std::size_t nverts = pts.size();
    Nexus nx;
    nx.edges.reserve(edge_list.size());
    for (const EdgeInput& e : edge_list) {
        checked_id(nverts, e.key.first);
        checked_id(nverts, e.key.second);
        if (!valid_power(e.power)) fatal("undefined edge power!");
        if (e.key.first == e.key.second) {
            const std::string v = std::to_string(e.key.first);
            fatal("edge (" + v + ", " + v + ") joins vertex " + v + " to itself; an edge needs two vertices!");
        }
        Edge edge;
        edge.kind = std::uint64_t(e.power - 2);
        const auto& p0 = pts[std::size_t(e.key.first)];
        const auto& p1 = pts[std::size_t(e.key.second)];
        edge.coords = {p0[0], p0[1], p1[0], p1[1]};
        nx.edges.insert_or_assign(e.key, std::move(edge));
    }
    // Two vertices keyed in both orders hold two edges: such pairs, lower vertex first, each with
    // the first cell that reads one of them and the key it read (none yet). One of the two keys
    // lists its higher vertex first, so only such keys are looked up: none in a mesh keyed by the
    // convention.
    HashMap<EdgeKey, std::optional<std::pair<std::size_t, EdgeKey>>> both;
    for (const EdgeInput& e : edge_list)
        if (e.key.first > e.key.second && nx.edges.contains(EdgeKey{e.key.second, e.key.first}))
            both.emplace(EdgeKey{e.key.second, e.key.first}, std::nullopt);
    nx.cells.reserve(cell_list.size());
    const auto repeated = first_repeated_cell(cell_list);
    for (const CellInput& c : cell_list) {
        for (std::int32_t v : c.verts) checked_id(nverts, v);
        const ElemFamily fam = choose_family(c.verts[0], c.verts[1], c.verts[2], c.pa, c.pb);
        // The second power sizes edge (v0, v1) of a transition cell: it is checked like the first.
        if (!valid_power(c.pa) || (is_transition(fam) && !valid_power(c.pb)))
            fatal("undefined element power!");
        // The kernels read a transition cell's edge (v0, v1) from v0 to v1 and the model stores it
        // lower vertex first: listed the other way, its unknowns would be taken in reverse.
        if (is_transition(fam) && c.verts[0] > c.verts[1]) {
            const auto [v0, v1, v2] = c.verts;
            std::string powers = ", (";
            powers += std::to_string(c.pa) + ", " + std::to_string(c.pb) + "))";
            fatal("cell " + std::to_string(nx.cells.size()) + " ((" + std::to_string(v0) + ", " + std::to_string(v1) +
                  ", " + std::to_string(v2) + ")" + powers + " lists its edge of power " + std::to_string(c.pb) +
                  ", (" + std::to_string(v0) + ", " + std::to_string(v1) +
                  "), higher vertex first; list that edge lower vertex first, as ((" + std::to_string(v1) + ", " +
                  std::to_string(v0) + ", " + std::to_string(v2) + ")" + powers + "!");
        }
        if (repeated && repeated->first == nx.cells.size()) {
            auto v = c.verts;
            std::sort(v.begin(), v.end());
            fatal("cells " + std::to_string(repeated->second) + " and " + std::to_string(repeated->first) +
                  " have the same vertices " + triple_text(v[0], v[1], v[2]) +
                  "; a cell listed twice would be assembled twice!");
        }
        Elem cell;
        cell.tag = 9 * std::uint64_t(fam) + std::uint64_t(c.pa - 2);
        for (int k = 0; k < 3; ++k) {
            const auto& p = pts[std::size_t(c.verts[k])];
            cell.coords[2 * k] = p[0];
            cell.coords[2 * k + 1] = p[1];
            cell.verts[k] = std::uint32_t(c.verts[k]);
        }
        cell.q = std::uint32_t(is_transition(fam) ? c.pb : c.pa);
        // A cell that reads an edge under one key while an earlier cell reads the same two vertices
        // under the other would not share that edge's unknowns with it: the mesh would be cut
        // there. At most one lookup per edge of the cell, none where no pair is keyed both ways.
        for (const EdgeKey& key : cell.edge_keys()) {
            if (both.empty()) break;
            const auto it = both.find(EdgeKey{std::min(key.first, key.second), std::max(key.first, key.second)});
            if (it == both.end()) continue;
            if (!it->second) it->second.emplace(nx.cells.size(), key);
            else if (it->second->second != key)
                edge_read_both_ways(nx.cells, it->second->first, cell, nx.cells.size(), key);
        }
        cell.runs.reserve(6 * std::size_t(c.pa));
        nx.cells.push_back(std::move(cell));
    }
    nx.vertices.reserve(nverts);
    for (const auto& p : pts) nx.vertices.push_back(Ver{p[0], p[1], Dym(), DofRun{}});
    nx.force = group_map_of(FieldExpr::zeros(1));
    nx.moment = group_map_of(FieldExpr::zeros(2));
    return nx;
}

void Nexus::set_boundary(const std::vector<std::int32_t>& vers, const std::vector<EdgeKey>& edge_keys) {
    const std::size_t nverts = vertices.size();
    for (std::int32_t v : vers) checked_id(nverts, v);
    for (const EdgeKey& k : edge_keys) {
        checked_id(nverts, k.first);
        checked_id(nverts, k.second);
    }
    std::int32_t k = nbc;
    for (std::int32_t v : vers) {
        DofRun& run = vertices[std::size_t(v)].dofs;
        if (run.count != 0) continue;
        run = DofRun{k, 1};
        k = advance_id(k, 1, false);
    }
    for (const EdgeKey& key : edge_keys) {
        const DofRun first = vertices[std::size_t(key.first)].dofs;
        const DofRun second = vertices[std::size_t(key.second)].dofs;
        auto it = edges.find(key);
        if (it == edges.end()) continue;
        Edge& e = it->second;
        k = advance_id(k, e.mark_dirichlet(first, second, k), false);
        if (e.tangent_dofs.count == 0) {
            e.tangent_dofs = DofRun{k, e.power()};
            k = advance_id(k, e.power(), false);
        }
    }
    bvals.resize(std::size_t(-std::int64_t(k)) + 1, 0.0);
    nbc = k;
}

void Nexus::set_dofs() {
    std::int32_t v = ndofs;
    for (Elem& cell : cells) {
        cell.runs.clear();
        for (std::uint32_t vid : cell.verts) {
            DofRun& run = vertices[vid].dofs;
            if (run.count == 0) {
                run = DofRun{v, 1};
                v = advance_id(v, 1, true);
            }
            cell.add_run(run);
        }
        const auto keys = cell.edge_keys();
        cell.edges_match = true;
        for (int k = 0; k < 3; ++k) {
            auto it = edges.find(keys[k]);
            const bool match = it != edges.end() && it->second.power() == cell.edge_power(k);
            cell.edges_match = cell.edges_match && match;
            if (it == edges.end()) continue;
            const EdgeKey& key = keys[k];
            Edge& e = it->second;
            if (e.scalar_dofs.count == 0) {
                e.v0_dofs = vertices[std::size_t(key.first)].dofs;
                e.v1_dofs = vertices[std::size_t(key.second)].dofs;
                e.scalar_dofs = DofRun{v, e.power() - 1};
                v = advance_id(v, e.power() - 1, true);
            }
            cell.add_run(e.scalar_dofs);
        }
        for (const EdgeKey& key : keys) {
            auto it = edges.find(key);
            if (it == edges.end()) continue;
            Edge& e = it->second;
            if (e.tangent_dofs.count == 0) {
                e.tangent_dofs = DofRun{v, e.power()};
                v = advance_id(v, e.power(), true);
            }
            cell.add_run(e.tangent_dofs);
        }
    }
    ndofs = v;
}

std::array<std::int32_t, 2> Nexus::tot_dofs() const {
    std::int64_t total = ndofs;
    for (const Elem& cell : cells) total += interior_dofs(cell.power());
    if (total > max_id) fatal("attempt to add with overflow");
    return {std::int32_t(total), nbc};
}

namespace {

void set_group(GroupMap& map, std::vector<Elem>& cells, std::int32_t Elem::*member, std::int32_t group,
               const HashSet<std::uint64_t>& cell_ids, FieldExpr field) {
    map.insert_or_assign(group, std::move(field));
    if (group == 0) return;
    par_for(cells.size(), [&](std::size_t i) {
        if (cell_ids.contains(i)) cells[i].*member = group;
    });
}

}  // namespace

void Nexus::set_force(std::int32_t group, const HashSet<std::uint64_t>& cell_ids, FieldExpr field) {
    set_group(force, cells, &Elem::force_group, group, cell_ids, std::move(field));
}

void Nexus::set_moment(std::int32_t group, const HashSet<std::uint64_t>& cell_ids, FieldExpr field) {
    set_group(moment, cells, &Elem::moment_group, group, cell_ids, std::move(field));
}

void Nexus::embed_bcond(const std::vector<std::int32_t>& vers, const std::vector<EdgeKey>& edge_keys,
                        const FieldExpr& field) {
    // Each vertex and edge once: repeats would write the same entries from several tasks. An id
    // -k addresses vertex k; every id is checked here, in list order, and one past the vertices is
    // named as written (-k as -k).
    std::vector<std::int64_t> vlist;
    {
        HashSet<std::uint64_t> seen;
        for (std::int32_t id : vers) {
            const std::int64_t v = std::abs(std::int64_t(id));
            if (v >= std::int64_t(vertices.size())) id_error(vertices.size(), id);
            if (seen.insert(std::uint64_t(v)).second) vlist.push_back(v);
        }
    }
    std::vector<EdgeKey> elist;
    {
        HashSet<EdgeKey> seen;
        for (const EdgeKey& k : edge_keys)
            if (seen.insert(k).second) elist.push_back(k);
    }

    // Both passes write a copy of the prescribed values, and the vertices' values are kept aside,
    // so a refused call (an index, an edge missing, a value that is not finite) changes nothing;
    // the edge pass reads the end values this call's vertex pass wrote into the copy.
    std::vector<double> next = bvals;
    std::vector<double> vvals(vlist.size(), 0.0);
    std::vector<char> vset(vlist.size(), 0);
    const std::uint64_t s = chunk_size(vertices.size());
    par_chunks(vlist.size(), s, [&](std::size_t lo, std::size_t hi) {
        FieldExpr g = field;
        for (std::size_t j = lo; j < hi; ++j) {
            const std::size_t vi = std::size_t(vlist[j]);
            const Ver& ver = vertices[vi];
            const DofRun run = ver.dofs;
            if (!run.constrained()) continue;
            const double xs[1] = {ver.x}, ys[1] = {ver.y};
            g.arena.set_var(0, VarSeed{xs, 0, 1});
            g.arena.set_var(1, VarSeed{ys, 0, 1});
            g.arena.eval_sweep();
            for (std::int32_t i = 0; i < run.count && std::size_t(i) < g.nodes.size(); ++i) {
                const Dym& slot = checked_at(g.arena.values, g.nodes[std::size_t(i)]);
                const double val = checked_at(slot.data, 0);
                check_stored(std::span<const double>(&val, 1), [&](std::size_t) {
                    std::string at = "vertex " + std::to_string(vi) + " at (";
                    at += f64_text(ver.x) + ", " + f64_text(ver.y) + "): the boundary field is " + f64_text(val) +
                          " there, and a prescribed value must be finite: ";
                    return at + (std::isfinite(ver.x) && std::isfinite(ver.y)
                                     ? "a boundary field finite at every listed vertex helps!"
                                     : "the vertex itself lies at no finite point; finite coordinates help!");
                });
                next[checked(next.size(), run.slot(i))] = val;
                vvals[j] = val;
                vset[j] = 1;
            }
        }
    });
    par_chunks(elist.size(), s, [&](std::size_t lo, std::size_t hi) {
        FieldExpr g = field;
        for (std::size_t j = lo; j < hi; ++j) {
            const EdgeKey& key = elist[j];
            const Edge& e = edge_at(key);
            project_dirichlet(key, e, vertices[std::size_t(key.first)].dofs, vertices[std::size_t(key.second)].dofs,
                              g, next);
        }
    });
    // Nothing below can fail.
    bvals.swap(next);
    for (std::size_t j = 0; j < vlist.size(); ++j)
        if (vset[j]) vertices[std::size_t(vlist[j])].vals = Dym(1, 1, vvals[j]);
}

void Nexus::set_solver() {
    formed_about.reset();
    system.set_matrix(SprMat::from_cells(std::uint64_t(ndofs), cells.size(), [&](std::size_t c) {
        return std::span<const DofRun>(cells[c].runs);
    }));
    holds_refused = false;
}

double Nexus::dof_value(std::span<const double> values, std::int32_t d) const {
    return kv::dof_value(values, bvals, d);
}

double Nexus::largest_held_u() const {
    double top = 0.0;
    for_each_u_run([&](const DofRun& r) {
        for (std::int32_t i = 0; r.constrained() && i < r.count; ++i) top = std::fmax(top, std::fabs(bvals[r.slot(i)]));
    });
    return top;
}

namespace {

// Appends the values of a run's ids, in id order.
void gather(const Nexus& nx, std::span<const double> values, const DofRun& run, std::vector<double>& out) {
    for (std::int32_t i = 0; i < run.count; ++i) out.push_back(nx.dof_value(values, run_id(run, i)));
}

// The solution's values x + about where the system is solved about held values of u at the top
// of the range (SparseSystem::about), into `values`; x itself where it is not. A value that
// leaves the range there is refused. The solvers check x + about at every end and leave none
// beyond, so this holds only an x no solve left (a guard, which decides nothing a solve did not).
std::span<const double> solution_values(const Nexus& nx, std::vector<double>& values) {
    const std::vector<double>& x = nx.system.x;
    const std::vector<double>& about_of = nx.system.about;
    if (about_of.empty() || about_of.size() != x.size()) return x;
    values.assign(x.begin(), x.end());
    for (std::size_t d = 0; d < x.size(); ++d) {
        const double about = about_of[d];
        if (about == 0.0) continue;
        values[d] = x[d] + about;
        if (std::isfinite(values[d]) || !std::isfinite(x[d])) continue;
        fatal("the solution's value of dof " + std::to_string(d) + ", " + f64_text(x[d]) + " about the held value " +
              f64_text(about) + ", lies beyond the double range: the held values of u near the largest double, up "
              "to " + f64_text(nx.largest_held_u(), 3) + ", with the loads give a solution that reaches beyond it "
              "(or within the solver's rounding of it); smaller prescribed values or loads (the solution scales "
              "with them) help!");
    }
    return values;
}

}  // namespace

void Nexus::check_cell_dofs(std::size_t index) const {
    const Elem& cell = cells[index];
    const std::int32_t p = cell.power();
    const std::int32_t q = cell.family() == ElemFamily::Tri ? p : std::int32_t(cell.q);
    const std::int64_t want = local_dofs(p, q).ne, got = cell.run_len();
    // set_dofs found every edge as the element needs it: the runs need only their length.
    if (cell.edges_match && got == want) return;
    std::string head = "cell ";
    head += std::to_string(index) + " (vertices " + triple_text(cell.verts[0], cell.verts[1], cell.verts[2]) +
            ", powers " + pair_text(p, q) + ") ";
    // Edges A, B, C under the keys the cell looks them up by, with the powers its element gives them.
    const auto keys = cell.edge_keys();
    for (int k = 0; k < 3; ++k) {
        const auto [a, b] = keys[k];
        const std::int32_t power = k == 0 ? q : p;
        const auto it = edges.find(keys[k]);
        if (it == edges.end()) {
            const std::string missing = head + "finds no edge " + pair_text(a, b) + " for its unknowns: ";
            if (!edges.contains(EdgeKey{b, a}))
                fatal(missing + "the edge table has no edge between vertices " + std::to_string(a) + " and " +
                      std::to_string(b) + "; add it as " + pair_text(std::min(a, b), std::max(a, b)) + " with power " +
                      std::to_string(power) + "!");
            if (a > b)
                fatal(missing + "the edge table keys it " + pair_text(b, a) +
                      ", and a cell with equal powers looks its edges up in the order it lists its vertices; list "
                      "its vertices in increasing order!");
            fatal(missing + "the edge table keys it " + pair_text(b, a) + "; key every edge lower vertex first, as " +
                  pair_text(a, b) + "!");
        }
        if (it->second.power() != power)
            fatal(head + "gives its edge " + pair_text(a, b) + " the power " + std::to_string(power) +
                  ", but the edge table gives it " + std::to_string(it->second.power()) +
                  (k == 0 && cell.family() != ElemFamily::Tri ? " (a transition cell gives its edge (v0, v1) its "
                                                                 "second power, its other edges the first)"
                                                              : "") +
                  "; key every edge with the power its cells give it!");
    }
    if (got == want) return;
    if (got == 0) fatal(head + "has no numbered unknowns: call set_dofs (after set_boundary) first!");
    fatal(head + "holds " + std::to_string(got) + " numbered unknowns where its element has " + std::to_string(want) +
          "!");
}

void Nexus::check_consts() const {
    const auto [c0, c1, c2] = consts;
    if (std::isfinite(c0) && std::isfinite(c1) && std::isfinite(c2) && c0 > 0.0 && c1 > c0 && c2 >= 0.0) return;
    fatal("constants (c0, c1, c2) = (" + f64_text(c0) + ", " + f64_text(c1) + ", " + f64_text(c2) +
          ") give no positive definite form: assemble and set_vals need c0 > 0, c1 > c0 and c2 >= 0, all "
          "finite; call set_consts with such values!");
}

void Nexus::set_vals() {
    check_consts();
    std::vector<double> shifted;
    with_range_messages(cells, consts, [&] {
        par_for(cells.size(), [&](std::size_t i) {
            check_cell_map(cells[i].coords, i);
            check_cell_dofs(i);
            check_cell_range(cells[i], i, consts);
            check_cell_values(cells[i], i, system.x, bvals);
        });
    });
    const std::span<const double> x = solution_values(*this, shifted);
    // The values of every vertex and edge are gathered and pass the gate of stored values before
    // the first of them is written, so that only a cell's recovery can fail after a write.
    std::vector<std::vector<double>> vstage(vertices.size());
    par_for(vertices.size(), [&](std::size_t i) {
        const DofRun& run = vertices[i].dofs;
        std::vector<double>& vals = vstage[i];
        vals.reserve(1);
        gather(*this, x, run, vals);
        check_stored(vals, [&](std::size_t k) {
            return dof_value_refusal("vertex " + std::to_string(i), run_id(run, std::int32_t(k)), vals[k]);
        });
    });
    // An edge's values run from its key's first vertex over range A to its second vertex; the
    // end values come from the vertices' current runs, so an edge constrained before its end
    // vertices were numbered still gets them. An edge never numbered has no values.
    // The edges go in key order, not the map's, so that when several fail the one reported
    // is the same on every run.
    std::vector<std::pair<const EdgeKey*, Edge*>> entries;
    entries.reserve(edges.size());
    for (auto& [key, edge] : edges) entries.emplace_back(&key, &edge);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::vector<std::vector<double>> estage(entries.size());
    par_for(entries.size(), [&](std::size_t i) {
        const EdgeKey& key = *entries[i].first;
        const Edge& e = *entries[i].second;
        std::vector<double>& vals = estage[i];
        if (e.scalar_dofs.count == 0) return;
        const std::array<DofRun, 3> runs{vertices[std::size_t(key.first)].dofs, e.scalar_dofs,
                                         vertices[std::size_t(key.second)].dofs};
        vals.reserve(std::size_t(e.power()) + 1);
        for (const DofRun& run : runs) gather(*this, x, run, vals);
        check_stored(vals, [&](std::size_t k) {
            std::int32_t d = 0;
            std::size_t n = 0;
            for_each_id(runs, [&](std::int32_t id) {
                if (n++ == k) d = id;
            });
            return dof_value_refusal(
                "edge " + pair_text(key.first, key.second), d, vals[k]);
        });
    });
    par_for(vertices.size(), [&](std::size_t i) {
        Dym& v = vertices[i].vals;
        v.rows = vstage[i].size();
        v.cols = 1;
        v.data = std::move(vstage[i]);
    });
    par_for(entries.size(), [&](std::size_t i) { entries[i].second->vals = std::move(estage[i]); });
    // Each chunk of cells recovers its cells on its own copies of the load maps.
    const RecoverInput in{x, bvals, consts};
    const std::size_t n = cells.size();
    par_chunks(n, chunk_size(n), [&](std::size_t lo, std::size_t hi) {
        set_cell_vals(std::span<Elem>(cells).subspan(lo, hi - lo), lo, in, force, moment);
    });
}

}  // namespace kv
