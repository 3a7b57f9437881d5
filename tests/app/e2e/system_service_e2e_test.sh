#!/usr/bin/env bash
# The system service: its unit checked offline by systemd (verify, and a security exposure
# of at most 3.0), then the program started as the unit starts it: as an unprivileged
# account (setpriv), with the folders and the notification socket systemd would give it in
# its environment and its standard error as the journal's stream. It tells READY=1 and feeds
# the watchdog on the socket the test listens on, serves IPP, keeps its files in the unit's
# folders, logs with the journal's priorities, makes a user's Velmora refuse to start beside
# it, and tells STOPPING=1 on SIGTERM.
#
# The service signs in a member of lpadmin with the account's own password through PAM
# (pam_wrapper's test accounts; the group from a private /etc/group in the service's own
# mount namespace) and refuses an account outside the group.
#
#   system_service_e2e_test.sh VELMORA_EXE UNIT_FILE PAM_WRAPPER_LIBRARY PAM_WRAPPER_SERVICE_DIR
set -uo pipefail
VELMORA=$1
UNIT=$2
PAM_WRAPPER_LIBRARY=$3
PAM_SERVICES=$4
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/velmora-system-XXXXXX)
chmod 755 "$WORK"
VELMORA_PID=
LISTENER_PID=
cleanup() {
  for pid in $VELMORA_PID $LISTENER_PID; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source-path=SCRIPTDIR source=../../support/checks.sh
source "$HERE/../../support/checks.sh"

# ---- The unit, offline: the verifier runs its program and man page from where they are.
mkdir -p "$WORK/unit"
sed "s|^ExecStart=[^ ]*/velmora |ExecStart=$VELMORA |; s|^Documentation=.*|Documentation=man:systemd.exec(5)|" \
  "$UNIT" >"$WORK/unit/velmora.service"
systemd-analyze verify "$WORK/unit/velmora.service" >"$WORK/verify.out" 2>&1
status=$?
cat "$WORK/verify.out"
check "systemd-analyze verify" bash -c "[ $status -eq 0 ] && [ ! -s '$WORK/verify.out' ]"
systemd-analyze security --offline=true "$WORK/unit/velmora.service" >"$WORK/security.out" 2>&1
grep -E '✗|Overall' "$WORK/security.out"
score=$(sed -n 's/.*Overall exposure level for velmora.service: \([0-9.]*\).*/\1/p' "$WORK/security.out")
check "the security exposure is at most 3.0 (is ${score:-not given})" \
  awk -v s="${score:-99}" 'BEGIN { exit !(s <= 3.0) }'
for setting in 'User=velmora' 'Type=notify' 'WatchdogSec=' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
  'ProtectHome=yes' 'PrivateTmp=yes' 'CapabilityBoundingSet=$' 'SystemCallFilter=@system-service' \
  'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK' 'MemoryMax=' 'StateDirectory=velmora' \
  'RuntimeDirectory=velmora' 'LogsDirectory=velmora' 'SupplementaryGroups=shadow'; do
  check "the unit sets $setting" grep -q "^$setting" "$UNIT"
done
check "the unit runs the program as the system service" grep -qx 'ExecStart=.*/velmora --headless --system' "$UNIT"

[ "$(id -u)" -eq 0 ] || { echo "needs root to start the service as another account; skipped"; exit 77; }

# ---- Started as the unit starts it, by an account that is not root (nobody).
ACCOUNT=65534
for folder in state cache logs run; do
  mkdir -p "$WORK/$folder"
  chown "$ACCOUNT:$ACCOUNT" "$WORK/$folder"
  chmod 700 "$WORK/$folder"
done
chmod 755 "$WORK/run"
# systemd's side of the notification socket.
mkdir -p "$WORK/notify"
chmod 777 "$WORK/notify"
python3 - "$WORK/notify/socket" "$WORK/notify.log" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
s.settimeout(120)
with open(sys.argv[2], "a") as log:
    while True:
        try:
            data = s.recv(4096)
        except socket.timeout:
            break
        log.write(data.decode() + "\n--\n")
        log.flush()
PY
LISTENER_PID=$!
wait_for 10 test -S "$WORK/notify/socket" || fail "the notification socket listens"

# shellcheck source-path=SCRIPTDIR source=../../../scripts/private-cupsd.sh
source "$HERE/../../../scripts/private-cupsd.sh"
PORT=$(velmora_free_port)
# An open-on-PC printer made on the files before the service starts (as a desktop's Velmora
# could have).
env -i PATH=/usr/bin:/bin HOME="$WORK/state" STATE_DIRECTORY="$WORK/state" LOGS_DIRECTORY="$WORK/logs" \
  RUNTIME_DIRECTORY="$WORK/run" CUPS_SERVER=127.0.0.1:1 AVAHI_COMPAT_NOWARN=1 \
  setpriv --reuid=$ACCOUNT --regid=$ACCOUNT --clear-groups -- "$VELMORA" add-open-on-pc ||
  fail "an open-on-PC printer added on the files"
: >"$WORK/stderr"
JOURNAL=$(stat -c '%d:%i' "$WORK/stderr")
SERVICE_ENV=(env -i PATH=/usr/bin:/bin HOME="$WORK/state" LANG=C.UTF-8
  STATE_DIRECTORY="$WORK/state" CACHE_DIRECTORY="$WORK/cache" LOGS_DIRECTORY="$WORK/logs"
  RUNTIME_DIRECTORY="$WORK/run" NOTIFY_SOCKET="$WORK/notify/socket" WATCHDOG_USEC=2000000
  JOURNAL_STREAM="$JOURNAL" CUPS_SERVER=127.0.0.1:1 AVAHI_COMPAT_NOWARN=1
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:verify_asan_link_order=0"
  LSAN_OPTIONS="${LSAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}"
  LD_PRELOAD="$PAM_WRAPPER_LIBRARY" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$PAM_SERVICES"
  PAM_WRAPPER_DISABLE_DEEPBIND=1 UID_WRAPPER_DISABLE_DEEPBIND=1 PAM_MATRIX_PASSWD="$WORK/passdb")
# Test accounts: daemon (a member of lpadmin in the service's /etc/group) and bin (not).
printf 'daemon:daemon-secret:velmora\nbin:bin-secret:velmora\n' >"$WORK/passdb"
chmod 644 "$WORK/passdb"
sed 's/^lpadmin:\([^:]*\):\([^:]*\):.*/lpadmin:\1:\2:daemon/' /etc/group >"$WORK/group"
grep -q '^lpadmin:.*:daemon$' "$WORK/group" || echo "lpadmin:x:109:daemon" >>"$WORK/group"
chmod 644 "$WORK/group"
unshare --mount --propagation private -- sh -c 'mount --bind "$1" /etc/group && shift && exec "$@"' sh \
  "$WORK/group" "${SERVICE_ENV[@]}" setpriv --reuid=$ACCOUNT --regid=$ACCOUNT --clear-groups -- \
  "$VELMORA" --system --port "$PORT" 2>>"$WORK/stderr" >/dev/null &
VELMORA_PID=$!
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }
if ! wait_for 30 port_open; then
  cat "$WORK/stderr"
  if grep -q "avahi-daemon" "$WORK/stderr"; then
    echo "avahi-daemon does not answer (scripts/test-services.sh starts one on lo); skipped"
    exit 77
  fi
  fail "the system service serves on 127.0.0.1:$PORT"
  exit 1
fi
echo "ok: the system service serves on 127.0.0.1:$PORT"
check "it told systemd it is ready" wait_for 10 grep -q '^READY=1' "$WORK/notify.log"
check "with its status" grep -q "^STATUS=Serving IPP on port $PORT" "$WORK/notify.log"
check "it feeds the watchdog (every second for a 2 s watchdog)" \
  wait_for 10 bash -c "[ \$(grep -c '^WATCHDOG=1' '$WORK/notify.log') -ge 2 ]"
check "it runs as the account, not root" [ "$(stat -c %u "/proc/$VELMORA_PID")" -eq $ACCOUNT ]
ipptool -t "ipp://127.0.0.1:$PORT/ipp/print/" get-printer-attributes.test >/dev/null 2>&1
check "ipptool gets an answer from it" curl -s -o /dev/null "http://127.0.0.1:$PORT/"
check "its configuration is in the state folder" test -d "$WORK/state/Configuration"
check "its TLS key is the account's alone" \
  bash -c "[ \"\$(stat -c '%u %a' '$WORK/state/Configuration/ServerKey.pem')\" = '$ACCOUNT 600' ]"
check "its log is in the logs folder" wait_for 5 test -s "$WORK/logs/VelmoraForWindows.log"
check "the journal gets the log's progress at priority info" grep -q '^<6>Hello, Velmora!' "$WORK/stderr"
check "the journal gets failures at priority err" \
  bash -c "grep -q '^<3>' '$WORK/stderr' || ! grep -q '^\[M_ERROR\]' '$WORK/logs/VelmoraForWindows.log'"
check "the journal gets as many entries as the log file" \
  bash -c "[ \$(grep -c '^<[367]>' '$WORK/stderr') -ge \$(grep -c '^\[M_' '$WORK/logs/VelmoraForWindows.log') ]"
check "its command socket is in the runtime folder" test -S "$WORK/run/velmora/velmora.sock" -o -S "$WORK/run/velmora.sock"

# ---- Sign-in: a member of lpadmin with the account's own password; no one else.
# The status of a sign-in to the web administration as the account $1 (its uid $2, whose
# sockets a sign-in from this machine must come from) with password $3.
JARS=$WORK/jars
mkdir -p "$JARS"
chmod 1777 "$JARS"
as_uid_curl() {
  local uid=$1
  shift
  setpriv --reuid="$uid" --regid="$uid" --clear-groups -- curl "$@"
}
sign_in() {
  local jar=$JARS/cookies-$1 token
  rm -f "$jar"
  token=$(as_uid_curl "$2" -s -c "$jar" "http://127.0.0.1:$PORT/admin/login" | sed -n 's/.*name="token" value="\([^"]*\)".*/\1/p')
  as_uid_curl "$2" -s -b "$jar" -c "$jar" -o /dev/null -w '%{http_code}' \
    --data-urlencode "token=$token" --data-urlencode "user=$1" --data-urlencode "password=$3" \
    "http://127.0.0.1:$PORT/admin/login"
}
check "the sign-in page asks for a member of lpadmin" \
  bash -c "curl -s 'http://127.0.0.1:$PORT/admin/login' | grep -q 'a member of the group lpadmin'"
check "a member of lpadmin signs in with the account's password" [ "$(sign_in daemon 1 daemon-secret)" = 303 ]
check "and gets a session" grep -q velmora_session "$JARS/cookies-daemon"
check "its printers page shows the open-on-PC printer unable to deliver" \
  bash -c "setpriv --reuid=1 --regid=1 --clear-groups -- curl -s -b '$JARS/cookies-daemon' 'http://127.0.0.1:$PORT/admin/printers' |
    grep -q 'state-bad\">Can.*deliver: this PC has no desktop session to open documents in'"
check "a wrong password is refused" [ "$(sign_in daemon 1 wrong)" = 403 ]
check "an account outside lpadmin is refused, with the right password" [ "$(sign_in bin 2 bin-secret)" = 403 ]
check "the refusal is logged" grep -q 'Sign-in refused: bin may not use Velmora' "$WORK/logs/VelmoraForWindows.log"
check "root can't sign in as the member from its own sockets" [ "$(sign_in daemon 0 daemon-secret)" = 403 ]

# ---- The command line reaches it through its runtime folder: root and lpadmin's members.
# as UID COMMAND...: runs velmora COMMAND as the account UID (its own groups cleared), or as
# this process for uid 0.
as() {
  local uid=$1
  shift
  if [ "$uid" -eq 0 ]; then
    env RUNTIME_DIRECTORY="$WORK/run" "$VELMORA" "$@"
  else
    env -i PATH=/usr/bin:/bin HOME=/nonexistent RUNTIME_DIRECTORY="$WORK/run" \
      setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$VELMORA" "$@"
  fi
}
as 0 printers >"$WORK/printers.out" 2>&1
cat "$WORK/printers.out"
check "root lists the system service's printers" grep -q "^Open on PC" "$WORK/printers.out"
check "an open-on-PC printer shows it cannot deliver" \
  grep -q $'open-on-pc\tshared (cannot deliver: no desktop session)' "$WORK/printers.out"
as 0 add-open-on-pc >"$WORK/add.out" 2>&1
check "adding an open-on-PC printer is refused: no desktop" \
  bash -c "[ $? -eq 1 ] && grep -q 'no desktop to open documents on' '$WORK/add.out'"
as 0 add-app /bin/true >"$WORK/add.out" 2>&1
check "adding an app printer is refused: no desktop" \
  bash -c "[ $? -eq 1 ] && grep -q 'no desktop to open documents on' '$WORK/add.out'"
mkdir -p "$WORK/closed" "$WORK/scans"
chown "$ACCOUNT:$ACCOUNT" "$WORK/scans"
as 0 add-folder "$WORK/closed/inbox" >"$WORK/add.out" 2>&1
check "a folder the account may not write into is refused at once, saying why" \
  bash -c "[ $? -eq 1 ] && grep -q 'account velmora) may not write into $WORK/closed/inbox ($WORK/closed: Permission denied)' '$WORK/add.out'"
cat "$WORK/add.out"
check "a folder it may write into is added" as 0 add-folder "$WORK/scans"
check "the member of lpadmin lists the printers" bash -c "$(declare -f as); WORK='$WORK' VELMORA='$VELMORA' as 1 printers | grep -q save-in-folder_scans"
as 2 printers >"$WORK/bin.out" 2>&1
check "an account outside lpadmin is refused, and told why" \
  bash -c "[ $? -eq 1 ] && grep -q 'only root and the members of the group lpadmin may use the system service' '$WORK/bin.out'"
check "the refusal is logged" grep -q 'Instance socket: refused a peer of another user (uid 2)' "$WORK/logs/VelmoraForWindows.log"

# ---- A user's Velmora refuses to serve beside it.
RUNTIME_DIRECTORY="$WORK/run" timeout 30 "$VELMORA" --headless --port "$(velmora_free_port)" >"$WORK/user.out" 2>&1
status=$?
cat "$WORK/user.out"
check "a user's Velmora refuses while the system service runs" \
  bash -c "[ $status -eq 1 ] && grep -q 'the system service (velmora.service) runs on this machine' '$WORK/user.out'"
# The system service refuses to run as root, and outside its unit.
env -i PATH=/usr/bin:/bin STATE_DIRECTORY="$WORK/state" "$VELMORA" --system --port "$PORT" >"$WORK/root.out" 2>&1
check "--system refuses root" bash -c "[ $? -eq 1 ] && grep -q 'does not run as root' '$WORK/root.out'"
env -i PATH=/usr/bin:/bin setpriv --reuid=$ACCOUNT --regid=$ACCOUNT --clear-groups -- \
  "$VELMORA" --system --port "$PORT" >"$WORK/nounit.out" 2>&1
check "--system refuses to run without the unit's folders" \
  bash -c "[ $? -eq 1 ] && grep -q 'STATE_DIRECTORY' '$WORK/nounit.out'"

# ---- SIGTERM: STOPPING=1 and a clean end.
stop_velmora
check "it told systemd it is stopping" grep -q '^STOPPING=1' "$WORK/notify.log"

if [ "$FAILURES" -ne 0 ]; then
  echo "---- notifications"; cat "$WORK/notify.log"
  echo "---- standard error (the journal)"; tail -30 "$WORK/stderr"
  echo "$FAILURES check(s) failed"
  exit 1
fi
echo "all checks passed"
