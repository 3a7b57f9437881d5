#!/usr/bin/env bash
# Runs the shared-queue state test against a private CUPS scheduler (own folder, 127.0.0.1
# only) with one queue, velmora_q, whose state the test changes with CUPS's own commands.
# Needs root (cupsd runs as root and its filters as lp).
#
#   queue_state_test.sh QUEUE_STATE_TEST
set -uo pipefail
TEST_EXE=$1
HERE=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "needs root for a private cupsd; skipped"; exit 77; }
command -v lpadmin >/dev/null || { echo "lpadmin missing"; exit 1; }
WORK=$(mktemp -d /tmp/velmora-queue-XXXXXX)
chmod 755 "$WORK"
CUPSD_PID=
cleanup() {
  if [ -n "$CUPSD_PID" ]; then kill "$CUPSD_PID" 2>/dev/null; wait "$CUPSD_PID" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=../../scripts/private-cupsd.sh
source "$HERE/../../scripts/private-cupsd.sh"

velmora_cupsd_start "$WORK/cups" "$(velmora_free_port)" "LogLevel info" ||
  { echo "cupsd did not start"; cat "$WORK/cups/log/cupsd.out" 2>/dev/null; exit 1; }
CUPSD_PID=$VELMORA_CUPSD_PID
# The queue prints nothing: only its state matters here.
lpadmin -p velmora_q -E -v file:/dev/null -m raw 2>/dev/null || { echo "lpadmin failed"; exit 1; }
VELMORA_TEST_QUEUE=velmora_q AVAHI_COMPAT_NOWARN=1 "$TEST_EXE"
