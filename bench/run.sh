#!/usr/bin/env bash
# Builds the benchmarks (release, no sanitizers) and runs each one; every benchmark prints
# its own figures. Pass names (e.g. bench_urf) to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh --tests --bench
BUILD=${VELMORA_BENCH_BUILD:-$PWD/build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=ON -DVELMORA_FUZZ=OFF </dev/null
# Only the benchmarks asked for are built when names are given.
if [ $# -gt 0 ]; then
  cmake --build "$BUILD" -j "$(nproc)" --target "$@" </dev/null
else
  cmake --build "$BUILD" -j "$(nproc)" </dev/null
fi
export VELMORA_SOURCE_DIR=$PWD
# ippeveprinter, the reference of bench_ipp, needs a DNS-SD daemon: the loopback-only one of
# the tests (started here when none answers and this user may; its row says when it is absent).
# shellcheck source=/dev/null
source scripts/test-services.sh
trap velmora_services_stop EXIT
velmora_services_start >/dev/null 2>&1 || echo "bench: no DNS-SD daemon; ippeveprinter's figures are left out"
for exe in "$BUILD"/bench/bench_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  echo "== $name"
  "$exe"
done
