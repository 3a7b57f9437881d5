#!/usr/bin/env bash
# A scanner that fails while it scans, through the whole program: SANE's test backend made to
# answer every read with a jammed feeder, an empty feeder or an open cover (its
# read-status-code, in a private SANE configuration), a headless Velmora sharing it, and for
# each: raw eSCL (curl) sees NextDocument answer 409 Conflict, the job end Aborted with the
# reason and the scanner's AdfState name the fault, the scanner freed for the next job; and
# sane-airscan's scanimage (a client neither side of this test wrote) fails the scan, naming the
# jam and the empty feeder as such.
#
#   velmora_scanner_failures_test.sh VELMORA
set -uo pipefail
VELMORA=$1
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/private-cupsd.sh
source "$HERE/../../scripts/private-cupsd.sh"
WORK=$(mktemp -d /tmp/velmora-scanfail-XXXXXX)
PID=
FAILURES=0
fail() {
  echo "FAIL: $*"
  FAILURES=$((FAILURES + 1))
}
stop_velmora() {
  velmora_stop_process "$PID"
  PID=
}
trap 'stop_velmora; rm -rf "$WORK"' EXIT

SETTINGS='<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.63</pwg:Version><pwg:InputSource>Feeder</pwg:InputSource><scan:ColorMode>Grayscale8</scan:ColorMode><scan:XResolution>75</scan:XResolution><scan:YResolution>75</scan:YResolution><scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt></scan:ScanSettings>'

# One fault: the SANE status the backend returns, the JobStateReason and AdfState expected,
# and the words of sane_strstatus that scanimage prints for it.
check_fault() {
  local status=$1 reason=$2 adf=$3 words=$4
  local dir=$WORK/$status port base
  mkdir -p "$dir/home" "$dir/run" "$dir/sane" "$dir/client"
  chmod 700 "$dir/run"
  port=$(velmora_free_port) || { fail "$status: no free port"; return; }
  base=http://127.0.0.1:$port/eSCL
  printf 'test\n' >"$dir/sane/dll.conf"
  printf 'number_of_devices 1\nread-status-code "%s"\n' "$status" >"$dir/sane/test.conf"
  printf 'airscan\n' >"$dir/client/dll.conf"
  printf '[devices]\n"Velmora" = %s/, eSCL\n[options]\ndiscovery = disable\nws-discovery = off\n' \
    "$base" >"$dir/client/airscan.conf"
  export VELMORA_HOME=$dir/home HOME=$dir/home XDG_RUNTIME_DIR=$dir/run SANE_CONFIG_DIR=$dir/sane
  "$VELMORA" --headless --port "$port" >>"$dir/velmora.out" 2>&1 &
  PID=$!
  local started=
  for _ in $(seq 1 100); do
    timeout 10 "$VELMORA" jobs >/dev/null 2>&1 && curl -s -o /dev/null "http://127.0.0.1:$port/" &&
      { started=1; break; }
    sleep 0.1
  done
  [ -n "$started" ] || { fail "$status: velmora did not start"; stop_velmora; return; }
  timeout 30 "$VELMORA" share-scanner test:0 "Faulty Scanner" >/dev/null || fail "$status: share-scanner"

  # Raw eSCL: the job is made, its first page fails with the fault.
  local location code
  location=$(curl -s -o /dev/null -D - -X POST -H 'Content-Type: text/xml' \
    --data-binary "$SETTINGS" "$base/ScanJobs" | tr -d '\r' | sed -n 's/^Location: //Ip')
  [ -n "$location" ] || fail "$status: no job made"
  code=
  for _ in $(seq 1 20); do
    code=$(curl -s -o "$dir/next.body" -w '%{http_code}' "$location/NextDocument")
    [ "$code" = 503 ] || break
  done
  [ "$code" = 409 ] || fail "$status: NextDocument answered $code, not 409 ($(cat "$dir/next.body"))"
  curl -s -o "$dir/status.xml" "$base/ScannerStatus"
  grep -q '<pwg:State>Idle</pwg:State>' "$dir/status.xml" || fail "$status: the scanner is not freed"
  grep -q '<pwg:JobState>Aborted</pwg:JobState>' "$dir/status.xml" || fail "$status: the job is not Aborted"
  grep -q "<pwg:JobStateReason>$reason</pwg:JobStateReason>" "$dir/status.xml" ||
    fail "$status: no JobStateReason $reason"
  grep -q "<scan:AdfState>$adf</scan:AdfState>" "$dir/status.xml" || fail "$status: no AdfState $adf"
  # A later NextDocument of the ended job says the same; a new job is taken (not 503 busy).
  code=$(curl -s -o /dev/null -w '%{http_code}' "$location/NextDocument")
  [ "$code" = 409 ] || fail "$status: a later NextDocument answered $code"
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: text/xml' \
    --data-binary "$SETTINGS" "$base/ScanJobs")
  [ "$code" = 201 ] || fail "$status: the next job got $code"

  # sane-airscan tells its user the same fault.
  for _ in $(seq 1 50); do
    curl -s "$base/ScannerStatus" | grep -q '<pwg:State>Idle</pwg:State>' && break
    sleep 0.1
  done
  SANE_CONFIG_DIR=$dir/client timeout 120 scanimage -d airscan:e0:Velmora --source ADF \
    --resolution 75 -x 20 -y 20 --format=pnm -o "$dir/page.pnm" 2>"$dir/scan.err" &&
    fail "$status: scanimage reported success"
  [ -z "$words" ] || grep -qi "$words" "$dir/scan.err" || fail "$status: scanimage said: $(tr '\n' ' ' <"$dir/scan.err")"
  stop_velmora
}

check_fault SANE_STATUS_JAMMED MediaJam ScannerAdfJam "jammed"
check_fault SANE_STATUS_NO_DOCS InputTrayEmpty ScannerAdfEmpty "out of documents"
# sane-airscan names no open hatch: its user sees the scan fail (as a device error).
check_fault SANE_STATUS_COVER_OPEN CoverOpen ScannerAdfHatchOpen ""
[ "$FAILURES" -eq 0 ] || { echo "$FAILURES check(s) failed"; exit 1; }
echo "PASS"
