"""Nexus.set_solver and Nexus.solve: argument handling, solver names, and solving on an
unassembled system."""
import pytest

from kestrovan import Nexus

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
