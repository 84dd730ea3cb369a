"""Type-checks the scripts in tests/typing and the README's example with mypy --strict against the
installed module, as a user's project would see it: run from an empty directory, so the only
types of kestrovan that mypy can find are those the installed distribution provides. typed_use.py
and the README's example (its first indented block that starts with "from kestrovan import",
taken from README.md itself so that the two cannot drift apart) must check clean and run, and
every line of typed_mistake.py marked "# expect: CODE" must draw exactly that error, and nothing
else may be reported (a deprecation of mypy's, a note or a warning on standard error, included);
so the check fails when the stub is not found as much as when it is wrong.

Usage: python3 tools/check_stub_types.py   (with the module and mypy installed for python3)
"""
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
HERE = ROOT / "tests" / "typing"
CLEAN = HERE / "typed_use.py"
MISTAKES = HERE / "typed_mistake.py"
README = ROOT / "README.md"
ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


def readme_example():
    """The README's example: the indented lines from "    from kestrovan import" up to the next
    line that is neither indented nor blank, unindented."""
    lines = README.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("    from kestrovan import"))
    block = []
    for line in lines[start:]:
        if line.strip() and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block).rstrip() + "\n"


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
        example = pathlib.Path(work) / "readme_example.py"
        example.write_text(readme_example())
        out = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", work,
             "--hide-error-context", "--no-error-summary", "--show-error-codes", str(CLEAN), str(example),
             str(MISTAKES)],
            cwd=work, capture_output=True, text=True)
        runs = [(name, subprocess.run([sys.executable, str(path)], cwd=work, capture_output=True, text=True))
                for name, path in ((CLEAN.name, CLEAN), ("the README's example", example))]
    got, other = set(), []
    for line in out.stdout.splitlines():
        m = ERROR.match(line)
        if m:
            got.add((pathlib.Path(m["file"]).name, int(m["line"]), m["code"]))
        elif ": note: " not in line or "deprecat" in line.lower():
            other.append(line)  # notes are context of errors, but a deprecation fails the check
    problems = [f"missing: {f}:{n}: [{c}]" for f, n, c in sorted(want - got)]
    problems += [f"unexpected: {f}:{n}: [{c}]" for f, n, c in sorted(got - want)]
    problems += [f"other output: {line}" for line in other]
    if out.returncode not in (0, 1) or out.stderr.strip():
        problems.append(f"mypy exit {out.returncode}: {out.stderr.strip()}")
    for name, run in runs:
        if run.returncode != 0:
            problems.append(f"{name} does not run: {run.stderr.strip()}")
    if not want or problems:
        print("type stub check FAILED\n" + out.stdout + "\n".join(problems), file=sys.stderr)
        return 1
    print(f"type stub: {CLEAN.name} and the README's example check clean and run, the {len(want)} mistakes in "
          f"{MISTAKES.name} are reported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
