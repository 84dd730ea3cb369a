"""assemble and set_vals refuse what gives no positive definite system, with an error that says
what to mend, instead of returning NaN or garbage: constants outside c0 > 0, c1 > c0, c2 >= 0,
cells whose map cannot be inverted, and interior blocks whose factorisation meets a pivot that
is not positive beyond rounding. set_consts, energy and the error norms take any constants."""
import math
import re

import pytest

from kestrovan import Nexus
from test_assemble import model
from test_recover import U, UX, UY, arena, every_family, solve_exact, solve_quietly
from test_verification import assembled_plate

INF, NAN = math.inf, math.nan


def consts_message(c0, c1, c2):
    return (f"constants (c0, c1, c2) = ({c0!r}, {c1!r}, {c2!r}) give no positive definite form: assemble and "
            "set_vals need c0 > 0, c1 > c0 and c2 >= 0, all finite; call set_consts with such values!")


@pytest.mark.parametrize("consts", [
    (1.0, 1.0, 1.0),     # the defaults: singular interiors from power 3, a singular system at 2
    (1.0, 0.5, 1.0),     # c1 < c0: indefinite
    (0.0, 1.0, 1.0),     # c0 = 0
    (-1.0, 2.0, 1.0),
    (1.0, 2.0, -0.5),    # c2 < 0
    (NAN, 2.0, 1.0),
    (1.0, INF, 1.0),
    (1.0, 2.0, -INF),
])
def test_constants_without_a_definite_form_are_refused_before_any_write(consts, raises_fatal):
    nx = every_family(4, 3)
    solve_exact(nx)  # constants (1, 3, 0.5)
    nx.set_vals()
    energy = nx.energy()
    nx.set_solver()  # zero system and zero solution: a write by a refused call would show
    nx.set_consts(consts)  # stored as given
    with raises_fatal(consts_message(*consts)):
        nx.assemble()
    with raises_fatal(consts_message(*consts)):
        nx.set_vals()
    # The energy and the error norms are defined for any constants.
    for value in (nx.energy(), nx.disp_err(arena(U), set()), nx.flux_err(arena(UX, UY), set())):
        assert isinstance(value, float)
    # set_vals wrote nothing: the stored values give the energy they gave.
    nx.set_consts([1.0, 3.0, 0.5])
    assert nx.energy() == energy
    # assemble added nothing: the zero system assembles once and solves to the exact solution.
    nx.assemble()
    solve_quietly(nx)
    nx.set_vals()
    assert nx.disp_err(arena(U), set()) < 1e-9
    assert nx.flux_err(arena(UX, UY), set()) < 1e-9


def interior_message(cell, ni):
    return re.compile(re.escape(f"cell {cell}: its interior block is not positive definite beyond rounding (pivot ")
                      + rf"\d+ of {ni}: radicand \S+, diagonal \S+\); c1 - c0 is too small against c1 and c2, or "
                      r"the cell too distorted!")


@pytest.mark.parametrize("p,consts,ni", [
    (4, (1.0, 1.0 + 1e-15, 1.0), 11),     # NaN energy and errors after a solve of 0 iterations
    (10, (1.0, 1.0 + 1e-12, 1e-3), 116),
])
def test_interior_blocks_not_definite_in_double_precision_are_refused(p, consts, ni, raises_fatal):
    nx = model(n=2, p=p, consts=consts)
    with raises_fatal() as info:
        nx.assemble()
    assert interior_message(0, ni).fullmatch(info.value.args[0]), info.value.args[0]
    with raises_fatal() as info:
        nx.set_vals()
    assert interior_message(0, ni).fullmatch(info.value.args[0]), info.value.args[0]
    # With constants far enough apart the same model assembles and solves.
    nx.set_consts([1.0, 2.0, 1.0])
    nx.set_solver()
    nx.assemble()
    solve_quietly(nx)
    nx.set_vals()
    assert math.isfinite(nx.energy())


def test_strongly_graded_power_ten_cells_are_not_refused():
    # Cells of aspect ratio up to 8⁶ at power 10: their interior blocks meet radicands of about
    # 1,300 ε·D[i][i], far above the rounding of the subtraction that forms them, and the plate
    # solves to its discretisation error. A floor of 16·n·ε·D[i][i] refused cell 0.
    nx, u = assembled_plate(8, 10, warp=0.0, grade=6)
    solve_quietly(nx)
    nx.set_vals()
    assert nx.disp_err(u, set()) < 1e-7


def test_the_failing_cell_is_named_and_the_cells_before_it_keep_their_values(raises_fatal):
    # A power-3 cell and a separate power-10 cell with c1 − c0 = 1e-12: only the power-10
    # interior block is not definite in double precision (unchecked, its energy is NaN). Both
    # cells form one chunk.
    pts = [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), (2.0, 0.0), (3.0, 0.0), (2.0, 1.0)]
    edges = {(0, 1): (3, set()), (0, 2): (3, set()), (1, 2): (3, set()),
             (3, 4): (10, set()), (3, 5): (10, set()), (4, 5): (10, set())}
    nx = Nexus(pts, edges, [((0, 1, 2), (3, 3)), ((3, 4, 5), (10, 10))])
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1.0, 1.0 + 1e-12, 1.0])
    for call in (nx.assemble, nx.set_vals):
        with raises_fatal() as info:
            call()
        assert interior_message(1, 116).fullmatch(info.value.args[0]), info.value.args[0]
    # set_vals recovered cell 0 (the zero solution) before cell 1 failed, and cell 1 has no values.
    assert nx.disp_err(arena(lambda g, x, y: g.new_cst(0.0)), {0}) == 0.0
    with raises_fatal("index out of bounds: the len is 0 but the index is 0"):
        nx.disp_err(arena(U), {1})


@pytest.mark.parametrize("p", [2, 5])
@pytest.mark.parametrize("bad", [
    (2.0, -1.0),    # on the line through vertices 1 and 2
    (1.0, 0.0),     # equal to vertex 1
    (INF, 2.0),
    (0.5, NAN),
])
def test_cells_whose_map_cannot_be_inverted_are_refused(p, bad, raises_fatal):
    # Cell 1 = (1, 2, 3) with vertex 3 bad. Construction, plot_sys and plot_curves take any
    # coordinates; assemble and set_vals name the cell and its determinant
    # det' = dy1·dx2 − dx1·dy2, (dx1, dy1) = P1 − P0, (dx2, dy2) = P2 − P0.
    pts = [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), bad]
    edges = {e: (p, set()) for e in ((0, 1), (0, 2), (1, 2), (1, 3), (2, 3))}
    nx = Nexus(pts, edges, [((0, 1, 2), (p, p)), ((1, 2, 3), (p, p))])
    nx.set_boundary({0, 1, 2, 3}, set())
    nx.set_dofs()
    nx.set_solver()
    nx.embed_bcond([0, 1, 2, 3], [], *arena(U))
    nx.set_consts([1.0, 2.0, 1.0])
    assert len(nx.plot_sys()[0]) == 3 * len(edges)
    assert len(nx.plot_curves(2)[0]) == 4 * len(edges)
    (x0, y0), (x1, y1), (x2, y2) = pts[1], pts[2], bad
    det = (y1 - y0) * (x2 - x0) - (x1 - x0) * (y2 - y0)
    message = (f"cell 1 is degenerate: the determinant of its map is {det!r}; its vertices must be finite and "
               "span a triangle of non-zero area!")
    with raises_fatal(message):
        nx.assemble()
    with raises_fatal(message):
        nx.set_vals()
