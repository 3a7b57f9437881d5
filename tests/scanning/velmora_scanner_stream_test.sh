#!/usr/bin/env bash
# A page is sent while it is scanned, through the whole program: a headless Velmora sharing
# SANE's test backend (a private SANE configuration per case) and curl as the eSCL client.
#   - a slow scanner (the backend delays every small read): NextDocument answers 200 and the
#     JPEG's first bytes arrive while the scanner still reports the page unfinished
#     (ImagesCompleted 0); the job cancelled then breaks the answer off without its last
#     chunk, so curl fails the transfer instead of keeping a short page, and the scanner is
#     freed;
#   - a hand scanner (a page whose height is known only at its end): the page comes whole, a
#     JPEG of the scanner's width and the rows it read.
#
#   velmora_scanner_stream_test.sh VELMORA
set -uo pipefail
VELMORA=$1
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/private-cupsd.sh
source "$HERE/../../scripts/private-cupsd.sh"
WORK=$(mktemp -d /tmp/velmora-scanstream-XXXXXX)
PID=
CURL_PID=
FAILURES=0
fail() {
  echo "FAIL: $*"
  FAILURES=$((FAILURES + 1))
}
stop_velmora() {
  velmora_stop_process "$PID"
  PID=
}
stop_curl() {
  [ -n "$CURL_PID" ] || return 0
  kill -TERM "$CURL_PID" 2>/dev/null
  wait "$CURL_PID" 2>/dev/null
  CURL_PID=
}
trap 'stop_curl; stop_velmora; rm -rf "$WORK"' EXIT

# settings SOURCE MODE DPI WIDTH HEIGHT: a JPEG scan's settings (area in 1/300 inch).
settings() {
  printf '<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.63</pwg:Version><pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>%s</pwg:Width><pwg:Height>%s</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>%s</pwg:InputSource><scan:ColorMode>%s</scan:ColorMode><scan:XResolution>%s</scan:XResolution><scan:YResolution>%s</scan:YResolution><scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt></scan:ScanSettings>' \
    "$4" "$5" "$1" "$2" "$3" "$3"
}

# start CASE TESTCONF: a Velmora sharing the test backend configured with TESTCONF; sets
# BASE (its eSCL root) and DIR.
start() {
  DIR=$WORK/$1
  mkdir -p "$DIR/home" "$DIR/run" "$DIR/sane"
  chmod 700 "$DIR/run"
  local port
  port=$(velmora_free_port) || { fail "$1: no free port"; return 1; }
  BASE=http://127.0.0.1:$port/eSCL
  printf 'test\n' >"$DIR/sane/dll.conf"
  printf '%b' "$2" >"$DIR/sane/test.conf"
  export VELMORA_HOME=$DIR/home HOME=$DIR/home XDG_RUNTIME_DIR=$DIR/run SANE_CONFIG_DIR=$DIR/sane
  "$VELMORA" --headless --port "$port" >>"$DIR/velmora.out" 2>&1 &
  PID=$!
  for _ in $(seq 1 100); do
    timeout 10 "$VELMORA" jobs >/dev/null 2>&1 && curl -s -o /dev/null "http://127.0.0.1:$port/" &&
      { timeout 30 "$VELMORA" share-scanner test:0 "Stream Scanner" >/dev/null && return 0; break; }
    sleep 0.1
  done
  fail "$1: velmora did not start or share the scanner"
  stop_velmora
  return 1
}

# job SETTINGS: POSTs a job; prints its Location.
job() {
  curl -s -o /dev/null -D - -X POST -H 'Content-Type: text/xml' --data-binary "$1" \
    "$BASE/ScanJobs" | tr -d '\r' | sed -n 's/^Location: //Ip'
}

# wait_idle: waits (bounded) until the scanner holds no job.
wait_idle() {
  for _ in $(seq 1 100); do
    curl -s "$BASE/ScannerStatus" | grep -q '<pwg:State>Idle</pwg:State>' && return 0
    sleep 0.1
  done
  return 1
}

# jpeg_size FILE: "WIDTH HEIGHT" from a JPEG's frame header, when the file ends as a JPEG does.
jpeg_size() {
  python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
if data[:2] != b"\xff\xd8" or data[-2:] != b"\xff\xd9":
    sys.exit(1)
at = 2
while at + 9 < len(data):
    marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
    if 0xC0 <= marker <= 0xC2:
        height, width = struct.unpack(">HH", data[at + 5:at + 9])
        print(width, height)
        sys.exit(0)
    at += 2 + length
sys.exit(1)
EOF
}

# ---- A slow scanner: the page streams, and a cancel breaks the answer off ----
if start slow 'number_of_devices 1\ngeometry_max 300.0\ntest-picture "Color pattern"\nread-limit true\nread-limit-size 4096\nread-delay true\nread-delay-duration 4000\n'; then
  # A4 at 150 dpi in colour: 6.5 MB read 4 KB at a time, 4 ms apart (several seconds).
  location=$(job "$(settings Platen RGB24 150 2480 3508)")
  [ -n "$location" ] || fail "slow: no job made"
  curl -s -N --max-time 120 -o "$DIR/page.jpg" -w '%{http_code}' "$location/NextDocument" \
    >"$DIR/code" 2>/dev/null &
  CURL_PID=$!
  for _ in $(seq 1 400); do
    [ "$(stat -c %s "$DIR/page.jpg" 2>/dev/null || echo 0)" -ge 2 ] && break
    sleep 0.05
  done
  curl -s -o "$DIR/status.xml" "$BASE/ScannerStatus"
  [ "$(head -c 2 "$DIR/page.jpg" | od -An -tx1 | tr -d ' \n')" = ffd8 ] ||
    fail "slow: the answer did not start with a JPEG while the page was scanned: $(head -c 80 "$DIR/page.jpg")"
  grep -q '<pwg:ImagesCompleted>0</pwg:ImagesCompleted>' "$DIR/status.xml" ||
    fail "slow: the first bytes came only once the page was scanned: $(cat "$DIR/status.xml")"
  grep -q '<pwg:JobState>Processing</pwg:JobState>' "$DIR/status.xml" ||
    fail "slow: the job is not Processing while its page is sent"
  code=$(curl -s -o /dev/null -w '%{http_code}' -X DELETE "$location")
  [ "$code" = 200 ] || fail "slow: DELETE answered $code"
  wait "$CURL_PID"
  status=$?
  CURL_PID=
  [ "$(cat "$DIR/code")" = 200 ] || fail "slow: NextDocument answered $(cat "$DIR/code")"
  [ "$status" -ne 0 ] || fail "slow: the cut page was received as a whole answer"
  wait_idle || fail "slow: the scanner is not freed after the cancel"
  curl -s "$BASE/ScannerStatus" | grep -q '<pwg:JobState>Canceled</pwg:JobState>' ||
    fail "slow: the job is not Canceled"
  stop_velmora
fi

# ---- A hand scanner: the height is known only at the page's end ----
if start hand 'number_of_devices 1\ngeometry_max 300.0\nhand-scanner true\n'; then
  location=$(job "$(settings Platen Grayscale8 75 600 600)")
  [ -n "$location" ] || fail "hand: no job made"
  code=$(curl -s --max-time 120 -o "$DIR/page.jpg" -w '%{http_code}' "$location/NextDocument")
  [ "$code" = 200 ] || fail "hand: NextDocument answered $code"
  # 11 cm wide at 75 dpi, as the test backend's hand scanner makes it.
  size=$(jpeg_size "$DIR/page.jpg") || fail "hand: the page is not a whole JPEG"
  read -r width height <<<"${size:-0 0}"
  [ "$width" -ge 320 ] && [ "$width" -le 328 ] || fail "hand: width $width"
  [ "$height" -gt 0 ] || fail "hand: height $height"
  wait_idle || fail "hand: the scanner is not freed"
  stop_velmora
fi

[ "$FAILURES" -eq 0 ] || { echo "$FAILURES check(s) failed"; exit 1; }
echo "PASS"
