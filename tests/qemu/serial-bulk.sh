#!/bin/bash
# Runs a boot test whose second serial port writes to OUT, then checks on
# this side of the line that OUT holds exactly the lines "0000000" to
# "0131071" (1 MiB): no byte lost, doubled or reordered.
# Usage: serial-bulk.sh OUT run-qemu.sh-arguments...
out=$1; shift
rm -f "$out"
bash "$(dirname "$0")/run-qemu.sh" "$@" --qemu-arg -serial --qemu-arg "file:$out" || exit 1
size=$(stat -c %s "$out" 2>/dev/null || echo 0)
if [ "$size" -ne 1048576 ]; then
    echo "serial-bulk: the line carried $size bytes, expected 1048576"; exit 1
fi
if ! seq -f '%07g' 0 131071 | cmp -s - "$out"; then
    echo "serial-bulk: the bytes on the line differ from what was sent:"
    seq -f '%07g' 0 131071 | cmp - "$out" | head -n 1
    exit 1
fi
echo "serial-bulk: 1048576 bytes arrived in order"
