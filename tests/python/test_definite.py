"""assemble and set_vals refuse what gives no positive definite system, with an error that says
what to mend, instead of returning NaN or garbage: constants outside c0 > 0, c1 > c0, c2 >= 0,
cells whose map cannot be inverted, cells whose element system or loads leave the double range,
and interior blocks whose factorisation meets a pivot that is not positive beyond rounding.
set_consts, energy and the error norms take any constants."""
import math
import re
import sys
from typing import NamedTuple

import pytest

from conftest import solve_silenced
from kestrovan import Arena, Nexus
from test_assemble import grid, model
from test_recover import U, UX, UY, arena, every_family, solve_exact, solve_quietly
from test_scale import solve_until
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


def test_a_cell_whose_element_system_overflows_is_degenerate(raises_fatal):
    # det' = −1, but an entry of the inverse map is 1e200: the gradient terms scale as
    # |det'|·1e400. Unchecked, this power-2 cell solved to NaN with an energy of 0.
    nx = single([(0.0, 0.0), (1e200, 0.0), (0.0, 1e-200)], 2, (1.0, 2.0, 1.0))
    message = ("cell 0 is degenerate: the determinant of its map is -1.0 and its inverse reaches 1e+200, so its "
               "element system, which scales as the determinant times the inverse squared, overflows; its vertices "
               "must span a triangle that is not so thin!")
    with raises_fatal(message):
        nx.assemble()
    with raises_fatal(message):
        nx.set_vals()


def interior_message(cell, ni, shortest, cause):
    """The refusal of cell `cell`'s (any cell's for None) interior block (`ni` rows): its shortest
    edge and the cause with what helps, after the pivot figures (any)."""
    head = r"cell \d+" if cell is None else re.escape(f"cell {cell}")
    return re.compile(head + re.escape(f" (shortest edge {shortest:.3g}): its interior block is not positive "
                                       "definite beyond rounding (pivot ") +
                      rf"\d+ of {ni}: radicand \S+, diagonal \S+\): " + re.escape(cause))


def too_small(p, consts, longest, distorted=None):
    c0, c1, c2 = consts
    cause = (f"the cell is too small for c2 against c1 - c0 at power {p} (c2/L^2 = {c2 / longest ** 2:.3g} for its "
             f"longest edge L = {longest:.3g}, c1 - c0 = {c1 - c0:.3g})")
    if distorted is None:
        return cause + "; a larger cell there (a coarser grading), a lower power there, a smaller c2 or a larger c1 - c0 helps!"
    return (cause + f" and too distorted (its smallest angle is {distorted:.3g} degrees); a larger, better-shaped cell "
            "there, a lower power there, a smaller c2 or a larger c1 - c0 helps!")


def too_close(p, consts, longest=None, distorted=None):
    """c1 - c0 too small against c1, and against c2/L^2 too where `longest` (L) is given; with the
    cell's smallest angle `distorted` where its shape is a cause as well."""
    c0, c1, c2 = consts
    against = f"c1 = {c1:.3g}"
    if longest is not None:
        against += f" and c2/L^2 = {c2 / longest ** 2:.3g} for its longest edge L = {longest:.3g}"
    cause = f"c1 - c0 = {c1 - c0:.3g} is too small against {against} at power {p}"
    if distorted is not None:
        cause += f", and the cell is too distorted (its smallest angle is {distorted:.3g} degrees)"
    helps = {(False, False): "a larger c1 - c0 or a lower power there helps",
             (False, True): "a larger c1 - c0, a better-shaped cell there or a lower power there helps",
             (True, False): "a larger c1 - c0, a smaller c2, a larger cell there or a lower power there helps",
             (True, True): "a larger c1 - c0, a smaller c2, a larger, better-shaped cell there or a lower power there "
                           "helps"}[(longest is not None, distorted is not None)]
    return f"{cause}; {helps}!"


def too_distorted(p, angle):
    return (f"the cell is too distorted for power {p} (its smallest angle is {angle:.3g} degrees); a better-shaped cell "
            "there (no angle near 0 or 180 degrees) or a lower power there helps!")


def single(pts, p, consts):
    nx = Nexus(pts, {(0, 1): (p, set()), (0, 2): (p, set()), (1, 2): (p, set())}, [((0, 1, 2), (p, p))])
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts(list(consts))
    return nx


def right(h):
    return [(0.0, 0.0), (h, 0.0), (0.0, h)]


def equilateral(h):
    return [(0.0, 0.0), (h, 0.0), (0.5 * h, 0.5 * math.sqrt(3.0) * h)]


def cap(length, height):
    return [(0.0, 0.0), (length, 0.0), (0.5 * length, height)]


FLAT = math.degrees(math.atan(2e-8))  # the smallest angle of cap(1, 1e-8)
SLIVER_10 = math.degrees(math.atan(1e-6))  # that of cap(1, 5e-7)


def apart(ratio, c2):
    """Constants (1, c1, c2) with c1/(c1 - c0) = ratio."""
    return (1.0, 1.0 + 1.0 / (ratio - 1.0), c2)


def isosceles(angle):
    """Two edges of 1 at that angle from vertex 0, the smallest of the cell."""
    a = math.radians(angle)
    return [(0.0, 0.0), (1.0, 0.0), (math.cos(a), math.sin(a))]


def edges_of(pts):
    return [math.dist(a, b) for a, b in ((pts[0], pts[1]), (pts[0], pts[2]), (pts[1], pts[2]))]


def smallest_angle(pts):
    angles = []
    for k in range(3):
        o, a, b = pts[k], pts[(k + 1) % 3], pts[(k + 2) % 3]
        u, v = (a[0] - o[0], a[1] - o[1]), (b[0] - o[0], b[1] - o[1])
        angles.append(math.degrees(math.atan2(abs(u[0] * v[1] - u[1] * v[0]), u[0] * v[0] + u[1] * v[1])))
    return min(angles)


def range_message(cell, pts, cause):
    """The refusal of cell `cell` with vertices `pts` whose element system is not finite."""
    edges = edges_of(pts)
    return (f"cell {cell} (shortest edge {min(edges):.3g}, longest edge {max(edges):.3g}, smallest angle "
            f"{smallest_angle(pts):.3g} degrees)" + cause)


def map_message(cell, pts, cause):
    """The refusal of cell `cell` whose map leaves the double range."""
    edges = edges_of(pts)
    return f"cell {cell} (shortest edge {min(edges):.3g}, longest edge {max(edges):.3g})" + cause


NF, UF = "is not finite", "underflows"
# What a refusal adds to its lead cause: the constants near their limit on any shape, or on this one.
EVEN = ", even on an equilateral cell of edge 1 or within a factor 2 of its limit"
FOR_SHAPE = " on a cell of this shape (an equilateral cell of edge 1 passes with them, within a factor 4)"


class Cause(NamedTuple):
    """A cause as a range refusal words it: leading the refusal, `subject` and then `detail` around
    " for double precision at power p"; `after_with` after "with"."""
    subject: str
    detail: str
    after_with: str


def constants_cause(consts, small=False):
    size = "small" if small else "large"
    return Cause(f"the constants {consts} are too {size}", "", f"the constants {consts} too {size}")


def c2_cause(c2, c2_over_l2, longest):
    said = f"(c2/L^2 = {c2_over_l2} for its longest edge L = {longest:.3g})"
    return Cause(f"the cell is too small for c2 = {c2:.3g}", f" {said}", f"the cell too small for c2 = {c2:.3g} {said}")


def shape_cause(consts, small=False):
    met = "constants as small as" if small else "the constants"
    return Cause("the cell is too thin", f" with {met} {consts}", "the cell too far from equilateral")


def gap_cause(consts):
    c0, c1, _ = consts
    said = f"c1 - c0 = {c1 - c0:.3g} is too small against c1 = {c1:.3g}"
    return Cause(said, "", said.replace(" is too", " too"))


def listed(items):
    """"x", "x, or y,", "x, y, or z,"."""
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + ", or " + items[-1] + ","


def refused(p, lead, *others, mends, adds="", state=NF, joined=", with ", note=""):
    """A range refusal naming every mend that alone lets the cell pass: the `lead` cause (with
    what `adds` to it), the `others` after `joined`, and the `mends` in their order."""
    text = f": its element system {state}: {lead.subject} for double precision at power {p}{lead.detail}{adds}"
    if others:
        said = [o.after_with for o in others]
        text += joined + (", ".join(said[:-1]) + " and " + said[-1] if len(said) > 1 else said[0])
    verb = "help" if any(m.endswith(" constants") for m in mends) else "helps"
    return f"{text}; {listed(mends)} {verb}{note}!"


def too_thin(p, consts, smaller=True):
    """Too thin at these constants; smaller constants mend it too where `smaller` (not on a sliver,
    whose gradients overflow under any constants)."""
    mends = ["smaller constants"] * smaller + ["a better-shaped cell there"]
    return refused(p, shape_cause(consts), mends=mends)


def too_thin_for_small_constants(p, consts, larger=True):
    """Too thin at constants this small; larger constants mend it too where `larger` (not on a
    sliver whose interior block fails at any constants)."""
    mends = ["larger constants"] * larger + ["a better-shaped cell there"]
    return refused(p, shape_cause(consts, small=True), mends=mends, state=UF)


def too_large_constants(p, consts):
    return refused(p, constants_cause(consts), mends=["smaller constants"], adds=EVEN)


def too_small_constants(p, consts):
    return refused(p, constants_cause(consts, small=True), mends=["larger constants"], adds=EVEN, state=UF,
                   note=" (the solution scales as the loads over the constants)")


def constants_for_the_shape(p, consts, small):
    mends = ["larger constants" if small else "smaller constants", "a better-shaped cell there"]
    return refused(p, constants_cause(consts, small), mends=mends, adds=FOR_SHAPE, state=UF if small else NF)


def too_small_for_c2(p, c2, c2_over_l2, longest):
    return refused(p, c2_cause(c2, c2_over_l2, longest), mends=["a larger cell there", "a smaller c2"])


def together(p, consts, causes, c2_over_l2=None, longest=None, small=False, state=None,
             c2_mends="a larger cell there or a smaller c2"):
    """Causes of which each alone keeps the cell refused, in order: "shape" (too thin),
    "constants" (too large, or too small where `small`), "c2" (c2/L^2 and L given as written,
    mended by `c2_mends`) and "gap" (c1 - c0 against c1); only their mends all together let it
    pass. The system's `state` is the constants' (underflows where they are too small) unless
    given: with c2 mended, the constants of a system that is not finite may be too small."""
    c0, c1, c2 = consts
    state = state or (UF if small else NF)
    said = {"shape": Cause("the cell is too thin", "", ""), "constants": constants_cause(consts, small),
            # L as given, not rounded again
            "c2": Cause(f"the cell is too small for c2 = {c2:.3g}",
                        f" (c2/L^2 = {c2_over_l2} for its longest edge L = {longest})", ""),
            "gap": gap_cause(consts)}
    mends = {"shape": "a better-shaped cell there", "constants": "larger constants" if small else "smaller constants",
             "c2": c2_mends, "gap": "a larger c1 - c0"}
    first, *rest = causes
    verb = "help" if first == "constants" else "helps"
    joined = lambda items: ", ".join(items[:-1]) + " and " + items[-1] if len(items) > 1 else items[0]
    lead = said[first]
    return (f": its element system {state}: {lead.subject} for double precision at power {p}{lead.detail}, and "
            + joined([said[c].subject + said[c].detail for c in rest]) + f" as well; {mends[first]}, together with "
            + joined([mends[c] for c in rest]) + f", {verb}!")


def area_out_of_range(twice_area, small):
    return (" for double precision: twice its area (the magnitude of the determinant of its map) is about "
            f"{twice_area}" + (", and its inverse lies beyond the largest double; a larger cell there, or lengths "
                               "in a smaller unit, helps!" if small else
                               ", beyond the largest double; a smaller cell there, or lengths in a larger unit, "
                               "helps!"))


THIN = [(0.0, 0.0), (1.0, 0.0), (0.0, 1e-160)]
SLIVER = [(0.0, 0.0), (1.0, 0.0), (1.0, 1e-10)]  # its vertex 2 faces an edge of 1e-10
FIVE, TEN, TWENTY, THIRTY = ([(0.0, 0.0), (1.0, 0.0), (math.cos(math.radians(a)), math.sin(math.radians(a)))]
                             for a in (5, 10, 20, 30))
TOP = sys.float_info.max / 2
P7 = (4.63229869505561e292, 4.63229877583814e292, 9.972778046225793e307)
P3 = (7.265283825692422e306, 7.26528382569903e306, 7265283.825692423)
P3_THIN = (1.3337266699678e307, 1.5729580059578252e307, 6.245194511203494e293)
P2_SMALL = (1.4510622020174684e282, 1.4510622020740692e282, 8.57112817073534e287)
P6_C2 = (3.9692098148255177e301, 7.938419629651035e301, 3.618502788666131e75)
R3 = [(0.0, 0.0), (4.032904978249416e-121, 2.2048484231388633e-121), (9.114686439601974e-122, 4.077949354196599e-121)]
P10_SUBNORMAL = (8.20037209725771e307, 1.640074419451542e308, 2.61e-321)
P9_TOP = (5.131026879351992e301, 1.0262053758703984e302, 4.635345047191342e305)
R_NEAR_TOP = [(-190458.85534995788, 48033729.069957204), (5936013.1920277495, 45420902.91181443),
              (5935496.836252322, 45421996.181954294)]
P8_TINY_GAP = (1.5898413980425846e-306, 1.5898413986216147e-306, 2.247116418577895e307)
R_TINY_GAP = [(0.0, 0.0), (3.119892256000564e-07, 1.3968616966334774e-07), (1.1752450169699417e-07, 3.209945394965679e-07)]
P7_HELD = (1.7398787160010734e305, 1.7398787605495253e305, 1.7734616053650176e306)
R_HELD = [(0.0, 0.0), (-6.478694284275079e-17, -1.4704934458546958e-17), (-6.479697624055699e-17, -1.512701231996985e-17)]
P10_FLAT = (4.007568698653918e81, 8.015137397307836e81, 3.866789716057172e306)
R_FLAT = [(-8.075621599856238e-30, 2.884628946837627e-28), (3.6393919604026335e-28, 2.884628946837627e-28),
          (3.6393879797165775e-28, 2.8846308832919377e-28)]
P6_TINY = (8.775791235032436e-307, 8.775791337981274e-307, 0.0)
P9_TINY = (1.0015331358447395e-304, 1.0015334305350112e-304, 0.0)


# Cells whose element system or map leaves the double range, with the causes the message names.
# A cell is integrated at unit size, where its size shows only in c2/L² (L its longest edge), so
# what leaves the range is the constants, c2 against a small cell, or the shape: a thin cell's
# gradients grow as 1/(its height), and the diagonal of a sliver under tiny constants falls into
# the subnormal range. The message names every mend that alone lets the cell pass (the constants
# first: with the loads they keep u), and mends together only where none does. Unchecked, the
# underflowing systems solved to other problems (powers 2 and 3 alike); the last two rows, whose
# |det'| itself leaves the range, were once told their vertices span no area.
@pytest.mark.parametrize("p,consts,pts,cause", [
    (4, (1.0, 2.0, 0.0), THIN, too_thin(4, (1.0, 2.0, 0.0), smaller=False)),
    # Constants near the top whose condensed rows overflow: c0 lowered to c1/2 mends it too.
    (10, (1.7e308, 1.75e308, 0.0), right(1.0),
     refused(10, constants_cause((1.7e308, 1.75e308, 0.0)), gap_cause((1.7e308, 1.75e308, 0.0)), adds=EVEN,
             mends=["smaller constants", "a larger c1 - c0"])),
    (2, (1.0, 2.0, 1e120), right(1e-100),
     refused(2, c2_cause(1e120, "5e+319", 1e-100 * math.sqrt(2)), constants_cause((1.0, 2.0, 1e120)),
             mends=["smaller constants", "a larger cell there", "a smaller c2"])),
    (2, (1e-310, 1e-309, 0.0), right(1.0), too_small_constants(2, (1e-310, 1e-309, 0.0))),
    # The sliver's interior block fails at power 4 under any constants: larger ones do not mend it
    # (it was once told they did).
    (4, (1e-300, 1e-299, 0.0), SLIVER, too_thin_for_small_constants(4, (1e-300, 1e-299, 0.0), larger=False)),
    # Near the range's ends the cause is the constants where the equilateral cell is refused one
    # binade further out, the shape only where it passes two binades further out: these cells of
    # 45 degrees were once called too thin (the first passes with its constants doubled, and on an
    # equilateral cell), and the cells of 5 and 10 degrees lie between, at either end. The second's
    # c1/(c1 - c0) = 2.5e14 lies beyond what an interior block at power 10 takes, 1/(116·eps) =
    # 3.9e13, at any scale of the constants: smaller constants do not mend it, a larger c1 - c0
    # does (it was once told smaller constants alone helped, then smaller constants together with
    # a larger c1 - c0).
    (4, (9.69e-308, 3.03e-307, 4.71e-305), right(1.0),
     refused(4, constants_cause((9.69e-308, 3.03e-307, 4.71e-305), small=True), shape_cause(()), adds=EVEN,
             state=UF, mends=["larger constants", "a better-shaped cell there"])),
    (10, (TOP, TOP * (1 + 4e-15), 0.0), right(0.82),
     refused(10, gap_cause((TOP, TOP * (1 + 4e-15), 0.0)), mends=["a larger c1 - c0"])),
    (2, tuple(math.ldexp(c, -1019) for c in (1.0, 3.1, 486.0)), FIVE,
     constants_for_the_shape(2, tuple(math.ldexp(c, -1019) for c in (1.0, 3.1, 486.0)), True)),
    (2, tuple(math.ldexp(c, 1023) for c in (0.25, 0.8, 0.1)), TEN,
     constants_for_the_shape(2, tuple(math.ldexp(c, 1023) for c in (0.25, 0.8, 0.1)), False)),
    # The margins, each row a binade inside one: the equilateral cell passes two binades further
    # out and is refused three out (the first two: the shape; the second's c2/L^2 = 2^1020 mends
    # too); the cell passes two binades further in and is refused one in (the constants), is
    # refused two in and passes three in (both; it was once told its constants alone were too
    # small).
    (2, tuple(math.ldexp(c, -1018) for c in (1.0, 2.0, 1.0)), TEN,
     too_thin_for_small_constants(2, tuple(math.ldexp(c, -1018) for c in (1.0, 2.0, 1.0)))),
    (2, tuple(math.ldexp(c, 1020) for c in (1.0, 2.0, 1.0)), TEN,
     refused(2, shape_cause(tuple(math.ldexp(c, 1020) for c in (1.0, 2.0, 1.0))), c2_cause(2.0 ** 1020, "1.12e+307", 1.0),
             joined=" and ", mends=["smaller constants", "a larger cell there", "a smaller c2", "a better-shaped cell there"])),
    (2, tuple(math.ldexp(c, -1019) for c in (1.0, 2.0, 0.0)), TWENTY,
     refused(2, constants_cause(tuple(math.ldexp(c, -1019) for c in (1.0, 2.0, 0.0)), small=True), shape_cause(()),
             adds=EVEN, state=UF, mends=["larger constants", "a better-shaped cell there"])),
    (2, tuple(math.ldexp(c, -1019) for c in (1.0, 2.0, 0.0)), TEN,
     constants_for_the_shape(2, tuple(math.ldexp(c, -1019) for c in (1.0, 2.0, 0.0)), True)),
    # The equilateral cell passes one binade out and is refused two out: both, for this cell of 30
    # degrees, which lies 1.1 binades inside the equilateral cell's limit; c1 = 2·c0 raised mends
    # it too.
    (6, tuple(math.ldexp(c, -1012) for c in (1.0, 2.0, 0.0)), THIRTY,
     refused(6, constants_cause(tuple(math.ldexp(c, -1012) for c in (1.0, 2.0, 0.0)), small=True),
             gap_cause(tuple(math.ldexp(c, -1012) for c in (1.0, 2.0, 0.0))), adds=FOR_SHAPE, state=UF,
             mends=["larger constants", "a better-shaped cell there", "a larger c1 - c0"])),
    # Where twice or four times the constants are no double the cell itself decides: refused two
    # binades further in it is too thin (the first was once told its constants were too large, the
    # next two that they were with its shape), passing there (and refused one in) both.
    (4, (TOP * 0.6, TOP * 1.2, 0.0), THIN, too_thin(4, (TOP * 0.6, TOP * 1.2, 0.0), smaller=False)),
    (4, (TOP / 4, TOP / 1.5, 0.0), THIN, too_thin(4, (TOP / 4, TOP / 1.5, 0.0), smaller=False)),
    (2, (TOP * 0.45, TOP * 0.9, 0.0), FIVE, too_thin(2, (TOP * 0.45, TOP * 0.9, 0.0))),
    (2, (TOP * 0.3, TOP * 0.6, 0.0), FIVE, constants_for_the_shape(2, (TOP * 0.3, TOP * 0.6, 0.0), False)),
    # Twice these constants are no double, and this cell of 10 degrees passes at a quarter of them:
    # the constants lead, as where the equilateral cell leaves the range one binade further out.
    (2, (TOP * 0.6, TOP * 1.2, 0.0), TEN,
     refused(2, constants_cause((TOP * 0.6, TOP * 1.2, 0.0)), shape_cause(()), adds=EVEN,
             mends=["smaller constants", "a better-shaped cell there"])),
    # c2/L² far beyond the double range at the cell's size (at legs 1 the cell passes): too small
    # for its c2 however near c1 lies to the largest double, for the cell stays refused two
    # binades further in (it was once told its constants were too large). c2/L² one binade out
    # names it too, where twice c2 is no double (its c2/L^2 once read inf), not two binades out
    # (the last row, whose four times c2 is no double, is too thin: refused two binades in); on
    # these, smaller constants and an equilateral cell mend as well.
    (7, (TOP, 1.0049531596934705e308, TOP), right(1e-12), too_small_for_c2(7, TOP, "4.49e+331", 1e-12 * math.sqrt(2))),
    (2, (TOP * 2e-3, TOP * 6e-3, TOP * 1.1), THIRTY,
     refused(2, c2_cause(TOP * 1.1, "9.89e+307", 1.0), constants_cause((TOP * 2e-3, TOP * 6e-3, TOP * 1.1)),
             shape_cause(()), mends=["smaller constants", "a larger cell there", "a smaller c2", "a better-shaped cell there"])),
    (2, (TOP * 2e-3, TOP * 6e-3, TOP * 0.9), TEN,
     refused(2, shape_cause((TOP * 2e-3, TOP * 6e-3, TOP * 0.9)), c2_cause(TOP * 0.9, "8.09e+307", 1.0), joined=" and ",
             mends=["smaller constants", "a larger cell there", "a smaller c2", "a better-shaped cell there"])),
    # c2 within a binade of the largest double: too small for it where c2/4 mends the cell (the
    # first), else too thin (the next two; the sliver was once told it was too small for its c2);
    # c2 two binades from it on a cell that c2/4 mends: both.
    (2, (TOP * 2e-3, TOP * 6e-3, TOP * 1.5), TWENTY,
     refused(2, c2_cause(TOP * 1.5, "1.35e+308", 1.0), constants_cause((TOP * 2e-3, TOP * 6e-3, TOP * 1.5)),
             shape_cause(()), mends=["smaller constants", "a larger cell there", "a smaller c2", "a better-shaped cell there"])),
    (2, (TOP * 2e-3, TOP * 6e-3, TOP * 1.9), TWENTY,
     refused(2, shape_cause((TOP * 2e-3, TOP * 6e-3, TOP * 1.9)), c2_cause(TOP * 1.9, "1.71e+308", 1.0), joined=" and ",
             mends=["smaller constants", "a larger cell there", "a smaller c2", "a better-shaped cell there"])),
    (4, (1.0, 2.0, TOP * 1.5), THIN, together(4, (1.0, 2.0, TOP * 1.5), ["shape", "c2"], "1.35e+308", "1",
                                              c2_mends="a smaller c2")),
    (2, (TOP * 2e-3, TOP * 6e-3, TOP * 0.9), TWENTY,
     refused(2, constants_cause((TOP * 2e-3, TOP * 6e-3, TOP * 0.9)), c2_cause(TOP * 0.9, "8.09e+307", 1.0),
             adds=FOR_SHAPE, mends=["smaller constants", "a larger cell there", "a smaller c2", "a better-shaped cell there"])),
    # Too thin where an equilateral cell of its size fails its interior block, c2/L² against
    # c1 − c0: a better shape alone would not mend these (they were once told only their shape),
    # nor with c1 - c0 times 2^20 where c2/L^2 lies this far above it (they were once told so).
    # The cell of 2^-20 with c2 by 2^-40 is the power-7 sliver at unit size: its equilateral cell
    # is judged under c2/L², not c2. The sliver's c2 = 1e16 against c1 - c0 = 1 is mended by
    # either; the smaller c2 is named, the first of the sets of two.
    (7, P7, [(0.0, 0.0), (1.0, 0.0), (0.0, 2.59e-69)],
     together(7, P7, ["shape", "c2"], "9.97e+307", "1", c2_mends="a smaller c2")),
    (7, (P7[0], P7[1], math.ldexp(P7[2], -40)), [(0.0, 0.0), (2.0 ** -20, 0.0), (0.0, 2.59e-69 * 2.0 ** -20)],
     together(7, (P7[0], P7[1], math.ldexp(P7[2], -40)), ["shape", "c2"], "9.97e+307", "9.54e-07",
              c2_mends="a smaller c2")),
    (10, (4.076678861660084e299, 4.076678861927949e299, sys.float_info.max), [(0.0, 0.0), (1.0, 0.0), (0.0, 5.96e-78)],
     together(10, (4.076678861660084e299, 4.076678861927949e299, sys.float_info.max), ["shape", "c2"], "1.8e+308", "1",
              c2_mends="a smaller c2")),
    (4, (1.0, 2.0, 1e16), THIN, together(4, (1.0, 2.0, 1e16), ["shape", "c2"], "1e+16", "1", c2_mends="a smaller c2")),
    # The same sliver scaled by 2^20 with c2 = 2^40·1e6: c2/L² = 1e6 leaves its equilateral cell
    # passing, which c2 itself would not.
    (4, (1.0, 2.0, 2.0 ** 40 * 1e6), [(x * 2.0 ** 20, y * 2.0 ** 20) for x, y in THIN],
     too_thin(4, (1.0, 2.0, 2.0 ** 40 * 1e6), smaller=False)),
    # Causes that each alone keep the cell refused, named together: c2/L² far beyond the range with
    # c1/(c1 - c0) = 2^50 beyond what an interior block at power 5 takes (1/(29·eps) = 1.6e14), with
    # constants near the top (power 10, where they alone are refused), or with both, where smaller
    # constants with a larger c1 - c0 suffice (their set of two is named). The cell of 45 degrees
    # and legs 1.9 is refused at power 2 near the top where one of legs 1 passes, as is an
    # equilateral cell of edge 1.9: smaller constants, or c0 lowered to c1/2 (it was once told a
    # better shape helped). The sliver at c1/(c1 - c0) = 2^47 at power 10 has an equilateral cell that fails its
    # interior block for c1 - c0 alone.
    (5, (1.0, 1.0 + 2 ** -50, 1e120), right(1e-100),
     together(5, (1.0, 1.0 + 2 ** -50, 1e120), ["c2", "gap"], "5e+319", "1.41e-100")),
    (10, (1.7e308, 1.75e308, 1e120), right(1e-100),
     together(10, (1.7e308, 1.75e308, 1e120), ["constants", "c2"], "5e+319", "1.41e-100")),
    (5, (TOP * 0.95, TOP * 0.95 * (1 + 2 ** -50), 1e120), right(1e-100),
     together(5, (TOP * 0.95, TOP * 0.95 * (1 + 2 ** -50), 1e120), ["constants", "gap"])),
    (2, (TOP * 0.9, TOP * 0.9 * (1 + 2 ** -50), 0.0), [(x * 1.9, y * 1.9) for x, y in isosceles(45)],
     refused(2, constants_cause((TOP * 0.9, TOP * 0.9 * (1 + 2 ** -50), 0.0)),
             gap_cause((TOP * 0.9, TOP * 0.9 * (1 + 2 ** -50), 0.0)), mends=["smaller constants", "a larger c1 - c0"])),
    (10, (1.0, 1.0 + 2 ** -47, 0.0), THIN, together(10, (1.0, 1.0 + 2 ** -47, 0.0), ["shape", "gap"])),
    # The same c1/(c1 - c0) with constants too small: larger constants alone meet the interior
    # block's limit (they were once named alone).
    (10, (1e-307, 1e-307 * (1 + 2 ** -47), 0.0), right(1.0),
     together(10, (1e-307, 1e-307 * (1 + 2 ** -47), 0.0), ["constants", "gap"], small=True)),
    # c1 - c0 times 4 lets this sliver near the top pass, where times 2^20 would take c1 beyond
    # the range.
    (9, P9_TOP, R_NEAR_TOP, refused(9, shape_cause(P9_TOP), gap_cause(P9_TOP), joined=" and ",
                                    mends=["smaller constants", "a better-shaped cell there", "a larger c1 - c0"])),
    # With c2/L^2 = 1e-200 against c1 - c0 = 2.7e-319, c1 - c0 mends this cell with larger
    # constants only from 2^640 on: up to 2^320 the curl term stays beyond what its interior block
    # takes, and at the top of the range c1/c0 no longer fits any scale of the constants.
    (10, (3e-307, 3e-307 * (1 + 2 ** -40), 1e-200), right(1.0),
     together(10, (3e-307, 3e-307 * (1 + 2 ** -40), 1e-200), ["constants", "gap"], small=True)),
    # A cell of 3 x 1 rectangles of [0, 1e150]^2 at constants near the top with c1/(c1 - c0) =
    # 1.1e12: its interior block factors, but its condensed rows overflow. Smaller constants
    # (times 2^-20) mend it, and so do c1 = 2·c0 and the equilateral cell of its longest edge; c2
    # = 0 does not (it was once told to mend its c2 with its shape).
    (9, P3, [(2e150 / 3, 0.0), (2e150 / 3, 1e150), (1e150, 1e150)],
     refused(9, shape_cause(P3), gap_cause(P3), joined=" and ",
             mends=["smaller constants", "a better-shaped cell there", "a larger c1 - c0"])),
    # Each mend named has been tried at the strengths a user could apply inside the range. c2/L^2
    # beyond the range where no larger cell passes: up to where its map leaves the range each one
    # fails its interior block for c2 against c1 - c0, so only a smaller c2 is named (it was once
    # told a larger cell helped too).
    (4, (1e-60, 2e-60, 1e270), equilateral(1e-20),
     refused(4, c2_cause(1e270, "1e+310", 1e-20), mends=["a smaller c2"])),
    # With c2 = 0 this system underflows, but a c2 or a cell between them passes: a smaller c2 and
    # a larger cell are tried down to where the curl term still keeps the diagonal normal (they
    # were once named though no try had let the cell pass).
    (2, (1e-307, 2e-307, 1e150), equilateral(1e-90), too_small_for_c2(2, 1e150, "1e+330", 1e-90)),
    # Smaller constants mend this cell from about 2^-20 on, where c0 = 2^-1000 leaves them 22
    # binades to go down (their scale is searched to the end of that room).
    (4, (2.0 ** -1000, 2.0 ** 1022, 2.0 ** 1020), equilateral(2.0 ** -10),
     refused(4, c2_cause(2.0 ** 1020, "1.18e+313", 2.0 ** -10), constants_cause((2.0 ** -1000, 2.0 ** 1022, 2.0 ** 1020)),
             mends=["smaller constants", "a larger cell there", "a smaller c2"])),
    # With c2 = 0 this system underflows, so a smaller c2 mends it only with larger constants,
    # though it is not finite as it stands (it was once told a smaller c2 or a larger cell alone
    # helped); the same on a power-3 cell of 1e-100 whose c1 - c0 is 1e-313.
    (5, (5e-306, 5.0000000001e-306, 1e296), equilateral(1e-69),
     together(5, (5e-306, 5.0000000001e-306, 1e296), ["constants", "c2"], "1e+434", "1e-69", small=True,
              state=NF, c2_mends="a smaller c2")),
    (3, (1e-307, 1.0000009999999998e-307, 1e200), equilateral(1e-100),
     together(3, (1e-307, 1.0000009999999998e-307, 1e200), ["constants", "c2"], "1e+400", "1e-100", small=True,
              state=NF, c2_mends="a smaller c2")),
    # Smaller constants are tried only where their scale is exact: these pass with smaller ones
    # only where c2 falls below the normal range (the first from c2·2^-1326 on), or, the second,
    # whose c2 lies there already, not at all.
    (6, P6_C2, R3, too_small_for_c2(6, P6_C2[2], "1.71e+316", max(edges_of(R3)))),
    (10, P10_SUBNORMAL, [(0.0, 0.0), (1.7394911455614587e29, 0.0), (1.7412247233177196e29, 3.350432608235939e26)],
     too_thin(10, P10_SUBNORMAL, smaller=False)),
    # The constants' scale is searched to the first power of four at which the cell is no longer
    # refused its way, and the next: here the first loses a pivot below the normal range.
    (9, (1e-306, 1.0000000000010002e-306, 1e218), equilateral(1e-50),
     together(9, (1e-306, 1.0000000000010002e-306, 1e218), ["constants", "c2"], "1e+318", "1e-50", small=True,
              state=NF, c2_mends="a smaller c2")),
    # A larger cell mends these only with c1 - c0 near the top of the range, beyond c0, which
    # holds the curl modes against its c2/L^2, while a smaller c2 does with c1 - c0 times 2^20
    # (they were once told so untried). A larger cell is named with a smaller c2 at all the
    # strengths of c1 - c0, in the first round of tries too.
    (9, (1e-306, 1.0000000000000011e-306, 1e218), equilateral(1e-50),
     together(9, (1e-306, 1.0000000000000011e-306, 1e218), ["c2", "gap"], "1e+318", "1e-50")),
    (5, (1e-304, 1.000000000000001e-304, 1e218), equilateral(1e-50),
     together(5, (1e-304, 1.000000000000001e-304, 1e218), ["c2", "gap"], "1e+318", "1e-50")),
    # Smaller constants let this cell pass under odd powers of two only: its interior block, at its
    # rounding floor, fails under the even ones, which scale it exactly, so they are not named.
    (7, (1e304, 2e304, 0.0), cap(1.0, 1e-7), too_thin(7, (1e304, 2e304, 0.0), smaller=False)),
    # Smaller constants mend this sliver from 2^-21 on, not at 2^-20 (it was once told only a
    # better shape helped).
    (3, P3_THIN, [(0.0, 0.0), (0.5, 0.0), (0.0, 2.11e-5)], too_thin(3, P3_THIN)),
    # The interior block of this flat cell fails with c2 from 1e300 down to about 1e-295 (against
    # c1 - c0) and from about 1e-323 to 0 (its flat modes left without the curl term), and factors
    # between: a smaller c2 alone mends it, found between the two (they were once told a better
    # shape was needed with other mends).
    (6, (1e-307, 2e-307, 1e300), cap(1.0, 1e-10), refused(6, c2_cause(1e300, "1e+300", 1.0), mends=["a smaller c2"])),
    (6, (1e-305, 2e-305, 1e300), cap(1.0, 1e-10), refused(6, c2_cause(1e300, "1e+300", 1.0), mends=["a smaller c2"])),
    # So does this power-10 sliver's, with c2 from 3.9e306 down to c2·2^-898 and below c2·2^-977:
    # a smaller c2 mends it, and so does the cell 2^450 times as large, whose system at unit size
    # is the cell's own with c2·4^-450.
    (10, P10_FLAT, R_FLAT, too_small_for_c2(10, P10_FLAT[2], "2.79e+361", max(edges_of(R_FLAT)))),
    # c1 - c0 = 5.8e-316 takes c2/L^2 only below 2^40 times it: a smaller c2 passes from there,
    # about 1e-317, until its curl term no longer keeps the diagonal normal, 6 binades further
    # down. This sliver near the top overflows with c2 = 0 too, its interior block held by the
    # curl term from c2·2^-114 to c2·2^-135 (and the cell 2^57 times as large), where its
    # condensed rows come back inside the range.
    (8, P8_TINY_GAP, R_TINY_GAP,
     refused(8, c2_cause(P8_TINY_GAP[2], "1.92e+320", max(edges_of(R_TINY_GAP))), mends=["a smaller c2"])),
    (7, P7_HELD, R_HELD, too_small_for_c2(7, P7_HELD[2], "4.01e+338", max(edges_of(R_HELD)))),
    # Cells whose messages once left out a mend that alone lets them pass, smaller constants (with
    # the loads they keep u) named first: this power-2 cell passes with its constants times 2^-50
    # to 2^-260 (it was once told only a larger cell or a smaller c2 helped); these, with c1 - c0
    # raised (they were once told only larger constants helped), the second with an equilateral
    # cell too.
    (2, P2_SMALL, [(0.0, 0.0), (5.896451659694751e-14, 0.0), (3.2921579804371103e-14, 4.891813365916695e-14)],
     refused(2, c2_cause(P2_SMALL[2], "2.47e+314", 5.896451659694751e-14), constants_cause(P2_SMALL),
             mends=["smaller constants", "a larger cell there", "a smaller c2"])),
    (6, P6_TINY, [(-8.719717357458059e-102, -2.0539217163914824e-101), (-1.7031064952987016e-102, -2.0539217163914824e-101),
                  (-6.316091265219579e-102, -1.625744830298417e-101)],
     refused(6, constants_cause(P6_TINY, small=True), gap_cause(P6_TINY), adds=EVEN, state=UF,
             mends=["larger constants", "a larger c1 - c0"])),
    (9, P9_TINY, [(0.0, 0.0), (7.321638006849316e92, 0.0), (6.528015857789347e92, 3.3153268411713556e92)],
     refused(9, constants_cause(P9_TINY, small=True), shape_cause(()), gap_cause(P9_TINY), adds=EVEN, state=UF,
             mends=["larger constants", "a better-shaped cell there", "a larger c1 - c0"])),
    # The shape with two or three other causes, each mend needed: the equilateral cell of a thin
    # cell's size is refused too, for its constants and c2 (the first) or c1 - c0 (the second);
    # the third needs all four.
    (6, (1e-307, 2e-307, 1.0), cap(1.0, 1e-20),
     together(6, (1e-307, 2e-307, 1.0), ["shape", "constants", "c2"], "1", "1", small=True, c2_mends="a smaller c2")),
    (8, (1e-307, 1.0000000000001e-307, 0.0), cap(1.0, 1e-20),
     together(8, (1e-307, 1.0000000000001e-307, 0.0), ["shape", "constants", "gap"], small=True)),
    (8, (1e-307, 1.0000000000001e-307, 1.0), cap(1.0, 1e-20),
     together(8, (1e-307, 1.0000000000001e-307, 1.0), ["shape", "constants", "c2", "gap"], "1", "1", small=True,
              c2_mends="a smaller c2")),
    (2, (1.0, 2.0, 1.0), right(1e-200), None),
    (2, (1.0, 2.0, 1.0), right(1e200), None),
])
def test_cells_outside_the_double_range_are_refused(p, consts, pts, cause, raises_fatal):
    if cause is not None:
        message = range_message(0, pts, cause)
    elif pts[1][0] < 1:
        message = map_message(0, pts, " is too small" + area_out_of_range("1e-400", True))
    else:
        message = map_message(0, pts, " is too large" + area_out_of_range("1e+400", False))
    nx = single(pts, p, consts)
    for call in (nx.assemble, nx.set_vals):
        with raises_fatal(message):
            call()


def scaled_plate(h):
    """The unit square in 2 × 2 squares scaled to side h, power 2, constants (1, 2, 1)."""
    pts, edges, cells, _, _ = grid(2, 2)
    nx = Nexus([(x * h, y * h) for x, y in pts], edges, cells)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1.0, 2.0, 1.0])
    return nx


@pytest.mark.parametrize("h,message", [
    (1e-200, map_message(0, right(5e-201), " is too small" + area_out_of_range("2.5e-401", True))),
    (1e200, map_message(0, right(5e199), " is too large" + area_out_of_range("2.5e+399", False))),
])
def test_the_plate_at_sizes_beyond_double_precision_is_refused(h, message, raises_fatal):
    # Inside the range a plate of any size is its unit plate (test_scale.py); beyond it det' of
    # the cells, legs h/2, under- or overflows, and the cells were once told their vertices span
    # no area.
    nx = scaled_plate(h)
    for call in (nx.assemble, nx.set_vals):
        with raises_fatal(message):
            call()


def test_set_vals_refuses_a_cell_outside_the_range_before_any_cell_changes(raises_fatal):
    # A unit cell and a separate thin one in one chunk: the thin cell is refused before the
    # recovery of the first one, which keeps no values (it had none).
    pts = [(2.0, 0.0), (3.0, 0.0), (2.0, 1.0)] + THIN
    edges = {e: (3, set()) for e in ((0, 1), (0, 2), (1, 2), (3, 4), (3, 5), (4, 5))}
    nx = Nexus(pts, edges, [((0, 1, 2), (3, 3)), ((3, 4, 5), (3, 3))])
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1.0, 2.0, 1.0])
    with raises_fatal(range_message(1, THIN, too_thin(3, (1.0, 2.0, 1.0), smaller=False))):
        nx.set_vals()
    with raises_fatal("index out of bounds: the len is 0 but the index is 0"):
        nx.disp_err(arena(U), {0})


@pytest.mark.parametrize("lowest", ["range", "map"])
def test_among_many_refused_cells_the_lowest_is_named_in_full(lowest, raises_fatal):
    # 40 separate cells, from the third on every one refused: thin ones for their element system,
    # every fifth degenerate. The checks run in parallel and only the lowest refused cell's message
    # is formed (with the probes that find its cause): it must be that cell's whole message, as
    # when it is checked alone, whichever check refused it.
    unit = [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)]
    flat = [(0.0, 0.0), (1.0, 0.0), (2.0, 0.0)]
    shapes = [unit, unit] + [flat if k % 5 == (2 if lowest == "map" else 3) else THIN for k in range(2, 40)]
    pts, edges, cells = [], {}, []
    for k, shape in enumerate(shapes):
        v = [3 * k, 3 * k + 1, 3 * k + 2]
        pts += [(x + 3.0 * k, y) for x, y in shape]
        for e in ((v[0], v[1]), (v[0], v[2]), (v[1], v[2])):
            edges[e] = (4, set())
        cells.append((tuple(v), (4, 4)))
    nx = Nexus(pts, edges, cells)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1.0, 2.0, 0.0])
    moved = [(x + 6.0, y) for x, y in THIN]
    message = (range_message(2, moved, too_thin(4, (1.0, 2.0, 0.0), smaller=False)) if lowest == "range" else
               "cell 2 is degenerate: the determinant of its map is 0.0; its vertices must be finite and span a "
               "triangle of non-zero area!")
    for call in (nx.assemble, nx.set_vals):
        with raises_fatal(message):
            call()


def constant(value):
    g = Arena()
    g.new_var()
    g.new_var()
    return g, [g.new_cst(value)]


def reciprocal_of_zero():
    """A field that is inf everywhere: 1/(0·x)."""
    g = Arena()
    x, _ = g.new_var(), g.new_var()
    return g, [g.rev_div_f64(1.0, g.mul_f64(x, 0.0))]


def nan_power():
    """x to the power NaN: NaN everywhere, as no integer power is."""
    g = Arena()
    x, _ = g.new_var(), g.new_var()
    return g, [g.pow(x, math.nan)]


def loads_message(pts, p, largest=None):
    edges = [math.dist(a, b) for a, b in ((pts[0], pts[1]), (pts[0], pts[2]), (pts[1], pts[2]))]
    head = f"cell 0 (shortest edge {min(edges):.3g}, longest edge {max(edges):.3g}): its loads are not finite: "
    if largest is None:
        return head + "its force or moment field is not finite at a rule point; fields finite on every cell help!"
    return (head + f"its force or moment field, up to {largest:.3g} at its rule points, is too large for double "
            f"precision on a cell of this size at power {p}; smaller loads (the solution scales with them) help!")


# Loads whose products with the basis and |det'| are not finite: an infinite field, a NaN one (an
# integer power with a NaN exponent once gave 1), or a finite one too large for the cell's area.
# Unchecked, the system held inf or NaN and solved to NaN.
@pytest.mark.parametrize("p,pts,setter,field,largest", [
    (2, right(1.0), "set_force", reciprocal_of_zero(), None),
    (3, right(1.0), "set_force", nan_power(), None),
    (4, right(1.0), "set_moment", reciprocal_of_zero(), None),
    (2, right(1e150), "set_force", constant(1e300), 1e300),
    (4, right(1e10), "set_moment", constant(1e300), 1e300),
])
def test_loads_that_are_not_finite_are_refused(p, pts, setter, field, largest, raises_fatal):
    nx = single(pts, p, (1.0, 2.0, 1.0))
    getattr(nx, setter)(0, set(), *field)
    with raises_fatal(loads_message(pts, p, largest)):
        nx.assemble()
    if p > 2:  # the interior loads, recovered by set_vals after a solve with finite loads
        nx = single(pts, p, (1.0, 2.0, 1.0))
        nx.assemble()
        solve_silenced(nx, 0.0, "cg")
        getattr(nx, setter)(0, set(), *field)
        if largest is None:
            with raises_fatal(loads_message(pts, p)):
                nx.set_vals()
            return
        # The recovery takes the loads at unit size, where these are finite: what leaves the range
        # is the interior values they give.
        with raises_fatal() as info:
            nx.set_vals()
        head = loads_message(pts, p).split(": its loads")[0]
        match = re.fullmatch(re.escape(head + ": its interior values lie beyond the double range: recovered from its "
                                       "boundary values, up to 0, and its loads under the constants (1.0, 2.0, 1.0), "
                                       "they reach about ") + r"(\S+)" +
                             re.escape(f" at power {p}; smaller prescribed values or loads, or larger constants, help "
                                       "(the solution scales as the loads over the constants)!"), info.value.args[0])
        assert match and float(match[1]) > sys.float_info.max, info.value.args[0]


def absolute_x():
    """|x| + 1 as sqrt(x²) + 1: finite everywhere, its derivative 0/0 where x = 0."""
    g = Arena()
    x, _ = g.new_var(), g.new_var()
    return g, [g.add_f64(g.sqrt(g.mul(x, x)), 1.0)]


# Prescribed values that are not finite as given: the boundary field infinite at a vertex, or its
# derivative, from which an edge's values come, NaN along the side x = 0 of the square (edge
# (0, 3) lies on it, its Gauss points at x = 0). Unchecked, embed_bcond stored them and assemble
# blamed a right-hand side that "adds up beyond the largest double".
@pytest.mark.parametrize("field,message", [
    (reciprocal_of_zero(), re.escape("vertex 0 at (0.0, 0.0): the boundary field is inf there, and a prescribed value "
                                     "must be finite: a boundary field finite at every listed vertex helps!")),
    (absolute_x(), re.escape("edge (0, 3) from (0.0, 0.0) to (0.0, 0.5): the derivative of the boundary field is not "
                             "finite at (0.0, ") + r"0\.0\d+" + re.escape(
        ") on it (nan along x, nan along y); its prescribed values come from that derivative and must be finite: a "
        "boundary field with finite derivatives along every listed edge helps!")),
], ids=["inf at a vertex", "nan derivative on an edge"])
def test_prescribed_values_that_are_not_finite_are_named(field, message, raises_fatal):
    with raises_fatal() as info:
        loaded_square(2, (1.0, 2.0, 1.0), 1.0, boundary_values=field)
    assert re.fullmatch(message, info.value.args[0]), info.value.args[0]


# Cells refused by their interior block, with the cause the message must name (the bands where
# each cause sets in are in docs/errors.md, as bench/bench_definite.py measures them: on a right
# cell, c2/L² from some 2e13 to 6e13 times c1 − c0 at power 4 and 3e9 to 9e9 times at power 10,
# c1/(c1 − c0) from 5e14 at power 4 and 4e11 to 8e11 at power 10; without c2 an angle below 1.4e-6
# to 1.8e-6 and 5.5e-5 to 8.2e-5 degrees). Within these bands a block that fails only by a hair
# factors or not by chance, so no cause may be told from such blocks.
@pytest.mark.parametrize("p,consts,pts,cause", [
    # Well-shaped and small against c2: the graded-mesh case (a corner cell of legs 3.7e-9).
    (4, (1.0, 10.0, 0.1), right(3.7e-9), too_small(4, (1.0, 10.0, 0.1), 3.7e-9 * math.sqrt(2))),
    (4, (1.0, 10.0, 0.1), right(1e-8), too_small(4, (1.0, 10.0, 0.1), 1e-8 * math.sqrt(2))),
    (4, (1.0, 2.0, 1.0), right(1e-7), too_small(4, (1.0, 2.0, 1.0), 1e-7 * math.sqrt(2))),
    (10, (1.0, 2.0, 1.0), right(1e-6), too_small(10, (1.0, 2.0, 1.0), 1e-6 * math.sqrt(2))),
    (4, (1.0, 2.0, 1e300), right(1.0), too_small(4, (1.0, 2.0, 1e300), math.sqrt(2))),
    (4, (1.0, 2.0, 1e12), right(0.125), too_small(4, (1.0, 2.0, 1e12), 0.125 * math.sqrt(2))),
    (4, (1.0, 2.0, 1e12 * 2.0 ** 26), right(1024.0), too_small(4, (1.0, 2.0, 1e12 * 2.0 ** 26), 1024.0 * math.sqrt(2))),
    # c1 − c0 tiny against c1, whatever c2 and the size; against c2/L² too where that lies beyond
    # its own limit (here 4.5e14·(c1 − c0)).
    (4, (1.0, 1.0 + 1e-15, 1.0), right(1.0), too_close(4, (1.0, 1.0 + 1e-15, 1.0), math.sqrt(2))),
    (4, (1.0, 1.0 + 1e-15, 0.0), right(1e-30), too_close(4, (1.0, 1.0 + 1e-15, 0.0))),
    (10, (1.0, 1.0 + 1e-12, 1e-3), right(0.5), too_close(10, (1.0, 1.0 + 1e-12, 1e-3))),
    # Flat without c2; flat and small with it.
    (4, (1.0, 2.0, 0.0), cap(1.0, 1e-8), too_distorted(4, FLAT)),
    (4, (1.0, 2.0, 1.0), cap(1e-7, 1e-15), too_small(4, (1.0, 2.0, 1.0), 1e-7, distorted=FLAT)),
    (4, (1.0, 2.0, 0.0), cap(1e155, 1e147), too_distorted(4, FLAT)),  # no size matters without c2
    (9, (1.0, 2.0, 0.0), cap(1.0, 1e-7), too_distorted(9, math.degrees(math.atan(2e-7)))),
    # Across the powers: c1/(c1 − c0) beyond its limit alone, with a c2/L² far beyond its own as
    # well, and with a sliver; a 13.7 degree cell with c1/(c1 − c0) = 2e11, within 3 of that limit
    # (once called too distorted).
    (5, apart(1e15, 0.0), right(1.0), too_close(5, apart(1e15, 0.0))),
    (7, apart(1e14, 1.0), right(1.0), too_close(7, apart(1e14, 1.0), math.sqrt(2))),
    (10, apart(2e11, 0.0), isosceles(13.7), too_close(10, apart(2e11, 0.0))),
    (10, apart(1e14, 0.0), cap(1.0, 5e-7), too_close(10, apart(1e14, 0.0), distorted=SLIVER_10)),
    (10, apart(1e14, 1.0), cap(1.0, 5e-7), too_close(10, apart(1e14, 1.0), 1.0, SLIVER_10)),
    # Two causes, each short of its limit, that add up past it are both named: c2/L² = 0.015
    # brings about 3/2 the loss c1/(c1 − c0) = 3e11 brings. At c2/L² = 0.025 it is past its
    # limit alone, and the gap, bringing less than half as much, is not named.
    (10, apart(3e11, 0.03), right(1.0), too_close(10, apart(3e11, 0.03), math.sqrt(2))),
    (10, apart(3e11, 0.05), right(1.0), too_small(10, apart(3e11, 0.05), math.sqrt(2))),
])
def test_interior_blocks_not_definite_in_double_precision_name_their_cause(p, consts, pts, cause, raises_fatal):
    nx = single(pts, p, consts)
    ni = (p - 1) * (p - 2) // 2 + p * (p - 2)
    shortest = min(math.dist(a, b) for a, b in ((pts[0], pts[1]), (pts[0], pts[2]), (pts[1], pts[2])))
    for call in (nx.assemble, nx.set_vals):
        with raises_fatal() as info:
            call()
        assert interior_message(0, ni, shortest, cause).fullmatch(info.value.args[0]), info.value.args[0]


# Constants (1e14, 1e14 + 1, 1) on the unit square in 8 × 8 squares scaled to side `side`:
# c1/(c1 − c0) = 1e14 lies beyond its limit from power 6 on, while c2/L² (32 at side 1, 3.2e-5 at
# side 1000) lies more than 10 orders below its own. Its refusal once blamed a distorted cell (of
# 45 degrees, at side 1000) or a cell too small for c2 at power 6.
@pytest.mark.parametrize("p", [6, 8, 10])
@pytest.mark.parametrize("side", [1.0, 10.0, 1000.0])
def test_a_plate_beyond_the_limit_of_c1_minus_c0_is_refused_for_it_at_every_size(p, side, raises_fatal):
    consts = (1e14, 1e14 + 1.0, 1.0)
    pts, edges, cells, _, _ = grid(8, p)
    nx = Nexus([(x * side, y * side) for x, y in pts], edges, cells)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts(list(consts))
    ni = (p - 1) * (p - 2) // 2 + p * (p - 2)
    for call in (nx.assemble, nx.set_vals):
        with raises_fatal() as info:
            call()
        assert interior_message(None, ni, side / 8, too_close(p, consts)).fullmatch(info.value.args[0]), \
            info.value.args[0]


@pytest.mark.parametrize("p,consts,pts", [
    (10, (1.0, 2.0, 0.0), right(1e-70)),        # without c2 no size is too small
    (2, (1.0, 2.0, 1.0), right(1e-77)),         # the products of 1/det' stay finite
    (4, (1.0, 2.0, 1.0), right(1e150)),
    (10, (1.0, 1.7e308, 0.0), right(1.0)),      # constants near the top of the range
    (4, (1.0, 10.0, 0.1), right(2e-8)),         # just above the sizes refused
    (10, (1.0, 10.0, 0.1), right(2e-6)),
    (4, (1.0, 2.0, 1e-6), cap(1.0, 1e-12)),     # a little c2 keeps a flat cell definite
    (4, (1.0, 1.0 + 1e-13, 0.0), right(1.0)),
])
def test_interior_blocks_near_the_limits_pass(p, consts, pts):
    nx = single(pts, p, consts)
    nx.assemble()
    nx.set_vals()
    assert math.isfinite(nx.energy())


def test_a_refusing_model_assembles_once_the_constants_are_apart(raises_fatal):
    nx = model(n=2, p=4, consts=(1.0, 1.0 + 1e-15, 1.0))
    with raises_fatal():
        nx.assemble()
    nx.set_consts([1.0, 2.0, 1.0])
    nx.set_solver()
    nx.assemble()
    solve_quietly(nx)
    nx.set_vals()
    assert math.isfinite(nx.energy())


@pytest.mark.plain_run("minutes under the sanitizers; smaller power-10 cells run its code paths there")
def test_strongly_graded_power_ten_cells_are_not_refused():
    # Cells of aspect ratio up to 8⁶ at power 10: their interior blocks are ill-conditioned but
    # their pivots stay far above the rounding that forms them, and the plate solves to its
    # discretisation error.
    nx, u = assembled_plate(8, 10, warp=0.0, grade=6)
    solve_quietly(nx)
    nx.set_vals()
    assert nx.disp_err(u, set()) < 1e-7


def test_the_failing_cell_is_named_and_the_cells_before_it_keep_their_values(raises_fatal):
    # A power-3 cell and a separate power-10 cell with c1 − c0 = 1e-12 (against c1 = 1 and
    # c2/L² = 0.5, both beyond their limits at power 10): only the power-10 interior block is not
    # definite in double precision (unchecked, its energy is NaN). Both cells form one chunk.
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
        cause = too_close(10, (1.0, 1.0 + 1e-12, 1.0), math.sqrt(2))
        assert interior_message(1, 116, 1.0, cause).fullmatch(info.value.args[0]), \
            info.value.args[0]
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
    # u at a point that is not finite is not finite either, and embed_bcond refuses it (see
    # test_prescribed_values_that_are_not_finite_are_named): such a vertex 3 is given a constant.
    finite = all(map(math.isfinite, bad))
    nx.embed_bcond([0, 1, 2, 3] if finite else [0, 1, 2], [], *arena(U))
    if not finite:
        nx.embed_bcond([3], [], *arena(lambda g, x, y: g.new_cst(1.0)))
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


def loaded_square(p, consts, load, stretch=1.0, boundary_values=None):
    """The unit square in 2 × 2 squares (x stretched by `stretch`), its boundary held at 0 (or at
    `boundary_values`), the constants, force and both moment components `load`, assembled."""
    pts, edges, cells, vers, bedges = grid(2, p)
    nx = Nexus([(x * stretch, y) for x, y in pts], edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    if boundary_values is not None:
        nx.embed_bcond(sorted(vers), sorted(bedges), *boundary_values)
    nx.set_consts(list(consts))
    nx.set_force(0, set(), *constant(load))
    g = Arena()
    g.new_var()
    g.new_var()
    nx.set_moment(0, set(), g, [g.new_cst(load), g.new_cst(load)])
    return nx


ROWS = ("the assembled row of dof {} (the value of vertex 4; cells 1, 2, 3, 4 and 2 more meet there) is not finite: "
        "the element systems of the cells that meet there, each finite, add up beyond the largest double; smaller "
        "constants help!")


# Each cell's system is finite; the rows where they meet add up beyond the largest double (the
# centre vertex 4 is shared by six cells). Unchecked, solve stopped after 0 iterations with a NaN
# residual and energy() returned 0.0. A boundary value of 8e307 under constants (2, 4, 2) makes the
# right-hand side of the centre vertex's row about its diagonal, 8, times that: unchecked, the
# solve's residual was NaN.
# (Held values of u from 2^1023 on are solved about their middle, where the right-hand side of a
# constant is the loads: test_scale.py::test_a_constant_held_in_the_top_binade_comes_back.)
# The rows stay in the system, which solve then refuses, naming set_solver: unchecked, it warned
# "residual norm nan ... (the right-hand side has norm nan)", and the README's loop raised
# ValueError reading |b|.
@pytest.mark.parametrize("p,stretch,bcond,message", [
    (2, 1.0, None, ROWS.format(3)),
    (3, 1.0, None, ROWS.format(5)),
    (4, 2.0, None, ROWS.format(7)),
    (2, 1.0, constant(8e307),
     "the assembled row of dof 3 (the value of vertex 4; cells 1, 2, 3, 4 and 2 more meet there) is not finite: its "
     "right-hand side, the loads of the cells that meet there less their rows times the prescribed values, adds up "
     "beyond the largest double; smaller loads or prescribed values help!"),
])
def test_assembled_rows_beyond_the_double_range_are_refused(p, stretch, bcond, message, raises_fatal):
    consts = (1e308, 1.7e308, 0.0) if bcond is None else (2.0, 4.0, 2.0)
    nx = loaded_square(p, consts, 1.0, stretch, bcond)
    with raises_fatal(message):
        nx.assemble()
    refused = ("the system holds values beyond the double range, left by a refused assemble: set_solver, then assemble "
               "again with what that error said helps!")
    for solve in (lambda: nx.solve(1e-10, "pcg"), lambda: solve_until(nx, 1e-10, "cr")):
        with raises_fatal(refused):
            solve()


def solution_beyond(p):
    return ("cell 0 (shortest edge 0.5, longest edge 0.707): its solution lies beyond the double range: its loads, up "
            "to 1e+160 at its rule points, against the constants (1e-150, 1e-149, 0.0) give values beyond the largest "
            f"double at power {p} even with the cell's boundary held; smaller loads or larger constants help (the "
            "solution scales as the loads over the constants)!")


def underflows(p):
    return range_message(0, right(0.5), too_small_constants(p, (1e-310, 1e-309, 0.0)))


# The same refusals at every power. Loads 1e160 against constants 1e-150 give a solution near
# 1e309: from power 3 on the interior values that condensation solves for leave the range; at
# power 2, with no interior, the cell's edge unknowns with its vertex values held do. Unchecked,
# power 2 passed and its solve left inf in x (energy() NaN, disp_err inf); power 3 was refused as
# loads too large for a cell of this size. Constants in the subnormal range: unchecked, power 2
# solved to another problem and power 3 blamed a distorted cell.
@pytest.mark.parametrize("p", [2, 3, 7])
@pytest.mark.parametrize("consts,load,message,inside", [
    ((1e-150, 1e-149, 0.0), 1e160, solution_beyond, ((1e-150, 1e-149, 0.0), 1e150)),
    ((1e-310, 1e-309, 0.0), 1.0, underflows, ((1e-300, 1e-299, 0.0), 1.0)),
])
def test_every_power_gets_the_same_range_checks(p, consts, load, message, inside, raises_fatal):
    with raises_fatal(message(p)):
        loaded_square(p, consts, load).assemble()
    loaded_square(p, *inside).assemble()  # just inside the range
