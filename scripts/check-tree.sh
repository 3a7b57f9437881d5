#!/usr/bin/env bash
# Checks the shape of the tree: every #include of a project header points down the layers,
# and every C++ file is formatted by .clang-format. Run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

# Layers, bottom first: a file may include headers of its own layer or of one below.
# service/ has rooms: http/ below ipp/ and dnssd/; app/web/ skips host/ (checked below).
layer_of() {
  case "$1" in
    diagnostics/* | text/*) echo 0 ;;
    persistence/* | conversion/*) echo 1 ;;
    service/*) echo 2 ;;
    printing/* | scanning/*) echo 3 ;;
    host/*) echo 4 ;;
    app/core/*) echo 5 ;;
    app/ui/*) echo 6 ;;
    app/*) echo 7 ;;
    *) echo -1 ;;
  esac
}

status=0
while IFS= read -r file; do
  from=$(layer_of "$file")
  [ "$from" -ge 0 ] || continue
  while IFS= read -r header; do
    to=$(layer_of "$header")
    [ "$to" -ge 0 ] || continue
    # Two rooms of one layer (persistence and conversion) do not include each other.
    if [ "$to" -gt "$from" ] || { [ "$to" -eq "$from" ] && [ "${file%%/*}" != "${header%%/*}" ] \
      && [ "$from" -ne 5 ] && [ "$from" -ne 6 ]; }; then
      echo "check-tree: $file includes $header, which is not below it" >&2
      status=1
    fi
    # The web pages use the core, not the host beneath it.
    case "$file" in
      app/web/*)
        case "$header" in
          host/*)
            echo "check-tree: $file includes $header; the web pages use app/core/, not host/" >&2
            status=1
            ;;
        esac
        ;;
    esac
    # Inside service/, the HTTP room sits below the IPP and DNS-SD rooms.
    case "$file" in
      service/http/*)
        case "$header" in
          service/ipp/* | service/dnssd/*)
            echo "check-tree: $file includes $header; service/http/ is below service/ipp/ and service/dnssd/" >&2
            status=1
            ;;
        esac
        ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files '*.cpp' '*.h' | grep -v '^tests/\|^bench/')

if ! git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror 2>/tmp/check-tree-format.$$; then
  head -40 "/tmp/check-tree-format.$$" >&2
  echo "check-tree: files above are not formatted; run: git ls-files '*.cpp' '*.h' | xargs clang-format -i" >&2
  status=1
fi
rm -f "/tmp/check-tree-format.$$"
exit "$status"
