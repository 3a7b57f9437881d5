# The reason a failed ipptool test is expected to fail, from an expected-failure list
# (lines "suite | test name | why", "*" for every suite, "#" for comments).
#
#   velmora_expected_failure_reason LIST SUITE NAME
#
# Prints the reason, or nothing when the failure is not listed. Only a whole test name
# matches: a longer or shorter name that merely starts alike is a different test.
velmora_expected_failure_reason() {
  awk -F'|' -v s="$2" -v n="$3" '
    /^#/ || NF < 3 { next }
    ($1 == "*" || $1 == s) && $2 == n { print $3; exit }' "$1"
}
