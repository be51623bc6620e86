#!/usr/bin/env bash
# Boots a Kavro image under qemu-system-i386 and judges the run.
#
# The serial console goes to standard output and to the log file. A test build
# ends the machine through the isa-debug-exit device: QEMU then exits with
# status 1 when every test passed and 3 when one failed. The run passes when
# QEMU exits with 1 and the console shows the closing line "N passed, 0 failed"
# with N above zero (and, with --expect, the given text).
#
# Options: --kernel IMAGE --append TEXT --initrd FILE --cpu MODEL --smp N
#          --mem MB --timeout SECONDS --log FILE --expect TEXT
#          --qemu-arg ARG: one more argument for QEMU (repeatable)
#          --until TEXT: for images without the test runner (the production
#          image halts at the end of start-up): the run passes as soon as the
#          console shows TEXT (and every --expect text), and QEMU is stopped.
#          --expect-failure TEXT: the run is meant to fail (a check of this
#          runner): it passes only when QEMU exits with 3, the closing line
#          counts at least one failure and the log shows TEXT.
#          --exit-status N: for runs that end the machine some other way (a
#          restart ends QEMU under -no-reboot with status 0): the run passes
#          when QEMU exits by itself with status N and the log shows every
#          --expect text; no closing line is needed.
#          --type TEXT --type-after MARK: once the console shows MARK, TEXT
#          (with printf escapes such as \n) is typed into the serial port.
set -uo pipefail

kernel= append= initrd= cpu=max smp=1 mem=256 timeout=120 log= expect_failure= until= exit_status=
type_text= type_after=
expect=()
qemu_args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --kernel) kernel=$2; shift 2 ;;
    --append) append=$2; shift 2 ;;
    --initrd) initrd=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --mem) mem=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --expect) expect+=("$2"); shift 2 ;;
    --qemu-arg) qemu_args+=("$2"); shift 2 ;;
    --until) until=$2; shift 2 ;;
    --expect-failure) expect_failure=$2; shift 2 ;;
    --exit-status) exit_status=$2; shift 2 ;;
    --type) type_text=$2; shift 2 ;;
    --type-after) type_after=$2; shift 2 ;;
    *) echo "run-qemu: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -n "$kernel" ] || { echo "run-qemu: --kernel is required" >&2; exit 2; }
[ -n "$log" ] || log=$(mktemp)
mkdir -p "$(dirname "$log")"

qemu=(qemu-system-i386 -kernel "$kernel" -append "$append" -cpu "$cpu" -smp "$smp"
      -m "$mem" -display none -serial stdio -monitor none -no-reboot
      -device isa-debug-exit,iobase=0xf4,iosize=0x04)
[ -n "$initrd" ] && qemu+=(-initrd "$initrd")
qemu+=("${qemu_args[@]}")

echo "run-qemu: ${qemu[*]}"

has_all_expected() {
    local e
    for e in "${expect[@]}"; do
        grep -qF -- "$e" "$log" || return 1
    done
}

if [ -n "$until" ]; then
    : >"$log"
    "${qemu[@]}" </dev/null >"$log" 2>&1 &
    qpid=$!
    deadline=$((SECONDS + timeout - 5))
    seen=no
    while [ $SECONDS -lt $deadline ] && kill -0 $qpid 2>/dev/null; do
        if grep -qF -- "$until" "$log"; then seen=yes; break; fi
        sleep 0.2
    done
    grep -qF -- "$until" "$log" && seen=yes
    kill $qpid 2>/dev/null; wait $qpid 2>/dev/null
    tr -d '\r' <"$log"
    if [ $seen = yes ] && has_all_expected; then
        echo "run-qemu: pass (log: $log)"; exit 0
    fi
    echo "run-qemu: the console never showed \"$until\" and the expected texts"
    echo "run-qemu: fail (log: $log)"; exit 1
fi
# Leave a little of the time budget for judging the run.
if [ -n "$type_text" ]; then
    # QEMU reads the serial port's input from a pipe that stays open until
    # the run ends; the text goes in once the console shows the mark.
    fifo=$(mktemp -u); mkfifo "$fifo"
    : >"$log"
    rm -f "$log.status"
    { timeout --kill-after=5 $((timeout > 10 ? timeout - 5 : timeout)) "${qemu[@]}" <"$fifo" 2>&1
      echo $? >"$log.status"; } >"$log" &
    runner=$!
    exec 3>"$fifo"
    rm -f "$fifo"
    while kill -0 $runner 2>/dev/null && ! grep -qaF -- "$type_after" "$log"; do sleep 0.2; done
    trap '' PIPE
    printf "$type_text" >&3 2>/dev/null
    wait $runner
    status=$(cat "$log.status" 2>/dev/null || echo 124)
    rm -f "$log.status"
    exec 3>&-
    tr -d '\r' <"$log" >"$log.text" && mv "$log.text" "$log"
    cat "$log"
else
    timeout --kill-after=5 $((timeout > 10 ? timeout - 5 : timeout)) "${qemu[@]}" </dev/null 2>&1 | tr -d '\r' | tee "$log"
    status=${PIPESTATUS[0]}
fi

# Console lines may carry a time stamp in front.
closing=$(sed -E 's/^\[ *[0-9]+\.[0-9]+\] //' "$log" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1)
verdict=fail
if [ -n "$exit_status" ]; then
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        echo "run-qemu: timed out after ${timeout}s"
    elif [ "$status" -ne "$exit_status" ]; then
        echo "run-qemu: QEMU exited with status $status, expected $exit_status"
    elif ! has_all_expected; then
        echo "run-qemu: console log lacks an expected text"
    else
        verdict=pass
    fi
elif [ -n "$expect_failure" ]; then
    if [ "$status" -eq 3 ] && [[ "$closing" =~ ^[0-9]+\ passed,\ [1-9][0-9]*\ failed$ ]] &&
       grep -qF -- "$expect_failure" "$log"; then
        echo "run-qemu: the run failed as it should"
        verdict=pass
    else
        echo "run-qemu: expected a failing run (status 3, failures counted, \"$expect_failure\" shown); got status $status, \"$closing\""
    fi
elif [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "run-qemu: timed out after ${timeout}s"
elif [ "$status" -ne 1 ]; then
    echo "run-qemu: QEMU exited with status $status (1 means every test passed)"
elif [ -z "$closing" ]; then
    echo "run-qemu: no closing line in the console log"
elif ! [[ "$closing" =~ ^([1-9][0-9]*)\ passed,\ 0\ failed$ ]]; then
    echo "run-qemu: closing line says \"$closing\""
elif ! has_all_expected; then
    echo "run-qemu: console log lacks an expected text"
else
    verdict=pass
fi
echo "run-qemu: $verdict (log: $log)"
[ "$verdict" = pass ]
