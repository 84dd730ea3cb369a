"""A loop around Nexus.solve that always ends and says which way it ended.

One call of solve runs at most n iterations (n the rows of the condensed system) and warns when
it ends with its residual not below tol; the next call goes on from where it left x. The README's
section on solving shows its use and what to do at each of its ends; docs/solving.md quotes
solve_until below in full, and tests/python/test_solve.py runs it and checks that the quote is
this code.

Usage: from solve_loop import solve_until   (with this folder on the path)
       print(solve_until(model, 1e-10))       # after model.assemble()
"""
import math
import re
import sys
import warnings
from fractions import Fraction
from typing import Literal, NamedTuple, Optional

from kestrovan import Nexus

# The warning of a call that ends above tol: its residual norm r and the norm of b (a norm beyond
# the largest double is written out in full, followed by "(beyond the largest double)").
WARNING = re.compile(r'solver "\w+" stopped after \d+ iterations with residual norm (?P<r>[^\s,]+)[^,]*, '
                     r"not below the tolerance \S+ \(the right-hand side has norm (?P<b>[^\s)]+)")
FIRST_TOL = 5e-324  # the smallest double: only a residual of 0, or one below every double, meets it


class Outcome(NamedTuple):
    end: str                   # "converged", "unchanged", "beyond range", "below range", "stalled" or "call bound"
    calls: int                 # the calls of solve made
    residual: Optional[float]  # |b - Ax| of the x left; None where the last call met tol silently
    tol: float                 # rel * |b| (at most the largest double): the tol of every call after the first


def solve_until(model: Nexus, rel: float, solver: Literal["cg", "cr", "pcg"] = "pcg",
                max_calls: int = 100, window: int = 30) -> Outcome:
    """Solves to |b - Ax| < rel * |b|: calls model.solve, each call going on from the last,
    until one of these ends it:
    converged     a call met tol (it was silent), or the first call's residual lies below tol;
    unchanged     a call left x exactly as it was: the same call again would do the same work;
    beyond range  a call found the solution beyond the double range (x is the last iterate it
                  found inside);
    below range   the solution, or the iterates of a call from x = 0, lie below the double
                  range (every value of x rounds to 0);
    stalled       none of the last `window` calls found a residual below the lowest of the calls
                  before them;
    call bound    `max_calls` calls ran, the lowest residual still falling within the last `window`.
    The first call, with a tol that only a residual of 0 (or below every double) meets, reports |b|."""
    if not 0.0 < rel < math.inf:
        raise ValueError("rel must be positive and finite")
    tol = FIRST_TOL
    lows: list[float] = []  # lows[k]: the lowest residual of calls 1 to k + 1
    residual: Optional[float] = None
    for calls in range(1, max_calls + 1):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model.solve(tol, solver)
        found = [m for m in (WARNING.match(str(w.message)) for w in caught) if m]
        if not found:
            return Outcome("converged", calls, None, tol)
        text, residual = found[-1].string, float(found[-1]["r"])
        if calls == 1:  # rel * |b|; |b| is written out in full also beyond the largest double
            b = found[-1]["b"]
            if b not in ("inf", "nan"):  # which no system of finite values has: tol stays FIRST_TOL
                product = rel * float(b) if float(b) < math.inf else Fraction(rel) * Fraction(b)
                tol = max(float(min(product, sys.float_info.max)), FIRST_TOL)
            if residual < tol:
                return Outcome("converged", calls, residual, tol)
        elif text.endswith("x is unchanged: the call found no iterate better than its start"):
            return Outcome("unchanged", calls, residual, tol)
        if "the solution lies beyond the double range" in text:
            return Outcome("beyond range", calls, residual, tol)
        if "below the double range: every value of x rounds to 0" in text:
            return Outcome("below range", calls, residual, tol)
        lows.append(min(lows[-1] if lows else math.inf, residual))  # a NaN residual is no new low
        if window < calls < max_calls and not lows[-1] < lows[-1 - window]:
            return Outcome("stalled", calls, residual, tol)
    return Outcome("call bound", max_calls, residual, tol)
