// Tests of the test runtime itself: the initial stack as the start-up code
// read it, formatted output, both system-call paths and the error
// convention. They hold under any kernel that runs 32-bit x86 programs.
#include <user/start.h>
#include <user/string.h>
#include <user/test.h>

extern "C" void _start();

TEST(initial_stack)
{
	ASSERT_GE(user_argc, 1);
	EXPECT_TRUE(user_argv[0] != nullptr);
	EXPECT_TRUE(user_argv[user_argc] == nullptr);
	EXPECT_TRUE(user_envp == user_argv + user_argc + 1);
	char **e = user_envp;
	while (*e)
		e++;
	EXPECT_TRUE(reinterpret_cast<const void *>(e + 1) == user_auxv);
	// The vector describes this program.
	EXPECT_EQ(getauxval(AT_PAGESZ), 4096);
	EXPECT_EQ(getauxval(AT_ENTRY), reinterpret_cast<unsigned long>(&_start));
	EXPECT_NE(getauxval(AT_RANDOM), 0);
	EXPECT_EQ(getauxval(AT_PHENT), 32);
	EXPECT_EQ(getauxval(0x7fffffff, 12345), 12345);
	// The system-call entry, when there is one, lies in the vDSO.
	if (getauxval(AT_SYSINFO))
		EXPECT_GE(getauxval(AT_SYSINFO), getauxval(AT_SYSINFO_EHDR));
}

TEST(printf_conversions)
{
	char buf[64];
#define CASE(want, ...)                                                  \
	do {                                                             \
		int n = snprintf(buf, sizeof(buf), __VA_ARGS__);         \
		EXPECT_STREQ(buf, want);                                 \
		EXPECT_EQ(n, (int)strlen(want));                         \
	} while (0)
	CASE("-42|42|0", "%d|%i|%u", -42, 42, 0);
	CASE("[  -42][-42  ][-0042][00042]", "[%5d][%-5d][%05d][%05u]", -42, -42, -42, 42u);
	CASE("beef BEEF 0000beef 17", "%x %X %08x %o", 0xbeefu, 0xbeefu, 0xbeefu, 15u);
	CASE("18446744073709551615 -9223372036854775808",
	     "%llu %lld", ~0ULL, (long long)(-9223372036854775807LL - 1));
	CASE("-2147483648 4294967295 ffffffff", "%ld %lu %lx", -2147483647L - 1, 4294967295UL, 0xffffffffUL);
	CASE("1 -1 65535 7", "%hhu %hhd %hu %zu", 257, 255, 0x1ffff, (size_t)7);
	const char *volatile none = nullptr;
	CASE("(null)|abc|  abc|abc  |ab", "%s|%s|%5s|%-5s|%.2s", none, "abc", "abc", "abc", "abcdef");
	CASE("[   7][7   ][ab]", "[%*d][%-*d][%.*s]", 4, 7, 4, 7, 2, "abcdef");
	CASE("[7   ]|        42|      abc", "[%*d]|%10d|%9s", -4, 7, 42, "abc");
	CASE("x%y 0x1000 007", "%c%%%c %p %.3d", 'x', 'y', (void *)0x1000, 7);
	CASE("", "%.0d", 0);
	CASE("[][]", "[%s][%.0s]", "", "abc");
#undef CASE
	// Output that does not fit is cut, terminated, and still counted.
	EXPECT_EQ(snprintf(buf, 5, "hello %s", "world"), 11);
	EXPECT_STREQ(buf, "hell");
	buf[0] = 'z';
	EXPECT_EQ(snprintf(buf, 0, "%d", 12345), 5);
	EXPECT_EQ(buf[0], 'z');
}

// A long formatted write through a pipe arrives whole, across the output
// buffer's flushes.
TEST(dprintf_to_pipe)
{
	int fds[2];
	ASSERT_EQ(sys_pipe(fds), 0);
	static char want[2048], got[2048];
	int n = 0;
	for (int i = 0; n < 1500; i++)
		n += snprintf(want + n, sizeof(want) - n, "line %d of %s\n", i, "the pipe test");
	EXPECT_EQ(dprintf(fds[1], "%s", want), n);
	sys_close(fds[1]);
	int total = 0;
	for (;;) {
		ssize_t r = sys_read(fds[0], got + total, sizeof(got) - total);
		ASSERT_GE(r, 0);
		if (r == 0)
			break;
		total += r;
	}
	sys_close(fds[0]);
	EXPECT_EQ(total, n);
	EXPECT_EQ(memcmp(got, want, n), 0);
	// A closed descriptor: the error comes back.
	EXPECT_EQ(dprintf(fds[1], "x"), -EBADF);
}

TEST(syscall_paths)
{
	long pid = user_syscall_int80(SYS_getpid, 0, 0, 0, 0, 0, 0);
	EXPECT_GT(pid, 0);
	EXPECT_EQ(user_syscall(SYS_getpid, 0, 0, 0, 0, 0, 0), pid);
	EXPECT_EQ(sys_getpid(), pid);
	// Numbers beyond the table and numbers without a call.
	static const long unknown[] = {463, 1000, 17};
	for (long nr : unknown) {
		EXPECT_EQ(user_syscall(nr, 0, 0, 0, 0, 0, 0), -ENOSYS);
		EXPECT_EQ(user_syscall_int80(nr, 0, 0, 0, 0, 0, 0), -ENOSYS);
	}
	// All six argument registers reach the kernel and come back intact:
	// a bad descriptor in the sixth argument of mmap fails the call.
	void *p = sys_mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, -1, 0);
	EXPECT_EQ((long)p, -EBADF);
	p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_TRUE((unsigned long)p < MAP_FAILED_MIN);
	*static_cast<volatile int *>(p) = 5;
	EXPECT_EQ(sys_munmap(p, 4096), 0);
	// The fifth and sixth arguments: this program's own file mapped from its
	// second page matches what a 64-bit positioned read (offset in the
	// fourth and fifth arguments) gives.
	int fd = sys_open(user_argv[0], O_RDONLY);
	ASSERT_GE(fd, 0);
	static char page[4096];
	EXPECT_EQ(syscall(SYS_ia32_pread64, fd, page, sizeof(page), 4096, 0), 4096);
	EXPECT_EQ(syscall(SYS_ia32_pread64, fd, page, sizeof(page), 4096, 1), 0); // 4 GiB on: nothing
	EXPECT_EQ(syscall(SYS_ia32_pread64, fd, page, sizeof(page), 4096, 0), 4096);
	p = sys_mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 1);
	ASSERT_TRUE((unsigned long)p < MAP_FAILED_MIN);
	EXPECT_EQ(memcmp(p, page, sizeof(page)), 0);
	EXPECT_NE(memcmp(p, "\177ELF", 4), 0);
	sys_munmap(p, 4096);
	sys_close(fd);
	// Errors are negative results.
	EXPECT_EQ(sys_write(1, reinterpret_cast<const void *>(16), 4), -EFAULT);
	EXPECT_EQ(sys_close(-1), -EBADF);
	EXPECT_EQ(sys_open("/no/such/file", O_RDONLY), -ENOENT);
}

// A stand-in for the vDSO's entry with its convention (number and arguments
// in registers, every register but eax kept) that counts its callers.
extern "C" unsigned long fake_vsyscall_calls;
unsigned long fake_vsyscall_calls;
extern "C" void fake_vsyscall();
asm(".text\n"
    ".globl fake_vsyscall\n"
    "fake_vsyscall:\n"
    "	incl fake_vsyscall_calls\n"
    "	int $0x80\n"
    "	ret\n");

TEST(vdso_entry_path)
{
	unsigned long saved = user_vsyscall_entry;
	user_vsyscall_entry = reinterpret_cast<unsigned long>(&fake_vsyscall);
	fake_vsyscall_calls = 0;
	long pid = sys_getpid();
	EXPECT_EQ(fake_vsyscall_calls, 1);
	EXPECT_EQ(user_syscall_int80(SYS_getpid, 0, 0, 0, 0, 0, 0), pid);
	EXPECT_EQ(fake_vsyscall_calls, 1);
	// Six arguments through the entry: a mapping at a given place.
	void *want = reinterpret_cast<void *>(0x5a5a0000);
	void *p = sys_mmap(want, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	EXPECT_EQ(fake_vsyscall_calls, 2);
	EXPECT_TRUE(p == want);
	EXPECT_EQ(sys_munmap(p, 8192), 0);
	user_vsyscall_entry = saved;
}

TEST(fork_exit_wait)
{
	pid_t child = sys_fork();
	ASSERT_GE(child, 0);
	if (child == 0)
		sys_exit_group(7);
	int status = -1;
	EXPECT_EQ(sys_wait4(child, &status, 0), child);
	EXPECT_EQ(status, 0x700);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 7);
	EXPECT_EQ(sys_wait4(-1, &status, 0), -ECHILD);
}

// The start-up code hands main a stack aligned as the i386 calling
// convention promises (16 bytes at each call).
TEST(stack_alignment)
{
	alignas(16) volatile char probe[16];
	probe[0] = 0;
	// The compiler takes the alignment for granted; hide the address from it.
	unsigned long at = reinterpret_cast<unsigned long>(&probe[0]);
	asm volatile("" : "+r"(at));
	EXPECT_EQ(at & 15, 0);
}

TEST(string_routines)
{
	char b[16] = "abcdefghij";
	memmove(b + 2, b, 6);
	EXPECT_STREQ(b, "ababcdefij");
	memmove(b, b + 2, 6);
	EXPECT_STREQ(b, "abcdefefij");
	EXPECT_LT(memcmp("abc", "abd", 3), 0);
	EXPECT_EQ(strcmp("same", "same"), 0);
	EXPECT_GT(strcmp("b", "a"), 0);
	EXPECT_LT(strcmp("a", "ab"), 0);
	EXPECT_STREQ(strstr("find the needle", "need"), "needle");
	EXPECT_TRUE(strstr("abc", "abd") == nullptr);
	EXPECT_STREQ(strchr("x=y", '='), "=y");
}
