#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Kavro need,
# and fetches the two outside components the build uses, unmodified, into
# .cache/ of the source tree (outside git):
#   .cache/zlib     the source of Debian's zlib package, whose inflate side the
#                   kernel compiles freestanding;
#   .cache/busybox  Debian's busybox-static for i386, the shell of the default
#                   initial RAM file system.
# Does nothing when everything is already there; needs root otherwise.
# KAVRO_DEPS_DIR overrides the cache folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${KAVRO_DEPS_DIR:-$root/.cache}
zlib_version=1:1.2.13.dfsg-1

packages=(cmake ninja-build g++ g++-multilib make googletest qemu-system-x86 qemu-user
          binutils cpio gzip xz-utils dpkg-dev)

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-deps: $1; run as root or do it by hand" >&2
        exit 1
    fi
}

# Several builds may run this at once: wait for apt's locks instead of failing.
apt=(apt-get -o DPkg::Lock::Timeout=600)
updated=no
apt_update() {
    [ $updated = yes ] && return 0
    "${apt[@]}" update -qq
    updated=yes
}

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -ne 0 ]; then
    need_root "missing packages: ${missing[*]}"
    echo "install-deps: installing ${missing[*]}"
    apt_update
    "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# Lets apt fetch source packages: every entry of the machine's own sources
# that serves binary packages serves their sources too.
enable_sources() {
    local f changed=no
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        if grep -qE '^Types:.*\bdeb\b' "$f" && ! grep -qE '^Types:.*deb-src' "$f"; then
            sed -i -E 's/^Types:(.*)\bdeb\b(.*)$/Types:\1deb deb-src\2/' "$f"
            changed=yes
        fi
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        if grep -qE '^deb ' "$f" && ! grep -qE '^deb-src ' "$f"; then
            sed -n -E 's/^deb (.*)$/deb-src \1/p' "$f" >>"$f"
            changed=yes
        fi
    done
    if [ $changed = yes ]; then updated=no; fi
}

# zlib's source, as Debian ships it.
fetch_zlib() {
    # The newest version's source may not be served; this one is.
    apt-get source -qq --download-only "zlib=$zlib_version" 2>/dev/null ||
        apt-get source -qq --download-only zlib
}
if [ ! -f "$cache/zlib/inflate.c" ]; then
    need_root "zlib's source is missing from $cache/zlib"
    command -v dpkg-source >/dev/null || { apt_update; "${apt[@]}" install -y -qq --no-install-recommends dpkg-dev; }
    enable_sources
    work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-zlib.XXXXXX")
    chmod 755 "$work"   # apt's download user must be able to write here
    (cd "$work" && { fetch_zlib 2>/dev/null || { apt_update && fetch_zlib; }; } &&
     dpkg-source --no-check -x ./*.dsc src >/dev/null)
    [ -f "$work/src/inflate.c" ] || { echo "install-deps: zlib's source has no inflate.c" >&2; exit 1; }
    rm -rf "$cache/zlib"
    mkdir -p "$cache"
    mv "$work/src" "$cache/zlib"
    rm -rf "$work"
    echo "install-deps: zlib source in $cache/zlib"
fi

# busybox-static for i386, as Debian ships it.
if [ ! -x "$cache/busybox/bin/busybox" ]; then
    need_root "busybox-static:i386 is missing from $cache/busybox"
    if ! dpkg --print-foreign-architectures | grep -qx i386 && [ "$(dpkg --print-architecture)" != i386 ]; then
        dpkg --add-architecture i386
        updated=no
    fi
    work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-busybox.XXXXXX")
    chmod 755 "$work"   # apt's download user must be able to write here
    (cd "$work" && { apt-get download -qq busybox-static:i386 2>/dev/null ||
                     { apt_update && apt-get download -qq busybox-static:i386; }; } &&
     dpkg-deb -x ./busybox-static_*_i386.deb root)
    [ -x "$work/root/bin/busybox" ] || { echo "install-deps: the package has no bin/busybox" >&2; exit 1; }
    rm -rf "$cache/busybox"
    mkdir -p "$cache"
    mv "$work/root" "$cache/busybox"
    rm -rf "$work"
    echo "install-deps: busybox in $cache/busybox/bin/busybox"
fi
