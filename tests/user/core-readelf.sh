#!/usr/bin/env bash
# Takes the core file a boot of the core-dump test printed in hex between
# "CORE-HEX-BEGIN size" and "CORE-HEX-END", rebuilds it and has the host's
# readelf read all of it: any error or warning fails the check.
#
#   core-readelf.sh LOG
set -uo pipefail
log=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Kernel messages share the console and may cut into a line of hex: each
# runs from its time stamp to the end of its line, and goes.
tr -d '\r' < "$log" | sed -E 's/\[ *[0-9]+\.[0-9]+\] .*$//' |
    awk '/^CORE-HEX-END$/ {p = 0} p {print} /^CORE-HEX-BEGIN / {p = 1; n++}' > "$work/hex"
size=$(tr -d '\r' < "$log" | sed -n -E 's/^CORE-HEX-BEGIN ([0-9]+)$/\1/p' | tail -n 1)
if [ -z "$size" ] || [ ! -s "$work/hex" ]; then
    echo "core-readelf: no core in $log"
    exit 1
fi
xxd -r -p "$work/hex" "$work/core"
actual=$(stat -c %s "$work/core")
if [ "$actual" != "$size" ]; then
    echo "core-readelf: rebuilt $actual bytes, the program printed $size"
    exit 1
fi
readelf -a -W "$work/core" > "$work/out" 2> "$work/err"
status=$?
cat "$work/out"
if [ $status -ne 0 ] || [ -s "$work/err" ]; then
    cat "$work/err"
    echo "core-readelf: readelf status $status"
    exit 1
fi
grep -q "Type: *CORE" "$work/out" || { echo "core-readelf: not a core file"; exit 1; }
grep -q "NT_PRSTATUS" "$work/out" || { echo "core-readelf: no status note"; exit 1; }
grep -q "NT_FILE" "$work/out" || { echo "core-readelf: no mapped-files note"; exit 1; }
grep -q "LOAD" "$work/out" || { echo "core-readelf: no load segment"; exit 1; }
echo "core-readelf: pass"
