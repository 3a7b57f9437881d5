#!/usr/bin/env bash
# A start by root through scripts/run.sh never runs the network service as root: the
# program runs as the service's account (here nobody, with the system's folders under a
# folder of the test's own) through `velmora --system`, with the folders made for that
# account; a program the account can't reach is refused with what to do instead.
#
#   run_as_service_test.sh VELMORA_EXE SOURCE_FOLDER
set -uo pipefail
VELMORA=$1
SOURCE=$2
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/velmora-runas-XXXXXX)
chmod 755 "$WORK"
VELMORA_PID=
cleanup() {
  if [ -n "$VELMORA_PID" ]; then
    kill "$VELMORA_PID" 2>/dev/null
    wait "$VELMORA_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

[ "$(id -u)" -eq 0 ] || { echo "needs root; skipped"; exit 77; }
# shellcheck source-path=SCRIPTDIR source=../../support/checks.sh
source "$HERE/../../support/checks.sh"
export VELMORA_SERVICE_ACCOUNT=nobody VELMORA_SERVICE_PREFIX=$WORK/system CUPS_SERVER=127.0.0.1:1 AVAHI_COMPAT_NOWARN=1

# ---- A program in a folder closed to the account: refused, saying what to do.
mkdir -m 700 "$WORK/closed"
cp /bin/true "$WORK/closed/velmora"
bash -c 'source "$1/scripts/service-account.sh"; velmora_exec_as_service "$1" "$2"' sh "$SOURCE" \
  "$WORK/closed/velmora" >"$WORK/closed.out" 2>&1
status=$?
cat "$WORK/closed.out"
check "a program the account can't reach is refused" [ "$status" -eq 1 ]
check "saying to install the package and start the system service" \
  grep -q "systemctl enable --now velmora" "$WORK/closed.out"

# ---- The service as the account.
# shellcheck source-path=SCRIPTDIR source=../../../scripts/private-cupsd.sh
source "$SOURCE/scripts/private-cupsd.sh"
PORT=$(velmora_free_port)
bash -c 'source "$1/scripts/service-account.sh"; velmora_exec_as_service "$1" "$2" --port "$3"' sh "$SOURCE" \
  "$VELMORA" "$PORT" >"$WORK/service.out" 2>&1 &
VELMORA_PID=$!
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }
wait_for 30 port_open || { cat "$WORK/service.out"; fail "the service serves on $PORT"; exit 1; }
echo "ok: the service serves on $PORT"
check "the service runs as the account, not root" [ "$(stat -c %U "/proc/$VELMORA_PID")" = nobody ]
check "as the system service runs it" grep -qa -- '--system' "/proc/$VELMORA_PID/cmdline"
for folder in var/lib/velmora var/log/velmora var/cache/velmora run/velmora; do
  check "/$folder is made for the account" \
    bash -c "[ \"\$(stat -c %U '$WORK/system/$folder')\" = nobody ]"
done
check "its configuration is in /var/lib/velmora" test -d "$WORK/system/var/lib/velmora/Configuration"
check "its log is in /var/log/velmora" wait_for 5 test -s "$WORK/system/var/log/velmora/VelmoraForWindows.log"
check "root's commands reach it" \
  bash -c "RUNTIME_DIRECTORY='$WORK/system/run/velmora' '$VELMORA' printers >/dev/null"
stop_velmora

if [ "$FAILURES" -ne 0 ]; then
  cat "$WORK/service.out"
  echo "$FAILURES check(s) failed"
  exit 1
fi
echo "all checks passed"
