#!/usr/bin/env bash
# The headless program through real peers only: a private CUPS scheduler with two file:
# queues and one queue that points back at Velmora, Velmora's own command line, ipptool, and
# a driverless CUPS queue (lpadmin -m everywhere) printing to a Velmora printer in PDF and,
# with PDF no longer accepted, in Apple raster.
#
#   headless_e2e_test.sh VELMORA_EXE
set -uo pipefail
VELMORA=$1
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/velmora-e2e-XXXXXX)
# The runtime folder holds the instance socket, whose path must stay short.
RUNTIME=$(mktemp -d /tmp/vr-XXXXXX)
chmod 755 "$WORK"
chmod 700 "$RUNTIME"
VELMORA_PID=
CUPSD_PID=
cleanup() {
  for pid in $VELMORA_PID $CUPSD_PID; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK" "$RUNTIME"
}
trap cleanup EXIT

[ "$(id -u)" -eq 0 ] || { echo "needs root for a private cupsd; skipped"; exit 77; }
# shellcheck source-path=SCRIPTDIR source=../../support/checks.sh
source "$HERE/../../support/checks.sh"
# refused WHAT MESSAGE COMMAND...: the command is refused as a command's failure (exit status
# 1, not a usage error or a crash) with MESSAGE in what it prints.
refused() {
  local what=$1 message=$2 status
  shift 2
  "$@" >"$WORK/refused.out" 2>&1
  status=$?
  if [ "$status" -eq 1 ] && grep -qF -- "$message" "$WORK/refused.out"; then
    echo "ok: $what"
  else
    fail "$what (exit status $status, expected 1 with \"$message\"):"
    cat "$WORK/refused.out"
  fi
}
# shellcheck source-path=SCRIPTDIR source=../../../scripts/private-cupsd.sh
source "$HERE/../../../scripts/private-cupsd.sh"
C=$WORK/cups
velmora_cupsd_start "$C" "$(velmora_free_port)" "LogLevel info" ||
  { echo "cupsd did not start"; cat "$C/log/cupsd.out" 2>/dev/null; exit 1; }
CUPSD_PID=$VELMORA_CUPSD_PID
VPORT=$(velmora_free_port)
mkdir -p "$WORK/out"
chmod 777 "$WORK/out"
passthrough_queue Colour "$HERE/colour-duplex.ppd" "$WORK/out/colour" || fail "lpadmin Colour"
passthrough_queue Mono "$HERE/mono-simplex.ppd" "$WORK/out/mono" || fail "lpadmin Mono"
# A queue that prints to Velmora itself must never be shared back.
lpadmin -p Loop -E -v "ipp://127.0.0.1:$VPORT/ipp/print/open-on-pc" -m raw 2>/dev/null || fail "lpadmin Loop"

export VELMORA_HOME=$WORK/program HOME=$WORK/user XDG_RUNTIME_DIR=$RUNTIME
export XDG_DOCUMENTS_DIR=$WORK/user/Documents AVAHI_COMPAT_NOWARN=1
# Printers that open documents need a desktop session: the test names one.
export WAYLAND_DISPLAY=velmora-test
mkdir -p "$VELMORA_HOME" "$HOME"
LIST=$VELMORA_HOME/Configuration/PrinterList.xml

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$VPORT") 2>/dev/null; }
start_velmora() {
  "$VELMORA" --headless --port "$VPORT" >>"$WORK/velmora.out" 2>&1 &
  VELMORA_PID=$!
  wait_for 20 port_open || { fail "Velmora did not start"; cat "$WORK/velmora.out"; exit 1; }
}
printers_listed() { [ "$("$VELMORA" printers | grep -c .)" -eq "$1" ]; }
history_has() { [ "$("$VELMORA" jobs | grep -c -- "$1")" -ge "${2:-1}" ]; }
# ipptool Print-Job of a file with a job name.
print_file() {
  ipptool -t -f "$2" -d "jobname=$3" "ipp://127.0.0.1:$VPORT/$1" "$HERE/print-job-named.test" >"$WORK/ipptool.out" 2>&1 ||
    { cat "$WORK/ipptool.out"; return 1; }
}
pages_of() { mutool info "$1" 2>/dev/null | sed -n 's/^Pages: *//p'; }

# Documents: a 3-page PDF (one page landscape), a JPEG.
cat >"$WORK/doc.ps" <<'PS'
%!PS
/Helvetica findfont 24 scalefont setfont
1 1 3 { /n exch def 72 700 moveto (Page ) show n 3 string cvs show showpage } for
PS
gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile="$WORK/report.pdf" "$WORK/doc.ps" || fail "gs pdf"
gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=jpeg -r30 -dFirstPage=1 -dLastPage=1 -sOutputFile="$WORK/photo.jpg" \
  "$WORK/report.pdf" || fail "gs jpeg"

# ---- First launch: the PC's queues are shared, except the one that points back at us.
start_velmora
wait_for 20 printers_listed 2 || fail "first launch shares two printers"
"$VELMORA" printers
check "Colour and Mono listed as CUPS printers" \
  bash -c "\"$VELMORA\" printers | cut -f1,2 | sort | tr '\t\n' ':;' | grep -qx 'Colour:cups;Mono:cups;'"
check "Colour's capabilities" \
  bash -c "tr -d '\r\n' <'$LIST' | grep -q '<settings_printerName>Colour</settings_printerName>.*<settings_color>1</settings_color><settings_duplex>1</settings_duplex><settings_numBins>2</settings_numBins>.*<name>Colour</name>'"
check "Mono's capabilities" \
  bash -c "tr -d '\r\n' <'$LIST' | grep -q '<settings_printerName>Mono</settings_printerName>.*<settings_color>0</settings_color><settings_duplex>0</settings_duplex><settings_numBins>0</settings_numBins>'"
refused "the queue pointing at Velmora is not offered" 'no local CUPS queue named "Loop"' \
  "$VELMORA" add-printer Loop

# ---- A PDF and a photo for a shared CUPS queue print there with the job's options.
print_with_options() {
  ipptool -t -f "$2" -d "jobname=$3" -d copies=2 -d sides=two-sided-long-edge -d colormode=monochrome \
    -d source=tray-1 "ipp://127.0.0.1:$VPORT/$1" "$HERE/print-job-options.test" >"$WORK/ipptool.out" 2>&1 ||
    { cat "$WORK/ipptool.out"; return 1; }
}
completed_on_colour() {
  ipptool -tv "ipp://127.0.0.1:${CUPS_SERVER##*:}/printers/Colour" "$HERE/get-completed-jobs.test" 2>/dev/null
}
completed_count() { [ "$(completed_on_colour | grep -c 'job-id (integer)')" -ge "$1" ]; }
# A job's attributes as the scheduler recorded them (the private scheduler numbers its jobs
# from 1).
job_on_colour() {
  ipptool -tv -d "jobid=$1" "ipp://127.0.0.1:${CUPS_SERVER##*:}/printers/Colour" "$HERE/get-job.test" 2>/dev/null
}
jobid=0
for document in report.pdf photo.jpg; do
  jobid=$((jobid + 1))
  print_with_options ipp/print/pc-printer_Colour "$WORK/$document" "printed-$document" || fail "print $document on Colour"
  wait_for 60 completed_count $jobid || fail "$document printed on Colour"
  job_on_colour $jobid >"$WORK/colour-job.txt"
  for expected in "copies (integer) = 2" "sides (keyword) = two-sided-long-edge" \
    "print-color-mode (keyword) = monochrome"; do
    check "$document: the scheduler recorded $expected" grep -qF -- "$expected" "$WORK/colour-job.txt"
  done
done
check "the queue received PWG raster pages" bash -c "head -c 4 '$WORK/out/colour' | grep -q RaS2"
wait_for 20 history_has $'\tok\tColour' 2 || fail "both prints are in the history"
check "a printed document is deleted from the work folder" \
  bash -c "! ls '$XDG_DOCUMENTS_DIR/Velmora/printed-report'* 2>/dev/null"

# ---- A folder printer from the command line; documents arrive byte for byte.
TARGET=$WORK/saved/Inbox
"$VELMORA" add-folder "$TARGET" || fail "add-folder"
FOLDER_RP=ipp/print/save-in-folder_Inbox
print_file $FOLDER_RP "$WORK/report.pdf" report || fail "print PDF"
print_file $FOLDER_RP "$WORK/photo.jpg" photo || fail "print JPEG"
print_file $FOLDER_RP "$WORK/report.pdf" report || fail "print PDF again"
wait_for 20 history_has "Inbox\"" 3 || fail "three jobs in the history"
check "PDF arrives byte for byte" cmp -s "$WORK/report.pdf" "$TARGET/report.pdf"
check "JPEG arrives byte for byte" cmp -s "$WORK/photo.jpg" "$TARGET/photo.jpg"
check "a second job of the same name keeps the first" cmp -s "$WORK/report.pdf" "$TARGET/report 2.pdf"

# ---- A driverless CUPS queue prints to the folder printer (PDF on the wire).
lpadmin -p Phone -E -v "ipp://127.0.0.1:$VPORT/$FOLDER_RP" -m everywhere || fail "lpadmin -m everywhere"
# The queue's PPD is written a moment after lpadmin returns.
wait_for 30 test -s "$C/etc/ppd/Phone.ppd" || fail "the driverless queue has its PPD"
lp -d Phone -t driverless "$WORK/report.pdf" >/dev/null || fail "lp"
wait_for 120 test -s "$TARGET/driverless.pdf" ||
  { fail "driverless job arrived"; lpstat -l -o Phone; tail -20 "$C/log/error_log"; }
check "the driverless job is a 3-page PDF" [ "$(pages_of "$TARGET/driverless.pdf")" = 3 ]

# ---- Open with app: the program is started with the document as its one argument.
mkdir -p "$WORK/bin"
cat >"$WORK/bin/record app" <<SH
#!/bin/sh
printf '%s' "\$1" > "$WORK/app.arg"
cp "\$1" "$WORK/app.copy"
SH
chmod 755 "$WORK/bin/record app"
"$VELMORA" add-app "$WORK/bin/record app" || fail "add-app"
print_file "ipp/print/open-with-app_record%20app" "$WORK/photo.jpg" snapshot || fail "print to the app"
wait_for 20 test -s "$WORK/app.copy" || fail "the app ran"
check "the app got the received document" cmp -s "$WORK/photo.jpg" "$WORK/app.copy"
check "the app's argument is the stored file" bash -c "[ \"\$(basename \"\$(cat '$WORK/app.arg')\")\" = snapshot.jpg ]"

# ---- A target folder that can't be made: the job fails and the history says so.
echo x >"$WORK/blocker"
"$VELMORA" add-folder "$WORK/blocker/sub" || fail "add-folder blocked"
print_file ipp/print/save-in-folder_sub "$WORK/report.pdf" lost || fail "print to the blocked folder"
wait_for 20 bash -c "\"$VELMORA\" jobs | grep -q $'\tfailed\tSave in Folder \"sub\"'" || fail "the failed job is in the history"

# ---- Changes from the command line reach the running service.
attributes_status() {
  ipptool -t "ipp://127.0.0.1:$VPORT/$1" get-printer-attributes.test >/dev/null 2>&1
}
# The service answers for the path, with "the printer is not there" (not a lost connection).
not_served() {
  ipptool -t "ipp://127.0.0.1:$VPORT/$1" "$HERE/get-printer-not-found.test" >"$WORK/not-served.out" 2>&1 ||
    { cat "$WORK/not-served.out"; return 1; }
}
"$VELMORA" disable Mono || fail "disable"
check "a withheld printer is not served" not_served ipp/print/pc-printer_Mono
"$VELMORA" enable Mono || fail "enable"
check "a shared printer is served again" attributes_status ipp/print/pc-printer_Mono
refused "a rename to a taken name is refused" "The same printer name is exist." "$VELMORA" rename Mono Colour
"$VELMORA" rename Mono "Office Mono" || fail "rename"
check "renamed printers keep their path" attributes_status ipp/print/pc-printer_Mono
# A job for the renamed printer still prints on its CUPS queue, which kept its name.
mono_completed() {
  [ "$(ipptool -tv "ipp://127.0.0.1:${CUPS_SERVER##*:}/printers/Mono" "$HERE/get-completed-jobs.test" 2>/dev/null |
    grep -c 'job-id (integer)')" -ge 1 ]
}
print_file ipp/print/pc-printer_Mono "$WORK/report.pdf" renamed-mono || fail "print to the renamed printer"
wait_for 60 mono_completed || fail "the renamed printer's job printed on its queue Mono"
wait_for 20 history_has $'\tok\tOffice Mono' || { fail "the renamed printer's job is in the history as done"; "$VELMORA" jobs; }
refused "unknown titles are refused" 'no printer named "Nobody"' "$VELMORA" remove Nobody
JOBS_BEFORE=$("$VELMORA" jobs)

# ---- A restart keeps the printers and the history.
PRINTERS_BEFORE=$("$VELMORA" printers)
stop_velmora
start_velmora
wait_for 20 printers_listed 5 || fail "printers after the restart"
check "printers kept across a restart" [ "$("$VELMORA" printers)" = "$PRINTERS_BEFORE" ]
check "history kept across a restart" [ "$("$VELMORA" jobs)" = "$JOBS_BEFORE" ]

# ---- PDF no longer accepted: CUPS sends Apple raster, which arrives as a PDF.
stop_velmora
sed -i 's|<printFormats>[^<]*</printFormats>|<printFormats>application/octet-stream,image/jpeg,image/urf</printFormats>|' \
  "$VELMORA_HOME/Configuration/Settings.xml"
grep -q '<printFormats>application/octet-stream,image/jpeg,image/urf</printFormats>' \
  "$VELMORA_HOME/Configuration/Settings.xml" || fail "formats changed in the settings"
start_velmora
wait_for 20 printers_listed 5 || fail "printers after the second restart"
lpadmin -x Phone
lpadmin -p Phone -E -v "ipp://127.0.0.1:$VPORT/$FOLDER_RP" -m everywhere || fail "lpadmin -m everywhere (URF)"
wait_for 30 grep -qs "image/urf" "$C/etc/ppd/Phone.ppd" || fail "the driverless queue sends Apple raster"
lp -d Phone -t raster "$WORK/report.pdf" >/dev/null || fail "lp (URF)"
wait_for 120 test -s "$TARGET/raster.pdf" ||
  { fail "the raster job arrived"; lpstat -l -o Phone; tail -20 "$C/log/error_log"; }
check "Apple raster arrives as a 3-page PDF" [ "$(pages_of "$TARGET/raster.pdf")" = 3 ]
wait_for 20 history_has $'\tok\tSave in Folder "Inbox"' 5 || fail "every folder job is in the history"
"$VELMORA" jobs
stop_velmora

if [ "$FAILURES" -ne 0 ]; then
  echo "---- velmora output"; cat "$WORK/velmora.out"
  echo "---- velmora log"; tail -50 "$VELMORA_HOME/VelmoraForWindows.log"
  echo "$FAILURES check(s) failed"
  exit 1
fi
echo "all checks passed"
