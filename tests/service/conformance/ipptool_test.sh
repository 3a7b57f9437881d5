#!/usr/bin/env bash
# Runs CUPS's ipptool conformance suites ipp-1.1, ipp-2.0, ipp-2.1 and ipp-everywhere against
# a Velmora printer on loopback and fails on any failure that is not listed, with its reason,
# in ipptool_expected_failures.txt.
#
#   ipptool_test.sh VELMORA_TEST_PRINTER [SUITE_DIR]
set -uo pipefail
PRINTER_EXE=$1
SUITES=${2:-/usr/share/cups/ipptool}
HERE=$(cd "$(dirname "$0")" && pwd)
EXPECTED=$HERE/ipptool_expected_failures.txt
WORK=$(mktemp -d /tmp/velmora-ipptool-XXXXXX)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

command -v ipptool >/dev/null || { echo "ipptool missing (cups-ipp-utils)"; exit 1; }

# The documents ipp-1.1.test names; ipptool stops at the first FILE it can't read.
mkdir -p "$WORK/docs" "$WORK/spool"
cat > "$WORK/docs/page.ps" <<'PS'
%!PS-Adobe-3.0
%%Pages: 1
%%EndComments
%%Page: 1 1
/Helvetica findfont 24 scalefont setfont
72 720 moveto (Velmora conformance page) show
showpage
%%EOF
PS
(
  cd "$WORK/docs" || exit 1
  cp page.ps document-a4.ps && cp page.ps document-letter.ps &&
  gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sPAPERSIZE=a4 -dFIXEDMEDIA -sOutputFile=document-a4.pdf page.ps &&
  gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sPAPERSIZE=letter -dFIXEDMEDIA -sOutputFile=document-letter.pdf page.ps &&
  gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=jpeg -r50 -sOutputFile=color.jpg page.ps &&
  gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=jpeggray -r50 -sOutputFile=gray.jpg page.ps
) || { echo "cannot make the test documents"; exit 1; }
# ipp-everywhere names PWG's raster sample files, which CUPS does not ship; ipptool refuses a
# suite with a FILE it cannot read even where the test would be skipped. Each gets a stand-in
# that is no raster (a test that did send one fails instead of passing unseen); the samples
# the printer takes are then made for real.
sed -n 's/^[[:space:]]*FILE[[:space:]]\{1,\}\(pwg-raster-samples[^[:space:]]*\).*/\1/p' \
  "$SUITES/ipp-everywhere.test" | sort -u | while IFS= read -r sample; do
  mkdir -p "$WORK/docs/$(dirname "$sample")" && echo "not a PWG raster sample" >"$WORK/docs/$sample"
done

# The PWG raster samples ipp-everywhere.test prints, made by Ghostscript's pwgraster device
# at the resolutions the printer offers, in the types a colour printer takes.
pwg_sample() { # NAME TYPE DPI SPACE BITS SIZE-OPTIONS...
  local name=$1 type=$2 dpi=$3 space=$4 bits=$5 dir
  shift 5
  dir=$WORK/docs/pwg-raster-samples-${dpi}dpi/$type
  mkdir -p "$dir"
  gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pwgraster -r"$dpi" -dcupsColorSpace="$space" \
    -dcupsBitsPerColor="$bits" "$@" -sOutputFile="$dir/$name-$type-${dpi}dpi.pwg" "$WORK/docs/page.ps" \
    2>/dev/null
}
for dpi in 300 600; do
  for t in "sgray-8 18 8" "srgb-8 19 8"; do
    read -r type space bits <<< "$t"
    for doc in document onepage; do
      pwg_sample "$doc-a4" "$type" "$dpi" "$space" "$bits" -sPAPERSIZE=a4 -dFIXEDMEDIA || exit 1
      pwg_sample "$doc-letter" "$type" "$dpi" "$space" "$bits" -sPAPERSIZE=letter -dFIXEDMEDIA || exit 1
    done
    pwg_sample color.jpg-4x6 "$type" "$dpi" "$space" "$bits" -dDEVICEWIDTHPOINTS=288 \
      -dDEVICEHEIGHTPOINTS=432 -dFIXEDMEDIA || exit 1
  done
  pwg_sample gray.jpg-4x6 sgray-8 "$dpi" 18 8 -dDEVICEWIDTHPOINTS=288 -dDEVICEHEIGHTPOINTS=432 \
    -dFIXEDMEDIA || exit 1
  pwg_sample color.jpg-4x6 srgb-16 "$dpi" 19 16 -dDEVICEWIDTHPOINTS=288 -dDEVICEHEIGHTPOINTS=432 \
    -dFIXEDMEDIA || exit 1
done

# shellcheck source-path=SCRIPTDIR source=test_printer.sh
source "$HERE/test_printer.sh"
# shellcheck source-path=SCRIPTDIR source=expected_failures.sh
source "$HERE/expected_failures.sh"
velmora_start_test_printer "$PRINTER_EXE" "$WORK/spool" "Velmora Conformance" ipp/print/conformance \
  "$WORK/printer.out"
PID=$VELMORA_PRINTER_PID
[ -n "$PORT" ] || { echo "printer did not start"; cat "$WORK/printer.out"; exit 1; }
URI=ipp://127.0.0.1:$PORT/ipp/print/conformance

# The number of tests a suite file holds, with the files it includes (one NAME per test).
suite_tests() {
  local file=$1 dir included count
  dir=$(dirname "$file")
  count=$(grep -c '^[[:space:]]*NAME[[:space:]]' "$file")
  while IFS= read -r included; do
    count=$((count + $(suite_tests "$dir/$included")))
  done < <(sed -n 's/^[[:space:]]*INCLUDE[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  echo "$count"
}

status=0
for suite in ipp-1.1 ipp-2.0 ipp-2.1 ipp-everywhere; do
  case $suite in
    ipp-1.1) version=1.1 ;;
    ipp-2.1) version=2.1 ;;
    *) version=2.0 ;;
  esac
  log=$WORK/$suite.log
  (cd "$WORK/docs" && timeout 600 ipptool -V "$version" -I -t -f document-a4.pdf "$URI" "$SUITES/$suite.test") > "$log" 2>&1
  rc=$?
  pass=$(grep -c '\[PASS\]' "$log")
  fail=$(grep -c '\[FAIL\]' "$log")
  skip=$(grep -c '\[SKIP\]' "$log")
  held=$(suite_tests "$SUITES/$suite.test")
  echo "$suite: PASS=$pass FAIL=$fail SKIP=$skip of $held tests (ipptool exit status $rc)"
  if [ "$pass" -eq 0 ]; then
    echo "  no test passed:"; tail -20 "$log"; status=1
  fi
  # ipptool ends with 1 when a test failed, 0 when none did; anything else (124: cut off by
  # the time-out, above 128: a signal) means the suite did not run to its end.
  if [ "$rc" -gt 1 ]; then
    echo "  ipptool did not finish (exit status $rc):"; tail -20 "$log"; status=1
  elif [ "$rc" -eq 1 ] && [ "$fail" -eq 0 ]; then
    echo "  ipptool failed without a failed test (an unreadable file?):"; tail -20 "$log"; status=1
  fi
  # A suite stopped early (ipptool stops at a file it cannot read) reports fewer tests.
  if [ $((pass + fail + skip)) -lt "$held" ]; then
    echo "  only $((pass + fail + skip)) of the $held tests ran:"; tail -20 "$log"; status=1
  fi
  # Every PWG raster sample made above is printed (none merely skipped).
  if [ "$suite" = ipp-everywhere ]; then
    samples=$(grep -rlaF --include='*.pwg' 'RaS2' "$WORK/docs" | wc -l)
    printed=$(grep -c '^ *Print .*\[PASS\]' "$log")
    echo "  PWG raster samples: $samples, printed: $printed"
    [ "$samples" -gt 0 ] && [ "$printed" -ge "$samples" ] || status=1
  fi
  while IFS= read -r line; do
    name=$(echo "$line" | sed 's/^ *//; s/ *\[FAIL\]$//')
    reason=$(velmora_expected_failure_reason "$EXPECTED" "$suite" "$name")
    if [ -n "$reason" ]; then
      echo "  expected failure: $name"
    else
      echo "  UNEXPECTED FAILURE: $name"
      grep -F -A12 "$line" "$log" | sed 's/^/    /'
      status=1
    fi
  done < <(grep '\[FAIL\]' "$log")
done
exit $status
