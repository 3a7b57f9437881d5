#!/usr/bin/env bash
# Services the tests talk to: a D-Bus system bus and an avahi-daemon that runs mDNS on the
# loopback interface only. Sourced by scripts/test.sh, which calls velmora_services_start
# and stops them again with velmora_services_stop when it ends.
#
# A bus or daemon that already answers is used as it is and never stopped; only what this
# file started is stopped, by its PID. Every wait is bounded. Starting needs root (CI runs
# as root); without it, and without password-less sudo, nothing is started and
# velmora_services_start fails.
#
# When it starts avahi-daemon itself, it exports VELMORA_AVAHI_CONF (the daemon's
# configuration) and VELMORA_AVAHI_PID_FILE (a file holding the daemon's PID): a test that
# restarts the daemon starts the new one with that configuration and writes its PID into that
# file, so that velmora_services_stop stops the daemon that runs then.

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
