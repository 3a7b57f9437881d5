#!/usr/bin/env bash
# The scanners through the whole program: a headless Velmora in a private home, SANE's test
# backend as the PC's only scanner (a private SANE configuration), the command line sharing
# it to the running service, sane-airscan's scanimage scanning from it, airscan-discover
# finding it over the loopback avahi-daemon with rs=eSCL, its uuid kept across a restart,
# and unshare-scanner withdrawing it at once.
#
#   velmora_scanner_test.sh VELMORA
set -uo pipefail
VELMORA=$1
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/private-cupsd.sh
source "$HERE/../../scripts/private-cupsd.sh"
WORK=$(mktemp -d /tmp/velmora-scanner-XXXXXX)
PID=
fail() {
  echo "FAIL: $*"
  [ -f "$WORK/velmora.out" ] && tail -20 "$WORK/velmora.out"
  exit 1
}
stop_velmora() {
  velmora_stop_process "$PID"
  PID=
}
trap 'stop_velmora; rm -rf "$WORK"' EXIT

PORT=$(velmora_free_port) || fail "no free port"
mkdir -p "$WORK/home" "$WORK/run" "$WORK/sane" "$WORK/client"
chmod 700 "$WORK/run"
printf 'test\n' >"$WORK/sane/dll.conf"
printf 'number_of_devices 1\ngeometry_max 300.0\n' >"$WORK/sane/test.conf"
printf 'airscan\n' >"$WORK/client/dll.conf"
printf '[devices]\n"Velmora" = http://127.0.0.1:%s/eSCL/, eSCL\n[options]\ndiscovery = disable\nws-discovery = off\n' \
  "$PORT" >"$WORK/client/airscan.conf"
# The discovering client has no configured device and discovers over DNS-SD.
mkdir -p "$WORK/discover"
printf 'airscan\n' >"$WORK/discover/dll.conf"
printf '[options]\nws-discovery = off\n' >"$WORK/discover/airscan.conf"
export VELMORA_HOME="$WORK/home" HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run"
export SANE_CONFIG_DIR="$WORK/sane" AVAHI_COMPAT_NOWARN=1

start_velmora() {
  "$VELMORA" --headless --port "$PORT" >>"$WORK/velmora.out" 2>&1 &
  PID=$!
  for _ in $(seq 1 100); do
    timeout 10 "$VELMORA" jobs >/dev/null 2>&1 && curl -s -o /dev/null "http://127.0.0.1:$PORT/" &&
      return 0
    sleep 0.1
  done
  fail "velmora did not start"
}
scan() { # scanimage through sane-airscan; extra options follow
  SANE_CONFIG_DIR="$WORK/client" timeout 120 scanimage -d airscan:e0:Velmora "$@" 2>"$WORK/scan.err"
}
# The TXT value of key $1 of the advertised scanner (empty when not advertised).
txt_value() {
  timeout 15 avahi-browse -rtp _uscan._tcp 2>/dev/null | grep '^=' | grep 'Velmora Scanner' |
    grep -o "\"$1=[^\"]*\"" | head -1 | sed "s/^\"$1=//; s/\"\$//"
}

start_velmora
timeout 30 "$VELMORA" scanners | grep -q $'^test:0\t.*\tnot shared$' || fail "scanners lists no unshared test:0"
timeout 30 "$VELMORA" share-scanner test:0 "Velmora Scanner" || fail "share-scanner"
timeout 30 "$VELMORA" scanners | grep -q $'^test:0\tVelmora Scanner\tshared$' || fail "not listed as shared"

# The running service scans at once, colour and grey at the size asked for.
scan --mode Color --resolution 300 -x 50 -y 80 --format=pnm -o "$WORK/colour.pnm" || fail "colour scan: $(cat "$WORK/scan.err")"
read -r type < <(head -c 2 "$WORK/colour.pnm")
[ "$type" = P6 ] || fail "colour scan is $type"
scan --mode Gray --resolution 300 -x 50 -y 80 --format=pnm -o "$WORK/grey.pnm" || fail "grey scan: $(cat "$WORK/scan.err")"
size=$(head -c 40 "$WORK/grey.pnm" | sed -n '3p')
[ "$(head -c 2 "$WORK/grey.pnm")" = P5 ] || fail "grey scan is not grey"
case "$size" in "59"[01]" 94"[4-6]) ;; *) fail "grey scan is $size, not 50 x 80 mm at 300 dpi" ;; esac

# DNS-SD: advertised with rs=eSCL, found by sane-airscan's discovery.
uuid=$(txt_value uuid)
[ "$(txt_value rs)" = eSCL ] || fail "rs is not eSCL"
[ -n "$uuid" ] || fail "no uuid advertised"
found=
for _ in $(seq 1 10); do
  found=$(SANE_CONFIG_DIR="$WORK/discover" timeout 30 airscan-discover 2>/dev/null | grep "Velmora Scanner = http://127.0.0.1:$PORT/eSCL/")
  [ -n "$found" ] && break
  sleep 1
done
[ -n "$found" ] || fail "airscan-discover does not find the scanner"

# The uuid survives a restart.
stop_velmora
start_velmora
for _ in $(seq 1 20); do [ -n "$(txt_value uuid)" ] && break; sleep 0.5; done
[ "$(txt_value uuid)" = "$uuid" ] || fail "the uuid changed across a restart"

# Unsharing withdraws it from the running service at once.
timeout 30 "$VELMORA" unshare-scanner "Velmora Scanner" || fail "unshare-scanner"
scan --resolution 75 -x 10 -y 10 --format=pnm -o "$WORK/none.pnm" && fail "an unshared scanner still scans"
for _ in $(seq 1 20); do [ -z "$(txt_value uuid)" ] && break; sleep 0.5; done
[ -z "$(txt_value uuid)" ] || fail "an unshared scanner is still advertised"
echo "PASS"
