"""Where cells' interior blocks stop being positive definite in double precision: the figures of
docs/errors.md ("Interior blocks that are not positive definite").

Each sweep assembles one cell of power p, nothing held, no load, at 400 values of one quantity
spaced evenly in its logarithm, and notes whether assemble refuses the cell's interior block. The
rounding of each cell decides, so near the limit refused and passing values interleave: a sweep
prints the band where they do, every value on one side of it being refused and none on the other.

  size     the right cell (0, 0), (h, 0), (0, h) over h, at power 4 under (1, 10, 0.1) and (1, 2, 1)
           and at power 10 under (1, 10, 0.1); with c2/L² over c1 - c0 at the band's ends (L the
           longest edge, h·√2).
  ratio    the right cell of legs 1 under (1, c1, 0) over c1/(c1 - c0), at powers 4 and 10.
  angle    the cell (0, 0), (1, 0), (0.5, t) under (1, 2, 0) over its smallest angle, atan(2t), at
           powers 4 and 10.

Usage: python3 bench/bench_definite.py [--parts size,ratio,angle]
(the cell's system is serial: the figures do not depend on the worker count)
"""
import argparse
import math
import os
import sys

from kestrovan import Nexus

COUNT = 400


def refused(pts, p, consts):
    """Whether assemble refuses the cell's interior block (any other refusal ends the sweep)."""
    nx = Nexus(pts, {(0, 1): (p, set()), (0, 2): (p, set()), (1, 2): (p, set())}, [((0, 1, 2), (p, p))])
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts(list(consts))
    saved = os.dup(2)  # the fatal error writes its message to standard error too: not here
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 2)
            nx.assemble()
        return False
    except BaseException as e:  # the fatal error is no Exception
        if "its interior block is not positive definite" not in str(e.args[0]):
            raise
        return True
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def sweep(name, unit, lo, hi, is_refused, refused_below, show=lambda x: x):
    """Prints where the refusals of the values from lo to hi lie (below the passing values where
    refused_below, above otherwise), each value shown as show(value): the value beyond which every
    one is refused, the one beyond which none is, and between the two, where they interleave, how
    many are. Returns the two values."""
    xs = [lo * (hi / lo) ** (i / (COUNT - 1)) for i in range(COUNT)]
    out = [is_refused(x) for x in xs]
    passed = [x for x, r in zip(xs, out) if not r]
    refusals = [x for x, r in zip(xs, out) if r]
    if not passed or not refusals:
        sys.exit(f"widen the sweep from {lo:g} to {hi:g}: {'all' if refusals else 'none'} refused")
    side, other = ("below", "above") if refused_below else ("above", "below")
    # every value beyond `edge` on the side of the refusals is refused, none beyond `far` on the other
    edge, far = (min(passed), max(refusals)) if refused_below else (max(passed), min(refusals))
    if (edge > far) == refused_below:
        down, up = ("down", "up") if refused_below else ("up", "down")
        print(f"  {name}: every {unit} from {show(far):.3g} {down} refused, none from {show(edge):.3g} {up}")
        return edge, far
    a, b = min(edge, far), max(edge, far)
    band = [r for x, r in zip(xs, out) if a <= x <= b]
    print(f"  {name}: every {unit} {side} {show(edge):.3g} refused, {sum(band)} of the {len(band)} from "
          f"{show(a):.3g} to {show(b):.3g}, none {other}")
    return edge, far


def part_size():
    print(f"== size: the right cell of legs h, {COUNT} values of h")
    for p, consts, lo, hi in ((4, (1.0, 10.0, 0.1), 1e-9, 1e-7), (10, (1.0, 10.0, 0.1), 1e-7, 1e-5),
                              (4, (1.0, 2.0, 1.0), 1e-8, 1e-6)):
        edge, far = sweep(f"power {p}, {consts}", "h", lo, hi, lambda h: refused([(0, 0), (h, 0), (0, h)], p, consts),
                          True)
        ratio = lambda h: consts[2] / (2.0 * h * h) / (consts[1] - consts[0])
        print(f"    c2/L^2 / (c1 - c0) there: {ratio(edge):.3g} to {ratio(far):.3g}")


def part_ratio():
    print(f"== ratio: the right cell of legs 1 under (1, c1, 0), {COUNT} values of c1/(c1 - c0)")
    # c1 = 1 + 1/(q - 1) rounds: the ratio its doubles give, c1/(c1 - 1), is printed
    actual = lambda q: (1.0 + 1.0 / (q - 1.0)) / (1.0 / (q - 1.0) + 1.0 - 1.0)
    for p, lo, hi in ((4, 5e13, 4e15), (10, 5e10, 5e12)):
        sweep(f"power {p}", "ratio", lo, hi,
              lambda q: refused([(0, 0), (1, 0), (0, 1)], p, (1.0, 1.0 + 1.0 / (q - 1.0), 0.0)), False, actual)


def part_angle():
    print(f"== angle: the cell (0, 0), (1, 0), (0.5, t) under (1, 2, 0), {COUNT} values of its smallest angle")
    for p, lo, hi in ((4, 1e-7, 1e-5), (10, 5e-6, 5e-4)):
        sweep(f"power {p}", "angle (degrees)", lo, hi,
              lambda a: refused([(0, 0), (1, 0), (0.5, 0.5 * math.tan(math.radians(a)))], p, (1.0, 2.0, 0.0)), True)


PARTS = {"size": part_size, "ratio": part_ratio, "angle": part_angle}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--parts", default=",".join(PARTS), help="comma-separated: " + ",".join(PARTS))
    args = ap.parse_args()
    for name in args.parts.split(","):
        if name not in PARTS:
            sys.exit(f"unknown part {name!r}; parts: {','.join(PARTS)}")
        PARTS[name]()


if __name__ == "__main__":
    main()
