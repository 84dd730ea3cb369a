"""The worker pool under an address-space limit (RLIMIT_AS, as `ulimit -v` sets it): whatever the
headroom, and whether the pool started before or after the limit was set, a parallel call ends in
its result, MemoryError or the pool's start error, never in a signal or an exit from the loader;
and after the limit is lifted the next call runs on the whole pool again."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

HEADROOMS_MB = list(range(5, 301, 11))  # steps that fall at every offset from the 4 MB thread stacks

# The first parallel call of a model of 1800 cells of power 7 is set_solver (its pattern fill
# allocates with every worker). argv: "before" (the limit comes before the pool starts) or
# "after", then the headrooms in MB. Prints per headroom: the outcome under the limit, the
# outcome of the same call without it, and the thread count then.
_CHILD = """
import os, resource, sys
sys.path[:0] = [{here!r}]
from test_plot import grid
from kestrovan import Nexus

START = "The global thread pool has not been initialized.: "
pts, edges, cells, _, _ = grid(30, 7)
nx = Nexus(pts, edges, cells)
nx.set_dofs()

def outcome():
    try:
        nx.set_solver()
        return "result"
    except MemoryError:
        return "MemoryError"
    except BaseException as e:
        if type(e).__name__ == "FatalError" and e.args[0].startswith(START):
            return "start error"
        return repr(e)

def size():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

when, heads = sys.argv[1], sys.argv[2:]
if when == "after":
    assert outcome() == "result"
for mb in heads:
    resource.setrlimit(resource.RLIMIT_AS, (size() + int(mb) * 2**20, resource.RLIM_INFINITY))
    limited = outcome()
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(mb, limited, outcome(), len(os.listdir("/proc/self/task")), sep="|", flush=True)
"""


def run_child(workers, when, heads):
    script = _CHILD.format(here=os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, KESTROVAN_NUM_THREADS=str(workers))
    out = subprocess.run([sys.executable, "-c", script, when, *map(str, heads)], env=env,
                         capture_output=True, text=True, timeout=600)
    return out.returncode, out.stdout.splitlines(), out.stderr


@pytest.mark.parametrize("workers", [4, 16])
def test_calls_under_an_address_space_limit(workers, address_limit):
    # Before: a fresh process per headroom, so the pool starts under the limit; after: one
    # process whose pool ran first, every headroom in turn.
    jobs = [(workers, "before", [mb]) for mb in HEADROOMS_MB] + [(workers, "after", HEADROOMS_MB)]
    with ThreadPoolExecutor(max_workers=4) as ex:
        runs = list(ex.map(lambda job: (job, run_child(*job)), jobs))
    for (_, when, heads), (code, lines, err) in runs:
        assert code == 0, (when, heads, code, err[-2000:])  # no signal, no loader exit
        assert len(lines) == len(heads), (when, heads, err[-2000:])
        for line in lines:
            mb, limited, unlimited, threads = line.split("|")
            assert limited in ("result", "MemoryError", "start error"), (when, line)
            if limited == "start error":
                assert when == "before" and unlimited == "start error", line  # the start error repeats
            else:
                # All workers were made at the start and none since; the pool serves again.
                assert unlimited == "result" and threads == str(workers), (when, line)
