"""The gate of results, end to end: every float a call hands back passes one gate, which raises
OverflowError naming the call for a value beyond the largest double and lets the rest go. The rule
it keeps for inputs that are not finite, in the words of docs/errors.md:

A call is judged by the inputs it reads: one that is not finite (a constant `energy` reads, a
vertex of an edge `plot_sys` draws, a reference field at a rule point of `disp_err` or
`flux_err`) is carried into the values that depend on it as IEEE arithmetic carries it, as any
float function does; an input the call does not read (a vertex no edge or cell uses, a constant
no plot reads) changes nothing."""
import gc
import math
import re
import sys

import pytest

from conftest import solve_silenced
from kestrovan import Arena, Nexus
from test_finite import values_of

BIG = sys.float_info.max
NAN_VERTEX = (math.nan, math.nan)


def field(*outputs):
    """An arena over (x, y) whose outputs are out(a, x, y), and their nodes."""
    a = Arena()
    x, y = a.new_var(), a.new_var()
    return a, [out(a, x, y) for out in outputs]


def held(g, p=2, extra=()):
    """The cell (0, 0), (1, 0), (0, 1) of power p, u = g prescribed on every vertex and edge,
    constants (1, 10, 0); `extra` points follow, used by no edge or cell."""
    edges = {(0, 1): (p, set()), (0, 2): (p, set()), (1, 2): (p, set())}
    nx = Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), *extra], edges, [((0, 1, 2), (p, p))])
    nx.set_boundary({0, 1, 2}, set(edges))
    nx.set_dofs()
    nx.set_solver()
    nx.embed_bcond([0, 1, 2], sorted(edges), *field(g))
    nx.set_consts([1.0, 10.0, 0.0])
    nx.assemble()
    solve_silenced(nx, 0.0, "cg")
    nx.set_vals()
    return nx


def held_gradient(a, extra=()):
    # u = a·x: φ = ∇u = (a, 0) on the cell of area 1/2, so the energy is (c1 − c0)·a²·(1/2)/2 = 9a²/4.
    return held(lambda ar, x, y: ar.mul_f64(x, a), extra=extra)


def tiny_fan(extra=()):
    # Four power-2 cells around the centre of a square of side 1e-150, u held at 0 on its sides,
    # constants (1e-200, 2e-200, 0), moment (1e120·y/side, 0): φ = 1e320 times the unit square's
    # φ under the moment (y, 0) and constants (1, 2, 0), beyond the largest double.
    side = 1e-150
    cells = [(0, 1, 4), (1, 2, 4), (2, 3, 4), (0, 3, 4)]
    edges = {e: (2, set()) for c in cells for e in ((c[0], c[1]), (c[0], c[2]), (c[1], c[2]))}
    nx = Nexus([(0.0, 0.0), (side, 0.0), (side, side), (0.0, side), (side / 2, side / 2), *extra], edges,
               [(c, (2, 2)) for c in cells])
    nx.set_boundary({0, 1, 2, 3}, {(0, 1), (1, 2), (2, 3), (0, 3)})
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1e-200, 2e-200, 0.0])
    nx.set_moment(0, set(), *field(lambda a, x, y: a.mul_f64(y, 1e120 / side), lambda a, x, y: a.new_cst(0.0)))
    nx.assemble()
    solve_silenced(nx, 0.0, "cg")
    nx.set_vals()
    return nx


def huge_gradient(extra):
    return held_gradient(1e154, extra)  # the energy 9·(1e154)²/4 = 2.25e308


ENERGY = re.escape("energy(): the energy, about 2.25e+308, lies beyond the largest double (1.8e+308)")
FLUX = r"plot_flux\(4\): cell \d: its flux, about \S+e\+319, lies beyond the largest double \(1\.8e\+308\)"


# Values beyond the largest double from finite inputs, which only the gate refuses: their paths
# hand back inf with the reason, and the gate raises it. An input the call does not read, a vertex
# that no edge or cell uses or (for plot_flux) a constant, leaves the gate as it is. Without the
# gate, or with any of its parts gone (the conversion's note, the refusal of inf, the record of
# the inputs each call reads, the plot entries through the gate), the call hands back inf.
@pytest.mark.parametrize("build,call,message,unread", [
    (huge_gradient, lambda nx: nx.energy(), ENERGY, None),
    (huge_gradient, lambda nx: nx.energy(), ENERGY, "vertex"),
    (tiny_fan, lambda nx: nx.plot_flux(4), FLUX, None),
    (tiny_fan, lambda nx: nx.plot_flux(4), FLUX, "vertex"),
    (tiny_fan, lambda nx: nx.plot_flux(4), FLUX, "constant"),
], ids=["energy", "energy, unused vertex", "plot_flux", "plot_flux, unused vertex", "plot_flux, c2 = inf"])
def test_a_value_beyond_the_range_raises_overflow_error_at_the_gate(build, call, message, unread):
    nx = build([NAN_VERTEX] if unread == "vertex" else [])
    if unread == "constant":
        nx.set_consts([1.0, 10.0, math.inf])
    with pytest.raises(OverflowError, match=message):
        call(nx)


# A call that reads an input that is not finite hands back what IEEE arithmetic makes of it, and
# raises nothing: the vertex (nan, nan) of the edge (0, 3) for plot_sys (its x, y and z, besides
# the NaN ends of the 4 edges' lines in the 3 lists), the constant c0 = inf for the energy
# (inf·2 − inf·4 with φ = ∇u = (2, 0)), a reference that is NaN or inf for the norms.
@pytest.mark.parametrize("call,nonfinite", [
    (lambda nx: nx.plot_sys(), 3 + 4 * 3),
    (lambda nx: (nx.set_consts([math.inf, 10.0, 0.0]), nx.energy())[1], 1),
    (lambda nx: nx.disp_err(field(lambda a, x, y: a.new_cst(math.nan)), set()), 1),
    (lambda nx: nx.flux_err(field(lambda a, x, y: a.new_cst(0.0), lambda a, x, y: a.new_cst(math.inf)), set()), 1),
], ids=["plot_sys", "energy", "disp_err", "flux_err"])
def test_an_input_the_call_reads_is_carried_into_its_values(call, nonfinite):
    edges = {(0, 1): (2, set()), (0, 2): (2, set()), (1, 2): (2, set()), (0, 3): (2, set())}
    nx = Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), NAN_VERTEX], edges, [((0, 1, 2), (2, 2))])
    nx.set_boundary({0, 1, 2}, {(0, 1), (0, 2), (1, 2)})
    nx.set_dofs()
    nx.set_solver()
    nx.embed_bcond([0, 1, 2], [(0, 1), (0, 2), (1, 2)], *field(lambda a, x, y: a.mul_f64(x, 2.0)))
    nx.set_consts([1.0, 10.0, 0.0])
    nx.assemble()
    nx.set_vals()
    values = list(values_of(call(nx)))
    assert sum(not math.isfinite(v) for v in values) == nonfinite, values


# u = ±BIG held on every vertex and edge (power 2 and 3): every true value is ±BIG, while the
# plain Bernstein sums round above it at some points. Each value is the one of the twin held at
# ±BIG/2 (an ordinary model, whose values are its own sums) doubled, which is exact, and bounded
# by BIG; where the plain sum stays finite that is its own value. An unused vertex (nan, nan) or
# c2 = inf, which neither plot reads, changes nothing: unmended, both handed back inf.
@pytest.mark.parametrize("p", [2, 3])
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_plots_in_the_top_binade_are_the_halved_twin_doubled_and_bounded(p, sign):
    def plots(u, extra=(), c2=0.0):
        nx = held(lambda a, x, y: a.new_cst(u), p, extra)
        nx.set_consts([1.0, 10.0, c2])
        curves, (points, _) = nx.plot_curves(7), nx.plot_disp(7)
        return [{(x, y): v for x, y, v in zip(*lists) if not math.isnan(x)} for lists in (curves, points)]

    twins = plots(sign * BIG / 2)
    for got in (plots(sign * BIG), plots(sign * BIG, [NAN_VERTEX]), plots(sign * BIG, c2=math.inf)):
        for values, twin in zip(got, twins):
            assert values.keys() == twin.keys()
            assert values == {key: max(-BIG, min(BIG, 2 * v)) for key, v in twin.items()}
            assert any(abs(2 * v) > BIG for v in twin.values())  # sums the bound mends


# The same for coordinates: the edge (3, 4) that no cell uses joins (±BIG, 0) and (±BIG, 1), held
# (0 there) by embed_bcond; its points' x is ±BIG, where the plain interpolation rounded beyond it
# at some seg: unmended, plot_curves raised OverflowError.
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_an_edge_in_the_top_binade_plots_within_it(sign):
    def curves(x, seg):
        edges = {(0, 1): (2, set()), (0, 2): (2, set()), (1, 2): (2, set()), (3, 4): (3, set())}
        nx = Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), (x, 0.0), (x, 1.0)], edges, [((0, 1, 2), (2, 2))])
        nx.set_boundary({0, 1, 2, 3, 4}, set(edges))
        nx.set_dofs()
        nx.set_solver()
        nx.embed_bcond([0, 1, 2, 3, 4], sorted(edges), *field(lambda a, x, y: a.new_cst(0.0)))
        nx.set_consts([1.0, 10.0, 0.0])
        nx.assemble()
        nx.set_vals()
        xs, ys, _ = nx.plot_curves(seg)
        return {y: x for x, y in zip(xs, ys) if abs(x) > 2.0}  # the edge (3, 4), keyed by y

    beyond = 0
    for seg in range(2, 13):
        got, twin = curves(sign * BIG, seg), curves(sign * BIG / 2, seg)
        assert got == {y: max(-BIG, min(BIG, 2 * x)) for y, x in twin.items()}
        beyond += sum(abs(2 * x) > BIG for x in twin.values())
    assert beyond > 0


# Python code may run during a call and call another method on the same thread: a garbage-
# collector callback while plot_flux builds its lists (the lists held here keep CPython's free
# list of lists empty, so that building new ones starts collections), or the __index__ of an
# argument while disp_err converts its nodes. The inner energy on c0 = inf hands back NaN, an
# input it reads; the outer call, whose value lies beyond the largest double (φ of the tiny fan;
# u = -DBL_MAX held against the reference DBL_MAX), must still raise OverflowError. Unmended, that NaN stayed in the one record of the thread, and a
# valid outer call ended in a fatal error blaming kestrovan; an inner call sharing the outer
# record would let the outer inf pass, as if the outer call had read an input that is not finite.
@pytest.mark.parametrize("trigger", ["gc callback", "__index__"])
def test_a_call_made_during_another_keeps_a_record_of_its_own(trigger):
    broken = held_gradient(1.0)
    broken.set_consts([math.inf, 10.0, 0.0])
    inner = []

    def call_inner():
        try:
            inner.append(broken.energy())
        except BaseException as e:  # the fatal error is no Exception; a gc callback would swallow it
            inner.append(e)

    class Node:
        def __index__(self):
            call_inner()
            return 2  # the node DBL_MAX of field()

    if trigger == "__index__":
        outer = held(lambda a, x, y: a.new_cst(-sys.float_info.max))
        outer.set_vals()
        arena, _ = field(lambda a, x, y: a.new_cst(sys.float_info.max))
        with pytest.raises(OverflowError, match=r"disp_err\(\): the norm, about 2\.54e\+308, lies beyond"):
            outer.disp_err((arena, [Node()]), set())
    else:
        def callback(phase, info):
            if phase == "start":
                call_inner()

        fan = tiny_fan()
        held_lists = [[] for _ in range(1000)]
        threshold = gc.get_threshold()
        gc.callbacks.append(callback)
        gc.set_threshold(1)
        try:
            with pytest.raises(OverflowError, match=FLUX):
                fan.plot_flux(4)
        finally:
            gc.set_threshold(*threshold)
            gc.callbacks.remove(callback)
        del held_lists
        if not inner:
            pytest.skip("this Python collects only between bytecodes, not while a call builds its lists")
    assert inner and all(isinstance(e, float) and math.isnan(e) for e in inner), inner
