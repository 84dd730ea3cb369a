"""Constants held on the boundary: the energy of docs/reports.md, the threshold of docs/range.md.

The solution of u = c held on the whole boundary with no loads is u = c, φ = 0, whose energy is 0;
what energy() returns is the energy of the rounding that the stored values keep (the edge
projection of embed_bcond, the solve and the recovery of set_vals each leave values a few ulps
from c). Each part prints one table:

  square   the unit square in 3 x 3 squares, each cut along (i, j)-(i + 1, j + 1) ("/") or along
           (i + 1, j)-(i, j + 1) ("\\"), every edge of power 3, constants (c0, c1, c2) = (1, 2, 1),
           u = c held on the four sides, solved by the README's loop solve_until(model, 1e-14)
           (examples/solve_loop.py, pcg), then set_vals: energy() at a few c and its ratio to
           c0·(ε·c)² (ε = 2^-52); over c = 10^0 .. 10^170 the least and largest ratio and the
           first power of ten whose energy raises OverflowError; and over 6,000 values of c evenly
           spaced from 3e167 to 3e168 (k moves with the rounding of each c, so finite energies and
           raising ones interleave), the first c that raises, the last whose energy is finite
           (every c of the sweep after it raises) and, per 1e167 of c, how many of the sweep raise.
  cell     one cell (0, 0), (1, 0), (0, 1) of power p = 2 .. 10, constants (1, 2, 1), u = c held
           on its three vertices and three edges (no free unknown), solved and recovered as
           above: energy() at c = the largest double, half of it and 1e308.
  top      u = c held below the threshold from which the system is formed about the held middle
           (2^1023), at c = 1.5·2^k for k = 1016 .. 1022, the largest double / 4 and 0.999·2^1023,
           on seven plates ("/" cut, interior vertices moved by the warp of tests/python's plate)
           with each solver, solve_until(model, 1e-12), then set_vals: against the same plate at
           c = 1, whether every c ends the loop as c = 1 does, and the largest ratio of
           disp_err(c)/c to disp_err at c = 1.

Usage: python3 bench/bench_held.py [--parts square,cell,top]
(one worker gives the figures docs/reports.md quotes: KESTROVAN_NUM_THREADS=1; the solve's rounding,
and so the square's energies, change with the worker count)
"""
import argparse
import itertools
import math
import os
import sys
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
from kestrovan import Arena, Nexus  # noqa: E402
from solve_loop import solve_until  # noqa: E402

EPS = 2.0 ** -52
CONSTS = (1.0, 2.0, 1.0)


def constant(c):
    a = Arena()
    a.new_var()
    a.new_var()
    return a, [a.new_cst(c)]


def square(k, p, cut, warp=0.0):
    """The unit square in k x k squares, each cut "/" or "\\" into two cells of power p, interior
    vertices moved by (x + warp sin 2πx sin πy, y + warp sin πx sin 2πy); the Nexus with its
    boundary vertices and edges."""
    pts = [(i / k + warp * math.sin(2 * math.pi * i / k) * math.sin(math.pi * j / k),
            j / k + warp * math.sin(math.pi * i / k) * math.sin(2 * math.pi * j / k))
           for j in range(k + 1) for i in range(k + 1)]
    cells, edges = [], {}
    for j in range(k):
        for i in range(k):
            v = j * (k + 1) + i
            if cut == "/":
                tris = ((v, v + 1, v + k + 2), (v, v + k + 1, v + k + 2))
            else:
                tris = ((v, v + 1, v + k + 1), (v + 1, v + k + 1, v + k + 2))
            for t in tris:
                cells.append((t, (p, p)))
                for e in ((t[0], t[1]), (t[0], t[2]), (t[1], t[2])):
                    edges[e] = (p, set())
    side = {0, k}
    vers = {j * (k + 1) + i for j in range(k + 1) for i in range(k + 1) if i in side or j in side}
    # an edge lies on a side when both ends share a boundary row or column
    bedges = {(a, b) for a, b in edges
              if (a % (k + 1) == b % (k + 1) and a % (k + 1) in side)
              or (a // (k + 1) == b // (k + 1) and a // (k + 1) in side)}
    return Nexus(pts, edges, cells), vers, bedges


def one_cell(p):
    edges = {(0, 1): (p, set()), (0, 2): (p, set()), (1, 2): (p, set())}
    return Nexus([(0, 0), (1, 0), (0, 1)], edges, [((0, 1, 2), (p, p))]), {0, 1, 2}, set(edges)


def held_energy(mesh, c):
    """u = c held on the boundary of (Nexus, vertices, edges), solved by the README's loop to
    1e-14 and recovered: energy(), or the exception it raised."""
    nx, vers, bedges = mesh
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.embed_bcond(sorted(vers), sorted(bedges), *constant(c))
    nx.set_consts(list(CONSTS))
    nx.assemble()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = solve_until(nx, 1e-14)
    if out.end != "converged":
        sys.exit(f"the loop ended {out} at c = {c:g}")
    nx.set_vals()
    try:
        return nx.energy()
    except BaseException as e:  # the fatal error is no Exception
        return e


def text(e):
    return (f"{e:.3g}" if e else "0.0") if isinstance(e, float) else f"{type(e).__name__}: {e}"


def part_square():
    print("== square: unit square in 3 x 3 squares, power 3, constants (1, 2, 1), u = c held, "
          "solve_until(model, 1e-14), set_vals")
    print(f"{'cut':>3} {'c':>8} {'energy':>10} {'/ c0(eps c)^2':>14}")
    for cut in ("/", "\\"):
        for c in (1.0, 1e10, 1e100, 1e160, 1e165, 1e167, 3.6e167, 4e167, 4.2e167, 4.5e167, 5e167, 5.5e167, 6e167,
                  7e167, 8e167, 9e167, 1e168, 1e170):
            e = held_energy(square(3, 3, cut), c)
            if isinstance(e, float):
                print(f"{cut:>3} {c:>8.2g} {e:>10.3g} {e / (CONSTS[0] * (EPS * c) ** 2):>14.0f}")
            else:
                print(f"{cut:>3} {c:>8.2g} {text(e)}")
    for cut in ("/", "\\"):
        ratios, first = [], None
        for k in range(171):
            c = 10.0 ** k
            e = held_energy(square(3, 3, cut), c)
            if isinstance(e, float):
                if first is None:
                    ratios.append(e / (CONSTS[0] * (EPS * c) ** 2))
            elif first is None:
                first = k
        print(f"cut {cut}: c = 10^0 .. 10^{first - 1}: energy / c0(eps c)^2 from {min(ratios):.0f} to "
              f"{max(ratios):.0f}; first power of ten that raises: 10^{first}")
        lo, hi, count = 3e167, 3e168, 6000
        sweep = [lo + (hi - lo) * i / (count - 1) for i in range(count)]
        energies = [held_energy(square(3, 3, cut), c) for c in sweep]
        finite = [isinstance(e, float) for e in energies]
        ks = [e / (CONSTS[0] * (EPS * c) ** 2) for c, e in zip(sweep, energies) if isinstance(e, float)]
        raised = [c for c, f in zip(sweep, finite) if not f]
        last = max((c for c, f in zip(sweep, finite) if f), default=None)
        after = min((c for c in raised if last is None or c > last), default=None)
        print(f"  {count} values of c from {lo:.2g} to {hi:.2g} (by {(hi - lo) / (count - 1):.3g}): {len(raised)} "
              f"raise; the first at {min(raised):.5g}, the last finite energy at {last:.5g}, every c from "
              f"{after:.5g} on raises; energy / c0(eps c)^2 of the finite ones from {min(ks):.0f} to {max(ks):.0f}")
        bins = [(b, list(g)) for b, g in itertools.groupby(zip(sweep, finite), key=lambda t: int(t[0] / 1e167 + 1e-9))]
        print("  raising per 1e167 of c, up to the last finite: " + ", ".join(
            f"{b * 1e167:.2g} to {(b + 1) * 1e167:.2g} {sum(not f for _, f in g)} of {len(g)}"
            for b, g in bins if b * 1e167 <= last))


def part_cell():
    print("== cell: one cell of power p, u = c held on its vertices and edges, constants (1, 2, 1)")
    top = sys.float_info.max
    for c, name in ((top, "largest double"), (top / 2, "largest / 2"), (1e308, "1e308")):
        for p in range(2, 11):
            print(f"{name:>14} p {p:>2}: {text(held_energy(one_cell(p), c))}")


def held_top(k, p, warp, consts, c, solver):
    """u = c held on the boundary of the warped "/" square, solve_until(1e-12, solver), set_vals:
    the loop's end and disp_err against c, over c."""
    nx, vers, bedges = square(k, p, "/", warp)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.embed_bcond(sorted(vers), sorted(bedges), *constant(c))
    nx.set_consts(list(consts))
    nx.assemble()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = solve_until(nx, 1e-12, solver)
    nx.set_vals()
    return out.end, nx.disp_err(constant(c), set()) / c


def part_top():
    print("== top: u = c held below 2^1023 against c = 1: the loop's ends, and disp_err/c over c = 1's")
    plates = [(2, 6, 0.0, (0.1, 0.13, 0.5)), (2, 6, 0.0, (0.001, 0.002, 0.001)), (2, 6, 0.0, (1.0, 2.0, 1.0)),
              (1, 6, 0.0, (0.1, 0.13, 0.5)), (2, 10, 0.0, (0.1, 0.13, 0.5)), (3, 4, 0.06, (0.001, 0.002, 0.001)),
              (4, 3, 0.06, (0.1, 0.13, 0.5))]
    cs = [1.5 * 2.0 ** k for k in range(1016, 1023)] + [sys.float_info.max / 4, 0.999 * 2.0 ** 1023]
    print(f"{'plate':>34} {'solver':>6} {'end at c = 1':>12} {'rel err at 1':>12} {'other ends':>12} {'worst ratio':>11}")
    for k, p, warp, consts in plates:
        for solver in ("pcg", "cg", "cr"):
            end1, err1 = held_top(k, p, warp, consts, 1.0, solver)
            ends, worst = set(), 0.0
            for c in cs:
                end, err = held_top(k, p, warp, consts, c, solver)
                ends.add(end)
                worst = max(worst, err / max(err1, 1e-16))
            other = ",".join(sorted(ends - {end1})) or "-"
            name = f"{k}x{k} p{p} warp {warp} {consts}"
            print(f"{name:>34} {solver:>6} {end1:>12} {err1:>12.2g} {other:>12} {worst:>11.2f}")


PARTS = {"square": part_square, "cell": part_cell, "top": part_top}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--parts", default=",".join(PARTS), help="comma-separated: " + ",".join(PARTS))
    args = ap.parse_args()
    print(f"workers: KESTROVAN_NUM_THREADS={os.environ.get('KESTROVAN_NUM_THREADS', '(unset)')}")
    for name in args.parts.split(","):
        if name not in PARTS:
            sys.exit(f"unknown part {name!r}; parts: {','.join(PARTS)}")
        PARTS[name]()


if __name__ == "__main__":
    main()
