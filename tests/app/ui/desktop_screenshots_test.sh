#!/usr/bin/env bash
# The desktop program under a real X server (Xvfb), as a new user meets it: the PC's CUPS
# queue (a private scheduler) listed and the service running, a folder printer added, a
# document printed to it from a CUPS client (ipptool) and shown in the job view, the PC's
# scanners (SANE's test backend from a private configuration) in the scanner view, the
# settings dialog; a second start leaving the first running; SIGTERM ending it through Quit.
# At scale 1.0 and 1.5 (a 144-dpi font setting) every view is saved as a screenshot in the
# artefact folder and checked at the pixels where the layout puts its controls.
#   desktop_screenshots_test.sh VELMORA GRAB_WINDOW ARTEFACT_DIR
# Exit 77 (skipped) without Xvfb, xdotool or root (the private scheduler's filters run as lp).
set -u
VELMORA=$1
GRAB=$2
ARTEFACTS=$3

for tool in Xvfb xdotool xwininfo ipptool lpadmin gs; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool missing; skipped"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root for a private cupsd; skipped"; exit 77; }

# A short folder: the instance socket's path must stay short.
WORK=$(mktemp -d /tmp/vx.XXXXXX)
XVFB_PID=""
CUPSD_PID=""
APP_PID=""
cleanup() {
  for pid in $APP_PID $CUPSD_PID $XVFB_PID; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$ARTEFACTS"
FAILURES=0
fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }

# shellcheck source-path=SCRIPTDIR source=../../../scripts/private-cupsd.sh
source "$(dirname "$0")/../../../scripts/private-cupsd.sh"
velmora_cupsd_start "$WORK/cups" "$(velmora_free_port)" "LogLevel warn" || { echo "cupsd did not start"; exit 1; }
CUPSD_PID=$VELMORA_CUPSD_PID
lpadmin -p Office_Laser -E -v file:/dev/null -m raw 2>/dev/null || { echo "lpadmin failed"; exit 1; }

# -noreset: a desktop always has clients (its window manager, its panel); a bare Xvfb would
# reset itself whenever its last client leaves, dropping whoever connects at that moment.
exec 5>"$WORK/display"
Xvfb -displayfd 5 -screen 0 1600x1200x24 -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 5>&-
for _ in $(seq 1 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { echo "Xvfb did not start"; cat "$WORK/xvfb.log"; exit 1; }
export DISPLAY=:$(head -1 "$WORK/display")
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY QT_SCALE_FACTOR QT_FONT_DPI

gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$WORK/page.pdf" \
  -c "/Helvetica findfont 24 scalefont setfont 72 720 moveto (Velmora) show showpage" || exit 1

# Waits (bounded) until the command succeeds.
wait_for() {
  local _
  for _ in $(seq 1 150); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

# pixel_is PNG SCALE X Y R G B [TOLERANCE]: the pixel at the 96-dpi position X,Y times the
# scale has that colour; sets GOT (the colour found, empty when there is no such pixel).
pixel_is() {
  local png=$1 scale=$2 x=$3 y=$4 r=$5 g=$6 b=$7 tolerance=${8:-12}
  local px py gr gg gb
  px=$(awk -v v="$x" -v s="$scale" 'BEGIN { printf "%d", v * s + 0.5 }')
  py=$(awk -v v="$y" -v s="$scale" 'BEGIN { printf "%d", v * s + 0.5 }')
  GOT=$("$GRAB" --probe "$png" "$px,$py") || { GOT=""; return 1; }
  read -r gr gg gb <<<"$GOT"
  (( gr - r <= tolerance && r - gr <= tolerance && gg - g <= tolerance && g - gg <= tolerance &&
     gb - b <= tolerance && b - gb <= tolerance ))
}

# expect PNG SCALE "name" X Y R G B [TOLERANCE]: as pixel_is, a failure when it is not.
expect() {
  local png=$1 scale=$2 name=$3
  shift 3
  pixel_is "$png" "$scale" "$@" && return
  fail "$(basename "$png") at $1,$2 x $scale ($name): got ${GOT:-no pixel}, expected $3 $4 $5"
}

# shot TITLE NAME: screenshot of the window into the artefacts; sets WX WY WW WH.
shot() {
  local geometry
  geometry=$("$GRAB" "$1" "$ARTEFACTS/$2.png") || { fail "no window \"$1\" for $2"; WW=0; return 1; }
  read -r WX WY WW WH <<<"$geometry"
}

# shot_when TITLE NAME SCALE X Y R G B [TOLERANCE]: the screenshot once the window has been
# drawn in its new state, told by one pixel (bounded: 15 s); the checks then read it.
shot_when() {
  local title=$1 name=$2 scale=$3 _
  shift 3
  for _ in $(seq 1 75); do
    if "$GRAB" "$title" "$ARTEFACTS/$name.png" >/dev/null 2>&1 &&
      pixel_is "$ARTEFACTS/$name.png" "$scale" "$@"; then
      break
    fi
    sleep 0.2
  done
  shot "$title" "$name"
}

click() { # click SCALE X Y: left click at a 96-dpi position of the window at WX,WY
  local px py
  px=$(awk -v v="$2" -v s="$1" -v o="$WX" 'BEGIN { printf "%d", o + v * s + 0.5 }')
  py=$(awk -v v="$3" -v s="$1" -v o="$WY" 'BEGIN { printf "%d", o + v * s + 0.5 }')
  xdotool mousemove "$px" "$py" click 1
  # Away again, so no control is drawn hovered.
  xdotool mousemove 1590 1190
}

run_at_scale() {
  local scale=$1 dpi=$2 tag=$3
  local home=$WORK/$tag
  mkdir -p "$home/program/Configuration" "$home/home/Documents" "$home/rt" "$home/saved"
  chmod 700 "$home/rt"
  local port
  port=$(velmora_free_port)
  printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<settings>\r\n<portNumber>%s</portNumber>\r\n<isDefaultPortNumber>0</isDefaultPortNumber>\r\n<updatetypeflag>0</updatetypeflag>\r\n</settings>\r\n' \
    "$port" >"$home/program/Configuration/Settings.xml"
  mkdir -p "$home/sane"
  printf 'test\n' >"$home/sane/dll.conf"
  printf 'number_of_devices 2\n' >"$home/sane/test.conf"
  export VELMORA_HOME=$home/program HOME=$home/home XDG_RUNTIME_DIR=$home/rt \
    XDG_DOCUMENTS_DIR=$home/home/Documents XDG_CONFIG_HOME=$home/home/.config QT_FONT_DPI=$dpi \
    SANE_CONFIG_DIR=$home/sane

  "$VELMORA" >"$home/velmora.out" 2>&1 &
  APP_PID=$!
  wait_for xwininfo -name "Velmora 2.8.3.0" || { fail "$tag: no main window"; cat "$home/velmora.out"; return; }
  wait_for sh -c "'$VELMORA' printers | grep -q Office_Laser" || fail "$tag: the CUPS queue is not shared"
  shot_when "Velmora 2.8.3.0" "$tag-main-printers" "$scale" 212 93 0 122 255 20 || return
  local png=$ARTEFACTS/$tag-main-printers.png
  local w h
  w=$(awk -v s="$scale" 'BEGIN { printf "%d", 780 * s + 0.5 }')
  h=$(awk -v s="$scale" 'BEGIN { printf "%d", 580 * s + 0.5 }')
  [ "$WW" = "$w" ] && [ "$WH" = "$h" ] || fail "$tag: window is ${WW}x$WH, expected ${w}x$h"
  expect "$png" "$scale" background 10 10 240 240 245 3
  expect "$png" "$scale" "logo" 40 104 50 140 240 40
  expect "$png" "$scale" "switch on (green)" 14 317 52 199 89
  expect "$png" "$scale" "switch knob (right)" 167 317 255 255 255
  expect "$png" "$scale" "printers tab (blue)" 376 26 0 122 255
  expect "$png" "$scale" "jobs tab (white)" 520 24 255 255 255
  expect "$png" "$scale" "printer list" 700 400 255 255 255 3
  expect "$png" "$scale" "first row checked" 212 93 0 122 255 20
  expect "$png" "$scale" "add button" 204 444 248 248 250 3
  expect "$png" "$scale" "advanced button" 28 366 255 255 255 3
  # The help line's mark is drawn (a blue disc), not a character the machine has no font for.
  expect "$png" "$scale" "help mark (blue)" 23 431 0 122 255 40

  # A folder printer, then a document from a CUPS client.
  "$VELMORA" add-folder "$home/saved" >/dev/null || fail "$tag: add-folder failed"
  local uri
  uri=$("$VELMORA" printers | awk -F'\t' '$2 ~ /folder/ { print $4 }' | head -1 | sed -E 's#ipp://[^/]*:#ipp://127.0.0.1:#')
  [ -n "$uri" ] || { fail "$tag: no folder printer listed"; "$VELMORA" printers; }
  ipptool -t -f "$WORK/page.pdf" -d filetype=application/pdf "$uri" print-job.test >"$home/ipptool.out" 2>&1 ||
    { fail "$tag: ipptool print-job failed"; cat "$home/ipptool.out"; }
  # The result is the history's second field: "ok" elsewhere (a path) does not count.
  wait_for sh -c "'$VELMORA' jobs | awk -F'\t' '\$2 == \"ok\" { found = 1 } END { exit !found }'" ||
    { fail "$tag: the job is not in the history as printed"; "$VELMORA" jobs; }
  wait_for sh -c "ls '$home/saved' | grep -q ." || fail "$tag: nothing saved in the folder"

  click "$scale" 457 31 # the jobs tab
  shot_when "Velmora 2.8.3.0" "$tag-main-jobs" "$scale" 520 24 0 122 255 || return
  png=$ARTEFACTS/$tag-main-jobs.png
  expect "$png" "$scale" "printers tab (white)" 376 26 255 255 255
  expect "$png" "$scale" "jobs tab (blue)" 520 24 0 122 255
  expect "$png" "$scale" "job list over the button bar" 204 444 255 255 255 3
  expect "$png" "$scale" "job done mark (green)" 209 95 52 199 89 60

  # The scanners: one shared from the command line, both listed with their state.
  "$VELMORA" share-scanner test:0 "Office Scanner" >/dev/null || fail "$tag: share-scanner failed"
  click "$scale" 596 31 # the scanners tab
  shot_when "Velmora 2.8.3.0" "$tag-main-scanners" "$scale" 560 26 0 122 255 || return
  png=$ARTEFACTS/$tag-main-scanners.png
  expect "$png" "$scale" "scanners tab (blue)" 560 26 0 122 255
  expect "$png" "$scale" "printers tab (white)" 376 26 255 255 255
  expect "$png" "$scale" "jobs tab (white)" 520 24 255 255 255
  expect "$png" "$scale" "scanner list" 700 400 255 255 255 3
  expect "$png" "$scale" "rename button" 204 444 248 248 250 3

  click "$scale" 100 372 # Advanced Settings
  wait_for xwininfo -name "Settings" || { fail "$tag: no settings dialog"; return; }
  shot_when "Settings" "$tag-settings-general" "$scale" 5 16 70 153 255 3 || return
  png=$ARTEFACTS/$tag-settings-general.png
  w=$(awk -v s="$scale" 'BEGIN { printf "%d", 640 * s + 0.5 }')
  [ "$WW" = "$w" ] || fail "$tag: settings dialog is $WW wide, expected $w"
  expect "$png" "$scale" "General selected" 5 16 70 153 255 3
  expect "$png" "$scale" "Update not selected" 120 48 255 255 255 3
  expect "$png" "$scale" "dialog background" 630 472 240 240 245 3
  click "$scale" 60 48 # the "Update" page
  shot_when "Settings" "$tag-settings-update" "$scale" 5 48 70 153 255 3 || return
  png=$ARTEFACTS/$tag-settings-update.png
  expect "$png" "$scale" "Update selected" 5 48 70 153 255 3
  expect "$png" "$scale" "General not selected" 120 16 255 255 255 3
  click "$scale" 60 80 # the "Access" page
  shot_when "Settings" "$tag-settings-access" "$scale" 5 80 70 153 255 3 || return
  png=$ARTEFACTS/$tag-settings-access.png
  expect "$png" "$scale" "Access selected" 5 80 70 153 255 3
  expect "$png" "$scale" "Update not selected" 120 48 255 255 255 3
  click "$scale" 465 450 # Cancel
  wait_for sh -c "! xwininfo -name Settings" || fail "$tag: Cancel did not close the settings dialog"

  # A second start shows the first window and ends; the first runs on.
  timeout 30 "$VELMORA" >"$home/second.out" 2>&1 || fail "$tag: the second start failed"
  kill -0 "$APP_PID" 2>/dev/null || fail "$tag: the first instance ended"

  # SIGTERM ends it through Quit: the printer list is saved.
  kill -TERM "$APP_PID"
  local _
  for _ in $(seq 1 300); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$APP_PID" 2>/dev/null; then fail "$tag: still running after SIGTERM"; kill -KILL "$APP_PID"; fi
  wait "$APP_PID"
  local status=$?
  APP_PID=""
  [ "$status" = 0 ] || fail "$tag: exit status $status"
  grep -q "$home/saved" "$home/program/Configuration/PrinterList.xml" 2>/dev/null || fail "$tag: printer list not saved"
  grep -q "Office_Laser" "$home/program/Configuration/PrinterList.xml" 2>/dev/null || fail "$tag: CUPS queue not saved"
  cp "$home/program/VelmoraForWindows.log" "$ARTEFACTS/$tag-velmora.log" 2>/dev/null
}

# -autorun: the service starts with the window hidden; a second start shows it.
run_autorun() {
  local home=$WORK/autorun
  mkdir -p "$home/program/Configuration" "$home/home/Documents" "$home/rt"
  chmod 700 "$home/rt"
  local port
  port=$(velmora_free_port)
  printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<settings>\r\n<portNumber>%s</portNumber>\r\n<updatetypeflag>0</updatetypeflag>\r\n</settings>\r\n' \
    "$port" >"$home/program/Configuration/Settings.xml"
  export VELMORA_HOME=$home/program HOME=$home/home XDG_RUNTIME_DIR=$home/rt \
    XDG_DOCUMENTS_DIR=$home/home/Documents XDG_CONFIG_HOME=$home/home/.config
  unset QT_FONT_DPI
  "$VELMORA" -autorun >"$home/velmora.out" 2>&1 &
  APP_PID=$!
  # Served by the instance itself: "printers" alone would also answer from the files while
  # the instance is still starting.
  wait_for bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" || fail "autorun: the service did not start"
  wait_for sh -c "'$VELMORA' printers | grep -q Office_Laser" || fail "autorun: the CUPS queue is not shared"
  if xwininfo -name "Velmora 2.8.3.0" 2>/dev/null | grep -q IsViewable; then fail "autorun: the window is shown"; fi
  if ! timeout 30 "$VELMORA" >"$home/second.out" 2>&1; then
    fail "autorun: the second start failed"
    if ! kill -0 "$APP_PID" 2>/dev/null; then
      wait "$APP_PID"
      echo "the first start had ended with status $?"
    fi
    echo "--- second start:"; cat "$home/second.out"
    echo "--- first start:"; cat "$home/velmora.out"
    echo "--- its log:"; tail -20 "$home/program/VelmoraForWindows.log"
  fi
  wait_for sh -c 'xwininfo -name "Velmora 2.8.3.0" | grep -q IsViewable' || fail "autorun: the second start did not show the window"
  shot_when "Velmora 2.8.3.0" "autorun-shown" 1 14 317 52 199 89 && expect "$ARTEFACTS/autorun-shown.png" 1 "switch on (green)" 14 317 52 199 89
  kill -TERM "$APP_PID"
  wait "$APP_PID" || fail "autorun: exit status $?"
  APP_PID=""
}

run_at_scale 1.0 96 scale-1.0
run_at_scale 1.5 144 scale-1.5
run_autorun

echo "screenshots in $ARTEFACTS"
[ "$FAILURES" -eq 0 ] || { echo "$FAILURES check(s) failed"; exit 1; }
echo "all checks passed"
