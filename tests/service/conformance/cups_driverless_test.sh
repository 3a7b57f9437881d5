#!/usr/bin/env bash
# Prints through a driverless CUPS queue to a Velmora printer on loopback, the way Linux and
# macOS clients print to AirPrint printers: a private cupsd (own configuration folder, listening
# on 127.0.0.1 only), a queue made by "lpadmin -m everywhere" from the printer's attributes, and
# "lp" of a PDF. The document must arrive in the printer's spool folder as a PDF, whether CUPS
# sends PDF, Apple raster (the printer takes no PDF) or PWG raster (the only raster format the
# printer offers). With the scheme ipps
# the printers serve TLS too and the queue prints PDF over it.
#
#   cups_driverless_test.sh VELMORA_TEST_PRINTER [ipp|ipps]
set -uo pipefail
PRINTER_EXE=$1
SCHEME=${2:-ipp}
WORK=$(mktemp -d /tmp/velmora-cups-XXXXXX)
chmod 755 "$WORK"
PRINTER_PID=
CUPSD_PID=
cleanup() {
  for pid in $PRINTER_PID $CUPSD_PID; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# cupsd runs its filters as user lp, which needs a scheduler started by root.
[ "$(id -u)" -eq 0 ] || { echo "needs root for a private cupsd; skipped"; exit 77; }
for tool in cupsd lpadmin lp lpstat gs; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool missing"; exit 1; }
done
# shellcheck source-path=SCRIPTDIR source=../../../scripts/private-cupsd.sh
source "$(dirname "$0")/../../../scripts/private-cupsd.sh"
# shellcheck source-path=SCRIPTDIR source=test_printer.sh
source "$(dirname "$0")/test_printer.sh"

if [ "$SCHEME" = ipps ]; then
  mkdir -p "$WORK/keys"
  export VELMORA_TEST_TLS_DIR=$WORK/keys
fi

# A private scheduler: every path of cups-files.conf inside the work folder, readable by lp.
C=$WORK/cups
velmora_cupsd_start "$C" "$(velmora_free_port)" "LogLevel info"
CUPSD_PID=$VELMORA_CUPSD_PID
lpstat -r 2>/dev/null | grep -q "is running" || { echo "cupsd did not start"; cat "$C/log/cupsd.out" "$C/log/error_log" 2>/dev/null; exit 1; }

cat > "$WORK/page.ps" <<'PS'
%!PS-Adobe-3.0
%%Pages: 1
%%EndComments
%%Page: 1 1
/Helvetica findfont 24 scalefont setfont
72 720 moveto (Printed through CUPS to Velmora) show
showpage
%%EOF
PS
gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$WORK/document.pdf" "$WORK/page.ps" || exit 1
chmod 644 "$WORK/document.pdf"

# print_through NAME PDL SENT: a Velmora printer taking PDL (PWG raster is always added), a
# driverless queue for it, and one PDF printed; the raster CUPS chose ("pdf", "urf" or
# "pwg", told by the printer's conversion) must be SENT, and a PDF must arrive.
print_through() {
  local name=$1 pdl=$2 sent=$3 out=$WORK/$1.out spool=$WORK/spool-$1 line file format got
  mkdir -p "$spool"
  velmora_start_test_printer "$PRINTER_EXE" "$spool" "Velmora $name" "ipp/print/$name" "$out" "$pdl"
  PRINTER_PID="$PRINTER_PID $VELMORA_PRINTER_PID"
  [ -n "$PORT" ] || { echo "$name: printer did not start"; cat "$out"; return 1; }
  if ! timeout 120 lpadmin -p "$name" -E -v "$SCHEME://127.0.0.1:$PORT/ipp/print/$name" -m everywhere; then
    echo "$name: lpadmin -m everywhere failed"; tail -30 "$C/log/error_log"; return 1
  fi
  # The scheduler writes the queue's PPD a moment after lpadmin returns.
  for _ in $(seq 1 300); do
    [ -s "$C/etc/ppd/$name.ppd" ] && break
    sleep 0.1
  done
  [ -s "$C/etc/ppd/$name.ppd" ] || { echo "$name: the driverless queue has no PPD"; tail -30 "$C/log/error_log"; return 1; }
  echo "$name queue: $(lpstat -v "$name")"
  grep -E '^\*(cupsFilter2|NickName|DefaultPageSize)' "$C/etc/ppd/$name.ppd" | head -5
  lp -d "$name" -t "driverless check" "$WORK/document.pdf" || { echo "$name: lp failed"; return 1; }
  for _ in $(seq 1 600); do
    grep -q '^RECEIVED ' "$out" && break
    sleep 0.1
  done
  line=$(grep -m1 '^RECEIVED ' "$out")
  if [ -z "$line" ]; then
    echo "$name: no document arrived"; tail -40 "$C/log/error_log"; cat "$out"; return 1
  fi
  file=${line#RECEIVED * * }
  format=$(echo "$line" | cut -d' ' -f3)
  [ -s "$file" ] || { echo "$name: received file missing: $file"; return 1; }
  head -c 4 "$file" | grep -q '%PDF' || { echo "$name: received file is not a PDF"; return 1; }
  [ "$format" = "application/pdf" ] || { echo "$name: unexpected format $format"; return 1; }
  if grep -q '^urftobmp: PWG raster' "$out"; then got=pwg
  elif grep -q '^urftobmp: page count' "$out"; then got=urf
  else got=pdf; fi
  [ "$got" = "$sent" ] || { echo "$name: CUPS sent $got, expected $sent"; return 1; }
  echo "$name: $sent arrived as $(basename "$file") ($(stat -c %s "$file") bytes)"
}

status=0
print_through driverless "application/pdf,image/jpeg,image/png,image/urf,application/octet-stream" pdf || status=1
# Over TLS the transport is what is checked: one PDF queue is enough.
if [ "$SCHEME" = ipp ]; then
  print_through applerast "image/urf,image/jpeg" urf || status=1
  print_through pwgonly "image/jpeg" pwg || status=1
fi
exit $status
