"""Throughput of Nexus.plot_disp in cells, points and triangles per second at several segment
counts, with one worker and with all workers (each run in its own process, since the pool is
sized once per process from KESTROVAN_NUM_THREADS), on a square mesh of right-angled cells (the
sample lattices of such cells are cocircular in fours, the slow case of the in-circle test).
The mesh size per segment count keeps the output near 10^6 triangles. The times include
building the Python lists, which is a large part of the whole at small segment counts; plot_flux
and plot_curves are timed once for comparison.

Usage: python3 bench/bench_plot.py [power, default 3] [segment counts, default 4,10,30,60]
"""
import json
import math
import os
import subprocess
import sys
import time

from kestrovan import Arena, Nexus


def square(k, p):
    """k × k squares of two cells each, all vertices ascending, the boundary constrained."""
    pts = [(i / k, j / k) for j in range(k + 1) for i in range(k + 1)]
    cells, edges = [], {}
    for j in range(k):
        for i in range(k):
            v = j * (k + 1) + i
            for c in ((v, v + 1, v + k + 1), (v + 1, v + k + 1, v + k + 2)):
                cells.append((c, (p, p)))
                for e in ((c[0], c[1]), (c[0], c[2]), (c[1], c[2])):
                    edges[e] = (p, set())
    side = lambda a, b: (a % (k + 1) == b % (k + 1) and a % (k + 1) in (0, k)) or (
        a // (k + 1) == b // (k + 1) and a // (k + 1) in (0, k))
    bedges = {e for e in edges if side(*e)}
    return Nexus(pts, edges, cells), {v for e in bedges for v in e}, bedges


def valued(cells, p):
    """A square mesh of about `cells` cells with values on every entity. The plot's work does not
    depend on the values, so the system is not solved: set_vals stores the prescribed boundary
    values and the zero start of the solution, and recovers the cells' interior values."""
    k = max(1, math.ceil(math.sqrt(cells / 2)))
    nx, vers, bedges = square(k, p)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    g = Arena()
    x, y = g.new_var(), g.new_var()
    nx.embed_bcond(sorted(vers), sorted(bedges), g, [g.mul(g.sin(x), g.exp(y))])
    nx.set_consts((1.0, 10.0, 1.0))
    nx.set_vals()
    return nx, 2 * k * k


def best_of(runs, fn):
    best = math.inf
    out = None
    for _ in range(runs):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def child(p, segs):
    rows = []
    for seg in segs:
        nx, n_cells = valued(max(2, 1_000_000 // max(seg * seg, 1)), p)
        dt, ((xs, _, _), tris) = best_of(3, lambda: nx.plot_disp(seg))
        rows.append({"seg": seg, "cells": n_cells, "points": len(xs), "tris": len(tris), "time": dt})
        del xs, tris
    nx, n_cells = valued(2000, p)
    flux, _ = best_of(3, lambda: nx.plot_flux(10))
    curves, _ = best_of(3, lambda: nx.plot_curves(10))
    return {"rows": rows, "flux": flux, "curves": curves, "flux_cells": n_cells}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(int(sys.argv[2]), [int(s) for s in sys.argv[3].split(",")])))
        return
    if not hasattr(Nexus, "set_vals"):
        sys.exit("bench_plot needs Nexus.set_vals, which this build does not have")
    p = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    segs = sys.argv[2] if len(sys.argv) > 2 else "4,10,30,60"
    results = {}
    for threads in ("1", "0"):
        env = dict(os.environ, KESTROVAN_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, __file__, "--child", str(p), segs], env=env,
                             capture_output=True, text=True, check=True)
        results[threads] = json.loads(out.stdout)
    print(f"plot_disp, power {p}, square mesh of right-angled cells; best of 3 runs")
    print(f"{'seg':>4} {'cells':>7} {'points':>9} {'triangles':>10} | {'workers':>7} {'time s':>8} "
          f"{'cells/s':>9} {'points/s':>10} {'tris/s':>10}")
    for i, row in enumerate(results["1"]["rows"]):
        for threads, label in (("1", "1"), ("0", "all")):
            r = results[threads]["rows"][i]
            print(f"{r['seg']:>4} {r['cells']:>7} {r['points']:>9} {r['tris']:>10} | {label:>7} {r['time']:>8.3f} "
                  f"{r['cells'] / r['time']:>9.0f} {r['points'] / r['time']:>10.3g} {r['tris'] / r['time']:>10.3g}")
    for threads, label in (("1", "1 worker"), ("0", "all workers")):
        r = results[threads]
        print(f"{label}: plot_flux(10) {r['flux_cells'] / r['flux']:.0f} cells/s, "
              f"plot_curves(10) {r['curves']:.3f} s on {r['flux_cells']} cells")


if __name__ == "__main__":
    main()
