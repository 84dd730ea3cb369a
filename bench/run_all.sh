#!/usr/bin/env bash
# Builds what the benchmarks need and runs every benchmark in bench/, printing their figures:
# the C++ ones (bench/*.cpp, built by CMake with the test suite switched on) and then the Python
# ones (bench/*.py) against the extension module from the same build, so that all figures come
# from the same sources.
#
# Usage: bash bench/run_all.sh [--quick] [--installed] [--help]
#   The build comes first, then the full run, or with --quick a short one; DEVELOPING.md gives the
#   quick run's time as measured, with its conditions.
#   --quick      the sizes listed below: checks that every benchmark runs
#   --installed  run the Python benchmarks against the installed module (python3 -m pip install .)
#                instead of building it here
# Environment: PYTHON (default python3), BUILD_DIR (default build/bench), KESTROVAN_NUM_THREADS
# (passed on: benchmarks that compare worker counts set it per child process themselves).
set -uo pipefail
cd "$(dirname "$0")/.."

# Arguments of each benchmark in quick mode (none: its defaults).
quick_args() {
  case "$1" in
    bench_spr) echo 1e6 ;;
    bench_solve) echo "5e4 4,8" ;;
    bench_assemble_kernel) echo 0.05 ;;
    bench_assemble) echo "2000 2,6" ;;
    bench_plot) echo "3 4,10" ;;
    bench_report) echo 2000 ;;
    bench_model) echo "--dofs 5e4" ;;
    bench_threads) echo "--counts 1,4,16 --runs 2" ;;
    bench_calls) echo "--parts loop,strip,curl --calls 3" ;;
  esac
}

quick=0
installed=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --installed) installed=1 ;;
    -h|--help)
      sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"
      echo
      echo "The benchmarks, in the order they run, with their arguments under --quick and their usage:"
      for src in bench/*.cpp bench/*.py; do
        name=$(basename "${src%.*}")
        printf '  %-22s --quick: %s\n' "$name" "$(quick_args "$name")"
        printf '  %-22s %s\n' "" "$(grep -m1 -o 'Usage: .*' "$src")"
      done
      exit 0 ;;
    *) echo "usage: bash bench/run_all.sh [--quick] [--installed] [--help]" >&2; exit 2 ;;
  esac
done

py=${PYTHON:-python3}
build=${BUILD_DIR:-build/bench}
jobs=$(nproc)

# The build needs GoogleTest (the bench targets sit behind KESTROVAN_BUILD_TESTS) and oneTBB's
# development package from PyPI, as tools/test.sh installs them.
if [ ! -f /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" -eq 0 ]; then apt=apt-get; else apt="sudo apt-get"; fi
  $apt update -qq && DEBIAN_FRONTEND=noninteractive $apt install -y -qq libgtest-dev || exit 1
fi
$py -m pip install -q --root-user-action=ignore --disable-pip-version-check "tbb-devel==2023.2.0" || exit 1

cpp_benches=()
for src in bench/*.cpp; do cpp_benches+=("$(basename "$src" .cpp)"); done
targets=("${cpp_benches[@]}")
[ "$installed" -eq 1 ] || targets+=(kestrovan)

echo "== building ${targets[*]} in $build"
cmake -S . -B "$build" -DKESTROVAN_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$py")" >/dev/null || exit 1
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null || exit 1

if [ "$installed" -eq 1 ]; then
  pyenv=()
else
  pyenv=(env "PYTHONPATH=$PWD/$build${PYTHONPATH:+:$PYTHONPATH}")
fi
"${pyenv[@]}" "$py" -c 'import kestrovan, sys; print("module:", kestrovan.__file__)' || exit 1

failed=()
run() {  # name, command...
  local name=$1
  shift
  echo
  echo "== $name"
  local t0=$SECONDS
  if "$@"; then
    echo "-- $name: $((SECONDS - t0)) s"
  else
    echo "-- $name FAILED (exit $?)"
    failed+=("$name")
  fi
}

for name in "${cpp_benches[@]}"; do
  args=()
  [ "$quick" -eq 1 ] && read -r -a args <<<"$(quick_args "$name")"
  run "$name" "$build/$name" "${args[@]}"
done
for src in bench/*.py; do
  name=$(basename "$src" .py)
  args=()
  [ "$quick" -eq 1 ] && read -r -a args <<<"$(quick_args "$name")"
  run "$name" "${pyenv[@]}" "$py" "$src" "${args[@]}"
done

echo
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all benchmarks ran"
