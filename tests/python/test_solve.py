"""Nexus.set_solver and Nexus.solve: argument handling, solver names, solving on an
unassembled system, and solves that go on past convergence: tol 0, tolerances below the
rounding floor, negative and NaN tolerances, and an interrupt during a long solve."""
import functools
import json
import os
import re
import subprocess
import sys
import warnings

import pytest

from kestrovan import Nexus
from test_verification import assembled_plate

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


@pytest.mark.parametrize("solver", ["cg", "pcg"])
def test_repeated_calls_go_on_converging_at_high_power(solver):
    # The warped 8 × 8 plate at power 10 needs more than n iterations at tol 1e-12; cg's residual
    # rises and falls on the way while its error keeps falling. Each call must go on from its
    # last iterate (7 and 10 calls); going back to the best-residual iterate, or stopping as if
    # at the floor, left every later call where the one before began.
    nx, _ = assembled_plate(8, 10)
    for calls in range(1, 31):
        if solve_caught(nx, 1e-12, solver) == []:
            break
    assert calls <= 15, calls


@pytest.mark.parametrize("tol,shown", [
    (1e-300, "1e-300"),    # below the floor: warns
    (-1e-300, "1e-300"),   # acts as |tol|, in the warning too
    (0.0, None), (-0.0, None), (float("nan"), None),  # never met, silent
])
def test_unmet_tolerance_warns_with_its_absolute_value(tol, shown):
    nx, _ = assembled_plate(4, 4, warp=0.0)
    caught = solve_caught(nx, tol, "cg")
    if shown is None:
        assert caught == []
    else:
        (message,) = caught
        assert re.fullmatch(r'solver "cg" stopped after \d+ iterations with residual norm \S+, not below the '
                            r"tolerance " + re.escape(shown), message), message


def interrupt_child():
    """A 64 × 64 power-4 plate solved by cg with tol 0, which runs for seconds; SIGALRM half a
    second into the solve raises KeyboardInterrupt from its handler. Prints whether the solve
    was interrupted and after how long, and the displacement error before the solve (x = 0) and
    after it."""
    import signal
    import time
    nx, u = assembled_plate(64, 4, warp=0.0)
    nx.set_vals()
    start_err = nx.disp_err(u, set())

    def handler(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, handler)
    t0 = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    try:
        nx.solve(0.0, "cg")
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    seconds = time.perf_counter() - t0
    nx.set_vals()
    print(json.dumps({"interrupted": interrupted, "seconds": seconds, "start_err": start_err,
                      "err": nx.disp_err(u, set())}))


def test_interrupt_ends_a_long_solve_with_its_best_iterate():
    # The solve polls for signals at each true residual (every 298 iterations here, a small
    # fraction of the solve), so the handler's exception ends it soon after the alarm: far from
    # converged (it would reach an error of 2e-11), with the best iterate of the solve in x,
    # finite and no worse than the start. Without the polls the exception would only come when
    # the whole solve had returned.
    import kestrovan
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(kestrovan.__file__), here, env.get("PYTHONPATH")]))
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--interrupt"], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["interrupted"] and 1e-6 < out["err"] <= out["start_err"], out


if __name__ == "__main__" and sys.argv[1:] == ["--interrupt"]:
    interrupt_child()
