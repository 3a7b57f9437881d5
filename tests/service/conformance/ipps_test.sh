#!/usr/bin/env bash
# IPP over TLS with real clients against a Velmora printer on loopback: ipptool over ipps://
# and through an HTTP upgrade (-E) asks for the attributes and prints a document that must
# arrive byte for byte; openssl s_client and gnutls-cli check the protocol versions and the
# certificate, which must stay the same after a restart and be replaced, with the service up
# over plain and encrypted IPP, after its key file was corrupted.
#
#   ipps_test.sh VELMORA_TEST_PRINTER
set -uo pipefail
PRINTER_EXE=$1
WORK=$(mktemp -d /tmp/velmora-ipps-XXXXXX)
PID=
stop_printer() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; PID=; fi
}
cleanup() {
  stop_printer
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$WORK/printer.out" ] && tail -20 "$WORK/printer.out"
  exit 1
}

for tool in ipptool openssl gnutls-cli gs; do
  command -v "$tool" >/dev/null || fail "$tool missing"
done
# shellcheck source-path=SCRIPTDIR source=test_printer.sh
source "$(dirname "$0")/test_printer.sh"

export VELMORA_TEST_TLS_DIR=$WORK/keys
KEY=$VELMORA_TEST_TLS_DIR/ServerKey.pem
mkdir -p "$WORK/spool" "$WORK/keys"
start_printer() {
  velmora_start_test_printer "$PRINTER_EXE" "$WORK/spool" "Velmora TLS" ipp/print/tls \
    "$WORK/printer.out"
  PID=$VELMORA_PRINTER_PID
  [ -n "$PORT" ] || fail "printer did not start"
}
# The SHA-256 fingerprint of the certificate the printer presents.
fingerprint() {
  echo | timeout 10 openssl s_client -connect "127.0.0.1:$PORT" 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 2>/dev/null
}
# ipptool run: SCHEME, extra options, test file, more options.
attributes_ok() {
  timeout 30 ipptool "$@" get-printer-attributes.test 2>&1 | grep -q '\[PASS\]'
}

start_printer
URI_TLS=ipps://127.0.0.1:$PORT/ipp/print/tls
URI_PLAIN=ipp://127.0.0.1:$PORT/ipp/print/tls

# Versions: TLS 1.2 and 1.3 are accepted, 1.0 and 1.1 refused.
for v in 1.2 1.3; do
  out=$(echo | timeout 10 gnutls-cli --insecure -p "$PORT" 127.0.0.1 \
    --priority "NORMAL:-VERS-ALL:+VERS-TLS$v" 2>&1)
  echo "$out" | grep -q "Description: (TLS$v" || fail "TLS $v refused: $out"
done
for v in 1.0 1.1; do
  if echo | timeout 10 gnutls-cli --insecure -p "$PORT" 127.0.0.1 \
    --priority "NORMAL:-VERS-ALL:+VERS-TLS$v" >/dev/null 2>&1; then
    fail "TLS $v accepted"
  fi
done
for v in tls1_2 tls1_3; do
  echo | timeout 10 openssl s_client -connect "127.0.0.1:$PORT" "-$v" 2>/dev/null |
    grep -q "^New, TLSv1" || fail "openssl -$v refused"
done
echo "TLS 1.2 and 1.3 accepted, 1.0 and 1.1 refused"

# The certificate names the mDNS host name and the host name; the key is the user's only.
SHORT=$(hostname | cut -d. -f1)
names=$(echo | timeout 10 openssl s_client -connect "127.0.0.1:$PORT" 2>/dev/null |
  openssl x509 -noout -ext subjectAltName 2>/dev/null)
echo "$names" | grep -q "DNS:$SHORT.local\b" || fail "certificate lacks $SHORT.local: $names"
echo "$names" | grep -q "DNS:$(hostname)\(,\|$\)" || fail "certificate lacks $(hostname): $names"
[ "$(stat -c %a "$KEY")" = 600 ] || fail "key mode $(stat -c %a "$KEY")"

# ipptool over ipps:// and upgrading a plain connection (-E).
attributes_ok -t "$URI_TLS" || fail "Get-Printer-Attributes over ipps"
attributes_ok -E -t "$URI_PLAIN" || fail "Get-Printer-Attributes with -E"
attributes_ok -t "$URI_PLAIN" || fail "Get-Printer-Attributes over plain ipp"
timeout 30 ipptool -tv "$URI_TLS" get-printer-attributes.test 2>&1 |
  grep -q "uri-security-supported (1setOf keyword) = none,tls" || fail "uri-security-supported"

cat > "$WORK/print.test" <<'TEST'
{
  NAME "Print-Job over TLS"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  ATTR mimeMediaType document-format application/pdf
  FILE $filename
  STATUS successful-ok
  EXPECT job-uri WITH-VALUE "/^ipps:/"
}
TEST
printf '%%!PS\n/Helvetica findfont 20 scalefont setfont 72 720 moveto (TLS page) show showpage\n' \
  > "$WORK/page.ps"
gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$WORK/document.pdf" \
  "$WORK/page.ps" || fail "gs"
received=0
for how in "-t $URI_TLS" "-E -t $URI_PLAIN"; do
  # shellcheck disable=SC2086 # the options are words
  timeout 30 ipptool $how -f "$WORK/document.pdf" "$WORK/print.test" 2>&1 | grep -q '\[PASS\]' ||
    fail "Print-Job with ipptool $how"
  received=$((received + 1))
  for _ in $(seq 1 100); do
    [ "$(grep -c '^RECEIVED ' "$WORK/printer.out")" -ge "$received" ] && break
    sleep 0.1
  done
  line=$(grep '^RECEIVED ' "$WORK/printer.out" | sed -n "${received}p")
  file=${line#RECEIVED * * }
  [ -n "$line" ] || fail "no document arrived for ipptool $how"
  cmp -s "$file" "$WORK/document.pdf" || fail "document changed on the way ($how)"
done
echo "Print-Job over ipps and with -E arrived byte for byte"

# The same certificate after a restart.
before=$(fingerprint)
[ -n "$before" ] || fail "no certificate"
stop_printer
start_printer
[ "$(fingerprint)" = "$before" ] || fail "certificate changed across a restart"
echo "same certificate after a restart: $before"

# A corrupted key file: the service starts, plain and encrypted, with a new certificate.
stop_printer
echo "garbage" > "$KEY"
start_printer
after=$(fingerprint)
[ -n "$after" ] && [ "$after" != "$before" ] || fail "no new certificate after the key broke"
# (a restarted printer listens on another free port)
attributes_ok -t "ipp://127.0.0.1:$PORT/ipp/print/tls" || fail "plain ipp after the key broke"
attributes_ok -t "ipps://127.0.0.1:$PORT/ipp/print/tls" || fail "ipps after the key broke"
[ "$(stat -c %a "$KEY")" = 600 ] || fail "new key mode $(stat -c %a "$KEY")"
echo "new certificate after the key broke: $after"
echo "PASS"
