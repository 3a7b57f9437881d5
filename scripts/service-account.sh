#!/usr/bin/env bash
# Runs Velmora's network service as the system service runs it, for a start by root (sourced
# by scripts/run.sh): never as root, but as the account velmora (made as the package makes
# it when missing), with the folders its unit would give it, through `velmora --system`.
# VELMORA_SERVICE_ACCOUNT and VELMORA_SERVICE_PREFIX (a folder the system's folders are
# made under) let tests use an account and folders of their own.

_velmora_account_log() { echo "velmora-setup: $*" >&2; }

# velmora_exec_as_service SOURCE EXE [ARGUMENT...]: replaces the shell with EXE --system
# [ARGUMENT...] as the service's account; returns 1, saying why and what to do instead, when
# it can't.
velmora_exec_as_service() {
  local source=$1 exe=$2
  shift 2
  local account=${VELMORA_SERVICE_ACCOUNT:-velmora} prefix=${VELMORA_SERVICE_PREFIX:-}
  local state=$prefix/var/lib/velmora logs=$prefix/var/log/velmora cache=$prefix/var/cache/velmora
  local run=$prefix/run/velmora groups=() shadow folder
  if ! getent passwd "$account" >/dev/null; then
    _velmora_account_log "making the account $account for the print service"
    if command -v systemd-sysusers >/dev/null; then
      systemd-sysusers - <"$source/data/velmora.sysusers" >/dev/null
    else
      adduser --system --group --home /var/lib/velmora --no-create-home velmora >/dev/null
    fi
    getent passwd "$account" >/dev/null || {
      _velmora_account_log "the account $account could not be made; as root, Velmora runs only as its own account"
      return 1
    }
  fi
  local gid
  gid=$(id -g "$account")
  # The program must be reachable by the account: a checkout in root's home is not.
  if ! setpriv --reuid="$account" --regid="$gid" --clear-groups -- test -x "$exe"; then
    _velmora_account_log "the account $account can't run $exe (a folder above it is closed to it)."
    _velmora_account_log "Velmora's service never runs as root. Install the package and start the system service:"
    _velmora_account_log "  bash scripts/package.sh && apt install ./build/velmora_*.deb && systemctl enable --now velmora"
    _velmora_account_log "or run this script as an ordinary user."
    return 1
  fi
  for folder in "$state" "$logs" "$cache" "$run"; do
    mkdir -p "$folder" && chown "$account:" "$folder" && chmod 700 "$folder" || return 1
  done
  chmod 755 "$run"
  # Sign-in reads password hashes through the group shadow, as the unit gives it.
  shadow=$(getent group shadow | cut -d: -f3)
  [ -n "$shadow" ] && groups=(--groups="$shadow") || groups=(--clear-groups)
  _velmora_account_log "running the print service as the account $account (files in $state, log in $logs)"
  exec env -i PATH=/usr/bin:/bin LANG="${LANG:-C.UTF-8}" HOME="$state" ${CUPS_SERVER:+CUPS_SERVER="$CUPS_SERVER"} \
    ${AVAHI_COMPAT_NOWARN:+AVAHI_COMPAT_NOWARN=1} ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
    STATE_DIRECTORY="$state" LOGS_DIRECTORY="$logs" CACHE_DIRECTORY="$cache" RUNTIME_DIRECTORY="$run" \
    setpriv --reuid="$account" --regid="$gid" "${groups[@]}" -- "$exe" --system "$@"
}
