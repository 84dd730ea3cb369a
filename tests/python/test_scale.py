"""Scale is a class: a model moved to any size, with its constants and loads scaled to match, or
with its constants and loads multiplied together by a power of two, is the unit model (the same
u, its energy and norms scaled as the map says), or it is refused with a fatal error that names
the cell and double precision as the cause; an energy beyond the double range raises
OverflowError. Never another problem's answer, never 0.0 for a value that is not 0."""
import math
import os
import re
import sys
import warnings
from decimal import Decimal

import pytest

from conftest import solve_silenced
from kestrovan import Arena, Nexus
from test_assemble import grid
from test_verification import plate


def square(p):
    """[0, 1]² in 2 × 2 squares, 8 right cells, every vertex ascending."""
    pts, edges, cells, vers, bedges = grid(2, p)
    return pts, edges, cells, vers, bedges


def irregular(p):
    """The warped and graded 4 × 4 plate with transition cells of every family (power p − 1 along
    its middle line and its first column's diagonals) from power 3 on."""
    (pts, edges, cells), vers, bedges, _ = plate(4, p, p - 1 if p > 2 else None, warp=0.06, grade=1.5)
    return pts, edges, cells, vers, bedges


def constant(*values):
    a = Arena()
    a.new_var()
    a.new_var()
    return a, [a.new_cst(v) for v in values]


def report(mesh, p, size=1.0, both=1.0, loads=1.0, solver="pcg"):
    """The mesh scaled by `size`, u = 0 on its boundary, constants (1, 10, size²)·both, force
    both·loads/size², moment (both·loads/(2·size), 0): the map x -> size·x leaves the discrete
    problem as it is at size 1 (φ -> φ/size, c2 -> c2·size², f -> f/size², m -> m/size). Returns
    the energy, disp_err and flux_err against 0, or the exception a call raised."""
    pts, edges, cells, vers, bedges = mesh(p)
    nx = Nexus([(x * size, y * size) for x, y in pts], edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([both, 10.0 * both, size * size * both])
    nx.set_force(0, set(), *constant(both * loads / (size * size)))
    nx.set_moment(0, set(), *constant(both * loads / (2.0 * size), 0.0))
    try:
        nx.assemble()
    except BaseException as e:  # the fatal error is no Exception
        return e
    solve_to(nx, math.ulp(0.0), solver)  # met by no residual but 0: on to the floor
    nx.set_vals()
    values = []
    for call in (nx.energy, lambda: nx.disp_err(constant(0.0), set()), lambda: nx.flux_err(constant(0.0, 0.0), set())):
        try:
            values.append(call())
        except OverflowError as e:
            values.append(e)
    return values


def solve_to(nx, tol, solver="pcg"):
    """The solver from the last iterate until a call meets tol or finds no better x: the floor."""
    for _ in range(100):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            nx.solve(tol, solver)
        if not caught or "x is unchanged" in str(caught[-1].message):
            return


UNIT = {}


def unit(mesh, p, solver="pcg"):
    key = (mesh, p, solver)
    if key not in UNIT:
        UNIT[key] = report(mesh, p, solver=solver)
    return UNIT[key]


FATAL = re.compile(r"cell \d+ \(shortest edge .*\): .*double precision at power \d+|"
                   r"the assembled row of dof \d+ .* beyond the largest double")


# (size, both, loads), what follows from the unit model's energy E, disp_err D and flux_err F, and
# whether a refusal (a cell named, double precision the cause) may or must come instead.
# Unchecked, the sizes from 2^±300 on lost the curl term (c2 = 0's answer) or were refused as
# too small, loads 2^600 gave an energy of 0.0, and constants 2^-1040 solved to another problem.
NEVER, MAY, MUST = "never", "may", "must"
CASES = [
    # size: the same problem, disp_err (an L² norm of u over an area size²) times size
    (2.0 ** -500, 1.0, 1.0, lambda E, D, F: (E, D * 2.0 ** -500, F), NEVER),
    (2.0 ** -300, 1.0, 1.0, lambda E, D, F: (E, D * 2.0 ** -300, F), NEVER),
    (2.0 ** 300, 1.0, 1.0, lambda E, D, F: (E, D * 2.0 ** 300, F), NEVER),
    (2.0 ** 500, 1.0, 1.0, lambda E, D, F: (E, D * 2.0 ** 500, F), NEVER),
    (1e100, 1.0, 1.0, lambda E, D, F: (E, D * 1e100, F), NEVER),
    # constants and loads together: the same u, the energy times the factor
    (1.0, 2.0 ** -1000, 1.0, lambda E, D, F: (E * 2.0 ** -1000, D, F), NEVER),
    (1.0, 2.0 ** 1000, 1.0, lambda E, D, F: (E * 2.0 ** 1000, D, F), NEVER),
    (2.0 ** 250, 2.0 ** -400, 1.0, lambda E, D, F: (E * 2.0 ** -400, D * 2.0 ** 250, F), NEVER),
    (2.0 ** -250, 2.0 ** 400, 1.0, lambda E, D, F: (E * 2.0 ** 400, D * 2.0 ** -250, F), NEVER),
    # constants and loads apart: u times the loads' factor, the energy times that squared and the
    # constants' (entries of A at 2^±350, of b at 2^±300: their products leave the range unless
    # the matrix is scaled too)
    (1.0, 2.0 ** 350, 2.0 ** -50, lambda E, D, F: (E * 2.0 ** 250, D * 2.0 ** -50, F * 2.0 ** -50), NEVER),
    (1.0, 2.0 ** -350, 2.0 ** 50, lambda E, D, F: (E * 2.0 ** -250, D * 2.0 ** 50, F * 2.0 ** 50), NEVER),
    # loads alone: u and the norms times the factor, the energy times its square
    (2.0 ** 200, 1.0, 2.0 ** 600, lambda E, D, F: (OverflowError, D * 2.0 ** 800, F * 2.0 ** 600), NEVER),
    (2.0 ** -200, 1.0, 2.0 ** -500, lambda E, D, F: (E * 2.0 ** -1000, D * 2.0 ** -700, F * 2.0 ** -500), NEVER),
    # at the top of the range: the square's cells hold c2/L² = 2^1021, the irregular ones' overflow
    (1.0, 2.0 ** 1020, 1.0, lambda E, D, F: (E * 2.0 ** 1020, D, F), MAY),
    # below it: constants in the subnormal range, every system underflows
    (1.0, 2.0 ** -1040, 1.0, lambda E, D, F: (E * 2.0 ** -1040, D, F), MUST),
]


def case_id(case):
    size, both, loads = (f"2^{math.log2(v):g}" if math.log2(v).is_integer() else f"{v:g}" for v in case[:3])
    return f"size {size}, constants and loads {both}, loads {loads}"


@pytest.mark.parametrize("mesh,solver", [(square, "pcg"), (irregular, "pcg"), (square, "cg"), (square, "cr")])
@pytest.mark.parametrize("p", [2, 3, pytest.param(8, marks=pytest.mark.plain_run(
    "power 8 runs the paths of powers 2 and 3 with longer solves"))])
@pytest.mark.parametrize("size,both,loads,want,refusal", CASES, ids=[case_id(c) for c in CASES])
def test_a_model_of_any_scale_is_the_unit_model_or_refused(mesh, solver, p, size, both, loads, want, refusal):
    # Each solver works on its system scaled by powers of two where its entries or loads lie far
    # from 1, so that no product or squared norm leaves the range: unscaled, cg stopped after 0
    # iterations with constants 2^±1000, and cr solved to another problem.
    got = report(mesh, p, size, both, loads, solver)
    if not isinstance(got, list):
        assert refusal != NEVER and type(got).__name__ == "FatalError" and FATAL.match(got.args[0]), got
        return
    assert refusal != MUST, got
    for value, expected in zip(got, want(*unit(mesh, p, solver))):
        if expected is OverflowError:
            assert isinstance(value, OverflowError), value
        else:
            # About 1e-10: the solves of the scaled models stop at their own floors.
            assert isinstance(value, float) and value != 0.0, value
            assert math.isclose(value, expected, rel_tol=1e-9), (value, expected)


def exact_at(size, p):
    """u = (x/size)² + y/size and φ = ∇u on the square moved to `size`, constants (1, 3, size²/2),
    no force, moment (c1 − c0)∇u, u prescribed on the boundary: the discrete solution is exact,
    so the error norms are rounding, about 1e-16 of ‖u‖ (size) and ‖φ‖ (1)."""
    pts, edges, cells, vers, bedges = square(p)
    nx = Nexus([(x * size, y * size) for x, y in pts], edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()

    def field(*outputs):
        a = Arena()
        x, y = a.new_var(), a.new_var()
        xs, ys = a.mul_f64(x, 1.0 / size), a.mul_f64(y, 1.0 / size)
        return a, [out(a, xs, ys) for out in outputs]

    u = lambda a, x, y: a.add(a.mul(x, x), y)
    ux = lambda a, x, y: a.mul_f64(x, 2.0 / size)
    uy = lambda a, x, y: a.new_cst(1.0 / size)
    nx.embed_bcond(sorted(vers), sorted(bedges), *field(u))
    nx.set_consts([1.0, 3.0, 0.5 * size * size])
    nx.set_moment(0, set(), *field(lambda a, x, y: a.mul_f64(ux(a, x, y), 2.0), lambda a, x, y: a.mul_f64(uy(a, x, y), 2.0)))
    nx.assemble()
    solve_to(nx, math.ulp(0.0))
    nx.set_vals()
    return nx.disp_err(field(u), set()) / size, nx.flux_err(field(ux, uy), set())


@pytest.mark.parametrize("size", [2.0 ** -500, 2.0 ** 500])
@pytest.mark.parametrize("p", [2, 3])
def test_error_norms_of_an_exact_solution_at_any_size(size, p):
    # The errors are rounding at every size: the squares behind the flux error, of about
    # (1e-16/size)², are formed on the cell at unit size. Unchecked, at 2^500 they underflowed and
    # flux_err returned 0.0.
    for norm in exact_at(size, p):
        assert 0.0 < norm < 1e-12, norm


def plate4(side):
    """The 4 × 4 power-3 plate of side `side`, its boundary held, dofs and solver set."""
    pts, edges, cells, vers, bedges = grid(4, 3)
    nx = Nexus([(x * side, y * side) for x, y in pts], edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    return nx, cells, vers, bedges


def solved_or_refusal(nx):
    """Assembles the model, solves it to its floor and recovers it; returns it, or the exception
    `assemble` raised."""
    try:
        nx.assemble()
    except BaseException as e:  # the fatal error is no Exception
        return e
    solve_to(nx, math.ulp(0.0))
    nx.set_vals()
    return nx


def loaded_plate(side, factor, small=None):
    """The 4 × 4 power-3 plate of side `side`, u held at 0, constants (1, 10, 0)·factor and force
    factor, or factor·small on its odd cells. Returns the model assembled and solved to its floor,
    or the exception `assemble` raised."""
    nx, cells, _, _ = plate4(side)
    nx.set_consts([factor, 10.0 * factor, 0.0])
    nx.set_force(0, set(), *constant(factor))
    if small is not None:
        nx.set_force(1, set(range(1, len(cells), 2)), *constant(factor * small))
    return solved_or_refusal(nx)


def text3(exponent, divisor=1):
    """2^exponent / divisor as a message writes it to 3 digits, also below the double range."""
    return format(Decimal(2) ** exponent / divisor, ".3g")


# Cell loads are force × area at unit size scaled back by the area's power of two: on the plate of
# side 2^-e the largest, ∫f·B of a cubic Bernstein function B over a cell of area 2^(-2e-5), is
# f·2^(-2e-5)/10 (every cubic one integrates to area/10). With constants and force both 2^-1000 the
# solution is that of factor 1 (max u 6.8e-26 at side 2^-40), but the loads, 2^(-2e-1005)/10, lie
# below the smallest normal double, and so does the whole right-hand side, whose steps there are
# far coarser than the solution's under a diagonal of about 2^-1000: unchecked, u came out
# exactly 0 at side 2^-40 and 0.43 % off at 2^-30, silently.
@pytest.mark.parametrize("e", [40, 30, 20])
def test_loads_below_the_normal_range_are_refused_naming_the_cell(e):
    h = 2.0 ** -e / 4
    head = (f"cell 0 (shortest edge {h:.3g}, longest edge {h * math.sqrt(2):.3g}): its loads, up to "
            f"{text3(-2 * e - 1005, 10)}, reach below the smallest normal double (2.2e-308), and so does the whole "
            "right-hand side of the system (its largest entry ")
    tail = (", fewer digits than it could hold: the loads are too small against the constants "
            f"({2.0 ** -1000!r}, {10 * 2.0 ** -1000!r}, 0.0) for double precision on a cell of this size at power 3; "
            "loads and constants multiplied together by one factor keep the solution, so larger loads with the "
            "constants scaled to match help!")
    got = loaded_plate(2.0 ** -e, 2.0 ** -1000)
    assert type(got).__name__ == "FatalError", got
    message = got.args[0]
    assert message.startswith(head) and message.endswith(tail), message
    assert "), which gives the solution, about b over a diagonal of at most " in message
    # The same model at factor 1 holds its loads in the normal range.
    assert isinstance(loaded_plate(2.0 ** -e, 1.0), Nexus)


def test_loads_below_the_normal_range_on_some_cells_only_give_the_unit_answer():
    # Constants and force 2^-1000 on the plate of side 1, its odd cells loaded 2^-60 times less:
    # their loads, up to 2^-1065/10 (cells of area 2^-5), lie below the normal range, the others'
    # (2^-1005/10) and the right-hand side inside it, which the solution's digits follow; the
    # digits the small loads lose lie below the rounding of b. The unit model (factor 1) is the
    # same problem.
    got, want = loaded_plate(1.0, 2.0 ** -1000, 2.0 ** -60), loaded_plate(1.0, 1.0, 2.0 ** -60)
    assert isinstance(got, Nexus), got
    assert math.isclose(got.energy(), want.energy() * 2.0 ** -1000, rel_tol=1e-9)
    zero = constant(0.0)
    assert math.isclose(got.disp_err(zero, set()), want.disp_err(zero, set()), rel_tol=1e-9)


def held_plate(factor, g):
    """The 4 × 4 power-3 plate of side 1, constants (1, 10, 0)·factor, no loads, u = g·x·y held on
    its boundary: the solution is g times that of g = 1 whatever the factor. Returns disp_err
    against 0 of the model solved to its floor, or the exception `assemble` raised."""
    nx, _, vers, bedges = plate4(1.0)
    a = Arena()
    x, y = a.new_var(), a.new_var()
    nx.embed_bcond(sorted(vers), sorted(bedges), a, [a.mul_f64(a.mul(x, y), g)])
    nx.set_consts([factor, 10.0 * factor, 0.0])
    got = solved_or_refusal(nx)
    return got if isinstance(got, BaseException) else got.disp_err(constant(0.0), set())


# The right-hand side of a model without loads is the prescribed values times the rows, about
# g·2^-1000 under constants 2^-1000: with g = 2^-60 it lies below the normal range while the
# solution, about g, could hold every digit (unchecked, disp_err came out 8e-5 off); with g = 2^-10
# it lies inside the range and the model is the unit one. The largest prescribed value is g, at
# the corner (1, 1).
@pytest.mark.parametrize("g", [2.0 ** -60, 2.0 ** -10], ids=["2^-60", "2^-10"])
def test_prescribed_values_too_small_against_the_constants_are_refused(g):
    got = held_plate(2.0 ** -1000, g)
    if g > 2.0 ** -20:
        assert math.isclose(got, held_plate(1.0, 1.0) * g, rel_tol=1e-9), got
        return
    assert type(got).__name__ == "FatalError", got
    message = got.args[0]
    assert message.startswith("the right-hand side of the system, up to "), message
    assert message.endswith(
        f", fewer digits than it could hold: the prescribed values, up to {g:.3g}, times the rows of the matrix are too "
        f"small for double precision against constants as small as ({2.0 ** -1000!r}, {10 * 2.0 ** -1000!r}, 0.0); "
        "constants and loads multiplied together by one factor keep the solution, so larger constants, with the loads "
        "scaled to match, help!"), message


def strip(p, length, height):
    """The rectangle [0, length] x [0, height] in two power-p cells, u = x/length prescribed on its
    boundary, constants (1, 10, length²), no loads; solved and recovered. Moved to length 1 it is
    the rectangle 1 x height/length with constants (1, 10, 1): the same problem. Returns the energy
    and the values of u along the short edge x = length (plot_curves)."""
    pts = [(0.0, 0.0), (length, 0.0), (length, height), (0.0, height)]
    edges = {e: (p, set()) for e in ((0, 1), (1, 2), (0, 2), (2, 3), (0, 3))}
    nx = Nexus(pts, edges, [((0, 1, 2), (p, p)), ((0, 2, 3), (p, p))])
    boundary = [(0, 1), (1, 2), (2, 3), (0, 3)]
    nx.set_boundary({0, 1, 2, 3}, set(boundary))
    nx.set_dofs()
    nx.set_solver()
    a = Arena()
    x, _ = a.new_var(), a.new_var()
    nx.embed_bcond([0, 1, 2, 3], boundary, a, [a.mul_f64(x, 1.0 / length)])
    nx.set_consts([1.0, 10.0, length * length])
    nx.assemble()
    solve_to(nx, math.ulp(0.0))
    nx.set_vals()
    xs, _, zs = nx.plot_curves(4)
    return nx.energy(), [z for x, z in zip(xs, zs) if x == length]


# An edge far shorter than its cell: the projection of its prescribed values worked at the edge's
# own size, where 1/length² leaves the range. Unchecked, the short edge of 2^-512 read 1, 0.625,
# 0.5, 0.625, 1 at power 2 (energy 682.67 against 0.0010986), and from power 3 assemble refused the
# model, blaming loads and prescribed values of order 1.
@pytest.mark.parametrize("p", [2, 3, 6])
def test_an_edge_far_shorter_than_its_cell_is_prescribed_as_at_unit_size(p):
    energy, short_edge = strip(p, 2.0 ** -500, 2.0 ** -512)
    unit_energy, _ = strip(p, 1.0, 2.0 ** -12)
    assert math.isclose(energy, unit_energy, rel_tol=1e-10), (energy, unit_energy)
    assert short_edge and all(math.isclose(z, 1.0, rel_tol=1e-12) for z in short_edge), short_edge


def held_cell(p, legs, c, consts):
    """One right cell of power p and legs `legs`, u = c·(x + 2y)/legs prescribed on every vertex
    and edge (no dof is free), constants `consts`; solved and recovered. Returns its energy, and
    disp_err and flux_err against 0."""
    nx = Nexus([(0.0, 0.0), (legs, 0.0), (0.0, legs)], {e: (p, set()) for e in ((0, 1), (0, 2), (1, 2))},
               [((0, 1, 2), (p, p))])
    nx.set_boundary({0, 1, 2}, {(0, 1), (0, 2), (1, 2)})
    nx.set_dofs()
    nx.set_solver()
    a = Arena()
    x, y = a.new_var(), a.new_var()
    u = a.mul_f64(a.add(a.mul_f64(x, 1.0 / legs), a.mul_f64(a.mul_f64(y, 1.0 / legs), 2.0)), c)
    nx.embed_bcond([0, 1, 2], [(0, 1), (0, 2), (1, 2)], a, [u])
    nx.set_consts(list(consts))
    nx.assemble()
    solve_silenced(nx, 0.0, "pcg")
    nx.set_vals()
    return nx.energy(), nx.disp_err(constant(0.0), set()), nx.flux_err(constant(0.0, 0.0), set())


# The flux prescribed along an edge comes from the boundary field's derivatives, which at the
# cell's own size may lie below the normal range where the flux along the edge, ∇u·(P1 − P0), does
# not: ∇u = c·(1, 2)/L is flushed to 0 at L = 2^500, c = 2^-580, and keeps 14 bits as a subnormal
# at the other two large sizes; at L = 2^-500 it is 2^420. The model is the unit cell's (L = c = 1,
# constants (1, 3, 0)) with its energy times 2^800·c², disp_err times c·L and flux_err times c. At
# power 2 the recovered φ is ∇u itself: energy ½(c1 − c0)|∇u|²·area = 2.5, disp_err
# √∫(x + 2y)² = √(7/12), flux_err |∇u|·√area = √2.5. Unchecked, the flux along the edges was
# prescribed as 0 at 2^500 (energy 0.5 of its value at power 2, flux_err 0.0) and 2e-5 off at 2^300.
@pytest.mark.parametrize("legs,c", [(2.0 ** 500, 2.0 ** -580), (2.0 ** 300, 1.3 * 2.0 ** -760),
                                    (2.0 ** 100, 1.3 * 2.0 ** -960), (2.0 ** -500, 2.0 ** -80)],
                         ids=["2^500", "2^300", "2^100", "2^-500"])
def test_boundary_fields_whose_derivatives_lie_below_the_range_at_the_cells_size(legs, c):
    consts = (2.0 ** 800, 3.0 * 2.0 ** 800, 0.0)
    for p in range(2, 11):
        unit = (2.5, math.sqrt(7.0 / 12.0), math.sqrt(2.5)) if p == 2 else held_cell(p, 1.0, 1.0, (1.0, 3.0, 0.0))
        want = (unit[0] * 2.0 ** 800 * c * c, unit[1] * c * legs, unit[2] * c)
        got = held_cell(p, legs, c, consts)
        assert all(math.isclose(g, w, rel_tol=1e-12) for g, w in zip(got, want)), (p, got, want)


# A constant boundary value at the top of the range is prescribed: the values of u along each
# edge are the constant, which lies inside the range (the C++ projection tests hold the values).
# Unchecked, the solve for an edge's values rounded them beyond the largest double from power 4
# on (from up to 1,024 ulps below it at power 10), and embed_bcond refused them as lying beyond
# the double range.
@pytest.mark.parametrize("ulps", [0, 16, 1024])
def test_a_constant_boundary_value_at_the_top_of_the_range_is_prescribed(ulps):
    g = sys.float_info.max
    for _ in range(ulps):
        g = math.nextafter(g, 0.0)
    for p in range(2, 11):
        nx = Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)], {e: (p, set()) for e in ((0, 1), (0, 2), (1, 2))},
                   [((0, 1, 2), (p, p))])
        nx.set_boundary({0, 1, 2}, {(0, 1), (0, 2), (1, 2)})
        nx.set_dofs()
        nx.embed_bcond([0, 1, 2], [(0, 1), (0, 2), (1, 2)], *constant(g))


def big_cell(p, held_edges, c, force, bump=False):
    """One power-p cell with legs 2^200, its vertices (and, if `held_edges`, its edges) held at 0,
    constants c·(1, 1.1, 0) and force `force` (or, with `bump`, force times 27·λ0·λ1·λ2, the
    bubble of the cell's barycentric coordinates, which its interior functions take most of),
    solved and recovered. Returns the values of u at the points of plot_disp(2), sorted, or the
    exception a call raised."""
    L = 2.0 ** 200
    nx = Nexus([(0.0, 0.0), (L, 0.0), (0.0, L)], {e: (p, set()) for e in [(0, 1), (0, 2), (1, 2)]},
               [((0, 1, 2), (p, p))])
    nx.set_boundary({0, 1, 2}, {(0, 1), (0, 2), (1, 2)} if held_edges else set())
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([c, 1.1 * c, 0.0])
    if bump:
        a = Arena()
        x, y = a.new_var(), a.new_var()
        x, y = a.mul_f64(x, 1.0 / L), a.mul_f64(y, 1.0 / L)
        nx.set_force(0, set(), a, [a.mul_f64(a.mul(a.mul(x, y), a.rev_sub_f64(1.0, a.add(x, y))), 27.0 * force)])
    else:
        nx.set_force(0, set(), *constant(force))
    solved = solved_or_refusal(nx)
    return solved if isinstance(solved, BaseException) else sorted(solved.plot_disp(2)[0][2])


BIG_CELL = "cell 0 (shortest edge 1.61e+60, longest edge 2.27e+60): "
BIG_ROW = ("the assembled row of dof 0 (a value of u on edge (0, 1); cell 0 holds it) is not finite: its right-hand "
           "side, the loads of the cells that meet there less their rows times the prescribed values, adds up beyond "
           "the largest double; smaller loads or prescribed values help!")


def too_large_loads(p, force=None):
    """The refusal of loads beyond the double range, as a pattern; the field's largest value at the
    rule points is `force` or, for None, any."""
    largest = re.escape(f"{force:.3g}") if force is not None else r"[0-9.e+]+"
    return (re.escape(BIG_CELL + "its loads are not finite: its force or moment field, up to ") + largest +
            re.escape(f" at its rule points, is too large for double precision on a cell of this size at power {p}; "
                      "smaller loads (the solution scales with them) help!"))


# (p, edges held, c, m): the force 2^m·c/2^400 gives u = 2^m times the u of force c/2^400, and
# loads of the cell's own size c·2^m/((p + 1)(p + 2)) (every Bernstein function of power p
# integrates to 2/((p + 1)(p + 2)) times the area, 2^399): under c = 2^100 they near the largest
# double while u, below 2^930, fits. Condensation and the power-2 solve of the edge rows run on the loads
# scaled down, where their partial sums stay inside the range; unchecked, from m = 926 at power 3
# (loads 3.6e307) they passed the largest double and the cell was refused, its solution named
# beyond the double range. Loads that are not finite at the cell's size, and condensed loads of
# a free row beyond the largest double, are named as such; so are interior loads beyond the range
# where the boundary's are not (the bump): unchecked, they were condensed into values that are not
# finite and the solution was named. A power-2 cell with every value
# prescribed has no solution of its own to check: unchecked, its edge rows were solved as free and
# refused under loads near 2^918 against constants 2^-100.
@pytest.mark.parametrize("p,held_edges,c,m,bump,refusal", [
    pytest.param(3, True, 2.0 ** 100, 926, False, None, id="power 3, held, c 2^100, m 926"),
    # loads 1.4e308, every value of its boundary held
    pytest.param(3, True, 2.0 ** 100, 928, False, None, id="power 3, held, c 2^100, m 928"),
    pytest.param(10, True, 2.0 ** 100, 931, False, None, id="power 10, held, c 2^100, m 931"),
    pytest.param(3, True, 2.0 ** 100, 928, True, None, id="power 3, held, c 2^100, m 928, bump"),
    # the edge rows solved with the vertices held
    pytest.param(2, False, 2.0 ** 100, 927, False, None, id="power 2, free edges, c 2^100, m 927"),
    # u is 0: every value prescribed
    pytest.param(2, True, 2.0 ** -100, 1022, False, None, id="power 2, held, c 2^-100, m 1022"),
    # loads 2.9e308
    pytest.param(3, True, 2.0 ** 100, 929, False, too_large_loads(3, 2.0 ** 629), id="power 3, held, c 2^100, m 929"),
    pytest.param(3, True, 2.0 ** 100, 929, True, too_large_loads(3), id="power 3, held, c 2^100, m 929, bump"),
    # loads 1.4e308, condensed onto its free edge rows beyond the largest double
    pytest.param(5, False, 2.0 ** 100, 929, False, re.escape(BIG_ROW), id="power 5, free edges, c 2^100, m 929"),
])
def test_loads_near_the_largest_double_give_the_scaled_solution_or_name_the_loads(p, held_edges, c, m, bump, refusal):
    got = big_cell(p, held_edges, c, math.ldexp(c, m - 400), bump)
    if refusal is not None:
        assert type(got).__name__ == "FatalError" and re.fullmatch(refusal, got.args[0]), got
        return
    assert isinstance(got, list), got
    want = [math.ldexp(z, m) for z in big_cell(p, held_edges, c, c * 2.0 ** -400, bump)]
    assert all(math.isclose(a, b, rel_tol=1e-10) for a, b in zip(got, want)) and len(got) == len(want), (got, want)


# ---- solves near the top of the range --------------------------------------------------------
# The README's loop on models whose system lies near the largest double. Unchecked, the second
# call of a twin at 2^1018 formed its start residual b - A x at the system's own scale, where
# A x overflows, and every later call ended "residual norm inf ... x is unchanged" with u 6e-4 off;
# a held constant of 1e308 did the same from its second call, and 1.5 2^1023, whose iterates
# pass the largest double on their way, was called "beyond the double range" with u 0 at every
# free unknown. |b| of the held constants lies beyond the largest double, and was warned as inf.

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "examples"))
from solve_loop import solve_until  # noqa: E402


def twin(k, solver):
    """The unit square in 4 × 4 squares cut from (i, j) to (i + 1, j + 1), power 3, u held at 0
    on its boundary, constants (1, 1.0003, 0.0234), force 1 + xy and moment (sin x, y/2), all
    times 2^k (the same u at every k), solved by the README's loop; the loop's outcome and u at
    the plot points, in order of place."""
    (pts, edges, cells), vers, bedges, _ = plate(4, 3, warp=0.0)
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    s = math.ldexp(1.0, k)
    nx.set_consts([s, 1.0003 * s, 0.0234 * s])
    f = Arena()
    x, y = f.new_var(), f.new_var()
    nx.set_force(0, set(), f, [f.mul_f64(f.add_f64(f.mul(x, y), 1.0), s)])
    m = Arena()
    x, y = m.new_var(), m.new_var()
    nx.set_moment(0, set(), m, [m.mul_f64(m.sin(x), s), m.mul_f64(y, 0.5 * s)])
    nx.assemble()
    out = solve_until(nx, 1e-12, solver)
    nx.set_vals()
    (xs, ys, us), _ = nx.plot_disp(2)
    return out, [u for _, _, u in sorted(zip(xs, ys, us))]


@pytest.mark.parametrize("solver", ["pcg", "cg"])
@pytest.mark.parametrize("k", [1010, 1018, 1021])
def test_twins_near_the_largest_double_solve_to_the_unit_model(k, solver):
    want_out, want = twin(0, solver)
    out, got = twin(k, solver)
    assert out.end == want_out.end == "converged", (out, want_out)
    top = max(abs(u) for u in want)
    assert max(abs(a - b) for a, b in zip(got, want)) <= 1e-8 * top and len(got) == len(want)


# Right-hand sides whose entries span more binades than a double holds: loads of 1e200 beside
# 1e-250, exponential forces across 2,000 binades, a held value of 1e130 under constants of 1e166
# beside a load of 1e-254. The working scale brings the largest entry to 1, where the smallest
# round off, far below tol. Unchecked (the working scale kept every bit of b, so its largest
# entries stayed near 2^470), the solvers' squares overflowed: every call stopped at 0
# iterations, "x is unchanged", u 0 at every free unknown, and the loop ended "unchanged".
def wide_loads(k, p, consts, forces, held=0.0, side_x0=False, warp=0.0):
    """The plate of `plate` (interior vertices moved by `warp`), u = `held` on its boundary (only
    on the side x = 0 with side_x0), constants `consts`, one force group per (cells, arena, nodes)
    of `forces`; assembled."""
    (pts, edges, cells), vers, bedges, _ = plate(k, p, warp=warp)
    if side_x0:
        bedges = {e for e in bedges if pts[e[0]][0] == 0.0 == pts[e[1]][0]}
        vers = {v for e in bedges for v in e}
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.embed_bcond(sorted(vers), sorted(bedges), *constant(held))
    nx.set_consts(list(consts))
    for group, (where, arena, nodes) in enumerate(forces):
        nx.set_force(group, where, arena, nodes)
    nx.assemble()
    return nx


def exp_force(a, rate):
    """exp(a − rate·x)."""
    f = Arena()
    x, _ = f.new_var(), f.new_var()
    return f, [f.exp(f.sub(f.new_cst(a), f.mul(f.new_cst(rate), x)))]


WIDE_LOADS = [
    # (id, model, its unit twin: the same u times `factor`, loads spanning few binades)
    # a force on every cell, and cell 0 in a group of its own (its force in place of group 0's)
    ("1e200 beside 1e-250", lambda: wide_loads(3, 3, (1, 2, 1), [(set(), *constant(1e200)), ({0}, *constant(1e-250))]),
     lambda: wide_loads(3, 3, (1, 2, 1), [(set(), *constant(1.0)), ({0}, *constant(0.0))]), 1e200),
    ("1e280 beside 1e-180", lambda: wide_loads(3, 3, (1, 2, 1), [(set(), *constant(1e280)), ({0}, *constant(1e-180))]),
     lambda: wide_loads(3, 3, (1, 2, 1), [(set(), *constant(1.0)), ({0}, *constant(0.0))]), 1e280),
    ("exp(460.5 - 1500x)", lambda: wide_loads(8, 3, (1, 10, 0), [(set(), *exp_force(460.5, 1500))]),
     lambda: wide_loads(8, 3, (1, 10, 0), [(set(), *exp_force(60.5, 1500))]), math.exp(400)),
    ("exp(700 - 2100x)", lambda: wide_loads(8, 3, (1, 10, 0), [(set(), *exp_force(700, 2100))]),
     lambda: wide_loads(8, 3, (1, 10, 0), [(set(), *exp_force(300, 2100))]), math.exp(400)),
    ("held -1e130, constants 1e166, load 1e-254",
     lambda: wide_loads(2, 2, (1e166, 2e166, 0), [(set(), *constant(1e-254))], held=-1e130, side_x0=True),
     lambda: wide_loads(2, 2, (1e166, 2e166, 0), [], held=-1.0, side_x0=True), 1e130),
]


@pytest.mark.parametrize("solver", ["pcg", "cg", "cr"])
@pytest.mark.parametrize("make,make_unit,factor", [c[1:] for c in WIDE_LOADS], ids=[c[0] for c in WIDE_LOADS])
def test_loads_across_many_binades_solve(make, make_unit, factor, solver):
    nx, unit_nx = make(), make_unit()
    out = solve_until(nx, 1e-10, solver)
    assert out.end == "converged", out
    assert solve_until(unit_nx, 1e-12, solver).end == "converged"
    got, want = [], []
    for model, into in ((nx, got), (unit_nx, want)):
        model.set_vals()
        (xs, ys, us), _ = model.plot_disp(2)
        into.extend(u for _, _, u in sorted(zip(xs, ys, us)))
    top = max(abs(u) for u in want)
    assert max(abs(a / factor - b) for a, b in zip(got, want)) <= 1e-6 * top and len(got) == len(want)


def held_constant(c, consts, k=3, p=6, warp=0.0, force=0.0):
    """u = c held on the boundary of the unit square in k × k squares, power p (interior vertices
    moved by `warp`), no loads but a constant `force`: without it the solution is u = c, φ = 0."""
    return wide_loads(k, p, consts, [(set(), *constant(force))], held=c, warp=warp)


@pytest.mark.parametrize("consts", [(1.0, 2.0, 1.0), (2.0 ** -100, 2.0 ** -99, 2.0 ** -100)])
@pytest.mark.parametrize("c", [5e307, 8.9e307, 1e308, 1.5 * 2.0 ** 1023])
def test_a_constant_held_near_the_largest_double_comes_back(c, consts):
    nx = held_constant(c, consts)
    out = solve_until(nx, 1e-12)
    assert out.end == "converged", out
    with warnings.catch_warnings(record=True) as caught:  # one more call, which warns
        warnings.simplefilter("always")
        nx.solve(1e-300, "pcg")
    text = str(caught[-1].message)
    assert " inf" not in text and "the solution lies beyond" not in text, text
    # |b| beyond the largest double is named so: under constants near 1 it is about 4c
    assert text.endswith("(beyond the largest double))") == (consts[0] == 1.0), text
    nx.set_vals()
    assert nx.disp_err(constant(c), set()) <= 1e-8 * c


# Constants whose matrix the guard cannot scale exactly: under c0 near 1e200 a tiny c2 leaves
# entries near 1e200 and near c2 in one row, so A stays at its own scale, b is scaled to 1, and
# |A p|^2 passes the largest double though cr's step does not. Unchecked, cr stepped by 0: every
# call ended "x is unchanged" with u 0 at the free unknowns, and the README's loop "unchanged".
@pytest.mark.parametrize("solver", ["cr", "cg", "pcg"])
@pytest.mark.parametrize("consts", [(1e200, 4e200, 1e-300), (1e300, 4e300, 1e-300), (1e200, 4e200, 5e-324)])
def test_a_matrix_too_wide_to_scale_solves_to_the_held_constant(consts, solver):
    nx = held_constant(-1.0, consts, k=1, p=2)
    out = solve_until(nx, 1e-12, solver)
    assert out.end == "converged", out
    nx.set_vals()
    assert nx.disp_err(constant(-1.0), set()) <= 1e-12


# Held values of u from 2^1023 on are solved about their middle ū (assemble): the right-hand side
# is formed from g − ū and x holds u − ū, so a constant comes back as itself up to the rounding of
# its edge projections, also at the largest double. Unchecked, from c = DBL_MAX·(1 − 2^-12) every
# call of pcg and cg found "the solution beyond the double range" and left u 0 at every free
# unknown (their iterates pass c by a fraction of it: 27 % at the first refresh on the 2 × 2
# plate), cr ended 8 % to 28 % off, and at power 10 set_vals refused interior values "beyond the
# double range" from DBL_MAX·(1 − 2^-10) on; under constants (1, 2, 1) assemble refused the
# right-hand side, the held values times rows of about 4, as adding up beyond the largest double.
M = sys.float_info.max
TOP_CONSTANTS = [M * (1.0 - 2.0 ** -10), M * (1.0 - 2.0 ** -12), M * (1.0 - 2.0 ** -16), M * (1.0 - 2.0 ** -40), M,
                 -M, 2.0 ** 1023]
TOP_PLATES = [
    # (k, p, warp, constants): the plate of `held_constant`
    (2, 6, 0.0, (0.1, 0.13, 0.5)),
    (2, 6, 0.0, (0.001, 0.002, 0.001)),
    (2, 6, 0.0, (1.0, 2.0, 1.0)),
    (1, 6, 0.0, (0.1, 0.13, 0.5)),
    (2, 10, 0.0, (0.1, 0.13, 0.5)),
    (3, 4, 0.06, (0.001, 0.002, 0.001)),
    (4, 3, 0.06, (0.1, 0.13, 0.5)),
]


@pytest.mark.parametrize("solver", ["pcg", "cg", "cr"])
@pytest.mark.parametrize("k,p,warp,consts", TOP_PLATES, ids=[f"{k}x{k} power {p} warp {w} {c}" for k, p, w, c in TOP_PLATES])
@pytest.mark.parametrize("c", TOP_CONSTANTS, ids=["M(1-2^-10)", "M(1-2^-12)", "M(1-2^-16)", "M(1-2^-40)", "M", "-M",
                                                  "2^1023"])
def test_a_constant_held_in_the_top_binade_comes_back(c, k, p, warp, consts, solver):
    nx = held_constant(c, consts, k, p, warp)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = solve_until(nx, 1e-12, solver)
        nx.solve(1e-300, solver)
    assert out.end != "beyond range", out
    assert not any("beyond the double range" in str(w.message) for w in caught), [str(w.message) for w in caught]
    nx.set_vals()
    # the unit model (c = 1) ends about 1e-6 off on the 2 × 2 plate at power 6: the shifted
    # system holds only the rounding of the held values
    assert nx.disp_err(constant(c), set()) <= 1e-12 * abs(c)
    (_, _, us), _ = nx.plot_disp(2)
    assert all(math.isclose(u, c, rel_tol=1e-12) for u in us)


# A system is formed about the middle of its held values of u where one lies at 2^1023 or beyond:
# a second assemble, which adds to the system, must form its rows about the same value. Unchecked,
# rows about 1.5·2^1023 and rows about 0 added up to a system of neither: u = 1.5·2^1023, then 1.0
# held, ended "converged" with u = −3.6e292 where the doubled system gives (1.5·2^1023 + 1)/2.
# set_solver starts the system anew, about nothing. The refusal says what each side's rows were
# formed about: held values whose middle is 0 are no values below 2^1023 (`half`: the second
# value held at every other boundary vertex only), also where the largest of them is 2^1023 itself
# (at power 2 the edges' values of 2^1023 held round below it, and the vertices' bound the middle).
@pytest.mark.parametrize("first,second,half,p,says", [
    (1.5 * 2.0 ** 1023, 1.0, False, 4, "would add rows formed about the held values themselves (all below 2^1023)"),
    (1.0, 1.5 * 2.0 ** 1023, False, 4, "holds rows formed about the held values themselves (all below 2^1023)"),
    (1.5 * 2.0 ** 1023, 1.2 * 2.0 ** 1023, False, 4, "would add rows formed about the middle of the held values"),
    (M, -M, True, 4, "would add rows formed about the held values themselves (their middle is 0)"),
    (2.0 ** 1023, -2.0 ** 1023, True, 2, "would add rows formed about the held values themselves (their middle is 0)"),
    (1.5 * 2.0 ** 1023, 1.5 * 2.0 ** 1023, False, 4, None),  # the same middle: the doubled system
    (1.0, 2.0, False, 4, None),                              # both below: about nothing
])
def test_a_second_assemble_adds_only_rows_formed_about_the_same_value(first, second, half, p, says):
    nx = held_constant(first, (1.0, 2.0, 1.0), 3, p)
    (pts, edges, cells), vers, bedges, _ = plate(3, p, warp=0.0)
    if half:
        nx.embed_bcond(sorted(vers)[::2], [], *constant(second))
    else:
        nx.embed_bcond(sorted(vers), sorted(bedges), *constant(second))
    if says is None:
        nx.assemble()
        assert solve_until(nx, 1e-12).end == "converged"
        nx.set_vals()
        (_, _, us), _ = nx.plot_disp(2)
        # the free unknowns at the mean of the two systems' solutions, the boundary at the held
        # values now, the cells' interiors recovered between
        mean = 0.5 * first + 0.5 * second
        assert any(math.isclose(u, mean, rel_tol=1e-10) for u in us)
        assert all(min(mean, second) * (1 - 1e-10) <= u <= max(mean, second) * (1 + 1e-10) for u in us)
        return
    with pytest.raises(BaseException) as info:
        nx.assemble()
    assert type(info.value).__name__ == "FatalError" and "set_solver before assemble" in info.value.args[0], info.value
    assert says in info.value.args[0], info.value
    # nothing changed: the system of the first assemble solves as it did, about its own middle
    assert solve_until(nx, 1e-12).end == "converged"
    nx.embed_bcond(sorted(vers), sorted(bedges), *constant(first))
    nx.set_vals()
    (_, _, us), _ = nx.plot_disp(2)
    assert all(math.isclose(u, first, rel_tol=1e-10) for u in us), (min(us), max(us))
    if half:
        return
    nx.embed_bcond(sorted(vers), sorted(bedges), *constant(second))
    # set_solver starts anew: x = 0 about nothing (u 0 at the free vertices and edges, the held
    # values on the boundary, the cells' interiors recovered between), then the second constant
    # assembles and solves
    nx.set_solver()
    nx.set_vals()
    (_, _, us), _ = nx.plot_disp(2)
    assert 0.0 in us and max(abs(u) for u in us) <= 1.001 * abs(second), max(us)
    nx.assemble()
    assert solve_until(nx, 1e-12).end == "converged"
    nx.set_vals()
    (_, _, us), _ = nx.plot_disp(2)
    assert all(math.isclose(u, second, rel_tol=1e-10) for u in us)


def held_apart():
    """The README's grid(3, 3, 4), constants (1, 2, 1), no load, u held at the largest double on the
    boundary vertices with x < 0.5 (and the edges between them) and at minus it on the rest."""
    (pts, edges, cells), vers, bedges, _ = plate(3, 4, warp=0.0)
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    left = {v for v in vers if pts[v][0] < 0.5}
    left_edges = {e for e in bedges if set(e) <= left}
    nx.embed_bcond(sorted(left), sorted(left_edges), *constant(M))
    nx.embed_bcond(sorted(vers - left), sorted(bedges - left_edges), *constant(-M))
    nx.set_consts([1.0, 2.0, 1.0])
    return nx, vers, bedges


def last_cell_apart(k):
    """The plate of `plate` in k × k squares at power 3, u held at 0 on its boundary vertices (its
    edges free), constants (1, 2, 1), a force of 1 on every cell but the last, whose force is
    infinite. k = 0: the two cells of the README's first model at power 3, the first held wholly
    (its three vertices and edges), so that it adds nothing to the system."""
    if k == 0:
        sides = [(0, 1), (0, 2), (1, 2), (1, 3), (2, 3)]
        pts, edges = [(0, 0), (1, 0), (0, 1), (1, 1)], {e: (3, set()) for e in sides}
        cells = [((0, 1, 2), (3, 3)), ((1, 2, 3), (3, 3))]
        vers, bedges = {0, 1, 2}, set(sides[:3])
    else:
        (pts, edges, cells), vers, _, _ = plate(k, 3, warp=0.0)
        bedges = set()
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1.0, 2.0, 1.0])
    nx.set_force(0, set(), *constant(1.0))
    nx.set_force(1, {len(cells) - 1}, *constant(math.inf))
    return nx, vers, bedges


def held_at_one(nx, vers, bedges):
    nx.embed_bcond(sorted(vers), sorted(bedges), *constant(1.0))


def last_force_finite(nx, vers, bedges):
    nx.set_force(1, set(), *constant(1.0))  # the field of group 1, the last cell's


LEFT = ("the system holds what a refused assemble left (the rows of the cells it added before it was refused{}), and "
        "this assemble would add to it: set_solver before assemble starts the system anew!")


# An assemble refused once it has added cells leaves their rows in the system; the next assemble,
# without set_solver, is refused before it writes, naming what was left and set_solver, whatever
# its own inputs are now. Unchecked, the first row's second assemble (1.0 held everywhere, as its
# refusal says) repeated that refusal word for word, blaming held values no longer there, and the
# second row's passed, adding a whole system to one without its last cell (a system of neither).
# An assemble whose refusal added nothing (its one cell with free unknowns refused before it wrote)
# leaves the system as it was: the next one adds to it as usual. In each row, set_solver and the
# mended inputs then give the system assembled once from them.
@pytest.mark.parametrize("build,mend,first,says", [
    (held_apart, held_at_one, "its right-hand side, the loads of the cells that meet there less their rows times "
     "the prescribed values, adds up beyond the largest double; smaller loads or prescribed values help!",
     LEFT.format(", values beyond the double range among them")),
    (lambda: last_cell_apart(3), last_force_finite, "its loads are not finite", LEFT.format("")),
    (lambda: last_cell_apart(0), last_force_finite, "its loads are not finite", None),
], ids=["rows beyond the range", "the last cell's loads", "nothing added"])
def test_an_assemble_after_a_refused_one_names_what_it_left(build, mend, first, says):
    def assembled_once(nx):
        assert solve_until(nx, 1e-12).end == "converged"
        nx.set_vals()
        return nx.energy(), nx.disp_err(constant(0.0), set())

    nx, vers, bedges = build()
    with pytest.raises(BaseException) as info:
        nx.assemble()
    assert type(info.value).__name__ == "FatalError" and first in info.value.args[0], info.value
    mend(nx, vers, bedges)
    if says is not None:
        for _ in range(2):  # the refusal writes nothing and keeps what was left
            with pytest.raises(BaseException) as info:
                nx.assemble()
            assert info.value.args == (says,), info.value
        nx.set_solver()
    nx.assemble()
    fresh, vers, bedges = build()
    mend(fresh, vers, bedges)
    fresh.assemble()
    for got, want in zip(assembled_once(nx), assembled_once(fresh)):
        assert math.isclose(got, want, rel_tol=1e-9, abs_tol=1e-20), (got, want)


# The |b| a warning gives where the system is solved about the held middle is that of the plain
# system, loads and held values both: at u = 2^1023 (about its middle) it is twice that of
# u = 2^1022 (plain, below the shift) under half the loads, within the six digits of the text.
def test_b_about_the_held_middle_is_the_plain_b():
    def b_of(nx):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            nx.solve(5e-324, "pcg")
        return float(re.search(r"right-hand side has norm (\S+?)\)", str(caught[-1].message)).group(1))

    about = b_of(held_constant(2.0 ** 1023, (0.1, 0.13, 0.5), 2, 4, force=1e307))
    plain = b_of(held_constant(2.0 ** 1022, (0.1, 0.13, 0.5), 2, 4, force=0.5e307))
    assert math.isclose(about, 2.0 * plain, rel_tol=1e-5), (about, plain)


# |b| of the plain system where its products with the held middle pass the range even at 2^-64:
# it is written in full, not "nan", and the loop forms its tol from it. The two models: a sliver
# (1e-5 × 1e-13, power 4) holding u = M + 1e100·y/1e-13 on one side under constants (1e200,
# 1e201, 3.8977e-320); the unit square in two cells at power 7 holding M on its boundary under
# constants near 9e307 and a force of M.
def two_cells(pts, p, diagonal):
    a, b = diagonal
    rest = [v for v in range(4) if v not in diagonal]
    cells = [(tuple(sorted((a, b, v))), (p, p)) for v in rest]
    edges = {tuple(sorted(e)): (p, set()) for (c, _) in cells for e in ((c[0], c[1]), (c[0], c[2]), (c[1], c[2]))}
    return Nexus(pts, edges, cells)


def sliver_held_steeply():
    nx = two_cells([(0, 0), (1e-5, 0), (0, 1e-13), (1e-5, 1e-13)], 4, (1, 2))
    nx.set_boundary({0, 2}, {(0, 2)})
    nx.set_dofs()
    nx.set_solver()
    g = Arena()
    g.new_var()
    y = g.new_var()
    nx.embed_bcond([0, 2], [(0, 2)], g, [g.add(g.new_cst(M), g.mul_f64(y, 1e100 / 1e-13))])
    nx.set_consts([1e200, 1e201, 3.8977e-320])
    nx.set_force(0, set(), *constant(0.0))
    return nx


def square_held_at_the_top():
    nx = two_cells([(0, 0), (1, 0), (0, 1), (1, 1)], 7, (0, 3))
    sides = [(0, 1), (0, 2), (1, 3), (2, 3)]
    nx.set_boundary({0, 1, 2, 3}, set(sides))
    nx.set_dofs()
    nx.set_solver()
    nx.embed_bcond([0, 1, 2, 3], sides, *constant(M))
    nx.set_consts([8.99e307, 8.99e307 * (1 + 1e-12), 1e-200])
    nx.set_force(0, set(), *constant(M))
    return nx


@pytest.mark.parametrize("solver", ["pcg", "cg", "cr"])
@pytest.mark.parametrize("model,b", [(sliver_held_steeply, "2.43655e+501"), (square_held_at_the_top, "1.80624e+615")])
def test_a_plain_b_far_beyond_the_range_is_written_in_full(model, b, solver):
    nx = model()
    nx.assemble()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nx.solve(5e-324, solver)
    assert str(caught[-1].message).endswith(f"(the right-hand side has norm {b} (beyond the largest double))"), \
        str(caught[-1].message)
    nx = model()
    nx.assemble()
    out = solve_until(nx, 1e-10, solver)
    # tol = 1e-10·|b| lies beyond the largest double: the loop asks for the largest double and the
    # floor's residual meets it
    assert out.end == "converged" and out.tol == M, out


# A force on top of a constant held near the largest double: u = c + f·w, w the solution of the
# unit force with u held at 0 (up to about 0.15 on this plate, its unit model). Where u passes the
# largest double, every call says so, whatever its tol, and the loop ends "beyond range"; set_vals
# then refuses the interior values, before it writes anything. At 1e290 f·w lies below half an ulp
# of M and u rounds to M, and at −1e300 it lies inside. Unchecked (the system is solved about the
# held middle, so x itself stays small), the calls met tol silently and the loop ended
# "converged"; only set_vals found the solution beyond.
@pytest.mark.parametrize("solver", ["pcg", "cg", "cr"])
@pytest.mark.parametrize("c,force,beyond", [(M, 1e300, True), (M, 1e307, True), (M, M / 1e6, True),
                                            (M * (1.0 - 2.0 ** -10), M / 4, True), (M, 1e290, False),
                                            (M, -1e300, False)])
def test_loads_on_a_constant_held_at_the_largest_double(c, force, beyond, solver):
    nx = held_constant(c, (1.0, 2.0, 1.0), 3, 4, force=force)
    if beyond:
        for tol in (0.0, 1e-12 * c, 1e290):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                nx.solve(tol, solver)
            assert "; the solution lies beyond the double range" in str(caught[-1].message), (tol, caught)
    out = solve_until(nx, 1e-12, solver)
    if beyond:
        assert out.end == "beyond range", out
        with pytest.raises(BaseException) as info:
            nx.set_vals()
        assert type(info.value).__name__ == "FatalError", info.value
        assert "lie beyond the double range" in info.value.args[0], info.value.args[0]
        return
    assert out.end == "converged", out
    nx.set_vals()
    (_, _, us), _ = nx.plot_disp(2)
    assert all(math.isclose(u, M, rel_tol=1e-8) for u in us) and max(us) == M


# A model whose whole solution lies below the double range: under constants near 1e300 a force of
# 1e-250 gives u near 5e-552, and every value rounds to 0 as the call hands x back. The call says
# so, and the README's loop ends at its first call (it used to stall after 31 calls, each warning
# with a residual of |b|); a force of 1, u near 1e-301, solves. So does a solution among the
# subnormal numbers (constants near the largest double, a force of 1, power 6): x comes back with
# few digits, and the calls go on lowering its residual (taken for a solution below the range,
# the loop ended there after 4 calls of cg and 5 of cr). Where a call from x = 0 is cut off at
# its n iterations before it solves the system (3 × 3 squares at power 5, 193 rows, u near
# 1e-500), its iterates lie below the range: x comes back 0 again, every later call would repeat
# it, and the call says so (the loop stalled after 31 calls).
@pytest.mark.parametrize("solver", ["pcg", "cg", "cr"])
@pytest.mark.parametrize("k,p,consts,force,told", [
    (2, 3, (1e300, 2e300, 0.0), 1e-250, "the solution lies"),
    (2, 3, (1e300, 2e300, 0.0), 1e-300, "the solution lies"),
    (3, 5, (1e250, 2e250, 1e250), 1e-250, "the iterates lie"),
    (2, 3, (1e300, 2e300, 0.0), 1.0, None),
    (2, 6, (M / 4, M / 2, 0.0), 1.0, None),
])
def test_a_solution_below_the_double_range_is_told(k, p, consts, force, told, solver):
    out = solve_until(wide_loads(k, p, consts, [(set(), *constant(force))]), 1e-12, solver)
    if told is None:
        assert out.end == "converged", out
        return
    assert out.end == "below range" and out.calls == 1, out
    nx = wide_loads(k, p, consts, [(set(), *constant(force))])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nx.solve(0.0, solver)
    text = str(caught[-1].message)
    assert text.endswith(f"; {told} below the double range: every value of x rounds to 0"
                         + (", as at the start, so another call would repeat this one" if told == "the iterates lie" else "")
                         + "; larger loads and prescribed values, which u scales with, or smaller constants help"), text


# Where the system is held about its middle, the values x stands for, x + ū, count at a refresh:
# u held at M under a force of 1.6e308 lies a binade or more beyond the range and the call ends
# at a refresh soon past it (46 iterations of pcg on this plate; judged by x alone, which stays
# small, only the 30th refresh in a row beyond ended it, after 1306). Under 1e308 it lies less
# than a binade beyond, and the 30th refresh ends it (1306); x + ū, which passes the largest
# double there, is weighed in halves, so that it is no inf taken for a binade beyond at once.
@pytest.mark.parametrize("solver", ["pcg", "cg", "cr"])
@pytest.mark.parametrize("force,binade", [(1.6e308, True), (1e308, False)])
def test_a_solution_held_beyond_the_range_ends_by_its_distance(force, binade, solver):
    nx = held_constant(M, (0.1, 0.2, 0.1), 8, 6, force=force)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nx.solve(0.0, solver)
    text = str(caught[-1].message)
    assert "; the solution lies beyond the double range" in text, text
    iterations = int(re.search(r"after (\d+) iterations", text).group(1))
    assert (iterations <= 200) if binade else (iterations >= 1000), text


# A start that meets tol ends the call before any iterate shows where the solution lies: silent,
# x as it was, whatever the solution; set_vals then finds the values beyond, and a smaller tol
# warns. (What docs/range.md says of a tol the start meets.)
@pytest.mark.parametrize("solver", ["pcg", "cg", "cr"])
@pytest.mark.parametrize("tol", [math.inf, 1e308])
def test_a_start_that_meets_tol_ends_silently_whatever_the_solution(tol, solver):
    nx = held_constant(M, (1.0, 2.0, 1.0), 2, 3, force=1e306)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nx.solve(tol, solver)
    assert not caught, [str(w.message) for w in caught]
    with pytest.raises(BaseException) as info:
        nx.set_vals()
    assert "interior values lie beyond the double range" in info.value.args[0], info.value
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nx.solve(1e-3, solver)
    assert "; the solution lies beyond the double range" in str(caught[-1].message), caught[-1].message
