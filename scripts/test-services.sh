#!/usr/bin/env bash
# Services the tests talk to: a D-Bus system bus and an avahi-daemon that runs mDNS on the
# loopback interface only.
#
# scripts/test.sh runs the tests with velmora_run_in_test_namespace: in a network and mount
# namespace of their own (only a loopback interface, with multicast on; a private /run/dbus
# and /run/avahi-daemon on tmpfs), where this file starts a system bus and an avahi-daemon
# for them and stops them again. The machine's own bus, avahi-daemon and everything else in
# the machine's network are neither seen nor touched, so a test may stop and restart the
# daemon it is given, and the run passes the same on a desktop whose daemons run as in CI
# where none does. What lies outside those two folders is the machine's: the CUPS
# scheduler's socket, /tmp, the build and the installed packages. Making a namespace needs
# root (CI runs as root); without it, password-less sudo is used.
#
# Sourced for one test at a time (a developer's targeted run), velmora_services_start starts
# the bus and the daemon in the machine's own namespace: a bus or daemon that already
# answers is used as it is and never stopped; only what this file started is stopped, by
# its PID. Every wait is bounded.
#
# When it starts avahi-daemon itself, it exports VELMORA_AVAHI_CONF (the daemon's
# configuration) and VELMORA_AVAHI_PID_FILE (a file holding the daemon's PID): a test that
# restarts the daemon starts the new one with that configuration and writes its PID into that
# file, so that velmora_services_stop stops the daemon that runs then.
#
# Run as a program, "test-services.sh --in-namespace COMMAND..." is the inside of
# velmora_run_in_test_namespace.

VELMORA_SERVICES_DIR=""
VELMORA_STARTED_DBUS_PID=""
VELMORA_STARTED_AVAHI_PID=""
VELMORA_SERVICES_SUDO=""

_velmora_log() { echo "test-services: $*" >&2; }

# True when the system bus answers a call.
_velmora_bus_answers() {
  timeout 3 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}

# True when an avahi-daemon answers on the system bus and has finished starting up
# (server state 2: running).
_velmora_avahi_answers() {
  local reply
  reply=$(timeout 3 dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
    org.freedesktop.Avahi.Server.GetState 2>/dev/null) || return 1
  [[ $reply == *"int32 2"* ]]
}

# Waits up to $1 seconds for command $2 to succeed.
_velmora_wait_for() {
  local seconds=$1 check=$2 i
  for ((i = 0; i < seconds * 10; i++)); do
    if "$check"; then return 0; fi
    sleep 0.1
  done
  "$check"
}

# True when the process $1 is alive (a zombie that waits to be reaped counts as ended).
_velmora_alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != "Z" ]
}

# Stops process $1 (TERM, then KILL after 5 s) if it is still alive.
_velmora_stop_pid() {
  local pid=$1 i
  _velmora_alive "$pid" || return 0
  $VELMORA_SERVICES_SUDO kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    _velmora_alive "$pid" || return 0
    sleep 0.1
  done
  $VELMORA_SERVICES_SUDO kill -KILL "$pid" 2>/dev/null || true
}

_velmora_start_dbus() {
  if _velmora_bus_answers; then
    _velmora_log "using the running D-Bus system bus"
    return 0
  fi
  $VELMORA_SERVICES_SUDO mkdir -p /run/dbus
  # Leftovers of a bus that is gone would stop a new one from starting.
  local old_pid=""
  [ -r /run/dbus/pid ] && old_pid=$(cat /run/dbus/pid 2>/dev/null)
  if ! _velmora_alive "$old_pid"; then
    $VELMORA_SERVICES_SUDO rm -f /run/dbus/pid /run/dbus/system_bus_socket
  fi
  if ! $VELMORA_SERVICES_SUDO dbus-daemon --system --fork --print-pid >"$VELMORA_SERVICES_DIR/dbus.pid" </dev/null; then
    _velmora_log "dbus-daemon --system did not start"
    return 1
  fi
  VELMORA_STARTED_DBUS_PID=$(head -n1 "$VELMORA_SERVICES_DIR/dbus.pid")
  if ! _velmora_wait_for 10 _velmora_bus_answers; then
    _velmora_log "the D-Bus system bus does not answer"
    return 1
  fi
  _velmora_log "started the D-Bus system bus (pid $VELMORA_STARTED_DBUS_PID)"
}

_velmora_start_avahi() {
  if _velmora_avahi_answers || avahi-daemon --check 2>/dev/null; then
    # A daemon that is still starting up gets a moment to finish.
    if _velmora_wait_for 10 _velmora_avahi_answers; then
      _velmora_log "using the running avahi-daemon"
      return 0
    fi
    _velmora_log "an avahi-daemon runs but does not answer on the system bus"
    return 1
  fi
  local conf="$VELMORA_SERVICES_DIR/avahi-daemon.conf"
  cat >"$conf" <<'EOF'
# mDNS for tests: loopback only, nothing sent to any other interface.
[server]
allow-interfaces=lo
use-ipv4=yes
use-ipv6=yes
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no

[reflector]
enable-reflector=no
EOF
  if ! $VELMORA_SERVICES_SUDO avahi-daemon --no-drop-root --no-chroot -f "$conf" -D </dev/null; then
    _velmora_log "avahi-daemon did not start"
    return 1
  fi
  VELMORA_STARTED_AVAHI_PID=$(cat /run/avahi-daemon/pid 2>/dev/null || true)
  echo "$VELMORA_STARTED_AVAHI_PID" >"$VELMORA_SERVICES_DIR/avahi.pid"
  export VELMORA_AVAHI_CONF="$conf"
  export VELMORA_AVAHI_PID_FILE="$VELMORA_SERVICES_DIR/avahi.pid"
  if ! _velmora_wait_for 15 _velmora_avahi_answers; then
    _velmora_log "avahi-daemon does not answer"
    return 1
  fi
  _velmora_log "started avahi-daemon on loopback (pid $VELMORA_STARTED_AVAHI_PID)"
}

velmora_services_start() {
  if [ "$(id -u)" -ne 0 ]; then
    if sudo -n true 2>/dev/null; then
      VELMORA_SERVICES_SUDO="sudo -n"
    elif _velmora_avahi_answers; then
      _velmora_log "using the running avahi-daemon"
      return 0
    else
      _velmora_log "not root and no password-less sudo: cannot start avahi-daemon for the mDNS tests"
      return 1
    fi
  fi
  VELMORA_SERVICES_DIR=$(mktemp -d "${TMPDIR:-/tmp}/velmora-services.XXXXXX")
  # avahi-daemon uses only interfaces with multicast on; loopback has it off by default.
  if ! ip link show lo | grep -q MULTICAST; then
    $VELMORA_SERVICES_SUDO ip link set lo multicast on ||
      _velmora_log "could not turn on multicast on lo; the mDNS tests may fail"
  fi
  if ! _velmora_start_dbus || ! _velmora_start_avahi; then
    velmora_services_stop
    return 1
  fi
}

velmora_services_stop() {
  # A test may have restarted the daemon: the file names the one that runs now.
  if [ -n "$VELMORA_STARTED_AVAHI_PID" ] && [ -n "${VELMORA_AVAHI_PID_FILE:-}" ] &&
    [ -s "$VELMORA_AVAHI_PID_FILE" ]; then
    VELMORA_STARTED_AVAHI_PID=$(head -n1 "$VELMORA_AVAHI_PID_FILE")
  fi
  if [ -n "$VELMORA_STARTED_AVAHI_PID" ]; then
    _velmora_stop_pid "$VELMORA_STARTED_AVAHI_PID"
    _velmora_log "stopped avahi-daemon (pid $VELMORA_STARTED_AVAHI_PID)"
    VELMORA_STARTED_AVAHI_PID=""
  fi
  if [ -n "$VELMORA_STARTED_DBUS_PID" ]; then
    _velmora_stop_pid "$VELMORA_STARTED_DBUS_PID"
    _velmora_log "stopped the D-Bus system bus (pid $VELMORA_STARTED_DBUS_PID)"
    VELMORA_STARTED_DBUS_PID=""
  fi
  if [ -n "$VELMORA_SERVICES_DIR" ]; then
    rm -rf "$VELMORA_SERVICES_DIR"
    VELMORA_SERVICES_DIR=""
  fi
  unset VELMORA_AVAHI_CONF VELMORA_AVAHI_PID_FILE
  return 0
}

# ---- The tests' own namespace -------------------------------------------------------------

# The folders whose sockets and PID files name a system bus and an avahi-daemon; each gets a
# tmpfs of its own inside the namespace, so the machine's daemons are not found there and
# ours do not replace their files.
VELMORA_PRIVATE_RUN_FOLDERS=(/run/dbus /run/avahi-daemon)
# This file, for the namespace to run (callers may change folder after sourcing it).
VELMORA_TEST_SERVICES_SCRIPT=$(realpath "${BASH_SOURCE[0]}")

# Runs COMMAND... (in the current folder, with this environment) in a new network and mount
# namespace with the tests' own system bus and avahi-daemon on its loopback interface; stops
# them when COMMAND ends. Returns COMMAND's exit status, or 1 when the namespace or its
# services could not be made (with the reason on standard error).
velmora_run_in_test_namespace() {
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! sudo -n true 2>/dev/null; then
      _velmora_log "not root and no password-less sudo: cannot make the tests' network namespace"
      return 1
    fi
    sudo=(sudo -n -E)
  fi
  if ! command -v unshare >/dev/null; then
    _velmora_log "unshare (util-linux) is missing: cannot make the tests' network namespace"
    return 1
  fi
  # unshare makes the new mount namespace's mounts private: nothing mounted inside shows
  # outside.
  "${sudo[@]}" unshare --net --mount --propagation private -- \
    bash "$VELMORA_TEST_SERVICES_SCRIPT" --in-namespace "$@"
}

# Inside the namespace: loopback up with multicast, the private folders, the services, then
# COMMAND...; the services are stopped again whatever way COMMAND ends.
VELMORA_TEST_LAN_ADDRESS=192.0.2.1
_velmora_in_namespace() {
  if ! ip link set lo up || ! ip link set lo multicast on; then
    _velmora_log "cannot bring up the namespace's loopback interface with multicast"
    return 1
  fi
  # A network of the machine's own, as a LAN gives one, so that what names this machine's
  # address (the iPhone profile, its QR code) has one: a veth pair whose ends both stay in
  # this namespace, on a documentation network no packet leaves (avahi keeps to lo).
  if ! ip link add velmora-lan type veth peer name velmora-peer ||
    ! ip addr add "$VELMORA_TEST_LAN_ADDRESS/24" dev velmora-lan ||
    ! ip link set velmora-lan up || ! ip link set velmora-peer up; then
    _velmora_log "cannot give the tests' namespace a network interface of its own"
    return 1
  fi
  local folder
  for folder in "${VELMORA_PRIVATE_RUN_FOLDERS[@]}"; do
    if ! mkdir -p "$folder" || ! mount -t tmpfs -o mode=0755,size=1m velmora-tests "$folder"; then
      _velmora_log "cannot mount a private $folder in the tests' namespace"
      return 1
    fi
  done
  # The bus is the one at the private folder's socket, whatever the caller's environment named.
  unset DBUS_SYSTEM_BUS_ADDRESS
  if ! velmora_services_start; then
    _velmora_log "the test services (D-Bus system bus, avahi-daemon on lo) could not be started"
    return 1
  fi
  trap velmora_services_stop EXIT
  trap 'exit 130' INT TERM
  local status=0
  "$@" || status=$?
  velmora_services_stop
  trap - EXIT
  return "$status"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  if [ "${1:-}" != --in-namespace ] || [ $# -lt 2 ]; then
    echo "usage: source $0 (for its functions), or $0 --in-namespace COMMAND..." >&2
    exit 2
  fi
  shift
  _velmora_in_namespace "$@"
  exit $?
fi
