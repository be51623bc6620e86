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
check uname '[ "$(uname -s)" = Kavro ]'
check ids '[ "$(id -u)" = 0 ]'
check env 'X=5 sh -c "[ \$X = 5 ]"'
check arith '[ $((6 * 7)) = 42 ]'

echo "$pass passed, $fail failed"
poweroff -f
