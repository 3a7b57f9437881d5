#!/usr/bin/env bash
# Installs every Debian package Velmora needs to build, run and test.
# Idempotent and non-interactive: safe to run on every build.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcups2-dev cups cups-client cups-filters cups-ipp-utils cups-bsd
  libmupdf-dev mupdf-tools libheif-dev libheif-examples
  libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libjpeg-dev zlib1g-dev
  libharfbuzz-dev libfreetype-dev
  libavahi-compat-libdnssd-dev avahi-daemon avahi-utils dbus
  bind9 bind9-utils dnsutils
  libgnutls28-dev gnutls-bin openssl
  libpam0g-dev libpam-wrapper
  qt6-base-dev
  curl ghostscript iproute2 xdg-utils qpdf libdeflate-dev
  wrk nghttp2-client nginx-light
  sane-utils libsane-dev sane-airscan
  xvfb xdotool x11-utils
  chromium chromium-driver python3-selenium
  libqrencode-dev qrencode zbar-tools librsvg2-bin
  dpkg-dev lintian desktop-file-utils appstream systemd man-db file
)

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
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
