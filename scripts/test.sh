#!/usr/bin/env bash
# Builds Velmora with the sanitizers and runs the whole test suite under CTest.
# Installs what it needs and starts the services the tests use (and stops them again).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup-deps.sh
# Include arrows point down the layers and the sources are formatted; cheap, so it goes first.
bash scripts/check-tree.sh

BUILD=${VELMORA_TEST_BUILD:-$ROOT/build-test}
cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMORA_SANITIZE=ON -DVELMORA_TESTS=ON </dev/null
cmake --build "$BUILD" -j "$(nproc)" </dev/null

# The configuration the run command and the benchmarks use (default compiler, optimised)
# must build too: its compiler warns about other things.
RELEASE_BUILD=${VELMORA_RELEASE_BUILD:-$ROOT/build-release-check}
cmake -S . -B "$RELEASE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF -DVELMORA_BENCH=ON -DVELMORA_FUZZ=OFF </dev/null
cmake --build "$RELEASE_BUILD" -j "$(nproc)" </dev/null
# The Debian package, from that build; run as root where no Velmora package is installed
# already (CI), its test installs it for real with dpkg and removes it again, else it unpacks
# it into a scratch root. VELMORA_PACKAGE_INSTALL=0 keeps a root run from installing it.
VELMORA_PACKAGE=$(VELMORA_BUILD=$RELEASE_BUILD bash scripts/package.sh | tail -n 1)
export VELMORA_PACKAGE
if [ -z "${VELMORA_PACKAGE_INSTALL:-}" ] && [ "$(id -u)" -eq 0 ] \
  && ! dpkg-query -W -f='${Status}' velmora 2>/dev/null | grep -q 'ok installed'; then
  export VELMORA_PACKAGE_INSTALL=1
fi

# Services the tests talk to (mDNS on loopback only), stopped when this script ends. Without
# them the mDNS tests would only skip, so a failure to start them ends the run here.
# shellcheck source=/dev/null
source scripts/test-services.sh
trap velmora_services_stop EXIT
if ! velmora_services_start; then
  echo "test.sh: the test services (D-Bus system bus, avahi-daemon on lo) could not be started" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
# Leaks inside system libraries (tests/lsan_suppressions.txt) are not ours to fix.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan_suppressions.txt:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export AVAHI_COMPAT_NOWARN=1
cd "$BUILD"
# A skipped test is no pass: the run fails on any skip that tests/skip_allowlist.txt does not
# name (each entry there says why that skip is expected on the CI machine).
set +e
ctest --output-on-failure --timeout 900 -j "$(nproc)" </dev/null | tee "$BUILD/ctest-output.log"
status=${PIPESTATUS[0]}
set -e
bash "$ROOT/scripts/check-skips.sh" "$ROOT/tests/skip_allowlist.txt" "$BUILD/ctest-output.log" || status=1
exit "$status"
