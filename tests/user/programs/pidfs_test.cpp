// Pid files as programs see them: one inode per process shared by its pid
// files, poll readiness at exit and hang-up at reaping, the fdinfo lines,
// the namespace ioctls and the attributes a pid file refuses.
#include <user/printf.h>
#include <user/string.h>
#include <user/sys.h>
#include <user/test.h>

namespace {

constexpr short POLLIN = 0x1, POLLRDNORM = 0x40, POLLHUP = 0x10;
constexpr unsigned int NS_IPC = 0xff02, NS_MNT = 0xff03, NS_NET = 0xff04, NS_PID = 0xff05, NS_PID_CHILD = 0xff06,
		       NS_USER = 0xff09, NS_UTS = 0xff0a;

struct pollfd {
	int fd;
	short events, revents;
};

int pidfd_open(pid_t pid) { return syscall(SYS_pidfd_open, pid, 0); }

// The events the pid file reports after waiting up to ms for any.
int poll_events(int fd, int ms)
{
	pollfd p = {fd, POLLIN | POLLRDNORM, 0};
	const int n = syscall(SYS_poll, &p, 1, ms);
	return n < 0 ? n : p.revents;
}

// A child that waits until it reads a byte from the pipe, then exits 7.
pid_t parked_child(int fds[2])
{
	sys_pipe(fds);
	const pid_t pid = sys_fork();
	if (pid == 0) {
		char c;
		sys_close(fds[1]);
		sys_read(fds[0], &c, 1);
		syscall(SYS_exit, 7);
	}
	sys_close(fds[0]);
	return pid;
}

unsigned long long ino_of(int fd)
{
	struct stat64 st;
	return sys_fstat64(fd, &st) == 0 ? st.st_ino : 0;
}

int read_text(const char *path, char *buf, size_t size)
{
	const int fd = sys_open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	const int n = sys_read(fd, buf, size - 1);
	sys_close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

void setup_once()
{
	static bool done;
	if (done)
		return;
	done = true;
	sys_mkdir("/proc", 0555);
	sys_mount("proc", "/proc", "proc", 0, nullptr);
}

} // namespace

TEST(pid_files_of_one_process_share_an_inode)
{
	setup_once();
	int fds[2];
	const pid_t child = parked_child(fds);
	const int a = pidfd_open(child), b = pidfd_open(child), self = pidfd_open(sys_getpid());
	ASSERT_TRUE(a >= 0 && b >= 0 && self >= 0);
	EXPECT_EQ(ino_of(a), ino_of(b));
	EXPECT_NE(ino_of(a), ino_of(self));
	EXPECT_GE(ino_of(a), 301);
	EXPECT_GE(ino_of(self), 301);
	struct stat64 st;
	ASSERT_EQ(sys_fstat64(a, &st), 0);
	// Only permission bits: no file type.
	EXPECT_EQ(st.st_mode, 0700);
	// Attributes cannot be changed: the inode is immutable, and what gets
	// past that (a size change through the open file) is not supported.
	EXPECT_EQ(syscall(SYS_fchmod, a, 0600), -1);
	char path[48];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", a);
	EXPECT_EQ(syscall(SYS_chmod, path, 0600), -1);
	EXPECT_EQ(syscall(SYS_ftruncate, a, 0), -95);
	char link[64] = {};
	EXPECT_GT(syscall(SYS_readlink, path, link, sizeof(link) - 1), 0);
	EXPECT_STREQ(link, "anon_inode:[pidfd]");
	sys_write(fds[1], "x", 1);
	sys_close(fds[1]);
	sys_wait4(child, nullptr, 0);
	sys_close(a);
	sys_close(b);
	sys_close(self);
}

TEST(poll_reports_exit_then_reaping)
{
	int fds[2];
	const pid_t child = parked_child(fds);
	const int fd = pidfd_open(child);
	ASSERT_TRUE(fd >= 0);
	EXPECT_EQ(poll_events(fd, 0), 0);
	sys_write(fds[1], "x", 1);
	sys_close(fds[1]);
	// Exited but not reaped: readable, not hung up.
	EXPECT_EQ(poll_events(fd, 5000), POLLIN | POLLRDNORM);
	int status = 0;
	EXPECT_EQ(sys_wait4(child, &status, 0), child);
	EXPECT_EQ(WEXITSTATUS(status), 7);
	EXPECT_EQ(poll_events(fd, 0), POLLIN | POLLRDNORM | POLLHUP);
	sys_close(fd);
}

TEST(fdinfo_shows_the_pid_until_reaped)
{
	setup_once();
	int fds[2];
	const pid_t child = parked_child(fds);
	const int fd = pidfd_open(child);
	ASSERT_TRUE(fd >= 0);
	char path[48], text[256], want[64];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	ASSERT_GT(read_text(path, text, sizeof(text)), 0);
	snprintf(want, sizeof(want), "Pid:\t%d\nNSpid:\t%d\n", child, child);
	EXPECT_TRUE(strstr(text, want) != nullptr);
	sys_write(fds[1], "x", 1);
	sys_close(fds[1]);
	sys_wait4(child, nullptr, 0);
	ASSERT_GT(read_text(path, text, sizeof(text)), 0);
	EXPECT_TRUE(strstr(text, "Pid:\t-1\nNSpid:\t-1\n") != nullptr);
	if (!strstr(text, "Pid:\t-1"))
		printf("%s", text);
	sys_close(fd);
}

TEST(namespace_ioctls)
{
	setup_once();
	const int self = pidfd_open(sys_getpid());
	ASSERT_TRUE(self >= 0);
	struct row {
		unsigned int cmd;
		const char *link;
	};
	static const row rows[] = {
		{NS_IPC, "/proc/self/ns/ipc"}, {NS_MNT, "/proc/self/ns/mnt"},       {NS_NET, "/proc/self/ns/net"},
		{NS_PID, "/proc/self/ns/pid"}, {NS_PID_CHILD, "/proc/self/ns/pid_for_children"},
		{NS_USER, "/proc/self/ns/user"}, {NS_UTS, "/proc/self/ns/uts"},
	};
	for (const row &r : rows) {
		const int ns = syscall(SYS_ioctl, self, r.cmd, 0);
		struct stat64 st;
		// A kind without namespace files has nothing to open.
		if (sys_stat64(r.link, &st) != 0) {
			if (!EXPECT_EQ(ns, -95))
				printf("  case: %s\n", r.link);
			continue;
		}
		if (!EXPECT_GE(ns, 0)) {
			printf("  case: %s\n", r.link);
			continue;
		}
		if (!EXPECT_EQ(ino_of(ns), st.st_ino))
			printf("  case: %s\n", r.link);
		// Close-on-exec, like every new namespace descriptor.
		EXPECT_EQ(syscall(SYS_fcntl64, ns, 1), 1);
		sys_close(ns);
	}
	EXPECT_EQ(syscall(SYS_ioctl, self, NS_MNT, 1), -22);
	EXPECT_EQ(syscall(SYS_ioctl, self, 0xff01, 0), -95); // cgroup
	EXPECT_EQ(syscall(SYS_ioctl, self, 0xff07, 0), -95); // time
	EXPECT_EQ(syscall(SYS_ioctl, self, 0xff0b, 0), -25);
	sys_close(self);
	// A reaped process has no namespaces to open.
	int fds[2];
	const pid_t child = parked_child(fds);
	const int fd = pidfd_open(child);
	sys_write(fds[1], "x", 1);
	sys_close(fds[1]);
	sys_wait4(child, nullptr, 0);
	EXPECT_EQ(syscall(SYS_ioctl, fd, NS_UTS, 0), -3);
	sys_close(fd);
}
