#!/usr/bin/env bash
# Builds Velmora (release), makes sure the CUPS scheduler and avahi-daemon run, and runs it.
# Arguments are passed to the program (e.g. --headless; or a command such as "printers").
# Run by root, the service runs as the account velmora (scripts/service-account.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
BUILD=${VELMORA_BUILD:-$PWD/build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF </dev/null >/dev/null
cmake --build "$BUILD" -j "$(nproc)" </dev/null
# shellcheck source=/dev/null
source scripts/system-services.sh
velmora_system_services_start
# As root, the network service never runs as root: it runs as the system service's account.
# Commands (a first argument that is a word, as "printers") are the caller's own.
if [ "$(id -u)" -eq 0 ] && [[ ! ${1:-} =~ ^[a-z] ]]; then
  service_arguments=()
  for argument in "$@"; do
    case $argument in --headless | -autorun) ;; *) service_arguments+=("$argument") ;; esac
  done
  # shellcheck source=/dev/null
  source scripts/service-account.sh
  velmora_exec_as_service "$PWD" "$BUILD/app/velmora" "${service_arguments[@]}"
  exit 1
fi
exec "$BUILD/app/velmora" "$@"
