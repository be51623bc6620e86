// Files in memory as programs see them: reads, writes and mappings of
// files on the tmpfs root and on a ramfs, private copies, bus errors past
// the end of file and after truncation, a size-limited tmpfs, shared
// anonymous memory across fork, and memory files with seals.
#include <user/string.h>
#include <user/sys.h>
#include <user/test.h>

namespace {
constexpr int F_ADD_SEALS = 1033, F_GET_SEALS = 1034, F_SEAL_WRITE = 8;
constexpr unsigned long PAGE = 4096;

char *map(void *addr, size_t len, int prot, int flags, int fd)
{
	return static_cast<char *>(sys_mmap(addr, len, prot, flags, fd, 0));
}

bool failed(const void *p) { return reinterpret_cast<unsigned long>(p) > static_cast<unsigned long>(-4096L); }

// The signal that ended a child which touched addr (0 when it exited).
int child_touch(volatile char *addr)
{
	const pid_t pid = sys_fork();
	if (pid == 0) {
		*addr = 1;
		syscall(SYS_exit, 0);
	}
	int status = 0;
	sys_wait4(pid, &status, 0, nullptr);
	return status & 0x7f;
}

int make_file(const char *path, char fillc, size_t len)
{
	const int fd = sys_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	static char buf[2 * PAGE];
	memset(buf, fillc, sizeof(buf));
	while (fd >= 0 && len) {
		const size_t n = len < sizeof(buf) ? len : sizeof(buf);
		sys_write(fd, buf, n);
		len -= n;
	}
	return fd;
}

void shared_and_private(const char *path)
{
	const int fd = make_file(path, 'f', PAGE + 10);
	ASSERT_TRUE(fd >= 0);
	char *s = map(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	char *p = map(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
	ASSERT_FALSE(failed(s) || failed(p));
	EXPECT_EQ(s[PAGE + 9], 'f');
	EXPECT_EQ(s[PAGE + 10], 0);
	s[5] = 'S';
	p[6] = 'P';
	char c = 0;
	EXPECT_EQ(syscall(SYS_ia32_pread64, fd, &c, 1, 5, 0), 1);
	EXPECT_EQ(c, 'S');
	EXPECT_EQ(syscall(SYS_ia32_pread64, fd, &c, 1, 6, 0), 1);
	EXPECT_EQ(c, 'f');
	// A write through the file shows in the shared mapping.
	EXPECT_EQ(syscall(SYS_ia32_pwrite64, fd, "W", 1, 7, 0), 1);
	EXPECT_EQ(s[7], 'W');
	EXPECT_EQ(p[5], 'S');
	sys_munmap(s, 2 * PAGE);
	sys_munmap(p, 2 * PAGE);
	sys_close(fd);
	sys_unlink(path);
}
} // namespace

TEST(files_on_the_tmpfs_root) { shared_and_private("/pc-root-file"); }

TEST(files_on_a_ramfs)
{
	ASSERT_EQ(sys_mkdir("/pc-ramfs", 0755), 0);
	ASSERT_EQ(sys_mount("none", "/pc-ramfs", "ramfs", 0, nullptr), 0);
	shared_and_private("/pc-ramfs/file");
}

TEST(bus_errors_past_the_end_and_after_truncation)
{
	const int fd = make_file("/pc-bus", 'b', PAGE);
	ASSERT_TRUE(fd >= 0);
	char *s = map(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	ASSERT_FALSE(failed(s));
	EXPECT_EQ(child_touch(s), 0);
	EXPECT_EQ(child_touch(s + PAGE), SIGBUS);
	EXPECT_EQ(s[0], 1);
	// Shrunk under the mapping: the page goes from it.
	EXPECT_EQ(syscall(SYS_ftruncate, fd, 0), 0);
	EXPECT_EQ(child_touch(s), SIGBUS);
	// Grown again: zeros.
	EXPECT_EQ(syscall(SYS_ftruncate, fd, 2 * PAGE), 0);
	EXPECT_EQ(s[PAGE + 100], 0);
	sys_munmap(s, 3 * PAGE);
	sys_close(fd);
	sys_unlink("/pc-bus");
}

TEST(a_size_limited_tmpfs)
{
	ASSERT_EQ(sys_mkdir("/pc-small", 0755), 0);
	ASSERT_EQ(sys_mount("none", "/pc-small", "tmpfs", 0, "size=8k"), 0);
	const int fd = sys_open("/pc-small/f", O_RDWR | O_CREAT, 0600);
	ASSERT_TRUE(fd >= 0);
	static char buf[3 * PAGE];
	EXPECT_EQ(sys_write(fd, buf, sizeof(buf)), static_cast<ssize_t>(2 * PAGE));
	EXPECT_EQ(sys_write(fd, buf, 1), -ENOSPC);
	EXPECT_EQ(sys_mount("none", "/pc-small", "tmpfs", 0, "huge=always"), -EINVAL);
	sys_close(fd);
}

TEST(shared_anonymous_memory_across_fork)
{
	volatile int *shared = reinterpret_cast<volatile int *>(
		map(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1));
	volatile int *priv = reinterpret_cast<volatile int *>(
		map(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1));
	ASSERT_FALSE(failed(const_cast<int *>(shared)) || failed(const_cast<int *>(priv)));
	*shared = 1;
	*priv = 1;
	const pid_t pid = sys_fork();
	if (pid == 0) {
		*shared = 42;
		*priv = 42;
		syscall(SYS_exit, 0);
	}
	int status = -1;
	sys_wait4(pid, &status, 0, nullptr);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(*shared, 42);
	EXPECT_EQ(*priv, 1);
}

TEST(memory_files_and_seals)
{
	const int fd = syscall(SYS_memfd_create, "pc", 2);
	ASSERT_TRUE(fd >= 0);
	ASSERT_EQ(syscall(SYS_ftruncate, fd, PAGE), 0);
	char *w = map(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	ASSERT_FALSE(failed(w));
	w[0] = 'm';
	EXPECT_EQ(syscall(SYS_fcntl64, fd, F_ADD_SEALS, F_SEAL_WRITE), -EBUSY);
	sys_munmap(w, PAGE);
	EXPECT_EQ(syscall(SYS_fcntl64, fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
	EXPECT_EQ(syscall(SYS_fcntl64, fd, F_GET_SEALS), F_SEAL_WRITE);
	EXPECT_TRUE(failed(map(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd)));
	char *r = map(nullptr, PAGE, PROT_READ, MAP_SHARED, fd);
	ASSERT_FALSE(failed(r));
	EXPECT_EQ(r[0], 'm');
	EXPECT_EQ(syscall(SYS_mprotect, r, PAGE, PROT_READ | PROT_WRITE), -EACCES);
	EXPECT_EQ(sys_write(fd, "x", 1), -EPERM);
	sys_close(fd);
}
