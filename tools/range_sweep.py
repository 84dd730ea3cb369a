"""Sweeps cells near the edges of the double range through two builds of the module, side by side,
and tries every mend on each range refusal. Run by hand when the refusals of check_cell_system
(src/elems/cellcheck.cpp) change.

It builds about 4,900 cases (seeded): 3,600 single cells and small grids (smallest angle 15 to 60
degrees, isosceles, scalene, rotated, moved off the origin, and thin ones), longest edges 2^-400 to
2^400, powers 2 to 10, constants from 2^1000 to the largest double / 2 or from 2^-1020 to 2^-997
with c1/(c1 - c0) up to and beyond an interior block's limit and c2 zero, near the top or anywhere;
six cells whose messages once went wrong; 800 ordinary refused cells (interior blocks, thin,
degenerate and out-of-range maps at ordinary constants); and 500 ordinary models, assembled and
solved. The two builds take turns on each case in one run (one process each, at one worker), so
that their times meet the same load; assemble alone is timed. Then every mend is tried alone on
each cell refused for the range, whether a message names it or not, and the mends a message names
together are tried together; each cell near the edges refused for an interior block is tried at
the lower powers. A mend lets the cell pass when the refused cell, alone in a model with the mend
applied, assembles: the constants (the way toward the inside of the range) by every binade, then
every power of ten, up to the range's end (none beyond the largest double, going down none that is
not 0 below the normal range); c2 to 0, then down by every binade and power of ten; the cell scaled
about its first vertex (moved to the origin) by every binade and power of ten up to the largest
size its map allows; c1 - c0 times every binade with c1 raised or c0 lowered, c1 = 2 c0 and c0 =
c1 / 2; an equilateral cell of about its size (of its longest edge, 1/2 and 1/4 of it down to its
shortest, and of its shortest). Past 64 binades every fourth is tried, and the binades between two
tries one by one wherever the refusal changes its kind (not finite, underflows, an interior block,
...) between them; a mend a message names alone that this does not see pass is tried at every
binade. A window of passing strengths is narrow where fewer than 4 binades in a row pass (powers
of ten that pass where no binade does count as narrow too: a strength at an interior block's
rounding floor can pass by chance).

The report gives: cases refused by one build only, or for another kind of cause or another cell
(must be none); ordinary refused cells whose texts differ and ordinary models whose results differ
(must be none); the cells near the edges refused for an interior block that no lower power mends;
for each build, the range refusals that name a mend that fails at every strength tried, that name
none that works, that name no mend, that leave out a mend that passes alone (apart, those whose
only left-out mends pass in narrow windows), and that name mends together where one passes alone;
the range texts that differ; and the median and largest time of a range refusal of each build, on
the cells both refuse for the range.

Usage, from the repository root, with OLD and NEW directories that hold a build of the module (such
as build/dev; a build of the commit to compare against in build/ref, say) and DIR one for the
results (kept: mends already tried are not tried again):
  python3 tools/range_sweep.py all DIR OLD NEW [PAIRS]
e.g. python3 tools/range_sweep.py all build/sweep build/ref build/dev 3
Each run takes PAIRS pairs of processes, one of each pair working at a time, and the mends PAIRS
processes, all at one worker. The steps one by one: gen DIR; run DIR OLD NEW I N; mends DIR NEW I N
(NEW on PYTHONPATH); report DIR.
"""
import glob
import json
import math
import os
import random
import statistics
import subprocess
import sys
import time

TOP = sys.float_info.max
RANGE = (": its element system is not finite: ", ": its element system underflows: ")
ATOMS = {"smaller constants": "cs", "larger constants": "cl", "a smaller c2": "c2", "a larger cell there": "big",
         "a better-shaped cell there": "shape", "a better-shaped cell": "shape", "a larger c1 - c0": "gap"}
NO_MEND = "none of the mends tried lets the cell pass, alone or together!"


# ---------------------------------------------------------------------------------------------
# Cases

def rot(pts, a):
    c, s = math.cos(a), math.sin(a)
    return [(c * x - s * y, s * x + c * y) for x, y in pts]


def with_angles(a, b):
    """A triangle with angles a and b (radians) at its first two vertices and first edge 1."""
    r = math.sin(b) / math.sin(math.pi - a - b)
    return [(0.0, 0.0), (1.0, 0.0), (r * math.cos(a), r * math.sin(a))]


def scaled_to(pts, longest):
    k = longest / max(math.dist(pts[i], pts[j]) for i, j in ((0, 1), (0, 2), (1, 2)))
    return [(x * k, y * k) for x, y in pts]


def shape(rng, kind):
    if kind == "isosceles":
        a = math.radians(rng.uniform(15, 60))
        pts = [(0.0, 0.0), (1.0, 0.0), (math.cos(a), math.sin(a))]
    elif kind == "scalene":
        while True:
            a, b = math.radians(rng.uniform(15, 120)), math.radians(rng.uniform(15, 120))
            if math.pi - a - b >= math.radians(15):
                break
        pts = with_angles(a, b)
    else:  # thin
        pts = with_angles(math.radians(10 ** rng.uniform(-6, math.log10(15))), math.radians(rng.uniform(20, 120)))
    return rot(pts, rng.uniform(0, 2 * math.pi)) if rng.random() < 0.5 else pts


def small_grid(rng):
    """n × m parallelograms, each cut along a diagonal."""
    n, m = rng.choice([(2, 2), (3, 1), (1, 2), (2, 1)])
    ang = math.radians(rng.uniform(45, 90))
    ratio = rng.uniform(0.5, 2.0)
    u, v = (1.0, 0.0), (ratio * math.cos(ang), ratio * math.sin(ang))
    if rng.random() < 0.5:
        u, v = rot([u], 0.3)[0], rot([v], 0.3)[0]
    pts = [(i * u[0] + j * v[0], i * u[1] + j * v[1]) for j in range(m + 1) for i in range(n + 1)]
    vid = lambda i, j: i + (n + 1) * j
    tris = []
    for j in range(m):
        for i in range(n):
            a, b, c, d = vid(i, j), vid(i + 1, j), vid(i, j + 1), vid(i + 1, j + 1)
            tris += [sorted((a, b, c)), sorted((b, c, d))]
    return pts, tris


def constants(rng, regime, longest):
    if regime == "top":
        c0 = math.ldexp(1.0, 1000) * 2.0 ** rng.uniform(0, 22.99)
    elif regime == "bottom":
        c0 = 2.0 ** rng.uniform(-1020, -997)
    else:
        c0 = 2.0 ** rng.uniform(-300, 300)
    r = rng.choice(["2", "near", "any"])
    ratio = 2.0 if r == "2" else 10 ** rng.uniform(9, 15.5) if r == "near" else 10 ** rng.uniform(0.1, 15)
    c1 = c0 + c0 / (ratio - 1.0)
    if not math.isfinite(c1) or c1 <= c0:
        c1 = min(TOP, c0 * 1.5)
    k = rng.choice(["zero", "top", "any", "overL"])
    if k == "zero":
        c2 = 0.0
    elif k == "top":
        c2 = math.ldexp(1.0, 1000) * 2.0 ** rng.uniform(0, 23.99)
    elif k == "any":
        c2 = math.ldexp(rng.uniform(1, 2), rng.randint(-1074, 1022))
    else:  # c2/L^2 near the top of the range or beyond
        c2 = min(TOP, math.ldexp(1.0, min(1023, round(2 * math.log2(longest) + rng.uniform(990, 1100)))))
    return [c0, c1, c2 if math.isfinite(c2) else TOP]


def generate(d):
    rng = random.Random(7070)
    cases = []
    for n in range(3600):
        kind = rng.choices(["isosceles", "scalene", "thin", "grid"], [3, 3, 1.5, 2])[0]
        longest = 2.0 ** rng.uniform(-400, 400)
        if kind == "grid":
            pts, tris = small_grid(rng)
            pts = [(x * longest, y * longest) for x, y in pts]
        else:
            pts, tris = scaled_to(shape(rng, kind), longest), [[0, 1, 2]]
        if rng.random() < 0.3:
            off = (rng.uniform(-1, 1) * longest * 10, rng.uniform(-1, 1) * longest * 10)
            pts = [(x + off[0], y + off[1]) for x, y in pts]
        c = constants(rng, rng.choices(["top", "bottom", "any"], [4, 3, 2])[0], longest)
        cases.append({"id": f"r{n}", "set": "range", "kind": kind, "pts": pts, "tris": tris,
                      "p": rng.randint(2, 10), "c": c})
    eq = lambda h: [(0.0, 0.0), (h, 0.0), (0.5 * h, 0.5 * math.sqrt(3) * h)]
    # Cells whose messages once went wrong: a larger cell named where every one fails its interior
    # block; a larger cell and a smaller c2 named where only larger constants with c2 mend it; a
    # sliver told only its shape where smaller constants mend it too; smaller constants, a larger
    # c1 - c0 and a better shape left out of messages where each alone mends the cell.
    for name, pts, p, c in (("m1", eq(1e-20), 4, [1e-60, 2e-60, 1e270]),
                            ("m2", eq(1e-69), 5, [5e-306, 5.0000000001e-306, 1e296]),
                            ("m3", [(0.0, 0.0), (0.5, 0.0), (0.0, 2.11e-5)], 3,
                             [1.3337266699678e307, 1.5729580059578252e307, 6.245194511203494e293]),
                            ("m4", [(0.0, 0.0), (5.896451659694751e-14, 0.0),
                                    (3.2921579804371103e-14, 4.891813365916695e-14)],
                             2, [1.4510622020174684e282, 1.4510622020740692e282, 8.57112817073534e287]),
                            ("m5", [(-8.719717357458059e-102, -2.0539217163914824e-101),
                                    (-1.7031064952987016e-102, -2.0539217163914824e-101),
                                    (-6.316091265219579e-102, -1.625744830298417e-101)],
                             6, [8.775791235032436e-307, 8.775791337981274e-307, 0.0]),
                            ("m6", [(0.0, 0.0), (7.321638006849316e92, 0.0),
                                    (6.528015857789347e92, 3.3153268411713556e92)],
                             9, [1.0015331358447395e-304, 1.0015334305350112e-304, 0.0])):
        cases.append({"id": name, "set": "range", "kind": "recorded", "pts": pts, "tris": [[0, 1, 2]], "p": p, "c": c})
    for n in range(800):
        p = rng.randint(2, 10)
        kind = rng.choice(["c2", "gap", "distorted", "thin", "map", "degenerate", "mixed"])
        base = shape(rng, rng.choice(["isosceles", "scalene"]))
        c, pts = [1.0, 2.0, 0.0], base
        if kind == "c2":
            pts = scaled_to(base, 10 ** rng.uniform(-12, -3))
            c = [1.0, 1.0 + 10 ** rng.uniform(-3, 2), 10 ** rng.uniform(-2, 3)]
        elif kind == "gap":
            ratio = 10 ** rng.uniform(10, 17)
            c0 = 10 ** rng.uniform(-5, 5)
            c = [c0, c0 + c0 / ratio, rng.choice([0.0, 1.0, c0])]
            if c[1] <= c[0]:
                c[1] = math.nextafter(c[0], math.inf)
        elif kind == "distorted":
            pts = with_angles(math.radians(10 ** rng.uniform(-9, -4)), math.radians(rng.uniform(30, 120)))
            c = [1.0, rng.choice([2.0, 10.0]), rng.choice([0.0, 1.0])]
        elif kind == "thin":
            pts = [(0.0, 0.0), (1.0, 0.0), (rng.uniform(0, 1), 10 ** rng.uniform(-170, -150))]
            c = [1.0, 2.0, rng.choice([0.0, 1.0])]
        elif kind == "map":
            pts = scaled_to(base, 10 ** rng.choice([rng.uniform(-250, -160), rng.uniform(160, 250)]))
        elif kind == "degenerate":
            t = rng.uniform(0.1, 0.9)
            pts = [(0.0, 0.0), (1.0, 0.0), (t, 0.0)] if rng.random() < 0.5 else [(0.0, 0.0), (1e200, 0.0), (0.0, 1e-200)]
        else:
            pts = scaled_to(with_angles(math.radians(10 ** rng.uniform(-6, -3)), math.radians(60)),
                            10 ** rng.uniform(-9, -4))
            c = [1.0, 1.0 + 10 ** rng.uniform(-8, 0), 10 ** rng.uniform(-3, 3)]
        cases.append({"id": f"o{n}", "set": "ordinary", "kind": kind, "pts": pts, "tris": [[0, 1, 2]], "p": p, "c": c})
    for n in range(500):
        case = {"id": f"b{n}", "set": "bits", "n": rng.randint(2, 5), "p": rng.randint(2, 8),
                "c": [10 ** rng.uniform(-3, 3), 0.0, 10 ** rng.uniform(-3, 3) if rng.random() < 0.7 else 0.0],
                "scale": 2.0 ** rng.randint(-30, 30), "f": rng.uniform(-5, 5)}
        case["c"][1] = case["c"][0] * rng.uniform(1.1, 100)
        cases.append(case)
    os.makedirs(d, exist_ok=True)
    json.dump(cases, open(os.path.join(d, "cases.json"), "w"))


# ---------------------------------------------------------------------------------------------
# Models (these need the module: run with the build on PYTHONPATH)

def quiet():
    """The fatal errors' copies on standard error go to a null file; Python's own errors still show."""
    sys.stderr = os.fdopen(os.dup(2), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)


def text_of(pts, tris, p, c, timed=False):
    """"PASS", or the refusal of assemble on the cells `tris` at power p under constants c; with
    `timed`, also the seconds assemble took."""
    from kestrovan import Nexus
    edges, cells = {}, []
    for t in tris:
        a, b, d = sorted(t)
        cells.append(((a, b, d), (p, p)))
        for e in ((a, b), (a, d), (b, d)):
            edges[e] = (p, set())
    try:
        nx = Nexus([tuple(q) for q in pts], edges, cells)
        nx.set_dofs()
        nx.set_solver()
        nx.set_consts(list(c))
    except BaseException as e:  # the fatal error derives from BaseException
        if isinstance(e, KeyboardInterrupt):
            raise
        return (f"{type(e).__name__}: {e}", 0.0) if timed else f"{type(e).__name__}: {e}"
    start = time.perf_counter()
    try:
        nx.assemble()
        text = "PASS"
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt):
            raise
        text = f"{type(e).__name__}: {e}"
    return (text, time.perf_counter() - start) if timed else text


def bits_of(case):
    """An ordinary plate with u held on its boundary and a force, solved: its energy, as exact text."""
    import warnings
    from kestrovan import Arena, Nexus
    n, p, s = case["n"], case["p"], case["scale"]
    pts = [(i / n * s, j / n * s) for j in range(n + 1) for i in range(n + 1)]
    vid = lambda i, j: i + (n + 1) * j
    cells, edges = [], {}
    for j in range(n):
        for i in range(n):
            a, b, c, d = vid(i, j), vid(i + 1, j), vid(i, j + 1), vid(i + 1, j + 1)
            for tri in (tuple(sorted((a, b, c))), tuple(sorted((b, c, d)))):
                cells.append((tri, (p, p)))
                for e in ((tri[0], tri[1]), (tri[0], tri[2]), (tri[1], tri[2])):
                    edges[e] = (p, set())
    ij = lambda v: (v % (n + 1), v // (n + 1))
    side = lambda u, v: any(ij(u)[k] == ij(v)[k] and ij(u)[k] in (0, n) for k in (0, 1))
    bed = {e for e in edges if side(*e)}
    vers = {v for e in bed for v in e}
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bed)
    nx.set_dofs()
    nx.set_solver()
    g = Arena()
    x, y = g.new_var(), g.new_var()
    nx.embed_bcond(sorted(vers), sorted(bed), g, [g.add(g.mul(x, x), y)])
    nx.set_consts(case["c"])
    f = Arena()
    f.new_var()
    f.new_var()
    nx.set_force(0, set(), f, [f.new_cst(case["f"])])
    nx.assemble()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        nx.solve(1e-10, "pcg")
    nx.set_vals()
    return repr(nx.energy())


def serve(d):
    """Answers the case ids on standard input with their texts and times, one JSON line each."""
    quiet()
    cases = {c["id"]: c for c in json.load(open(os.path.join(d, "cases.json")))}
    for line in sys.stdin:
        case = cases[line.strip()]
        if case["set"] == "bits":
            try:
                out = [bits_of(case), 0.0]
            except BaseException as e:
                out = [f"{type(e).__name__}: {e}", 0.0]
        else:
            out = list(text_of(case["pts"], case["tris"], case["p"], case["c"], timed=True))
        print(json.dumps(out), flush=True)


def run(d, old_build, new_build, i, n):
    """Cases i, i + n, ... through both builds, which take turns on each case (first one, then
    the other, alternately), so that both times of a case meet the same load."""
    def child(build):
        env = dict(os.environ, PYTHONPATH=os.path.abspath(build), KESTROVAN_NUM_THREADS="1")
        return subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", d], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    kids = {"old": child(old_build), "new": child(new_build)}
    out = {"old": {}, "new": {}}
    for k, case in enumerate(json.load(open(os.path.join(d, "cases.json")))):
        if k % n != i:
            continue
        for name in ("old", "new") if k % 2 else ("new", "old"):
            kids[name].stdin.write(case["id"] + "\n")
            kids[name].stdin.flush()
            out[name][case["id"]] = json.loads(kids[name].stdout.readline())
    for kid in kids.values():
        kid.stdin.close()
        kid.wait()
    for name, texts in out.items():
        json.dump(texts, open(os.path.join(d, f"{name}.{i}.json"), "w"))


def load(d, name):
    """{case id: [text, seconds]} of build `name` ("old" or "new")."""
    out = {}
    for f in glob.glob(os.path.join(d, f"{name}.[0-9]*.json")):
        out.update(json.load(open(f)))
    return out


# ---------------------------------------------------------------------------------------------
# Mends

def is_range(text):
    return any(r in text for r in RANGE)


def kind(text):
    if text == "PASS":
        return "pass"
    for key, k in ((RANGE[0], "not finite"), (RANGE[1], "underflows"), ("interior block", "block")):
        if key in text:
            return k
    return "other"


def alternatives(text):
    """The mends a range refusal names: alternatives, each a tuple of mends applied together (a
    mend of "x or y" inside a set of mends named together counts once with each)."""
    if text.endswith(NO_MEND):
        return []
    h = text[text.rindex("; ") + 2:].replace(" (the solution scales as the loads over the constants)", "")
    for end in (" helps!", " help!"):
        if h.endswith(end):
            h = h[: -len(end)]
    h = h.rstrip(",")
    group = lambda s: [ATOMS[a] for a in s.split(" or ")]
    if ", together with " in h or ", with " in h:
        first, rest = h.split(", together with ") if ", together with " in h else h.split(", with ")
        groups = [group(first)] + [group(g) for part in rest.split(", ") for g in part.split(" and ")]
        alts = [[]]
        for g in groups:
            alts = [a + [x] for a in alts for x in g]
        return [tuple(a) for a in alts]
    return [(ATOMS[x],) for part in h.split(", or ") for x in part.split(", ") if x]


def valid(pts, c):
    return (all(math.isfinite(v) for v in c) and c[0] > 0 and c[1] > c[0] and c[2] >= 0
            and all(math.isfinite(v) for q in pts for v in q))


def tried_text(pts, p, c):
    """The text of the cell alone under c, None where the constants or vertices are no valid input."""
    return text_of(pts, [[0, 1, 2]], p, c) if valid(pts, c) else None


def passes(pts, p, c):
    return tried_text(pts, p, c) == "PASS"


_MAP = {}


def map_out(pts, p):
    key = tuple(v for q in pts for v in q)
    if key not in _MAP:
        t = text_of(pts, [[0, 1, 2]], p, [1.0, 2.0, 0.0])
        _MAP[key] = "twice its area" in t or "degenerate" in t or not all(math.isfinite(v) for v in key)
    return _MAP[key]


def times(x, base, j):
    """x times base^j (base 2 or 10), inf where that overflows."""
    try:
        return math.ldexp(x, j) if base == 2 else x * 10.0 ** j
    except OverflowError:
        return math.inf


def scaled(c, base, j):
    """The constants times base^j, or inf where that is no scale of them: where one passes the
    largest double, or, going down, one that is not 0 passes below the normal range."""
    out = [times(x, base, j) for x in c]
    ok = all(math.isfinite(y) and (x == 0.0 or j > 0 or y >= sys.float_info.min) for x, y in zip(c, out))
    return out if ok else [math.inf] * 3


def grown(pts, f):
    """The cell scaled by f about its first vertex, moved to the origin (exactly, for a power of
    two: only its size changes)."""
    x0, y0 = pts[0]
    return [((x - x0) * f, (y - y0) * f) for x, y in pts]


def about_its_size(pts):
    """The edges of the equilateral cells tried in place of a cell: its longest edge times 1, 1/2
    and 1/4 down to its shortest, and its shortest."""
    d = [math.dist(pts[i], pts[j]) for i, j in ((0, 1), (0, 2), (1, 2))]
    return [f for f in (1.0, 0.5, 0.25) if max(d) * f >= min(d)] + ["short"]


def equilateral(pts, f):
    d = [math.dist(pts[i], pts[j]) for i, j in ((0, 1), (0, 2), (1, 2))]
    e = min(d) if f == "short" else max(d) * f
    x0, y0 = pts[0]
    return [(x0, y0), (x0 + e, y0), (x0 + 0.5 * e, y0 + 0.5 * math.sqrt(3) * e)]


def first_pass(at, top, fine=False):
    """The first j in 1..top at which the text at(j) is "PASS" (None where none is), and how many
    binades in a row pass from it (up to 4): every j up to 64 (or, `fine`, to `top`), then every
    fourth, with the ones between two tries tried one by one where the kind of refusal changes
    between them; a text of None ends the scan."""
    cache = {}

    def get(j):
        if j not in cache:
            cache[j] = at(j)
        return cache[j]

    def width(j):
        w = 1
        while w < 4 and j + w <= top and get(j + w) == "PASS":
            w += 1
        return w
    prev, prev_kind, j = 0, None, 1
    while j <= top:
        t = get(j)
        if t is None:
            break
        k = kind(t)
        if prev_kind is not None and k != prev_kind:
            for jj in range(prev + 1, j):
                if get(jj) == "PASS":
                    return jj, width(jj)
        if k == "pass":
            return j, width(j)
        prev, prev_kind = j, k
        j += 1 if j < 64 or fine else 4
    return None, 0


def alone(pts, p, c, atom, fine=False):
    """Where `atom` alone lets the cell pass: (the strength, as text, or None; whether the window
    of passing binades there is narrow); `fine`: every binade tried."""
    scans = []  # (label, at, top, base); a binade scan's window counts, a decade's is narrow
    if atom in ("cs", "cl"):
        sign = 1 if atom == "cl" else -1
        for base, top in ((2, 2100), (10, 640)):
            scans.append((f"constants x {base}^{sign}j",
                          lambda j, base=base: tried_text(pts, p, scaled(c, base, sign * j)), top, base))
    elif atom == "c2":
        if passes(pts, p, [c[0], c[1], 0.0]):
            return "c2 = 0", False
        for base, top in ((2, 2200), (10, 660)):
            at = lambda j, base=base: (None if times(c[2], base, -j) == 0.0 else
                                       tried_text(pts, p, [c[0], c[1], times(c[2], base, -j)]))
            scans.append((f"c2 x {base}^-j", at, top, base))
    elif atom == "big":
        for base, top in ((2, 1100), (10, 340)):
            at = lambda j, base=base: (None if map_out(grown(pts, times(1.0, base, j)), p) else
                                       tried_text(grown(pts, times(1.0, base, j)), p, c))
            scans.append((f"size x {base}^j", at, top, base))
    elif atom == "shape":
        for f in about_its_size(pts):
            if passes(equilateral(pts, f), p, c):
                return f"equilateral {f}", False
        return None, False
    elif atom == "gap":
        for w in ([c[0], 2 * c[0], c[2]], [c[1] / 2, c[1], c[2]]):
            if c[1] < 2 * c[0] and passes(pts, p, w):
                return f"c1 - c0 to {w[1] - w[0]!r}", False
        gap = c[1] - c[0]
        scans.append(("c1 raised by (c1 - c0) x 2^j",
                      lambda j: tried_text(pts, p, [c[0], c[0] + times(gap, 2, j), c[2]]), 2200, 2))
        scans.append(("c0 lowered by (c1 - c0) x 2^j",
                      lambda j: tried_text(pts, p, [c[1] - times(gap, 2, j), c[1], c[2]]), 2200, 2))
    for label, at, top, base in scans:
        j, w = first_pass(at, top, fine)
        if j is not None:
            return f"{label}, j = {j}", base != 2 or w < 4
    return None, False


def works(pts, p, c, alt):
    """Whether the mends of `alt`, named together, let the cell pass applied together at a handful
    of strengths each: the constants by every binade and power of ten toward `alt`'s way, up to the
    range's end; c2 = 0, 2^-20, 2^-100, 2^-400; the largest cell the map allows, 2^20, 2^100; the
    equilateral cells; c1 - c0 by 2^j, j = 1, 2, 4, ..., 2^11 and the top, c1 = 2 c0, c0 = c1 / 2."""
    order = {"shape": 0, "big": 1, "c2": 2, "gap": 3, "cs": 4, "cl": 4}
    alt = sorted(alt, key=lambda a: order[a])
    inner = alt[-1] if alt[-1] in ("cs", "cl") else None
    outer = alt[:-1] if inner else alt

    def ladder(atom, pts, c):
        if atom == "c2":
            return [(pts, [c[0], c[1], c[2] * f]) for f in (0.0, 2.0 ** -20, 2.0 ** -100, 2.0 ** -400)]
        if atom == "big":
            sizes = []
            for j in range(1, 1100):  # every binade up to where the map leaves the range
                if map_out(grown(pts, times(1.0, 2, j)), p):
                    break
                sizes.append(j)
            js = sorted(set(sizes[-1:] + [j for j in sizes if j in (20, 100)]))
            return [(grown(pts, times(1.0, 2, j)), c) for j in js]
        if atom == "shape":
            return [(equilateral(pts, f), c) for f in about_its_size(pts)]
        gap = c[1] - c[0]
        top = 1023 - math.frexp(gap)[1]
        js = sorted({1, 2, 4, 8, 16, 32, 64, 128, 256, 320, 512, 640, 768, 1024, 1536, 2048, top - 1, top})
        out = [(pts, [c[0], c[0] + times(gap, 2, j), c[2]]) for j in js]
        out += [(pts, [c[1] - times(gap, 2, j), c[1], c[2]]) for j in js]
        return out + ([(pts, [c[0], 2 * c[0], c[2]]), (pts, [c[1] / 2, c[1], c[2]])] if c[1] < 2 * c[0] else [])

    def with_scale(pts, c):
        sign = 1 if inner == "cl" else -1
        for base, top in ((2, 2100), (10, 640)):
            if first_pass(lambda j: tried_text(pts, p, scaled(c, base, sign * j)), top)[0] is not None:
                return True
        return False

    def rec(k, pts, c):
        if k == len(outer):
            return with_scale(pts, c) if inner else passes(pts, p, c)
        return any(valid(q, d) and rec(k + 1, q, d) for q, d in ladder(outer[k], pts, c))
    return rec(0, pts, c)


def atoms_of(case, text):
    """The mends that may pass alone on the refused cell of a range refusal: the constants toward
    the inside of the range, c2's where c2 > 0, the shape, c1 - c0 (at every power)."""
    return (["cl" if RANGE[1] in text else "cs"] + (["c2", "big"] if case["c"][2] > 0 else [])
            + ["shape", "gap"])


def refused_cell(case, text):
    cell = int(text.split("cell ", 1)[1].split(" ", 1)[0])
    return [case["pts"][v] for v in sorted(case["tris"][cell])]


def lower_power(case, text):
    """Whether the cell an interior block's refusal names passes at some lower power."""
    cell = int(text.split("cell ", 1)[1].split(" ", 1)[0])
    pts = [case["pts"][v] for v in sorted(case["tris"][cell])]
    return any(passes(pts, p, case["c"]) for p in range(case["p"] - 1, 1, -1))


def mends(d, i, n):
    """Tries, on every case refused for the range by either build, each mend alone and the mends
    each text names together; on every one refused for an interior block, the lower powers."""
    quiet()
    cases = {c["id"]: c for c in json.load(open(os.path.join(d, "cases.json")))}
    texts = [load(d, "old"), load(d, "new")]
    path = os.path.join(d, f"mends.{i}.json")
    done = json.load(open(path)) if os.path.exists(path) else {}
    keys = sorted(k for k in texts[1] if cases[k]["set"] == "range" and
                  (is_range(texts[1][k][0]) or "interior block" in texts[1][k][0]))
    for idx, k in enumerate(keys):
        if idx % n != i:
            continue
        case, res = cases[k], done.setdefault(k, {})
        if "interior block" in texts[1][k][0]:
            if "lower power" not in res:
                res["lower power"] = lower_power(case, texts[1][k][0])
            continue
        for t in {texts[0][k][0], texts[1][k][0]}:
            if not is_range(t):
                continue
            pts = refused_cell(case, t)
            for atom in atoms_of(case, t):
                if atom not in res:
                    res[atom] = alone(pts, case["p"], case["c"], atom)
            for alt in alternatives(t):
                if len(alt) > 1 and "+".join(alt) not in res:
                    res["+".join(alt)] = works(pts, case["p"], case["c"], alt)
                # A mend named alone that the scan above does not see pass, tried at every binade.
                if len(alt) == 1 and res[alt[0]][0] is None and alt[0] + " fine" not in res:
                    res[alt[0] + " fine"] = alone(pts, case["p"], case["c"], alt[0], fine=True)
        if idx % 20 == 0:
            json.dump(done, open(path, "w"))
    json.dump(done, open(path, "w"))


def report(d):
    cases = {c["id"]: c for c in json.load(open(os.path.join(d, "cases.json")))}
    old, new = load(d, "old"), load(d, "new")
    to, tn = {k: v[0] for k, v in old.items()}, {k: v[0] for k, v in new.items()}
    tried = {}
    for f in glob.glob(os.path.join(d, "mends.[0-9]*.json")):
        for k, res in json.load(open(f)).items():
            tried.setdefault(k, {}).update(res)
    kind_of = lambda t: "pass" if t == "PASS" else "range" if is_range(t) else "other"
    print("cases:", len(tn))
    print("refused by one build only:", sum((to[k] == "PASS") != (tn[k] == "PASS") for k in tn))
    print("refused for another kind of cause or another cell:",
          sum(kind_of(to[k]) != kind_of(tn[k]) or to[k].split(":")[:2] != tn[k].split(":")[:2] for k in tn))
    ordinary = [k for k in tn if cases[k]["set"] == "ordinary" and tn[k] != "PASS"]
    print("ordinary refused cells:", len(ordinary), "texts that differ:", sum(to[k] != tn[k] for k in ordinary))
    bits = [k for k in tn if cases[k]["set"] == "bits" and not tn[k].startswith("FatalError")]
    print("ordinary models solved:", len(bits), "results that differ:", sum(to[k] != tn[k] for k in bits))
    blocks = [k for k in tn if cases[k]["set"] == "range" and "interior block" in tn[k]]
    print("cells near the edges refused for an interior block:", len(blocks), "that no lower power mends:",
          sum(not tried[k]["lower power"] for k in blocks))
    refused = [k for k in tn if cases[k]["set"] == "range" and is_range(tn[k]) and is_range(to[k])]
    print("range refusals (both builds):", len(refused), "texts that differ:", sum(to[k] != tn[k] for k in refused))
    for name, texts, runs in (("old", to, old), ("new", tn, new)):
        failing = none = no_mend = left = narrow = together = 0
        examples = []
        for k in refused:
            res, t = tried[k], texts[k]
            alts = alternatives(t)
            ok = [(res[a[0]][0] or res.get(a[0] + " fine", [None])[0]) is not None if len(a) == 1
                  else res["+".join(a)] for a in alts]
            named = {a[0] for a in alts if len(a) == 1}
            passing = {a: res[a][1] for a in atoms_of(cases[k], t) if res[a][0] is not None}
            missed = {a for a in passing if a not in named}
            wide = {a for a in missed if not passing[a]}
            failing += not all(ok)
            none += bool(alts) and not any(ok)
            no_mend += not alts
            left += bool(wide)
            narrow += bool(missed) and not wide
            together += any(len(a) > 1 for a in alts) and any(not w for w in passing.values())
            if wide and len(examples) < 3:
                examples.append((k, sorted(wide)))
        secs = [runs[k][1] for k in refused]
        print(f"{name}: naming a mend that fails {failing}, naming none that works {none}, naming no mend {no_mend}; "
              f"leaving out a mend that passes alone {left} (and only in narrow windows {narrow}); naming mends "
              f"together where one passes alone {together}; time of a range refusal: median "
              f"{statistics.median(secs) * 1e3:.2f} ms, largest {max(secs) * 1e3:.1f} ms", examples)


def everything(d, old_build, new_build, pairs):
    def spawn(args, build=None):
        env = dict(os.environ, KESTROVAN_NUM_THREADS="1")
        if build:
            env["PYTHONPATH"] = os.path.abspath(build)
        return subprocess.Popen([sys.executable, os.path.abspath(__file__)] + args, env=env)
    if not os.path.exists(os.path.join(d, "cases.json")):
        generate(d)
    for p in [spawn(["run", d, old_build, new_build, str(i), str(pairs)]) for i in range(pairs)]:
        p.wait()
    for p in [spawn(["mends", d, new_build, str(i), str(pairs)], new_build) for i in range(pairs)]:
        p.wait()
    report(d)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "gen":
        generate(args[0])
    elif cmd == "serve":  # DIR (the build on PYTHONPATH)
        serve(args[0])
    elif cmd == "run":  # DIR OLD NEW I N
        run(args[0], args[1], args[2], int(args[3]), int(args[4]))
    elif cmd == "mends":  # DIR NEW I N (NEW on PYTHONPATH)
        mends(args[0], int(args[2]), int(args[3]))
    elif cmd == "report":
        report(args[0])
    elif cmd == "all":
        everything(args[0], args[1], args[2], int(args[3]) if len(args) > 3 else 3)
    else:
        sys.exit(__doc__)
