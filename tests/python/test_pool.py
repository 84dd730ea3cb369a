"""The worker pool from Python: its thread count from the environment, and its start under an
address-space limit (RLIMIT_AS, as `ulimit -v` sets it). Whatever the headroom, and whether the
pool started before or after the limit was set, a parallel call ends in its result, MemoryError or
the pool's start error, never in a signal or an exit from the loader; after the limit is lifted
the next call runs on the whole pool again; and the start error tells what room the pool needs."""
import os
import re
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


# A small model's first parallel call (set_solver) under the given environment and, when a room
# in MiB is given, under an address-space limit that leaves that much above what the process has
# mapped. Prints the outcome, the threads of the process after it and the error's message.
_START_CHILD = """
import os, resource, sys
from kestrovan import Nexus
nx = Nexus([(0, 0), (1, 0), (0, 1)], {(0, 1): (2, set()), (0, 2): (2, set()), (1, 2): (2, set())},
           [((0, 1, 2), (2, 2))])
nx.set_dofs()
if sys.argv[1] != "-":
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + int(sys.argv[1]) * 2**20, resource.RLIM_INFINITY))
try:
    nx.set_solver()
    outcome, message = "result", ""
except BaseException as e:
    outcome, message = type(e).__name__, e.args[0] if e.args else ""
print(outcome, len(os.listdir("/proc/self/task")), message, sep="|")
"""

_THREAD_VARS = ("KESTROVAN_NUM_THREADS", "OMP_NUM_THREADS", "MALLOC_ARENA_MAX")


def start_child(settings, room=None):
    """(outcome, threads of the process, message) of _START_CHILD; the thread-count variables
    and MALLOC_ARENA_MAX are those of `settings` only."""
    env = {k: v for k, v in os.environ.items() if k not in _THREAD_VARS}
    env.update(settings)
    out = subprocess.run([sys.executable, "-c", _START_CHILD, "-" if room is None else str(room)], env=env,
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    outcome, threads, message = out.stdout.strip().split("|", 2)
    return outcome, int(threads), message


CAP = 4096  # the pool's limit on its thread count


def started(threads):
    """(outcome, threads of the process) of a pool asked for `threads` threads: all of them, or,
    past the cap, the start error in a process of one thread."""
    return ("result", threads) if threads <= CAP else ("FatalError", 1)


def test_thread_count_from_the_environment():
    # The count is of threads in the process, the calling thread included. A value is a count
    # only when it is all digits: a negative one falls back to OMP_NUM_THREADS like any other
    # text. Counts far above the logical processors are accepted, up to the cap.
    logical = len(os.sched_getaffinity(0))
    cases = [
        ({"KESTROVAN_NUM_THREADS": "3"}, 3),
        ({"KESTROVAN_NUM_THREADS": "1", "OMP_NUM_THREADS": "4"}, 1),
        ({"KESTROVAN_NUM_THREADS": "-3", "OMP_NUM_THREADS": "2"}, 2),
        ({"KESTROVAN_NUM_THREADS": "-3"}, logical),
        ({"KESTROVAN_NUM_THREADS": "2.5", "OMP_NUM_THREADS": "0"}, logical),
        ({"KESTROVAN_NUM_THREADS": "0", "OMP_NUM_THREADS": "2"}, logical),
        ({"OMP_NUM_THREADS": " 5 "}, 5),
        ({}, logical),
        ({"KESTROVAN_NUM_THREADS": str(min(8 * logical, CAP))}, min(8 * logical, CAP)),
    ]
    with ThreadPoolExecutor(max_workers=4) as ex:
        got = list(ex.map(lambda case: start_child(case[0]), cases))
    for (settings, threads), (outcome, counted, message) in zip(cases, got):
        assert (outcome, counted) == started(threads), (settings, message)


def test_a_count_above_the_limit_names_the_value_given():
    # A count past 64 bits has no other exact form than the text given.
    for settings, shown in [({"KESTROVAN_NUM_THREADS": "100000000000000000000000"}, "100000000000000000000000 (KESTROVAN_NUM_THREADS)"),
                            ({"KESTROVAN_NUM_THREADS": "x", "OMP_NUM_THREADS": " 5000"}, "5000 (OMP_NUM_THREADS)")]:
        outcome, _, message = start_child(settings)
        assert (outcome, message) == ("FatalError", "The global thread pool has not been initialized.: the worker "
                                      f"count {shown} exceeds the limit of 4096"), settings


def test_what_the_start_needs_under_an_address_space_limit(address_limit):
    # The start error states the room a pool of t threads needs above what the process has
    # mapped: `low` at least (the workers' stacks and the scheduler), and `high`, sure to do
    # whatever the C library reserves for each worker's allocator. With room for the workers'
    # stacks alone the start fails with that error; with `high` the pool starts all t threads.
    # Between the two the outcome depends on the C library and is not asserted.
    start = "The global thread pool has not been initialized.: "
    need = re.compile(r"a pool of (\d+) threads needs (\d+) MiB .* a limit that leaves less than (\d+) MiB can fail")
    threads = (8, 64)
    with ThreadPoolExecutor(max_workers=2) as ex:
        refused = list(ex.map(lambda t: start_child({"KESTROVAN_NUM_THREADS": str(t)}, room=4 * (t - 1)), threads))
    highs = []
    for t, (outcome, _, message) in zip(threads, refused):
        assert outcome == "FatalError" and message.startswith(start), message
        m = need.search(message)
        assert m and int(m[1]) == t, message
        low, high = int(m[2]), int(m[3])
        assert 4 * (t - 1) < low < high, message
        highs.append(high)
    with ThreadPoolExecutor(max_workers=2) as ex:
        got = list(ex.map(lambda c: start_child({"KESTROVAN_NUM_THREADS": str(c[0])}, c[1]), zip(threads, highs)))
    for t, high, (outcome, counted, message) in zip(threads, highs, got):
        assert (outcome, counted) == ("result", t), (t, high, message)
