#!/usr/bin/env bash
# Builds Velmora (release) and runs it. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
BUILD=${VELMORA_BUILD:-$PWD/build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF </dev/null
cmake --build "$BUILD" -j "$(nproc)" </dev/null
exec "$BUILD/app/velmora" "$@"
