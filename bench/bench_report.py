"""Throughput of Nexus.energy, Nexus.disp_err and Nexus.flux_err in cells per second at a few
powers, on a square mesh whose stored values come from set_vals (the values do not change the
work, so the system is not solved). Usage: python3 bench/bench_report.py [cells, default 20000]
(worker count from KESTROVAN_NUM_THREADS as usual)."""
import sys
import time

from kestrovan import Arena, Nexus


def square(k, p):
    pts = [(i / k, j / k) for j in range(k + 1) for i in range(k + 1)]
    cells, edges = [], {}
    for j in range(k):
        for i in range(k):
            v = j * (k + 1) + i
            for c in ((v, v + 1, v + k + 2), (v, v + k + 1, v + k + 2)):
                cells.append((c, (p, p)))
                for e in ((c[0], c[1]), (c[0], c[2]), (c[1], c[2])):
                    edges[e] = (p, set())
    return Nexus(pts, edges, cells)


def reference(n_out):
    a = Arena()
    x, y = a.new_var(), a.new_var()
    f = a.mul(a.sin(x), a.exp(y))  # sin(x)·e^y
    g = a.add(a.mul(x, y), a.cos(y))  # x·y + cos(y)
    return a, [f, g][:n_out]


def best(reps, f):
    t = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    target = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    if not hasattr(Nexus, "set_vals"):
        sys.exit("Nexus.set_vals is not built yet: nothing to measure")
    print(f"{'p':>3} {'cells':>8} {'energy cells/s':>16} {'disp_err cells/s':>18} {'flux_err cells/s':>18}")
    for p in (2, 4, 6, 8, 10):
        k = max(1, int((target / 2) ** 0.5))
        n = square(k, p)
        n.set_dofs()
        n.set_solver()
        n.set_consts((1.0, 10.0, 1.0))  # set_vals refuses the default constants
        n.set_vals()
        cells = 2 * k * k
        disp, flux = reference(1), reference(2)
        rates = [cells / best(3, f) for f in (n.energy,
                                               lambda: n.disp_err(disp, set()),
                                               lambda: n.flux_err(flux, set()))]
        print(f"{p:>3} {cells:>8} {rates[0]:>16.0f} {rates[1]:>18.0f} {rates[2]:>18.0f}")


if __name__ == "__main__":
    main()
