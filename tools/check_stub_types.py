"""Type-checks the scripts in tests/typing with mypy --strict against the installed module, as a
user's project would see it: run from an empty directory, so the only types of kestrovan that
mypy can find are those the installed distribution provides. typed_use.py must check clean (and run), and
every line of typed_mistake.py marked "# expect: CODE" must draw exactly that error, and nothing
else may be reported; so the check fails when the stub is not found as much as when it is wrong.

Usage: python3 tools/check_stub_types.py   (with the module and mypy installed for python3)
"""
import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent.parent / "tests" / "typing"
CLEAN = HERE / "typed_use.py"
MISTAKES = HERE / "typed_mistake.py"
ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


def expected():
    marks = set()
    for number, text in enumerate(MISTAKES.read_text().splitlines(), 1):
        m = re.search(r"# expect: ([a-z-]+)$", text)
        if m:
            marks.add((MISTAKES.name, number, m.group(1)))
    return marks


def main():
    want = expected()
    with tempfile.TemporaryDirectory() as work:
        out = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", work,
             "--hide-error-context", "--no-error-summary", "--show-error-codes", str(CLEAN), str(MISTAKES)],
            cwd=work, capture_output=True, text=True)
    got, other = set(), []
    for line in out.stdout.splitlines():
        m = ERROR.match(line)
        if m:
            got.add((pathlib.Path(m["file"]).name, int(m["line"]), m["code"]))
        elif ": note: " not in line:
            other.append(line)
    problems = [f"missing: {f}:{n}: [{c}]" for f, n, c in sorted(want - got)]
    problems += [f"unexpected: {f}:{n}: [{c}]" for f, n, c in sorted(got - want)]
    problems += [f"other output: {line}" for line in other]
    if out.returncode not in (0, 1) or out.stderr.strip():
        problems.append(f"mypy exit {out.returncode}: {out.stderr.strip()}")
    run = subprocess.run([sys.executable, str(CLEAN)], capture_output=True, text=True)
    if run.returncode != 0:
        problems.append(f"{CLEAN.name} does not run: {run.stderr.strip()}")
    if not want or problems:
        print("type stub check FAILED\n" + out.stdout + "\n".join(problems), file=sys.stderr)
        return 1
    print(f"type stub: {CLEAN.name} checks clean and runs, the {len(want)} mistakes in {MISTAKES.name} are reported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
