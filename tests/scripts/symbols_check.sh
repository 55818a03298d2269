#!/bin/sh
# The library exports exactly the interface's names: its dynamic symbol
# table (names and kinds) matches tests/golden/libphonebase.symbols.
#   symbols_check.sh LIBRARY GOLDEN
set -eu
lib=$1
golden=$2
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
nm -D --defined-only "$lib" | awk '{print $2, $3}' | LC_ALL=C sort > "$actual"
if ! LC_ALL=C sort "$golden" | diff -u - "$actual"; then
    echo "symbols_check: $lib exports other names than $golden (+ added, - missing)" >&2
    exit 1
fi
echo "symbols_check: $(wc -l < "$actual") symbols as in $golden"
