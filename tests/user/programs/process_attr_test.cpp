// The process attribute calls from a real process, run as /init: names,
// limits, the file-creation mask, sessions and groups, priorities, usage,
// ids and supplementary groups, prctl, personality and pidfds.
#include <user/start.h>
#include <user/string.h>
#include <user/test.h>

namespace {
struct rlimit32 {
	unsigned int cur, max;
};
struct rlimit64 {
	unsigned long long cur, max;
};
struct rusage32 {
	int words[18];
};
struct sysinfo32 {
	int uptime;
	unsigned int loads[3];
	unsigned int totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	unsigned short procs, pad;
	unsigned int totalhigh, freehigh, mem_unit;
	char reserved[8];
};
static_assert(sizeof(sysinfo32) == 64);

// Runs fn in a child process; the child's exit status is the number of
// failed checks it saw (0: all held).
int in_child(int (*fn)())
{
	const pid_t pid = sys_fork();
	if (pid == 0)
		sys_exit_group(fn());
	int status = -1;
	if (sys_wait4(pid, &status, 0) != pid)
		return -1;
	return status;
}
} // namespace

TEST(names)
{
	struct new_utsname u;
	ASSERT_EQ(sys_uname(&u), 0);
	EXPECT_STREQ(u.sysname, "Kavro");
	EXPECT_EQ(u.machine[0], 'i');
	EXPECT_EQ(syscall(SYS_sethostname, "kavro-user", 65), -EINVAL);
	EXPECT_EQ(syscall(SYS_sethostname, "kavro-user", 10), 0);
	ASSERT_EQ(sys_uname(&u), 0);
	EXPECT_STREQ(u.nodename, "kavro-user");
	EXPECT_EQ(syscall(SYS_uname, nullptr), -EFAULT);
	// The 2.6 personality.
	EXPECT_EQ(syscall(SYS_personality, 0x0020000), 0);
	ASSERT_EQ(sys_uname(&u), 0);
	EXPECT_EQ(strncmp(u.release, "2.6.", 4), 0);
	EXPECT_EQ(syscall(SYS_personality, 0xffffffff), 0x0020000);
	EXPECT_EQ(syscall(SYS_personality, 0), 0x0020000);
}

TEST(limits_and_umask)
{
	struct rlimit32 rl;
	ASSERT_EQ(syscall(SYS_getrlimit, 3, &rl), 0);
	EXPECT_EQ(rl.cur, 8u << 20);
	EXPECT_EQ(rl.max, 0xffffffffu);
	ASSERT_EQ(syscall(SYS_old_getrlimit, 3, &rl), 0);
	EXPECT_EQ(rl.max, 0x7fffffffu);
	EXPECT_EQ(syscall(SYS_getrlimit, 16, &rl), -EINVAL);
	struct rlimit64 n = {1ull << 40, ~0ull}, o;
	EXPECT_EQ(syscall(SYS_prlimit64, 0, 4, &n, &o), 0);
	EXPECT_EQ(o.cur, 0ull);
	ASSERT_EQ(syscall(SYS_getrlimit, 4, &rl), 0);
	EXPECT_EQ(rl.cur, 0xffffffffu);
	rl.cur = 10;
	rl.max = 5;
	EXPECT_EQ(syscall(SYS_setrlimit, 4, &rl), -EINVAL);
	const long old = syscall(SYS_umask, 0177777);
	EXPECT_EQ(syscall(SYS_umask, old), 0777);
}

namespace {
int session_child()
{
	int failed = 0;
	const pid_t me = sys_getpid();
	failed += syscall(SYS_setsid) != me;
	failed += syscall(SYS_setsid) != -EPERM;
	failed += syscall(SYS_getsid, 0) != me;
	failed += syscall(SYS_getpgrp) != me;
	failed += syscall(SYS_setpgid, 0, 0) != -EPERM;
	return failed;
}
int sleeper_child()
{
	struct old_timespec32 ts = {0, 20000000};
	for (int i = 0; i < 3; i++)
		sys_nanosleep(&ts, nullptr);
	return 0;
}
} // namespace

TEST(sessions_and_groups)
{
	EXPECT_EQ(in_child(session_child), 0);
	const pid_t child = sys_fork();
	if (child == 0) {
		struct old_timespec32 ts = {0, 100000000};
		sys_nanosleep(&ts, nullptr);
		sys_exit_group(0);
	}
	EXPECT_EQ(syscall(SYS_setpgid, child, 0), 0);
	EXPECT_EQ(syscall(SYS_getpgid, child), child);
	EXPECT_EQ(syscall(SYS_getsid, child), syscall(SYS_getsid, 0));
	EXPECT_EQ(syscall(SYS_setpgid, child, 0x7ffffff0), -EPERM);
	EXPECT_EQ(syscall(SYS_setpgid, 0x7ffffff0, 0), -ESRCH);
	EXPECT_EQ(syscall(SYS_setpgid, child, -1), -EINVAL);
	int status;
	EXPECT_EQ(sys_wait4(child, &status, 0), child);
}

TEST(priorities_usage_and_summary)
{
	EXPECT_EQ(syscall(SYS_getpriority, 0, 0), 20);
	EXPECT_EQ(syscall(SYS_setpriority, 0, 0, 5), 0);
	EXPECT_EQ(syscall(SYS_getpriority, 0, 0), 15);
	EXPECT_EQ(syscall(SYS_setpriority, 0, 0, 0), 0);
	EXPECT_EQ(syscall(SYS_setpriority, 3, 0, 0), -EINVAL);

	const pid_t child = sys_fork();
	if (child == 0)
		sys_exit_group(sleeper_child());
	struct rusage32 ru;
	int status;
	EXPECT_EQ(sys_wait4(child, &status, 0, &ru), child);
	EXPECT_GE(ru.words[16], 3);
	EXPECT_EQ(syscall(SYS_getrusage, -1, &ru), 0);
	EXPECT_GE(ru.words[16], 3);
	EXPECT_EQ(syscall(SYS_getrusage, 2, &ru), -EINVAL);
	// The tick count starts below zero (it wraps early on purpose): any
	// value outside the error range, never going back.
	int tms[4];
	const long t1 = syscall(SYS_times, tms);
	EXPECT_TRUE(t1 >= 0 || t1 < -4095);
	struct old_timespec32 ts = {0, 30000000};
	sys_nanosleep(&ts, nullptr);
	EXPECT_GT(syscall(SYS_times, nullptr), t1);
	EXPECT_GE(tms[0] + tms[1], 0);
	EXPECT_EQ(syscall(SYS_times, (void *)0xc0000000), -EFAULT);

	struct sysinfo32 si;
	ASSERT_EQ(syscall(SYS_sysinfo, &si), 0);
	EXPECT_EQ(si.mem_unit, 1u);
	EXPECT_GT(si.totalram, si.freeram);
	EXPECT_GE(si.procs, 1);
	unsigned int cpu = 99, node = 99;
	EXPECT_EQ(syscall(SYS_getcpu, &cpu, &node, nullptr), 0);
	EXPECT_EQ(node, 0u);
}

namespace {
int ids_child()
{
	int failed = 0;
	unsigned int groups[4] = {9, 3, 5, 1};
	failed += syscall(SYS_setgroups, 4, groups) != 0;
	failed += syscall(SYS_getgroups, 4, groups) != 4;
	failed += groups[0] != 1 || groups[3] != 9;
	failed += syscall(SYS_getgroups, 3, groups) != -EINVAL;
	failed += syscall(SYS_setresuid, 100, 200, 300) != 0;
	failed += syscall(SYS_setreuid, -1, 400) != -EPERM;
	failed += syscall(SYS_setreuid, -1, 300) != 0;
	unsigned int r, e, s;
	failed += syscall(SYS_getresuid, &r, &e, &s) != 0;
	failed += r != 100 || e != 300 || s != 300;
	failed += syscall(SYS_setgroups, 0, nullptr) != -EPERM;
	failed += syscall(SYS_setfsuid, 100) != 300;
	failed += syscall(SYS_getuid16) != 100;
	return failed;
}
int no_new_privs_child()
{
	int failed = 0;
	failed += syscall(SYS_prctl, 39, 0, 0, 0, 0) != 0;
	failed += syscall(SYS_prctl, 38, 1, 0, 0, 0) != 0;
	failed += syscall(SYS_prctl, 39, 0, 0, 0, 0) != 1;
	return failed;
}
} // namespace

TEST(ids_and_groups)
{
	EXPECT_EQ(in_child(ids_child), 0);
	EXPECT_EQ(syscall(SYS_getuid), 0);
}

TEST(prctl_controls)
{
	char name[16];
	EXPECT_EQ(syscall(SYS_prctl, 15, "attr-test-process", 0, 0, 0), 0);
	EXPECT_EQ(syscall(SYS_prctl, 16, name, 0, 0, 0), 0);
	EXPECT_STREQ(name, "attr-test-proce");
	int sig = -1;
	EXPECT_EQ(syscall(SYS_prctl, 1, 65, 0, 0, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_prctl, 2, &sig, 0, 0, 0), 0);
	EXPECT_EQ(sig, 0);
	EXPECT_EQ(syscall(SYS_prctl, 0x41555856, name, 0, 0, 0), 208);
	EXPECT_EQ(syscall(SYS_prctl, 40, 0, 0, 0, 0), -EINVAL);
	EXPECT_EQ(in_child(no_new_privs_child), 0);
	EXPECT_EQ(syscall(SYS_prctl, 39, 0, 0, 0, 0), 0);
}

TEST(pidfds)
{
	int fds[2];
	ASSERT_EQ(sys_pipe(fds), 0);
	const long self = syscall(SYS_pidfd_open, sys_getpid(), 0);
	ASSERT_GE(self, 0);
	const long copy = syscall(SYS_pidfd_getfd, self, fds[1], 0);
	ASSERT_GE(copy, 0);
	EXPECT_EQ(sys_write(copy, "p", 1), 1);
	char c = 0;
	EXPECT_EQ(sys_read(fds[0], &c, 1), 1);
	EXPECT_EQ(c, 'p');
	EXPECT_EQ(syscall(SYS_pidfd_getfd, fds[0], fds[1], 0), -EBADF);
	EXPECT_EQ(syscall(SYS_pidfd_open, 0x7ffffff0, 0), -ESRCH);
	sys_close(copy);
	sys_close(self);
	sys_close(fds[0]);
	sys_close(fds[1]);
}

namespace {
constexpr long CL_NEWUTS = 0x04000000, CL_NEWPID = 0x20000000, CL_NEWUSER = 0x10000000;

// Writes text to a /proc file; the bytes written or the error.
long write_text(const char *path, const char *text)
{
	const int fd = sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	const long n = sys_write(fd, text, strlen(text));
	sys_close(fd);
	return n;
}

int uts_child()
{
	int failed = 0;
	failed += syscall(SYS_unshare, CL_NEWUTS) != 0;
	failed += syscall(SYS_sethostname, "inner-host", 10) != 0;
	struct new_utsname u;
	failed += sys_uname(&u) != 0 || strcmp(u.nodename, "inner-host") != 0;
	return failed;
}

int pid_ns_init()
{
	// Inside: process 1, with no parent to see.
	return (sys_getpid() == 1 ? 0 : 1) + (sys_getppid() == 0 ? 0 : 2);
}

int userns_child()
{
	int failed = 0;
	// An ordinary user makes a namespace and maps itself to root there.
	failed += syscall(SYS_setresuid, 1000, 1000, 1000) != 0;
	failed += syscall(SYS_unshare, CL_NEWUSER) != 0;
	failed += syscall(SYS_getuid) != 65534;
	failed += write_text("/proc/self/uid_map", "0 1000 1\n") != 9;
	failed += syscall(SYS_getuid) != 0;
	failed += write_text("/proc/self/uid_map", "0 1000 1\n") != -EPERM;
	failed += write_text("/proc/self/setgroups", "deny") != 4;
	failed += write_text("/proc/self/gid_map", "0 0 1") != 5;
	failed += syscall(SYS_getgid) != 0;
	// Root there may name its own UTS namespace, not the machine's.
	failed += syscall(SYS_sethostname, "x", 1) != -EPERM;
	failed += syscall(SYS_unshare, CL_NEWUTS) != 0;
	failed += syscall(SYS_sethostname, "x", 1) != 0;
	return failed;
}
} // namespace

TEST(namespaces)
{
	struct new_utsname before, after;
	ASSERT_EQ(sys_uname(&before), 0);
	EXPECT_EQ(in_child(uts_child), 0);
	ASSERT_EQ(sys_uname(&after), 0);
	EXPECT_STREQ(after.nodename, before.nodename);

	// clone with a new pid namespace: the child is its init.
	const long child = syscall(SYS_clone, CL_NEWPID | SIGCHLD, 0, 0, 0, 0);
	if (child == 0)
		sys_exit_group(pid_ns_init());
	ASSERT_GT(child, 1);
	int status = -1;
	EXPECT_EQ(sys_wait4(child, &status, 0), child);
	EXPECT_EQ(status, 0);

	// The map files are under /proc.
	const int mounted = sys_mount("proc", "/proc", "proc", 0, nullptr);
	EXPECT_TRUE(mounted == 0 || mounted == -EBUSY);
	EXPECT_EQ(in_child(userns_child), 0);
	EXPECT_EQ(syscall(SYS_getuid), 0);
}
