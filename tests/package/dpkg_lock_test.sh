#!/usr/bin/env bash
# The package test's dpkg waits for a package database that another program holds, and only
# for its bound: the real dpkg on a scratch database of its own (--admindir), whose lock a
# second process holds the way apt and dpkg do (a POSIX record lock on lock-frontend).
#
#   dpkg_lock_test.sh SOURCE_FOLDER
set -uo pipefail
SOURCE=$1
# shellcheck source-path=SCRIPTDIR source=dpkg_wait.sh
source "$SOURCE/tests/package/dpkg_wait.sh"
WORK=$(mktemp -d /tmp/velmora-dpkg-lock-XXXXXX)
HOLDER=
cleanup() {
  if [ -n "$HOLDER" ]; then
    kill "$HOLDER" 2>/dev/null
    wait "$HOLDER" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/db/updates" "$WORK/db/info"
touch "$WORK/db/status"
FAILURES=0
fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }

# hold SECONDS: another process takes the database's lock for SECONDS; returns once it holds it.
hold() {
  rm -f "$WORK/held" "$WORK/released"
  python3 -c '
import fcntl, sys, time
lock = open(sys.argv[1] + "/db/lock-frontend", "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
open(sys.argv[1] + "/held", "w").close()
time.sleep(float(sys.argv[2]))
open(sys.argv[1] + "/released", "w").close()
' "$WORK" "$1" &
  HOLDER=$!
  local i
  for ((i = 0; i < 100; i++)); do [ -e "$WORK/held" ] && return 0; sleep 0.1; done
  return 1
}
DPKG=(--admindir="$WORK/db" --force-not-root --configure -a)

# Held for a few seconds: dpkg runs once it is free.
hold 3 || fail "the lock could not be taken"
if dpkg_waiting "${DPKG[@]}"; then
  [ -e "$WORK/released" ] || fail "dpkg ran while the lock was held"
  echo "ok: dpkg waited for the lock and ran"
else
  fail "dpkg failed while another program held its lock for 3 s"
fi
wait "$HOLDER"
HOLDER=

# Held past the bound: dpkg fails with its own status once the bound has passed.
hold 60 || fail "the lock could not be taken"
started=$SECONDS
DPKG_LOCK_WAIT_S=2 dpkg_waiting "${DPKG[@]}" >"$WORK/out" 2>&1
status=$?
cat "$WORK/out"
[ "$status" -ne 0 ] || fail "dpkg ran while the lock was held"
grep -q "locked by another process" "$WORK/out" || fail "dpkg did not tell of the lock"
[ $((SECONDS - started)) -lt 30 ] || fail "the wait went past its bound"
[ "$FAILURES" -eq 0 ] && echo "ok: past its bound the wait ends with dpkg's error"

echo "$FAILURES failure(s)"
[ "$FAILURES" -eq 0 ]
