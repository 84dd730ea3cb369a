"""The Python class Nexus: construction, boundary marking, numbering, constants, load groups
and prescribed values, through the conversions and messages a caller sees."""
import os
import subprocess
import sys

import pytest

from kestrovan import Arena, Nexus
from test_assemble import grid

PTS = [(0, 0), (1, 0), (0, 1)]
TWICE = "a cell listed twice would be assembled twice!"


def tri(p=2, q=None, verts=(0, 1, 2)):
    q = p if q is None else q
    edges = {(0, 1): (q, set()), (0, 2): (p, set()), (1, 2): (p, set())}
    return Nexus(PTS, edges, [(verts, (p, q))])


def field(build=lambda a: a.new_cst(0.0)):
    a = Arena()
    a.new_var()
    a.new_var()
    return a, [build(a)]


def test_empty_model_and_keywords():
    assert Nexus([], {}, []).tot_dofs() == [0, -1]
    n = Nexus(pts=PTS, edges={}, cells=[])
    assert n.tot_dofs() == [0, -1]
    assert type(n).__module__ == "builtins" and type(n).__name__ == "Nexus"


@pytest.mark.parametrize("p,total", list(zip(range(2, 11), [12, 22, 35, 51, 70, 92, 117, 145, 176])))
def test_dof_totals_of_one_cell(p, total):
    n = tri(p)
    interior = (p - 1) * (p - 2) // 2 + p * (p - 2)
    assert n.tot_dofs() == [interior, -1]  # before numbering: the interior dofs alone
    n.set_dofs()
    assert n.tot_dofs() == [total, -1]
    n.set_dofs()  # a second numbering adds nothing
    assert n.tot_dofs() == [total, -1]


def test_boundary_then_numbering():
    n = tri(2)
    n.set_boundary({0}, set())
    n.set_dofs()
    assert n.tot_dofs() == [11, -2]
    m = tri(2)
    m.set_boundary({0, 1}, {(0, 1)})
    assert m.tot_dofs() == [0, -6]


@pytest.mark.parametrize("args,exc,text", [
    ((PTS, {(0, 1): (3, frozenset())}, []), TypeError, "argument 'edges'"),
    ((PTS, {(0, 1): (3, [1])}, []), TypeError, "argument 'edges'"),
    ((PTS, {(0, 1): (3, set(), 1)}, []), ValueError, "Expected tuple of length 2, but got tuple of length 3."),
    ((PTS, {}, [[(0, 1, 2), (2, 2)]]), TypeError, "argument 'cells'"),
    ((PTS, {}, [((0, 1), (2, 2))]), ValueError, "Expected a sequence of length 3, but got a sequence of length 2."),
    (([(0, 0, 0)], {}, []), ValueError, "Expected a sequence of length 2, but got a sequence of length 3."),
    ((PTS, {(0, 1.0): (3, set())}, []), TypeError, "argument 'edges'"),
    ((PTS, {(0, 2**31): (3, set())}, []), OverflowError, "too large"),
    ((5, {}, []), TypeError, "argument 'pts'"),
])
def test_constructor_conversion_errors(args, exc, text):
    with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        Nexus(*args)


@pytest.mark.parametrize("edges,cells,message", [
    ({(0, 1): (1, set())}, [], "undefined edge power!"),
    ({(0, 1): (11, {5, 6})}, [], "undefined edge power!"),
    ({(0, 7): (3, set())}, [], "index out of bounds: the len is 3 but the index is 7"),
    ({}, [((0, 1, 2), (11, 3))], "undefined element power!"),
    ({}, [((0, 1, 2), (1, 1))], "undefined element power!"),
    ({}, [((0, 1, 2), (3, 12))], "undefined element power!"),
    ({}, [((0, 1, 3), (3, 3))], "index out of bounds: the len is 3 but the index is 3"),
    ({(0, 1): (2, set()), (1, 1): (2, set())}, [], "edge (1, 1) joins vertex 1 to itself; an edge needs two vertices!"),
    ({(2, 2): (11, set())}, [], "undefined edge power!"),  # its power is checked first
])
def test_constructor_checks(raises_fatal, edges, cells, message):
    with raises_fatal(message):
        Nexus(PTS, edges, cells)


def listed_v0_above_v1(cell, verts, powers):
    (v0, v1, v2), (p, q) = verts, powers
    return (f"cell {cell} (({v0}, {v1}, {v2}), ({p}, {q})) lists its edge of power {q}, ({v0}, {v1}), higher vertex "
            f"first; list that edge lower vertex first, as (({v1}, {v0}, {v2}), ({p}, {q}))!")


# A transition cell reads its edge of second power (v0, v1) from v0 to v1, the model stores every
# edge lower vertex first: listed v0 > v1 it took the edge's unknowns in reverse, and its model
# solved to a wrong answer without a word. Every family has a v0 < v1 form: Tri1 (v2 above v1),
# Tri2 (v2 between), Tri3 (v2 below v0).
@pytest.mark.parametrize("verts,powers", [((1, 0, 2), (3, 2)), ((2, 1, 0), (2, 3)), ((2, 0, 1), (4, 2))])
def test_a_transition_cell_listed_v0_above_v1_is_refused(raises_fatal, verts, powers):
    with raises_fatal(listed_v0_above_v1(0, verts, powers)):
        Nexus(PTS, {}, [(verts, powers)])
    # Listed lower vertex first, the same triangle is accepted, in whichever family that makes it.
    v0, v1, v2 = verts
    Nexus(PTS, {}, [((v1, v0, v2), powers)])


@pytest.mark.parametrize("cells,message", [
    # The same three vertex ids in any order and with any powers: the triangle would count twice.
    ([((0, 1, 2), (3, 3)), ((0, 2, 1), (4, 2))], "cells 0 and 1 have the same vertices (0, 1, 2); " + TWICE),
    # The first repeat in list order, after the checks of the cells before it and its own.
    ([((0, 2, 3), (2, 2)), ((1, 2, 4), (2, 2)), ((0, 3, 2), (2, 2))], "index out of bounds: the len is 4 but the index is 4"),
    ([((0, 1, 2), (2, 2)), ((1, 0, 2), (11, 2))], "undefined element power!"),
    ([((0, 1, 2), (2, 2)), ((1, 0, 2), (3, 2))], listed_v0_above_v1(1, (1, 0, 2), (3, 2))),
    ([((0, 1, 2), (2, 2)), ((0, 2, 3), (2, 2)), ((3, 2, 0), (2, 2)), ((1, 2, 0), (2, 2))],
     "cells 1 and 2 have the same vertices (0, 2, 3); " + TWICE),
])
def test_a_cell_listed_twice_is_refused(raises_fatal, cells, message):
    pts = PTS + [(1, 1)]
    with raises_fatal(message):
        Nexus(pts, {}, cells)
    # Cells that share two vertices are neighbours, not repeats.
    Nexus(pts, {}, [((0, 1, 2), (2, 2)), ((1, 2, 3), (2, 2)), ((0, 2, 3), (2, 2)), ((0, 1, 3), (2, 2))])


def both_keys(edges, cells, cell):
    """The edges and cells of a mesh with cell `cell` (a, b, c) listed (c, b, a) and its three edges
    keyed both ways."""
    cells, edges = list(cells), dict(edges)
    (a, b, c), powers = cells[cell]
    cells[cell] = ((c, b, a), powers)
    for e in ((b, a), (c, a), (c, b)):
        edges[e] = edges[(e[1], e[0])]
    return edges, cells


# Two keys of one pair of vertices are two edges; a cell that reads one of them while a neighbour
# reads the other holds unknowns of its own along their side: unchecked, the model was cut there
# and solved another problem without a word. On the 3 × 3 power-3 grid (vertex v at (v % 4, v // 4),
# cells listed ascending, two per square, row by row) the interior cell 8 = (5, 6, 9) listed
# (9, 6, 5) reads (9, 5), where cell 7 = (5, 8, 9) reads (5, 9); the corner cell 0 = (0, 1, 4)
# listed (4, 1, 0) reads (4, 1), where cell 1 = (1, 4, 5) reads (1, 4).
@pytest.mark.parametrize("cell,message", [
    (8, "cells 7 and 8 read the edge between vertices 5 and 9 under its two keys, cell 7 as (5, 9) and cell 8 "
        "(vertices (9, 6, 5)) as (9, 5): the edge table holds both keys, as two edges, so the mesh is cut between the "
        "two cells; key every edge lower vertex first, as (5, 9), and list the vertices of cell 8 in increasing "
        "order!"),
    (0, "cells 0 and 1 read the edge between vertices 1 and 4 under its two keys, cell 0 (vertices (4, 1, 0)) as "
        "(4, 1) and cell 1 as (1, 4): the edge table holds both keys, as two edges, so the mesh is cut between the "
        "two cells; key every edge lower vertex first, as (1, 4), and list the vertices of cell 0 in increasing "
        "order!"),
], ids=["interior", "corner"])
def test_a_cell_reading_an_edge_under_the_other_key_than_its_neighbour_is_refused(raises_fatal, cell, message):
    pts, edges, cells, _, _ = grid(3, 3)
    with raises_fatal(message):
        Nexus(pts, *both_keys(edges, cells, cell))
    # Keys in both orders that no two cells read differently stay two edges: the grid listed
    # ascending beside the reversed keys, which no cell reads, and one cell alone reading them.
    Nexus(pts, both_keys(edges, cells, cell)[0], cells)
    Nexus(PTS, *both_keys({(0, 1): (2, set()), (0, 2): (2, set()), (1, 2): (2, set())}, [((0, 1, 2), (2, 2))], 0))


def test_set_boundary_is_atomic(raises_fatal):
    n = tri(2)
    with raises_fatal("index out of bounds: the len is 3 but the index is 9"):
        n.set_boundary({0, 1}, {(0, 9)})
    assert n.tot_dofs() == [0, -1]
    n.set_dofs()
    assert n.tot_dofs() == [12, -1]  # nothing was constrained by the failed call
    with pytest.raises(TypeError, match="argument 'vers'"):
        n.set_boundary([0], set())
    with pytest.raises(TypeError, match="argument 'edges'"):
        n.set_boundary(set(), frozenset())


def test_set_consts_conversions():
    n = tri(2)
    n.set_consts([2, 0.5, 3])
    with pytest.raises(ValueError, match="Expected a sequence of length 3, but got a sequence of length 2"):
        n.set_consts((1.0, 2.0))
    with pytest.raises(TypeError, match="argument 'consts'"):
        n.set_consts([1.0, 2.0, "x"])


def test_load_groups_conversions():
    n = tri(2)
    a, nodes = field()
    n.set_force(0, {0, 1}, a, nodes)
    n.set_force(-3, {0, 99}, a, nodes)
    n.set_moment(5, set(), a, nodes)
    with pytest.raises(OverflowError):
        n.set_force(2**31, set(), a, nodes)
    with pytest.raises(TypeError, match="argument 'cells'"):
        n.set_force(1, frozenset(), a, nodes)
    with pytest.raises(OverflowError):
        n.set_force(1, {-1}, a, nodes)
    with pytest.raises(TypeError, match="argument 'arena'"):
        n.set_moment(1, set(), "arena", nodes)
    with pytest.raises(OverflowError):
        n.set_moment(1, set(), a, [-1])


def test_embed_bcond_errors(raises_fatal):
    n = tri(3)
    n.set_boundary({0, 1, 2}, {(0, 1)})
    a, nodes = field(lambda a: a.add(0, 1))
    n.embed_bcond([0, -1, 1, 2], [(0, 1), (0, 1)], a, nodes)
    with raises_fatal("no entry found for key"):
        n.embed_bcond([], [(1, 0)], a, nodes)
    with raises_fatal("index out of bounds: the len is 3 but the index is 3"):
        n.embed_bcond([3], [], a, nodes)
    with pytest.raises(TypeError, match="argument 'vers'"):
        n.embed_bcond({0}, [], a, nodes)
    with pytest.raises(ValueError, match="Expected a sequence of length 2, but got a sequence of length 3"):
        n.embed_bcond([], [(0, 1, 2)], a, nodes)


def out_of_bounds(index):
    return f"index out of bounds: the len is 3 but the index is {index}"


# A vertex id out of range is named as the caller wrote it, a negative one too, never by a wrapped
# unsigned value (-2 is not 4294967294). In embed_bcond -k addresses vertex k, so only a k past the
# vertices is refused there, named as written too.
@pytest.mark.parametrize("call,message", [
    (lambda n, g: Nexus(PTS, {(0, -2): (2, set())}, []), out_of_bounds(-2)),
    (lambda n, g: Nexus(PTS, {(-1, 1): (2, set())}, []), out_of_bounds(-1)),
    (lambda n, g: Nexus(PTS, {}, [((0, 1, -2), (2, 2))]), out_of_bounds(-2)),
    (lambda n, g: Nexus(PTS, {}, [((-2**31, 1, 2), (3, 2))]), out_of_bounds(-2**31)),
    (lambda n, g: n.set_boundary({-2}, set()), out_of_bounds(-2)),
    (lambda n, g: n.set_boundary(set(), {(0, -1)}), out_of_bounds(-1)),
    (lambda n, g: n.set_boundary({0}, {(-2**31, 1)}), out_of_bounds(-2**31)),
    (lambda n, g: n.embed_bcond([-1, -3], [], *g), out_of_bounds(-3)),
    (lambda n, g: n.embed_bcond([1, -2**31], [], *g), out_of_bounds(-2**31)),
    (lambda n, g: n.embed_bcond([], [(0, -1)], *g), "no entry found for key"),
])
def test_a_negative_vertex_id_is_named_as_written(raises_fatal, call, message):
    n = tri(2)
    with raises_fatal(message):
        call(n, field())
    assert n.tot_dofs() == [0, -1]  # nothing was constrained


@pytest.mark.parametrize("vers,expected", [
    ([-1, -2], {(0, 0): 0.0, (1, 0): 2.0, (0, 1): 3.0}),  # vertex 0 unlisted keeps 0
    ([0, -1, 2, -2, 1], {(0, 0): 1.0, (1, 0): 2.0, (0, 1): 3.0}),  # k and -k: once each
])
def test_embed_bcond_reads_minus_k_as_vertex_k(vers, expected):
    # g = 1 + x + 2y; the curves' end points carry the stored vertex values.
    n = tri(2)
    n.set_boundary({0, 1, 2}, set())
    n.set_dofs()
    n.set_solver()
    n.embed_bcond(vers, [], *field(lambda a: a.add(a.add_f64(0, 1.0), a.mul_f64(1, 2.0))))
    n.set_consts([1.0, 2.0, 1.0])
    n.set_vals()
    xs, ys, zs = n.plot_curves(0)
    assert {(x, y): z for x, y, z in zip(xs, ys, zs) if z == z} == expected


def test_borrow_conflicts():
    n = tri(2)

    class Reentrant:
        def __index__(self):
            n.tot_dofs()  # a shared use while set_force holds the model exclusively
            return 1

    a, nodes = field()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        n.set_force(Reentrant(), set(), a, nodes)

    class ArenaUser:
        def __index__(self):
            n.set_force(0, set(), b, [0])  # converts b while b.sin holds it exclusively
            return 0

    b = Arena()
    b.new_var()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        b.sin(ArenaUser())


def test_thread_count_does_not_change_results(tmp_path):
    script = (
        "from kestrovan import Nexus\n"
        "pts=[(i%5, i//5) for i in range(25)]\n"
        "cells=[((a,a+1,a+5),(3,3)) for a in range(19) if a%5!=4]\n"
        "edges={}\n"
        "for (u,v,w),_ in cells:\n"
        "    for e in ((u,v),(u,w),(v,w)): edges[e]=(3,set())\n"
        "n=Nexus(pts,edges,cells); n.set_boundary(set(range(5)), set()); n.set_dofs()\n"
        "print(n.tot_dofs())\n"
    )
    outs = []
    for threads in ("1", "4"):
        env = dict(os.environ, KESTROVAN_NUM_THREADS=threads)
        outs.append(subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                                   text=True, check=True).stdout)
    assert outs[0] == outs[1]
