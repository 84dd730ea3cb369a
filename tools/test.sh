#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test: the C++ suite under CTest and
# the Python suite under pytest against the installed module, and mypy on typed scripts against
# the installed type stub (tools/check_stub_types.py); then the same suites once more
# under AddressSanitizer + UndefinedBehaviorSanitizer, and the parallel C++ tests under
# ThreadSanitizer. Set KESTROVAN_SKIP_SANITIZERS=1 to run the plain suites only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ ! -f /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" -eq 0 ]; then apt=apt-get; else apt="sudo apt-get"; fi
  $apt update -qq
  DEBIAN_FRONTEND=noninteractive $apt install -y -qq libgtest-dev
fi

py=${PYTHON:-python3}
pip_quiet=(-q --root-user-action=ignore --disable-pip-version-check)
$py -m pip install "${pip_quiet[@]}" "tbb-devel==2023.2.0" "scikit-build-core>=0.10" pytest

jobs=$(nproc)
configure() {  # configure DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DKESTROVAN_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$py")" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

echo "== C++ and Python suites"
configure build/ci -DKESTROVAN_WERROR=ON
ctest --test-dir build/ci --output-on-failure -j"$jobs"
$py -m pip install "${pip_quiet[@]}" .
(cd tests/python && $py -m pytest -q -p no:cacheprovider .)
echo "== Type stub of the installed module under mypy"
$py -m pip install "${pip_quiet[@]}" mypy
$py tools/check_stub_types.py

if [ "${KESTROVAN_SKIP_SANITIZERS:-0}" != 1 ]; then
  # Light optimisation keeps the instrumented builds quick to compile and their reports exact.
  sanitize_opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  configure build/asan "${sanitize_opts[@]}" -DKESTROVAN_SANITIZE=address,undefined
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j"$jobs"
  PYTHON=$py bash tools/asan_pytest.sh
  unset UBSAN_OPTIONS

  echo "== ThreadSanitizer (parallel tests)"
  configure build/tsan "${sanitize_opts[@]}" -DKESTROVAN_SANITIZE=thread
  TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tools/tsan.supp" \
    ctest --test-dir build/tsan --output-on-failure -j"$jobs" \
    -R 'Pool|Spr|Krylov|Assemble|Scatter|Recover|Model|EmbedBcond|Energy|Err|Plot'
fi
