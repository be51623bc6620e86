// Terminal job control on a pseudo-terminal: a session leader gets its
// controlling terminal by opening it, the foreground-group rules of
// TIOCSPGRP, background reads (SIGTTIN stops the group; ignored, the read
// fails), TIOCSCTTY's refusal for a process that is not a session leader,
// and TIOCNOTTY.
#include <user/start.h>
#include <user/string.h>
#include <user/test.h>

namespace {

constexpr unsigned long TIOCSCTTY = 0x540e, TIOCGPGRP = 0x540f, TIOCSPGRP = 0x5410, TIOCNOTTY = 0x5422,
			TIOCGSID = 0x5429, TIOCGPTN = 0x80045430, TIOCSPTLCK = 0x40045431;
constexpr int SIGTTIN = 21;
constexpr unsigned long SIG_IGN = 1;

struct kernel_sigaction {
	unsigned long handler, flags, restorer;
	unsigned long long mask;
};

int ioctl(int fd, unsigned long cmd, void *arg) { return syscall(SYS_ioctl, fd, cmd, arg); }

int fail(int check)
{
	dprintf(1, "  job-control check %d failed\n", check);
	return check;
}

// Opens a pseudo-terminal pair: the master, and the slave's path in name.
int open_pair(char *name, size_t size)
{
	sys_mkdir("/dev/pts", 0755);
	sys_mount("devpts", "/dev/pts", "devpts", 0, nullptr);
	int master = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	if (master < 0)
		return master;
	int unlock = 0, n = -1;
	if (ioctl(master, TIOCSPTLCK, &unlock) || ioctl(master, TIOCGPTN, &n))
		return -1;
	snprintf(name, size, "/dev/pts/%d", n);
	return master;
}

// The session leader's checks: each failing one is printed, and the exit
// status is the number of the last that failed.
[[noreturn]] void leader(const char *slave_name, pid_t outsider_pgrp)
{
	int failed = 0;
	const pid_t me = sys_getpid();
	if (syscall(SYS_setsid) != me)
		sys_exit_group(1);
	// Opened for reading without O_NOCTTY: it becomes the controlling tty.
	const int tty = sys_open(slave_name, O_RDWR);
	if (tty < 0)
		sys_exit_group(2);
	int v = -1;
	if (ioctl(tty, TIOCGSID, &v) || v != me)
		failed = fail(2);
	if (ioctl(tty, TIOCGPGRP, &v) || v != me)
		failed = fail(3);
	// Foreground groups: negative, missing, and in another session.
	v = -1;
	if (ioctl(tty, TIOCSPGRP, &v) != -EINVAL)
		failed = fail(4);
	v = 30000;
	if (ioctl(tty, TIOCSPGRP, &v) != -ESRCH)
		failed = fail(5);
	v = outsider_pgrp;
	if (ioctl(tty, TIOCSPGRP, &v) != -EPERM)
		failed = fail(6);

	// A member of a background group: a read with SIGTTIN ignored fails,
	// with it at its default the group stops.
	pid_t bg = sys_fork();
	if (bg == 0) {
		syscall(SYS_setpgid, 0, 0);
		struct kernel_sigaction ign = {SIG_IGN, 0, 0, 0};
		syscall(SYS_rt_sigaction, SIGTTIN, &ign, nullptr, 8);
		char c;
		sys_exit_group(sys_read(tty, &c, 1) == -EIO ? 0 : 1);
	}
	int status = -1;
	if (sys_wait4(bg, &status, 0) != bg || status != 0)
		failed = fail(7);
	bg = sys_fork();
	if (bg == 0) {
		syscall(SYS_setpgid, 0, 0);
		char c;
		sys_read(tty, &c, 1);
		sys_exit_group(0);
	}
	status = -1;
	if (sys_wait4(bg, &status, WUNTRACED) != bg || status != ((SIGTTIN << 8) | 0x7f))
		failed = fail(8);
	sys_kill(bg, SIGKILL);
	sys_wait4(bg, &status, 0);

	// Not a session leader: TIOCSCTTY is refused.
	pid_t member = sys_fork();
	if (member == 0)
		sys_exit_group(ioctl(tty, TIOCSCTTY, nullptr) == -EPERM ? 0 : 1);
	status = -1;
	if (sys_wait4(member, &status, 0) != member || status != 0)
		failed = fail(9);

	// Giving the terminal up: a session leader's foreground group (its
	// own here) gets SIGHUP, which it ignores.
	struct kernel_sigaction ign = {SIG_IGN, 0, 0, 0};
	syscall(SYS_rt_sigaction, SIGHUP, &ign, nullptr, 8);
	if (ioctl(tty, TIOCNOTTY, nullptr) != 0)
		failed = fail(10);
	if (ioctl(tty, TIOCGPGRP, &v) != -ENOTTY)
		failed = fail(11);
	sys_exit_group(failed);
}

} // namespace

TEST(controlling_terminal_and_foreground_groups)
{
	char name[32];
	const int master = open_pair(name, sizeof(name));
	ASSERT_GE(master, 0);
	// A process group of our own in a session of our own: the leader's
	// session will be another.
	syscall(SYS_setsid);
	pid_t pid = sys_fork();
	ASSERT_GE(pid, 0);
	if (pid == 0)
		leader(name, static_cast<pid_t>(syscall(SYS_getpgid, 0)));
	int status = -1;
	EXPECT_EQ(sys_wait4(pid, &status, 0), pid);
	// 0: every check held; otherwise the number of the last that failed.
	EXPECT_EQ(status, 0);
	sys_close(master);
}
