#!/usr/bin/env bash
# Runs a user-space test program and judges it by its closing line
# "N passed, N failed": the run passes when N passed is above zero, N failed
# is zero, and the program ended as it should.
#
#   run-user-test.sh --host EMULATOR PROGRAM [ARG...]
#       runs the program on this machine under the user-mode emulator; it must
#       exit with status 0.
#   run-user-test.sh --host-exec EMULATOR PROGRAM [ARG...]
#       the same for a program that executes other i386 programs: the
#       emulator hands those execve calls to this machine's own kernel, so the
#       program runs natively here; on a machine that cannot run i386
#       programs the run is skipped (exit status 77), the boot suite covering
#       the same calls.
#   run-user-test.sh --boot LOG [run-qemu.sh options...]
#       boots the kernel with the program as /init through tests/qemu/run-qemu.sh;
#       /init powers the machine off after its closing line, so QEMU must exit
#       by itself with status 0, and the kernel must report no fault.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
closing_ok() {
    local closing
    closing=$(sed -E 's/^\[ *[0-9]+\.[0-9]+\] //' "$1" | tr -d '\r' |
              grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1)
    if [[ "$closing" =~ ^[1-9][0-9]*\ passed,\ 0\ failed$ ]]; then
        return 0
    fi
    echo "run-user-test: closing line is \"${closing:-missing}\""
    return 1
}

case "${1:-}" in
--host-exec)
    shift 2
    "$@" </dev/null >/dev/null 2>&1
    if [ $? -eq 126 ]; then
        echo "run-user-test: this machine cannot run i386 programs natively; skipped"
        exit 77
    fi
    ;&
--host)
    [ "${1:-}" = --host ] && shift
    log=$(mktemp)
    "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    verdict=fail
    if [ "$status" -ne 0 ]; then
        echo "run-user-test: exit status $status"
    elif closing_ok "$log"; then
        verdict=pass
    fi
    rm -f "$log"
    ;;
--boot)
    log=$2
    shift 2
    verdict=fail
    # A panic restarts the machine, which also ends QEMU with status 0 under
    # -no-reboot: a run with a panic, oops, BUG or warning fails whatever
    # /init printed.
    if bash "$here/../qemu/run-qemu.sh" --log "$log" --exit-status 0 "$@" && closing_ok "$log"; then
        if grep -qE 'Kernel panic - not syncing|Oops|BUG: |WARNING: ' "$log"; then
            echo "run-user-test: the kernel reported a fault"
        else
            verdict=pass
        fi
    fi
    ;;
*)
    echo "usage: run-user-test.sh --host EMULATOR PROGRAM [ARG...] | --boot LOG [run-qemu options]" >&2
    exit 2
    ;;
esac
echo "run-user-test: $verdict"
[ "$verdict" = pass ]
