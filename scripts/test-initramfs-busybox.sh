#!/usr/bin/env bash
# Checks the default initial RAM file system: busybox, its applets linked to
# it, the console node and an /init that busybox's own shell parses.
set -euo pipefail
archive=$1 emulator=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "test-initramfs-busybox: $*"; exit 1; }

gzip -dc "$archive" | cpio -t -v --quiet >"$work/listing"
expect() { grep -qE "$1" "$work/listing" || fail "no member like: $1"; }
expect '^-rwxr-xr-x .* init$'
expect '^-rwxr-xr-x .* bin/busybox$'
expect '^lrwxrwxrwx .* bin/sh -> /bin/busybox$'
expect '^lrwxrwxrwx .* bin/mount -> /bin/busybox$'
expect '^lrwxrwxrwx .* sbin/poweroff -> /bin/busybox$'
expect '^crw------- +1 root +root +5, +1 .* dev/console$'
expect '^dr-xr-xr-x .* proc$'
expect '^drwxrwxrwt .* tmp$'

(cd "$work" && gzip -dc "$archive" | cpio -i -d --quiet init bin/busybox)
"$emulator" "$work/bin/busybox" sh -n "$work/init" || fail "/init does not parse"
for m in proc sys dev/pts tmp; do
    grep -qE "mount -t [a-z]+ [a-z]+ /$m\$" "$work/init" || fail "/init does not mount /$m"
done
echo "test-initramfs-busybox: pass"
