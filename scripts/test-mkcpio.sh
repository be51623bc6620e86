#!/usr/bin/env bash
# Checks mkcpio against Debian's cpio: an archive of files of every length
# modulo 4, nested and implied directories, a symbolic link and device nodes
# lists as it should and unpacks to the same bytes and modes, gzip-compressed
# too; bad lists are refused.
set -euo pipefail
mkcpio=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "test-mkcpio: $*"; exit 1; }

mkdir src
for n in 0 1 2 3 4 5 511 512 513 4099; do
    head -c $n /dev/urandom >src/f$n
done
printf '#!/bin/sh\necho hi\n' >src/script
{
    echo "# comment line"
    echo "dir /etc 0750"
    for n in 0 1 2 3 4 5 511 512 513 4099; do echo "file /data/f$n $work/src/f$n 0644"; done
    echo "file /deep/er/path/script $work/src/script 0755   # trailing comment"
    echo "symlink /bin/sh /deep/er/path/script"
    echo "node /dev/console c 5 1 0600"
    echo "node /dev/sda b 8 0 0660"
    echo "dir /etc 0700"
} >list
"$mkcpio" -o a.cpio list
[ "$(head -c 6 a.cpio)" = 070701 ] || fail "magic"
[ $(( $(stat -c %s a.cpio) % 512 )) -eq 0 ] || fail "size not a multiple of 512"
# The first member, field by field: inode 1, directory 0750, owner 0:0, two
# links, time 0, no data, no devices, name size 4 ("etc" and its zero), no
# checksum; then the name padded so the header and name end on 4 bytes.
header() { printf '070701'; printf '%08X' "$@"; }
first=$(header 1 $((040750)) 0 0 2 0 0 0 0 0 0 4 0)
[ "$(head -c 110 a.cpio)" = "$first" ] || fail "first header: $(head -c 110 a.cpio)"
[ "$(head -c 116 a.cpio | tail -c 6 | od -An -c | tr -s ' ')" = " e t c \0 \0 \0" ] || fail "name padding"
# The trailer: inode 0, mode 0, one link, name size 11; then only zero bytes.
trailer_at=$(grep -obaF 'TRAILER!!!' a.cpio | cut -d: -f1)
[ "$(tail -c +$((trailer_at - 110 + 1)) a.cpio | head -c 110)" = "$(header 0 0 0 0 1 0 0 0 0 0 0 11 0)" ] ||
    fail "trailer header"
[ -z "$(tail -c +$((trailer_at + 11)) a.cpio | tr -d '\0')" ] || fail "bytes after the trailer are not zero"
"$mkcpio" list >b.cpio
cmp -s a.cpio b.cpio || fail "the same list gave other bytes"

# The listing: every member, in order, with types, modes, owners and numbers.
cpio -t -v --quiet <a.cpio >listing
expect() { grep -qE "$1" listing || { cat listing; fail "no member like: $1"; }; }
expect '^drwxr-x--- +2 root +root +0 .* etc$'
expect '^drwxr-xr-x +2 root +root +0 .* data$'
expect '^-rw-r--r-- +1 root +root +4099 .* data/f4099$'
expect '^drwxr-xr-x .* deep/er$'
expect '^-rwxr-xr-x +1 root +root +18 .* deep/er/path/script$'
expect '^lrwxrwxrwx .* bin/sh -> /deep/er/path/script$'
expect '^crw------- +1 root +root +5, +1 .* dev/console$'
expect '^brw-rw---- +1 root +root +8, +0 .* dev/sda$'
[ "$(grep -c . listing)" -eq 21 ] || { cat listing; fail "expected 21 members"; }
[ "$(grep -n 'deep$' listing | cut -d: -f1)" -lt "$(grep -n 'deep/er$' listing | cut -d: -f1)" ] ||
    fail "a directory must come before its contents"

# Unpacked (device nodes aside), every file has its bytes and mode.
check_tree() {
    local root=$1 n
    for n in 0 1 2 3 4 5 511 512 513 4099; do
        cmp -s src/f$n "$root/data/f$n" || fail "data/f$n differs ($root)"
        [ "$(stat -c %a "$root/data/f$n")" = 644 ] || fail "data/f$n mode"
    done
    cmp -s src/script "$root/deep/er/path/script" || fail "script differs"
    [ "$(stat -c %a "$root/deep/er/path/script")" = 755 ] || fail "script mode"
    [ "$(readlink "$root/bin/sh")" = /deep/er/path/script ] || fail "symlink"
}
mkdir out && (cd out && cpio -i -d --quiet --no-absolute-filenames -f 'dev/*' <../a.cpio)
check_tree out
gzip -n -9 -c a.cpio >a.cpio.gz
mkdir outz && (cd outz && gzip -dc ../a.cpio.gz | cpio -i -d --quiet -f 'dev/*')
check_tree outz

# Lists that must be refused.
for bad in "file /x $work/src/missing 0644" "dir /a/../b 0755" "dir / 0755" "dir /a 0999" \
           "node /n x 1 1 0600" "dir /a/ 0755" "frob /a" "dir /a" "symlink /a /b" ; do
    printf '%s\n' "$bad" >badlist
    [ "$bad" = "symlink /a /b" ] && printf 'dir /a 0755\n' >>badlist
    if "$mkcpio" -o bad.cpio badlist 2>err; then fail "accepted: $bad"; fi
    grep -q '^mkcpio: ' err || fail "no message for: $bad"
done
echo "test-mkcpio: pass"
