#!/usr/bin/env bash
# Types a shell session into busybox's sh over the serial line, as a person
# at the console would, and checks what each command prints.
#
#   busybox-session.sh --kernel IMAGE --initrd ARCHIVE --log FILE [--timeout S]
#                      [--append TEXT]
#
# The default initramfs's /init starts sh on the console. Each step sends one
# line (or control characters), then a marker command `echo @@"N:$?"@@`: the
# terminal echoes the marker as typed (with the quotes), and only the shell's
# output has the expanded form "@@N:status@@", so seeing it means the step is
# over. The step's output is what the console showed between the two. The
# run fails on a missing marker (a hang), a wrong output or status, or a
# kernel fault anywhere in the log.
set -uo pipefail

kernel= initrd= log= timeout=30 append=
while [ $# -gt 0 ]; do
    case "$1" in
    --kernel) kernel=$2; shift 2 ;;
    --initrd) initrd=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --append) append=$2; shift 2 ;;
    *) echo "busybox-session: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -n "$kernel" ] && [ -n "$initrd" ] && [ -n "$log" ] ||
    { echo "busybox-session: --kernel, --initrd and --log are required" >&2; exit 2; }
mkdir -p "$(dirname "$log")"
work=$(mktemp -d)
fifo=$work/in
mkfifo "$fifo"
qpid=
cleanup() {
    [ -n "$qpid" ] && kill "$qpid" 2>/dev/null && wait "$qpid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

: >"$log"
qemu-system-i386 -kernel "$kernel" -initrd "$initrd" -m 256 -cpu max \
    -append "console=ttyS0 $append" -display none -serial stdio -monitor none \
    -no-reboot <"$fifo" >"$log" 2>&1 &
qpid=$!
exec 3>"$fifo"

failures=0 passes=0
fail() { echo "busybox-session: FAIL: $*"; failures=$((failures + 1)); }

# Waits until the log shows TEXT after byte OFFSET; false on timeout or when
# QEMU has gone.
wait_for() {
    local text=$1 offset=$2 limit=$((SECONDS + timeout))
    while [ $SECONDS -lt $limit ]; do
        tail -c +"$((offset + 1))" "$log" | tr -d '\r' | grep -qF -- "$text" && return 0
        kill -0 "$qpid" 2>/dev/null || break
        sleep 0.1
    done
    tail -c +"$((offset + 1))" "$log" | tr -d '\r' | grep -qF -- "$text"
}

size() { stat -c %s "$log"; }
step_out=
step=0
# run KEYS STATUS: types KEYS (printf escapes allowed) and the marker; the
# step's output lands in $step_out. STATUS "-" accepts any exit status.
run() {
    local keys=$1 want=$2 start
    step=$((step + 1))
    start=$(size)
    printf "$keys" >&3
    printf 'echo @@"%d:$?"@@\r' "$step" >&3
    if ! wait_for "@@$step:" "$start"; then
        fail "step $step ($keys): no prompt came back"
        step_out=
        return 1
    fi
    step_out=$(tail -c +"$((start + 1))" "$log" | tr -d '\r')
    local got
    got=$(printf '%s\n' "$step_out" | grep -oE "@@$step:[0-9]+@@" | head -n 1)
    got=${got#@@$step:}
    got=${got%@@}
    if [ "$want" != - ] && [ "$got" != "$want" ]; then
        fail "step $step ($keys): status $got, expected $want"
        return 1
    fi
    return 0
}
# expect TEXT: the last step's output shows TEXT.
expect() {
    if printf '%s\n' "$step_out" | grep -qE -- "$1"; then
        passes=$((passes + 1))
    else
        fail "step $step: output lacks /$1/"
    fi
}

if ! wait_for "busybox sh on the console" 0; then
    fail "the shell did not start"
else
    sleep 1
    run 'echo hello | cat\r' 0 && expect '^hello$'
    run 'ls -l /proc/self/\r' 0 && expect ' exe -> ' && expect ' cwd -> /'
    run 'ps\r' 0 && expect 'PID +USER' && expect '^ +1 .*init' && expect '[{ ]ps[} ]|ps$'
    run 'mount\r' 0 && expect '^proc on /proc type proc' && expect '^tmpfs on /tmp type tmpfs'
    run 'cd /tmp && echo x > f && cat f && rm f && ls -A /tmp | wc -l\r' 0 &&
        expect '^x$' && expect '^0$'
    run 'sleep 1 & wait\r' 0 && expect '^\[1\]'
    # A job killed before it reset the shell's ignored SIGTERM would live
    # on (as on any system): the kill waits until the job runs sleep.
    run 'sleep 100 &\r' 0
    run 'sleep 1\r' 0
    run 'kill %%1; wait %%1\r' 143
    # Ctrl-C interrupts a foreground sleep: the shell sees status 130.
    start=$(size)
    printf 'echo sle"ep"ing; sleep 100\r' >&3
    wait_for sleeping "$start" || fail "the foreground sleep did not start"
    sleep 1
    printf '\003' >&3
    run '' 130
    run 'free\r' 0 && expect 'Mem: +[0-9]+'
    run 'uptime\r' 0 && expect 'load average: [0-9]'
    run 'dmesg | head -n 3\r' 0 && expect '^\[ *0\.0+\] '
    # The erase key (DEL) removes the X before the line is run.
    run 'echo abcX\177d\r' 0 && expect '^abcd$'
    printf 'exit\r' >&3
    limit=$((SECONDS + timeout))
    while kill -0 "$qpid" 2>/dev/null && [ $SECONDS -lt $limit ]; do sleep 0.2; done
    if kill -0 "$qpid" 2>/dev/null; then
        fail "leaving the shell did not power the machine off"
    else
        wait "$qpid"; status=$?; qpid=
        [ "$status" -eq 0 ] || fail "QEMU exited with status $status"
    fi
fi

if grep -qE 'Oops|BUG:|WARNING:|Kernel panic|general protection' "$log"; then
    fail "the kernel reported a fault (log: $log)"
fi
tr -d '\r' <"$log" | tail -n 60
echo "busybox-session: $passes passed, $failures failed"
[ "$failures" -eq 0 ] && [ "$passes" -gt 0 ]
