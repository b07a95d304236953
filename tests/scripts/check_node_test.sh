#!/bin/sh
# scripts/check-node against stand-in node programs of the versions that
# matter: Debian 12's 18.x and the edges of what the web tools accept.
set -u
script="$1/scripts/check-node"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
check() {  # version expected-exit
  printf '#!/bin/sh\necho %s\n' "$1" > "$dir/node"
  chmod +x "$dir/node"
  out=$(PATH="$dir:/usr/bin:/bin" sh "$script" 2>&1)
  rc=$?
  if [ "$rc" -ne "$2" ]; then
    echo "FAIL: node $1 gave exit $rc, expected $2: $out"
    fail=1
  fi
  if [ "$2" -ne 0 ]; then
    case "$out" in
      *"Node.js $1 is too old"*"20.19 or later"*"22.12 or later"*) ;;
      *) echo "FAIL: node $1: message does not name what is needed: $out"; fail=1 ;;
    esac
  fi
}
check v18.19.0 1
check v20.18.1 1
check v20.19.0 0
check v21.7.3 1
check v22.11.0 1
check v22.12.0 0
check v24.1.0 0
rm -f "$dir/node"
out=$(PATH="$dir" /bin/sh "$script" 2>&1) && { echo "FAIL: no node accepted"; fail=1; }
case "$out" in *"Node.js is missing"*) ;; *) echo "FAIL: missing node: $out"; fail=1 ;; esac
exit $fail
