"""Worker counts: what the pool's threads cost, and which results repeat between runs.

Each count runs in child processes of its own (the pool is sized once per process): a small
model, the unit square in 128 cells of power 4 with the boundary values, force and moment of the
demo's manufactured solution, is numbered, laid out, assembled, solved to 1e-10 with pcg and
written back, and its energy and L2 error of u are printed. Per count it prints the seconds of
the pool's start (the first parallel call, set_solver, which starts every thread), of the rest
of the model, the threads of the process after the start (the calling thread included), and
whether the printed results of `--runs` runs agree bit for bit (energy and error as repr).
Then it prints the smallest and the largest residual that the warning of one call reported over
the runs of each batch, on the two plates of docs/solving.md ("Results at more than one thread"):
the README's plate (the unit square in 8 x 8 squares at power 3, constants (1e4, 1e4 + 1, 1), a
force of 1, u held at 0 on its boundary; 929 rows), its first call of
solve(1e-12 * 0.0531135, "pcg") from x = 0; and, per solver, the unit square in 8 x 8 squares at
power 5 with constants (1, 2, 1), zero boundary values and the loads of u = sin πx sin πy,
φ = ∇u + (cos πx sin πy, 0) (1,633 rows), one call of solve(1e-9, solver) from x = 0. Each call
runs its n iterations and stops short of its tol. With `--batches B` each count runs B batches of
`--runs` runs, one after another, and each batch's figures are printed with the processors the
process may run on and the load average before and after it (run it under `taskset -c ...` to
keep a count on processors of its own), then how far the batches lie apart.

Counts above the logical processors are accepted (up to 4096) but gain nothing: the start makes
the threads one after another, and every parallel call hands its work to all of them. With one
worker every result repeats bit for bit; with more, the grouping of parallel sums and the order
in which cells add into a shared row depend on which thread takes which part, so results may
differ in their last bits between runs at the same count.

Usage: python3 bench/bench_threads.py [--counts 1,8,64,...] [--runs N (default 3)] [--batches B (default 1)]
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
# The README's plate and its first call.
(pts, edges, cells), vers, bedges = plate(8, 3)
nx = Nexus(pts, edges, cells)
nx.set_boundary(set(vers), set(bedges))
nx.set_dofs()
nx.set_solver()
nx.set_consts([1e4, 1e4 + 1, 1.0])
nx.set_force(0, set(), *field([(1.0, "1")]))
nx.assemble()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    nx.solve(1e-12 * 0.0531135, "pcg")
text = " ".join(str(w.message) for w in caught)
spread = [text.split("residual norm ")[1].split(",")[0] if "residual norm " in text else "met"]
# The plate of the spread: zero boundary values, constants (1, 2, 1), the manufactured loads.
(pts, edges, cells), vers, bedges = plate(8, 5)
c0, c1, c2 = 1.0, 2.0, 1.0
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


SPREADS = ("README plate pcg", "cg", "pcg", "cr")


def run(count, runs):
    """(start seconds, rest seconds, threads, distinct results, residuals) of `runs` runs, one after
    another so that the runs do not compete for the processors; residuals[r] holds run r's
    residual of each call of SPREADS, or "met"."""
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


def spread(vals):
    """(smallest, largest, distinct values) of the residuals of one call over runs; None where a
    run met its tol."""
    if "met" in vals:
        return None
    return min(map(float, vals)), max(map(float, vals)), len(set(vals))


def spread_text(name, vals):
    s = spread(vals)
    if s is None:
        return f"{name} met its tol in {vals.count('met')} runs"
    lo, hi, distinct = s
    if distinct == 1:
        return f"{name} {vals[0]} in every run"
    text = f"{name} {lo:.3g} to {hi:.3g} ({hi / lo:.3g}x, {distinct} distinct"
    if distinct <= 4:  # the runs of each value
        text += ": " + ", ".join(f"{float(v):.3g} in {vals.count(v)}" for v in sorted(set(vals), key=float))
    return text + ")"


def main():
    logical = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--counts", default=",".join(str(c) for c in (1, logical, 4 * logical, 32 * logical, 128 * logical)))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--batches", type=int, default=1)
    args = ap.parse_args()
    cpus = ",".join(map(str, sorted(os.sched_getaffinity(0))))
    print(f"small model (128 cells of power 4), {logical} logical processors (processors {cpus}), {args.runs} runs "
          f"per batch, {args.batches} batch(es) per count (times: the fastest run)")
    print(f"{'workers':>8} {'start':>9} {'model':>9} {'threads':>8}  results of the runs")
    spreads = []
    for count in (int(c) for c in args.counts.split(",")):
        batches = []
        for _ in range(args.batches):
            load = os.getloadavg()[0]
            start, rest, threads, results, residuals = run(count, args.runs)
            batches.append((load, os.getloadavg()[0], residuals))
            same = "all the same bits" if len(results) == 1 else f"{len(results)} different"
            print(f"{count:>8} {start:>8.3f}s {rest:>8.3f}s {','.join(map(str, sorted(threads))):>8}  {same}")
            for r in results:
                print(f"{'':>38}{r}")
        spreads.append((count, batches))
    print("\nresidual of one call over the runs of a batch: the README plate's first solve(1e-12 * 0.0531135, \"pcg\")"
          " (929 rows), and solve(1e-9, solver) on the 8 x 8 power-5 plate (1,633 rows)")
    for count, batches in spreads:
        for b, (load0, load1, residuals) in enumerate(batches, 1):
            parts = [spread_text(name, [r[k] for r in residuals]) for k, name in enumerate(SPREADS)]
            print(f"{count:>8} workers, batch {b} (load average {load0:.1f} before, {load1:.1f} after): "
                  + "; ".join(parts))
        if len(batches) > 1:
            parts = []
            for k, name in enumerate(SPREADS):
                each = [spread([r[k] for r in residuals]) for _, _, residuals in batches]
                if None in each:
                    continue
                lo, hi = min(e[0] for e in each), max(e[1] for e in each)
                ratios = [e[1] / e[0] for e in each]
                parts.append(f"{name} {lo:.3g} to {hi:.3g} ({hi / lo:.3g}x; one batch's largest / smallest "
                             f"{min(ratios):.3g} to {max(ratios):.3g})")
            print(f"{count:>8} workers, all {len(batches)} batches: " + "; ".join(parts))


if __name__ == "__main__":
    main()
