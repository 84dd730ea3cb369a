"""Worker counts: what the pool's threads cost, and which results repeat between runs.

Each count runs in child processes of its own (the pool is sized once per process): a small
model, the unit square in 128 cells of power 4 with the boundary values, force and moment of the
demo's manufactured solution, is numbered, laid out, assembled, solved to 1e-10 with pcg and
written back, and its energy and L2 error of u are printed. Per count it prints the seconds of
the pool's start (the first parallel call, set_solver, which starts every thread), of the rest
of the model, the threads of the process after the start (the calling thread included), and
whether the printed results of `--runs` runs agree bit for bit (energy and error as repr).
Then it prints, per solver, the smallest and the largest residual that the warning of one call
reported over the runs, on the plate of docs/solving.md ("Results at more than one thread"): the
unit square in 8 x 8 squares at power 5 with constants (1, 2, 1), zero boundary values and the loads of
u = sin πx sin πy, φ = ∇u + (cos πx sin πy, 0) (1,633 rows), one call of solve(1e-9, solver) from
x = 0, which runs its n iterations and stops short of its tol.

Counts above the logical processors are accepted (up to 4096) but gain nothing: the start makes
the threads one after another, and every parallel call hands its work to all of them. With one
worker every result repeats bit for bit; with more, the grouping of parallel sums and the order
in which cells add into a shared row depend on which thread takes which part, so results may
differ in their last bits between runs at the same count.

Usage: python3 bench/bench_threads.py [--counts 1,8,64,...] [--runs N (default 3)]
(default counts: 1, the logical processors, and 4, 32 and 128 times that)
"""
import argparse
import os
import subprocess
import sys

# The child builds the model from bench_model.py's plate and fields (this file's folder is on its
# path).
CHILD = r"""
import os, time, warnings
from kestrovan import Nexus
from bench_model import PI, field, plate
C0, C1, C2 = 1.0, 10.0, 0.1
(pts, edges, cells), vers, bedges = plate(8, 4)
U = field([(1.0, "S"), (1.0, "xy")])
nx = Nexus(pts, edges, cells)
nx.set_boundary(set(vers), set(bedges))
nx.set_dofs()
t0 = time.perf_counter()
nx.set_solver()
t1 = time.perf_counter()
threads = len(os.listdir("/proc/self/task"))
nx.embed_bcond(vers, bedges, *U)
nx.set_consts([C0, C1, C2])
nx.set_force(0, set(), *field([(-C0 * PI, "S")]))
nx.set_moment(0, set(), *field([((C1 - C0) * PI + C1 + C2 * PI ** 2, "Cx"), (C1 - C0, "y")],
                               [((C1 - C0) * PI - C2 * PI ** 2, "Cy"), (C1 - C0, "x")]))
nx.assemble()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    nx.solve(1e-10, "pcg")
nx.set_vals()
results = [nx.energy(), nx.disp_err(U, set())] + [str(w.message) for w in caught]
# A cg call asked for more than the rounding floor allows stops short of its tol and reports
# where it stopped.
nx.set_solver()
nx.assemble()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    nx.solve(1e-14, "cg")
results = repr(results + [str(w.message) for w in caught])
print(f"{t1 - t0:.3f} {time.perf_counter() - t1:.3f} {threads} {results}")
# The plate of the spread: zero boundary values, constants (1, 2, 1), the manufactured loads.
(pts, edges, cells), vers, bedges = plate(8, 5)
c0, c1, c2 = 1.0, 2.0, 1.0
spread = []
for solver in ("cg", "pcg", "cr"):
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(set(vers), set(bedges))
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([c0, c1, c2])
    nx.set_force(0, set(), *field([(-c0 * PI, "S")]))
    nx.set_moment(0, set(), *field([((c1 - c0) * PI + c1 + c2 * PI ** 2, "Cx")],
                                   [((c1 - c0) * PI - c2 * PI ** 2, "Cy")]))
    nx.assemble()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nx.solve(1e-9, solver)
    text = " ".join(str(w.message) for w in caught)
    spread.append(text.split("residual norm ")[1].split(",")[0] if "residual norm " in text else "met")
print(" ".join(spread))
"""


def run(count, runs):
    """(start seconds, rest seconds, threads, distinct results) over `runs` runs, one after
    another so that the runs do not compete for the processors."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, KESTROVAN_NUM_THREADS=str(count))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, env.get("PYTHONPATH")]))
    env.pop("OMP_NUM_THREADS", None)
    starts, rests, threads, results, residuals = [], [], set(), [], []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, check=True)
        first, second = out.stdout.strip().splitlines()[-2:]
        start, rest, th, res = first.split(" ", 3)
        starts.append(float(start))
        rests.append(float(rest))
        threads.add(int(th))
        if res not in results:
            results.append(res)
        residuals.append(second.split())
    return min(starts), min(rests), threads, results, residuals


def main():
    logical = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--counts", default=",".join(str(c) for c in (1, logical, 4 * logical, 32 * logical, 128 * logical)))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    print(f"small model (128 cells of power 4), {logical} logical processors, {args.runs} runs per count"
          " (times: the fastest run)")
    print(f"{'workers':>8} {'start':>9} {'model':>9} {'threads':>8}  results of the runs")
    spreads = []
    for count in (int(c) for c in args.counts.split(",")):
        start, rest, threads, results, residuals = run(count, args.runs)
        same = "all the same bits" if len(results) == 1 else f"{len(results)} different"
        print(f"{count:>8} {start:>8.3f}s {rest:>8.3f}s {','.join(map(str, sorted(threads))):>8}  {same}")
        for r in results:
            print(f"{'':>38}{r}")
        spreads.append((count, residuals))
    print("\nresidual of one call of solve(1e-9, solver) on the 8 x 8 power-5 plate (1,633 rows), over the runs")
    for count, residuals in spreads:
        parts = []
        for k, solver in enumerate(("cg", "pcg", "cr")):
            vals = [r[k] for r in residuals]
            if "met" in vals:
                parts.append(f"{solver} met its tol in {vals.count('met')} runs")
                continue
            lo, hi = min(map(float, vals)), max(map(float, vals))
            parts.append(f"{solver} {lo:.3g} to {hi:.3g} ({hi / lo:.2f}x)")
        print(f"{count:>8} workers: " + ", ".join(parts))


if __name__ == "__main__":
    main()
