#!/usr/bin/env bash
# The checks of the end-to-end test scripts, sourced by them: each check prints "ok: WHAT"
# or "FAIL: WHAT" and counts failures in FAILURES; waits are bounded.

FAILURES=0
fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }
# check WHAT COMMAND...: passes when the command does.
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }
# wait_for SECONDS COMMAND...: polls the command for up to SECONDS seconds.
wait_for() {
  local seconds=$1 i; shift
  for ((i = 0; i < seconds * 10; i++)); do "$@" && return 0; sleep 0.1; done
  "$@"
}
# stop_velmora: ends the Velmora whose id is in VELMORA_PID with SIGTERM and checks that it
# exits cleanly.
stop_velmora() {
  kill -TERM "$VELMORA_PID"
  wait "$VELMORA_PID"
  local status=$?
  VELMORA_PID=
  check "stops cleanly on SIGTERM" [ "$status" -eq 0 ]
}
# passthrough_queue NAME PPD FILE: adds the queue NAME to the tests' private cupsd (lpadmin
# reaches it through CUPS_SERVER), described by PPD, whose filter copies what it is sent into
# the file: device FILE (a "-" filter would make a raw queue, whose file: device writes
# nothing). Uses $WORK for the filter and the queue's PPD.
passthrough_queue() {
  local filter=$WORK/passthrough
  if [ ! -x "$filter" ]; then
    printf '#!/bin/sh\nif [ -n "$6" ]; then exec cat "$6"; else exec cat; fi\n' >"$filter"
    chmod 755 "$filter"
  fi
  sed "s|^\*cupsFilter2:.*|*cupsFilter2: \"image/pwg-raster image/pwg-raster 0 $filter\"|" \
    "$2" >"$WORK/$1.ppd"
  lpadmin -p "$1" -E -v "file:$3" -P "$WORK/$1.ppd"
}
