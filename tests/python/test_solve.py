"""Nexus.set_solver and Nexus.solve: argument handling, solver names, solving on an
unassembled system, repeated calls on strongly graded plates and on badly scaled systems, solves
that go on past convergence (tol 0, tolerances below the rounding floor, calls that start on the
floor, tolerances just above it), negative and NaN tolerances, the warning, loads of extreme
scale, and an interrupt during a long solve."""
import functools
import json
import math
import os
import re
import subprocess
import sys
import warnings
from fractions import Fraction

import pytest

from kestrovan import Arena, Nexus
from conftest import SANITIZED
from test_assemble import grid
from test_scale import constant, wide_loads
from test_verification import PI, assembled_plate, plate, trig

# Solves of thousands of rows to the floor and beyond take minutes under the sanitizers; the C++
# solver tests run the same code paths there on smaller systems.
SOLVES_TO_THE_FLOOR = "solves of thousands of rows to the floor; the C++ solver tests run their paths"

PTS = [(0, 0), (1, 0), (0, 1)]
EDGES = {(0, 1): (2, set()), (0, 2): (2, set()), (1, 2): (2, set())}


def numbered():
    n = Nexus(PTS, EDGES, [((0, 1, 2), (2, 2))])
    n.set_dofs()
    return n


@pytest.mark.parametrize("name", ["CG", " cg", "cg ", "", "gmres", "pcg\0"])
def test_unknown_solver_names(raises_fatal, name):
    n = numbered()
    n.set_solver()
    with raises_fatal("undefined solver!"):
        n.solve(1e-8, name)


@pytest.mark.parametrize("args,kwargs,exc,text", [
    ((), {}, TypeError, "solver"),
    ((1e-8,), {}, TypeError, "solver"),
    (("x", "cg"), {}, TypeError, "argument 'tol'"),
    ((1e-8, b"cg"), {}, TypeError, "argument 'solver'"),
    ((), {"tol": 1e-8, "solver": "cg", "x": 1}, TypeError, "x"),
])
def test_solve_argument_errors(args, kwargs, exc, text):
    n = numbered()
    n.set_solver()
    with pytest.raises(exc, match=text):
        n.solve(*args, **kwargs)


def test_set_solver_takes_no_arguments():
    with pytest.raises(TypeError):
        numbered().set_solver(1)


@pytest.mark.parametrize("solver", ["cg", "cr", "pcg"])
def test_solve_on_empty_and_unassembled_systems(solver):
    n = numbered()
    assert n.solve(1e-8, solver) is None  # before set_solver: an empty system
    n.set_solver()
    assert n.solve(tol=1e-8, solver=solver) is None  # zero right-hand side: converged at once


@pytest.mark.parametrize("solver", ["cg", "cr", "pcg"])
def test_an_exactly_zero_residual_counts_as_met(solver):
    # An assembled plate without loads or boundary values has b = 0, and x = 0 solves it
    # exactly. tol 1e-300 squares to 0, so no squared norm lies below it: the zero residual
    # itself ends the call as converged, silently and with x as it was (without that rule the
    # first step divided 0 by 0 and the call warned of a residual 0 not below 1e-300).
    pts, edges, cells, vers, bedges = grid(4, 3)
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1.0, 2.0, 1.0])
    nx.assemble()
    assert solve_caught(nx, 1e-300, solver) == []
    nx.set_vals()
    assert nx.energy() == 0.0


# ---- past convergence ----------------------------------------------------------------------
# The unit square in k × k squares of two power-p cells (no warp), u = S + xy on the whole
# boundary, constants (1, 10, 0.1): the plate on which tol 0 used to leave cg and pcg with
# errors of 4.8 and 167, and an unattainable tol ran all n iterations.

def system_rows(k, p):
    """The plate's system rows: (k − 1)² free vertices of one dof and 3k² − 2k free edges (of
    3k² + 2k, 4k on the boundary) of p − 1 scalar and p tangential dofs."""
    return (k - 1) ** 2 + (3 * k * k - 2 * k) * (2 * p - 1)


def solve_caught(nx, tol, solver):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nx.solve(tol, solver)
    return [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@functools.cache
def converged_err(k):
    nx, u = assembled_plate(k, 4, warp=0.0)
    assert solve_caught(nx, 1e-10, "pcg") == []
    nx.set_vals()
    return nx.disp_err(u, set())


@pytest.mark.plain_run(SOLVES_TO_THE_FLOOR)
@pytest.mark.parametrize("k,solver,tol", [
    *((24, solver, tol) for tol in (0.0, 1e-20) for solver in ("cg", "pcg", "cr")),
    # Past its floor cg here drives the residual up by orders of magnitude, its recurrence
    # agreeing with the truth all the way (disp_err 2e17 if nothing stops it).
    (45, "cg", 0.0),
])
def test_solve_past_convergence_keeps_the_converged_answer(k, solver, tol):
    # tol 0 is silent; 1e-20 lies far below the floor (about 3e-13) and warns. Either way the
    # call ends at the rounding floor, long before n iterations, with an answer as good as the
    # converged one.
    nx, u = assembled_plate(k, 4, warp=0.0)
    n = system_rows(k, 4)
    caught = solve_caught(nx, tol, solver)
    nx.set_vals()
    assert nx.disp_err(u, set()) < 2 * converged_err(k)
    if tol == 0.0:
        assert caught == []
    else:
        (message,) = caught
        iterations = int(re.search(r"after (\d+) iterations", message).group(1))
        assert iterations < n / 2, (message, n)


@pytest.mark.plain_run(SOLVES_TO_THE_FLOOR)
@pytest.mark.parametrize("solver", ["cg", "pcg"])
def test_repeated_calls_go_on_converging_at_high_power(solver):
    # The warped 8 × 8 plate at power 10 needs more than n iterations at tol 1.2e-11; cg's
    # residual rises and falls on the way while its error keeps falling. Each call must go on
    # from its last iterate (5 to 7 calls); going back to the best-residual iterate, or stopping
    # as if at the floor, left every later call where the one before began. (The floor of this
    # plate lies near 5e-12: tol 1.2e-11 is more than twice that.)
    nx, _ = assembled_plate(8, 10)
    for calls in range(1, 31):
        if solve_caught(nx, 1.2e-11, solver) == []:
            break
    assert calls <= 15, calls


@pytest.mark.parametrize("tol,shown", [
    (1e-300, "1e-300"),    # below the floor: warns
    (-1e-300, "1e-300"),   # acts as |tol|, in the warning too
    (0.0, "0"), (-0.0, "0"), (float("nan"), "0"),  # never met: a call above its floor warns
])
def test_unmet_tolerance_warns_with_its_absolute_value(tol, shown):
    nx = cut_off_plate()
    caught = solve_caught(nx, tol, "cg")
    (message,) = caught
    assert re.fullmatch(r'solver "cg" stopped after \d+ iterations with residual norm \S+, not below the '
                        r"tolerance " + re.escape(shown) + r" \(the right-hand side has norm 1\.4696\)", message), message


# ---- tol 0 ---------------------------------------------------------------------------------
# A tol of 0 or NaN, which only a zero residual meets, asks a call to go as far as rounding lets
# it. The call is silent where the x it hands back lies at its rounding floor, whatever ended it
# (the early end, its n iterations, a breakdown): it saw its floor (the floor sign at a refresh),
# that x's residual lies within the rounding of its own computation, |r| <= eps |w|, or it found
# nothing better than its start (KrylovProcess.TheReportIsThatOfTheXHandedBack holds that one).
# Elsewhere it warns, in the form the README's loop reads.

def cut_off_plate():
    """u held at 1 on the side x = 0 of the unit square in 3 × 3 squares at power 2, no load, so
    u = 1: a call of its 102 iterations leaves u off by 3.6e-5 in L2, far above its floor."""
    return wide_loads(3, 2, (1.0, 2.0, 1.0), [(set(), *constant(0.0))], held=1.0, side_x0=True)


def first_model():
    """The README's first model up to assemble (7 rows): u = x² + y held on the boundary of the
    unit square in two cells of power 4, φ = ∇u."""
    edges = {(0, 1): (4, set()), (0, 2): (4, set()), (1, 2): (4, set()), (1, 3): (4, set()), (2, 3): (4, set())}
    nx = Nexus([(0, 0), (1, 0), (0, 1), (1, 1)], edges, [((0, 1, 2), (4, 4)), ((1, 2, 3), (4, 4))])
    nx.set_boundary({0, 1, 2, 3}, {(0, 1), (0, 2), (1, 3), (2, 3)})
    nx.set_dofs()
    nx.set_solver()
    g = Arena()
    x, y = g.new_var(), g.new_var()
    nx.embed_bcond([0, 1, 2, 3], [(0, 1), (0, 2), (1, 3), (2, 3)], g, [g.add(g.mul(x, x), y)])
    nx.set_consts([1.0, 2.0, 1.0])
    nx.set_force(0, set(), *constant(0.0))
    m = Arena()
    mx, _ = m.new_var(), m.new_var()
    nx.set_moment(0, set(), m, [m.mul_f64(mx, 2.0), m.new_cst(1.0)])
    nx.assemble()
    return nx


def floor_plate(k, p, warp, consts, moment):
    """The plate of `plate` (interior vertices moved by `warp`) held at 0 all round, constants
    `consts`, the force 2 sin πx sin πy and, with `moment`, the moment (3y, sin x); assembled."""
    (pts, edges, cells), vers, bedges, _ = plate(k, p, warp=warp)
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts(list(consts))
    nx.set_force(0, set(), *trig(("S", 2.0)))
    if moment:
        m = Arena()
        x, y = m.new_var(), m.new_var()
        nx.set_moment(0, set(), m, [m.mul_f64(y, 3.0), m.sin(x)])
    nx.assemble()
    return nx


TOL_0_MODELS = {
    "first": first_model,
    # 505 rows: cr's first call runs its n iterations without the floor sign and leaves a
    # residual 0.39 times its rounding eps |w|
    "rounding": lambda: floor_plate(6, 3, 0.0, (0.5, 0.55, 0.0), False),
    # 929 rows: cg's fourth call sees the floor sign and leaves a residual 1.14 times eps |w|
    "floor sign": lambda: floor_plate(8, 3, 0.06, (0.5, 1.0, 1.0), True),
}


def tol_0_child(name, calls, solvers):
    """For each solver, and tol 0 and NaN: `calls` calls of solve(tol) on the model from x = 0,
    whether each warned."""
    out = {}
    for solver in solvers:
        for tol in (0.0, math.nan):
            nx = TOL_0_MODELS[name]()
            out[f"{solver} {tol}"] = [solve_caught(nx, tol, solver) != [] for _ in range(calls)]
    return out


@pytest.mark.parametrize("tol", [0.0, float("nan")])
@pytest.mark.parametrize("solver", ["cg", "pcg", "cr"])
def test_a_tol_0_call_cut_off_above_its_floor_warns(solver, tol):
    # The first call runs its n iterations and warns; the next falls by hundreds (and warns too:
    # it runs its n iterations without the floor sign, its residual above its rounding).
    nx = cut_off_plate()
    first, second = solve_caught(nx, tol, solver), solve_caught(nx, tol, solver)
    for caught in first, second:
        assert len(caught) == 1 and solve_loop.WARNING.match(caught[0]), caught
    assert residual_of(second[0]) < 1e-2 * residual_of(first[0]), (first, second)


@pytest.mark.parametrize("workers", ["1", "2", "4"])
def test_the_first_model_is_silent_at_tol_0(workers):
    # 7 rows: every call runs its n iterations to the floor. At more workers a call may show no
    # floor sign (seen at 4), and its residual then lies within its rounding.
    out = json.loads(run_child(["--tol-0", "first", "4", "cg", "cr", "pcg"], {"KESTROVAN_NUM_THREADS": workers}))
    assert out == {f"{s} {t}": [False] * 4 for s in ("cg", "cr", "pcg") for t in (0.0, math.nan)}, out


# At one worker, where every sum is grouped one way, each call ends as measured: a call at its
# floor by either sign is silent, and the calls before it, above their floors, warn.
@pytest.mark.parametrize("name,solver,warned", [
    ("rounding", "cr", [False]),
    ("floor sign", "cg", [True, True, True, False]),
])
def test_a_tol_0_call_at_its_floor_is_silent(name, solver, warned):
    out = json.loads(run_child(["--tol-0", name, str(len(warned)), solver], {"KESTROVAN_NUM_THREADS": "1"}))
    assert out == {f"{solver} 0.0": warned, f"{solver} nan": warned}, out


def iterations_of(message):
    return int(re.search(r"after (\d+) iterations", message).group(1))


def residual_of(message):
    return float(re.search(r"residual norm (\S+),", message).group(1))


# ---- strongly graded plates ----------------------------------------------------------------
# The plate's vertices mapped by (x, y) -> (x^g, y^g): cells shrink towards a corner by a factor
# of thousands, and the systems are so ill-conditioned that a call of n iterations ends far from
# converged. The residual of cg there climbs far above its start while the error falls, so no
# rule that ranks cg iterates by residual may decide what a call leaves.

@functools.cache
def graded_converged_err(k, p, grade):
    """The error of the converged answer: pcg gets within a few percent of it in one call."""
    nx, u = assembled_plate(k, p, warp=0.0, grade=grade)
    errs = []
    for _ in range(4):
        solve_caught(nx, 1e-10, "pcg")
        nx.set_vals()
        errs.append(nx.disp_err(u, set()))
    return min(errs)


@pytest.mark.plain_run(SOLVES_TO_THE_FLOOR)
@pytest.mark.parametrize("k,p,grade,solver,calls", [
    (8, 8, 6, "cg", 8),    # disp_err 0.38, 0.20, 0.13, 0.07, ... (it stalled at 0.13 when the
    (12, 4, 6, "cg", 5),   # best-residual iterate was restored; at 0.68, x = 0, here)
    (16, 2, 4, "cg", 5),
    (6, 10, 4, "cg", 4),
    (8, 8, 6, "pcg", 3),
    (12, 4, 6, "pcg", 3),
])
def test_repeated_calls_on_graded_plates_lower_the_error(k, p, grade, solver, calls):
    # Every call lowers the error until it lies within 10 times the converged one.
    nx, u = assembled_plate(k, p, warp=0.0, grade=grade)
    errs = []
    for _ in range(calls):
        caught = solve_caught(nx, 1e-10, solver)
        nx.set_vals()
        errs.append(nx.disp_err(u, set()))
        if not caught:
            break
    limit = 10 * graded_converged_err(k, p, grade)
    for before, after in zip(errs, errs[1:]):
        assert before <= limit or after < before, errs
    assert errs[-1] < errs[0] or errs[0] <= limit, errs


@pytest.mark.plain_run(SOLVES_TO_THE_FLOOR)
@pytest.mark.parametrize("k,p,grade", [(8, 8, 6), (12, 4, 6), (8, 10, 3)])
def test_repeated_cr_calls_never_raise_the_residual(k, p, grade):
    nx, _ = assembled_plate(k, p, warp=0.0, grade=grade)
    residuals = []
    for _ in range(5):
        (message,) = solve_caught(nx, 1e-10, "cr")
        residuals.append(residual_of(message))
    for before, after in zip(residuals, residuals[1:]):
        assert after <= before * (1 + 1e-9), residuals  # parallel sums differ in the last bits


# ---- calls that start on the floor ---------------------------------------------------------
# u = sin πx sin πy with zero boundary values, constants (1, 2, 1) and the moment ∇u: φ = ∇u
# and f = 0 solve it exactly. Before the floor stop learnt the rounding level of the residual,
# cr ran all n iterations on these plates even from a converged start.

def gradient_plate(k):
    (pts, edges, cells), vers, bedges, _ = plate(k, 4, warp=0.0)
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    u, (s,) = trig(("S", 1.0))
    nx.embed_bcond(sorted(vers), sorted(bedges), u, [s])
    nx.set_consts([1.0, 2.0, 1.0])
    f = Arena()
    f.new_var(), f.new_var()
    nx.set_force(0, set(), f, [f.new_cst(0.0)])
    nx.set_moment(0, set(), *trig(("Cx", PI), ("Cy", PI)))
    nx.assemble()
    return nx, (u, [s])


def calls_from_the_floor(k, solver):
    """Three calls of solve(1e-300) on the plate from x = 0, the first to the floor and the
    others from it: each call's iterations, residual and error, and whether it says x is
    unchanged."""
    nx, u = gradient_plate(k)
    calls = []
    for _ in range(3):
        (message,) = solve_caught(nx, 1e-300, solver)
        nx.set_vals()
        calls.append({"iterations": iterations_of(message), "residual": residual_of(message),
                      "err": nx.disp_err(u, set()),
                      "unchanged": message.endswith("x is unchanged: the call found no iterate better than its start")})
    return calls


@pytest.mark.plain_run(SOLVES_TO_THE_FLOOR)
@pytest.mark.parametrize("k,solver,workers", [
    # One worker, in a child: each sum is grouped one way, so the calls take the one course on
    # which these plates were measured, whatever the machine.
    (24, "cg", "1"), (24, "pcg", "1"), (24, "cr", "1"), (48, "cr", "1"),
    # The pool's own count: where sums group by the schedule, whether and when a call shows the
    # floor sign varies from run to run (at 8 workers a call of cr from the floor of the 24 x 24
    # plate shows none in its n iterations about one time in thirty, and ends as the plain
    # algorithm does, up to 6 times above its start), so only what the rules promise on every
    # course is asserted.
    (24, "cg", None), (24, "pcg", None), (24, "cr", None),
])
def test_a_call_that_starts_on_the_floor_ends_early(k, solver, workers):
    if workers is None:
        calls = calls_from_the_floor(k, solver)
    else:
        calls = json.loads(run_child(["--from-the-floor", str(k), solver], {"KESTROVAN_NUM_THREADS": workers}))
    n = system_rows(k, 4)
    for start, call in zip(calls, calls[1:]):
        # A call ends before its n iterations here only past the floor, where it leaves its last
        # iterate only where the best it saw is no better beyond rounding, which is at most the
        # smallest residual seen: never more than twice its start's. (Past its floor plain cr
        # drifts from 2e-11 to 7e-10 in three calls here.)
        assert call["iterations"] == n or call["residual"] <= 2 * start["residual"], calls
        # A call that says x is unchanged leaves it as it was: its start's residual (the warning
        # gives six digits) and error.
        if call["unchanged"]:
            assert call["residual"] == pytest.approx(start["residual"], rel=1e-4), calls
            assert call["err"] == pytest.approx(start["err"], rel=1e-9), calls
    # No call leaves an error twice the best before it. (Where a call sees no floor sign it ends
    # as the plain algorithm does: cr's first call on the 48 x 48 plate, at some worker counts,
    # runs its n iterations and keeps a last iterate twice as far off as the next calls'.)
    errs = [call["err"] for call in calls]
    assert all(e < 2 * min(errs[:i]) for i, e in enumerate(errs) if i), errs
    if workers != "1":
        return
    # On the course of one worker every call from the floor shows the floor sign, and so
    # leaves at most twice its start's residual.
    assert all(call["residual"] <= 2 * start["residual"] for start, call in zip(calls, calls[1:])), calls
    # From the floor the call ends long before n iterations (with a window of 60 refreshes in
    # place of 30, past half of them on the 24 x 24 plates). (On the 48 x 48 plate cr's second
    # call may still lower its residual four-fold, and run on while it does.)
    assert calls[-1]["iterations"] < n / 2, (calls, n)
    # Past their floor cg's and pcg's residuals rise beyond rounding, so a call from the floor
    # keeps its start and a loop that repeats while it warns and x changes ends: by the
    # third call x stays and the warning says so. (cr may still lower its error from call to
    # call: at 8 workers its third call on the 48 x 48 plate does.)
    assert solver == "cr" or calls[-1]["unchanged"], calls


# ---- badly scaled systems --------------------------------------------------------------------
# With c2/h² far above c0 the curl rows dominate |A||x| by 1e8 and more: those rows reach their
# rounding while the rows of u still converge. The floor is judged row by row, so calls go on
# as the plain algorithm does; judged by the norm, every call from the fifth on ended on its start.

def manufactured(k, p, consts, side=1.0):
    """The square of the given side in k × k squares, u = sin(πx/L) sin(πy/L) and
    φ = ∇u + (cos(πx/L) sin(πy/L), 0)/L, zero boundary values, loads from the strong form."""
    c0, c1, c2 = consts
    (pts, edges, cells), vers, bedges, _ = plate(k, p, warp=0.0)
    nx = Nexus([(x * side, y * side) for x, y in pts], edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts(list(consts))
    w = PI / side

    def terms(*parts):
        a = Arena()
        x, y = a.new_var(), a.new_var()
        sx, cx = a.sin(a.mul_f64(x, w)), a.cos(a.mul_f64(x, w))
        sy, cy = a.sin(a.mul_f64(y, w)), a.cos(a.mul_f64(y, w))
        prod = {"S": (sx, sy), "Cx": (cx, sy), "Cy": (sx, cy)}
        return a, [a.mul_f64(a.mul(*prod[name]), f) for name, f in parts]

    nx.set_force(0, set(), *terms(("S", -c0 * w / side)))
    nx.set_moment(0, set(), *terms(("Cx", (c1 - c0) * w + (c1 + c2 * w * w) / side), ("Cy", (c1 - c0) * w - c2 * w * w / side)))
    nx.assemble()
    return nx, terms(("S", 1.0))


@pytest.mark.plain_run(SOLVES_TO_THE_FLOOR)
@pytest.mark.parametrize("consts,side,solver", [
    ((1.0, 10.0, 1e8), 1.0, "pcg"),
    ((1.0, 10.0, 0.1), 1e-6, "cg"),
])
def test_badly_scaled_systems_go_on_converging(consts, side, solver):
    nx, u = manufactured(8, 6, consts, side)
    errs, residuals = [], []
    for _ in range(10):
        (message,) = solve_caught(nx, 1e-300, solver)
        assert "unchanged" not in message, message
        residuals.append(residual_of(message))
        nx.set_vals()
        errs.append(nx.disp_err(u, set()))
    assert all(a != b for a, b in zip(residuals, residuals[1:])), residuals
    if solver == "pcg":  # its error falls by half from the sixth call to the tenth, as plain pcg's
        assert errs[-1] < 0.6 * errs[5], errs


# ---- tolerances near the floor --------------------------------------------------------------

def near_floor_child():
    """The warped 16 × 16 plate at power 4 with pcg: the residual where repeated solve(1e-300)
    calls come to rest, and the number of calls a fresh model needs to meet that and twice that."""
    nx, _ = assembled_plate(16, 4)
    for _ in range(3):
        (message,) = solve_caught(nx, 1e-300, "pcg")
    floor = residual_of(message)
    out = {"floor": floor}
    for factor in (1, 2):
        nx, _ = assembled_plate(16, 4)
        for calls in range(1, 21):
            if solve_caught(nx, factor * floor, "pcg") == []:
                break
        out[f"calls at {factor}x"] = calls
    print(json.dumps(out))


@pytest.mark.plain_run(SOLVES_TO_THE_FLOOR)
@pytest.mark.parametrize("workers", ["1", "4"])
def test_a_tol_at_the_floor_is_met_within_ten_calls(workers):
    # A refresh whose true residual meets tol ends the call as converged; repeated calls used to
    # end on their own start from the third on, with x unchanged and the same warning each time.
    # Near the floor the stop checks held each call above the rest of the solve(1e-300) calls
    # (4.5e-13 against 2.0e-13); the floor pass goes on without them.
    out = json.loads(run_child(["--near-floor"], {"KESTROVAN_NUM_THREADS": workers}))
    assert out["calls at 1x"] <= 10 and out["calls at 2x"] <= 10, out


def run_child(args, extra_env):
    import kestrovan
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, **extra_env)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(kestrovan.__file__), here, env.get("PYTHONPATH")]))
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), *args], env=env,
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip().splitlines()[-1]


# ---- loads of any scale ---------------------------------------------------------------------

@functools.cache
def unscaled_surface(solver):
    nx, _ = assembled_plate(6, 4)
    assert solve_caught(nx, 1e-9, solver) == []
    nx.set_vals()
    return sorted(nx.plot_disp(3)[0][2])


@pytest.mark.parametrize("solver", ["cg", "cr", "pcg"])
@pytest.mark.parametrize("e", [-600, 600])
def test_loads_of_any_scale_give_the_scaled_solution(solver, e):
    # With every load and boundary value scaled by 2^e the solution scales alike. Squared norms
    # of residuals near 2^-600 are 0 and near 2^600 infinite: the calls used to report
    # convergence of x = 0 at once, or run no iteration.
    scale = math.ldexp(1.0, e)
    nx, _ = assembled_plate(6, 4, scale=scale)
    assert solve_caught(nx, 1e-9 * scale, solver) == []
    nx.set_vals()
    base = unscaled_surface(solver)
    got = sorted(z / scale for z in nx.plot_disp(3)[0][2])
    top = max(abs(z) for z in base)
    assert max(abs(a - b) for a, b in zip(got, base)) <= 1e-8 * top


# ---- interrupts -----------------------------------------------------------------------------

def interrupt_child():
    """A 100 × 100 power-6 plate (337,601 rows; 30 × 30 under the sanitizers, whose slower
    iterations make that one run as long) solved by cg with tol 0, which runs for minutes;
    SIGALRM 1.5 s into the solve raises KeyboardInterrupt from its handler. Prints how long the
    exception took to reach Python after the signal, and the displacement errors before the
    solve (x = 0) and after the interrupt."""
    import signal
    import time
    nx, u = assembled_plate(30 if SANITIZED else 100, 6, warp=0.0)
    nx.set_vals()
    start_err = nx.disp_err(u, set())

    def handler(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, handler)
    fire = time.perf_counter() + 1.5
    signal.setitimer(signal.ITIMER_REAL, 1.5)
    try:
        nx.solve(0.0, "cg")
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    delay = time.perf_counter() - fire
    nx.set_vals()
    err = nx.disp_err(u, set())
    usable = nx.solve(1e300, "cg") is None and math.isfinite(nx.energy())  # no borrow left behind
    print(json.dumps({"interrupted": interrupted, "delay": delay, "start_err": start_err, "err": err,
                      "usable": usable}))


def test_interrupt_reaches_python_promptly_at_any_size():
    # The solve polls for signals after every few milliseconds of work (here after every
    # iteration), so the handler's exception ends it within a fraction of a second, with an
    # iterate no worse than the start in x, on which the model goes on working. It used to poll
    # only at residual refreshes, every round(sqrt(n)) = 581 iterations here.
    out = json.loads(run_child(["--interrupt"], {}))
    assert out["interrupted"], out
    if not SANITIZED:  # a bound on time holds for the plain build only
        assert 0.0 <= out["delay"] < 0.5, out
    assert out["err"] <= out["start_err"] and out["usable"], out


if __name__ == "__main__" and sys.argv[1:] == ["--interrupt"]:
    interrupt_child()
if __name__ == "__main__" and sys.argv[1:] == ["--near-floor"]:
    near_floor_child()
if __name__ == "__main__" and sys.argv[1:2] == ["--from-the-floor"]:
    print(json.dumps(calls_from_the_floor(int(sys.argv[2]), sys.argv[3])))
if __name__ == "__main__" and sys.argv[1:2] == ["--tol-0"]:
    print(json.dumps(tol_0_child(sys.argv[2], int(sys.argv[3]), sys.argv[4:])))


# ---- solutions beyond the double range --------------------------------------------------------

def beyond_range_plate(force, size=1.0, consts=(1e-4, 1e-3, 0.0)):
    """The 16 × 16 square at power 2 (of side `size`), u = 0 on its boundary, constants (1e-4,
    1e-3, 0) and a constant force: each cell's own solution with its boundary held lies far inside
    the range, which assembly checks; the solution of the whole plate, near 2e310 for a force of
    1e306, does not."""
    pts, edges, cells, vers, bedges = grid(16, 2)
    pts = [(x * size, y * size) for x, y in pts]
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts(list(consts))
    f = Arena()
    f.new_var(), f.new_var()
    nx.set_force(0, set(), f, [f.new_cst(force)])
    m = Arena()
    m.new_var(), m.new_var()
    nx.set_moment(0, set(), m, [m.new_cst(0.0), m.new_cst(0.0)])
    nx.assemble()
    return nx


@pytest.mark.parametrize("solver", ["cg", "cr", "pcg"])
@pytest.mark.parametrize("force,beyond", [(1e306, True), (1e304, False)])
def test_a_solution_beyond_the_double_range_leaves_x_finite(solver, force, beyond):
    # The call ends with the last iterate it found inside the range and says so, with tol 0 too;
    # x then holds no inf or NaN (unchecked, x held inf after the call).
    nx = beyond_range_plate(force)
    caught = solve_caught(nx, 0.0, solver)
    if not beyond:
        assert not any("beyond the double range" in m for m in caught), caught
        return
    (message,) = caught
    assert "; the solution lies beyond the double range: x is the last iterate the call found inside it" in message
    nx.set_vals()
    lines, _ = nx.plot_disp(1)
    assert all(math.isfinite(v) for line in lines for v in line), "x holds inf or NaN"


@pytest.mark.parametrize("solver", ["cg", "cr", "pcg"])
def test_a_residual_beyond_the_largest_double_is_written_out(solver):
    # The plate above at 16 times its side, with a force of 1e308 and constants 4e4 times: |b| is
    # 8.8e308, and the iterate inside the range the call goes back to has a residual beyond the
    # largest double too. The warning writes both out in full and says so, never "inf".
    nx = beyond_range_plate(1e308, 16.0, (4.0, 40.0, 0.0))
    (message,) = solve_caught(nx, 0.0, solver)
    found = solve_loop.WARNING.match(message)
    assert found, message
    for norm in found["r"], found["b"]:
        assert Fraction(norm) > Fraction(sys.float_info.max), message
        assert norm + " (beyond the largest double)" in message, message


# ---- the loop that ends ---------------------------------------------------------------------
# examples/solve_loop.py holds solve_until, the loop the README gives for solving to a relative
# accuracy: it repeats solve until a call meets tol = rel |b|, leaves x unchanged, finds the
# solution beyond the range, or the residual stops falling, with a bound on the calls.
# docs/solving.md quotes it in full.

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import solve_loop  # noqa: E402
from solve_loop import solve_until  # noqa: E402


def test_the_docs_quote_the_loop():
    # The code after the file's docstring, as an indented block of docs/solving.md.
    with open(solve_loop.__file__) as f:
        code = f.read()
    code = code[code.index("\nimport ") + 1:].rstrip("\n")
    with open(os.path.join(ROOT, "docs", "solving.md")) as f:
        page = f.read()
    assert "\n".join("    " + line if line else "" for line in code.splitlines()) + "\n\n" in page


UNCHANGED = "; x is unchanged: the call found no iterate better than its start"
BEYOND = "; the solution lies beyond the double range: x is the last iterate the call found inside it"


class ScriptedModel:
    """Stands for a model: each call of solve records its tol and warns as the next entry of the
    script says, (residual, |b|, ending) in the warning's words (a norm given as text as it
    stands), or stays silent for None."""

    def __init__(self, script):
        self.script, self.tols = list(script), []

    def solve(self, tol, solver):
        self.tols.append(tol)
        entry = self.script.pop(0)
        if entry is not None:
            r, b = (v if isinstance(v, str) else f"{v:g}" for v in entry[:2])
            warnings.warn(f'solver "{solver}" stopped after 100 iterations with residual norm {r}, not below '
                          f"the tolerance {tol:g} (the right-hand side has norm {b}){entry[2]}", RuntimeWarning)


def warned(*residuals, b=2.0, ending=""):
    return [(r, b, ending) for r in residuals]


@pytest.mark.parametrize("script,rel,max_calls,end,calls,residual", [
    ([None], 1e-8, 40, "converged", 1, None),                          # an exactly zero residual
    (warned(1e-3) + [None], 1e-8, 40, "converged", 2, None),          # the second call meets 2e-8
    (warned(1e-9), 1e-8, 40, "converged", 1, 1e-9),                    # the first call's lies below 2e-8
    (warned(1.0) * 31, 1e-8, 40, "stalled", 31, 1.0),                  # no fall in 30 calls
    (warned(1.0) * 31, 1e-8, 31, "call bound", 31, 1.0),               # at the last call the bound says it
    # a NaN residual is no new low, and leaves the lows before and after it as they are
    (warned(1.0, "nan", *[0.5 ** k for k in range(1, 59)]), 1e-30, 60, "call bound", 60, 3.46945e-18),
    (warned("nan", *[0.5 ** k for k in range(1, 45)]), 1e-30, 45, "call bound", 45, 5.68434e-14),  # at the first too
    (warned(*[1.0] * 5, *[0.5] * 31), 1e-8, 40, "stalled", 36, 0.5),   # none in the 30 after the 6th
    (warned(*[1.0] * 5, *[0.5] * 6) + [None], 1e-8, 1000, "converged", 12, None),
    # No new low in the 30 calls after the first stalls at the 31st; one at the 30th goes on.
    (warned(1.0, *[2.0] * 30), 1e-8, 40, "stalled", 31, 2.0),
    (warned(1.0, *[2.0] * 29, 0.5, *[2.0] * 29) + [None], 1e-8, 100, "converged", 61, None),
    # The lowest residual fell 1e7-fold, the 30 calls after it not below 1: progress is judged by
    # the lowest residual, not by the last one against that of 30 calls before.
    (warned(1.0, 1e-7, *[1.0] * 29) + [None], 1e-8, 40, "converged", 32, None),
    # Slow and steady, a thousandth of |b| a call, far from tol: it runs to the bound.
    (warned(*(1.0 - k / 1000 for k in range(100))), 1e-8, 100, "call bound", 100, 0.901),
    (warned(1.0, ending=UNCHANGED) + warned(0.5, ending=UNCHANGED), 1e-8, 40, "unchanged", 2, 0.5),  # not the first
    (warned(1.0) + warned(0.5, ending=BEYOND), 1e-8, 40, "beyond range", 2, 0.5),
    (warned(1e300, ending=BEYOND), 1e-8, 40, "beyond range", 1, 1e300),
])
def test_the_loop_ends_as_its_rules_say(script, rel, max_calls, end, calls, residual):
    model = ScriptedModel(script)
    out = solve_until(model, rel, max_calls=max_calls)
    assert out == (end, calls, residual, 5e-324 if script[0] is None else rel * 2.0), out
    assert model.tols[0] == 5e-324 and all(t == rel * 2.0 for t in model.tols[1:]), model.tols


# The residuals the loop's calls report on two plates at one worker, pcg, rel 1e-12: the unit square
# in 4 × 4 squares at power 8, u = sin πx sin πy, φ = ∇u, constants (1, 2, 1) (|b| = 0.60214),
# whose 87th call meets tol; and the square in 2 × 2 squares at power 10, (1, 2, 1), a force of 1
# (|b| = 0.0819883), whose lowest residual stays at 8.29566e-08 from the 32nd call to the 62nd
# (gradient_plate(8, (1, 2, 1)) and held_plate(2, 10, (1, 2, 1)) of bench/bench_calls.py).
POWER_8_RUN = """
    4.8118e-06 6.11571e-07 6.00821e-07 2.2977e-07 2.0072e-07 9.47753e-08 1.20241e-07 6.06589e-08
    7.98127e-08 4.45597e-08 4.24535e-08 3.60887e-08 4.18201e-08 1.70195e-08 3.72632e-08 8.9164e-09
    1.52959e-08 1.15443e-08 9.07874e-09 9.76216e-09 6.60646e-09 4.48294e-09 4.75598e-09 3.63023e-09
    4.99495e-09 3.45047e-09 3.42331e-09 2.37415e-09 2.71588e-09 2.91876e-09 1.67713e-09 1.06028e-09
    3.10836e-09 1.28251e-09 1.09448e-09 1.34679e-09 7.01275e-10 6.68548e-10 5.5794e-10 4.39541e-10
    3.68487e-10 5.94103e-10 3.64083e-10 1.61354e-10 1.59346e-10 1.7638e-10 2.57983e-10 1.70567e-10
    9.06798e-11 1.08223e-10 7.90788e-11 1.26437e-10 5.7524e-11 5.68401e-11 1.25825e-10 4.79751e-11
    3.40251e-11 3.0123e-11 4.80073e-11 2.14239e-11 1.62308e-11 2.33842e-11 1.83609e-11 2.37162e-11
    1.50416e-11 2.31144e-11 1.61401e-11 9.73964e-12 1.2202e-11 8.08503e-12 6.61472e-12 4.77669e-12
    9.70984e-12 4.05275e-12 3.92605e-12 6.63252e-12 1.9492e-12 3.72645e-12 2.7483e-12 2.38294e-12
    1.64144e-12 2.05546e-12 2.4358e-12 1.81384e-12 1.43778e-12 9.27305e-13""".split()
POWER_10_RUN = """
    1.16537e-06 5.0617e-06 2.86574e-06 1.3134e-06 3.13712e-06 3.20189e-07 1.34947e-06 5.09803e-07
    1.72466e-06 2.99212e-07 6.99101e-07 4.5863e-07 1.76212e-06 3.82466e-07 7.76493e-07 2.71023e-07
    3.23023e-07 5.02723e-07 2.56564e-07 3.15887e-07 2.39584e-07 3.13266e-07 2.32411e-07 3.04683e-07
    5.15494e-07 2.37435e-07 2.76704e-07 3.61951e-07 3.52929e-07 1.15604e-07 3.80822e-07 8.29566e-08
    3.22349e-07 2.80866e-07 2.90533e-07 8.26838e-07 1.82421e-07 3.08486e-07 1.61307e-07 1.39245e-07
    2.84922e-07 2.13411e-07 1.48474e-07 1.73125e-07 7.39554e-07 3.12952e-07 1.81859e-07 4.34794e-07
    1.75849e-07 5.25024e-07 1.74475e-07 5.74608e-07 1.2093e-07 1.72095e-07 1.67227e-07 1.56448e-07
    1.90818e-07 7.8269e-07 1.77773e-07 1.15221e-06 1.95602e-07 1.54815e-07""".split()


@pytest.mark.parametrize("script,max_calls,out", [
    # At the pace of calls 16 to 26 the residual would not reach tol within 100 calls: a loop that
    # forecasts from it gives up at the 26th, 5.7e-9 |b| above tol; the 87th meets it.
    (warned(*POWER_8_RUN, b="0.60214") + [None], 100, ("converged", 87, None, 6.0214e-13)),
    (warned(*POWER_8_RUN, b="0.60214"), 86, ("call bound", 86, 9.27305e-13, 6.0214e-13)),
    (warned(*POWER_10_RUN, b="0.0819883"), 300, ("stalled", 62, 1.54815e-07, 8.19883e-14)),
])
def test_the_loop_goes_on_while_the_lowest_residual_falls(script, max_calls, out):
    assert solve_until(ScriptedModel(script), 1e-12, max_calls=max_calls) == out


def test_the_loop_keeps_a_tol_that_warns():
    # rel |b| below the doubles would be tol 0, which never warns: the loop would read the
    # silence as converged.
    model = ScriptedModel(warned(1e-300, b=1e-300) + [None])
    assert solve_until(model, 1e-30).end == "converged"
    assert model.tols == [5e-324, 5e-324]
    with pytest.raises(ValueError):
        solve_until(model, 0.0)


@pytest.mark.parametrize("b", ["nan", "inf"])
def test_the_loop_forms_no_tol_from_a_b_that_is_no_number(b):
    # No system of finite values has such a |b| (solve refuses one that is not finite); reading
    # it as a number raised ValueError. The tol of the first call stays, and the loop goes on.
    model = ScriptedModel(warned(1.0, 0.5, b=b) + [None])
    assert solve_until(model, 1e-8) == ("converged", 3, None, 5e-324)
    assert model.tols == [5e-324] * 3


@pytest.mark.parametrize("rel", [0.0, -1e-8, math.inf, math.nan])
def test_the_loop_refuses_a_rel_that_is_not_positive_and_finite(rel):
    # rel = inf made tol inf, which any residual meets: "converged" after one call.
    model = ScriptedModel(warned(1.0) * 2)
    with pytest.raises(ValueError):
        solve_until(model, rel)
    assert model.tols == []


BEYOND_DOUBLE = " (beyond the largest double)"


@pytest.mark.parametrize("script,rel,tol", [
    # |b| beyond the largest double: rel |b| exactly, here a double
    (warned(1e303, b="3.9e+308" + BEYOND_DOUBLE) + [None], 1e-8, 3.9e300),
    # and beyond it too: tol the largest double, which only a residual below rel |b| meets
    (warned(2e308, b="3.9e+308" + BEYOND_DOUBLE) + [None], 1.0, sys.float_info.max),
    # a residual beyond the largest double is read as inf, above any tol
    (warned("2e+309" + BEYOND_DOUBLE, b="3.9e+309" + BEYOND_DOUBLE) + [None], 1e-8, 3.9e301),
])
def test_the_loop_takes_rel_b_exactly_where_b_lies_beyond_the_doubles(script, rel, tol):
    # Read as a float, |b| was inf, tol rel * inf = inf, and the first call's residual counted
    # as below it: "converged" after one call that met nothing.
    model = ScriptedModel(script)
    assert solve_until(model, rel) == ("converged", 2, None, tol)
    assert model.tols == [5e-324, tol]


def held_plate(k, p, consts, height=1.0, ends_only=False):
    """The rectangle 1 × height in k × k squares cut from (i, j) to (i + 1, j + 1), u held at 0
    on its boundary (on its two ends x = 0 and x = 1 only with ends_only), a force of 1 and no
    moment: the plates of bench/bench_calls.py."""
    (pts, edges, cells), vers, bedges, _ = plate(k, p, warp=0.0)
    pts = [(x, y * height) for x, y in pts]
    if ends_only:
        bedges = {(a, b) for a, b in bedges if pts[a][0] == pts[b][0]}
        vers = {v for e in bedges for v in e}
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts(list(consts))
    f = Arena()
    f.new_var(), f.new_var()
    nx.set_force(0, set(), f, [f.new_cst(1.0)])
    nx.assemble()
    return nx


def power_plate(p):
    """The plate of gradient_plate in 4 × 4 squares at power p, u held at 0 without values (the
    plates of bench/bench_calls.py, part powers)."""
    (pts, edges, cells), vers, bedges, _ = plate(4, p, warp=0.0)
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1.0, 2.0, 1.0])
    f = Arena()
    f.new_var(), f.new_var()
    nx.set_force(0, set(), f, [f.new_cst(0.0)])
    nx.set_moment(0, set(), *trig(("Cx", PI), ("Cy", PI)))
    nx.assemble()
    return nx


@pytest.mark.parametrize("name,make,solver,max_calls,ends", [
    # Each call of pcg runs its n = 929 iterations and ends forty times tol or more, x never
    # unchanged: repeating while it warns and x changes never ended here. Its lowest residual
    # still falls now and then by a few percent, so the loop ends stalled (after 75 calls at one
    # worker, 36 to 92 at eight, as the sums group) or at its bound.
    pytest.param("c1 - c0 = 1 against 1e4", lambda: held_plate(8, 3, (1e4, 1e4 + 1, 1.0)), "pcg", 100,
                 {"stalled", "unchanged", "call bound"}, marks=pytest.mark.plain_run(SOLVES_TO_THE_FLOOR)),
    # The strip 1 × 0.001 (1,407 rows): its residual stays far above tol whatever the solver (pcg
    # stalls after 88 calls at one worker).
    pytest.param("thin strip", lambda: held_plate(8, 4, (1.0, 2.0, 1.0), 1e-3, True), "pcg", 100,
                 {"stalled", "unchanged", "call bound"}, marks=pytest.mark.plain_run(SOLVES_TO_THE_FLOOR)),
    ("thin strip, 3 calls", lambda: held_plate(8, 4, (1.0, 2.0, 1.0), 1e-3, True), "cr", 3, {"call bound"}),
    ("ordinary plate", lambda: held_plate(6, 3, (1.0, 10.0, 1.0)), "pcg", 100, {"converged"}),
    # Its residual falls slowly, by jumps (POWER_8_RUN): the 87th call meets tol at one worker (the
    # 89th at four).
    pytest.param("power 8", lambda: power_plate(8), "pcg", 100, {"converged"},
                 marks=pytest.mark.plain_run(SOLVES_TO_THE_FLOOR)),
    ("solution beyond the range", lambda: beyond_range_plate(1e306), "cg", 100, {"beyond range"}),
])
def test_the_loop_ends_on_every_plate_and_says_how(name, make, solver, max_calls, ends):
    nx = make()
    out = solve_until(nx, 1e-12, solver, max_calls=max_calls)
    assert out.end in ends and out.calls <= max_calls, out
    again = solve_caught(nx, out.tol, solver)  # what the loop left, by one more call
    if out.end == "converged":
        assert again == [], again
    else:
        assert out.residual >= out.tol and len(again) == 1, (out, again)
