#!/usr/bin/env bash
# make bench: boots the benchmark program as /init under
# qemu-system-i386 -icount shift=0,sleep=off (one guest instruction per
# virtual nanosecond, so the time-stamp counter counts instructions), once
# with mitigations=off and once with the default, prints a table of guest
# instructions per operation beside the goals, and writes the figures to
# OUT (JSON).
#
#   bench.sh KERNEL INITRD OUT
set -uo pipefail
kernel=$1 initrd=$2 out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() { # run NAME APPEND
    timeout 600 qemu-system-i386 -kernel "$kernel" -initrd "$initrd" -m 256 -cpu max \
        -icount shift=0,sleep=off -append "console=ttyS0 $2" -display none \
        -serial stdio -monitor none -no-reboot </dev/null 2>&1 | tr -d '\r' >"$work/$1.log"
    grep -E '^bench [a-z0-9_A-Z]+ [0-9]+$' "$work/$1.log" | awk '{print $2, $3}' >"$work/$1.txt"
    if ! grep -q '^bench done' "$work/$1.log"; then
        echo "bench: the $1 run did not finish; its console:" >&2
        tail -n 30 "$work/$1.log" >&2
    fi
}
run off "mitigations=off"
run default ""

goal() {
    case $1 in
    getpid_sysenter) echo 300 ;; page_fault_first_touch) echo 4000 ;;
    pipe_round_trip) echo 6000 ;; fork_exit_wait_1MiB) echo 150000 ;;
    boot_to_init) echo 150000000 ;; *) echo - ;;
    esac
}
printf '%-24s %16s %16s %12s\n' benchmark "mitigations=off" default goal
names=$(cut -d' ' -f1 "$work/off.txt" "$work/default.txt" | awk '!seen[$0]++')
{
    echo "{"
    first=1
    for n in $names; do
        a=$(awk -v n="$n" '$1 == n {print $2}' "$work/off.txt")
        b=$(awk -v n="$n" '$1 == n {print $2}' "$work/default.txt")
        printf '%-24s %16s %16s %12s\n' "$n" "${a:--}" "${b:--}" "$(goal "$n")" >&2
        [ $first = 1 ] || echo ","
        first=0
        printf '  "%s": {"mitigations_off": %s, "default": %s, "goal": %s}' "$n" \
            "${a:-null}" "${b:-null}" "$(g=$(goal "$n"); [ "$g" = - ] && echo null || echo "$g")"
    done
    echo
    echo "}"
} >"$out" 2> >(cat >&2)
sleep 0.2
echo "bench: instructions per operation written to $out"
