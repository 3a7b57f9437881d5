#!/usr/bin/env bash
# Builds Velmora's Debian package, BUILD/velmora_<version>_<arch>.deb (BUILD: build/, or the
# folder named by VELMORA_BUILD), from a release build installed under /usr. Prints the
# package's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
BUILD=${VELMORA_BUILD:-$PWD/build}
# A build folder that exists keeps its other choices (the test script's has the benchmarks).
options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr)
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  options+=(-DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF)
fi
cmake -S . -B "$BUILD" -G Ninja "${options[@]}" </dev/null >/dev/null
cmake --build "$BUILD" -j "$(nproc)" </dev/null
rm -f "$BUILD"/velmora_*.deb
(cd "$BUILD" && cpack -G DEB -B "$BUILD" </dev/null >"$BUILD/cpack.log") ||
  { cat "$BUILD/cpack.log" >&2; exit 1; }
package=$(ls "$BUILD"/velmora_*.deb)
echo "$package"
