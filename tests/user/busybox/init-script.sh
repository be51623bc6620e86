#!/bin/sh
# /init of the scripted busybox suite: busybox's sh runs a table of checks
# over pipes, redirections, jobs, signals and the pseudo file systems, prints
# "N passed, N failed" and powers the machine off.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
pass=0
fail=0
check() {
	name=$1
	shift
	if eval "$@"; then
		pass=$((pass + 1))
	else
		echo "FAIL: $name: $*"
		fail=$((fail + 1))
	fi
}

check pipe '[ "$(echo hello | cat)" = hello ]'
check long-pipe '[ "$(seq 1 2000 | tr -d 0 | wc -l)" = 2000 ]'
check subshell-status '( exit 3 ); [ $? -eq 3 ]'
check redirect 'echo abc > /tmp/a && [ "$(cat /tmp/a)" = abc ]'
check append 'echo def >> /tmp/a && [ "$(wc -l < /tmp/a)" = 2 ]'
check here-doc '[ "$(cat <<X
one
X
)" = one ]'
check rename 'mv /tmp/a /tmp/b && [ ! -e /tmp/a ] && [ -f /tmp/b ]'
check mkdir-rmdir 'mkdir -p /tmp/d/e && rmdir /tmp/d/e /tmp/d && [ ! -d /tmp/d ]'
check symlink 'ln -s /tmp/b /tmp/l && [ "$(readlink /tmp/l)" = /tmp/b ] && [ "$(cat /tmp/l | head -n 1)" = abc ]'
check chmod 'chmod 600 /tmp/b && [ "$(stat -c %a /tmp/b)" = 600 ]'
check big-file 'dd if=/dev/zero of=/tmp/z bs=4096 count=256 2>/dev/null && [ "$(stat -c %s /tmp/z)" = 1048576 ]'
check truncate 'truncate -s 10 /tmp/z && [ "$(stat -c %s /tmp/z)" = 10 ]'
check exit-status 'sh -c "exit 7"; [ $? -eq 7 ]'
check killed-status 'sh -c "kill -TERM \$\$"; [ $? -eq 143 ]'
check background 'sleep 0 & wait $!'
check trap '[ "$(sh -c "trap \"echo caught\" USR1; kill -USR1 \$\$; echo after")" = "caught
after" ]'
# /proc/<pid>/cmdline shows the arguments, not the environment beside them.
cmdline_check() {
	c=$(X=leak sh -c 'tr "\0" " " < /proc/$$/cmdline; exit 0')
	case "$c" in
	*X=leak*) return 1 ;;
	"sh -c "*) return 0 ;;
	*) echo "cmdline: $c"; return 1 ;;
	esac
}
check cmdline-without-environment cmdline_check
check proc-self '[ -d /proc/self ] && [ "$(readlink /proc/self/exe)" = /bin/busybox ]'
check proc-uptime 'read up idle < /proc/uptime && [ -n "$up" ]'
check meminfo 'grep -q "^MemTotal:" /proc/meminfo'
# The process tools and system-wide files busybox reads from /proc and /sys.
check ls-proc-self '[ "$(ls -l /proc/self/ | grep -c " exe -> /bin/busybox")" = 1 ]'
check ls-proc-self-fd '[ "$(ls /proc/self/fd | wc -l)" -ge 3 ]'
check fd-link '[ "$(readlink /proc/self/fd/0)" = /dev/console ]'
check status-name '[ "$(grep "^Name:" /proc/self/status | tr -d "\t")" = Name:grep ]'
check ps 'ps | grep -q "\[kthreadd\]"'
check ps-columns 'ps -o pid,ppid,comm | grep -q "^ *1 *0 init"'
check top 'top -b -n 1 | grep -q "^Load average:"'
check free 'free | grep -q "^Mem: *[1-9]"'
check uptime 'uptime | grep -q "load average: 0.00\|load average: [0-9]"'
check mount 'mount | grep -q "^proc on /proc type proc (rw"'
check sysctl '[ "$(sysctl -n kernel.ostype)" = Kavro ]'
check proc-sys '[ "$(cat /proc/sys/kernel/ostype)" = Kavro ]'
check devpts 'mkdir -p /dev/pts && mount -t devpts devpts /dev/pts && [ -c /dev/pts/ptmx ]'
# The auxiliary vector holds the page size pair (AT_PAGESZ is 6).
check auxv 'od -An -tu4 /proc/self/auxv | grep -q "[[:space:]]6[[:space:]]*4096\b"'
check devices 'head -n 1 /proc/devices | grep -q "^Character devices:" && grep -q "^ *5 /dev/tty" /proc/devices'
# oom_score follows the adjustment: 1000 reads about 1333, -1000 never chosen.
check oom-score '[ "$(sh -c "echo 1000 > /proc/self/oom_score_adj; cat /proc/self/oom_score")" -ge 1300 ] && [ "$(sh -c "echo -1000 > /proc/self/oom_score_adj; cat /proc/self/oom_score")" = 0 ]'
# A shell that counted for a while was charged user time (field 14 of stat).
busy_utime() {
	sh -c 'i=0; while [ $i -lt 30000 ]; do i=$((i + 1)); done; read -r a < /proc/$$/stat; set -- ${a#*) }; echo "${12}"'
}
check stat-utime '[ "$(busy_utime)" -gt 0 ]'
check interrupts 'head -n 1 /proc/interrupts | grep -q "^ *CPU0" && grep -q "^ *0: .* timer$" /proc/interrupts && grep -q "^ *LOC:" /proc/interrupts'
check version 'grep -q "^Kavro version" /proc/version'
check loadavg '[ "$(wc -w < /proc/loadavg)" = 5 ]'
check uname '[ "$(uname -s)" = Kavro ]'
check ids '[ "$(id -u)" = 0 ]'
check env 'X=5 sh -c "[ \$X = 5 ]"'
check arith '[ $((6 * 7)) = 42 ]'

echo "$pass passed, $fail failed"
poweroff -f
