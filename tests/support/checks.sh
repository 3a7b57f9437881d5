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
