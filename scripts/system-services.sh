#!/usr/bin/env bash
# The machine's own services that Velmora needs when it runs for a user: the CUPS scheduler
# (the PC's printers) and avahi-daemon (advertising the shared printers to the network).
# Sourced by scripts/run.sh. A service that already answers is left alone. With systemd they
# are started through it; without (a container), the daemons are started directly. Starting
# needs root or password-less sudo; otherwise the user is told what to start.

_velmora_sys_log() { echo "velmora-setup: $*" >&2; }

_velmora_sys_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif sudo -n true 2>/dev/null; then sudo -n "$@"
  else return 1
  fi
}

_velmora_sys_wait() {
  local i
  for ((i = 0; i < 100; i++)); do "$@" && return 0; sleep 0.1; done
  "$@"
}

_velmora_cups_answers() { lpstat -r 2>/dev/null | grep -q "is running"; }
_velmora_avahi_answers() { avahi-daemon --check 2>/dev/null; }
_velmora_bus_answers() {
  timeout 3 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}

velmora_system_services_start() {
  local systemd=no
  [ -d /run/systemd/system ] && systemd=yes
  if ! _velmora_cups_answers; then
    if [ $systemd = yes ]; then _velmora_sys_sudo systemctl start cups
    else _velmora_sys_sudo /usr/sbin/cupsd
    fi
    _velmora_sys_wait _velmora_cups_answers ||
      _velmora_sys_log "the CUPS scheduler is not running: start it with 'sudo systemctl start cups'"
  fi
  if ! _velmora_avahi_answers; then
    if [ $systemd = yes ]; then
      _velmora_sys_sudo systemctl start avahi-daemon
    else
      if ! _velmora_bus_answers; then
        _velmora_sys_sudo mkdir -p /run/dbus
        _velmora_sys_sudo dbus-daemon --system --fork
        _velmora_sys_wait _velmora_bus_answers
      fi
      _velmora_sys_sudo avahi-daemon -D
    fi
    _velmora_sys_wait _velmora_avahi_answers ||
      _velmora_sys_log "avahi-daemon is not running: start it with 'sudo systemctl start avahi-daemon'; without it no phone sees the printers"
  fi
  return 0
}
