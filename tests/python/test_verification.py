"""Verification of the discretisation on a smooth manufactured solution: the errors fall
exponentially with the power and algebraically, at the rates the spaces allow, with the mesh size;
on a mesh of all four cell families the solution sits between the two uniform-power solutions its
space lies between; and a model gives the same numbers with one and with several workers, and
the same bits with the baseline and the fast instruction set.

The manufactured solution, on the unit square with u = 0 and φ·t = 0 on the whole boundary:
    u = sin πx sin πy,    w = (cos πx sin πy, 0),    φ = ∇u + w.
The form is a = c0 (∇u − φ, ∇v − ψ) + (c1 − c0)(φ, ψ) + c2 (curl φ, curl ψ) (it expands to the
five terms of the model's bilinear form). Integrating by parts, with v = 0 and ψ·t = 0 on the
boundary (the constrained test functions), the strong form is
    f = −c0 div(∇u − φ) = c0 div w,
    m = −c0 ∇u + c1 φ + c2 (∂ζ/∂y, −∂ζ/∂x),   ζ = curl φ = ∂φ2/∂x − ∂φ1/∂y = curl w.
With S = sin πx sin πy, Cx = cos πx sin πy, Cy = sin πx cos πy, CC = cos πx cos πy:
    ∇u = π (Cx, Cy),  φ = ((π + 1) Cx, π Cy),  div w = −π S,  ζ = −π CC,
    (∂ζ/∂y, −∂ζ/∂x) = (π² Cx, −π² Cy),
    f = −c0 π S,  m = (((c1 − c0) π + c1 + c2 π²) Cx, ((c1 − c0) π − c2 π²) Cy).
The exact energy ½ a(U, U), from ∫ S² = ∫ Cx² = ∫ Cy² = ∫ CC² = 1/4 over the square:
    E = [c0 + (c1 − c0)((π + 1)² + π²) + c2 π²] / 8.

Energy-norm error. With homogeneous boundary data the discrete solution U_h is the Galerkin
projection of U in the inner product a, so a(U − U_h, U_h) = 0 and
    a(U − U_h, U − U_h) = a(U, U) − a(U_h, U_h) = 2 (E − E_h),
where E_h = energy(). We take ‖U − U_h‖_a = √(2 (E − E_h)); it is exact up to the quadrature
error of the loads (of higher order than the error itself), the solver's tolerance and the
cancellation in E − E_h (about 1e-13 absolute, so only errors above ~1e-6 are read from it). The L2 errors of u and φ come from disp_err and flux_err (which return the square
root of the summed squared cell errors).

Rates. u has degree p and φ degree p − 1 (all of P_{p−1}², so curl φ_h has degree p − 2). The best
approximation gives ‖u − u_h‖ ~ h^(p+1), ‖φ − φ_h‖ ~ h^p and ‖∇(u − u_h)‖ ~ h^p, but
‖curl(φ − φ_h)‖ ~ h^(p−1): with c2 > 0 and curl φ ≠ 0 the energy norm cannot fall faster than
h^(p−1). With c2 = 0 the energy norm is c0‖∇e_u − e_φ‖² + (c1 − c0)‖e_φ‖², which falls as h^p.
"""
import hashlib
import json
import math
import os
import subprocess
import sys
import warnings

import pytest

from kestrovan import Arena, Nexus

PI = math.pi
CONSTS = (1.0, 10.0, 0.1)       # c1 = 10 c0 keeps the high powers' systems well conditioned
NO_CURL = (1.0, 10.0, 0.0)      # the energy norm without the curl term


# ---- mesh ----------------------------------------------------------------------------------

def plate(k, p, q=None, warp=0.06, grade=1.0):
    """The unit square on a (k + 1)² vertex grid v(i, j) = i + (k + 1) j, each square cut along
    the diagonal (v, v + k + 2). Interior vertices are moved by the smooth map
    (x, y) -> (x + warp sin 2πx sin πy, y + warp sin πx sin 2πy), which keeps the boundary, so
    cells are not all alike; then every vertex by (x, y) -> (x^grade, y^grade), which grades the
    cells towards the corner (0, 0). With q (< p) edges of power q run along the vertical line x = 1/2
    (k even) and along the diagonals of the squares of column 0; the cells that hold one of
    them become transition cells listing that edge first: Tri1 (third vertex numbered after
    both ends) right of the line, Tri3 (numbered before both) left of it, Tri2 (numbered
    between) on the diagonals. Returns the Nexus arguments, the boundary vertices and edges, and the
    family of each cell."""
    n = k + 1
    pts = []
    for j in range(n):
        for i in range(n):
            x, y = i / k, j / k
            x, y = (x + warp * math.sin(2 * PI * x) * math.sin(PI * y),
                    y + warp * math.sin(PI * x) * math.sin(2 * PI * y))
            pts.append((x ** grade, y ** grade))
    low = set()
    if q is not None:
        assert k % 2 == 0 and k >= 4
        low = {(k // 2 + n * j, k // 2 + n * (j + 1)) for j in range(k)}
        low |= {(n * j, n * j + n + 1) for j in range(k)}
    cells, edges, families = [], {}, []
    for j in range(k):
        for i in range(k):
            v = i + n * j
            for tri in ((v, v + 1, v + n + 1), (v, v + n, v + n + 1)):
                sides = {(a, b) for a, b in ((tri[0], tri[1]), (tri[0], tri[2]), (tri[1], tri[2]))}
                a_edge = sides & low
                if a_edge:
                    (a, b), = a_edge
                    (c,) = set(tri) - {a, b}
                    cells.append(((a, b, c), (p, q)))
                    families.append("Tri1" if c > b else "Tri3" if c < a else "Tri2")
                else:
                    cells.append((tri, (p, p)))
                    families.append("Tri")
                for e in sides:
                    edges[e] = (q if e in low else p, set())
    ij = lambda v: (v % n, v // n)

    def on_side(a, b):
        (i0, j0), (i1, j1) = ij(a), ij(b)
        return (i0 == i1 and i0 in (0, k)) or (j0 == j1 and j0 in (0, k))

    bedges = {e for e in edges if on_side(*e)}
    return (pts, edges, cells), {v for e in bedges for v in e}, bedges, families


# ---- fields --------------------------------------------------------------------------------

def trig(*terms):
    """An arena with x, y as nodes 0, 1 and one output per (name, factor) term, name one of
    S, Cx, Cy, CC as in the module docstring."""
    a = Arena()
    x, y = a.new_var(), a.new_var()
    sx, cx = a.sin(a.mul_f64(x, PI)), a.cos(a.mul_f64(x, PI))
    sy, cy = a.sin(a.mul_f64(y, PI)), a.cos(a.mul_f64(y, PI))
    prod = {"S": (sx, sy), "Cx": (cx, sy), "Cy": (sx, cy), "CC": (cx, cy)}
    return a, [a.mul_f64(a.mul(*prod[name]), factor) for name, factor in terms]


U_REF = trig(("S", 1.0))
PHI_REF = trig(("Cx", PI + 1.0), ("Cy", PI))


def exact_energy(c0, c1, c2):
    return (c0 + (c1 - c0) * ((PI + 1.0) ** 2 + PI ** 2) + c2 * PI ** 2) / 8.0


def solve_to(nx, tol=1e-12, calls=400):
    """solve() from its last iterate while it warns and x changes; each call runs at most as many
    iterations as the system has rows, and one that says x is unchanged has reached the floor."""
    for _ in range(calls):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            nx.solve(tol, "pcg")
        if not caught or "x is unchanged" in str(caught[-1].message):
            return
    pytest.fail(f"pcg did not reach {tol}: {caught[-1].message}")


def solved(k, p, q=None, consts=CONSTS, warp=0.06):
    (pts, edges, cells), vers, bedges, _ = plate(k, p, q, warp)
    c0, c1, c2 = consts
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts(list(consts))
    nx.set_force(0, set(), *trig(("S", -c0 * PI)))
    nx.set_moment(0, set(), *trig(("Cx", (c1 - c0) * PI + c1 + c2 * PI ** 2), ("Cy", (c1 - c0) * PI - c2 * PI ** 2)))
    nx.assemble()
    solve_to(nx)
    nx.set_vals()
    return nx


def errors(k, p, q=None, consts=CONSTS):
    """(L2 error of u, L2 error of φ, energy-norm error) of the solved model."""
    nx = solved(k, p, q, consts)
    gap = exact_energy(*consts) - nx.energy()
    assert gap > -1e-10  # the Galerkin solution never holds more energy than the exact one
    return nx.disp_err(U_REF, set()), nx.flux_err(PHI_REF, set()), math.sqrt(max(2.0 * gap, 0.0))


# ---- convergence ---------------------------------------------------------------------------

def test_errors_fall_exponentially_with_the_power():
    # On a fixed 2 × 2 plate an analytic solution is approximated at a geometric rate in p
    # (faster, in fact: the ratios shrink with p). Every step must cut each error by at least
    # 3.3×; a power whose system or basis were wrong would stall or jump back. The energy-norm
    # error is read up to p = 8 only: beyond, it nears the floor of E − E_h (see above).
    table = {p: errors(2, p) for p in range(2, 11)}
    for p in range(2, 10):
        for name, a, b in zip(("disp", "flux", "energy"), table[p], table[p + 1]):
            if name != "energy" or p < 8:
                assert b < 0.3 * a, (name, p, table[p], table[p + 1])
    assert table[10][0] < 1e-9 and table[10][1] < 1e-7 and table[8][2] < 1e-4


# (p, k): the rate is read from k to 2k cells a side. p = 5 stops at k = 8, where its energy-norm
# error (about 1e-6) would reach the floor of E − E_h.
@pytest.mark.parametrize("p,k", [(2, 8), (3, 8), (4, 8), (5, 4)])
@pytest.mark.parametrize("consts,energy_rate", [(CONSTS, -1), (NO_CURL, 0)], ids=["curl", "no-curl"])
def test_rates_under_mesh_refinement(p, k, consts, energy_rate):
    # Rates when h halves: u in L2 at p + 1, φ in L2 at p, the energy norm at p − 1 with the curl
    # term (curl φ_h has degree p − 2) and at p without it; 0.3 of slack.
    coarse, fine = errors(k, p, consts=consts), errors(2 * k, p, consts=consts)
    rates = [math.log2(a / b) for a, b in zip(coarse, fine)]
    expected = [p + 1, p, p + energy_rate]
    assert all(r >= e - 0.3 for r, e in zip(rates, expected)), (rates, expected)


@pytest.mark.parametrize("p,q", [(3, 2), (5, 4), (6, 3)])
def test_all_families_lie_between_the_uniform_powers(p, q):
    # The transition mesh's space contains the uniform power-q space and lies in the uniform
    # power-p space; with homogeneous boundary data the Galerkin solution minimises the energy
    # norm of the error over its space, so e(p) <= e(mixed) <= e(q). A transition family with a
    # wrong mode sign or a mismatched edge would break conformity and the ordering.
    families = plate(4, p, q)[3]
    assert {"Tri", "Tri1", "Tri2", "Tri3"} <= set(families)
    e_high = errors(4, p)[2]
    e_mixed = errors(4, p, q)[2]
    e_low = errors(4, q)[2]
    assert e_high <= e_mixed * (1 + 1e-6) and e_mixed <= e_low * (1 + 1e-6), (e_high, e_mixed, e_low)
    assert e_mixed < 0.7 * e_low  # the raised power shows outside the low-power edges


# ---- worker counts and instruction sets ----------------------------------------------------

def assembled_plate(k, p, q=None, warp=0.06, grade=1.0, scale=1.0):
    """The plate with boundary values that are not zero: u = S + xy, so the moment gains
    (c1 − c0)∇(xy) = (c1 − c0)(y, x). With a scale, u and every load are multiplied by it.
    Returns the assembled model and u as (arena, [node])."""
    c0, c1, c2 = CONSTS
    (pts, edges, cells), vers, bedges, _ = plate(k, p, q, warp, grade)
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    g = Arena()
    x, y = g.new_var(), g.new_var()
    u = g.add(g.mul(g.sin(g.mul_f64(x, PI)), g.sin(g.mul_f64(y, PI))), g.mul(x, y))
    if scale != 1.0:
        u = g.mul_f64(u, scale)
    nx.embed_bcond(sorted(vers), sorted(bedges), g, [u])
    nx.set_consts(list(CONSTS))
    s = scale
    nx.set_force(0, set(), *trig(("S", -c0 * PI * s)))
    m, (mx, my) = trig(("Cx", ((c1 - c0) * PI + c1 + c2 * PI ** 2) * s), ("Cy", ((c1 - c0) * PI - c2 * PI ** 2) * s))
    nx.set_moment(0, set(), m, [m.add(mx, m.mul_f64(1, (c1 - c0) * s)), m.add(my, m.mul_f64(0, (c1 - c0) * s))])
    nx.assemble()
    return nx, (g, [u])


def child_run():
    """A model of all four families with boundary values that are not zero (assembled_plate).
    Prints every reported number as JSON (repr of each float, so equal text means equal bits).
    Plot samples are summed with math.fsum, which is exact and so does not depend on the order
    in which cells arrive. "x" stands for the bits of the solution: a digest of the sorted
    samples of u along every edge, whose end values are the vertex entries of x and whose
    others follow from them and the edge entries."""
    nx, (g, [u]) = assembled_plate(16, 6, 3)
    solve_to(nx)
    nx.set_vals()
    edge_samples = sorted(z for z in nx.plot_curves(6)[2] if z == z)  # NaN separates the edges
    phi, (p1, p2) = trig(("Cx", PI + 1.0), ("Cy", PI))
    phi_nodes = [phi.add(p1, 1), phi.add(p2, 0)]  # ∇(S + xy) + w
    out = {
        "dofs": nx.tot_dofs(),
        "disp_err": nx.disp_err((g, [u]), set()),
        "flux_err": nx.flux_err((phi, phi_nodes), set()),
        "energy": nx.energy(),
        "x": hashlib.sha256(repr(edge_samples).encode()).hexdigest(),
    }
    if hasattr(Nexus, "plot_disp"):
        (_, _, zs), tris = nx.plot_disp(4)
        arrows = nx.plot_flux(4)
        out.update(surface=math.fsum(zs), triangles=len(tris), arrows=[math.fsum(arrows[3]), math.fsum(arrows[4])])
    print(json.dumps(out))


def run_child(**settings):
    """Starts this file as a child process that runs child_run() under the given environment
    settings, importing the module from where this process found it."""
    import kestrovan
    env = {k: v for k, v in os.environ.items() if k != "KESTROVAN_BASELINE_ISA"}
    env.update(settings)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(kestrovan.__file__), env.get("PYTHONPATH")]))
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.fixture(scope="module")
def runs():
    """The child model with 1 worker, 4 workers, and 1 worker on the baseline instruction set,
    run side by side (the pool is sized once per process, so each needs its own)."""
    procs = {
        "one": run_child(KESTROVAN_NUM_THREADS="1"),
        "four": run_child(KESTROVAN_NUM_THREADS="4"),
        "baseline": run_child(KESTROVAN_NUM_THREADS="1", KESTROVAN_BASELINE_ISA="1"),
    }
    out = {}
    for name, proc in procs.items():
        stdout, stderr = proc.communicate(timeout=900)  # a guard against a hang, not a time limit
        assert proc.returncode == 0, stderr
        out[name] = stdout.strip().splitlines()[-1]
    return out


def flatten(d):
    for key in sorted(d):
        v = d[key]
        yield from ((key, x) for x in (v if isinstance(v, list) else [v]))


def test_one_and_four_workers_agree(runs):
    # The parallel sums group differently and the scatter adds a row's contributions in the
    # order the cells arrive, so the last bits may move; nothing more may.
    one, four = json.loads(runs["one"]), json.loads(runs["four"])
    del one["x"], four["x"]  # bits
    assert one["disp_err"] < 1e-5 and one["flux_err"] < 1e-3  # a solved model, not noise
    assert one.keys() == four.keys() and one["dofs"] == four["dofs"]
    assert one.get("triangles") == four.get("triangles")
    for (key, a), (_, b) in zip(flatten(one), flatten(four)):
        assert abs(a - b) <= 1e-11 * max(1.0, abs(a)), (key, a, b)


def test_baseline_instruction_set_gives_the_same_bits(runs):
    # With one worker every sum is grouped the same way, and the fast kernels (the sparse
    # product of the solver among them) round exactly as the baseline ones: the printed text
    # (repr of every float, the digest of x, energy() and the rest) must be equal.
    assert runs["baseline"] == runs["one"]


if __name__ == "__main__" and sys.argv[1:] == ["--child"]:
    child_run()
