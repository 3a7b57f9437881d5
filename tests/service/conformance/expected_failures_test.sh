#!/usr/bin/env bash
# The expected-failure list of the ipptool conformance test matches whole test names only.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=expected_failures.sh
source "$HERE/expected_failures.sh"
LIST=$(mktemp)
trap 'rm -f "$LIST"' EXIT
cat >"$LIST" <<'LIST'
# comment|with|bars
*|RFC 8011 section 4.2: No printer-uri operation attribute|any suite
ipp-2.0|PWG 5100.12 section 6.2 - Required Printer Description Attributes|one suite
LIST
status=0
check() {
  local suite=$1 name=$2 expected=$3 got
  got=$(velmora_expected_failure_reason "$LIST" "$suite" "$name")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $suite / \"$name\": got \"$got\", expected \"$expected\""
    status=1
  fi
}
check ipp-1.1 "RFC 8011 section 4.2: No printer-uri operation attribute" "any suite"
check ipp-2.1 "RFC 8011 section 4.2: No printer-uri operation attribute" "any suite"
check ipp-2.0 "PWG 5100.12 section 6.2 - Required Printer Description Attributes" "one suite"
check ipp-2.1 "PWG 5100.12 section 6.2 - Required Printer Description Attributes" ""
# Names that only start like a listed one, or are its start, are other tests.
check ipp-1.1 "RFC 8011 section 4.2: No printer-uri operation attribute (Get-Jobs)" ""
check ipp-1.1 "RFC 8011 section 4.2" ""
check ipp-1.1 "" ""
check ipp-1.1 "comment" ""
# Every name in the real list is a whole name ipptool prints, with a reason.
while IFS='|' read -r suite name reason; do
  case $suite in '#'*|'') continue ;; esac
  [ -n "$name" ] && [ -n "$reason" ] || { echo "FAIL: incomplete line: $suite|$name|$reason"; status=1; continue; }
  got=$(velmora_expected_failure_reason "$HERE/ipptool_expected_failures.txt" \
    "$([ "$suite" = "*" ] && echo ipp-2.0 || echo "$suite")" "$name")
  [ "$got" = "$reason" ] || { echo "FAIL: \"$name\" does not find its own reason"; status=1; }
done <"$HERE/ipptool_expected_failures.txt"
[ $status -eq 0 ] && echo "expected-failure matching: all cases pass"
exit $status
