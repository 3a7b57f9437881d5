#!/usr/bin/env bash
# The headless program in a memory cgroup of 400 MB that the test makes (v1 under
# /sys/fs/cgroup/memory/, or v2) and removes: four graphics-state bombs sent at once fail
# their jobs, the kernel kills nothing, and the next honest job prints on a private CUPS
# scheduler's queue.
#
#   memory_cgroup_e2e_test.sh VELMORA_EXE
set -uo pipefail
VELMORA=$1
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/velmora-cgroup-XXXXXX)
RUNTIME=$(mktemp -d /tmp/vr-XXXXXX)
chmod 755 "$WORK"
chmod 700 "$RUNTIME"
LIMIT=$((400 * 1024 * 1024))
VELMORA_PID=
CUPSD_PID=
GROUP=
cleanup() {
  for pid in $VELMORA_PID $CUPSD_PID; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # A cgroup goes once its processes have; give the kernel a moment to see them gone.
  if [ -n "$GROUP" ]; then
    for _ in $(seq 1 50); do rmdir "$GROUP" 2>/dev/null && break; sleep 0.1; done
  fi
  rm -rf "$WORK" "$RUNTIME"
}
trap cleanup EXIT

[ "$(id -u)" -eq 0 ] || { echo "needs root for a memory cgroup and a private cupsd; skipped"; exit 77; }
if [ -w /sys/fs/cgroup/memory/cgroup.procs ]; then
  GROUP=/sys/fs/cgroup/memory/velmora-test-$$
  mkdir "$GROUP" || exit 1
  echo "$LIMIT" >"$GROUP/memory.limit_in_bytes" || exit 1
  USAGE_PEAK=$GROUP/memory.max_usage_in_bytes
elif grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  GROUP=/sys/fs/cgroup/velmora-test-$$
  mkdir "$GROUP" || exit 1
  echo "$LIMIT" >"$GROUP/memory.max" || exit 1
  echo 0 >"$GROUP/memory.swap.max" 2>/dev/null
  USAGE_PEAK=$GROUP/memory.peak
else
  echo "no memory cgroup controller to make a cgroup with; skipped"
  exit 77
fi

# shellcheck source-path=SCRIPTDIR source=../../support/checks.sh
source "$HERE/../../support/checks.sh"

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

export VELMORA_HOME=$WORK/program HOME=$WORK/user XDG_RUNTIME_DIR=$RUNTIME
export XDG_DOCUMENTS_DIR=$WORK/user/Documents AVAHI_COMPAT_NOWARN=1
# The sanitizer's quarantine of freed memory (256 MB by default) would fill the cgroup by
# itself; a small one keeps the program's own use what it is without the sanitizer.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16:thread_local_quarantine_size_kb=256
mkdir -p "$VELMORA_HOME" "$HOME"

# Four PDFs of one page each pushing the graphics state four million times (8 KB each), and
# an honest one.
python3 - "$WORK" <<'PY'
import sys, zlib
work = sys.argv[1]
def pdf(content):
    body = zlib.compress(content, 9)
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
            b"<< /Filter /FlateDecode /Length %d >>\nstream\n" % len(body) + body + b"\nendstream"]
    out, offsets = b"%PDF-1.5\n", []
    for i, o in enumerate(objs):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += b"".join(b"%010d 00000 n \n" % off for off in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return out
open(work + "/bomb.pdf", "wb").write(pdf(b"q\n" * 4000000))
open(work + "/honest.pdf", "wb").write(pdf(b"BT /F1 24 Tf 72 700 Td (Honest) Tj ET 0 0 1 rg 72 72 200 200 re f"))
PY
check "a bomb is a few kilobytes" [ "$(stat -c %s "$WORK/bomb.pdf")" -lt 20000 ]

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$VPORT") 2>/dev/null; }
# The program joins the cgroup before it runs: everything it allocates counts there.
sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$GROUP" \
  "$VELMORA" --headless --port "$VPORT" >>"$WORK/velmora.out" 2>&1 &
VELMORA_PID=$!
wait_for 30 port_open || { fail "Velmora did not start"; cat "$WORK/velmora.out"; exit 1; }
check "Velmora runs in the test's cgroup" grep -q "$(basename "$GROUP")" "/proc/$VELMORA_PID/cgroup"
history_has() { [ "$("$VELMORA" jobs | grep -c -- "$1")" -ge "${2:-1}" ]; }
# A printer busy with as many jobs as it takes at once answers server-error-busy; clients
# send again a moment later, and so does this.
print_file() {
  local _
  for _ in $(seq 1 60); do
    ipptool -t -f "$1" -d "jobname=$2" "ipp://127.0.0.1:$VPORT/ipp/print/pc-printer_Colour" \
      "$HERE/print-job-named.test" >"$WORK/ipptool-$2.out" 2>&1 && return 0
    grep -q server-error-busy "$WORK/ipptool-$2.out" || return 1
    sleep 0.5
  done
  return 1
}
wait_for 30 bash -c "\"$VELMORA\" printers | grep -q Colour" || fail "Colour is shared"
# Progress entries reach the log file within a moment (the log writes them together).
check "the printing memory is a share of the cgroup's limit" wait_for 5 \
  grep -q "Printing memory: 100 MiB for pages, 100 MiB for documents, of 400 MiB that the memory cgroup allows" \
  "$VELMORA_HOME/VelmoraForWindows.log"

# ---- Four bombs at once.
pids=()
for i in 1 2 3 4; do
  { print_file "$WORK/bomb.pdf" "bomb$i" || fail "send bomb$i"; } &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
# Until the four have failed, or the kernel has killed the program for its memory.
bombs_done() { ! kill -0 "$VELMORA_PID" 2>/dev/null || history_has $'\tfailed\tColour' 4; }
wait_for 120 bombs_done
if ! kill -0 "$VELMORA_PID" 2>/dev/null; then
  fail "Velmora lives after four bombs at once"
  echo "peak use of the cgroup: $(($(cat "$USAGE_PEAK") >> 20)) MiB of $((LIMIT >> 20)) MiB"
  exit 1
fi
check "the four bombs failed their jobs" history_has $'\tfailed\tColour' 4
check "each bomb failed for memory" \
  bash -c "[ \"\$(grep -c 'needs more memory than' '$VELMORA_HOME/VelmoraForWindows.log')\" -ge 4 ]"
echo "peak use of the cgroup: $(($(cat "$USAGE_PEAK") >> 20)) MiB of $((LIMIT >> 20)) MiB"

# ---- The next honest job prints.
completed_count() {
  [ "$(ipptool -tv "ipp://127.0.0.1:${CUPS_SERVER##*:}/printers/Colour" "$HERE/get-completed-jobs.test" 2>/dev/null |
    grep -c 'job-id (integer)')" -ge "$1" ]
}
print_file "$WORK/honest.pdf" honest || { fail "print the honest job"; cat "$WORK/ipptool-honest.out"; }
wait_for 120 completed_count 1 || fail "the honest job printed on the queue"
wait_for 30 history_has $'\tok\tColour' || { fail "the honest job is in the history as done"; "$VELMORA" jobs; }
check "Velmora still lives" kill -0 "$VELMORA_PID"

stop_velmora

if [ "$FAILURES" -ne 0 ]; then
  for f in "$WORK"/ipptool-*.out; do echo "---- $f"; cat "$f"; done
  "$VELMORA" jobs
  grep -n "needs more memory\|Job #" "$VELMORA_HOME/VelmoraForWindows.log" | tail -20
  echo "---- velmora output"; tail -30 "$WORK/velmora.out"
  echo "---- velmora log"; tail -50 "$VELMORA_HOME/VelmoraForWindows.log"
  echo "$FAILURES check(s) failed"
  exit 1
fi
echo "all checks passed"
