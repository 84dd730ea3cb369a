#!/usr/bin/env bash
# Repeats what timing could break, stopping at the first failure: the whole CI entry (default
# 3 times in a row), then the AddressSanitizer Python stage (default 20 times in a row) on the
# build the CI runs left. Not part of CI; run it before landing a change to the pool or to a
# parallel loop. Usage: bash tools/soak.sh [ci_runs] [asan_runs]
set -euo pipefail
cd "$(dirname "$0")/.."
ci_runs=${1:-3}
asan_runs=${2:-20}
for i in $(seq "$ci_runs"); do
  start=$SECONDS
  bash .ci/run >/tmp/kestrovan-soak-ci.log 2>&1 || { echo "CI run $i failed; see /tmp/kestrovan-soak-ci.log"; exit 1; }
  echo "CI run $i passed in $((SECONDS - start)) s"
done
for i in $(seq "$asan_runs"); do
  start=$SECONDS
  bash tools/asan_pytest.sh >/tmp/kestrovan-soak-asan.log 2>&1 || { echo "ASan Python run $i failed; see /tmp/kestrovan-soak-asan.log"; exit 1; }
  echo "ASan Python run $i passed in $((SECONDS - start)) s: $(tail -1 /tmp/kestrovan-soak-asan.log)"
done
