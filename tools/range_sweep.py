"""Sweeps cells near the edges of the double range through two builds of the module and tries each
mend a range refusal names on the refused cell, as named, at the strengths a user would try.
Run by hand when the refusals of check_cell_system (src/elems/cellcheck.cpp) change.

It builds about 4,500 cases (seeded): single cells and small grids (smallest angle 15 to 60
degrees, isosceles, scalene, rotated, moved off the origin, and thin ones), longest edges 2^-400 to
2^400, powers 2 to 10, constants from 2^1000 to the largest double / 2 or from 2^-1020 to 2^-997
with c1/(c1 - c0) up to and beyond an interior block's limit and c2 zero, near the top or anywhere;
the three cells of the issue that asked for it; 800 ordinary refused cells (interior blocks, thin,
degenerate and out-of-range maps at ordinary constants); and 120 ordinary models, assembled and
solved. For both builds it records every text, then reports: cases refused by one build only
(must be none), ordinary texts and ordinary results that differ (must be none), and for each
build the range refusals ("its element system is not finite / underflows") that name a mend that
fails at every strength tried and those that name none that works. A mend works when the refused
cell, alone in a model with the mend applied, assembles: the constants by every power of two (and
ten) up to the range's end, c2 down to 0, the cell scaled about its first vertex up to the largest
size its map allows, c1 - c0 raised or c0 lowered, an equilateral cell of about its size; mends
named together are applied together. Strengths that are not powers of four can let an interior
block at its rounding floor pass by chance, which counts here as working.

Usage (two or three processes at a time, each at one worker):
  python3 tools/range_sweep.py all DIR OLD_BUILD NEW_BUILD [PROCESSES]
e.g. python3 tools/range_sweep.py all /tmp/sweep /work/ref/build/dev build/dev 3   (about 40 minutes)
The steps one by one: gen DIR; run DIR NAME BUILD I N; mends DIR OLD NEW BUILD I N; report DIR OLD
NEW. Results are kept in DIR (mends already tried are not tried again).
"""
import glob
import json
import math
import os
import random
import subprocess
import sys

TOP = sys.float_info.max
RANGE = (": its element system is not finite: ", ": its element system underflows: ")
ATOMS = {"smaller constants": "cs", "larger constants": "cl", "a smaller c2": "c2", "a larger cell there": "big",
         "a better-shaped cell there": "shape", "a better-shaped cell": "shape", "a larger c1 - c0": "gap"}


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
    for name, pts, p, c in (("issue1", eq(1e-20), 4, [1e-60, 2e-60, 1e270]),
                            ("issue2", eq(1e-69), 5, [5e-306, 5.0000000001e-306, 1e296]),
                            ("issue3", [(0.0, 0.0), (0.5, 0.0), (0.0, 2.11e-5)], 3,
                             [1.3337266699678e307, 1.5729580059578252e307, 6.245194511203494e293])):
        cases.append({"id": name, "set": "range", "kind": "issue", "pts": pts, "tris": [[0, 1, 2]], "p": p, "c": c})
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
    for n in range(120):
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


def text_of(pts, tris, p, c):
    """"PASS", or the refusal of assemble on the cells `tris` at power p under constants c."""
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
        nx.assemble()
        return "PASS"
    except BaseException as e:  # the fatal error derives from BaseException
        if isinstance(e, KeyboardInterrupt):
            raise
        return f"{type(e).__name__}: {e}"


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


def run(d, name, i, n):
    quiet()
    out = {}
    for k, case in enumerate(json.load(open(os.path.join(d, "cases.json")))):
        if k % n != i:
            continue
        if case["set"] == "bits":
            try:
                out[case["id"]] = bits_of(case)
            except BaseException as e:
                out[case["id"]] = f"{type(e).__name__}: {e}"
        else:
            out[case["id"]] = text_of(case["pts"], case["tris"], case["p"], case["c"])
    json.dump(out, open(os.path.join(d, f"{name}.{i}.json"), "w"))


def load(d, name):
    out = {}
    for f in glob.glob(os.path.join(d, f"{name}.[0-9]*.json")):
        out.update(json.load(open(f)))
    return out


# ---------------------------------------------------------------------------------------------
# Mends

def is_range(text):
    return any(r in text for r in RANGE)


def alternatives(text):
    """The mends a range refusal names: alternatives, each a tuple of mends applied together (a
    mend of "x or y" inside a set of mends named together counts once with each)."""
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


def passes(pts, p, c):
    return valid(pts, c) and text_of(pts, [[0, 1, 2]], p, c) == "PASS"


_MAP = {}


def map_out(pts, p):
    key = tuple(v for q in pts for v in q)
    if key not in _MAP:
        t = text_of(pts, [[0, 1, 2]], p, [1.0, 2.0, 0.0])
        _MAP[key] = "twice its area" in t or "degenerate" in t or not all(math.isfinite(v) for v in key)
    return _MAP[key]


def apply(pts, c, mend):
    kind, f = mend
    c = list(c)
    if kind == "c2":
        c[2] = c[2] * f
    elif kind == "big":
        x0, y0 = pts[0]
        pts = [(x0 + (x - x0) * f, y0 + (y - y0) * f) for x, y in pts]
    elif kind == "shape":
        d = [math.dist(pts[i], pts[j]) for i, j in ((0, 1), (0, 2), (1, 2))]
        e = min(d) if f == "short" else max(d) * f
        x0, y0 = pts[0]
        pts = [(x0, y0), (x0 + e, y0), (x0 + 0.5 * e, y0 + 0.5 * math.sqrt(3) * e)]
    elif kind in ("gap+", "gap-"):  # c1 - c0 times 2^f, c1 raised or c0 lowered
        try:
            wider = math.ldexp(c[1] - c[0], f)
        except OverflowError:
            wider = math.inf
        if kind == "gap+":
            c[1] = c[0] + wider
        else:
            c[0] = c[1] - wider
    return pts, c


def ladder(atom, pts, p, c, alone):
    """The strengths of one mend: alone, every binade (and decade) inside the range; together with
    others, a handful, with the largest cell the map accepts."""
    if atom == "c2":
        js = range(1, 1100) if alone else (20, 100, 400)
        return ([("c2", 0.0)] + [("c2", math.ldexp(1.0, -j)) for j in js]
                + ([("c2", 10.0 ** -i) for i in range(1, 330)] if alone else []))
    if atom == "big":
        out = []
        for j in range(1, 1100):  # every binade up to where the map leaves the range
            if map_out(apply(pts, c, ("big", math.ldexp(1.0, j)))[0], p):
                break
            out.append(("big", math.ldexp(1.0, j)))
        if not alone:
            return out[-1:] + [m for m in out if m[1] in (2.0 ** 20, 2.0 ** 100)]
        return out + [("big", 10.0 ** i) for i in range(1, 308) if not map_out(apply(pts, c, ("big", 10.0 ** i))[0], p)]
    if atom == "shape":
        return [("shape", f) for f in (1.0, 0.5, 2.0, 0.25, 4.0, "short")]
    if atom == "gap":
        # c1 - c0 up to the largest double (from a subnormal one, 2^2100 times)
        top = 1023 - math.frexp(c[1] - c[0])[1]
        js = list(range(1, top + 1)) if alone else sorted({1, 2, 4, 8, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128,
                                                             160, 192, 256, 320, 384, 512, 640, 768, 1023, 1536,
                                                             top - 1, top})
        return [("gap+", j) for j in js] + [("gap-", j) for j in js] + [("gap=", 0.0)]
    raise ValueError(atom)


def scan_constants(pts, p, c, up):
    """The constants times 2^j (or 10^i) toward `up`: every binade to 64, then every fourth (the
    binades skipped tried one by one wherever the refusal is no longer of the way out), up to the
    range's end or the other side of it (and three binades past it)."""
    side = ": its element system " + ("underflows" if up else "is not finite")
    other = ": its element system " + ("is not finite" if up else "underflows")
    for base, top in ((2.0, 2100), (10.0, 330)):
        def times(j):
            try:
                return [x * base ** (j if up else -j) if base == 10.0 else math.ldexp(x, j if up else -j) for x in c]
            except OverflowError:
                return [math.inf] * 3
        prev, j = 0, 1
        while j <= top:
            cc = times(j)
            if not valid(pts, cc):
                break
            t = text_of(pts, [[0, 1, 2]], p, cc)
            if t == "PASS":
                return True
            if side not in t:
                if any(passes(pts, p, times(jj)) for jj in range(prev + 1, j)):
                    return True
                if other in t:
                    return any(passes(pts, p, times(jj)) for jj in range(j + 1, j + 4))
            prev = j
            j += 1 if (j < 64 or base == 10.0) else 4
    return False


ORDER = {"shape": 0, "big": 1, "c2": 2, "gap": 3, "cs": 4, "cl": 4}


def works(pts, p, c, alt):
    """Whether the mends of `alt`, applied together, let the cell pass at some strengths."""
    alt = sorted(alt, key=lambda a: ORDER[a])
    alone = len(alt) == 1
    inner = alt[-1] if alt[-1] in ("cs", "cl") else None
    outer = alt[:-1] if inner else alt

    def rec(k, pts, c):
        if k == len(outer):
            return scan_constants(pts, p, c, inner == "cl") if inner else passes(pts, p, c)
        for m in ladder(outer[k], pts, p, c, alone):
            if m[0] == "gap=":  # c1 = 2 c0 and c0 = c1 / 2
                tries = [[c[0], 2 * c[0], c[2]], [c[1] / 2, c[1], c[2]]] if c[1] < 2 * c[0] else []
                if any(rec(k + 1, pts, d) for d in tries):
                    return True
                continue
            q, d = apply(pts, c, m)
            if all(math.isfinite(v) for v in d) and all(math.isfinite(v) for qq in q for v in qq) and rec(k + 1, q, d):
                return True
        return False
    return rec(0, pts, c)


def mends(d, old, new, i, n):
    quiet()
    cases = {c["id"]: c for c in json.load(open(os.path.join(d, "cases.json")))}
    texts = [load(d, old), load(d, new)]
    path = os.path.join(d, f"mends.{i}.json")
    done = json.load(open(path)) if os.path.exists(path) else {}
    keys = sorted(k for k in texts[1] if cases[k]["set"] != "bits")
    for idx, k in enumerate(keys):
        if idx % n != i:
            continue
        case, res = cases[k], done.setdefault(k, {})
        for t in (texts[0].get(k, ""), texts[1][k]):
            if not is_range(t):
                continue
            cell = int(t.split("cell ", 1)[1].split(" ", 1)[0])
            pts = [case["pts"][v] for v in sorted(case["tris"][cell])]
            for alt in alternatives(t):
                if "+".join(alt) not in res:
                    res["+".join(alt)] = works(pts, case["p"], case["c"], alt)
        if idx % 50 == 0:
            json.dump(done, open(path, "w"))
    json.dump(done, open(path, "w"))


def report(d, old, new):
    cases = {c["id"]: c for c in json.load(open(os.path.join(d, "cases.json")))}
    to, tn = load(d, old), load(d, new)
    tried = {}
    for f in glob.glob(os.path.join(d, "mends.[0-9]*.json")):
        tried.update(json.load(open(f)))
    kind = lambda t: "pass" if t == "PASS" else "range" if is_range(t) else "other"
    print("cases:", len(tn))
    print("refused by one build only:", sum((to[k] == "PASS") != (tn[k] == "PASS") for k in tn))
    print("refused for another kind of cause or another cell:",
          sum(kind(to[k]) != kind(tn[k]) or to[k].split(":")[:2] != tn[k].split(":")[:2] for k in tn))
    ordinary = [k for k in tn if cases[k]["set"] == "ordinary" and tn[k] != "PASS"]
    print("ordinary refused cells:", len(ordinary), "texts that differ:", sum(to[k] != tn[k] for k in ordinary))
    bits = [k for k in tn if cases[k]["set"] == "bits" and not tn[k].startswith("FatalError")]
    print("ordinary models solved:", len(bits), "results that differ:", sum(to[k] != tn[k] for k in bits))
    refused = [k for k in tn if cases[k]["set"] == "range" and is_range(tn[k])]
    for name, texts in ((old, to), (new, tn)):
        failing = none = 0
        for k in refused:
            ok = [tried[k]["+".join(a)] for a in alternatives(texts[k])]
            failing += not all(ok)
            none += not any(ok)
        print(f"{name}: range refusals {len(refused)}, naming a mend that fails {failing}, naming none that works {none}")
    print("range texts that differ:", sum(to[k] != tn[k] for k in refused))


def everything(d, old_build, new_build, procs):
    def spawn(args, build):
        env = dict(os.environ, PYTHONPATH=build, KESTROVAN_NUM_THREADS="1")
        return subprocess.Popen([sys.executable, __file__] + args, env=env)
    if not os.path.exists(os.path.join(d, "cases.json")):
        generate(d)
    for name, build in (("old", old_build), ("new", new_build)):
        for p in [spawn(["run", d, name, build, str(i), str(procs)], build) for i in range(procs)]:
            p.wait()
    for p in [spawn(["mends", d, "old", "new", new_build, str(i), str(procs)], new_build) for i in range(procs)]:
        p.wait()
    report(d, "old", "new")


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "gen":
        generate(args[0])
    elif cmd == "run":  # DIR NAME BUILD I N (BUILD is on PYTHONPATH already)
        run(args[0], args[1], int(args[3]), int(args[4]))
    elif cmd == "mends":  # DIR OLD NEW BUILD I N
        mends(args[0], args[1], args[2], int(args[4]), int(args[5]))
    elif cmd == "report":
        report(*args)
    elif cmd == "all":
        everything(args[0], args[1], args[2], int(args[3]) if len(args) > 3 else 3)
    else:
        sys.exit(__doc__)
