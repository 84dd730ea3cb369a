"""Nexus.set_vals from Python: a model whose exact solution lies in the discrete space is written
back exactly on meshes with every cell family, and calls out of order or with broken data raise
the fatal error instead of reading outside a list."""
import math
import re
import sys
import warnings

import pytest

from kestrovan import Arena, Nexus
from test_verification import solve_to

# The square [0, 1]² on the 3 × 3 vertex grid v(i, j) = i + 3j, vertex 4 moved off centre, in
# eight cells. With q < p the transition cells (v0 < v1, edge A = (v0, v1) of power q) are
# T1 Tri3, T3 Tri3 (edge A on the boundary), T4 Tri1 (edge A shared with T1), T5 and T6 Tri2
# (sharing edge A); T2, T7, T8 are plain and listed in ascending order.
CELLS = [((1, 4, 0), True), ((0, 3, 4), False), ((2, 5, 1), True), ((1, 4, 5), True),
         ((3, 7, 4), True), ((3, 7, 6), True), ((4, 5, 8), False), ((4, 7, 8), False)]
BOUNDARY_EDGES = {(0, 1), (1, 2), (2, 5), (5, 8), (7, 8), (6, 7), (3, 6), (0, 3)}
BOUNDARY_VERS = {0, 1, 2, 3, 5, 6, 7, 8}


def every_family(p, q):
    pts = [(0.5 * i, 0.5 * j) for j in range(3) for i in range(3)]
    pts[4] = (0.45, 0.58)
    cells, edges = [], {}
    a_edges = {tuple(sorted(v[:2])) for v, mixed in CELLS if mixed and q != p}
    for v, mixed in CELLS:
        mixed = mixed and q != p
        if not mixed:
            v = tuple(sorted(v))
        cells.append((v, (p, q if mixed else p)))
        for a, b in ((v[0], v[1]), (v[0], v[2]), (v[1], v[2])):
            key = (min(a, b), max(a, b))
            edges[key] = (q if key in a_edges else p, set())
    return Nexus(pts, edges, cells)


def arena(*outputs):
    """An arena with x, y as nodes 0, 1 and one output per function of (arena, x, y)."""
    g = Arena()
    x, y = g.new_var(), g.new_var()
    return g, [f(g, x, y) for f in outputs]


U = lambda g, x, y: g.add(g.mul(x, x), y)      # u = x² + y
UX = lambda g, x, y: g.mul_f64(x, 2.0)          # ∂u/∂x
UY = lambda g, x, y: g.new_cst(1.0)             # ∂u/∂y


def prepare_exact(nx, c0=1.0, c1=3.0, c2=0.5):
    """u = x² + y on the whole boundary, force 0 and moment (c1 − c0)·∇u: at φ = ∇u the form
    reduces to (c1 − c0)∫∇u·ψ, so (u, ∇u) is the discrete solution whenever it lies in the
    discrete space (u of degree 2, φ of degree 1, q ≤ p). Everything up to assemble."""
    nx.set_boundary(BOUNDARY_VERS, BOUNDARY_EDGES)
    nx.set_dofs()
    nx.set_solver()
    nx.embed_bcond(sorted(BOUNDARY_VERS), sorted(BOUNDARY_EDGES), *arena(U))
    nx.set_consts([c0, c1, c2])
    k = c1 - c0
    nx.set_moment(0, set(), *arena(lambda g, x, y: g.mul_f64(x, 2.0 * k), lambda g, x, y: g.new_cst(k)))


def solve_exact(nx, c0=1.0, c1=3.0, c2=0.5):
    """prepare_exact, assembled and solved."""
    prepare_exact(nx, c0, c1, c2)
    nx.assemble()
    solve_quietly(nx)


def solve_quietly(nx):
    """Repeats pcg to 1e-13 until a call ends without a warning: each call stops after as many
    iterations as there are free dofs and restarts from x."""
    for _ in range(50):
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            try:
                nx.solve(1e-13, "pcg")
                break
            except RuntimeWarning:
                continue


@pytest.mark.parametrize("p,q", [(2, 2), (3, 2), (4, 3), (6, 2), (6, 6)])
def test_exact_solution_is_written_back(p, q):
    nx = every_family(p, q)
    solve_exact(nx)
    assert nx.set_vals() is None
    if not hasattr(Nexus, "disp_err"):
        pytest.skip("the error norms that read the stored values are not built yet")
    # The error norms read the vertex, edge and cell values (interior ones included).
    assert nx.disp_err(arena(U), set()) < 1e-9
    assert nx.flux_err(arena(UX, UY), set()) < 1e-9
    # A second call stores the same values.
    nx.set_vals()
    assert nx.disp_err(arena(U), set()) < 1e-9


def exact_model(p, q, assembles=1, groups=None):
    """solve_exact's problem (u = x² + y, φ = ∇u) on every_family(p, q), assembled `assembles`
    times after set_solver; `groups(nx)`, when given, runs just before assembling."""
    nx = every_family(p, q)
    prepare_exact(nx)
    if groups:
        groups(nx)
    for _ in range(assembles):
        nx.assemble()
    solve_to(nx, 1e-13, 50)
    nx.set_vals()
    return nx.disp_err(arena(U), set()), nx.flux_err(arena(UX, UY), set())


def test_force_and_moment_groups_are_separate_memberships():
    # Cells 0 to 2 join force group 1 (a zero force, like group 0's), and a moment group 1 exists
    # with a wrong field: the cells keep the moment of group 0, so the solution stays exact. Put
    # into moment group 1 as well, they take its field and the solution is no longer exact.
    wrong = arena(lambda g, x, y: g.new_cst(5.0), lambda g, x, y: g.new_cst(-5.0))
    zero = arena(lambda g, x, y: g.new_cst(0.0))

    def force_only(nx):
        nx.set_force(1, {0, 1, 2}, *zero)
        nx.set_moment(1, set(), *wrong)

    def both(nx):
        force_only(nx)
        nx.set_moment(1, {0, 1, 2}, *wrong)

    assert max(exact_model(3, 3, groups=force_only)) < 1e-9
    assert min(exact_model(3, 3, groups=both)) > 1e-3


def test_second_assemble_doubles_both_sides_and_keeps_the_solution():
    # Without set_solver in between, assemble adds the system once more: matrix and right-hand
    # side double together, so the solution is the same exact one.
    assert max(exact_model(3, 2, assembles=2)) < 1e-9
    assert max(exact_model(5, 5, assembles=3)) < 1e-9


@pytest.mark.parametrize("p,q", [(4, 4), (5, 4)])
def test_embed_bcond_prescribes_u_and_the_tangential_part_of_phi(p, q):
    # On a constrained edge embed_bcond prescribes u from g and the tangential part of φ from the
    # derivative of g along the edge; the normal part of φ stays free. A manufactured solution
    # with φ·t = ∂u/∂s on the boundary but φ·n ≠ ∂u/∂n is then solved exactly when it lies in
    # the discrete space (u of degree 3, φ of degree 3, every boundary edge of power 4 or more):
    #   u = x²y + x,  w = (xy(1 − y), xy(1 − x)) (w·t = 0 on the sides of the unit square, w·n not),
    #   φ = ∇u + w = (3xy − xy² + 1, x² + xy − x²y),  ζ = curl φ = y − x,
    #   f = −c0 div(∇u − φ) = c0 (x − x² + y − y²),  m = −c0 ∇u + c1 φ + c2 (∂ζ/∂y, −∂ζ/∂x).
    # Only the derivatives of g enter an edge: the edges embedded from u + 7, after the vertices
    # from u, give the same solution.
    c0, c1, c2 = 1.0, 3.0, 0.5
    u = lambda g, x, y: g.add(g.mul(g.mul(x, x), y), x)
    ux = lambda g, x, y: g.add_f64(g.mul_f64(g.mul(x, y), 2.0), 1.0)
    uy = lambda g, x, y: g.mul(x, x)
    phi1 = lambda g, x, y: g.add_f64(g.sub(g.mul_f64(g.mul(x, y), 3.0), g.mul(x, g.mul(y, y))), 1.0)
    phi2 = lambda g, x, y: g.sub(g.add(g.mul(x, x), g.mul(x, y)), g.mul(g.mul(x, x), y))
    force = lambda g, x, y: g.mul_f64(g.sub(g.add(x, y), g.add(g.mul(x, x), g.mul(y, y))), c0)
    m1 = lambda g, x, y: g.add_f64(g.sub(g.mul_f64(phi1(g, x, y), c1), g.mul_f64(ux(g, x, y), c0)), c2)
    m2 = lambda g, x, y: g.add_f64(g.sub(g.mul_f64(phi2(g, x, y), c1), g.mul_f64(uy(g, x, y), c0)), c2)
    errors = []
    for edge_field in (u, lambda g, x, y: g.add_f64(u(g, x, y), 7.0)):
        nx = every_family(p, q)
        nx.set_boundary(BOUNDARY_VERS, BOUNDARY_EDGES)
        nx.set_dofs()
        nx.set_solver()
        nx.embed_bcond(sorted(BOUNDARY_VERS), [], *arena(u))
        nx.embed_bcond([], sorted(BOUNDARY_EDGES), *arena(edge_field))
        nx.set_consts([c0, c1, c2])
        nx.set_force(0, set(), *arena(force))
        nx.set_moment(0, set(), *arena(m1, m2))
        nx.assemble()
        solve_to(nx)
        nx.set_vals()
        errors.append((nx.disp_err(arena(u), set()), nx.flux_err(arena(phi1, phi2), set())))
    assert max(max(e) for e in errors) < 1e-9, errors
    # φ = ∇u is not the solution: its normal part differs from φ's on the boundary.
    assert nx.flux_err(arena(ux, uy), set()) > 1e-2


def one_cell(p, legs=1.0):
    nx = Nexus([(0.0, 0.0), (0.0, legs), (legs, 0.0)], {(0, 1): (p, set()), (0, 2): (p, set()), (1, 2): (p, set())},
               [((0, 1, 2), (p, p))])
    nx.set_consts([1.0, 2.0, 1.0])  # set_vals refuses the default constants
    return nx


def held_cell(p, consts, u, force=0.0, legs=1.0):
    """one_cell(p, legs) with every vertex and edge held at u (a constant, or a function of
    (arena, x, y)), the constants and a constant force, assembled (no free dof is left) and
    recovered."""
    nx = one_cell(p, legs)
    edges = {(0, 1), (0, 2), (1, 2)}
    nx.set_boundary({0, 1, 2}, edges)
    nx.set_dofs()
    nx.set_solver()
    nx.embed_bcond([0, 1, 2], sorted(edges), *arena(u if callable(u) else lambda g, x, y: g.new_cst(u)))
    nx.set_consts(list(consts))
    nx.set_force(0, set(), *arena(lambda g, x, y: g.new_cst(force)))
    nx.assemble()
    nx.set_vals()
    return nx


# A constant u held on the whole boundary: the interior values are u and φ = 0, whatever the
# constants. Recovered at the cell's own scale, C·ue overflowed (C near the constants 1e300, ue
# 1e10; or ue itself 1.7e308, whose edge projection overflowed as well) and the interior values,
# then the plots, energy and norms, were NaN. At the largest double itself the solve rounds the
# interior values above it from power 4 on (they were refused as lying beyond the range): solved
# about the middle of the held values, they are the held value.
@pytest.mark.parametrize("p,consts,u", [
    (3, (1e300, 2e300, 0.0), 1e10),
    (4, (1.0, 10.0, 1.0), 1.7e308),
    (4, (1.0, 10.0, 1.0), sys.float_info.max),
    (10, (1.0, 2.0, 1.0), sys.float_info.max),
    (10, (1e-300, 1e-299, 1e-300), 1e-10),
    (3, (1e-150, 1e200, 0.0), 1.0),  # c0 rows 2^1160 below the c1 rows: see below
])
def test_interiors_of_extreme_models_are_the_held_value(p, consts, u):
    nx = held_cell(p, consts, u)
    (_, _, zs), _ = nx.plot_disp(5)
    assert all(math.isclose(z, u, rel_tol=1e-11) for z in zs), zs
    for values in nx.plot_flux(5)[2:]:
        assert all(abs(v) <= 1e-11 * u for v in values), values
    assert nx.disp_err(arena(lambda g, x, y: g.new_cst(u)), set()) <= 1e-11 * u


ZERO = lambda g, x, y: g.new_cst(0.0)
RAMP = lambda g, x, y: g.add(x, g.mul(y, y))  # x + y²
BIG, TINY = 2.0 ** 1000, 2.0 ** -1000


# Cells whose interior rows span more than the double range, each against an ordinary twin, with
# (p, legs, u, constants, force) for the model and for its twin and the factor between their
# norms. c1/c0 beyond 2^60 changes u by less than its last bit; a constant added to u changes
# nothing else; loads and constants multiplied by one power of two keep the solution.
#  - c1/c0 = 1e330: D's c0 rows lie that far below its c1 rows. One exponent for D (its largest
#    entry's) put them below the normal range, and the cell was refused as too small for c2 = 0.
#  - loads of 2^-1070 at the cell's own size, where they were formed and lost digits: 3.8 % at
#    λ = 2^-990, all at 2^-1000.
#  - u of 2^1000 with tangential values of 2^-1000 on its edges under c1/c0 = 2^2000: their
#    products with C are normal; one exponent for ue, its largest value's, took them as 0, and
#    they sink below the normal range unless the unit scale leaves room below its right side.
#  - c1 − c0 = 2^-40·c0: the interior values lie about 2^40 above the right side, room the unit
#    scale must leave above it.
#  - c0 = 2^-1015: rows of D near the foot of the range against columns of C that hold only
#    rounding (the bubble's coupling with a vertex), so that s_i·2^-c_j lies beyond the range.
@pytest.mark.parametrize("model,twin,factor,norm", [
    ((5, 1.0, 0.0, (1e-160, 1e170, 0.0), 1e-160), (5, 1.0, 0.0, (1e-160, 1e130, 0.0), 1e-160), 1.0, "disp"),
    ((3, 2.0 ** -40, 0.0, (2.0 ** -990, 10 * 2.0 ** -990, 0.0), 1.3 * 2.0 ** -990),
     (3, 2.0 ** -40, 0.0, (1.0, 10.0, 0.0), 1.3), 1.0, "disp"),
    ((3, 2.0 ** -40, 0.0, (2.0 ** -1000, 10 * 2.0 ** -1000, 0.0), 1.3 * 2.0 ** -1000),
     (3, 2.0 ** -40, 0.0, (1.0, 10.0, 0.0), 1.3), 1.0, "disp"),
    ((5, 1.0, lambda g, x, y: g.add(g.new_cst(BIG), g.mul_f64(RAMP(g, x, y), TINY)), (TINY, BIG, 0.0), 0.0),
     (5, 1.0, RAMP, (1.0, BIG, 0.0), 0.0), TINY, "flux"),
    ((6, 1.0, RAMP, (2.0 ** 600, 2.0 ** 600 + 2.0 ** 560, 0.0), 2.0 ** 600),
     (6, 1.0, RAMP, (1.0, 1.0 + 2.0 ** -40, 0.0), 1.0), 1.0, "disp"),
    ((3, 1.0, 0.0, (2.0 ** -1015, 2.0 ** -15, 0.0), 2.0 ** -1015), (3, 1.0, 0.0, (1.0, BIG, 0.0), 1.0), 1.0, "disp"),
], ids=["c1/c0 1e330", "loads 2^-1070", "loads 2^-1080", "ue across 2^2000", "c1 - c0 2^-40 c0", "c0 2^-1015"])
def test_interiors_whose_rows_span_the_double_range_are_their_twins(model, twin, factor, norm):
    def report(p, legs, u, consts, force):
        nx = held_cell(p, consts, u, force, legs)
        return nx.disp_err(arena(ZERO), set()) if norm == "disp" else nx.flux_err(arena(ZERO, ZERO), set())
    want = report(*twin)
    assert want > 0.0
    assert math.isclose(report(*model), factor * want, rel_tol=1e-12)


def test_interior_values_beyond_the_double_range_are_refused(raises_fatal):
    # The bubble a force of 1 raises on the cell held at 0 (the unit model), added to u = 1.5e308:
    # a force of 1e308 gives interior values inside the double range, 1.7e308 values beyond it.
    bump = max(held_cell(3, (1.0, 2.0, 0.0), 0.0, 1.0).plot_disp(4)[0][2])
    (_, _, zs), _ = held_cell(3, (1.0, 2.0, 0.0), 1.5e308, 1e308).plot_disp(4)
    assert math.isclose(max(zs), 1.5e308 + 1e308 * bump, rel_tol=1e-12)
    with raises_fatal() as info:
        held_cell(3, (1.0, 2.0, 0.0), 1.5e308, 1.7e308)
    match = re.fullmatch(re.escape("cell 0 (shortest edge 1, longest edge 1.41): its interior values lie beyond the "
                                   "double range: recovered from its boundary values, up to 1.5e+308, and its loads "
                                   "under the constants (1.0, 2.0, 0.0), they reach about ")
                         + r"(\S+)" + re.escape(" at power 3; smaller prescribed values or loads, or larger "
                                                 "constants, help (the solution scales as the loads over the "
                                                 "constants)!"), info.value.args[0])
    assert match and float(match[1]) > sys.float_info.max, info.value.args[0]


def test_before_set_dofs_the_cell_raises(raises_fatal):
    # Nothing is numbered: vertices and edges get no values, and the cell, whose runs hold none
    # of its ids, is refused instead of solved with values it does not have.
    nx = one_cell(3)
    nx.set_solver()
    with raises_fatal("cell 0 (vertices (0, 1, 2), powers (3, 3)) has no numbered unknowns: call set_dofs (after "
                      "set_boundary) first!"):
        nx.set_vals()
    assert nx.tot_dofs() == [4, -1]  # the model is usable again


def test_before_set_solver_the_first_free_dof_raises(raises_fatal):
    nx = one_cell(3)
    nx.set_dofs()
    with raises_fatal("index out of bounds: the len is 0 but the index is 0"):
        nx.set_vals()


def test_of_several_failing_edges_the_smallest_key_is_reported(raises_fatal):
    # All vertices constrained, no set_solver: every edge reads its free ids from an empty
    # solution. The first cell (0, 1, 3) numbers its edge (0, 1), the smallest key, first: ids
    # 0 and 1. Each model has its own edge-map order, which must not choose the edge reported.
    pts = [(i / 2, j / 2) for j in range(3) for i in range(3)]
    cells = [((a, a + 1, a + 3), (3, 3)) for a in (0, 1, 3, 4)] + [((a + 1, a + 3, a + 4), (3, 3)) for a in (0, 1, 3, 4)]
    edges = {e: (3, set()) for (u, v, w), _ in cells for e in ((u, v), (u, w), (v, w))}
    for _ in range(20):
        nx = Nexus(pts, edges, cells)
        nx.set_consts([1.0, 2.0, 1.0])
        nx.set_boundary(set(range(9)), set())
        nx.set_dofs()
        with raises_fatal("index out of bounds: the len is 0 but the index is 0"):
            nx.set_vals()


@pytest.mark.parametrize("p,message", [
    (2, None),  # power 2 evaluates no field
    (3, "index out of bounds: the len is 3 but the index is 5"),
])
def test_moment_node_outside_its_arena(p, message, raises_fatal):
    nx = one_cell(p)
    nx.set_dofs()
    nx.set_solver()
    m = Arena()
    m.new_var()
    m.new_var()
    m.new_cst(1.0)
    nx.set_moment(0, set(), m, [2, 5])
    if message is None:
        assert nx.set_vals() is None
    else:
        with raises_fatal(message):
            nx.set_vals()


def test_model_without_cells():
    nx = Nexus([(0.0, 0.0), (1.0, 0.0)], {}, [])
    nx.set_consts([1.0, 2.0, 1.0])
    nx.set_dofs()
    nx.set_solver()
    assert nx.set_vals() is None


def test_set_vals_takes_no_arguments():
    nx = one_cell(2)
    with pytest.raises(TypeError):
        nx.set_vals(1)


# A constant held at the largest double: from power 4 on its edge values and interior values are
# that constant (above), so u_h is constant and its energy 0. Summed from the values themselves,
# the rounding of Σ a_k·∇N_k over them, about 1e292, squared lay beyond the range, and energy()
# raised OverflowError; taken about the middle of each cell's values of u, where the energy would
# leave the range, it is gone. At powers 2 and 3 the edge projection (and at 3 the interior
# recovery) rounds to finite values some ulps below the constant, which are kept: the energy of
# those ulps lies beyond the range (api/energy.hpp states these figures).
@pytest.mark.parametrize("p,about", [(2, "6.9e+585"), (3, "5.32e+586")] + [(p, None) for p in range(4, 11)])
def test_the_energy_of_a_constant_at_the_largest_double(p, about):
    nx = held_cell(p, (1.0, 2.0, 1.0), sys.float_info.max)
    if about is None:
        assert nx.energy() == 0.0
    else:
        with pytest.raises(OverflowError, match=re.escape(
                f"energy(): the energy, about {about}, lies beyond the largest double (1.8e+308)")):
            nx.energy()
