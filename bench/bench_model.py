"""Whole-model timing on a plate of about 10^6 free dofs: the seconds of set_solver (sparsity
pattern), assemble, solve and set_vals, with the sizes that set them.

The model is the unit square cut into k × k squares of two power-p cells each, the boundary
constrained to the values of u = sin πx sin πy + xy, constants (1, 10, 0.1), a force and a moment
field of a few trigonometric nodes each. k is chosen so that the model's free dofs (tot_dofs()[0],
interior dofs included) come closest to the target; the global system holds the free vertex and
edge dofs only, the cells' interior dofs being condensed out per cell.

solve returns None and says nothing when it meets the tolerance, so the iterations are not known
then; when it stops above the tolerance its RuntimeWarning (iterations and residual norm) is
printed. The tolerance is on the absolute residual norm.

Usage: python3 bench/bench_model.py [--dofs N (default 1e6)] [--power P (default 4)]
                                    [--tol T (default 1e-8)] [--solver pcg|cg|cr]
(the worker count comes from KESTROVAN_NUM_THREADS as usual; the processors the process may run
on otherwise; the count the pool started is printed)
"""
import argparse
import math
import os
import resource
import time
import warnings

from kestrovan import Arena, Nexus

PI = math.pi
C0, C1, C2 = 1.0, 10.0, 0.1


def counts(k, p):
    """(free dofs, system rows) of the k × k plate of power p: free vertices carry one dof,
    free edges p − 1 scalar and p tangential ones, every cell (p − 1)(p − 2)/2 scalar and
    p (p − 2) vector interior dofs."""
    verts = (k - 1) ** 2
    edges = 3 * k * k - 2 * k
    rows = verts + edges * (2 * p - 1)
    cells = 2 * k * k
    return rows + cells * ((p - 1) * (p - 2) // 2 + p * (p - 2)), rows


def plate(k, p, h=1.0, ends_only=False):
    """Nexus arguments of [0, 1] x [0, h] in k x k squares, each cut along its diagonal into two
    power-p cells, and the held vertices and edges: the whole boundary, or with `ends_only` the
    two ends x = 0 and x = 1 only."""
    n = k + 1
    pts = [(i / k, h * j / k) for j in range(n) for i in range(n)]
    cells, edges = [], {}
    for j in range(k):
        for i in range(k):
            v = i + n * j
            for tri in ((v, v + 1, v + n + 1), (v, v + n, v + n + 1)):
                cells.append((tri, (p, p)))
                for e in ((tri[0], tri[1]), (tri[0], tri[2]), (tri[1], tri[2])):
                    edges[e] = (p, set())

    def held(a, b):
        (ia, ja), (ib, jb) = (a % n, a // n), (b % n, b // n)
        return (ia == ib and ia in (0, k)) or (not ends_only and ja == jb and ja in (0, k))

    bedges = sorted(e for e in edges if held(*e))
    return (pts, edges, cells), sorted({v for e in bedges for v in e}), bedges


def field(*outputs):
    """Arena with x, y as nodes 0, 1; each output a list of (factor, term), term one of S, Cx, Cy
    (sin πx sin πy, cos πx sin πy, sin πx cos πy), x, y, xy or 1."""
    a = Arena()
    x, y = a.new_var(), a.new_var()
    sx, cx = a.sin(a.mul_f64(x, PI)), a.cos(a.mul_f64(x, PI))
    sy, cy = a.sin(a.mul_f64(y, PI)), a.cos(a.mul_f64(y, PI))
    terms = {"S": a.mul(sx, sy), "Cx": a.mul(cx, sy), "Cy": a.mul(sx, cy), "x": x, "y": y, "xy": a.mul(x, y),
             "1": a.new_cst(1.0)}
    nodes = []
    for parts in outputs:
        node = a.new_cst(0.0)
        for factor, term in parts:
            node = a.add(node, a.mul_f64(terms[term], factor))
        nodes.append(node)
    return a, nodes


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dofs", type=float, default=1e6)
    ap.add_argument("--power", type=int, default=4)
    ap.add_argument("--tol", type=float, default=1e-8)
    ap.add_argument("--solver", default="pcg")
    args = ap.parse_args()
    p = args.power
    k = min(range(1, 4000), key=lambda k: abs(counts(k, p)[0] - args.dofs))
    free, rows = counts(k, p)

    t0 = time.perf_counter()
    (pts, edges, cells), vers, bedges = plate(k, p)
    nx = Nexus(pts, edges, cells)
    del pts, edges, cells
    nx.set_boundary(set(vers), set(bedges))
    nx.set_dofs()
    assert nx.tot_dofs()[0] == free, (nx.tot_dofs(), free)
    build = time.perf_counter() - t0

    t_solver = timed(nx.set_solver)
    nx.embed_bcond(vers, bedges, *field([(1.0, "S"), (1.0, "xy")]))
    nx.set_consts([C0, C1, C2])
    nx.set_force(0, set(), *field([(-C0 * PI, "S")]))
    nx.set_moment(0, set(), *field([((C1 - C0) * PI + C1 + C2 * PI ** 2, "Cx"), (C1 - C0, "y")],
                                   [((C1 - C0) * PI - C2 * PI ** 2, "Cy"), (C1 - C0, "x")]))
    t_assemble = timed(nx.assemble)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t_solve = timed(lambda: nx.solve(args.tol, args.solver))
    note = str(caught[-1].message) if caught else f"met tol {args.tol:g} (iterations not reported)"
    # A second call from the converged x stops at its first check: its time is the fixed part of
    # a call (work vectors, the diagonal, two products with the matrix).
    t_check = timed(lambda: nx.solve(args.tol, args.solver))
    t_vals = timed(nx.set_vals)
    t_energy = timed(nx.energy)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 ** 2

    # The pool's count (the calling thread included) is that of the threads of this process, which
    # starts no others.
    workers = len(os.listdir("/proc/self/task"))
    print(f"whole model: power {p}, {2 * k * k} cells (k = {k}), {free} free dofs, {rows} system rows,"
          f" workers {workers}")
    print(f"{'build+number':>13} {'set_solver':>11} {'assemble':>9} {'solve':>9} {'set_vals':>9} {'energy':>8}"
          f" {'peak RSS':>9}")
    print(f"{build:>12.2f}s {t_solver:>10.2f}s {t_assemble:>8.2f}s {t_solve:>8.2f}s {t_vals:>8.2f}s"
          f" {t_energy:>7.2f}s {rss:>7.2f}GB")
    print(f"solve ({args.solver}): {note}; a call that stops at once takes {t_check * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
