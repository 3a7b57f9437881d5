#!/usr/bin/env bash
# Fails when a CTest run skipped a test that the allow-list does not name.
#   check-skips.sh ALLOWLIST CTEST_OUTPUT
# ALLOWLIST: one test name a line (as CTest names it); "#" starts a comment. CTEST_OUTPUT:
# what ctest printed, whose "The following tests did not run:" part lists the skipped tests.
set -uo pipefail
ALLOWLIST=$1
OUTPUT=$2
[ -r "$OUTPUT" ] || { echo "check-skips: no CTest output at $OUTPUT" >&2; exit 1; }
allowed=$(sed 's/#.*//; s/^[[:space:]]*//; s/[[:space:]]*$//; /^$/d' "$ALLOWLIST" 2>/dev/null)
status=0
while IFS= read -r name; do
  [ -n "$name" ] || continue
  if grep -qxF -- "$name" <<<"$allowed"; then
    echo "check-skips: skipped as allowed: $name"
  else
    echo "check-skips: SKIPPED and not in $(basename "$ALLOWLIST"): $name" >&2
    status=1
  fi
done < <(sed -n '/^The following tests did not run:/,/^[^[:space:]]/p' "$OUTPUT" |
  sed -n 's/^[[:space:]]*[0-9]\{1,\} - \(.*\) (\(Skipped\|Disabled\))$/\1/p')
exit "$status"
