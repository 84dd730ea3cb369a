"""Throughput of Nexus.assemble in cells per second at the powers 2, 4, 6, 8 and 10, with one
worker and with all workers (each run in its own process, since the pool is sized once per
process from KESTROVAN_NUM_THREADS), on a square mesh of at least 10^4 cells.

Also printed per power: the floating-point work of the element sums (every point sum counted as
2·N flops: one fused multiply-add per rule point) and the rate at which one core gets through
it, measured over the whole one-worker assembly time. That time also holds the cell set-up, the
field evaluation, the static condensation and the scatter, so the rate is a lower bound for the
sums themselves; bench_assemble_kernel.cpp times the sums and the condensation apart.

Usage: python3 bench/bench_assemble.py [cells, default 10082] [powers, default 2,4,6,8,10]
"""
import json
import math
import os
import subprocess
import sys
import time

from kestrovan import Arena, Nexus

POINTS = {2: 12, 3: 16, 4: 28, 5: 42, 6: 42, 7: 60, 8: 66, 9: 78, 10: 96}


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


def sum_flops(p):
    """Flops of the element sums of one plain cell of power p: ns scalar and nc curl functions;
    a scalar row makes 1 + 2·ns + 2·nc point sums, a curl row 2 + 2·ns + 3·nc."""
    ns, nc = (p + 1) * (p + 2) // 2, p * (p + 1)
    sums = ns * (1 + 2 * ns + 2 * nc) + nc * (2 + 2 * ns + 3 * nc)
    return 2 * POINTS[p] * sums


def child(cells, p):
    k = max(1, math.ceil(math.sqrt(cells / 2)))
    nx, vers, bedges = square(k, p)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts((1.0, 10.0, 1.0))
    f = Arena()
    x, y = f.new_var(), f.new_var()
    nx.set_force(0, set(), f, [f.mul(f.sin(x), f.exp(y))])
    m = Arena()
    x, y = m.new_var(), m.new_var()
    nx.set_moment(0, set(), m, [m.mul(x, y), m.sub(x, y)])
    nx.assemble()  # starts the pool and touches the system once
    reps = 3 if p <= 6 else 1
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        nx.assemble()
        best = min(best, time.perf_counter() - t0)
    print(json.dumps({"cells": 2 * k * k, "seconds": best}))


def run(cells, p, workers):
    env = dict(os.environ, KESTROVAN_NUM_THREADS=str(workers))
    out = subprocess.run([sys.executable, __file__, "--child", str(cells), str(p)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), int(sys.argv[3]))
        return
    cells = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10082
    powers = [int(s) for s in sys.argv[2].split(",")] if len(sys.argv) > 2 else [2, 4, 6, 8, 10]
    ncpu = os.cpu_count() or 1
    print(f"Nexus.assemble, square mesh of about {cells} cells, all workers = {ncpu}")
    print(f"{'p':>3} {'cells':>7} {'1 worker [cells/s]':>19} {'all [cells/s]':>14} {'speed-up':>9}"
          f" {'sum flops/cell':>15} {'sums GF/s per core':>19}")
    for p in powers:
        one = run(cells, p, 1)
        allw = run(cells, p, 0)
        r1 = one["cells"] / one["seconds"]
        ra = allw["cells"] / allw["seconds"]
        fl = sum_flops(p)
        print(f"{p:>3} {one['cells']:>7} {r1:>19.0f} {ra:>14.0f} {ra / r1:>9.2f} {fl:>15.3e}"
              f" {fl * r1 * 1e-9:>19.2f}", flush=True)


if __name__ == "__main__":
    main()
