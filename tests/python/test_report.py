"""Nexus.disp_err, Nexus.flux_err and Nexus.energy: argument handling and failures, and end to
end on solved models: exact reproduction of a polynomial solution on the four cell families,
energy against the load work, linearity in the constants and the cell-set semantics, and values
whose sums leave the double range."""
import math
import re
import warnings
from decimal import Decimal
from fractions import Fraction

import pytest

from conftest import solve_silenced
from kestrovan import Arena, Nexus

needs_solution = pytest.mark.skipif(not hasattr(Nexus, "set_vals"),
                                    reason="Nexus.set_vals (solution recovery) is not built yet")

UNSTORED = "index out of bounds: the len is 0 but the index is 0"


def one_cell(p=2):
    return Nexus([(0, 0), (1, 0), (0, 1)], {(0, 1): (p, set()), (0, 2): (p, set()), (1, 2): (p, set())},
                 [((0, 1, 2), (p, p))])


def ref(*exprs):
    """An arena with x, y as nodes 0, 1 and one output per expr (a function of the arena)."""
    a = Arena()
    a.new_var()
    a.new_var()
    return a, [e(a) for e in exprs]


def const(v):
    return lambda a: a.new_cst(v)


# ---- without a stored solution -------------------------------------------------------------

def test_model_without_cells_returns_zero():
    n = Nexus([], {}, [])
    for value in (n.disp_err(ref(const(1.0)), set()), n.flux_err(ref(const(1.0), const(2.0)), set()),
                  n.energy()):
        assert type(value) is float and value == 0.0


def test_values_not_stored_yet(raises_fatal):
    n = one_cell(3)
    for _ in range(2):  # the failed call leaves the model usable and unborrowed
        with raises_fatal(UNSTORED):
            n.energy()
        with raises_fatal(UNSTORED):
            n.disp_err(ref(const(1.0)), set())
        with raises_fatal(UNSTORED):
            n.flux_err(ref(const(1.0), const(1.0)), {0})
    assert n.tot_dofs() == [4, -1]
    # The reference is evaluated before any value is read: a one-node arena fails on y.
    a = Arena()
    a.new_var()
    with raises_fatal("index out of bounds: the len is 1 but the index is 1"):
        n.disp_err((a, [0]), set())
    # A listed index past the cells fails even before anything is stored.
    with raises_fatal("index out of bounds: the len is 1 but the index is 5"):
        n.flux_err(ref(const(1.0), const(1.0)), {5})


A, NODES = ref(const(1.0))


@pytest.mark.parametrize("call,exc,text", [
    (lambda n: n.disp_err([A, NODES], set()), TypeError,
     "argument 'disp': 'list' object cannot be converted to 'PyTuple'"),
    (lambda n: n.flux_err((A, NODES, 1), set()), ValueError,
     "Expected tuple of length 2, but got tuple of length 3."),
    (lambda n: n.disp_err((5, NODES), set()), TypeError,
     "argument 'disp': 'int' object cannot be converted to 'Arena'"),
    (lambda n: n.flux_err((A, 2), set()), TypeError,
     "argument 'flux': 'int' object cannot be converted to 'Sequence'"),
    (lambda n: n.disp_err((A, [1.5]), set()), TypeError, "argument 'disp': "),
    (lambda n: n.disp_err((A, [-1]), set()), OverflowError, ""),
    (lambda n: n.disp_err((A, [2**64]), set()), OverflowError, ""),
    (lambda n: n.flux_err((A, NODES), [0]), TypeError,
     "argument 'cells': 'list' object cannot be converted to 'PySet'"),
    (lambda n: n.disp_err((A, NODES), frozenset()), TypeError, "argument 'cells': "),
    (lambda n: n.disp_err((A, NODES), {"0"}), TypeError, "argument 'cells': "),
    (lambda n: n.disp_err((A, NODES), {-1}), OverflowError, ""),
    (lambda n: n.disp_err((A, NODES)), TypeError, "cells"),
    (lambda n: n.flux_err(flux=(A, NODES), cells=set(), extra=1), TypeError, "extra"),
    (lambda n: n.energy(1), TypeError, "argument"),
    (lambda n: Nexus.energy(A), TypeError, ""),
])
def test_argument_errors(call, exc, text):
    n = one_cell()
    with pytest.raises(exc) as info:
        call(n)
    assert text in str(info.value)
    assert n.tot_dofs() == [0, -1]


def test_keywords(raises_fatal):
    n = Nexus([], {}, [])
    assert n.disp_err(cells=set(), disp=ref(const(1.0))) == 0.0
    with raises_fatal("index out of bounds: the len is 0 but the index is 3"):
        n.flux_err(ref(const(1.0), const(1.0)), cells={3})


def test_borrow_conflicts():
    n = one_cell()

    class Reentrant(list):
        def __len__(self):
            n.energy()  # a shared use while set_consts holds the model exclusively
            return 3

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        n.set_consts(Reentrant([1.0, 1.0, 1.0]))

    class ArenaUser:
        def __index__(self):
            n.disp_err((b, [0]), set())  # converts b while b.sin holds it exclusively
            return 0

    b = Arena()
    b.new_var()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        b.sin(ArenaUser())
    assert n.tot_dofs() == [0, -1]


# ---- on solved models ----------------------------------------------------------------------

# The unit square around its centre 2: bottom (0, 1, 2) is Tri1, right (1, 3, 2) Tri2, top
# (3, 4, 2) Tri3 (edge A = the outer side, power q), left (0, 2, 4) Tri (power p throughout).
FAN_PTS = [(0, 0), (1, 0), (0.5, 0.5), (1, 1), (0, 1)]
FAN_CELLS = [(0, 1, 2), (1, 3, 2), (3, 4, 2), (0, 2, 4)]


def fan(p, q):
    edges = {e: (q, set()) for e in [(0, 1), (1, 3), (3, 4)]}
    edges.update({e: (p, set()) for e in [(0, 4), (0, 2), (1, 2), (2, 3), (2, 4)]})
    return Nexus(FAN_PTS, edges, [(c, (p, q)) for c in FAN_CELLS[:3]] + [(FAN_CELLS[3], (p, p))])


def square(k, p, size=1.0):
    """The unit square in k × k squares, each cut into two power-p cells with ascending vertices
    (moved to [0, size]²)."""
    pts = [(i / k * size, j / k * size) for j in range(k + 1) for i in range(k + 1)]
    cells = []
    for j in range(k):
        for i in range(k):
            v = j * (k + 1) + i
            cells += [((v, v + 1, v + k + 2), (p, p)), ((v, v + k + 1, v + k + 2), (p, p))]
    edges = {}
    for (a, b, c), _ in cells:
        for e in ((a, b), (a, c), (b, c)):
            edges[e] = (p, set())
    def side(v):
        x, y = pts[v]
        return {s for s, on in (("x0", x == 0), ("x1", x == size), ("y0", y == 0), ("y1", y == size)) if on}
    vers = {v for v in range(len(pts)) if side(v)}
    sides = {e for e in edges if side(e[0]) & side(e[1])}
    return Nexus(pts, edges, cells), vers, sides


# u = 1 + x − 2y + x² − xy + y²/2 and its gradient, as terms (coefficient, i, j) of x^i y^j.
U = [(1, 0, 0), (1, 1, 0), (-2, 0, 1), (1, 2, 0), (-1, 1, 1), (Fraction(1, 2), 0, 2)]
UX = [(1, 0, 0), (2, 1, 0), (-1, 0, 1)]
UY = [(-2, 0, 0), (-1, 1, 0), (1, 0, 1)]


def poly(terms, scale=1.0):
    def build(a):
        out = a.new_cst(0.0)
        for c, i, j in terms:
            out = a.add(out, a.mul_f64(a.mul(a.pow(0, i), a.pow(1, j)), float(c) * scale))
        return out
    return build


def solve_fully(n, tol=1e-12):
    """solve() restarted from its last iterate until it stops warning that tol was not reached,
    or, at tol 0, until a call finds nothing better than its start."""
    for _ in range(100):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            n.solve(tol, "pcg")
        if not caught or (tol == 0.0 and str(caught[-1].message).endswith("x is unchanged: the call found no "
                                                                          "iterate better than its start")):
            return
    pytest.fail("the solver did not reach the tolerance")


def square_integral(terms_a, terms_b):
    """∫ over the unit square of the product of two polynomials, exactly."""
    return sum(Fraction(ca) * Fraction(cb) / ((ia + ib + 1) * (ja + jb + 1))
               for ca, ia, ja in terms_a for cb, ib, jb in terms_b)


@needs_solution
@pytest.mark.parametrize("p,q", [(3, 2), (4, 2), (4, 3), (6, 4)])
def test_polynomial_solution_is_reproduced_on_all_families(p, q):
    # With phi = grad u the form reduces to (c1 − c0)∫ phi·psi + c0∫(grad u − phi)·(grad v − psi)
    # + c2∫ curl phi curl psi; the load m = (c1 − c0) grad u, f = 0 and the corner values of u make
    # (u, grad u) the exact solution, with natural conditions met on the free boundary edges.
    c0, c1, c2 = 1.0, 3.0, 0.5
    n = fan(p, q)
    corners = [0, 1, 3, 4]
    n.set_boundary(set(corners), set())
    n.set_dofs()
    n.set_solver()
    n.embed_bcond(corners, [], *ref(poly(U)))
    n.set_consts([c0, c1, c2])
    n.set_moment(0, set(), *ref(poly(UX, c1 - c0), poly(UY, c1 - c0)))
    n.assemble()
    solve_fully(n)
    n.set_vals()
    assert n.disp_err(ref(poly(U)), set()) < 1e-9
    assert n.flux_err(ref(poly(UX), poly(UY)), set()) < 1e-9
    x = square_integral(UX, UX) + square_integral(UY, UY)
    assert n.energy() == pytest.approx(0.5 * (c1 - c0) * float(x), rel=1e-9)


@pytest.fixture
def loaded():
    """A solved 2 × 2 square of power-3 cells: homogeneous boundary values, f = 1, m = (0.3, −0.2)."""
    if not hasattr(Nexus, "set_vals"):
        pytest.skip("Nexus.set_vals (solution recovery) is not built yet")
    n, vers, sides = square(2, 3)
    assert len(vers) == 8 and len(sides) == 8
    n.set_boundary(vers, sides)
    n.set_dofs()
    n.set_solver()
    n.set_consts([1.0, 2.0, 0.5])
    n.set_force(0, set(), *ref(const(1.0)))
    n.set_moment(0, set(), *ref(const(0.3), const(-0.2)))
    n.assemble()
    solve_fully(n)
    n.set_vals()
    return n


def test_energy_is_half_the_load_work(loaded):
    # With zero boundary values the solution satisfies a(U, U) = F(U) = ∫ f u + ∫ m·phi. The two
    # integrals follow from the error norms against constants c by polarisation:
    #   ∫ c u = (|u|² + c²|Ω| − |u − c|²)/2.
    n = loaded
    u2 = n.disp_err(ref(const(0.0)), set()) ** 2
    load_u = (u2 + 1.0 - n.disp_err(ref(const(1.0)), set()) ** 2) / 2
    phi2 = n.flux_err(ref(const(0.0), const(0.0)), set()) ** 2
    load_phi = (phi2 + 0.13 - n.flux_err(ref(const(0.3), const(-0.2)), set()) ** 2) / 2
    assert load_u > 0
    assert n.energy() == pytest.approx(0.5 * (load_u + load_phi), rel=1e-8)


def test_energy_is_linear_in_the_constants(loaded):
    n = loaded
    parts = []
    for c in ([1, 0, 0], [0, 1, 0], [0, 0, 1]):
        n.set_consts(c)  # read at the next call: nothing is recomputed
        parts.append(n.energy())
    n.set_consts([0.5, -2.0, 3.0])
    expected = 0.5 * parts[0] - 2.0 * parts[1] + 3.0 * parts[2]
    assert n.energy() == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_cell_sets(loaded, raises_fatal):
    n = loaded
    shifted = ref(poly([(1, 1, 0), (Fraction(1, 2), 0, 0)]))  # 0.5 + x, against u ≈ 0.05
    whole = n.disp_err(shifted, set())
    assert n.disp_err(shifted, set(range(8))) == pytest.approx(whole, rel=1e-14)
    low = n.disp_err(shifted, {0, 2, 4, 6})
    high = n.disp_err(shifted, {1, 3, 5, 7})
    assert low ** 2 + high ** 2 == pytest.approx(whole ** 2, rel=1e-13)
    assert 0 < low < whole
    fl = n.flux_err(ref(const(1.0), const(0.0)), {0, 1, 2})
    fh = n.flux_err(ref(const(1.0), const(0.0)), {3, 4, 5, 6, 7})
    assert fl ** 2 + fh ** 2 == pytest.approx(n.flux_err(ref(const(1.0), const(0.0)), set()) ** 2, rel=1e-13)
    with raises_fatal("index out of bounds: the len is 8 but the index is 99"):
        n.disp_err(shifted, {0, 1, 99})
    # A reference that is not a number somewhere makes the norm NaN, an integer power with a NaN
    # exponent too (it once acted as x^0 = 1); node lists are only read as far as the field needs
    # them.
    assert math.isnan(n.disp_err(ref(lambda a: a.sqrt(a.sub_f64(0, 2.0))), set()))
    assert math.isnan(n.disp_err(ref(lambda a: a.pow(0, math.nan)), set()))
    assert n.disp_err((shifted[0], shifted[1] + [999]), set()) == pytest.approx(whole, rel=1e-14)
    with raises_fatal("index out of bounds: the len is 1 but the index is 1"):
        n.flux_err(shifted, set())


# ---- values beyond the plain range of a double ------------------------------------------------

def loaded_square(load):
    """The 2 × 2 square of power-3 cells with zero boundary values, constants (1, 2, 1) and
    f = load, solved to the floor. A load 2^k scales the solution by 2^k exactly."""
    n, vers, sides = square(2, 3)
    n.set_boundary(vers, sides)
    n.set_dofs()
    n.set_solver()
    n.set_consts([1.0, 2.0, 1.0])
    n.set_force(0, set(), *ref(const(load)))
    n.assemble()
    solve_silenced(n, 0.0, "pcg")
    n.set_vals()
    return n


def reports(n):
    return n.disp_err(ref(const(0.0)), set()), n.flux_err(ref(const(0.0), const(0.0)), set())


# (k, m): the load 2^k, then the constants 2^m·(1, 2, 1), read by energy() as it is called: the
# norms scale by 2^k, the energy by 2^(2k + m). The sums of squares behind the norms and the
# products behind the energy leave the double range although the norms, and some energies, lie
# inside it: unchecked, a norm was inf or 0.0 or a subnormal off in its second digit, the energy
# NaN or 0.0 or off in its second digit.
@pytest.mark.parametrize("k,m,rel", [
    (498, 0, 1e-14),      # load 1e150: squares still in range, the plain sums as they were
    (515, 0, 1e-14),      # load 1e155: squares overflow, the energy 3.5e308 too
    (-520, 0, 1e-14),     # load 3e-157: the sums of squares lie in the subnormals, about 2^-1050
    (-531, 0, 1e-14),     # load 1e-160: squares underflow, the energy is subnormal
    (-664, 0, 1e-14),     # load 1e-200: the energy underflows to 0
    (-997, 997, 1e-14),   # a solution of 1e-302 under constants 1e300: the energy fits, its squares do not
    (997, -997, 1e-14),   # a solution of 1e299 under constants 1e-300: likewise
    (-531, 531, 1e-14),   # squares in the subnormals, constants 1e160: the energy is 1e-162
    (-524, 524, 1e-14),   # squares in the subnormals under constants 2^524: the energy, 6e-160, above cmax·2^-1060
    (0, -1060, 1e-14),    # constants in the subnormals: so is the energy
    (-1040, 0, 1e-6),     # a subnormal solution, as precise as its own digits
])
def test_norms_and_energies_beyond_the_plain_range(k, m, rel):
    base = loaded_square(1.0)
    disp, flux = reports(base)
    energy = base.energy()
    n = loaded_square(math.ldexp(1.0, k))
    n.set_consts([math.ldexp(c, m) for c in (1.0, 2.0, 1.0)])
    got_disp, got_flux = reports(n)
    assert got_disp == pytest.approx(math.ldexp(disp, k), rel=rel, abs=0.0)
    assert got_flux == pytest.approx(math.ldexp(flux, k), rel=rel, abs=0.0)
    try:
        want = math.ldexp(energy, 2 * k + m)
    except OverflowError:
        about = format(Decimal(energy) * Decimal(2) ** (2 * k + m), ".3g")
        with pytest.raises(OverflowError, match=re.escape(
                f"energy(): the energy, about {about}, lies beyond the largest double (1.8e+308)")):
            n.energy()
    else:
        assert n.energy() == pytest.approx(want, rel=1e-14, abs=5e-324)  # one step of the subnormals


def test_a_norm_beyond_the_largest_double_raises_overflow_error(loaded):
    # Against (1.5e308, 1.5e308) on the unit square the flux error is about 1.5e308·√2, beyond the
    # largest double; against 1.5e308 alone the displacement error fits.
    with pytest.raises(OverflowError, match=re.escape(
            "flux_err(): the norm, about 2.12e+308, lies beyond the largest double (1.8e+308)")):
        loaded.flux_err(ref(const(1.5e308), const(1.5e308)), set())
    assert loaded.disp_err(ref(const(1.5e308)), set()) == pytest.approx(1.5e308, rel=1e-13)


# ---- values at any cell size, and nothing that is not finite --------------------------------

def held_rectangle(w, h):
    """[0, w] × [0, h] in two power-3 cells, u held at 0 on its sides, no loads, constants
    (1, 10, w²): the solution is 0, so the errors against g, or (g, 0), are |g|·√(w·h)."""
    n = Nexus([(0, 0), (w, 0), (0, h), (w, h)], {e: (3, set()) for e in [(0, 1), (0, 2), (1, 2), (1, 3), (2, 3)]},
              [((0, 1, 2), (3, 3)), ((1, 2, 3), (3, 3))])
    n.set_boundary({0, 1, 2, 3}, {(0, 1), (0, 2), (1, 3), (2, 3)})
    n.set_dofs()
    n.set_solver()
    n.set_consts([1.0, 10.0, w * w])
    n.assemble()
    solve_silenced(n, 0.0, "pcg")
    n.set_vals()
    return n


# (w, h, g): the flux error compares φ on the cell at unit size with the reference times 2^k, k
# about log2 w, and that product leaves the range where the norm does not (the 2^20 : 1 rectangle,
# norm 2^1020) or with it (the square of side 2^400 against 1e200): unchecked, flux_err returned
# inf for both. Against 1.3·2^-534 the squares g² lie in the subnormals while the norms, about
# 2^-378 on the square of side 2^156, lie far inside the range: squared before the cell's area
# multiplied them, disp_err came out 1 % off.
@needs_solution
@pytest.mark.parametrize("w,h,g,about", [
    pytest.param(2.0 ** 400, 2.0 ** 380, 2.0 ** 630, None, id="2^400 x 2^380 against 2^630"),
    pytest.param(2.0 ** 400, 2.0 ** 400, 1e200, "2.58e+320", id="2^400 x 2^400 against 1e200"),
    pytest.param(2.0 ** 400, 2.0 ** 400, 1e187, None, id="2^400 x 2^400 against 1e187"),
    pytest.param(2.0 ** -400, 2.0 ** -420, 2.0 ** -600, None, id="2^-400 x 2^-420 against 2^-600"),
    pytest.param(2.0 ** 156, 2.0 ** 156, 1.3 * 2.0 ** -534, None, id="2^156 x 2^156 against 1.3*2^-534"),
])
def test_norms_at_any_cell_size_are_their_value_or_overflow_error(w, h, g, about):
    n = held_rectangle(w, h)
    for call, reference in (("flux_err", ref(const(g), const(0.0))), ("disp_err", ref(const(g)))):
        if about is None:
            assert getattr(n, call)(reference, set()) == pytest.approx(g * math.sqrt(w * h), rel=1e-13, abs=0.0)
        else:
            with pytest.raises(OverflowError, match=re.escape(
                    f"{call}(): the norm, about {about}, lies beyond the largest double (1.8e+308)")):
                getattr(n, call)(reference, set())


@needs_solution
def test_the_energy_of_tiny_cells_under_a_large_c2():
    # On cells of side 2^-500 the energy at unit size takes c2·2^1000, beyond the range for c2
    # above 2^23, while the energy, linear in the constants, need not be: unchecked, c2 = 2^30 gave
    # inf for an energy of about 3e307, and 2^100 inf instead of OverflowError.
    size = 2.0 ** -500
    n, vers, sides = square(2, 3, size)
    n.set_boundary(vers, sides)
    n.set_dofs()
    n.set_solver()
    n.set_consts([1.0, 10.0, size * size])
    n.set_force(0, set(), *ref(const(1.0 / (size * size))))
    n.set_moment(0, set(), *ref(lambda a: a.mul_f64(1, 1.0 / (size * size)), const(0.0)))
    n.assemble()
    solve_fully(n, 0.0)
    n.set_vals()
    parts = []
    for c in ([1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]):
        n.set_consts(c)
        parts.append(n.energy())
    assert parts[2] > 0.0
    n.set_consts([1.0, 10.0, 2.0 ** 30])
    assert n.energy() == pytest.approx(parts[0] + 10.0 * parts[1] + 2.0 ** 30 * parts[2], rel=1e-12)
    n.set_consts([1.0, 10.0, 2.0 ** 100])
    about = format(Decimal(parts[0]) + 10 * Decimal(parts[1]) + Decimal(2) ** 100 * Decimal(parts[2]), ".3g")
    with pytest.raises(OverflowError, match=re.escape(
            f"energy(): the energy, about {about}, lies beyond the largest double (1.8e+308)")):
        n.energy()


def held_cell(size, load):
    """One power-4 cell with legs `size`, u and the flux along its edges held at 0, constants
    (1, 10, size²) and moment (load·y/size², 0): its interior values come from the moment alone,
    with no solve, and are load/size times those of size and load 1 for φ, so curl φ is
    load/size² times the unit cell's."""
    n = Nexus([(0, 0), (size, 0), (0, size)], {e: (4, set()) for e in [(0, 1), (0, 2), (1, 2)]},
              [((0, 1, 2), (4, 4))])
    n.set_boundary({0, 1, 2}, {(0, 1), (0, 2), (1, 2)})
    n.set_dofs()
    n.set_solver()
    n.set_consts([1.0, 10.0, size * size])
    n.set_moment(0, set(), *ref(lambda a: a.mul_f64(1, load / (size * size)), const(0.0)))
    n.assemble()
    n.set_vals()
    return n


# (size, load, c2): the energy under the constants (0, 0, c2) is c2·∫(curl φ)²/2, (load/size)²
# times the unit cell's ∫(curl φ)²/2. On a cell of side 2^300 the curl term at unit size took
# c2·2^-600, 1.3·2^-1070 here, into the subnormals (1 % off); on a cell of side 2^-300 the curls
# at unit size, about 2^-530, were squared into the subnormals before c2·2^600 took them back
# (13 % off). Both energies lie far inside the range.
@needs_solution
@pytest.mark.parametrize("size,load,c2", [
    pytest.param(2.0 ** 300, 2.0 ** 500, 1.3 * 2.0 ** -470, id="side 2^300, c2 1.3*2^-470"),
    pytest.param(2.0 ** -300, 2.0 ** -530, 1.0, id="side 2^-300, curls 2^-530"),
])
def test_the_curl_term_keeps_its_digits_at_any_cell_size(size, load, c2):
    unit = held_cell(1.0, 1.0)
    unit.set_consts([0.0, 0.0, 1.0])
    n = held_cell(size, load)
    n.set_consts([0.0, 0.0, c2])
    assert n.energy() == pytest.approx(c2 * (load / size) ** 2 * unit.energy(), rel=1e-14, abs=0.0)


# An input that is not finite is the caller's: IEEE arithmetic carries it into the value handed
# back, as for any float function, while from finite inputs only finite values come back. The
# square's cells 0, 1, 4 and 5 lie left of x = 0.5.
@needs_solution
@pytest.mark.parametrize("consts,call,outputs,cells,finite", [
    ((math.inf, 2.0, 0.5), "energy", None, None, False),
    ((1.0, math.nan, 0.5), "energy", None, None, False),
    ((1.0, 2.0, -math.inf), "energy", None, None, False),
    ((1.0, 2.0, 0.5), "flux_err", [const(0.0), lambda a: a.inv(a.sub(0, 0))], set(), False),  # 1/0
    ((1.0, 2.0, 0.5), "disp_err", [lambda a: a.sqrt(a.rev_sub_f64(0.75, 0))], set(), False),  # x > 0.75
    ((1.0, 2.0, 0.5), "disp_err", [lambda a: a.sqrt(a.rev_sub_f64(0.75, 0))], {0, 1, 4, 5}, True),
])
def test_inputs_that_are_not_finite_give_values_that_are_not(loaded, consts, call, outputs, cells, finite):
    loaded.set_consts(list(consts))
    value = loaded.energy() if call == "energy" else getattr(loaded, call)(ref(*outputs), cells)
    assert isinstance(value, float) and math.isfinite(value) == finite, value
