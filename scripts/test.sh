#!/usr/bin/env bash
# Builds Velmora with the sanitizers and runs the whole test suite under CTest.
# Installs what it needs and starts the services the tests use (and stops them again).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup-deps.sh --tests
# Include arrows point down the layers and the sources are formatted; cheap, so it goes first.
bash scripts/check-tree.sh

# A compiler cache, where the machine has one, makes rebuilds of unchanged sources quick.
LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

BUILD=${VELMORA_TEST_BUILD:-$ROOT/build-test}
cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMORA_SANITIZE=ON -DVELMORA_TESTS=ON "${LAUNCHER[@]}" </dev/null
cmake --build "$BUILD" -j "$(nproc)" </dev/null

# The configuration the run command and the benchmarks use (default compiler, optimised)
# must build too: its compiler warns about other things.
RELEASE_BUILD=${VELMORA_RELEASE_BUILD:-$ROOT/build-release-check}
cmake -S . -B "$RELEASE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF -DVELMORA_BENCH=ON -DVELMORA_FUZZ=OFF "${LAUNCHER[@]}" </dev/null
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

# The tests run in a network and mount namespace of their own, with their own D-Bus system
# bus and avahi-daemon (mDNS on loopback only), which scripts/test-services.sh starts there
# and stops again: the machine's own daemons (a desktop's avahi-daemon among them) are
# neither used nor disturbed, and a test may restart the daemon it is given.
# shellcheck source=/dev/null
source scripts/test-services.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
# Leaks inside system libraries (tests/lsan_suppressions.txt) are not ours to fix.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan_suppressions.txt:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export AVAHI_COMPAT_NOWARN=1
cd "$BUILD"
# A skipped test is no pass: the run fails on any skip that tests/skip_allowlist.txt does not
# name (each entry there says why that skip is expected on the CI machine).
set +e
velmora_run_in_test_namespace ctest --output-on-failure --timeout 900 -j "$(nproc)" </dev/null |
  tee "$BUILD/ctest-output.log"
status=${PIPESTATUS[0]}
set -e
# Without root the namespace was made with sudo: what the tests left in the build is given
# back to this user.
if [ "$(id -u)" -ne 0 ]; then
  sudo -n chown -R "$(id -u):$(id -g)" "$BUILD" 2>/dev/null || true
fi
bash "$ROOT/scripts/check-skips.sh" "$ROOT/tests/skip_allowlist.txt" "$BUILD/ctest-output.log" || status=1
exit "$status"
