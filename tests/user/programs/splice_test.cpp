// splice, tee and vmsplice as programs see them: pipe to file and back
// byte for byte, offsets given and taken from the file, pipe to pipe moves,
// tee leaving the input in place, vmsplice both ways, and the refusals.
#include <user/string.h>
#include <user/sys.h>
#include <user/test.h>

namespace {

constexpr unsigned int F_MOVE = 1, F_NONBLOCK = 2, F_MORE = 4, F_GIFT = 8;

long splice(int in, long long *off_in, int out, long long *off_out, size_t len, unsigned int flags)
{
	return syscall(SYS_splice, in, off_in, out, off_out, len, flags);
}
long tee(int in, int out, size_t len, unsigned int flags) { return syscall(SYS_tee, in, out, len, flags); }
long vmsplice(int fd, const iovec *iov, unsigned long n, unsigned int flags)
{
	return syscall(SYS_vmsplice, fd, iov, n, flags);
}
long long file_pos(int fd) { return syscall(SYS_lseek, fd, 0, SEEK_CUR); }

void fill(char *buf, size_t n, unsigned int seed)
{
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245 + 12345;
		buf[i] = static_cast<char>(seed >> 16);
	}
}

// Reads exactly n bytes (or until end of data).
size_t read_all(int fd, char *buf, size_t n)
{
	size_t got = 0;
	while (got < n) {
		const ssize_t r = sys_read(fd, buf + got, n - got);
		if (r <= 0)
			break;
		got += static_cast<size_t>(r);
	}
	return got;
}

} // namespace

TEST(refusals)
{
	int p[2], q[2];
	ASSERT_EQ(sys_pipe(p), 0);
	ASSERT_EQ(sys_pipe(q), 0);
	const int f = sys_open("/sp-refuse", O_RDWR | O_CREAT | O_TRUNC, 0644);
	const int app = sys_open("/sp-refuse", O_WRONLY | O_APPEND);
	ASSERT_TRUE(f >= 0 && app >= 0);
	long long off = 0;
	struct {
		const char *name;
		long got, want;
	} cases[] = {
		{"length 0, bad descriptors", splice(-1, nullptr, -1, nullptr, 0, 0), 0},
		{"unknown flag", splice(p[0], nullptr, q[1], nullptr, 1, 0x10), -EINVAL},
		{"bad input", splice(-1, nullptr, q[1], nullptr, 1, 0), -EBADF},
		{"bad output", splice(p[0], nullptr, 999, nullptr, 1, 0), -EBADF},
		{"same pipe", splice(p[0], nullptr, p[1], nullptr, 1, 0), -EINVAL},
		{"offset for a pipe input", splice(p[0], &off, f, nullptr, 1, 0), -ESPIPE},
		{"offset for a pipe output", splice(f, nullptr, q[1], &off, 1, 0), -ESPIPE},
		{"no pipe at all", splice(f, nullptr, f, nullptr, 1, 0), -EINVAL},
		{"output appends", splice(p[0], nullptr, app, nullptr, 1, 0), -EINVAL},
		{"write end as input", splice(p[1], nullptr, f, nullptr, 1, 0), -EBADF},
		{"unreadable offset", splice(f, reinterpret_cast<long long *>(16), q[1], nullptr, 1, 0), -EFAULT},
		{"tee flags before length", tee(p[0], q[1], 0, 0x10), -EINVAL},
		{"tee length 0", tee(-1, -1, 0, 0), 0},
		{"tee same pipe", tee(p[0], p[1], 1, 0), -EINVAL},
		{"tee from a file", tee(f, q[1], 1, 0), -EINVAL},
		{"tee bad descriptor", tee(p[0], -1, 1, 0), -EBADF},
		{"vmsplice unknown flag", vmsplice(p[1], nullptr, 0, 0x10), -EINVAL},
		{"vmsplice bad descriptor", vmsplice(-1, nullptr, 0, 0), -EBADF},
		{"vmsplice empty", vmsplice(p[1], nullptr, 0, 0), 0},
		{"vmsplice bad vector", vmsplice(p[1], reinterpret_cast<const iovec *>(0xc0000000), 1, 0), -EFAULT},
	};
	for (const auto &c : cases)
		if (!EXPECT_EQ(c.got, c.want))
			printf("  case: %s\n", c.name);
	// An offset pointer that cannot be read, for a file side.
	EXPECT_EQ(sys_write(p[1], "x", 1), 1);
	EXPECT_EQ(splice(p[0], nullptr, f, reinterpret_cast<long long *>(16), 1, 0), -EFAULT);
	// Nothing in the pipe and non-blocking: -11; the write end closed: end of data.
	char c;
	EXPECT_EQ(sys_read(p[0], &c, 1), 1);
	EXPECT_EQ(splice(p[0], nullptr, f, nullptr, 10, F_NONBLOCK), -EAGAIN);
	EXPECT_EQ(splice(p[0], nullptr, q[1], nullptr, 10, F_NONBLOCK), -EAGAIN);
	sys_close(p[1]);
	EXPECT_EQ(splice(p[0], nullptr, f, nullptr, 10, 0), 0);
	EXPECT_EQ(splice(p[0], nullptr, q[1], nullptr, 10, 0), 0);
	// A file at its end gives nothing.
	EXPECT_EQ(splice(f, nullptr, q[1], nullptr, 10, 0), 0);
	sys_close(p[0]);
	sys_close(q[0]);
	sys_close(q[1]);
	sys_close(f);
	sys_close(app);
}

TEST(pipe_to_file_and_back_byte_for_byte)
{
	static char data[40000], back[40000];
	fill(data, sizeof(data), 7);
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	const int f = sys_open("/sp-file", O_RDWR | O_CREAT | O_TRUNC, 0644);
	ASSERT_TRUE(f >= 0);
	ASSERT_EQ(sys_write(p[1], data, sizeof(data)), static_cast<ssize_t>(sizeof(data)));
	// With an offset: the file position stays, the offset moves.
	long long off = 100;
	EXPECT_EQ(splice(p[0], nullptr, f, &off, 30000, F_MOVE | F_MORE), 30000);
	EXPECT_EQ(off, 30100);
	EXPECT_EQ(file_pos(f), 0);
	// Without: the file position is used and moves.
	EXPECT_EQ(syscall(SYS_lseek, f, 30100, SEEK_SET), 30100);
	EXPECT_EQ(splice(p[0], nullptr, f, nullptr, 20000, 0), 10000);
	EXPECT_EQ(file_pos(f), 40100);
	struct stat64 st;
	ASSERT_EQ(sys_fstat64(f, &st), 0);
	EXPECT_EQ(st.st_size, 40100);
	EXPECT_EQ(syscall(SYS_ia32_pread64, f, back, sizeof(back), 100, 0), static_cast<long>(sizeof(back)));
	EXPECT_EQ(memcmp(back, data, sizeof(data)), 0);
	// And back into a pipe, from an offset and from the position.
	memset(back, 0, sizeof(back));
	off = 100;
	EXPECT_EQ(splice(f, &off, p[1], nullptr, 25000, 0), 25000);
	EXPECT_EQ(off, 25100);
	EXPECT_EQ(read_all(p[0], back, 25000), 25000u);
	EXPECT_EQ(syscall(SYS_lseek, f, 25100, SEEK_SET), 25100);
	EXPECT_EQ(splice(f, nullptr, p[1], nullptr, 60000, 0), 15000);
	EXPECT_EQ(file_pos(f), 40100);
	EXPECT_EQ(read_all(p[0], back + 25000, 15000), 15000u);
	EXPECT_EQ(memcmp(back, data, sizeof(data)), 0);
	// A read is cut to the room left in the pipe: 16 pages.
	static char big[70000];
	EXPECT_EQ(sys_write(f, big, sizeof(big)), static_cast<ssize_t>(sizeof(big)));
	off = 0;
	EXPECT_EQ(splice(f, &off, p[1], nullptr, sizeof(big) + 40100, F_NONBLOCK), 65536);
	EXPECT_EQ(splice(f, &off, p[1], nullptr, 10, F_NONBLOCK), -EAGAIN);
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(f);
}

TEST(pipe_to_pipe_moves_and_splits_buffers)
{
	int a[2], b[2];
	ASSERT_EQ(sys_pipe(a), 0);
	ASSERT_EQ(sys_pipe(b), 0);
	EXPECT_EQ(sys_write(a[1], "abcdef", 6), 6);
	EXPECT_EQ(sys_write(b[1], "<", 1), 1);
	EXPECT_EQ(splice(a[0], nullptr, b[1], nullptr, 2, 0), 2);
	EXPECT_EQ(splice(a[0], nullptr, b[1], nullptr, 100, 0), 4);
	// The moved buffer does not absorb later writes to its old pipe.
	EXPECT_EQ(sys_write(a[1], "zz", 2), 2);
	EXPECT_EQ(sys_write(b[1], ">", 1), 1);
	char buf[16] = {};
	EXPECT_EQ(sys_read(b[0], buf, sizeof(buf)), 8);
	EXPECT_STREQ(buf, "<abcdef>");
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(sys_read(a[0], buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "zz");
	// No reader on the output: SIGPIPE.
	sys_close(b[0]);
	const pid_t pid = sys_fork();
	if (pid == 0) {
		sys_write(a[1], "q", 1);
		splice(a[0], nullptr, b[1], nullptr, 1, 0);
		syscall(SYS_exit, 0);
	}
	int status = 0;
	sys_wait4(pid, &status, 0);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
	const int fds[] = {a[0], a[1], b[1]};
	for (int fd : fds)
		sys_close(fd);
}

TEST(tee_copies_without_consuming)
{
	int a[2], b[2], c[2];
	ASSERT_EQ(sys_pipe(a), 0);
	ASSERT_EQ(sys_pipe(b), 0);
	ASSERT_EQ(sys_pipe(c), 0);
	EXPECT_EQ(sys_write(a[1], "hello ", 6), 6);
	// A second buffer: written after a vmsplice one so that it cannot merge.
	const iovec v = {const_cast<char *>("world"), 5};
	EXPECT_EQ(vmsplice(a[1], &v, 1, F_GIFT), 5);
	EXPECT_EQ(tee(a[0], b[1], 3, 0), 3);
	EXPECT_EQ(tee(a[0], c[1], 100, 0), 11);
	char buf[32] = {};
	EXPECT_EQ(sys_read(b[0], buf, sizeof(buf)), 3);
	EXPECT_STREQ(buf, "hel");
	// Appending to the teed copy does not change what the input holds.
	EXPECT_EQ(sys_write(c[1], "!", 1), 1);
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(read_all(c[0], buf, 12), 12u);
	EXPECT_STREQ(buf, "hello world!");
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(read_all(a[0], buf, 11), 11u);
	EXPECT_STREQ(buf, "hello world");
	// An empty input without writers: end of data; with one and non-blocking: -11.
	EXPECT_EQ(tee(a[0], b[1], 10, F_NONBLOCK), -EAGAIN);
	sys_close(a[1]);
	EXPECT_EQ(tee(a[0], b[1], 10, 0), 0);
	const int fds[] = {a[0], b[0], b[1], c[0], c[1]};
	for (int fd : fds)
		sys_close(fd);
}

TEST(vmsplice_both_ways)
{
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	static char part1[5000], part2[3000], out[8000];
	fill(part1, sizeof(part1), 1);
	fill(part2, sizeof(part2), 2);
	const iovec in[2] = {{part1, sizeof(part1)}, {part2, sizeof(part2)}};
	EXPECT_EQ(vmsplice(p[1], in, 2, 0), 8000);
	// The pages were taken at the call: changing the source now changes nothing.
	part1[0] ^= 0x55;
	char head[10];
	const iovec o1[2] = {{head, sizeof(head)}, {out, sizeof(out) - sizeof(head)}};
	EXPECT_EQ(vmsplice(p[0], o1, 2, 0), 8000);
	part1[0] ^= 0x55;
	EXPECT_EQ(memcmp(head, part1, sizeof(head)), 0);
	EXPECT_EQ(memcmp(out, part1 + 10, sizeof(part1) - 10), 0);
	EXPECT_EQ(memcmp(out + sizeof(part1) - 10, part2, sizeof(part2)), 0);
	// Out of an empty pipe without waiting: -11; into a bad buffer: -14.
	EXPECT_EQ(vmsplice(p[0], o1, 2, F_NONBLOCK), -EAGAIN);
	EXPECT_EQ(sys_write(p[1], "abc", 3), 3);
	const iovec bad = {reinterpret_cast<void *>(0x10), 3};
	EXPECT_EQ(vmsplice(p[0], &bad, 1, 0), -EFAULT);
	EXPECT_EQ(sys_read(p[0], head, sizeof(head)), 3);
	// A full pipe and non-blocking: -11.
	static char big[65536];
	EXPECT_EQ(sys_write(p[1], big, sizeof(big)), static_cast<ssize_t>(sizeof(big)));
	EXPECT_EQ(vmsplice(p[1], in, 1, F_NONBLOCK), -EAGAIN);
	sys_close(p[0]);
	sys_close(p[1]);
}

TEST(range_sharing_ioctls_where_nothing_shares)
{
	constexpr unsigned int FICLONE = 0x40049409, FICLONERANGE = 0x4020940d, FIDEDUPERANGE = 0xc0189436;
	const int src = sys_open("/share-src", O_RDWR | O_CREAT | O_TRUNC, 0644);
	const int dst = sys_open("/share-dst", O_RDWR | O_CREAT | O_TRUNC, 0644);
	const int ro = sys_open("/share-dst", O_RDONLY);
	ASSERT_TRUE(src >= 0 && dst >= 0 && ro >= 0);
	EXPECT_EQ(sys_write(src, "0123456789", 10), 10);
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	// This file system keeps no shared storage.
	EXPECT_EQ(syscall(SYS_ioctl, dst, FICLONE, src), -95);
	struct {
		long long src_fd;
		unsigned long long src_offset, src_length, dest_offset;
	} range = {src, 0, 10, 0};
	EXPECT_EQ(syscall(SYS_ioctl, dst, FICLONERANGE, &range), -95);
	// The checks that come first.
	EXPECT_EQ(syscall(SYS_ioctl, dst, FICLONE, 999), -9);
	EXPECT_EQ(syscall(SYS_ioctl, p[1], FICLONE, src), -18);
	EXPECT_EQ(syscall(SYS_ioctl, ro, FICLONE, src), -9);
	EXPECT_EQ(syscall(SYS_ioctl, dst, FICLONERANGE, nullptr), -14);
	struct {
		unsigned long long src_offset, src_length;
		unsigned short count, reserved1;
		unsigned int reserved2;
		struct {
			long long fd;
			unsigned long long offset, bytes;
			int status;
			unsigned int reserved;
		} info[1];
	} dedupe = {0, 10, 1, 0, 0, {{dst, 0, 7, 7, 0}}};
	EXPECT_EQ(syscall(SYS_ioctl, src, FIDEDUPERANGE, &dedupe), -95);
	dedupe.reserved1 = 1;
	EXPECT_EQ(syscall(SYS_ioctl, src, FIDEDUPERANGE, &dedupe), -22);
	dedupe.reserved1 = 0;
	// A request larger than a page.
	dedupe.count = 200;
	EXPECT_EQ(syscall(SYS_ioctl, src, FIDEDUPERANGE, &dedupe), -12);
	EXPECT_EQ(syscall(SYS_ioctl, src, FIDEDUPERANGE, nullptr), -14);
	const int dir = sys_open("/", O_RDONLY | O_DIRECTORY);
	dedupe.count = 1;
	EXPECT_EQ(syscall(SYS_ioctl, dir, FIDEDUPERANGE, &dedupe), -21);
	EXPECT_EQ(syscall(SYS_ioctl, p[0], FIDEDUPERANGE, &dedupe), -22);
	// Nothing was touched.
	EXPECT_EQ(dedupe.info[0].status, 7);
	sys_close(dir);
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(ro);
	sys_close(dst);
	sys_close(src);
}
