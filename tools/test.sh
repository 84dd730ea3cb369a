#!/usr/bin/env bash
# The README's test command, run by CI as .ci/run. Needs g++ with C++20, CMake and network access
# to PyPI; installs Debian's libgtest-dev when it is missing (with sudo unless run as root).
#  1. The README's first command, as written, in a fresh virtual environment (build/venv) into
#     which nothing was installed before: the install must bring all that the module needs at
#     run time, and the demo must run.
#  2. The test tools into that environment; the Python suite and mypy's check of the type stub
#     against the module installed in step 1.
#  3. The C++ suite under CTest, from a plain CMake build with warnings as errors.
#  4. Unless KESTROVAN_SKIP_SANITIZERS=1: the C++ and Python suites under AddressSanitizer +
#     UndefinedBehaviorSanitizer, and the parallel C++ tests under ThreadSanitizer.
# Every package pip installs is pinned by tools/test-pins.txt, pip itself included: the fresh
# environment first replaces the pip its interpreter bundles by the pinned one, which then takes
# the pins both as constraints (PIP_CONSTRAINT) and as build constraints for the isolated build of
# `pip install .` (PIP_BUILD_CONSTRAINT). A deprecation that pip, pytest (pyproject.toml) or mypy
# (tools/check_stub_types.py) reports fails the run. PYTHON names the interpreter the environment
# is made from (default python3). Build and test jobs follow the processors the command may use
# (nproc): `taskset -c 0,1 bash tools/test.sh` runs everything on two.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
pins=$root/tools/test-pins.txt

if [ ! -f /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" -eq 0 ]; then apt=apt-get; else apt="sudo apt-get"; fi
  $apt update -qq
  DEBIAN_FRONTEND=noninteractive $apt install -y -qq libgtest-dev
fi

export PIP_CONSTRAINT=$pins PIP_BUILD_CONSTRAINT=$pins PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
venv=$root/build/venv
rm -rf "$venv"
"${PYTHON:-python3}" -m venv "$venv"
# shellcheck disable=SC1091
source "$venv/bin/activate"  # python3 is now the environment's own
python3 -m pip install -q "$(grep '^pip==' "$pins")"
echo "== pip: $(python3 -m pip --version)"

# Runs a command whose output holds pip's, and fails when pip reported a deprecation.
no_pip_deprecation() {
  local log status=0
  log=$(mktemp)
  "$@" 2>&1 | tee "$log" || status=$?
  if grep -q '^DEPRECATION' "$log"; then
    echo "pip reported a deprecation (above): fix it or change the pins" >&2
    status=1
  fi
  rm -f "$log"
  return "$status"
}

echo "== The README's install and demo, in a fresh virtual environment"
no_pip_deprecation bash -c 'python3 -m pip install . && python3 examples/demo.py'
grep -q -- '--out DIR' <<<"$(python3 examples/demo.py --help)"  # the demo answers --help

echo "== Python suite against the installed module"
no_pip_deprecation python3 -m pip install -q pytest mypy tbb-devel
(cd tests/python && python3 -m pytest -q -p no:cacheprovider .)
echo "== Type stub of the installed module under mypy"
python3 tools/check_stub_types.py

jobs=$(nproc)
build() {  # build DIR TARGETS -- [cmake options...]
  local dir=$1 targets=()
  shift
  while [ "$1" != -- ]; do targets+=(--target "$1"); shift; done
  shift
  cmake -S . -B "$dir" -DKESTROVAN_BUILD_TESTS=ON -DPython_EXECUTABLE="$venv/bin/python3" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" "${targets[@]}"
}

echo "== C++ suite"
# Everything, benchmarks included, so that warnings anywhere fail the run.
build build/ci all -- -DKESTROVAN_WERROR=ON
ctest --test-dir build/ci --output-on-failure -j"$jobs"

if [ "${KESTROVAN_SKIP_SANITIZERS:-0}" != 1 ]; then
  # Light optimisation keeps the instrumented builds quick to compile and their reports exact.
  sanitize_opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  build build/asan kestrovan kestrovan_tests -- "${sanitize_opts[@]}" -DKESTROVAN_SANITIZE=address,undefined
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j"$jobs"
  PYTHON=python3 bash tools/asan_pytest.sh
  unset UBSAN_OPTIONS

  echo "== ThreadSanitizer (the files of the parallel tests)"
  build build/tsan kestrovan_tests -- "${sanitize_opts[@]}" -DKESTROVAN_SANITIZE=thread \
    "-DKESTROVAN_TEST_FILES=pool;spr;krylov;assemble;recover;model;energy;errnorm;plot"
  TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tools/tsan.supp" \
    ctest --test-dir build/tsan --output-on-failure -j"$jobs"
fi
