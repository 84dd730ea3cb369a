// The model record behind the Python class Nexus: vertices, the edge map, cells, constants,
// load groups, prescribed values, the sparse system and the dof counters, with the set-up
// requests (construction, boundary marking, numbering, data, boundary values). The binding
// layer (py*.cpp) converts Python arguments and calls these methods.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "elems/edge.hpp"
#include "elems/elem.hpp"
#include "elems/ver.hpp"
#include "lacc/exmat.hpp"
#include "lacc/hashmap.hpp"
#include "lacc/spr.hpp"

namespace kv {


// Converted constructor input.
struct EdgeInput {
    EdgeKey key;
    std::int32_t power;
};
struct CellInput {
    std::array<std::int32_t, 3> verts;
    std::int32_t pa, pb;
};

struct Nexus {
    std::vector<Ver> vertices;
    HashMap<EdgeKey, Edge> edges;
    std::vector<Elem> cells;
    std::array<double, 3> consts{1.0, 1.0, 1.0};
    GroupMap force;
    GroupMap moment;
    std::vector<double> bvals;      // prescribed value of dof d < 0 at index -d
    // The system of the free dofs; system.about holds the value each free dof's unknown is
    // solved about (`assemble`, api/assemble.hpp): empty, as on every model whose held values of
    // u lie below the top binade of the doubles, for x holding the values themselves.
    SparseSystem system;
    // What the rows the system holds were formed about: the middle of the held values of u (0
    // where none lies at 2^1023 or beyond, or where their middle is 0) and the largest held |u|
    // then. Empty until assemble adds to the system set_solver laid out.
    struct HeldAbout {
        double middle = 0.0;
        double largest = 0.0;
    };
    std::optional<HeldAbout> formed_about;
    // Whether the system holds what a refused assemble left: set where an assemble is refused
    // after a cell wrote into a row (a cell refused while assembled, with the cells before it
    // added; the rows checked once every cell is added; the right-hand side below the normal
    // range, check_load_floor), cleared by set_solver. Another assemble is
    // refused until then (check_assembly of api/assemble.hpp): its rows added to those would
    // form no system.
    bool holds_refused = false;
    std::int32_t ndofs = 0;         // next free id
    std::int32_t nbc = -1;          // next constrained id

    // Checks every vertex index and power, and refuses an edge keyed (v, v), a transition cell
    // listed v0 > v1 (its edge of second power would be read against its stored order; listed
    // (v1, v0, v2) it is the same triangle, of another family, with that edge read along it), a
    // cell with the same three vertex ids as an earlier one (in any order, whatever their powers:
    // it would cover the same triangle twice) and a cell that reads an edge under one key while an
    // earlier cell reads the same two vertices under the other (both keys in the table: two edges,
    // so the two cells would not share its unknowns; keys in both orders that no two cells read
    // differently stay two edges); the edges first, then the cells in list order, each cell's
    // indices before its power before its listing before its repeat before its edges. The first
    // failure raises and builds nothing.
    static Nexus build(const std::vector<std::array<double, 2>>& pts, const std::vector<EdgeInput>& edges,
                       const std::vector<CellInput>& cells);

    // Gives the listed vertices and edges constrained ids from nbc downward and sizes bvals.
    // Every id is checked before anything is numbered, so a failing call changes nothing.
    void set_boundary(const std::vector<std::int32_t>& vers, const std::vector<EdgeKey>& edge_keys);

    // Numbers every unnumbered vertex and edge dof of the cells and rebuilds each cell's run
    // list (a repeated call numbers nothing new and leaves the lists as the first call made them),
    // noting for each cell whether it found its three edges with the powers its element gives
    // them (Elem::edges_match).
    void set_dofs();

    // [ndofs + interior dofs of all cells, nbc]; a total beyond 32 bits is a fatal error.
    std::array<std::int32_t, 2> tot_dofs() const;

    // Stores any three values; assemble and set_vals check them (check_consts).
    void set_consts(const std::array<double, 3>& c) { consts = c; }

    // The form is positive definite on every cell interior only for c0 > 0, c1 > c0, c2 >= 0, all
    // finite; other constants give singular or indefinite interior blocks, whose factors are NaN
    // or noise. Raises a fatal error naming the values and the condition otherwise.
    void check_consts() const;

    // Stores the field under `group` and, for group != 0, tags the listed cells with it.
    void set_force(std::int32_t group, const HashSet<std::uint64_t>& cell_ids, FieldExpr field);
    void set_moment(std::int32_t group, const HashSet<std::uint64_t>& cell_ids, FieldExpr field);

    // Prescribed values of the listed constrained vertices (g at the vertex) and edges (the
    // edge projection), from output 0 of `field`. Each vertex (k and -k alike) and each edge
    // is processed once however often it is listed; an id past the vertices is refused before
    // either pass, named as written. Every value passes the gate of stored values
    // (elems/stored.hpp): a value of g that is not finite at a vertex, a derivative of g that is
    // not finite on an edge and an edge's values beyond the double range are refused, naming the
    // vertex or edge. The passes write a copy of bvals that replaces it at the end, so a refused
    // call changes nothing.
    void embed_bcond(const std::vector<std::int32_t>& vers, const std::vector<EdgeKey>& edge_keys,
                     const FieldExpr& field);

    // Builds the sparsity pattern of the free dofs from the cells' runs, with zero values, and
    // starts the right-hand side and the solution from zeros, about zero (system.about empty,
    // formed_about too), holding nothing a refused assemble left.
    void set_solver();

    // Refuses cell `index` (its tag and second power in range) unless its runs hold the unknowns
    // of its element: each of its edges present under the key it looks the edge up by
    // (Elem::edge_keys) with the power its element gives it (edge (v0, v1) the second power,
    // the others the first), and then its runs as long as its element's external dofs. A cell
    // whose edges set_dofs found so (Elem::edges_match) needs no lookup. The message names the
    // cell, its vertices and powers, the edge and the likely cause: a cell with equal powers
    // listed out of increasing order, an edge keyed (b, a), an edge power that differs, an edge
    // missing, or set_dofs not called.
    void check_cell_dofs(std::size_t index) const;

    // Writes the solution back onto the mesh: every vertex's and edge's values from the solution
    // x (free ids) and bvals (prescribed ids), then every cell's external values and its interior
    // values recovered from the condensed rows (elems/recover.hpp). Every value passes the gate of
    // stored values (elems/stored.hpp). Before anything is written it checks the constants
    // (check_consts), every cell's map (check_cell_map), unknowns (check_cell_dofs), element
    // system (check_cell_range, the message of the cell it reports by check_cell_system) and the
    // values its runs read (check_cell_values), and gathers and gates every vertex's and edge's
    // values. Every read is bounds-checked and a cell whose runs do not hold its external count
    // raises, so a call before set_dofs/set_solver raises instead. The values of x are
    // x + system.about; one beyond the double range there raises before any write too. Only the cell loop can fail after a write: a cell whose interior loads are not
    // finite (check_cell_loads), whose interior block is not positive definite beyond rounding or
    // whose interior values lie beyond the double range ends the call with the cells before it in
    // its chunk, and the other chunks, holding their new values.
    void set_vals();

    // The value of dof id d: values[d] for d >= 0, bvals[-d] for d < 0 (checked).
    double dof_value(std::span<const double> values, std::int32_t d) const;

    // Calls f(run) for the run of every vertex and the scalar run of every edge: the runs of the
    // values of u, free or held (the tangent runs of the edges hold the flux).
    template <class F>
    void for_each_u_run(F&& f) const {
        for (const Ver& v : vertices) f(v.dofs);
        for (const auto& [key, e] : edges) f(e.scalar_dofs);
    }

    // The largest magnitude of the held values of u (0 without any).
    double largest_held_u() const;

    // The edge under an exact key, or "no entry found for key".
    Edge& edge_at(const EdgeKey& key);
};

}  // namespace kv
