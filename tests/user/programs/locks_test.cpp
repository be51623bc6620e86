// File locks as programs see them: POSIX record locks that split and merge,
// F_GETLK, conflicts across processes, waits woken by an unlock or an
// exit, deadlock detection, open-file-description locks, flock, what a
// close releases, and the lock lines of /proc/<pid>/fdinfo.
#include <user/string.h>
#include <user/sys.h>
#include <user/test.h>

namespace {

constexpr int F_GETLK = 5, F_SETLK = 6, F_SETLKW = 7, F_GETLK64 = 12, F_SETLK64 = 13, F_SETLKW64 = 14,
	      F_OFD_GETLK = 36, F_OFD_SETLK = 37, F_OFD_SETLKW = 38;
constexpr short RD = 0, WR = 1, UN = 2;
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;
constexpr long long EOF_END = 0x7fffffffffffffffLL;

struct flock32 {
	short type, whence;
	int start, len, pid;
};
struct __attribute__((packed)) flock64 {
	short type, whence;
	long long start, len;
	int pid;
};

int lk(int fd, int cmd, short type, long long start, long long len, short whence = 0)
{
	flock64 l = {type, whence, start, len, 0};
	return syscall(SYS_fcntl64, fd, cmd, &l);
}
int setlk(int fd, short type, long long start, long long len) { return lk(fd, F_SETLK64, type, start, len); }

int make_file(const char *path)
{
	sys_unlink(path);
	return sys_open(path, O_RDWR | O_CREAT, 0644);
}

// The locks of other owners, seen through a probe descriptor: each record
// as "start-endT" (T = R or W), in order.
void lock_map(int probe, char *out, size_t size)
{
	out[0] = 0;
	long long at = 0;
	size_t used = 0;
	while (at >= 0) {
		flock64 l = {WR, 0, at, 0, 0};
		if (syscall(SYS_fcntl64, probe, F_OFD_GETLK, &l) != 0 || l.type == UN)
			break;
		const long long end = l.len ? l.start + l.len - 1 : EOF_END;
		char piece[48];
		if (l.len)
			snprintf(piece, sizeof(piece), "%s%lld-%lld%c", used ? " " : "", l.start, end, l.type == WR ? 'W' : 'R');
		else
			snprintf(piece, sizeof(piece), "%s%lld-EOF%c", used ? " " : "", l.start, l.type == WR ? 'W' : 'R');
		const size_t n = strlen(piece);
		if (used + n + 1 > size)
			break;
		memcpy(out + used, piece, n + 1);
		used += n;
		at = end == EOF_END ? -1 : end + 1;
	}
}

struct range_op {
	short type;
	long long start, len;
};
struct range_case {
	const char *name;
	range_op ops[4];
	int nops;
	const char *expect;
};

// Forks a child that runs fn and exits with its result (low byte).
template <typename F> pid_t child(F fn)
{
	const pid_t pid = sys_fork();
	if (pid == 0)
		syscall(SYS_exit, fn() & 0xff);
	return pid;
}
int wait_exit(pid_t pid)
{
	int status = 0;
	sys_wait4(pid, &status, 0);
	return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : 1000 + WTERMSIG(status);
}

void nap_ms(int ms)
{
	old_timespec32 ts = {0, ms * 1000000};
	sys_nanosleep(&ts, nullptr);
}

} // namespace

TEST(ranges_split_and_merge)
{
	static const range_case cases[] = {
		{"same type, adjacent", {{RD, 0, 10}, {RD, 10, 10}}, 2, "0-19R"},
		{"other type, adjacent", {{RD, 0, 10}, {WR, 10, 10}}, 2, "0-9R 10-19W"},
		{"write inside a read", {{RD, 0, 20}, {WR, 5, 10}}, 2, "0-4R 5-14W 15-19R"},
		{"unlock the middle", {{WR, 0, 20}, {UN, 5, 10}}, 2, "0-4W 15-19W"},
		{"bridge two locks", {{WR, 0, 10}, {WR, 20, 10}, {WR, 5, 20}}, 3, "0-29W"},
		{"other type over two", {{WR, 0, 10}, {WR, 20, 10}, {RD, 5, 20}}, 3, "0-4W 5-24R 25-29W"},
		{"hole in a lock to the end", {{WR, 0, 0}, {UN, 10, 10}}, 2, "0-9W 20-EOFW"},
		{"unlock covering all", {{RD, 10, 10}, {WR, 30, 5}, {UN, 0, 100}}, 3, ""},
		{"one type absorbs", {{WR, 0, 10}, {RD, 10, 10}, {WR, 20, 10}, {WR, 10, 10}}, 4, "0-29W"},
		{"negative length", {{WR, 10, -5}}, 1, "5-9W"},
		{"unlock where nothing is", {{UN, 0, 5}, {RD, 8, 2}}, 2, "8-9R"},
		{"covers and replaces", {{RD, 5, 2}, {RD, 9, 2}, {WR, 0, 20}}, 3, "0-19W"},
	};
	for (const range_case &c : cases) {
		const int fd = make_file("/lk-ranges");
		const int probe = sys_open("/lk-ranges", O_RDWR);
		ASSERT_TRUE(fd >= 0 && probe >= 0);
		for (int i = 0; i < c.nops; i++)
			EXPECT_EQ(setlk(fd, c.ops[i].type, c.ops[i].start, c.ops[i].len), 0);
		char map[128];
		lock_map(probe, map, sizeof(map));
		if (!EXPECT_STREQ(map, c.expect))
			printf("  case: %s\n", c.name);
		sys_close(probe);
		sys_close(fd);
	}
}

TEST(descriptions_that_are_refused)
{
	const int fd = make_file("/lk-errors");
	ASSERT_TRUE(fd >= 0);
	EXPECT_EQ(sys_write(fd, "0123456789", 10), 10);
	EXPECT_EQ(lk(fd, F_SETLK64, WR, 0, 1, 3), -EINVAL);
	EXPECT_EQ(lk(fd, F_SETLK64, 3, 0, 1), -EINVAL);
	// The position is 10: a start of the largest offset overflows.
	EXPECT_EQ(lk(fd, F_SETLK64, WR, EOF_END, 1, 1), -EOVERFLOW);
	EXPECT_EQ(lk(fd, F_SETLK64, WR, EOF_END - 10, 1, 1), 0);
	EXPECT_EQ(lk(fd, F_SETLK64, WR, EOF_END - 1, 3), -EOVERFLOW);
	EXPECT_EQ(lk(fd, F_SETLK64, WR, 3, -4), -EINVAL);
	EXPECT_EQ(lk(fd, F_SETLK64, WR, -1, 1, 2), 0); // the last byte, from the end
	EXPECT_EQ(lk(fd, F_SETLK64, WR, -11, 1, 2), -EINVAL);
	EXPECT_EQ(lk(fd, F_GETLK64, UN, 0, 0), -EINVAL);
	flock64 l = {WR, 0, 0, 0, 7};
	EXPECT_EQ(syscall(SYS_fcntl64, fd, F_OFD_GETLK, &l), -EINVAL);
	EXPECT_EQ(syscall(SYS_fcntl64, fd, F_OFD_SETLK, &l), -EINVAL);
	// The 24-byte commands exist only through fcntl64.
	EXPECT_EQ(syscall(SYS_fcntl, fd, F_SETLK64, &l), -EINVAL);
	EXPECT_EQ(syscall(SYS_fcntl, fd, F_OFD_GETLK, &l), -EINVAL);
	EXPECT_EQ(syscall(SYS_fcntl64, fd, F_SETLK64, nullptr), -EFAULT);
	EXPECT_EQ(syscall(SYS_fcntl, fd, F_GETLK, 0xc0000000), -EFAULT);
	sys_close(fd);
	// A read lock needs a readable file, a write lock a writable one.
	const int ro = sys_open("/lk-errors", O_RDONLY);
	const int wo = sys_open("/lk-errors", O_WRONLY);
	EXPECT_EQ(setlk(ro, WR, 0, 1), -EBADF);
	EXPECT_EQ(setlk(wo, RD, 0, 1), -EBADF);
	EXPECT_EQ(setlk(ro, RD, 0, 1), 0);
	EXPECT_EQ(setlk(wo, UN, 0, 1), 0);
	EXPECT_EQ(setlk(-1, RD, 0, 1), -EBADF);
	sys_close(ro);
	sys_close(wo);
}

TEST(conflicts_across_processes_and_getlk)
{
	const int fd = make_file("/lk-cross");
	ASSERT_TRUE(fd >= 0);
	ASSERT_EQ(setlk(fd, WR, 0, 10), 0);
	ASSERT_EQ(setlk(fd, RD, 0x80000000LL, 16), 0);
	const pid_t me = sys_getpid();
	const pid_t pid = child([&] {
		int bad = 0;
		bad |= setlk(fd, RD, 5, 1) != -EAGAIN;
		bad |= setlk(fd, WR, 10, 5) != 0;  // free bytes
		bad |= setlk(fd, RD, 0x80000000LL, 1) != 0; // two readers
		flock32 s = {RD, 0, 3, 1, 0};
		bad |= syscall(SYS_fcntl, fd, F_GETLK, &s) != 0;
		bad |= s.type != WR || s.start != 0 || s.len != 10 || s.pid != me || s.whence != 0;
		// Nothing in the way: only the type changes.
		flock32 free = {WR, 0, 20, 5, 1234};
		bad |= syscall(SYS_fcntl, fd, F_GETLK, &free) != 0 || free.type != UN || free.start != 20 || free.pid != 1234;
		// A lock beyond 2 GiB does not fit the 16-byte description.
		flock32 far = {WR, 0, 0x7ffffff0, 0x20, 0};
		bad |= syscall(SYS_fcntl, fd, F_GETLK, &far) != -EOVERFLOW;
		flock64 wide = {WR, 0, 0x80000000LL, 1, 0};
		bad |= syscall(SYS_fcntl64, fd, F_GETLK64, &wide) != 0;
		bad |= wide.type != RD || wide.start != 0x80000000LL || wide.len != 16 || wide.pid != me;
		return bad;
	});
	EXPECT_EQ(wait_exit(pid), 0);
	sys_close(fd);
}

TEST(a_waiting_lock_is_woken_by_unlock_and_by_exit)
{
	const int fd = make_file("/lk-wait");
	ASSERT_TRUE(fd >= 0);
	int ready[2], marks[2];
	ASSERT_EQ(sys_pipe(ready), 0);
	ASSERT_EQ(sys_pipe(marks), 0);
	for (int by_exit = 0; by_exit < 2; by_exit++) {
		const pid_t pid = child([&] {
			if (setlk(fd, WR, 0, 10))
				return 1;
			sys_write(ready[1], "r", 1);
			nap_ms(50);
			// The mark is written before the lock goes.
			sys_write(marks[1], "m", 1);
			if (by_exit)
				return 0;
			setlk(fd, UN, 0, 10);
			nap_ms(50);
			return 0;
		});
		char c;
		ASSERT_EQ(sys_read(ready[0], &c, 1), 1);
		EXPECT_EQ(setlk(fd, WR, 5, 1), -EAGAIN);
		EXPECT_EQ(lk(fd, F_SETLKW64, WR, 5, 1), 0);
		EXPECT_EQ(syscall(SYS_fcntl, marks[0], 4 /* F_SETFL */, O_NONBLOCK), 0);
		EXPECT_EQ(sys_read(marks[0], &c, 1), 1);
		EXPECT_EQ(setlk(fd, UN, 0, 0), 0);
		EXPECT_EQ(wait_exit(pid), 0);
	}
	sys_close(fd);
}

TEST(a_cycle_of_waits_is_a_deadlock)
{
	const int fd = make_file("/lk-deadlock");
	ASSERT_TRUE(fd >= 0);
	int ready[2];
	ASSERT_EQ(sys_pipe(ready), 0);
	ASSERT_EQ(setlk(fd, WR, 0, 1), 0);
	const pid_t pid = child([&] {
		if (setlk(fd, WR, 1, 1))
			return 1;
		sys_write(ready[1], "r", 1);
		const int r = lk(fd, F_SETLKW64, WR, 0, 1);
		return r == -EDEADLK ? 35 : r;
	});
	char c;
	ASSERT_EQ(sys_read(ready[0], &c, 1), 1);
	// Whichever of the two asks second closes the cycle and is refused.
	const int mine = lk(fd, F_SETLKW64, WR, 1, 1);
	if (mine == -EDEADLK) {
		EXPECT_EQ(setlk(fd, UN, 0, 1), 0);
		EXPECT_EQ(wait_exit(pid), 0);
	} else {
		EXPECT_EQ(mine, 0);
		EXPECT_EQ(wait_exit(pid), 35);
	}
	EXPECT_EQ(setlk(fd, UN, 0, 0), 0);
	sys_close(fd);
}

TEST(ofd_locks_belong_to_the_open_file)
{
	const int a = make_file("/lk-ofd");
	const int b = sys_open("/lk-ofd", O_RDWR);
	ASSERT_TRUE(a >= 0 && b >= 0);
	EXPECT_EQ(lk(a, F_OFD_SETLK, WR, 0, 10), 0);
	// Same process, other open file: a conflict.
	EXPECT_EQ(lk(b, F_OFD_SETLK, RD, 5, 1), -EAGAIN);
	flock64 l = {RD, 0, 0, 0, 0};
	EXPECT_EQ(syscall(SYS_fcntl64, b, F_OFD_GETLK, &l), 0);
	EXPECT_EQ(l.type, WR);
	EXPECT_EQ(l.pid, -1);
	EXPECT_EQ(l.len, 10);
	// Type unlock asks for the caller's own overlapping lock.
	flock64 own = {UN, 0, 3, 1, 0};
	EXPECT_EQ(syscall(SYS_fcntl64, a, F_OFD_GETLK, &own), 0);
	EXPECT_EQ(own.type, WR);
	EXPECT_EQ(own.start, 0);
	flock64 none = {UN, 0, 3, 1, 0};
	EXPECT_EQ(syscall(SYS_fcntl64, b, F_OFD_GETLK, &none), 0);
	EXPECT_EQ(none.type, UN);
	// A dup closed keeps the lock; the last close of the file drops it.
	const int d = syscall(SYS_dup, a);
	EXPECT_EQ(sys_close(d), 0);
	EXPECT_EQ(lk(b, F_OFD_SETLK, RD, 5, 1), -EAGAIN);
	// Blocking behind it, woken by the release of the open file.
	const pid_t pid = child([&] {
		sys_close(a); // the child's copy would keep the open file
		return lk(b, F_OFD_SETLKW, WR, 0, 1);
	});
	nap_ms(30);
	EXPECT_EQ(sys_close(a), 0);
	EXPECT_EQ(wait_exit(pid), 0);
	sys_close(b);
}

TEST(closing_any_descriptor_drops_the_posix_locks)
{
	const int a = make_file("/lk-close");
	const int b = sys_open("/lk-close", O_RDONLY);
	ASSERT_TRUE(a >= 0 && b >= 0);
	EXPECT_EQ(setlk(a, WR, 0, 10), 0);
	const int probe = sys_open("/lk-close", O_RDWR);
	char map[64];
	lock_map(probe, map, sizeof(map));
	EXPECT_STREQ(map, "0-9W");
	// Closing another descriptor of the same file through this table.
	EXPECT_EQ(sys_close(b), 0);
	lock_map(probe, map, sizeof(map));
	EXPECT_STREQ(map, "");
	// A child's close does not touch the parent's locks.
	EXPECT_EQ(setlk(a, WR, 0, 10), 0);
	const pid_t pid = child([&] { return sys_close(a); });
	EXPECT_EQ(wait_exit(pid), 0);
	lock_map(probe, map, sizeof(map));
	EXPECT_STREQ(map, "0-9W");
	sys_close(probe);
	sys_close(a);
}

TEST(flock_rules)
{
	const int a = make_file("/lk-flock");
	const int b = sys_open("/lk-flock", O_RDWR);
	const int c = sys_open("/lk-flock", O_RDONLY);
	ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
	EXPECT_EQ(syscall(SYS_flock, a, 3), -EINVAL);
	EXPECT_EQ(syscall(SYS_flock, a, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_flock, a, 0x20 | LOCK_EX), 0); // ignored
	EXPECT_EQ(syscall(SYS_flock, -1, LOCK_SH), -EBADF);
	EXPECT_EQ(syscall(SYS_flock, 12345, LOCK_SH), -EBADF);
	EXPECT_EQ(syscall(SYS_flock, a, LOCK_SH), 0);
	EXPECT_EQ(syscall(SYS_flock, b, LOCK_SH | LOCK_NB), 0);
	EXPECT_EQ(syscall(SYS_flock, c, LOCK_EX | LOCK_NB), -EAGAIN);
	// flock and record locks do not see each other.
	EXPECT_EQ(setlk(c, RD, 0, 0), 0);
	const pid_t rec = child([&] { return setlk(b, WR, 0, 0) == -EAGAIN ? 0 : 1; });
	EXPECT_EQ(wait_exit(rec), 0);
	EXPECT_EQ(setlk(c, UN, 0, 0), 0);
	// An upgrade gives up the shared lock before it conflicts.
	EXPECT_EQ(syscall(SYS_flock, a, LOCK_EX | LOCK_NB), -EAGAIN);
	EXPECT_EQ(syscall(SYS_flock, c, LOCK_EX | LOCK_NB), -EAGAIN);
	EXPECT_EQ(syscall(SYS_flock, b, LOCK_UN), 0);
	EXPECT_EQ(syscall(SYS_flock, c, LOCK_EX | LOCK_NB), 0);
	EXPECT_EQ(syscall(SYS_flock, c, LOCK_UN), 0);
	EXPECT_EQ(syscall(SYS_flock, a, LOCK_EX), 0);
	// A blocked waiter is woken by the last close of the holding file.
	const pid_t pid = child([&] {
		sys_close(a);
		const int e = sys_open("/lk-flock", O_RDONLY);
		return syscall(SYS_flock, e, LOCK_SH);
	});
	nap_ms(30);
	const int d = syscall(SYS_dup, a);
	EXPECT_EQ(sys_close(a), 0); // the dup still holds it
	EXPECT_EQ(syscall(SYS_flock, b, LOCK_SH | LOCK_NB), -EAGAIN);
	EXPECT_EQ(sys_close(d), 0);
	EXPECT_EQ(wait_exit(pid), 0);
	EXPECT_EQ(syscall(SYS_flock, b, LOCK_UN), 0);
	EXPECT_EQ(syscall(SYS_flock, b, LOCK_UN), 0);
	sys_close(b);
	sys_close(c);
}

TEST(fdinfo_shows_the_locks_of_a_descriptor)
{
	sys_mkdir("/proc", 0555);
	ASSERT_EQ(sys_mount("proc", "/proc", "proc", 0, nullptr), 0);
	const int fd = make_file("/lk-fdinfo");
	ASSERT_TRUE(fd >= 0);
	EXPECT_EQ(syscall(SYS_flock, fd, LOCK_SH), 0);
	EXPECT_EQ(setlk(fd, WR, 0, 10), 0);
	EXPECT_EQ(lk(fd, F_OFD_SETLK, RD, 100, 0), 0);
	struct stat64 st;
	ASSERT_EQ(sys_fstat64(fd, &st), 0);
	char path[64], buf[512] = {};
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	const int info = sys_open(path, O_RDONLY);
	ASSERT_TRUE(info >= 0);
	EXPECT_GT(sys_read(info, buf, sizeof(buf) - 1), 0);
	sys_close(info);
	char line[128];
	const unsigned int dev = static_cast<unsigned int>(st.st_dev);
	snprintf(line, sizeof(line), "lock:\t1: FLOCK  ADVISORY  READ %d %02x:%02x:%llu 0 EOF\n", sys_getpid(),
		 (dev >> 8) & 0xfff, dev & 0xff, st.st_ino);
	EXPECT_TRUE(strstr(buf, line) != nullptr);
	snprintf(line, sizeof(line), "lock:\t2: POSIX  ADVISORY  WRITE %d %02x:%02x:%llu 0 9\n", sys_getpid(),
		 (dev >> 8) & 0xfff, dev & 0xff, st.st_ino);
	EXPECT_TRUE(strstr(buf, line) != nullptr);
	snprintf(line, sizeof(line), "lock:\t3: OFDLCK ADVISORY  READ -1 %02x:%02x:%llu 100 EOF\n",
		 (dev >> 8) & 0xfff, dev & 0xff, st.st_ino);
	EXPECT_TRUE(strstr(buf, line) != nullptr);
	if (!strstr(buf, "lock:\t3"))
		printf("%s", buf);
	sys_close(fd);
}
