# shellcheck shell=bash
# dpkg_waiting ARGS...: runs dpkg ARGS, and while another program holds the package database
# (a desktop's automatic updates, apt, another dpkg) runs it again each second, for at most
# DPKG_LOCK_WAIT_S seconds, rather than fail at once; dpkg's output and exit status are those
# of the last run. apt-get is given the same bound with -o DPkg::Lock::Timeout.
# Sourced by package_test.sh and dpkg_lock_test.sh.
DPKG_LOCK_WAIT_S=${DPKG_LOCK_WAIT_S:-120}
dpkg_waiting() {
  local deadline=$((SECONDS + DPKG_LOCK_WAIT_S)) out status
  while :; do
    out=$(LC_ALL=C dpkg "$@" 2>&1)
    status=$?
    if [ "$status" -eq 0 ] || ! grep -q "locked by another process" <<<"$out" ||
      [ "$SECONDS" -ge "$deadline" ]; then
      [ -z "$out" ] || printf '%s\n' "$out"
      return "$status"
    fi
    sleep 1
  done
}
