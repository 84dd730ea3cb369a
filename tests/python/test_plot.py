"""Plot data from Python: mesh lines, edge curves, surface patches and arrows, their argument
handling and size checks, and an end-to-end check against a field known in closed form. Edges
and cells come in hash-map and pool order, so items are compared as sets."""
import ast
import functools
import math
import os
import re
import subprocess
import sys
import warnings
from fractions import Fraction

import pytest

from kestrovan import Arena, Nexus

needs_set_vals = pytest.mark.skipif(not hasattr(Nexus, "set_vals"), reason="Nexus.set_vals is not available in this build")

NAN_BITS = 0x7FF8000000000000


def is_quiet_nan(v):
    import struct
    return struct.unpack("<Q", struct.pack("<d", v))[0] == NAN_BITS


def polylines(lists):
    """The polylines of flat lists [xs, ys, zs, ...], split where xs is NaN; NaN must sit at the
    same positions in every list and close every polyline."""
    xs = lists[0]
    assert all(len(l) == len(xs) for l in lists)
    lines, cur = [], []
    for i, x in enumerate(xs):
        nan = math.isnan(x)
        assert all(math.isnan(l[i]) == nan for l in lists), i
        if nan:
            assert is_quiet_nan(x)
            lines.append(cur)
            cur = []
        else:
            cur.append(tuple(l[i] for l in lists))
    assert cur == []
    return lines


# u(x, y) = 1 + 2x − y + 0.5x² − xy + 0.25y², its gradient, and the same as arena expressions.
U = (1.0, 2.0, -1.0, 0.5, -1.0, 0.25)


def u(x, y):
    c = U
    return c[0] + c[1] * x + c[2] * y + c[3] * x * x + c[4] * x * y + c[5] * y * y


def grad_u(x, y):
    c = U
    return c[1] + 2 * c[3] * x + c[4] * y, c[2] + c[4] * x + 2 * c[5] * y


def poly(a, x, y, c):
    """Arena node of c0 + c1 x + c2 y + c3 x² + c4 xy + c5 y²."""
    terms = [a.new_cst(c[0]), a.mul_f64(x, c[1]), a.mul_f64(y, c[2]),
             a.mul_f64(a.mul(x, x), c[3]), a.mul_f64(a.mul(x, y), c[4]), a.mul_f64(a.mul(y, y), c[5])]
    return functools.reduce(a.add, terms)


def grid(n, p):
    """The unit square cut into n × n squares of two cells each, vertices ascending in every cell,
    all edges of power p; returns (pts, edges, cells, boundary vertices, boundary edges)."""
    pts = [(i / n, j / n) for j in range(n + 1) for i in range(n + 1)]
    vid = lambda i, j: i + (n + 1) * j
    cells, edges = [], {}
    for j in range(n):
        for i in range(n):
            a, b, c, d = vid(i, j), vid(i + 1, j), vid(i, j + 1), vid(i + 1, j + 1)
            for tri in ((a, b, c), (b, c, d)):
                cells.append((tri, (p, p)))
                for e in ((tri[0], tri[1]), (tri[0], tri[2]), (tri[1], tri[2])):
                    edges[e] = (p, set())
    side = lambda v: v % (n + 1) in (0, n) or v // (n + 1) in (0, n)
    on_side = lambda e: side(e[0]) and side(e[1]) and (
        e[0] % (n + 1) == e[1] % (n + 1) or e[0] // (n + 1) == e[1] // (n + 1))
    bedges = {e for e in edges if on_side(e)}
    return pts, edges, cells, {v for e in bedges for v in e}, bedges


def valued_vertices(n=2, p=3):
    """A grid model whose every vertex is constrained and carries u (edges carry no values)."""
    pts, edges, cells, _, _ = grid(n, p)
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(set(range(len(pts))), set())
    g = Arena()
    x, y = g.new_var(), g.new_var()
    nx.embed_bcond(list(range(len(pts))), [], g, [poly(g, x, y, U)])
    return nx, pts, edges


# ---------------------------------------------------------------------------------------------
# plot_sys

def test_plot_sys_segments():
    assert Nexus([], {}, []).plot_sys() == [[], [], []]
    pts = [(0.0, 0.0), (2.0, 1.0), (5.0, 5.0)]
    edges = {(0, 1): (2, set()), (1, 0): (3, set()), (1, 2): (2, set())}
    nx = Nexus(pts, edges, [])  # no cell uses any of them: all are drawn
    lines = polylines(nx.plot_sys())
    assert sorted(tuple(p[:2] for p in line) for line in lines) == [
        ((0.0, 0.0), (2.0, 1.0)), ((2.0, 1.0), (0.0, 0.0)), ((2.0, 1.0), (5.0, 5.0))]
    for line in lines:
        assert all(p[2] == 0.0 and math.copysign(1.0, p[2]) == 1.0 for p in line)


def test_plot_sys_nan_coordinates():
    nan = float("nan")
    nx = Nexus([(nan, 1.0), (2.0, nan)], {(0, 1): (2, set())}, [])
    xs, ys, zs = nx.plot_sys()
    assert math.isnan(xs[0]) and xs[1] == 2.0 and is_quiet_nan(xs[2])
    assert ys[0] == 1.0 and math.isnan(ys[1]) and is_quiet_nan(ys[2])
    assert math.isnan(zs[0]) and zs[1] == 0.0 and math.isnan(zs[2])  # z follows x only


def test_plot_sys_ignores_numbering():
    pts, edges, cells, vers, bedges = grid(2, 3)
    nx = Nexus(pts, edges, cells)
    before = sorted(map(tuple, polylines(nx.plot_sys())))
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    assert sorted(map(tuple, polylines(nx.plot_sys()))) == before
    assert len(before) == len(edges)


# ---------------------------------------------------------------------------------------------
# plot_curves

@pytest.mark.parametrize("seg,per", [(0, 3), (1, 3), (2, 4), (5, 7)])
def test_plot_curves_layout(seg, per):
    nx, pts, edges = valued_vertices()
    xs, ys, zs = out = nx.plot_curves(seg)
    assert len(xs) == per * len(edges)
    assert [i for i, x in enumerate(xs) if math.isnan(x)] == list(range(per - 1, len(xs), per))
    ends = set()
    for line in polylines(out):
        (xa, ya, za), (xb, yb, zb) = line[0], line[-1]
        ends.add(((xa, ya), (xb, yb)))
        assert math.isclose(za, u(xa, ya), abs_tol=1e-14)
        assert math.isclose(zb, u(xb, yb), abs_tol=1e-14)
        for k, (x, y, z) in enumerate(line[1:-1], start=1):
            t = k / seg
            assert math.isclose(x, xa + t * (xb - xa), abs_tol=1e-15)
            assert math.isclose(y, ya + t * (yb - ya), abs_tol=1e-15)
            assert z == 0.0  # the edges hold no values yet
    assert ends == {(pts[a], pts[b]) for a, b in edges}


def test_plot_curves_arguments():
    nx, _, edges = valued_vertices(n=1, p=2)
    as_set = lambda out: sorted(map(tuple, polylines(out)))
    assert as_set(nx.plot_curves(seg=4)) == as_set(nx.plot_curves(4))
    assert Nexus([(0, 0)], {}, []).plot_curves(6) == [[], [], []]
    with pytest.raises(TypeError, match="seg"):
        nx.plot_curves(4.0)
    with pytest.raises(TypeError):
        nx.plot_curves()
    with pytest.raises(TypeError):
        nx.plot_curves(4, 5)
    with pytest.raises(TypeError):
        nx.plot_curves(segs=4)
    for bad in (-1, 2**64, 2**64 - 1, 2**62):  # negative, beyond 64 bits, sizes beyond 64 bits
        with pytest.raises(OverflowError):
            nx.plot_curves(bad)


def test_plot_curves_needs_vertex_values(raises_fatal):
    pts, edges, cells, _, _ = grid(2, 2)
    nx = Nexus(pts, edges, cells)
    with raises_fatal("index out of bounds: the len is 0 but the index is 0"):
        nx.plot_curves(3)


def test_plot_borrow_is_taken_before_the_argument():
    nx, _, _ = valued_vertices(n=1, p=2)

    class Renumber:
        def __index__(self):
            nx.set_dofs()  # an exclusive use while plot_curves holds the model shared
            return 2

    with pytest.raises(RuntimeError, match="Already borrowed"):
        nx.plot_curves(Renumber())


# ---------------------------------------------------------------------------------------------
# plot_disp and plot_flux: what needs no cell values

def test_models_without_cells():
    import gc
    nx = Nexus([(0, 0), (1, 0)], {(0, 1): (2, set())}, [])
    assert nx.plot_disp(5) == ([[], [], []], [])
    assert nx.plot_flux(5) == [[], [], [], [], [], []]
    # plot_disp pauses the garbage collector while it builds its lists and restores its state
    assert gc.isenabled()
    gc.disable()
    try:
        nx.plot_disp(5)
        assert not gc.isenabled()
    finally:
        gc.enable()


def test_plot_disp_failures(raises_fatal):
    nx, _, _ = valued_vertices(n=1, p=2)
    # set_vals has not run: the vertices hold values, the cells none.
    with raises_fatal("index out of bounds: the len is 0 but the index is 0"):
        nx.plot_disp(3)
    with raises_fatal("index out of bounds: the len is 0 but the index is 0"):
        nx.plot_flux(0)  # every value is read even without sample points
    # A plain cell whose edge (v0, v1) the edges dict gives reversed.
    rev = Nexus([(0, 0), (1, 0), (0, 1)], {(1, 0): (2, set()), (0, 2): (2, set()), (1, 2): (2, set())},
                [((0, 1, 2), (2, 2))])
    rev.set_boundary({0, 1, 2}, set())
    g = Arena()
    g.new_var()
    g.new_var()
    rev.embed_bcond([0, 1, 2], [], g, [g.new_cst(1.0)])
    with raises_fatal("no entry found for key"):
        rev.plot_disp(2)


# Every item of these requests fails on its own account, many of them at once on several workers;
# the error must be the items' own, never a lock left poisoned by whichever task failed first.
_FAILING_PLOTS = """
import sys
sys.path[:0] = [{here!r}]
from test_plot import grid
from kestrovan import Nexus
pts, edges, cells, _, _ = grid(8, 3)  # no vertex or cell carries values
nx = Nexus(pts, edges, cells)
seen = set()
for _ in range(60):
    for method, arg in (("plot_flux", 0), ("plot_flux", 4), ("plot_curves", 3), ("plot_disp", 2)):
        try:
            getattr(nx, method)(arg)
        except BaseException as e:
            seen.add((method, type(e).__name__, e.args))
for item in sorted(seen):
    print(item)
"""


@pytest.mark.parametrize("workers", ["1", "2", "3", "8"])
def test_failing_plots_report_their_cause(workers):
    script = _FAILING_PLOTS.format(here=os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, KESTROVAN_NUM_THREADS=workers)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    cause = ("index out of bounds: the len is 0 but the index is 0",)
    assert out.stdout.splitlines() == [repr((m, "FatalError", cause)) for m in ("plot_curves", "plot_disp", "plot_flux")]


@pytest.mark.parametrize("method,arg,message", [
    ("plot_disp", 2**40, "plot_disp(1099511627776): the number of points overflows"),
    ("plot_disp", 2**64 - 1, "plot_disp(18446744073709551615): the number of points overflows"),
    ("plot_flux", 2**33, "plot_flux(8589934592): the number of points overflows"),
    ("plot_flux", 2**64 - 1, "plot_flux(18446744073709551615): the number of points overflows"),
    ("plot_curves", 2**62, "plot_curves(4611686018427387904): the number of points overflows"),
    ("plot_disp", -1, None),  # the interpreter's own error of the argument
    ("plot_flux", 2**64, None),
])
def test_sizes_beyond_64_bits(method, arg, message):
    nx, _, _ = valued_vertices(n=1, p=2)
    with pytest.raises(OverflowError) as info:
        getattr(nx, method)(arg)
    if message is not None:
        assert info.value.args == (message,)
    with pytest.raises(TypeError, match="res" if method == "plot_flux" else "seg"):
        getattr(nx, method)(3.0)


# Requests whose result cannot fit in the machine's memory fail at once, before anything that
# grows with seg is allocated; a large request that fits still returns. The child runs under a
# generous address-space cap that guards the machine should the check fail.
_LARGE_PLOTS = """
import os, resource, sys, time
sys.path[:0] = [{here!r}]
from test_plot import solved, valued_vertices
from kestrovan import Nexus

small, _, _ = valued_vertices(n=2, p=3)  # 8 cells, 16 edges
one = Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)], {{(0, 1): (2, set()), (0, 2): (2, set()), (1, 2): (2, set())}},
            [((0, 1, 2), (2, 2))])
many = solved(n=12)[0]  # 288 cells
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + 2**31, resource.RLIM_INFINITY))
calls = {{"curves": small.plot_curves, "disp": small.plot_disp, "one": one.plot_curves, "many": many.plot_disp}}
for name, arg in {cases!r}:
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    try:
        out = calls[name](arg)
        outcome = ("result", len(out[0][0]))
    except MemoryError as e:
        outcome = ("MemoryError", str(e))
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) * 1024
    print(repr((name, arg, outcome, time.perf_counter() - start, grown)), flush=True)
"""


def patch_points(seg):
    """Points of one cell's patch: 3 vertices, seg − 1 on each edge, (seg − 1)(seg − 2)/2 inside."""
    return 3 + 3 * (seg - 1) + (seg - 1) * (seg - 2) // 2


# call, argument, float entries of the result (three lists) and its triangles (at most 2·pc − 5
# per cell); plot_curves gives seg + 2 entries per edge and list
TOO_LARGE = [
    ("curves", 2**28, 3 * 16 * (2**28 + 2), 0),
    ("disp", 4096, 3 * 8 * patch_points(4096), 8 * (2 * patch_points(4096) - 5)),
    ("disp", 8192, 3 * 8 * patch_points(8192), 8 * (2 * patch_points(8192) - 5)),
    ("one", 2**31 - 1, 3 * 3 * (2**31 + 1), 0),
]


def test_results_beyond_the_memory_fail_at_once(address_limit):
    cases = [case[:2] for case in TOO_LARGE] + [("many", 64)]
    script = _LARGE_PLOTS.format(here=os.path.dirname(os.path.abspath(__file__)), cases=cases)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    rows = [ast.literal_eval(line) for line in out.stdout.splitlines()]
    assert [row[:2] for row in rows] == cases
    for (name, arg, floats, tris), (_, _, (kind, text), seconds, grown) in zip(TOO_LARGE, rows):
        assert kind == "MemoryError" and seconds < 0.5 and grown < 32 << 20, (name, arg, text, seconds, grown)
        # The check's own message, unless the machine has that memory and the guard cap stopped it.
        if text:
            method = "plot_disp" if name == "disp" else "plot_curves"
            counts = f"{floats} float entries" + (f" and up to {tris} triangles" if tris else "")
            assert text.startswith(f"{method}({arg}) needs ") and f" bytes for {counts}, more than the " in text, text
    assert rows[-1][2] == ("result", 288 * patch_points(64))


# The need a request computes is its peak: the larger of its loop (the C++ lists filling while
# the tasks in flight hold their working lists) and the conversion into Python objects. A child
# whose /proc/meminfo is replaced (in a private mount namespace) by one with 1 kB available
# reads each request's need from its MemoryError; a fresh child per request measures the growth
# of its peak resident memory. Few large cells run on two workers, many small ones on all.
_NEED_SHAPES = [
    # method, grid n (2n² cells, 3n² + 2n edges), argument, workers (None: all)
    ("plot_disp", 1, 600, 2),
    ("plot_disp", 2, 400, 2),
    ("plot_disp", 20, 40, None),
    ("plot_curves", 1, 400000, 2),
    ("plot_curves", 30, 600, None),
    ("plot_flux", 1, 1000, 2),
    ("plot_flux", 10, 100, None),
]

_NEED_CHILD = """
import gc, json, sys
sys.path[:0] = [{here!r}]
from test_plot import grid
from kestrovan import Nexus

def vm(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

def model(n):
    pts, edges, cells, _, _ = grid(n, 2)
    nx = Nexus(pts, edges, cells)
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts([1.0, 2.0, 1.0])
    nx.set_vals()
    return nx

for method, n, arg in {shapes!r}:
    call = getattr(model(n), method)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from the current resident memory
    before = vm("VmRSS")
    try:
        out = call(arg)
        print(json.dumps(["grown", vm("VmHWM") - before]), flush=True)
    except MemoryError as e:
        print(json.dumps(["error", str(e)]), flush=True)
"""


def _need_child(shapes, workers, fake_meminfo=None):
    here = os.path.dirname(os.path.abspath(__file__))
    cmd = [sys.executable, "-c", _NEED_CHILD.format(here=here, shapes=shapes)]
    if fake_meminfo is not None:
        cmd = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /proc/meminfo && exec "$@"', fake_meminfo, *cmd]
    env = dict(os.environ)
    env.pop("KESTROVAN_NUM_THREADS", None)
    if workers is not None:
        env["KESTROVAN_NUM_THREADS"] = str(workers)
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=600)


def _with_mem_available(kib, method, n, arg, workers, tmp_path):
    """The outcome ("grown" or "error", figure or message) of one request in a child that sees
    MemAvailable of `kib` kB; skips where no private mount namespace can be made."""
    import json
    fake = tmp_path / "meminfo"
    fake.write_text(f"MemTotal:       {kib} kB\nMemAvailable:       {kib} kB\n")
    try:
        out = _need_child([(method, n, arg)], workers, str(fake))
    except FileNotFoundError:
        pytest.skip("no unshare command here")
    if out.returncode != 0 and "Traceback" not in out.stderr:  # unshare or mount refused
        pytest.skip("no private mount namespace here: " + out.stderr.strip()[-200:])
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout)


def _need_of(method, n, arg, workers, tmp_path):
    import re
    kind, text = _with_mem_available(1, method, n, arg, workers, tmp_path)
    assert kind == "error", (method, n, arg, text)
    return int(re.match(rf"{method}\({arg}\) needs (\d+) bytes", text).group(1))


def test_the_need_of_a_request_is_its_peak(plain_allocator, tmp_path):
    import json
    needs = [_need_of(method, n, arg, workers, tmp_path) for method, n, arg, workers in _NEED_SHAPES]
    for (method, n, arg, workers), need in zip(_NEED_SHAPES, needs):
        out = _need_child([(method, n, arg)], workers)
        assert out.returncode == 0, out.stderr[-2000:]
        kind, grown = json.loads(out.stdout)
        assert kind == "grown" and grown > 100 << 20, (method, n, arg, grown)
        assert abs(need - grown) <= 0.1 * grown, (method, n, arg, workers, need, grown)


# A request may use 90 % of the memory available, the rest being left to what the process and the
# kernel charge besides: with MemAvailable 5 % above its need a request is refused, saying so;
# 15 % above, it runs.
@pytest.mark.parametrize("method,arg", [("plot_disp", 60), ("plot_curves", 4000), ("plot_flux", 80)])
def test_a_request_leaves_a_tenth_of_the_memory(method, arg, tmp_path):
    need = _need_of(method, 2, arg, 2, tmp_path)
    kind, text = _with_mem_available(math.ceil(need * 1.05 / 1024), method, 2, arg, 2, tmp_path)
    assert kind == "error" and f"{method}({arg}) needs {need} bytes" in text, text
    assert " bytes a request may use (90 % of the " in text, text
    kind, _ = _with_mem_available(math.ceil(need * 1.15 / 1024), method, 2, arg, 2, tmp_path)
    assert kind == "grown"


# In a real memory cgroup, where the runner can make one: a child of this process's own cgroup,
# limited to 128 MiB and filled to its limit with clean page cache (a sparse file read through),
# as a batch job that has read its input. The cache counts as room; requests up to 90 % of that
# room are accepted and return (the kernel reclaims the cache rather than killing the process),
# and larger ones are refused. One thread, so that no worker's heap keeps memory between requests.
_CGROUP_LIMIT = 128 << 20

_CGROUP_CHILD = """
import json, math, os, re, sys
with open({procs!r}, "w") as f:
    f.write(str(os.getpid()))  # from here on what the process allocates is charged to the child
sys.path[:0] = [{here!r}]
from test_plot import grid
from kestrovan import Nexus

pts, edges, cells, _, _ = grid(1, 2)  # 2 cells, 5 edges
nx = Nexus(pts, edges, cells)
nx.set_dofs()
nx.set_solver()
nx.set_consts([1.0, 2.0, 1.0])
nx.set_vals()
with open({cache!r}, "rb") as f:
    while f.read(1 << 20):
        pass

def read(name):
    with open(os.path.join({cgroup!r}, name)) as f:
        return f.read()

stat = dict(line.split() for line in read("memory.stat").splitlines())
out = {{"usage": int(read({usage!r})), "cache": int(stat[{cache_key!r}]), "requests": []}}
entries = {{"plot_disp": lambda r: len(r[0][0]), "plot_flux": lambda r: len(r[0]), "plot_curves": lambda r: len(r[0])}}
for method, arg in (("plot_disp", 4000), ("plot_flux", 5000), ("plot_curves", 2000000)):
    refused = None
    while True:
        try:
            got = entries[method](getattr(nx, method)(arg))
            break
        except MemoryError as e:
            need, usable = map(int, re.search(r"needs (\\d+) bytes .* than the (\\d+) bytes a request may use", str(e)).groups())
            refused = (arg, need, usable)
            # Needs grow about as arg² (plot_curves': as arg): from above to where the need meets
            # usable, then down by one.
            arg = min(arg - 1, math.ceil(arg * math.sqrt(usable / need)) + 1)
    out["requests"].append((method, arg, got, refused))
print(json.dumps(out))
"""


def _own_memory_cgroup():
    """(directory, cgroup v2) of this process's memory cgroup where children with a memory limit
    can be made, or (None, the reason why not)."""
    with open("/proc/self/cgroup") as f:
        hierarchies = [line.rstrip("\n").split(":", 2) for line in f]
    with open("/proc/self/mountinfo") as f:
        mounts = [[part.split() for part in line.split(" - ")] for line in f if " - " in line]
    reason = "no memory cgroup hierarchy is mounted here"
    for hid, controllers, path in hierarchies:
        v2 = hid == "0" and controllers == ""
        if not v2 and "memory" not in controllers.split(","):
            continue
        for head, tail in mounts:
            if tail[0] != ("cgroup2" if v2 else "cgroup") or not (v2 or "memory" in tail[2].split(",")):
                continue
            root, point = head[3].rstrip("/"), head[4]
            if ".." in path.split("/") or not (path == root or path.startswith(root + "/")):
                continue
            d = point + path[len(root):]
            if not v2:
                return d, False
            try:
                with open(os.path.join(d, "cgroup.subtree_control")) as f:
                    if "memory" in f.read().split():
                        return d, True
            except OSError:
                pass
            reason = ("cgroup v2 here does not enable the memory controller below this process's cgroup "
                      "(it can only where the cgroup holds no process of its own)")
    return None, reason


def _make_child_cgroup(limit):
    d, v2 = _own_memory_cgroup()
    if d is None:
        pytest.skip(v2)
    child = os.path.join(d, f"kestrovan_test_{os.getpid()}")
    try:
        os.mkdir(child)
    except OSError as e:
        pytest.skip(f"cannot make a child memory cgroup here: {e}")
    try:
        with open(os.path.join(child, "memory.max" if v2 else "memory.limit_in_bytes"), "w") as f:
            f.write(str(limit))
        if v2 and os.path.exists(os.path.join(child, "memory.swap.max")):
            with open(os.path.join(child, "memory.swap.max"), "w") as f:
                f.write("0")
    except OSError as e:
        os.rmdir(child)
        pytest.skip(f"cannot set the memory limit of a child cgroup here: {e}")
    return child, v2


def _remove_cgroup(path):
    import time
    for _ in range(50):  # the kernel may still be tearing down the exited process
        try:
            os.rmdir(path)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.1)
    os.rmdir(path)


def test_page_cache_is_room_and_accepted_requests_are_not_killed(plain_allocator, tmp_path):
    import json
    cache = tmp_path / "input"
    with open(cache, "wb") as f:
        f.truncate(_CGROUP_LIMIT * 3 // 2)
    cgroup, v2 = _make_child_cgroup(_CGROUP_LIMIT)
    try:
        script = _CGROUP_CHILD.format(procs=os.path.join(cgroup, "cgroup.procs"), here=os.path.dirname(os.path.abspath(__file__)),
                                      cache=str(cache), cgroup=cgroup, usage="memory.current" if v2 else "memory.usage_in_bytes",
                                      cache_key="inactive_file" if v2 else "total_inactive_file")
        env = dict(os.environ, KESTROVAN_NUM_THREADS="1")
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    finally:
        _remove_cgroup(cgroup)
    assert out.returncode == 0, ("killed" if out.returncode < 0 else "failed", out.returncode, out.stderr[-2000:])
    res = json.loads(out.stdout)
    if res["cache"] < _CGROUP_LIMIT // 2:
        pytest.skip(f"reading a file here leaves little page cache in the cgroup ({res['cache']} bytes): tmpfs?")
    assert res["usage"] > 0.9 * _CGROUP_LIMIT, res
    lengths = {"plot_disp": lambda a: 2 * patch_points(a), "plot_flux": lambda a: (a - 1) * (a - 2),
               "plot_curves": lambda a: 5 * (a + 2)}
    for method, arg, got, (refused_arg, need, usable) in res["requests"]:
        assert got == lengths[method](arg), (method, arg)
        # The room counts the cache: before, it was what the cache left, a few MB.
        assert usable > 0.4 * _CGROUP_LIMIT, (method, need, usable)
        # The accepted request came near what a request may use.
        assert need * (arg / refused_arg) ** 2 > 0.8 * usable, (method, arg, refused_arg, need, usable)


# ---------------------------------------------------------------------------------------------
# End to end: u quadratic, φ = ∇u solves the model with f = 0 and m = (c1 − c0)·∇u exactly, so
# the recovered fields are u and ∇u up to the solver's tolerance (1e-6 on the residual; a fault
# in the sampling would show errors of order 0.1).

C0, C1, C2 = 1.0, 10.0, 1.0


def solved(n=3, p=3):
    pts, edges, cells, vers, bedges = grid(n, p)
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(vers, bedges)
    nx.set_dofs()
    nx.set_solver()
    g = Arena()
    x, y = g.new_var(), g.new_var()
    nx.embed_bcond(sorted(vers), sorted(bedges), g, [poly(g, x, y, U)])
    nx.set_consts([C0, C1, C2])
    f = Arena()
    f.new_var()
    f.new_var()
    nx.set_force(0, set(), f, [f.new_cst(0.0)])
    m = Arena()
    x, y = m.new_var(), m.new_var()
    s = C1 - C0  # ∇u = (2 + x − y, −1 − x + 0.5y)
    nx.set_moment(0, set(), m, [poly(m, x, y, (2.0 * s, s, -s, 0, 0, 0)), poly(m, x, y, (-s, -s, 0.5 * s, 0, 0, 0))])
    nx.assemble()
    nx.solve(1e-6, "pcg")
    nx.set_vals()
    return nx, pts, edges, cells


def blocks(surface, n_cells, pc):
    """The cells' patches of a plot_disp result: (points, local triangles) per block."""
    (xs, ys, zs), tris = surface
    assert len(xs) == len(ys) == len(zs) == n_cells * pc
    by_block = {b: [] for b in range(n_cells)}
    for t in tris:
        assert len(t) == 3 and t[0] < t[1] < t[2] < len(xs)
        b = t[0] // pc
        assert t[2] // pc == b, "a triangle across two cells"
        by_block[b].append(tuple(i - b * pc for i in t))
    return [(list(zip(xs[b * pc:(b + 1) * pc], ys[b * pc:(b + 1) * pc], zs[b * pc:(b + 1) * pc])), by_block[b])
            for b in range(n_cells)]


def strictly_inside(a, b, c, d):
    """d strictly inside the circumcircle of triangle a, b, c, exactly (Fraction of each double)."""
    a, b, c, d = [tuple(map(Fraction, p[:2])) for p in (a, b, c, d)]
    rows = [(p[0] - d[0], p[1] - d[1]) for p in (a, b, c)]
    m = [(rx, ry, rx * rx + ry * ry) for rx, ry in rows]
    det = (m[0][0] * (m[1][1] * m[2][2] - m[2][1] * m[1][2]) - m[0][1] * (m[1][0] * m[2][2] - m[2][0] * m[1][2])
           + m[0][2] * (m[1][0] * m[2][1] - m[2][0] * m[1][1]))
    orient = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    return det * orient > 0


@needs_set_vals
@pytest.mark.parametrize("seg", [0, 1, 2, 3, 6])
def test_plot_disp_reproduces_the_field(seg):
    nx, pts, edges, cells = solved()
    pc = 3 + 3 * max(seg - 1, 0) + ((seg - 1) * (seg - 2) // 2 if seg >= 3 else 0)
    out = nx.plot_disp(seg)
    assert isinstance(out, tuple) and all(isinstance(t, list) for t in out[1])
    cell_vertices = {tuple(pts[v] for v in verts) for verts, _ in cells}
    seen = set()
    for points, tris in blocks(out, len(cells), pc):
        seen.add(tuple(p[:2] for p in points[:3]))
        for x, y, z in points:
            assert math.isclose(z, u(x, y), abs_tol=1e-5), (x, y)
        assert tris == sorted(tris)
        assert len(tris) == (1 if seg <= 1 else seg * seg)
        area = abs((points[1][0] - points[0][0]) * (points[2][1] - points[0][1])
                   - (points[1][1] - points[0][1]) * (points[2][0] - points[0][0])) / 2
        for i, j, k in tris:
            a, b, c = points[i], points[j], points[k]
            tri_area = abs((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / 2
            assert math.isclose(tri_area, area / len(tris), rel_tol=1e-9)
            if seg <= 3:
                assert not any(strictly_inside(a, b, c, d) for d in points)
    assert seen == cell_vertices


@needs_set_vals
def test_plot_disp_patches_are_delaunay():
    nx, pts, edges, cells = solved(n=1)
    seg = 7
    pc = 3 + 3 * (seg - 1) + (seg - 1) * (seg - 2) // 2
    for points, tris in blocks(nx.plot_disp(seg), len(cells), pc):
        for i, j, k in tris:
            assert not any(strictly_inside(points[i], points[j], points[k], d) for d in points)


@needs_set_vals
def test_plot_curves_after_set_vals():
    nx, pts, edges, cells = solved()
    for line in polylines(nx.plot_curves(5)):
        for x, y, z in line:
            assert math.isclose(z, u(x, y), abs_tol=1e-5)


@needs_set_vals
def test_plot_flux_reproduces_the_gradient():
    nx, pts, edges, cells = solved()
    for res in (0, 1, 2):
        assert nx.plot_flux(res) == [[], [], [], [], [], []]
    res = 5
    xs, ys, zs, us, vs, ws = nx.plot_flux(res)
    assert len(xs) == len(cells) * (res - 1) * (res - 2) // 2
    for x, y, z, a, b, w in zip(xs, ys, zs, us, vs, ws):
        assert z == 0.0 and w == 0.0
        gx, gy = grad_u(x, y)
        assert math.isclose(a, gx, abs_tol=1e-4) and math.isclose(b, gy, abs_tol=1e-4)
    # the same items, in whatever order the cells took the lock
    again = nx.plot_flux(res)
    assert sorted(zip(*again)) == sorted(zip(xs, ys, zs, us, vs, ws))


# ---------------------------------------------------------------------------------------------
# plots at any scale

FAN_CELLS = [(0, 1, 4), (0, 2, 4), (1, 3, 4), (2, 3, 4)]


def fan_points(side):
    return [(0.0, 0.0), (side, 0.0), (0.0, side), (side, side), (side / 2, side / 2)]


def fan(side, p, consts, load, force=0.0, solver="pcg"):
    """Four power-p cells around the centre of the square of side `side`, u held at 0 on its
    sides, constants `consts`, force force·load/side, moment (load·y/side, 0), solved to the floor.
    The map x -> x/side and the constants' factor c make it the unit fan (side 1, constants
    consts/c, force `force`, moment (y, 0)): u = (load·side/c)·u1(x/side), φ = (load/c)·φ1(x/side)."""
    cells = [(verts, (p, p)) for verts in FAN_CELLS]
    edges = {e: (p, set()) for (a, b, c), _ in cells for e in ((a, b), (a, c), (b, c))}
    nx = Nexus(fan_points(side), edges, cells)
    nx.set_boundary({0, 1, 2, 3}, {(0, 1), (0, 2), (1, 3), (2, 3)})
    nx.set_dofs()
    nx.set_solver()
    nx.set_consts(list(consts))
    f = Arena()
    f.new_var()
    f.new_var()
    nx.set_force(0, set(), f, [f.new_cst(force * load / side)])
    m = Arena()
    x, y = m.new_var(), m.new_var()
    nx.set_moment(0, set(), m, [m.mul_f64(y, load / side), m.new_cst(0.0)])
    nx.assemble()
    for _ in range(20):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            nx.solve(0.0, solver)
        if not caught or "x is unchanged" in str(caught[-1].message):
            break
    nx.set_vals()
    return nx


def by_point(xs, ys, values, side):
    """The values keyed by their points moved to the unit fan (to 9 digits), line ends left out."""
    return {(round(x / side, 9), round(y / side, 9)): v for x, y, v in zip(xs, ys, values) if not math.isnan(x)}


def in_triangle(x, y, corners):
    (x0, y0), (x1, y1), (x2, y2) = corners
    d = [(xb - xa) * (y - ya) - (yb - ya) * (x - xa)
         for (xa, ya), (xb, yb) in (((x0, y0), (x1, y1)), ((x1, y1), (x2, y2)), ((x2, y2), (x0, y0)))]
    return all(v >= 0 for v in d) or all(v <= 0 for v in d)


# A fan of side 1e-150, constants 1e-200·(1, 2, 0), moment (1e120·y/side, 0), so
# φ = 1e320·φ1, about 5e319, lies beyond the largest double: unchecked, plot_flux handed back
# inf and NaN. At side 2^-500 under constants 2^-664·(1, 2, 0), with loads 2^360 and a force as
# well (u is 0 under the moment alone), φ = 2^1024·φ1 lies just inside the range (up to about
# 9.9e307) and u = 2^524·u1: every scaling is a power of two, so the plots are the unit fan's
# scaled, to rounding: unchecked, φ was inf at powers 8 to 10, its sums leaving the range.
@needs_set_vals
@pytest.mark.parametrize("p", range(2, 11))
def test_plots_of_a_tiny_fan_are_the_unit_fan_scaled_or_overflow_error(p):
    flux = fan(1.0, p, (1.0, 2.0, 0.0), 1.0).plot_flux(4)
    with pytest.raises(OverflowError) as info:
        fan(1e-150, p, (1e-200, 2e-200, 0.0), 1e120).plot_flux(4)
    m = re.fullmatch(r"plot_flux\(4\): cell (\d): its flux, about (\S+), lies beyond the largest double "
                     r"\(1\.8e\+308\)", str(info.value))
    assert m, str(info.value)
    corners = [fan_points(1.0)[v] for v in FAN_CELLS[int(m[1])]]
    largest = max(max(abs(a), abs(b)) for x, y, _, a, b, _ in zip(*flux) if in_triangle(x, y, corners))
    assert float(m[2]) == pytest.approx(1e320 * largest, rel=5e-3)  # three digits

    # The unit fan solved by cr as well: how far two solves of it to their floors lie apart, which
    # with several workers (whose sums split as the pool runs) reaches 1e-6 at the high powers.
    side, c, load = 2.0 ** -500, 2.0 ** -664, 2.0 ** 360
    tiny, unit = fan(side, p, (c, 2 * c, 0.0), load, 1.0), fan(1.0, p, (1.0, 2.0, 0.0), 1.0, 1.0)
    other = fan(1.0, p, (1.0, 2.0, 0.0), 1.0, 1.0, "cr")
    tiny_flux, flux, other_flux = tiny.plot_flux(4), unit.plot_flux(4), other.plot_flux(4)
    for got, want, alt, k, e in [(tiny_flux, flux, other_flux, 3, 1024), (tiny_flux, flux, other_flux, 4, 1024),
                                 (tiny.plot_disp(3)[0], unit.plot_disp(3)[0], other.plot_disp(3)[0], 2, 524),
                                 (tiny.plot_curves(3), unit.plot_curves(3), other.plot_curves(3), 2, 524)]:
        g, w = by_point(got[0], got[1], got[k], side), by_point(want[0], want[1], want[k], 1.0)
        a = by_point(alt[0], alt[1], alt[k], 1.0)
        assert g.keys() == w.keys() == a.keys()
        spread = max(abs(a[key] - v) for key, v in w.items())
        for key, v in w.items():
            assert abs(math.ldexp(g[key], -e) - v) <= 1e-12 * abs(v) + 4 * spread, (k, key, spread)


def one_cell_disp(side, p=4, seg=12):
    """plot_disp(seg) of one power-p cell with corners (0, 0), (side, 0), (0.3, 0.9)·side and
    u = 1 prescribed: its triangles, sorted."""
    pts = [(0.0, 0.0), (side, 0.0), (0.3 * side, 0.9 * side)]
    edges = {e: (p, set()) for e in [(0, 1), (0, 2), (1, 2)]}
    nx = Nexus(pts, edges, [((0, 1, 2), (p, p))])
    nx.set_boundary({0, 1, 2}, set(edges))
    nx.set_dofs()
    a = Arena()
    a.new_var()
    a.new_var()
    nx.embed_bcond([0, 1, 2], sorted(edges), a, [a.new_cst(1.0)])
    nx.set_solver()
    nx.set_consts([1.0, 10.0, side * side])
    nx.assemble()
    nx.set_vals()
    return sorted(map(tuple, nx.plot_disp(seg)[1]))


@needs_set_vals
@pytest.mark.parametrize("e", [260, 380, 500])
def test_the_triangles_of_a_large_cell_are_those_of_its_shape(e):
    # The patch of a cell is the Delaunay triangulation of its sample points, whatever its size:
    # at side 2^100 every product of the sweep is a normal number and the area filter keeps every
    # triangle. Unchecked, the in-circle test's products overflowed from about 2^256 on, giving
    # another triangulation, and from 2^380 none.
    assert one_cell_disp(2.0 ** e) == one_cell_disp(2.0 ** 100)
