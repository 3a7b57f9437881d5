#!/usr/bin/env bash
# Starting the stand-alone test printer for the conformance scripts. Sourced.

# velmora_start_test_printer EXE SPOOL NAME RP OUT [PDL]
# Starts EXE in the background, serving printer NAME at resource RP with its jobs in SPOOL
# and its output in OUT (taking the formats of PDL when given, else the printer's default), and sets VELMORA_PRINTER_PID. Waits up to 10 s for the port it
# prints and sets PORT to it; PORT stays empty when the printer does not start.
velmora_start_test_printer() {
  local exe=$1 spool=$2 name=$3 rp=$4 out=$5 pdl=${6:-} _
  "$exe" "$spool" 0 "$name" "$rp" ${pdl:+"$pdl"} > "$out" 2>&1 &
  # shellcheck disable=SC2034 # read by the script that sources this file
  VELMORA_PRINTER_PID=$!
  PORT=
  for _ in $(seq 1 100); do
    PORT=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$out")
    [ -n "$PORT" ] && break
    sleep 0.1
  done
}
