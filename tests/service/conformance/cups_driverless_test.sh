#!/usr/bin/env bash
# Prints through a driverless CUPS queue to a Velmora printer on loopback, the way Linux and
# macOS clients print to AirPrint printers: a private cupsd (own configuration folder, listening
# on 127.0.0.1 only), a queue made by "lpadmin -m everywhere" from the printer's attributes, and
# "lp" of a PDF. The document must arrive in the printer's spool folder. With the scheme ipps
# the printer serves TLS too and the queue prints over it.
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

mkdir -p "$WORK/spool"
if [ "$SCHEME" = ipps ]; then
  mkdir -p "$WORK/keys"
  export VELMORA_TEST_TLS_DIR=$WORK/keys
fi
velmora_start_test_printer "$PRINTER_EXE" "$WORK/spool" "Velmora Driverless" ipp/print/driverless \
  "$WORK/printer.out"
PRINTER_PID=$VELMORA_PRINTER_PID
[ -n "$PORT" ] || { echo "printer did not start"; cat "$WORK/printer.out"; exit 1; }

# A private scheduler: every path of cups-files.conf inside the work folder, readable by lp.
C=$WORK/cups
velmora_cupsd_start "$C" "$(velmora_free_port)" "LogLevel info"
CUPSD_PID=$VELMORA_CUPSD_PID
lpstat -r 2>/dev/null | grep -q "is running" || { echo "cupsd did not start"; cat "$C/log/cupsd.out" "$C/log/error_log" 2>/dev/null; exit 1; }

DEVICE=$SCHEME://127.0.0.1:$PORT/ipp/print/driverless
if ! timeout 120 lpadmin -p velmora -E -v "$DEVICE" -m everywhere; then
  echo "lpadmin -m everywhere failed"; tail -30 "$C/log/error_log"; exit 1
fi
for _ in $(seq 1 50); do
  [ -s "$C/etc/ppd/velmora.ppd" ] && break
  sleep 0.1
done
echo "queue: $(lpstat -v velmora)"
grep -E '^\*(cupsFilter2|NickName|DefaultPageSize)' "$C/etc/ppd/velmora.ppd" | head -5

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
lp -d velmora -t "driverless check" "$WORK/document.pdf" || { echo "lp failed"; exit 1; }

for _ in $(seq 1 600); do
  grep -q '^RECEIVED ' "$WORK/printer.out" && break
  sleep 0.1
done
line=$(grep -m1 '^RECEIVED ' "$WORK/printer.out")
if [ -z "$line" ]; then
  echo "no document arrived"; tail -40 "$C/log/error_log"; cat "$WORK/printer.out"; exit 1
fi
echo "$line"
file=${line#RECEIVED * * }
format=$(echo "$line" | cut -d' ' -f3)
[ -s "$file" ] || { echo "received file missing: $file"; exit 1; }
head -c 4 "$file" | grep -q '%PDF' || { echo "received file is not a PDF"; exit 1; }
[ "$format" = "application/pdf" ] || { echo "unexpected format $format"; exit 1; }
echo "document arrived: $(basename "$file") ($(stat -c %s "$file") bytes, $format)"
