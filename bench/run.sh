#!/usr/bin/env bash
# Builds the benchmarks (release, no sanitizers) and runs each one; every benchmark prints
# its own figures. Pass names (e.g. bench_urf) to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
BUILD=${VELMORA_BENCH_BUILD:-$PWD/build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=ON -DVELMORA_FUZZ=OFF </dev/null
cmake --build "$BUILD" -j "$(nproc)" </dev/null
export VELMORA_SOURCE_DIR=$PWD
for exe in "$BUILD"/bench/bench_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  echo "== $name"
  "$exe"
done
