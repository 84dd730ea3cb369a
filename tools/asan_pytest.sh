#!/usr/bin/env bash
# Runs the Python suite against the AddressSanitizer + UBSan build in build/asan (made by
# tools/test.sh). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=${PYTHON:-python3}
# The interpreter itself is not built with the sanitizer: preload its runtime (and the C++
# runtime, whose exception entry points it intercepts), and leave leak checking to the C++ run
# (the interpreter keeps objects alive until exit).
cd tests/python
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=0 \
  PYTHONPATH="$root/build/asan" "$py" -m pytest -q -p no:cacheprovider . "$@"
