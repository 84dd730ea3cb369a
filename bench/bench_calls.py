"""What repeated calls of solve reach: the figures of docs/solving.md and docs/range.md.

Every model is the rectangle [0, 1] x [0, h] on a (k + 1)^2 vertex grid, each square cut along
its diagonal, all edges of power p. Each part prints one table:

  loop     the first plate below: the residuals and iterations of N calls of
           solve(1e-12 |b|, "pcg") (|b| = 0.0531135), and whether any says x is unchanged; then
           solve_until (examples/solve_loop.py) with rel 1e-12 and each solver on three plates:
           the unit square in 8 x 8 squares at power 3 with constants (1e4, 1e4 + 1, 1), a force
           of 1 and u held at 0 on the whole boundary; the thin strip below; the unit square in
           6 x 6 squares at power 3 with constants (1, 10, 1), force 1, u held at 0. How each
           loop ended, after how many calls, at which residual against which tol.
  strip    the strip 1 x 0.001 in 8 x 8 squares at power 4, constants (1, 2, 1), u held at 0 on
           its two short ends, a force of 1 (1,407 rows; its solution u = x(1 - x) lies in the
           discrete space, so all of its error is the solver's): the L2 error of u, relative to
           |u|, after N calls of solve(0, solver), and with c2 = 0 the calls pcg needs to come
           within 1e-8.
  curl     the manufactured plate (the unit square in 8 x 8 squares at power 6, u = 0 on the
           boundary, the loads of u = sin πx sin πy, φ = ∇u + (cos πx sin πy, 0), as
           examples/demo.py derives them) with constants (1, 10, 1e8): the residual each of six
           calls of solve(1e-300, "cg") reports, with the L2 error of u after it; and how
           solve_until(model, 1e-10, solver) ends with each solver.
  ratio    the manufactured plate at powers 2 and 4 with constants (c0, 1, 1), c0 from 1e-4 down
           to 1e-300: the L2 error of u that solve_until(model, rel, solver) leaves (pcg with rel
           1e-12 and 1e-15, cg with 1e-12), how the loop ended and after how many calls, against
           the error at c0 = 0.5 (the discretisation's); and at c0 = 1e-300 the error after each of
           three calls of solve(0, "pcg").
  powers   the unit square in 4 x 4 squares at powers 6, 8 and 10, u = 0 on the boundary, the
           loads of u = sin πx sin πy, φ = ∇u (no force, moment (c1 - c0) ∇u), constants (1, 2, 1)
           and, as in examples/demo.py, (1, 10, 0.1): how solve_until(model, rel, "pcg") ends for
           rel 1e-9 and 1e-12, after how many calls, at which residual against |b|, and the L2
           error of u against sin πx sin πy; under (1, 2, 1) at powers 8 and 10 also with rel
           1e-12 and N calls at most; and at power 10 under (1, 2, 1) the lowest residual, against
           |b|, of the first 30, 60, 100, 200 and 300 of N calls of solve(1e-300, "pcg"), and how
           many of them say x is unchanged.
  beyond   solutions beyond the double range, u held at 0 on the boundary of the unit square: in
           16 x 16 squares at power 2 and in 24 x 24 and 48 x 48 squares at power 6, constants
           (1e-4, 1e-3, 0) and a force of 1e306 and 1e307; in 48 x 48 squares at power 3,
           constants (2^-100, 2^-99, 2^-100) and a force of 2^930 (1 + xy) with tol 1e-300: the
           iterations and seconds of one call of solve(tol, solver) (tol 0 but the last), which
           ends once x lies a binade beyond the range (or 30 refreshes beyond it), and its warning.
  twins    the README's grid(4, 4, 3) (the unit square in 4 x 4 squares at power 3), u held at 0
           on its boundary, under constants 2^k (1, 2, 1) and a force of 2^k, the unit model's
           twins: u at the points of plot_disp(2) against that of k = 0 point by point, the largest
           difference relative to the largest |u|, and whether every value has the same bits,
           after one call of solve(5e-324, "pcg") and after solve_until(model, 1e-12).

Usage: python3 bench/bench_calls.py [--parts loop,strip,curl,ratio,powers,beyond,twins] [--calls N (default 300)]
(one worker gives the figures docs/ quotes: KESTROVAN_NUM_THREADS=1)
"""
import argparse
import itertools
import math
import os
import sys
import time
import warnings

from kestrovan import Arena, Nexus

from bench_model import PI, field, plate

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
from solve_loop import solve_until  # noqa: E402


def model(mesh, consts, force, moment=([], [])):
    (pts, edges, cells), vers, bedges = mesh
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(set(vers), set(bedges))
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts(list(consts))
    nx.set_force(0, set(), *field(force))
    nx.set_moment(0, set(), *field(*moment))
    nx.assemble()
    return nx


def held_plate(k, p, consts, h=1.0, ends_only=False):
    return model(plate(k, p, h, ends_only), consts, [(1.0, "1")])


def manufactured(k, p, consts):
    c0, c1, c2 = consts
    moment = ([((c1 - c0) * PI + c1 + c2 * PI ** 2, "Cx")], [((c1 - c0) * PI - c2 * PI ** 2, "Cy")])
    return model(plate(k, p), consts, [(-c0 * PI, "S")], moment)


U_TRIG = field([(1.0, "S")])


def strip_u():
    """u = x(1 - x) of the strip, and its L2 norm over 1 x 0.001: sqrt(0.001 / 30)."""
    a = Arena()
    x, _ = a.new_var(), a.new_var()
    return (a, [a.mul(x, a.sub(a.new_cst(1.0), x))]), math.sqrt(1e-3 / 30.0)


def quiet_solve(nx, tol, solver):
    """One call; the residual its warning reports, or None when it was silent."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nx.solve(tol, solver)
    for w in caught:
        text = str(w.message)
        if "residual norm " in text:
            return float(text.split("residual norm ")[1].split(",")[0])
    return None


def part_loop(calls):
    print(f"the first plate below: {calls} calls of solve(1e-12 |b|, \"pcg\") from x = 0")
    nx = held_plate(8, 3, (1e4, 1e4 + 1, 1.0))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nx.solve(1e300, "pcg")  # silent: x stays 0
        for _ in range(calls):
            nx.solve(1e-12 * 0.0531135, "pcg")
    texts = [str(w.message) for w in caught]
    residuals = [float(t.split("residual norm ")[1].split(",")[0]) for t in texts]
    iterations = sorted({int(t.split("after ")[1].split(" ")[0]) for t in texts})
    print(f"  {len(texts)} warnings, iterations {iterations}, residuals {min(residuals):.3g} to {max(residuals):.3g},"
          f" {sum('x is unchanged' in t for t in texts)} saying x is unchanged")
    print("solve_until(model, 1e-12, solver): how each loop ended")
    plates = [("8 x 8, power 3, (1e4, 1e4 + 1, 1)", lambda: held_plate(8, 3, (1e4, 1e4 + 1, 1.0))),
              ("strip 1 x 0.001, power 4, (1, 2, 1)", lambda: held_plate(8, 4, (1.0, 2.0, 1.0), 1e-3, True)),
              ("6 x 6, power 3, (1, 10, 1)", lambda: held_plate(6, 3, (1.0, 10.0, 1.0)))]
    for name, make in plates:
        for solver in ("pcg", "cg", "cr"):
            t0 = time.perf_counter()
            out = solve_until(make(), 1e-12, solver)
            res = "below tol" if out.residual is None else f"{out.residual:.3g}"
            print(f"  {name:<38} {solver:<4} {out.end:<12} {out.calls:>4} calls  residual {res:<10}"
                  f" tol {out.tol:.3g}  {time.perf_counter() - t0:.2f} s")


def part_strip(calls):
    print(f"the strip 1 x 0.001 (power 4, (1, 2, 1), force 1): relative L2 error of u after {calls} calls of solve(0)")
    u, norm = strip_u()
    for solver in ("pcg", "cg", "cr"):
        nx = held_plate(8, 4, (1.0, 2.0, 1.0), 1e-3, True)
        for _ in range(calls):
            nx.solve(0.0, solver)
        nx.set_vals()
        print(f"  {solver:<4} {nx.disp_err(u, set()) / norm:.3g}   ({nx.tot_dofs()[0]} dofs)")
    nx = held_plate(8, 4, (1.0, 2.0, 0.0), 1e-3, True)
    for call in range(1, calls + 1):
        nx.solve(0.0, "pcg")
        nx.set_vals()
        err = nx.disp_err(u, set()) / norm
        if err < 1e-8:
            break
    print(f"  c2 = 0, pcg: within {err:.3g} after {call} calls")


def part_curl(_):
    print('the manufactured 8 x 8 plate at power 6, (1, 10, 1e8): calls of solve(1e-300, "cg")')
    nx = manufactured(8, 6, (1.0, 10.0, 1e8))
    for call in range(1, 7):
        r = quiet_solve(nx, 1e-300, "cg")
        nx.set_vals()
        print(f"  call {call}: residual {r:.3g}, L2 error of u {nx.disp_err(U_TRIG, set()):.3g}")
    for solver in ("pcg", "cg", "cr"):
        out = solve_until(manufactured(8, 6, (1.0, 10.0, 1e8)), 1e-10, solver)
        print(f"  solve_until(model, 1e-10, \"{solver}\"): {out}")


def part_ratio(_):
    print("the manufactured 8 x 8 plate, constants (c0, 1, 1): L2 error of u after solve_until(model, rel, solver)")
    for p in (2, 4):
        nx = manufactured(8, p, (0.5, 1.0, 1.0))
        solve_until(nx, 1e-14)
        nx.set_vals()
        print(f"  power {p}: at c0 = 0.5 (the discretisation's error) {nx.disp_err(U_TRIG, set()):.3g}")
        for c0 in (1e-4, 1e-8, 1e-12, 1e-16, 1e-20, 1e-40, 1e-300):
            row = []
            for solver, rel in (("pcg", 1e-12), ("pcg", 1e-15), ("cg", 1e-12)):
                nx = manufactured(8, p, (c0, 1.0, 1.0))
                out = solve_until(nx, rel, solver)
                nx.set_vals()
                row.append(f"{solver} {rel:g} {nx.disp_err(U_TRIG, set()):9.3g} ({out.end}, {out.calls})")
            print(f"    c0 = {c0:<6g} " + "   ".join(row))
        nx = manufactured(8, p, (1e-300, 1.0, 1.0))
        errs = []
        for _ in range(3):
            nx.solve(0.0, "pcg")
            nx.set_vals()
            errs.append(f"{nx.disp_err(U_TRIG, set()):.3g}")
        print(f"    c0 = 1e-300, three calls of solve(0, \"pcg\"): {', '.join(errs)}")


def gradient_plate(p, consts):
    c0, c1, _ = consts
    return model(plate(4, p), consts, [], ([((c1 - c0) * PI, "Cx")], [((c1 - c0) * PI, "Cy")]))


def part_powers(calls):
    print("the unit square in 4 x 4 squares, u = sin πx sin πy, φ = ∇u: solve_until(model, rel, \"pcg\", max_calls)")
    rows = [(p, consts, rel, 100) for p in (6, 8, 10) for consts in ((1.0, 2.0, 1.0), (1.0, 10.0, 0.1))
            for rel in (1e-9, 1e-12)]
    rows += [(p, (1.0, 2.0, 1.0), 1e-12, calls) for p in (8, 10)]
    for p, consts, rel, max_calls in rows:
        nx = gradient_plate(p, consts)
        out = solve_until(nx, rel, "pcg", max_calls)
        nx.set_vals()
        res = "below tol" if out.residual is None else f"{out.residual / (out.tol / rel):.2g} |b|"
        print(f"  power {p:>2} {str(consts):<16} rel {rel:<6g} max_calls {max_calls:<4} {out.end:<10} {out.calls:>3} calls"
              f"  residual {res:<12} L2 error of u {nx.disp_err(U_TRIG, set()):.2g}")
    print("power 10, (1, 2, 1): the lowest residual of the first calls of solve(1e-300, \"pcg\"), against |b|")
    nx = gradient_plate(10, (1.0, 2.0, 1.0))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nx.solve(1e300, "pcg")  # silent: x stays 0
        for _ in range(calls):
            nx.solve(1e-300, "pcg")
    texts = [str(w.message) for w in caught]
    b = float(texts[0].split("right-hand side has norm ")[1].split(")")[0])
    lows = list(itertools.accumulate((float(t.split("residual norm ")[1].split(",")[0]) / b for t in texts), min))
    print("  " + ", ".join(f"{lows[c - 1]:.2g} ({c})" for c in (30, 60, 100, 200, 300) if c <= len(lows))
          + f"; {sum('x is unchanged' in t for t in texts)} of {len(texts)} saying x is unchanged")


def part_beyond(_):
    print("== beyond: one call whose solution lies beyond the double range")
    cases = [("16 x 16, power 2, force 1e306", 16, 2, (1e-4, 1e-3, 0.0), [(1e306, "1")], 0.0),
             ("24 x 24, power 6, force 1e307", 24, 6, (1e-4, 1e-3, 0.0), [(1e307, "1")], 0.0),
             ("48 x 48, power 6, force 1e307", 48, 6, (1e-4, 1e-3, 0.0), [(1e307, "1")], 0.0),
             ("48 x 48, power 3, force 2^930 (1 + xy)", 48, 3, (2.0 ** -100, 2.0 ** -99, 2.0 ** -100),
              [(2.0 ** 930, "1"), (2.0 ** 930, "xy")], 1e-300)]
    for name, k, p, consts, force, tol in cases:
        for solver in ("pcg", "cg", "cr"):
            nx = model(plate(k, p), consts, force)
            n = nx.tot_dofs()[0]
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                t0 = time.perf_counter()
                nx.solve(tol, solver)
                dt = time.perf_counter() - t0
            text = str(caught[-1].message) if caught else "silent"
            its = text.split("after ")[1].split(" ")[0] if "after " in text else "-"
            print(f"{name:40s} {solver:4s} {its:>6s} iterations ({dt:.3f} s; {n} unknowns with the interiors): "
                  f"{'beyond the range' if 'beyond the double range' in text else text}")


def part_twins(_):
    print("== twins: grid(4, 4, 3), u held at 0, constants 2^k (1, 2, 1), force 2^k, against k = 0")

    def u_of(k, loop):
        nx = model(plate(4, 3), (2.0 ** k, 2.0 ** (k + 1), 2.0 ** k), [(2.0 ** k, "1")])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if loop:
                solve_until(nx, 1e-12)
            else:
                nx.solve(5e-324, "pcg")
        nx.set_vals()
        # per point (the cells that share it each give one value), in the order of the points
        at = {}
        for x, y, z in zip(*nx.plot_disp(2)[0]):
            at.setdefault((round(x, 9), round(y, 9)), []).append(z)
        return [z for key in sorted(at) for z in sorted(at[key])]

    for loop, name in ((False, 'one call of solve(5e-324, "pcg")'), (True, "solve_until(model, 1e-12)")):
        unit = u_of(0, loop)
        top = max(map(abs, unit))
        parts = []
        for k in (1, 2, 3, 4, -1, -2, 11, 100, 101, -500, -501, 1000, 1001, 1010, 1015, 1018, 1019, 1020):
            try:
                u = u_of(k, loop)
            except BaseException as e:  # the fatal error is no Exception
                parts.append(f"k {k}: {type(e).__name__} ({e.args[0][:60]}...)")
                continue
            same = " (same bits)" if u == unit else ""
            parts.append(f"k {k}: {max(abs(a - b) for a, b in zip(u, unit)) / top:.2g}{same}")
        print(f"  {name}: " + ", ".join(parts))


# name: (the part, what it prints, in a line; the docstring above gives its plates in full)
PARTS = {
    "loop": (part_loop, "N calls of solve(1e-12 |b|) on the first plate; solve_until's ends on three plates"),
    "strip": (part_strip, "u's L2 error on the thin strip after N calls of solve(0); the calls pcg needs with c2 = 0"),
    "curl": (part_curl, "six calls of cg on the manufactured plate, c2 = 1e8: residual, u's error; solve_until's ends"),
    "ratio": (part_ratio, "u's L2 error after solve_until as c0 falls from 1e-4 to 1e-300 below c1 = 1, powers 2, 4"),
    "powers": (part_powers, "solve_until's ends at powers 6, 8 and 10; the lowest residual of N calls at power 10"),
    "beyond": (part_beyond, "iterations, seconds and warning of one call whose solution lies beyond the double range"),
    "twins": (part_twins, "u of constants and loads times 2^k against k = 0, after one call and after the loop"),
}


def main():
    parts = "\n".join(f"  {name:<8} {text}" for name, (_, text) in PARTS.items())
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=f"parts, each printing one table (N is --calls):\n{parts}\n\n"
                                        "one worker gives the figures docs/ quotes: KESTROVAN_NUM_THREADS=1")
    ap.add_argument("--parts", default=",".join(PARTS), metavar="NAME,...",
                    help=f"the parts to run, comma-separated (default: all, {','.join(PARTS)})")
    ap.add_argument("--calls", type=int, default=300, metavar="N", help="calls of the loop, strip and powers parts")
    args = ap.parse_args()
    print(f"workers: KESTROVAN_NUM_THREADS={os.environ.get('KESTROVAN_NUM_THREADS', '(unset)')}")
    for name in args.parts.split(","):
        PARTS[name][0](args.calls)


if __name__ == "__main__":
    main()
