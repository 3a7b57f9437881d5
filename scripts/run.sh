#!/usr/bin/env bash
# Builds Velmora (release), makes sure the CUPS scheduler and avahi-daemon run, and runs it.
# Arguments are passed to the program (e.g. --headless; or a command such as "printers").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
BUILD=${VELMORA_BUILD:-$PWD/build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF </dev/null >/dev/null
cmake --build "$BUILD" -j "$(nproc)" </dev/null
# shellcheck source=/dev/null
source scripts/system-services.sh
velmora_system_services_start
exec "$BUILD/app/velmora" "$@"
