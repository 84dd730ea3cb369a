"""Nothing non-finite reaches the caller: from finite input, every float a call hands back (the
energy, the error norms, every list of plot_disp, plot_flux and plot_curves but for the NaN
ends of plot_curves' lines) is finite, or the call raises OverflowError naming itself (the true
value lies beyond the largest double) or a fatal error naming the cell and the cause. The
models sit at the edges of the double range, at every power and with every solver."""
import math
import warnings

import pytest

from kestrovan import Arena, Nexus
from test_assemble import grid


def field(*outputs):
    """An arena over (x, y) whose outputs are out(a, x, y)."""
    a = Arena()
    x, y = a.new_var(), a.new_var()
    return a, [out(a, x, y) for out in outputs]


def const(v):
    return lambda a, x, y: a.new_cst(v)


def mesh(pts, cells, p):
    """Nexus arguments for cells listed with ascending vertices, every edge of power p."""
    cells = [tuple(sorted(c)) for c in cells]
    edges = {e: (p, set()) for c in cells for e in ((c[0], c[1]), (c[0], c[2]), (c[1], c[2]))}
    return pts, edges, [(c, (p, p)) for c in cells]


def square_model(side, p, n=1):
    """[0, side]² in n × n squares of two cells each, u held on the boundary."""
    pts, edges, cells, vers, bedges = grid(n, p)
    nx = Nexus([(x * side, y * side) for x, y in pts], edges, cells)
    nx.set_boundary(vers, bedges)
    return nx, vers, bedges


# Each model: what it sets on top of the mesh, then the calls that hand values back. The
# comments say which value leaves, or nearly leaves, the range.
def huge_flux_reference(p):
    # Two cells on the square of side 2^400, solved: flux_err against (1e200, 0) is about
    # 1e200 · 2^400 = 2.6e320, beyond the largest double.
    side = 2.0 ** 400
    nx, _, _ = square_model(side, p)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1.0, 10.0, side * side])
    nx.set_force(0, set(), *field(const(1.0 / (side * side))))
    return nx, {"flux_err": (const(1e200), const(0.0)), "disp_err": (const(1e300),)}


def prescribed_constant(u, consts):
    # One cell, u prescribed on every vertex and edge: φ = ∇u = 0, energy 0; the products of
    # the constants with u leave the range where the cell's own values are used.
    def build(p):
        pts, edges, cells = mesh([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)], [(0, 1, 2)], p)
        nx = Nexus(pts, edges, cells)
        nx.set_boundary({0, 1, 2}, set(edges))
        nx.set_dofs()
        nx.embed_bcond([0, 1, 2], sorted(edges), *field(const(u)))
        nx.set_solver()
        nx.set_consts(list(consts))
        return nx, {"flux_err": (const(0.0), const(0.0)), "disp_err": (const(0.0),)}
    return build


def tiny_square_moment(p):
    # Four cells around the centre of a square of side 1e-150, u held at 0, constants
    # (1e-200, 2e-200, 0), moment (1e120 y/side, 0): φ itself reaches about 5e319.
    side = 1e-150
    pts = [(0.0, 0.0), (side, 0.0), (side, side), (0.0, side), (0.5 * side, 0.5 * side)]
    args = mesh(pts, [(0, 1, 4), (1, 2, 4), (2, 3, 4), (0, 3, 4)], p)
    nx = Nexus(*args)
    nx.set_boundary({0, 1, 2, 3}, {(0, 1), (1, 2), (2, 3), (0, 3)})
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1e-200, 2e-200, 0.0])
    nx.set_moment(0, set(), *field(lambda a, x, y: a.mul_f64(y, 1e120 / side), const(0.0)))
    return nx, {"flux_err": (const(0.0), const(0.0)), "disp_err": (const(0.0),)}


def tiny_loads(p):
    # The 2 × 2 plate of side 2^-40 with constants and force both times 2^-1000: the cell loads,
    # force times area, lie near 2^-1080, below the double range.
    side, both = 2.0 ** -40, 2.0 ** -1000
    nx, _, _ = square_model(side, p, 2)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([both, 10.0 * both, 0.0])
    nx.set_force(0, set(), *field(const(both)))
    return nx, {"flux_err": (const(0.0), const(0.0)), "disp_err": (const(0.0),)}


def short_edge(p):
    # The rectangle 2^-500 × 2^-512 in two cells, u = x/L prescribed on its boundary: the
    # projection onto an edge of length 2^-512 divides by its length squared.
    w, h = 2.0 ** -500, 2.0 ** -512
    pts, edges, cells = mesh([(0.0, 0.0), (w, 0.0), (0.0, h), (w, h)], [(0, 1, 2), (1, 2, 3)], p)
    nx = Nexus(pts, edges, cells)
    bedges = {(0, 1), (0, 2), (1, 3), (2, 3)}
    nx.set_boundary({0, 1, 2, 3}, bedges)
    nx.set_dofs()
    nx.embed_bcond([0, 1, 2, 3], sorted(bedges), *field(lambda a, x, y: a.mul_f64(x, 1.0 / w)))
    nx.set_solver()
    nx.set_consts([1.0, 10.0, 1.0])
    return nx, {"flux_err": (const(0.0), const(0.0)), "disp_err": (const(0.0),)}


MODELS = {
    "flux reference beyond the range": huge_flux_reference,
    "u = 1e10 against constants 1e300": prescribed_constant(1e10, (1e300, 2e300, 0.0)),
    "u = 1.7e308": prescribed_constant(1.7e308, (1.0, 10.0, 1.0)),
    "moment of a cell of side 1e-150": tiny_square_moment,
    "loads below the range": tiny_loads,
    "edge of length 2^-512": short_edge,
}


def fatal(e):
    return (type(e).__module__, type(e).__name__) == ("kestrovan", "FatalError")


def values_of(result):
    """The floats of a call's result, whatever its nesting."""
    if isinstance(result, float):
        yield result
    elif isinstance(result, (list, tuple)):
        for item in result:
            yield from values_of(item)


@pytest.mark.parametrize("solver", ["cg", "pcg", "cr"])
@pytest.mark.parametrize("p", range(2, 11))
@pytest.mark.parametrize("name", list(MODELS))
def test_every_value_handed_back_is_finite_or_the_call_raises(name, p, solver):
    try:
        nx, refs = MODELS[name](p)
        nx.assemble()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            nx.solve(0.0, solver)
        nx.set_vals()
    except BaseException as e:  # the fatal error is no Exception
        assert fatal(e) and e.args[0].startswith("cell "), repr(e)
        return
    calls = {
        "energy": nx.energy,
        "disp_err": lambda: nx.disp_err(field(*refs["disp_err"]), set()),
        "flux_err": lambda: nx.flux_err(field(*refs["flux_err"]), set()),
        "plot_disp": lambda: nx.plot_disp(3),
        "plot_flux": lambda: nx.plot_flux(3),
        "plot_curves": lambda: nx.plot_curves(3),
    }
    for call, run in calls.items():
        try:
            result = run()
        except OverflowError as e:
            assert str(e).startswith(call + "("), (call, str(e))
            continue
        except BaseException as e:
            assert fatal(e) and "cell " in e.args[0], (call, repr(e))
            continue
        if call == "plot_curves":
            # Each line's coordinates end in NaN, its values too; the rest is finite.
            result = [v for v in values_of(result) if not math.isnan(v)]
        bad = [v for v in values_of(result) if not math.isfinite(v)]
        assert not bad, (call, bad[:5])
