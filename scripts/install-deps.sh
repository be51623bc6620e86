#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Kavro need.
# Does nothing when everything is already there; needs root otherwise.
set -euo pipefail

packages=(cmake ninja-build g++ g++-multilib make googletest qemu-system-x86 qemu-user
          binutils cpio xz-utils)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}; run as root or install them" >&2
    exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
