#!/usr/bin/env bash
# Installs every Debian package Velmora needs to build, run and test.
# Idempotent and non-interactive: safe to run on every build.
set -euo pipefail

# What building and running Velmora needs.
PACKAGES=(
  build-essential cmake pkg-config ninja-build
  clang libclang-rt-14-dev clang-format
  libcups2-dev cups cups-client cups-filters cups-ipp-utils cups-bsd
  libmupdf-dev mupdf-tools libheif-dev libheif-examples
  libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libjpeg-dev zlib1g-dev
  libharfbuzz-dev libfreetype-dev
  libavahi-compat-libdnssd-dev avahi-daemon avahi-utils dbus
  libgnutls28-dev gnutls-bin openssl libldns-dev
  libpam0g-dev libsane-dev sane-utils libqrencode-dev
  qt6-base-dev
  curl ghostscript iproute2 xdg-utils qpdf libdeflate-dev
  dpkg-dev lintian desktop-file-utils appstream systemd man-db file
)
# --tests: the tests' own tools and the real peers they talk to.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  bind9 bind9-utils dnsutils
  libpam-wrapper
  sane-airscan
  xvfb xdotool x11-utils
  chromium chromium-driver python3-selenium
  qrencode zbar-tools librsvg2-bin
)
# --bench: the independent clients and the static file server the benchmarks compare with.
BENCH_PACKAGES=(wrk nghttp2-client nginx-light)

for option in "$@"; do
  case "$option" in
  --tests) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  --bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
  *)
    echo "setup-deps.sh: unknown option $option (--tests, --bench)" >&2
    exit 2
    ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq </dev/null
# Packages with a daemon of their own (the tests' DNS server, the benchmarks' web server) are
# only run privately by the tests: installing them must not start or enable a system service.
# policy-rc.d tells the maintainer scripts so for the time of this install.
POLICY=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  own_policy=1
fi
status=0
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null || status=$?
if [ "$own_policy" = 1 ]; then
  $SUDO rm -f "$POLICY"
fi
# Nor start at the next boot.
for p in "${missing[@]}"; do
  case "$p" in
  bind9) $SUDO systemctl disable named.service >/dev/null 2>&1 || true ;;
  nginx-light) $SUDO systemctl disable nginx.service >/dev/null 2>&1 || true ;;
  esac
done
exit "$status"
