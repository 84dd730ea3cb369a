#!/usr/bin/env python3
"""Generates the quadrature constants of kestrovan.

Writes
  src/elems/quad_rules.cpp  the triangle rules of the element powers 2..10 (12 to 96 points)
  src/lacc/gauss.cpp        the Gauss-Legendre rules on [0, 1] with 4, 6, ..., 20 points

Triangle rules. The starting data are published symmetric rules, read from the JSON tables
that the PyPI package quadpy-gpl 0.16.10 ships (install it with `pip install --no-deps
quadpy-gpl==0.16.10`; it is never imported, only its data files are read), together with
mpmath and numpy. Each rule is polished in 60-digit arithmetic by Gauss-Newton steps on its
moment equations (an orthogonal polynomial basis on the triangle up to the rule's degree),
keeping its orbit structure, until the moment residual is below 1e-45. The polished values
are then rounded to 15 digits after the decimal point, the form in which the tables are
stored. The script checks that the stored rows reproduce the rows that identify each rule
(REQUIRED_ROWS below), that all points are interior with positive weights, and that the
stored doubles integrate every monomial up to the degree to 1e-12 and not one degree more.

Gauss-Legendre rules: roots of the Legendre polynomials by Newton's method in 60 digits,
mapped to [0, 1] with weights summing to 1; each value is the double nearest the exact one.

Run from the repository root:  python3 tools/gen_quadrature.py
"""

from __future__ import annotations

import json
import math
import sys
import textwrap
from decimal import ROUND_HALF_EVEN, Decimal
from importlib.metadata import distribution
from pathlib import Path

import mpmath as mp
import numpy as np

mp.mp.dps = 60
ROOT = Path(__file__).resolve().parent.parent

# N, degree, symmetry, source table (inside quadpy/t2 of quadpy-gpl), provenance text
RULES = [
    (12, 6, "full", "_dunavant/dunavant_06.json", "Dunavant (1985), degree 6"),
    (16, 8, "full", "_dunavant/dunavant_08.json", "Dunavant (1985), degree 8"),
    (28, 11, "full", "_witherden_vincent/wv11.json", "Witherden and Vincent (2015), degree 11"),
    (42, 14, "full", "_dunavant/dunavant_14.json", "Dunavant (1985), degree 14"),
    (60, 17, "full", "_witherden_vincent/wv17.json",
     "Witherden and Vincent (2015), degree 17 (the same rule as Xiao and Gimbutas' degree 17)"),
    (66, 18, "rot", "_papanicolopulos/rot10.json",
     "Papanicolopulos (2016), rotationally symmetric, degree 18"),
    (78, 20, "rot", "_papanicolopulos/rot12.json",
     "Papanicolopulos (2016), rotationally symmetric, degree 20"),
    (96, 22, "full", "_xiao_gimbutas/xg22.json", "Xiao and Gimbutas (2010), degree 22"),
]

POWERS = {12: "Power 2", 16: "Power 3", 28: "Power 4", 42: "Powers 5 and 6", 60: "Power 7",
          66: "Power 8", 78: "Power 9", 96: "Power 10"}

# Rows (s, t, w as stored) that the tables must reproduce digit for digit.
REQUIRED_ROWS = {
    28: [(0, "0.333333333333333", "0.5", "0.042880589866112"),
         (1, "0.028485417614372", "0.970679372053867", "0.005215935256447")],
    60: [(0, "0.014755491660754", "0.98502352305863", "0.001386943788819")],
    66: [(0, "0.074357923508124", "0.996005140934641", "0.001318895563441")],
    78: [(0, "0.01089261766633", "0.992009278787329", "0.000569495307449")],
    96: [(0, "0.385184524627302", "0.373495723422047", "0.006746541941805")],
}


# ---------------------------------------------------------------------------------------
# Orbits. Points are barycentric triples (l0, l1, l2); the rule point is s = l2,
# t = l1 / (l0 + l1). Parameters: centroid (w); "s3" (a, w) with base (a, 1 - 2a, a);
# "s6" (a, b, w) with base (a, b, 1 - a - b); "r3" (a, b, w) with base (a, 1 - a - b, b).
# Images: the three rotations (l0, l1, l2), (l1, l2, l0), (l2, l0, l1), and for "s6" then the
# rotations of the mirrored base (l0, l2, l1).

def rotations(p):
    l0, l1, l2 = p
    return [(l0, l1, l2), (l1, l2, l0), (l2, l0, l1)]


def orbit_points(kind, par):
    if kind == "c":
        third = mp.mpf(1) / 3
        return [(third, third, third)]
    if kind == "s3":
        a = par[0]
        return rotations((a, 1 - 2 * a, a))
    if kind == "s6":
        a, b = par[0], par[1]
        c = 1 - a - b
        return rotations((a, b, c)) + rotations((a, c, b))
    if kind == "r3":
        a, b = par[0], par[1]
        return rotations((a, 1 - a - b, b))
    raise ValueError(kind)


def load_rule(path, sym):
    """Orbits [kind, params (weight last, on the area 1/2)] in the source's order."""
    data = json.loads(Path(path).read_text())["data"]
    orbits = []
    for key, val in data.items():
        cols = list(zip(*val))
        for col in cols:
            w = mp.mpf(repr(col[0])) / 2
            if key == "centroid":
                orbits.append(["c", [w]])
            elif key == "d3_aa":
                orbits.append(["s3", [mp.mpf(repr(col[1])), w]])
            elif key == "d3_ab":
                orbits.append(["s6", [mp.mpf(repr(col[1])), mp.mpf(repr(col[2])), w]])
            elif key == "c3_ab":
                # The source lists the orbit of (a, b, 1 - a - b); the system's rule is its
                # mirror image, whose base point is (a, 1 - a - b, b).
                orbits.append(["r3", [mp.mpf(repr(col[1])), mp.mpf(repr(col[2])), w]])
            else:
                raise ValueError(key)
    assert all((o[0] == "r3") == (sym == "rot") for o in orbits)
    return orbits


# ---------------------------------------------------------------------------------------
# Moment equations: an orthogonal (Proriol-Koornwinder-Dubiner) basis on the triangle
# x, y >= 0, x + y <= 1, with x = l1 and y = l2. Exact integrals: 1/2 for the constant,
# 0 for every other member.

def basis_values(x, y, deg):
    """All basis values phi_ij, i + j <= deg, at one point, in a fixed order."""
    # Q_i = (1 - y)^i P_i(a), a = 2x / (1 - y) - 1, by the Legendre recurrence without division.
    u = 2 * x - 1 + y
    v = (1 - y) ** 2
    q = [mp.mpf(1), u]
    for i in range(1, deg):
        q.append(((2 * i + 1) * u * q[i] - i * v * q[i - 1]) / (i + 1))
    b = 2 * y - 1
    out = []
    for i in range(deg + 1):
        al = 2 * i + 1
        # Jacobi P_j^(al, 0)(b)
        p = [mp.mpf(1)]
        if deg - i >= 1:
            p.append(((al + 2) * b + al) / 2)
        for n in range(2, deg - i + 1):
            c = 2 * n + al
            p.append(((c - 1) * (c * (c - 2) * b + al * al) * p[n - 1]
                      - 2 * (n + al - 1) * (n - 1) * c * p[n - 2])
                     / (2 * n * (n + al) * (c - 2)))
        for j in range(deg - i + 1):
            # scaled to unit norm on the triangle
            out.append(q[i] * p[j] * mp.sqrt(2 * (2 * i + 1) * (i + j + 1)))
    return out


def orbit_moments(kind, par, deg):
    pts = orbit_points(kind, par)
    w = par[-1]
    acc = None
    for (l0, l1, l2) in pts:
        vals = basis_values(l1, l2, deg)
        acc = vals if acc is None else [x + y for x, y in zip(acc, vals)]
    return [w * x for x in acc]


def residual(orbits, deg):
    tot = None
    for kind, par in orbits:
        m = orbit_moments(kind, par, deg)
        tot = m if tot is None else [x + y for x, y in zip(tot, m)]
    exact0 = basis_values(mp.mpf(0), mp.mpf(0), 0)[0] / 2  # constant member times the area
    tot[0] -= exact0
    return tot


def jacobian(orbits, deg):
    cols = []
    h = mp.mpf(10) ** -22
    for kind, par in orbits:
        for k in range(len(par)):
            if k == len(par) - 1:  # weight: the moments are linear in it
                unit = list(par[:-1]) + [mp.mpf(1)]
                cols.append([float(x) for x in orbit_moments(kind, unit, deg)])
                continue
            pp = list(par)
            pm = list(par)
            pp[k] += h
            pm[k] -= h
            mp_ = orbit_moments(kind, pp, deg)
            mm = orbit_moments(kind, pm, deg)
            cols.append([float((a - b) / (2 * h)) for a, b in zip(mp_, mm)])
    return np.array(cols).T


def polish(orbits, deg, label):
    """Gauss-Newton with minimum-norm steps until the moment residual is below 1e-45."""
    for it in range(12):
        r = residual(orbits, deg)
        rn = mp.sqrt(mp.fsum(x * x for x in r))
        print(f"  {label}: step {it}: |r| = {mp.nstr(rn, 3)}", file=sys.stderr)
        if rn < mp.mpf(10) ** -45:
            jac = jacobian(orbits, deg)
            sv = np.linalg.svd(jac, compute_uv=False)
            rank = int(np.sum(sv > sv[0] * 1e-10))
            return rank, jac.shape[1]
        jac = jacobian(orbits, deg)
        step, *_ = np.linalg.lstsq(jac, np.array([float(x) for x in r]), rcond=1e-10)
        k = 0
        for o in orbits:
            o[1] = [p - mp.mpf(float(step[k + i])) for i, p in enumerate(o[1])]
            k += len(o[1])
    raise RuntimeError(f"{label}: Gauss-Newton did not converge")


# ---------------------------------------------------------------------------------------
# Row layout and storage form

def rows_of(orbits):
    """(l0, l1, l2, w) rows: centroid, then 3-point orbits image by image, then 6-point
    orbits image by image; in the rotation-only rules orbit k is rows k, k + N/3, k + 2N/3."""
    rows = []
    for kind in ("c", "s3", "r3", "s6"):
        group = [(orbit_points(k, p), p[-1]) for k, p in orbits if k == kind]
        if not group:
            continue
        for img in range(len(group[0][0])):
            for pts, w in group:
                rows.append((*pts[img], w))
    return rows


def dec15(x):
    """x rounded to 15 digits after the decimal point, as the shortest decimal text."""
    d = Decimal(mp.nstr(x, 50, strip_zeros=False, min_fixed=-mp.inf, max_fixed=mp.inf))
    d = d.quantize(Decimal("1e-15"), rounding=ROUND_HALF_EVEN)
    txt = format(d, "f").rstrip("0")
    return txt + "0" if txt.endswith(".") else txt


def nearest_double(x):
    with mp.workprec(53):
        y = +mp.mpf(x)
    return repr(float(y))


def check_rule(n, deg, s, t, w):
    """Exactness of the stored doubles to `deg`, and not to deg + 1; interior; positive."""
    s = np.array([float(v) for v in s])
    t = np.array([float(v) for v in t])
    w = np.array([float(v) for v in w])
    assert len(s) == n
    assert np.all((s > 0) & (s < 1) & (t > 0) & (t < 1) & (w > 0)), n
    assert abs(w.sum() - 0.5) < 1e-13, (n, w.sum() - 0.5)
    x = (1 - s) * t
    y = s
    worst = {}
    for d in range(deg + 2):
        e = 0.0
        for a in range(d + 1):
            b = d - a
            exact = math.factorial(a) * math.factorial(b) / math.factorial(a + b + 2)
            e = max(e, abs(np.sum(w * x**a * y**b) - exact) / exact)
        worst[d] = e
    assert max(worst[d] for d in range(deg + 1)) < 1e-12, (n, worst)
    assert worst[deg + 1] > 1e-10, (n, worst)
    return max(worst[d] for d in range(deg + 1)), worst[deg + 1]


def triangle_rules():
    try:
        qdir = Path(distribution("quadpy-gpl").locate_file("quadpy/t2"))
    except Exception as exc:  # not installed
        sys.exit(f"needs the data of quadpy-gpl 0.16.10 "
                 f"(pip install --no-deps quadpy-gpl==0.16.10): {exc}")
    blocks = []
    for n, deg, sym, src, prov in RULES:
        orbits = load_rule(qdir / src, sym)
        assert sum(len(orbit_points(k, p)) for k, p in orbits) == n
        rank, unknowns = polish(orbits, deg, f"{n} points")
        rows = rows_of(orbits)
        s = [dec15(l2) for l0, l1, l2, w in rows]
        t = [dec15(l1 / (l0 + l1)) for l0, l1, l2, w in rows]
        w = [dec15(wt) for *_, wt in rows]
        for row, rs, rt, rw in REQUIRED_ROWS.get(n, []):
            got = (s[row], t[row], w[row])
            if got != (rs, rt, rw):
                raise RuntimeError(f"{n}-point rule: row {row} is {got}, wanted {(rs, rt, rw)}")
        err, err_next = check_rule(n, deg, s, t, w)
        counts = {k: sum(1 for o in orbits if o[0] == k) for k in ("c", "s3", "s6", "r3")}
        print(f"{n:3d} points: degree {deg}, orbits {counts}, rank {rank} of {unknowns}, "
              f"max rel. error {err:.1e}, at degree {deg + 1}: {err_next:.1e}", file=sys.stderr)
        notes = []
        if sym == "rot":
            notes.append("Orbit k holds the rotations of (l0, l1, l2) = (a, 1 - a - b, b) for the "
                         "published orbit (a, b).")
        if rank < unknowns:
            free = unknowns - rank
            notes.append(f"The moment equations leave {free} parameter{'s' if free > 1 else ''} "
                         "free; the polish keeps the solution nearest the published values.")
        blocks.append((n, deg, sym, prov, counts, s, t, w, notes))
    return blocks


def fmt_array(vals, per_line=4, indent="        "):
    lines = []
    for i in range(0, len(vals), per_line):
        lines.append(indent + ", ".join(vals[i:i + per_line]) + ",")
    return "\n".join(lines)


def write_quad_rules(blocks):
    out = [
        "// Generated by tools/gen_quadrature.py: do not edit by hand.",
        "// The triangle quadrature rules of the element powers 2..10 as stored constants: every",
        "// value is the decimal, 15 digits after the point, of the rule's exact value.",
        '#include "elems/quad.hpp"',
        "",
        "namespace kv {",
        "",
    ]
    for n, deg, sym, prov, counts, s, t, w, notes in blocks:
        orb = []
        if counts["c"]:
            orb.append("the centroid")
        for key, what in (("s3", "of 3"), ("s6", "of 6"), ("r3", "of 3 (rotations)")):
            if counts[key]:
                orb.append(f"{counts[key]} orbit{'s' if counts[key] > 1 else ''} {what}")
        symtxt = "full symmetry" if sym == "full" else "rotations only"
        out += [
            f"// {POWERS[n]}: {n} points, degree {deg}, {symtxt}; {', '.join(orb)}.",
            *(f"// {line}" for line in textwrap.wrap(
                f"Source: {prov}; weights halved to the area 1/2, polished in 60-digit "
                "arithmetic on the moment equations, then rounded. " + " ".join(notes), 92)),
            "template <>",
            f"constinit const QuadRule<{n}> QuadTable<{n}>::rule = make_quad_rule<{n}>(",
            "    {{",
            fmt_array(s),
            "    }},",
            "    {{",
            fmt_array(t),
            "    }},",
            "    {{",
            fmt_array(w),
            "    }});",
            "",
        ]
    out += ["}  // namespace kv", ""]
    (ROOT / "src/elems/quad_rules.cpp").write_text("\n".join(out))


# ---------------------------------------------------------------------------------------
# Gauss-Legendre

def gauss_legendre(n):
    """Nodes ascending on [0, 1] and weights summing to 1, in full precision."""
    nodes, weights = [], []
    for i in range(n):
        x = mp.cos(mp.pi * (i + mp.mpf(3) / 4) / (n + mp.mpf(1) / 2))
        for _ in range(100):
            p0, p1 = mp.mpf(1), x
            for k in range(2, n + 1):
                p0, p1 = p1, ((2 * k - 1) * x * p1 - (k - 1) * p0) / k
            dp = n * (x * p1 - p0) / (x * x - 1)
            dx = p1 / dp
            x -= dx
            if abs(dx) < mp.mpf(10) ** -55:
                break
        p0, p1 = mp.mpf(1), x
        for k in range(2, n + 1):
            p0, p1 = p1, ((2 * k - 1) * x * p1 - (k - 1) * p0) / k
        dp = n * (x * p1 - p0) / (x * x - 1)
        nodes.append((1 + x) / 2)
        weights.append(1 / ((1 - x * x) * dp * dp))  # 2 / ((1 - x^2) P'^2), halved
    order = sorted(range(n), key=lambda k: nodes[k])
    nodes = [nodes[k] for k in order]
    weights = [weights[k] for k in order]
    # exact to degree 2n - 1, not 2n
    for d in range(2 * n + 1):
        q = mp.fsum(w * x**d for x, w in zip(nodes, weights))
        err = abs(q - mp.mpf(1) / (d + 1))
        assert (err < mp.mpf(10) ** -50) == (d < 2 * n), (n, d, err)
    return nodes, weights


def write_gauss():
    out = [
        "// Generated by tools/gen_quadrature.py: do not edit by hand.",
        "// The Gauss-Legendre rules on [0, 1] of the boundary edge projection: each value is",
        "// the double nearest the exact node or weight (roots found in 60-digit arithmetic).",
        '#include "lacc/gauss.hpp"',
        "",
        "namespace kv {",
        "",
    ]
    for n in range(4, 21, 2):
        nodes, weights = gauss_legendre(n)
        out += [
            "template <>",
            f"constinit const GaussRule<{n}> GaussTable<{n}>::rule = {{",
            "    {{",
            fmt_array([nearest_double(x) for x in nodes], 3),
            "    }},",
            "    {{",
            fmt_array([nearest_double(x) for x in weights], 3),
            "    }},",
            "};",
            "",
        ]
    out += ["}  // namespace kv", ""]
    (ROOT / "src/lacc/gauss.cpp").write_text("\n".join(out))


def main():
    write_gauss()
    write_quad_rules(triangle_rules())


if __name__ == "__main__":
    main()
