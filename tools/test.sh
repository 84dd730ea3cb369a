#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test: the C++ suite under CTest
# and the Python suite under pytest against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" -eq 0 ]; then apt=apt-get; else apt="sudo apt-get"; fi
  $apt update -qq
  DEBIAN_FRONTEND=noninteractive $apt install -y -qq libgtest-dev
fi

py=${PYTHON:-python3}
$py -m pip install -q --root-user-action=ignore --disable-pip-version-check \
  "tbb-devel==2023.2.0" "scikit-build-core>=0.10" pytest

jobs=$(nproc)
cmake -S . -B build/ci -DKESTROVAN_BUILD_TESTS=ON -DKESTROVAN_WERROR=ON -DPython_EXECUTABLE="$(command -v $py)" >/dev/null
cmake --build build/ci -j"$jobs"
ctest --test-dir build/ci --output-on-failure -j"$jobs"

$py -m pip install -q --root-user-action=ignore --disable-pip-version-check .
cd tests/python && $py -m pytest -q -p no:cacheprovider .
