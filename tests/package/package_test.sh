#!/usr/bin/env bash
# The Debian package as a user meets it: its control fields and lintian; the desktop entry,
# AppStream metainfo, user unit, man page and manual it installs, each checked by its own
# validator; then the installed program, run headless by an unprivileged user (nobody, when
# this runs as root), keeps its files in that user's XDG folders and nothing beside itself,
# and saves a document that ipptool prints to a folder printer.
#
#   VELMORA_PACKAGE=velmora_<version>_<arch>.deb package_test.sh SOURCE_FOLDER
#
# The package is unpacked into a scratch root, or, with VELMORA_PACKAGE_INSTALL=1 as root (a
# CI machine of its own), installed with dpkg (apt-get install -f brings what it needs) and
# removed again at the end, which must leave the user's files alone. dpkg and apt-get wait
# (bounded, tests/package/dpkg_wait.sh) while another program holds the package database.
set -uo pipefail
PACKAGE=${VELMORA_PACKAGE:-}
SOURCE=$1
# shellcheck source-path=SCRIPTDIR source=dpkg_wait.sh
source "$SOURCE/tests/package/dpkg_wait.sh"
if [ -z "$PACKAGE" ] || [ ! -f "$PACKAGE" ]; then
  echo "no package built (bash scripts/package.sh builds it; VELMORA_PACKAGE names it); skipped"
  exit 77
fi
PACKAGE=$(realpath "$PACKAGE")
WORK=$(mktemp -d /tmp/velmora-pkg-XXXXXX)
chmod 755 "$WORK"
VELMORA_PID=
INSTALLED=
cleanup() {
  if [ -n "$VELMORA_PID" ]; then
    kill "$VELMORA_PID" 2>/dev/null
    wait "$VELMORA_PID" 2>/dev/null
  fi
  [ -n "$INSTALLED" ] && dpkg_waiting -r velmora >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source-path=SCRIPTDIR source=../support/checks.sh
source "$SOURCE/tests/support/checks.sh"

# ---- The package's fields and lintian.
FIELDS=$(dpkg-deb -f "$PACKAGE")
echo "$FIELDS"
depends=$(dpkg-deb -f "$PACKAGE" Depends)
check "Depends names avahi-daemon" grep -qw avahi-daemon <<<"$depends"
check "Depends names ghostscript (grey vector jobs)" grep -qw ghostscript <<<"$depends"
check "Depends is computed from the program's libraries" grep -qE '(^|, )libcups2 ' <<<"$depends"
check "Depends names ldns (the DNS zone's signed updates)" grep -qE '(^|, )libldns3 ' <<<"$depends"
check "cups and xdg-utils are recommended" \
  bash -c "dpkg-deb -f '$PACKAGE' Recommends | grep -qx 'cups, xdg-utils'"
lintian --tag-display-limit 0 "$PACKAGE" >"$WORK/lintian.out" 2>&1
cat "$WORK/lintian.out"
check "lintian reports no error" bash -c "! grep -q '^E: ' '$WORK/lintian.out'"

# ---- Unpacked (or installed): the files and their validators.
if [ "${VELMORA_PACKAGE_INSTALL:-0}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg_waiting -i "$PACKAGE" >"$WORK/dpkg.out" 2>&1; then
    apt-get -o DPkg::Lock::Timeout="$DPKG_LOCK_WAIT_S" install -f -y -qq </dev/null >>"$WORK/dpkg.out" 2>&1 || { cat "$WORK/dpkg.out"; fail "apt-get install -f"; }
  fi
  INSTALLED=1
  check "dpkg installed it" bash -c "dpkg-query -W -f='\${Status}' velmora | grep -q 'install ok installed'"
  ROOT=
else
  dpkg-deb -x "$PACKAGE" "$WORK/root" || { fail "dpkg-deb -x"; exit 1; }
  ROOT=$WORK/root
fi
BIN=$ROOT/usr/bin/velmora
for file in usr/bin/velmora usr/share/applications/velmora.desktop \
  usr/share/metainfo/org.velmora.Velmora.metainfo.xml usr/share/man/man1/velmora.1.gz \
  usr/share/velmora/help.html usr/lib/systemd/user/velmora.service \
  usr/lib/systemd/system/velmora.service usr/lib/sysusers.d/velmora.conf \
  usr/share/icons/hicolor/48x48/apps/velmora.png usr/share/icons/hicolor/256x256/apps/velmora.png \
  usr/share/doc/velmora/copyright usr/share/doc/velmora/changelog.gz; do
  check "installs /$file" test -s "$ROOT/$file"
done
check "the icons are PNG pictures of their size" \
  bash -c "file -b '$ROOT/usr/share/icons/hicolor/48x48/apps/velmora.png' | grep -q 'PNG image data, 48 x 48'"
check "desktop-file-validate" desktop-file-validate "$ROOT/usr/share/applications/velmora.desktop"
check "appstreamcli validate" appstreamcli validate --no-net "$ROOT/usr/share/metainfo/org.velmora.Velmora.metainfo.xml"
# The verifier runs the unit's program and man page from where they are: unpacked, a copy of
# the unit names the unpacked program and man finds the unpacked page.
mkdir -p "$WORK/unit" "$WORK/xdg-runtime"
chmod 700 "$WORK/xdg-runtime"
sed "s|^ExecStart=/usr/bin/|ExecStart=$ROOT/usr/bin/|" "$ROOT/usr/lib/systemd/user/velmora.service" \
  >"$WORK/unit/velmora.service"
XDG_RUNTIME_DIR=$WORK/xdg-runtime MANPATH=$ROOT/usr/share/man \
  systemd-analyze --user verify "$WORK/unit/velmora.service" >"$WORK/verify.out" 2>&1
status=$?
cat "$WORK/verify.out"
check "systemd-analyze verify" bash -c "[ $status -eq 0 ] && [ ! -s '$WORK/verify.out' ]"
check "the unit runs the headless program and restarts it when it fails" \
  bash -c "grep -qx 'ExecStart=/usr/bin/velmora --headless' '$ROOT/usr/lib/systemd/user/velmora.service' &&
    grep -qx 'Restart=on-failure' '$ROOT/usr/lib/systemd/user/velmora.service'"
# The system unit: verified, its sandbox rated at most 3.0 ("OK") offline, enabled by nobody.
sed "s|^ExecStart=/usr/bin/|ExecStart=$ROOT/usr/bin/|" "$ROOT/usr/lib/systemd/system/velmora.service" \
  >"$WORK/unit/velmora-system.service"
MANPATH=$ROOT/usr/share/man systemd-analyze verify "$WORK/unit/velmora-system.service" >"$WORK/verify-system.out" 2>&1
status=$?
cat "$WORK/verify-system.out"
check "systemd-analyze verify (system unit)" bash -c "[ $status -eq 0 ] && [ ! -s '$WORK/verify-system.out' ]"
score=$(systemd-analyze security --offline=true "$WORK/unit/velmora-system.service" 2>&1 |
  sed -n 's/.*Overall exposure level for velmora-system.service: \([0-9.]*\).*/\1/p')
check "the system unit's exposure is at most 3.0 (is ${score:-not given})" \
  awk -v s="${score:-99}" 'BEGIN { exit !(s <= 3.0) }'
check "the postinst makes the account and enables nothing" \
  bash -c "dpkg-deb -I '$PACKAGE' postinst | grep -q 'systemd-sysusers velmora.conf' &&
    ! dpkg-deb -I '$PACKAGE' postinst | grep -qE 'systemctl (--system )?(enable|start)'"
ACCOUNT_PATTERN='^velmora:x:[0-9]+:[0-9]+:[^:]*:/var/lib/velmora:/usr/sbin/nologin$'
if [ -n "$ROOT" ]; then
  # Unpacked: the package's sysusers entry applied to a copy of this machine's accounts.
  mkdir -p "$WORK/accounts/etc"
  cp /etc/passwd /etc/group "$WORK/accounts/etc/"
  touch "$WORK/accounts/etc/shadow" "$WORK/accounts/etc/gshadow"
  systemd-sysusers --root="$WORK/accounts" "$ROOT/usr/lib/sysusers.d/velmora.conf" >/dev/null 2>&1
  check "the package's sysusers entry makes the account velmora, with no login" \
    grep -qE "$ACCOUNT_PATTERN" "$WORK/accounts/etc/passwd"
else
  check "the package made the account velmora, with no login" \
    bash -c "getent passwd velmora | grep -qE '$ACCOUNT_PATTERN'"
  check "the account is a system account" bash -c "[ \$(id -u velmora) -lt 1000 ]"
  check "the system service is not enabled" \
    bash -c "! systemctl --root=/ is-enabled velmora.service 2>/dev/null | grep -q enabled"
fi
MANWIDTH=80 man --warnings -l "$ROOT/usr/share/man/man1/velmora.1.gz" >"$WORK/man.txt" 2>"$WORK/man.err"
cat "$WORK/man.err"
check "man renders the page without a warning" bash -c "[ -s '$WORK/man.txt' ] && [ ! -s '$WORK/man.err' ]"
for command in printers add-printer add-folder add-open-on-pc add-app remove enable disable rename jobs \
  export-zone export-profile --headless --system --port -autorun; do
  check "the man page tells of $command" grep -q -- "$command" "$WORK/man.txt"
done
# Every link of the manual leads to one of its own sections.
MANUAL=$ROOT/usr/share/velmora/help.html
ids=$(grep -o ' id="[^"]*"' "$MANUAL" | sed 's/.*id="\(.*\)"/\1/' | sort)
links=$(grep -o ' href="[^"]*"' "$MANUAL" | sed 's/.*href="\(.*\)"/\1/' | sort -u)
check "the manual has links" [ "$(grep -c . <<<"$links")" -gt 10 ]
for link in $links; do
  check "the manual's link $link resolves" grep -qx -- "${link#\#}" <<<"$ids"
done

# ---- The installed program, run by an unprivileged user.
USER_HOME=$WORK/home
RUNTIME=$WORK/run
mkdir -p "$USER_HOME" "$RUNTIME"
chmod 700 "$RUNTIME"
AS_USER=()
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 "$USER_HOME" "$RUNTIME"
  AS_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
# The user's environment only. A scheduler that is not there: the first start shares no queue
# of this machine.
USER_ENV=(env -i PATH=/usr/bin:/bin HOME="$USER_HOME" XDG_RUNTIME_DIR="$RUNTIME" CUPS_SERVER=127.0.0.1:1
  AVAHI_COMPAT_NOWARN=1 "${AS_USER[@]}")
run_velmora() { "${USER_ENV[@]}" "$BIN" "$@"; }
touch "$WORK/started"
# shellcheck source-path=SCRIPTDIR source=../../scripts/private-cupsd.sh
source "$SOURCE/scripts/private-cupsd.sh"
PORT=$(velmora_free_port)
# Started directly (env and setpriv replace themselves), so that its PID is the program's.
"${USER_ENV[@]}" "$BIN" --headless --port "$PORT" >"$WORK/velmora.out" 2>&1 &
VELMORA_PID=$!
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }
if ! wait_for 30 port_open; then
  cat "$WORK/velmora.out"
  if grep -q "avahi-daemon" "$WORK/velmora.out"; then
    echo "avahi-daemon does not answer (scripts/test-services.sh starts one on lo); skipped"
    exit 77
  fi
  fail "the installed program serves on 127.0.0.1:$PORT"
  exit 1
fi
echo "ok: the installed program serves on 127.0.0.1:$PORT"
CONFIG=$USER_HOME/.config/velmora/Configuration
STATE=$USER_HOME/.local/state/velmora
check "the log is in ~/.local/state/velmora" test -s "$STATE/VelmoraForWindows.log"
# Progress entries reach the file within a moment of being logged.
check "the log says where the files are" \
  wait_for 5 grep -q "Configuration folder: $CONFIG" "$STATE/VelmoraForWindows.log"
check "the state folder is the user's alone" bash -c "[ \"\$(stat -c %a '$STATE')\" = 700 ]"
if [ -n "$ROOT" ]; then
  check "nothing is written under /usr" bash -c "! find '$ROOT/usr' -newer '$WORK/started' | grep -q ."
else
  check "nothing is written beside the program" \
    bash -c "! ls /usr/bin/VelmoraForWindows.log /usr/bin/Configuration /usr/share/velmora/Configuration 2>/dev/null"
fi

run_velmora add-folder "$USER_HOME/Scans" || fail "velmora add-folder ~/Scans"
run_velmora printers
printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%%%EOF\n' \
  >"$WORK/report.pdf"
ipptool -t -f "$WORK/report.pdf" -d jobname=report \
  "ipp://127.0.0.1:$PORT/ipp/print/save-in-folder_Scans" "$SOURCE/tests/app/e2e/print-job-named.test" >"$WORK/ipptool.out" 2>&1 ||
  { cat "$WORK/ipptool.out"; fail "ipptool Print-Job"; }
check "the document is in ~/Scans" wait_for 20 cmp -s "$WORK/report.pdf" "$USER_HOME/Scans/report.pdf"
history_has_report() { run_velmora jobs | grep -q report; }
check "the job is in the history" wait_for 10 history_has_report

stop_velmora
cat "$WORK/velmora.out"
check "the settings are in ~/.config/velmora/Configuration" test -s "$CONFIG/Settings.xml"

# ---- Removal leaves the user's files alone.
if [ -n "$INSTALLED" ]; then
  dpkg_waiting -r velmora >/dev/null 2>&1 || fail "dpkg -r"
  INSTALLED=
  check "the program is removed" test ! -e /usr/bin/velmora
  check "the user's settings, log and documents stay" \
    test -s "$CONFIG/Settings.xml" -a -s "$STATE/VelmoraForWindows.log" -a -s "$USER_HOME/Scans/report.pdf"
fi

echo "$FAILURES failure(s)"
[ "$FAILURES" -eq 0 ]
