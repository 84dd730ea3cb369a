"""Nexus.assemble from Python: a model on a small triangulated square assembles and its system
solves, and the calls that would write outside the system are refused before any write."""
import warnings

import pytest

from kestrovan import Arena, Nexus


def grid(n, p):
    """The unit square cut into n × n squares of two cells each, every cell's vertices ascending
    (so a shared edge has one key, lower vertex first), all edges of power p."""
    pts = [(i / n, j / n) for j in range(n + 1) for i in range(n + 1)]
    vid = lambda i, j: i + (n + 1) * j
    cells, edges = [], {}
    for j in range(n):
        for i in range(n):
            a, b, c, d = vid(i, j), vid(i + 1, j), vid(i, j + 1), vid(i + 1, j + 1)
            for tri in ((a, b, c), (b, c, d)):
                tri = tuple(sorted(tri))
                cells.append((tri, (p, p)))
                for e in ((tri[0], tri[1]), (tri[0], tri[2]), (tri[1], tri[2])):
                    edges[e] = (p, set())
    ij = lambda v: (v % (n + 1), v // (n + 1))

    def on_side(u, v):
        (i0, j0), (i1, j1) = ij(u), ij(v)
        return (i0 == i1 and i0 in (0, n)) or (j0 == j1 and j0 in (0, n))

    boundary = {e for e in edges if on_side(*e)}
    vers = {v for e in boundary for v in e}
    return pts, edges, cells, vers, boundary


def model(n=6, p=3, consts=(1.0, 10.0, 1.0), solver_first=False):
    pts, edges, cells, vers, bedges = grid(n, p)
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    if solver_first:
        nx.set_solver()
    nx.set_dofs()
    if not solver_first:
        nx.set_solver()
    g = Arena()
    x, y = g.new_var(), g.new_var()
    nx.embed_bcond(sorted(vers), sorted(bedges), g, [g.add(g.mul(x, x), y)])
    nx.set_consts(consts)
    f = Arena()
    f.new_var()
    f.new_var()
    nx.set_force(0, set(), f, [f.new_cst(1.5)])
    m = Arena()
    mx, my = m.new_var(), m.new_var()
    nx.set_moment(0, set(), m, [m.mul(mx, my), m.sub(mx, my)])
    return nx


@pytest.mark.skipif(not hasattr(Nexus, "solve"), reason="Nexus.solve is not available in this build")
@pytest.mark.parametrize("p", [2, 3, 5])
@pytest.mark.parametrize("solver", ["cg", "cr", "pcg"])
def test_assembled_system_solves(p, solver):
    # With c1 > c0 > 0 every cell's interior block is positive definite and the condensed system
    # is symmetric positive definite; on 72 cells with c1 = 10 c0 it is well enough conditioned
    # for every solver to meet the tolerance within its iteration limit, without a warning.
    nx = model(p=p)
    assert nx.assemble() is None
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        nx.solve(1e-8, solver)


def test_assemble_takes_no_arguments():
    nx = model(n=1, p=2)
    with pytest.raises(TypeError):
        nx.assemble(1)


def test_layout_of_an_older_numbering_is_refused(raises_fatal):
    # set_solver ran before set_dofs: the system has no row for the new free dofs.
    nx = model(n=2, p=2, solver_first=True)
    with raises_fatal("system does not match the dof numbering!"):
        nx.assemble()


SQUARE = [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), (1.0, 1.0)]
SQUARE_EDGES = {(0, 1): 2, (0, 2): 2, (1, 2): 2, (1, 3): 2, (2, 3): 2}


def unknowns_message(cell, verts, powers, cause):
    return f"cell {cell} (vertices {verts}, powers {powers}) {cause}"


# A cell whose edges do not carry the unknowns its element reads, by the mesh conventions: each
# case changes one thing of the square's two cells ((0, 1, 2) and (1, 2, 3), power 2). Unchecked,
# all of them read "dofs of a cell do not match its element!", and an edge power that differs
# while the count of unknowns matches (the last cell but one) assembled a wrong system.
@pytest.mark.parametrize("edges,cells,numbered,message", [
    (SQUARE_EDGES, [((0, 1, 2), (2, 2)), ((1, 2, 3), (2, 2))], False, unknowns_message(
        0, (0, 1, 2), (2, 2), "has no numbered unknowns: call set_dofs (after set_boundary) first!")),
    (SQUARE_EDGES, [((0, 1, 2), (2, 2)), ((2, 1, 3), (2, 2))], True, unknowns_message(
        1, (2, 1, 3), (2, 2), "finds no edge (2, 1) for its unknowns: the edge table keys it (1, 2), and a cell with "
        "equal powers looks its edges up in the order it lists its vertices; list its vertices in increasing order!")),
    ({**SQUARE_EDGES, (3, 1): 2, (1, 3): None}, [((0, 1, 2), (2, 2)), ((1, 2, 3), (2, 2))], True, unknowns_message(
        1, (1, 2, 3), (2, 2), "finds no edge (1, 3) for its unknowns: the edge table keys it (3, 1); key every edge "
        "lower vertex first, as (1, 3)!")),
    ({**SQUARE_EDGES, (2, 3): None}, [((0, 1, 2), (2, 2)), ((1, 2, 3), (2, 2))], True, unknowns_message(
        1, (1, 2, 3), (2, 2), "finds no edge (2, 3) for its unknowns: the edge table has no edge between vertices 2 "
        "and 3; add it as (2, 3) with power 2!")),
    ({**SQUARE_EDGES, (1, 3): 3}, [((0, 1, 2), (2, 2)), ((1, 2, 3), (2, 2))], True, unknowns_message(
        1, (1, 2, 3), (2, 2), "gives its edge (1, 3) the power 2, but the edge table gives it 3; key every edge with "
        "the power its cells give it!")),
    ({(0, 1): 4, (0, 2): 2, (1, 2): 3}, [((0, 1, 2), (3, 3))], True, unknowns_message(
        0, (0, 1, 2), (3, 3), "gives its edge (0, 1) the power 3, but the edge table gives it 4; key every edge with "
        "the power its cells give it!")),
    ({(0, 1): 3, (0, 2): 3, (1, 2): 3}, [((0, 1, 2), (3, 2))], True, unknowns_message(
        0, (0, 1, 2), (3, 2), "gives its edge (0, 1) the power 2, but the edge table gives it 3 (a transition cell "
        "gives its edge (v0, v1) its second power, its other edges the first); key every edge with the power its "
        "cells give it!")),
])
def test_a_cell_missing_its_edge_unknowns_is_named(edges, cells, numbered, message, raises_fatal):
    nx = Nexus(SQUARE, {e: (p, set()) for e, p in edges.items() if p is not None}, cells)
    if numbered:
        nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1.0, 2.0, 1.0])
    for call in (nx.assemble, nx.set_vals):
        with raises_fatal(message):
            call()


def arena_of(size):
    """An arena of `size` nodes: x, y, then the constant 1.0 at node 2."""
    a = Arena()
    for build in (a.new_var, a.new_var, lambda: a.new_cst(1.0))[:size]:
        build()
    return a


# The kernel evaluates the force arena, then the moment arena (seeding x and y needs nodes 0 and
# 1), and only then reads the force output and the moment's first two outputs; assemble checks
# every cell in that order before it writes, so it names the fault set_vals would meet.
FIELD_FAULTS = [
    # (force arena size, nodes), (moment arena size, nodes), message
    ((3, [2]), (3, [2, 5, 7]), "index out of bounds: the len is 3 but the index is 5"),  # 7 is never read
    ((3, [5]), (1, [0, 0]), "index out of bounds: the len is 1 but the index is 1"),  # moment arena first
    ((3, [5]), (3, [7, 2]), "index out of bounds: the len is 3 but the index is 5"),  # force output first
    ((1, [0]), (0, []), "index out of bounds: the len is 1 but the index is 1"),  # force arena first
]


@pytest.mark.parametrize("force,moment,message", FIELD_FAULTS)
def test_field_faults_in_the_kernels_order(force, moment, message, raises_fatal):
    nx = model(n=2, p=3)
    nx.set_force(0, set(), arena_of(force[0]), force[1])
    nx.set_moment(0, set(), arena_of(moment[0]), moment[1])
    with raises_fatal(message):
        nx.assemble()
    with raises_fatal(message):
        nx.set_vals()


def test_model_without_cells():
    nx = Nexus([(0.0, 0.0)], {}, [])
    nx.set_consts([1.0, 2.0, 1.0])
    nx.set_dofs()
    nx.set_solver()
    assert nx.assemble() is None
