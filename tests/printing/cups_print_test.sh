#!/usr/bin/env bash
# Prints through a private CUPS scheduler (own folder, 127.0.0.1 only) with file: queues of
# different capabilities whose small PPDs pass the document through, and a driverless queue
# ("-m everywhere") pointed at a second Velmora printer; makes the documents; runs the test
# program. Needs root (cupsd runs filters as lp).
#
#   cups_print_test.sh CUPS_PRINT_TEST VELMORA_TEST_PRINTER
set -uo pipefail
TEST_EXE=$1
PRINTER_EXE=$2
HERE=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "needs root for a private cupsd; skipped"; exit 77; }
for tool in lpadmin gs heif-enc mutool; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 1; }
done
WORK=$(mktemp -d /tmp/velmora-print-XXXXXX)
chmod 755 "$WORK"
CUPSD_PID=
PRINTER_PID=
cleanup() {
  for pid in $PRINTER_PID $CUPSD_PID; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  [ -n "${VELMORA_KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=../../scripts/private-cupsd.sh
source "$HERE/../../scripts/private-cupsd.sh"
# shellcheck source=../service/conformance/test_printer.sh
source "$HERE/../service/conformance/test_printer.sh"

# The queues' filter: copies the document unchanged (a "-" filter would make the queue raw,
# and a raw queue's file: device writes nothing).
printf '#!/bin/sh\nif [ -n "$6" ]; then exec cat "$6"; else exec cat; fi\n' > "$WORK/passthrough"
chmod 755 "$WORK/passthrough"

# make_ppd NAME COLOUR DEFAULT_SIZE DUPLEX SLOTS FORMAT: a PPD whose only filter passes FORMAT
# through unchanged.
make_ppd() {
  local name=$1 colour=$2 size=$3 duplex=$4 slots=$5 format=$6 s
  cat <<EOF
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "VTEST.PPD"
*Manufacturer: "Velmora Test"
*Product: "($name)"
*ModelName: "Velmora Test $name"
*ShortNickName: "Velmora Test $name"
*NickName: "Velmora Test $name"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: $colour
*DefaultColorSpace: $([ "$colour" = True ] && echo RGB || echo Gray)
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsFilter2: "$format $format 0 $WORK/passthrough"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: $size
*PageSize Letter/US Letter: "<</PageSize[612 792]>>setpagedevice"
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: $size
*PageRegion Letter/US Letter: "<</PageSize[612 792]>>setpagedevice"
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: $size
*ImageableArea Letter/US Letter: "18 36 594 756"
*ImageableArea A4/A4: "18 36 577 806"
*DefaultPaperDimension: $size
*PaperDimension Letter/US Letter: "612 792"
*PaperDimension A4/A4: "595 842"
*OpenUI *Resolution/Resolution: PickOne
*OrderDependency: 10 AnySetup *Resolution
*DefaultResolution: 600dpi
*Resolution 150dpi/150 DPI: "<</HWResolution[150 150]>>setpagedevice"
*Resolution 300dpi/300 DPI: "<</HWResolution[300 300]>>setpagedevice"
*Resolution 600dpi/600 DPI: "<</HWResolution[600 600]>>setpagedevice"
*CloseUI: *Resolution
EOF
  if [ -n "$slots" ]; then
    echo '*OpenUI *InputSlot/Media Source: PickOne'
    echo '*OrderDependency: 10 AnySetup *InputSlot'
    echo "*DefaultInputSlot: ${slots%% *}"
    for s in $slots; do echo "*InputSlot $s/$s: \"\""; done
    echo '*CloseUI: *InputSlot'
  fi
  if [ "$duplex" = yes ]; then
    cat <<'EOF'
*OpenUI *Duplex/2-Sided Printing: PickOne
*OrderDependency: 10 AnySetup *Duplex
*DefaultDuplex: None
*Duplex None/Off: "<</Duplex false>>setpagedevice"
*Duplex DuplexNoTumble/Long Edge: "<</Duplex true/Tumble false>>setpagedevice"
*Duplex DuplexTumble/Short Edge: "<</Duplex true/Tumble true>>setpagedevice"
*CloseUI: *Duplex
EOF
  fi
}

# Documents. A 3-page PDF: Letter portrait, Letter landscape and 4 x 6 inches, each with a
# red rectangle over its top-left quarter.
cat > "$WORK/mixed.ps" <<'PS'
%!PS-Adobe-3.0
%%Pages: 3
%%EndComments
/quarter { /h exch def /w exch def 1 0 0 setrgbcolor 0 h 2 div w 2 div h 2 div rectfill showpage } def
%%Page: 1 1
<< /PageSize [612 792] >> setpagedevice 612 792 quarter
%%Page: 2 2
<< /PageSize [792 612] >> setpagedevice 792 612 quarter
%%Page: 3 3
<< /PageSize [288 432] >> setpagedevice 288 432 quarter
%%EOF
PS
gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -dAutoRotatePages=/None -sOutputFile="$WORK/mixed.pdf" "$WORK/mixed.ps" || exit 1
# One Letter page of text in two fonts, and a red square.
cat > "$WORK/text.ps" <<'PS'
%!PS
/Helvetica-Bold findfont 22 scalefont setfont 72 720 moveto (Quarterly report) show
/Times-Roman findfont 12 scalefont setfont
0 1 30 { /l exch def 72 680 l 14 mul sub moveto (Lorem ipsum dolor sit amet, consectetur adipiscing elit.) show } for
1 0 0 setrgbcolor 300 100 200 150 rectfill showpage
PS
gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$WORK/text.pdf" "$WORK/text.ps" || exit 1
# A landscape photo: red left half, blue right half.
cat > "$WORK/landscape.ps" <<'PS'
1 0 0 setrgbcolor 0 0 300 400 rectfill 0 0 1 setrgbcolor 300 0 300 400 rectfill showpage
PS
gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=jpeg -dJPEGQ=95 -g600x400 -r72 -sOutputFile="$WORK/landscape.jpg" "$WORK/landscape.ps" || exit 1
# A PNG with alpha: transparent but for a green square in the middle.
cat > "$WORK/alpha.ps" <<'PS'
0 1 0 setrgbcolor 100 100 100 100 rectfill showpage
PS
gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pngalpha -g300x300 -r72 -sOutputFile="$WORK/alpha.png" "$WORK/alpha.ps" || exit 1
heif-enc -q 90 -o "$WORK/photo.heic" "$WORK/landscape.jpg" >/dev/null || exit 1
# The mends: a corrupt PDF, an encrypted one, one without pages, random bytes as a JPEG.
head -c 300 "$WORK/mixed.pdf" > "$WORK/corrupt.pdf"
head -c 2000 /dev/urandom >> "$WORK/corrupt.pdf"
mutool clean -E aes-128 -U secret -O owner "$WORK/mixed.pdf" "$WORK/encrypted.pdf" || exit 1
printf '%%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%%%EOF\n' > "$WORK/nopages.pdf"
{ printf '\xff\xd8\xff\xe0'; head -c 4000 /dev/urandom; } > "$WORK/random.jpg"

# The scheduler and its queues.
C=$WORK/cups
velmora_cupsd_start "$C" "$(velmora_free_port)" "LogLevel info" "PreserveJobFiles Yes"
CUPSD_PID=$VELMORA_CUPSD_PID
lpstat -r 2>/dev/null | grep -q "is running" || { echo "cupsd did not start"; cat "$C/log/cupsd.out"; exit 1; }
make_ppd colour True Letter yes "Auto Tray1 Tray2 Manual" image/pwg-raster > "$WORK/colour.ppd"
make_ppd mono False A4 no "" image/pwg-raster > "$WORK/mono.ppd"
# A colour queue that takes PDF and passes it on unchanged, as a PDF printer's or a file
# queue does: nothing on its way turns a monochrome job grey.
make_ppd pdf True Letter no "" application/pdf > "$WORK/pdf.ppd"
touch "$WORK/colour.out" "$WORK/mono.out" "$WORK/pdf.out"
chmod 666 "$WORK/colour.out" "$WORK/mono.out" "$WORK/pdf.out"
lpadmin -p colour -E -v "file://$WORK/colour.out" -P "$WORK/colour.ppd" 2>/dev/null || { echo "lpadmin colour failed"; exit 1; }
lpadmin -p mono -E -v "file://$WORK/mono.out" -P "$WORK/mono.ppd" 2>/dev/null || { echo "lpadmin mono failed"; exit 1; }
lpadmin -p pdf -E -v "file://$WORK/pdf.out" -P "$WORK/pdf.ppd" 2>/dev/null || { echo "lpadmin pdf failed"; exit 1; }

# A second Velmora printer behind a driverless queue.
mkdir -p "$WORK/spool2"
velmora_start_test_printer "$PRINTER_EXE" "$WORK/spool2" "Second Velmora" ipp/print/second "$WORK/printer.out"
PRINTER_PID=$VELMORA_PRINTER_PID
if [ -n "$PORT" ] && timeout 120 lpadmin -p driverless -E -v "ipp://127.0.0.1:$PORT/ipp/print/second" -m everywhere; then
  # The scheduler writes the queue's PPD a moment after lpadmin returns.
  for _ in $(seq 1 300); do [ -s "$C/etc/ppd/driverless.ppd" ] && break; sleep 0.1; done
  [ -s "$C/etc/ppd/driverless.ppd" ] || { echo "the driverless queue has no PPD"; tail -30 "$C/log/error_log"; exit 1; }
  export VELMORA_DRIVERLESS_OUT=$WORK/printer.out
else
  echo "driverless queue not made"; cat "$WORK/printer.out"; exit 1
fi

export VELMORA_PRINT_DIR=$WORK
export VELMORA_HOME=$WORK
"$TEST_EXE" "${@:3}"
rc=$?
[ $rc -eq 0 ] || tail -30 "$C/log/error_log"
exit $rc
