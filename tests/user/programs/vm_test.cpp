// Address spaces from a real process: anonymous memory, sharing across
// fork, protection faults, stack growth up to its limit, mremap, madvise,
// mincore and the locked-memory limit.
#include <user/start.h>
#include <user/string.h>
#include <user/test.h>

namespace {

constexpr int MREMAP_MAYMOVE = 1;
constexpr int MADV_DONTNEED = 4;
constexpr int RLIMIT_STACK = 3, RLIMIT_MEMLOCK = 8;
constexpr unsigned long PAGE = 4096;

bool mapped(void *p) { return reinterpret_cast<unsigned long>(p) < MAP_FAILED_MIN; }

char *anon(unsigned long len, int flags = MAP_PRIVATE)
{
	return static_cast<char *>(sys_mmap(nullptr, len, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0));
}

// Runs fn in a child and returns its wait status.
template <typename F>
int in_child(F fn)
{
	pid_t pid = sys_fork();
	if (pid == 0) {
		fn();
		sys_exit_group(0);
	}
	int status = -1;
	sys_wait4(pid, &status, 0);
	return status;
}

// Recursion that touches a page of stack per level.
int __attribute__((noinline)) dig(int depth)
{
	volatile char frame[PAGE];
	frame[0] = static_cast<char>(depth);
	frame[PAGE - 1] = static_cast<char>(depth);
	return depth ? dig(depth - 1) + frame[0] : frame[PAGE - 1];
}

} // namespace

TEST(anonymous_memory_reads_zero)
{
	char *p = anon(4 * PAGE);
	ASSERT_TRUE(mapped(p));
	bool zero = true;
	for (unsigned long i = 0; i < 4 * PAGE; i += 97)
		zero &= p[i] == 0;
	EXPECT_TRUE(zero);
	EXPECT_EQ(sys_munmap(p, 4 * PAGE), 0);
}

TEST(shared_memory_is_shared_across_fork_private_is_not)
{
	char *shared = anon(PAGE, MAP_SHARED);
	char *priv = anon(PAGE);
	ASSERT_TRUE(mapped(shared) && mapped(priv));
	shared[0] = 1;
	priv[0] = 1;
	const int status = in_child([&] {
		shared[0] = 2;
		priv[0] = 2;
	});
	EXPECT_EQ(status, 0);
	EXPECT_EQ(shared[0], 2);
	EXPECT_EQ(priv[0], 1);
}

TEST(a_write_to_read_only_memory_kills_with_sigsegv)
{
	char *p = anon(PAGE);
	ASSERT_TRUE(mapped(p));
	p[0] = 1;
	EXPECT_EQ(syscall(SYS_mprotect, p, PAGE, PROT_READ), 0);
	const int status = in_child([&] { p[0] = 2; });
	EXPECT_EQ(status, 0x0b);
	EXPECT_EQ(p[0], 1);
}

TEST(the_stack_grows_to_its_limit_then_sigsegv)
{
	// 64 pages of stack go; 2048 do not fit in a 1 MiB limit.
	const int ok = in_child([] {
		unsigned long lim[2] = {1 << 20, 1 << 20};
		syscall(SYS_setrlimit, RLIMIT_STACK, lim);
		dig(64);
	});
	EXPECT_EQ(ok, 0);
	const int killed = in_child([] {
		unsigned long lim[2] = {1 << 20, 1 << 20};
		syscall(SYS_setrlimit, RLIMIT_STACK, lim);
		dig(2048);
	});
	EXPECT_EQ(killed, 0x0b);
}

TEST(mremap_grows_in_place_or_moves_keeping_contents)
{
	char *p = anon(2 * PAGE);
	ASSERT_TRUE(mapped(p));
	// Keep the page after p free, so it can grow in place.
	sys_munmap(p + PAGE, PAGE);
	memset(p, 'a', PAGE);
	char *q = reinterpret_cast<char *>(syscall(SYS_mremap, p, PAGE, 2 * PAGE, 0, 0));
	EXPECT_EQ(q, p);
	// Block the next page: growing must move.
	char *blocker = static_cast<char *>(sys_mmap(p + 2 * PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0));
	EXPECT_EQ(blocker, p + 2 * PAGE);
	EXPECT_EQ(syscall(SYS_mremap, p, 2 * PAGE, 4 * PAGE, 0, 0), -ENOMEM);
	char *r = reinterpret_cast<char *>(syscall(SYS_mremap, p, 2 * PAGE, 4 * PAGE, MREMAP_MAYMOVE, 0));
	ASSERT_TRUE(mapped(r));
	EXPECT_NE(r, p);
	EXPECT_EQ(r[0], 'a');
	EXPECT_EQ(r[PAGE - 1], 'a');
	EXPECT_EQ(r[3 * PAGE], 0);
}

TEST(dontneed_zeroes_mincore_sees_memlock_is_limited)
{
	char *p = anon(4 * PAGE);
	ASSERT_TRUE(mapped(p));
	p[0] = 'x';
	p[2 * PAGE] = 'y';
	unsigned char vec[4] = {9, 9, 9, 9};
	EXPECT_EQ(syscall(SYS_mincore, p, 4 * PAGE, vec), 0);
	EXPECT_EQ(vec[0] & 1, 1);
	EXPECT_EQ(vec[1] & 1, 0);
	EXPECT_EQ(vec[2] & 1, 1);
	EXPECT_EQ(syscall(SYS_madvise, p, 4 * PAGE, MADV_DONTNEED), 0);
	EXPECT_EQ(p[0], 0);
	EXPECT_EQ(p[2 * PAGE], 0);
	const int status = in_child([&] {
		// Unprivileged, with a two-page limit.
		syscall(SYS_setuid, 1000);
		unsigned long lim[2] = {2 * PAGE, 2 * PAGE};
		syscall(SYS_setrlimit, RLIMIT_MEMLOCK, lim);
		if (syscall(SYS_mlock, p, PAGE) != 0)
			sys_exit_group(1);
		if (syscall(SYS_mlock, p, 4 * PAGE) != -ENOMEM)
			sys_exit_group(2);
	});
	EXPECT_EQ(status, 0);
}

// Advice given through a pidfd: the checks come in their order (flags,
// the vector, the pidfd, the advice), the result counts the bytes advised,
// and another process's memory needs CAP_SYS_NICE.
TEST(process_madvise_checks_and_counts)
{
	constexpr int MADV_COLD = 20, MADV_PAGEOUT = 21;
	char *p = anon(2 * PAGE);
	ASSERT_TRUE(mapped(p));
	p[0] = p[PAGE] = 'x';
	const int self = syscall(SYS_pidfd_open, sys_getpid(), 0);
	ASSERT_TRUE(self >= 0);
	struct iovec one[1] = {{p, PAGE}};
	struct iovec two[2] = {{p, PAGE}, {p + PAGE, PAGE}};
	EXPECT_EQ(syscall(SYS_process_madvise, self, one, 1, MADV_COLD, 1), -EINVAL);
	EXPECT_EQ(syscall(SYS_process_madvise, self, nullptr, 1, MADV_COLD, 0), -EFAULT);
	EXPECT_EQ(syscall(SYS_process_madvise, -1, one, 1, MADV_COLD, 0), -EBADF);
	EXPECT_EQ(syscall(SYS_process_madvise, self, one, 1, MADV_DONTNEED, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_process_madvise, self, one, 1, 25, 0), -EINVAL); // refused by madvise itself
	EXPECT_EQ(syscall(SYS_process_madvise, self, two, 2, MADV_COLD, 0), static_cast<long>(2 * PAGE));
	EXPECT_EQ(syscall(SYS_process_madvise, self, two, 2, MADV_PAGEOUT, 0), static_cast<long>(2 * PAGE));
	EXPECT_EQ(p[0], 'x'); // private anonymous memory cannot leave without swap
	// The second segment is unmapped: the first one's bytes are reported.
	struct iovec holes[2] = {{p, PAGE}, {p + 64 * PAGE, PAGE}};
	EXPECT_EQ(syscall(SYS_process_madvise, self, holes, 2, MADV_COLD, 0), static_cast<long>(PAGE));

	int ready[2];
	ASSERT_EQ(sys_pipe(ready), 0);
	const pid_t child = sys_fork();
	if (child == 0) {
		char c;
		sys_read(ready[0], &c, 1);
		sys_exit_group(0);
	}
	const int other = syscall(SYS_pidfd_open, child, 0);
	ASSERT_TRUE(other >= 0);
	const int status = in_child([&] {
		syscall(SYS_setuid, 1000);
		if (syscall(SYS_process_madvise, other, one, 1, MADV_COLD, 0) >= 0)
			sys_exit_group(1);
	});
	EXPECT_EQ(status, 0);
	EXPECT_EQ(syscall(SYS_process_madvise, other, one, 1, MADV_COLD, 0), static_cast<long>(PAGE));
	sys_write(ready[1], "x", 1);
	int st;
	sys_wait4(child, &st, 0);
	sys_close(other);
	sys_close(self);
	sys_munmap(p, 2 * PAGE);
}
