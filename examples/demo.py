"""kestrovan demo: a square plate with a known smooth solution, solved at the powers 2 to 10.

The model couples a scalar field u ("disp") and a vector field φ ("flux") through the form
    a((u, φ), (v, ψ)) = c0 (∇u − φ, ∇v − ψ) + (c1 − c0)(φ, ψ) + c2 (curl φ, curl ψ),
which expands to c0∫∇u·∇v − c0∫∇u·ψ − c0∫φ·∇v + c1∫φ·ψ + c2∫curl φ curl ψ, with the load
∫f v + ∫m·ψ. We pick the solution and derive the load from the strong form (integration by parts
against v = 0 and ψ·t = 0 on the boundary, where the values are prescribed):
    f = −c0 div(∇u − φ),    m = −c0 ∇u + c1 φ + c2 (∂ζ/∂y, −∂ζ/∂x),   ζ = curl φ.
On the unit square take
    u = sin πx sin πy + xy,    φ = ∇u + w,    w = (cos πx sin πy, 0).
embed_bcond prescribes u from u itself and, on every boundary edge, the tangential part of φ
from the derivative of u along the edge, φ·t = ∂u/∂s; the normal part of φ is left free. w has no
tangential part on the boundary, so φ·t = ∂u/∂s there as required, while its normal part
(w·n = −sin πy on the sides x = 0 and x = 1, n the outward normal) is left for the solve to find.
With S = sin πx sin πy, Cx = cos πx sin πy, Cy = sin πx cos πy:
    φ = ((π + 1) Cx + y, π Cy + x),   ζ = curl w = −π cos πx cos πy,
    f = c0 div w = −c0 π S,
    m = (((c1 − c0)π + c1 + c2 π²) Cx + (c1 − c0) y, ((c1 − c0)π − c2 π²) Cy + (c1 − c0) x),
and the energy ½ a(U, U) = [c0 + (c1 − c0)((π + 1)² + π² + 8/3) + c2 π²] / 8.

For each power the demo prints the L2 errors of u and φ (disp_err, flux_err), the energy and its
distance from the exact one, checks that the errors fall exponentially with the power, and, where
matplotlib is installed, saves pictures of the mesh and of the computed surface.

Usage: python3 examples/demo.py [--out DIR]   (pictures go to build/demo by default)
"""
import argparse
import math
import os
import time

from kestrovan import Arena, Nexus
from solve_loop import solve_until

PI = math.pi
C0, C1, C2 = 1.0, 10.0, 0.1   # c1 > c0 > 0 makes the system positive definite
K = 4                         # squares per side; each square is two triangles
POWERS = range(2, 11)


def plate(k, p):
    """The unit square on a (k + 1)² vertex grid, interior vertices moved by a smooth map that
    keeps the boundary, each square cut into two cells with ascending vertices. Returns the
    Nexus arguments and the boundary vertices and edges."""
    n = k + 1
    pts = []
    for j in range(n):
        for i in range(n):
            x, y = i / k, j / k
            pts.append((x + 0.06 * math.sin(2 * PI * x) * math.sin(PI * y),
                        y + 0.06 * math.sin(PI * x) * math.sin(2 * PI * y)))
    cells, edges = [], {}
    for j in range(k):
        for i in range(k):
            v = i + n * j
            for tri in ((v, v + 1, v + n + 1), (v, v + n, v + n + 1)):
                cells.append((tri, (p, p)))
                for e in ((tri[0], tri[1]), (tri[0], tri[2]), (tri[1], tri[2])):
                    edges[e] = (p, set())

    def on_side(a, b):
        (ia, ja), (ib, jb) = (a % n, a // n), (b % n, b // n)
        return (ia == ib and ia in (0, k)) or (ja == jb and ja in (0, k))

    bedges = sorted(e for e in edges if on_side(*e))
    return (pts, edges, cells), sorted({v for e in bedges for v in e}), bedges


def field(*outputs):
    """An arena with x, y as nodes 0 and 1; each output is a list of (factor, term) with term
    one of S, Cx, Cy (as above), x, y or xy."""
    a = Arena()
    x, y = a.new_var(), a.new_var()
    sx, cx = a.sin(a.mul_f64(x, PI)), a.cos(a.mul_f64(x, PI))
    sy, cy = a.sin(a.mul_f64(y, PI)), a.cos(a.mul_f64(y, PI))
    terms = {"S": a.mul(sx, sy), "Cx": a.mul(cx, sy), "Cy": a.mul(sx, cy), "x": x, "y": y, "xy": a.mul(x, y)}
    nodes = []
    for parts in outputs:
        node = a.new_cst(0.0)
        for factor, term in parts:
            node = a.add(node, a.mul_f64(terms[term], factor))
        nodes.append(node)
    return a, nodes


U = field([(1.0, "S"), (1.0, "xy")])
PHI = field([(PI + 1.0, "Cx"), (1.0, "y")], [(PI, "Cy"), (1.0, "x")])
FORCE = field([(-C0 * PI, "S")])
MOMENT = field([((C1 - C0) * PI + C1 + C2 * PI ** 2, "Cx"), (C1 - C0, "y")],
               [((C1 - C0) * PI - C2 * PI ** 2, "Cy"), (C1 - C0, "x")])
EXACT_ENERGY = (C0 + (C1 - C0) * ((PI + 1.0) ** 2 + PI ** 2 + 8.0 / 3.0) + C2 * PI ** 2) / 8.0


def solve(p):
    """Builds, assembles and solves the plate at power p; returns the model."""
    (pts, edges, cells), vers, bedges = plate(K, p)
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(set(vers), set(bedges))
    nx.set_dofs()
    nx.set_solver()
    nx.embed_bcond(vers, bedges, *U)
    nx.set_consts([C0, C1, C2])
    nx.set_force(0, set(), *FORCE)
    nx.set_moment(0, set(), *MOMENT)
    nx.assemble()
    # One call of solve runs at most as many iterations as the system has rows; solve_until
    # repeats it until the residual lies below 1e-12 |b|, or says why it ended otherwise.
    outcome = solve_until(nx, 1e-12)
    if outcome.end != "converged":
        raise SystemExit(f"p = {p}: {outcome}")
    nx.set_vals()
    return nx


def pictures(nx, p, out):
    """Mesh lines and the computed surface of u, as PNG files; nothing without matplotlib."""
    if not all(hasattr(Nexus, name) for name in ("plot_sys", "plot_curves", "plot_disp")):
        print("this build of kestrovan has no plot data: no pictures")
        return
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no pictures (pip install matplotlib to get them)")
        return
    os.makedirs(out, exist_ok=True)
    xs, ys, _ = nx.plot_sys()  # every edge as x0, x1, NaN: the NaNs break the polyline
    fig, ax = plt.subplots(figsize=(5, 5))
    ax.plot(xs, ys, color="0.3", lw=0.8)
    cx, cy, _ = nx.plot_curves(8)
    ax.plot(cx, cy, ".", ms=2, color="tab:blue")
    ax.set_aspect("equal")
    ax.set_title(f"mesh: {len(xs) // 3} edges; dots: plot_curves samples")
    mesh_png = os.path.join(out, "mesh.png")
    fig.savefig(mesh_png, dpi=120, bbox_inches="tight")
    plt.close(fig)

    (sx, sy, sz), tris = nx.plot_disp(6)
    fig = plt.figure(figsize=(7, 5.5))
    ax = fig.add_subplot(projection="3d")
    ax.plot_trisurf(sx, sy, sz, triangles=tris, cmap="viridis", linewidth=0.1, edgecolor="0.4")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title(f"disp u = sin πx sin πy + xy, power {p}")
    disp_png = os.path.join(out, "disp.png")
    fig.savefig(disp_png, dpi=120, bbox_inches="tight")
    plt.close(fig)
    print(f"pictures: {mesh_png}, {disp_png}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_out = os.path.normpath(os.path.join(here, os.pardir, "build", "demo"))
    parser = argparse.ArgumentParser(
        description="Solves a square plate with a known smooth solution at the powers 2 to 10 and prints "
        "the L2 errors of u and φ, the energy and its error per power; with matplotlib installed it "
        "also saves pictures of the mesh and of the computed surface at power 6.")
    parser.add_argument("--out", metavar="DIR", default=default_out,
                        help="directory for the pictures (default: build/demo in the project folder)")
    out = parser.parse_args().out
    print(f"Unit square plate, {2 * K * K} cells, constants c = ({C0}, {C1}, {C2}); exact energy {EXACT_ENERGY:.12f}")
    print(f"{'p':>3} {'free dofs':>10} {'disp L2 err':>12} {'flux L2 err':>12} {'energy':>17} {'|E - E_h|':>10} {'seconds':>8}")
    rows, last = [], None
    for p in POWERS:
        t0 = time.perf_counter()
        nx = solve(p)
        disp, flux, energy = nx.disp_err(U, set()), nx.flux_err(PHI, set()), nx.energy()
        seconds = time.perf_counter() - t0
        rows.append((p, disp, flux))
        print(f"{p:>3} {nx.tot_dofs()[0]:>10} {disp:>12.3e} {flux:>12.3e} {energy:>17.12f}"
              f" {abs(energy - EXACT_ENERGY):>10.2e} {seconds:>8.3f}", flush=True)
        if p == 6:
            last = nx
    # Exponential convergence: every power at least halves both errors, and over the powers the
    # errors fall by many orders of magnitude (for this analytic solution the ratio per power
    # is about 0.1 and shrinks as p grows).
    for (p, d0, f0), (_, d1, f1) in zip(rows, rows[1:]):
        assert d1 < 0.5 * d0 and f1 < 0.5 * f0, f"no exponential fall from p = {p} to p = {p + 1}"
    assert rows[-1][1] < 1e-8 * rows[0][1] and rows[-1][2] < 1e-6 * rows[0][2]
    print("errors fall exponentially with the power: checked")
    pictures(last, 6, os.path.normpath(out))


if __name__ == "__main__":
    main()
