#!/usr/bin/env bash
# A private CUPS scheduler for benchmarks, listening on 127.0.0.1 only, with one queue
# "bench" (raw, device file:/dev/null). Every path of cups-files.conf lies in DIR.
#
#   private_cupsd.sh start DIR   prints "PORT <n> PID <pid>" once the queue exists
#   private_cupsd.sh stop DIR    stops the scheduler started in DIR (by its PID)
set -uo pipefail
cmd=$1
C=$2
if [ "$cmd" = stop ]; then
  pid=$(cat "$C/cupsd.pid" 2>/dev/null)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -rf "$C"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "SKIP needs root"; exit 1; }
[ -x /usr/sbin/cupsd ] || { echo "SKIP no cupsd"; exit 1; }
# shellcheck source-path=SCRIPTDIR source=../scripts/private-cupsd.sh
source "$(dirname "$0")/../scripts/private-cupsd.sh"
PORT=$(velmora_free_port)
velmora_cupsd_start "$C" "$PORT" "LogLevel warn" "MaxClients 1000"
lpadmin -p bench -E -v file:/dev/null -m raw >/dev/null 2>&1 || { echo "SKIP lpadmin failed"; exit 1; }
echo "PORT $PORT PID $(cat "$C/cupsd.pid")"
