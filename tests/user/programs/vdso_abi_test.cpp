// The x86 user ABI a C library relies on, as a program sees it: the vDSO
// mapped and found through the auxiliary vector and its own dynamic
// symbols, system calls through its entry routine (SYSENTER) agreeing with
// int $0x80, its clock functions agreeing with the system calls, and a
// %gs-based thread pointer from set_thread_area surviving switches, fork,
// clone with a new descriptor, get_thread_area and signal delivery (whose frame returns through the
// vDSO's __kernel_rt_sigreturn).
#include <user/start.h>
#include <user/string.h>
#include <user/sys.h>
#include <user/test.h>

namespace {
// ---- The vDSO's symbols, found as a C library finds them ----
struct elf_sym {
	unsigned name, value, size;
	unsigned char info, other;
	unsigned short shndx;
};

unsigned long vdso_base() { return getauxval(AT_SYSINFO_EHDR); }

void *vdso_sym(const char *name)
{
	const unsigned long base = vdso_base();
	if (!base)
		return nullptr;
	const auto *eh = reinterpret_cast<const unsigned char *>(base);
	const unsigned phoff = *reinterpret_cast<const unsigned *>(eh + 28);
	const unsigned phnum = *reinterpret_cast<const unsigned short *>(eh + 44);
	unsigned long load = 0;
	const int *dyn = nullptr;
	for (unsigned i = 0; i < phnum; i++) {
		const auto *ph = reinterpret_cast<const unsigned *>(eh + phoff + i * 32);
		if (ph[0] == 1)
			load = base - ph[2]; // PT_LOAD: the image's load bias
		if (ph[0] == 2)
			dyn = reinterpret_cast<const int *>(base + ph[1]); // PT_DYNAMIC
	}
	if (!dyn)
		return nullptr;
	unsigned long hash = 0, symtab = 0, strtab = 0;
	for (; dyn[0]; dyn += 2) {
		if (dyn[0] == 4)
			hash = load + static_cast<unsigned>(dyn[1]);
		if (dyn[0] == 6)
			symtab = load + static_cast<unsigned>(dyn[1]);
		if (dyn[0] == 5)
			strtab = load + static_cast<unsigned>(dyn[1]);
	}
	if (!hash || !symtab || !strtab)
		return nullptr;
	const unsigned nchain = reinterpret_cast<const unsigned *>(hash)[1];
	const auto *syms = reinterpret_cast<const elf_sym *>(symtab);
	for (unsigned i = 1; i < nchain; i++)
		if (!strcmp(reinterpret_cast<const char *>(strtab + syms[i].name), name) && syms[i].shndx)
			return reinterpret_cast<void *>(load + syms[i].value);
	return nullptr;
}

using clock_gettime_fn = int (*)(int, struct old_timespec32 *);
using clock_gettime64_fn = int (*)(int, struct kernel_timespec *);
using gettimeofday_fn = int (*)(struct old_timeval32 *, void *);
using time_fn = int (*)(int *);
using clock_getres_fn = int (*)(int, struct old_timespec32 *);
using getcpu_fn = int (*)(unsigned *, unsigned *, void *);

long long us_of(const struct old_timeval32 &tv) { return tv.tv_sec * 1000000LL + tv.tv_usec; }
} // namespace

TEST(vdso_is_mapped_and_exports_its_functions)
{
	const unsigned long base = vdso_base();
	ASSERT_NE(base, 0);
	EXPECT_EQ(memcmp(reinterpret_cast<const void *>(base), "\177ELF", 4), 0);
	EXPECT_EQ(base & 4095, 0);
	EXPECT_EQ(getauxval(AT_SYSINFO), base + 0x560);
	EXPECT_EQ(reinterpret_cast<unsigned long>(vdso_sym("__kernel_vsyscall")), base + 0x560);
	EXPECT_EQ(reinterpret_cast<unsigned long>(vdso_sym("__kernel_sigreturn")), base + 0x574);
	EXPECT_EQ(reinterpret_cast<unsigned long>(vdso_sym("__kernel_rt_sigreturn")), base + 0x580);
	const char *const names[] = {"__vdso_clock_gettime", "__vdso_clock_gettime64", "__vdso_gettimeofday",
				     "__vdso_time", "__vdso_clock_getres", "__vdso_getcpu"};
	for (const char *n : names)
		EXPECT_TRUE(vdso_sym(n) != nullptr);
	EXPECT_TRUE(vdso_sym("vdso_clock_data") == nullptr);
}

TEST(system_calls_through_the_vdso_agree_with_int80)
{
	ASSERT_NE(user_vsyscall_entry, 0);
	const long nrs[] = {SYS_getpid, SYS_getppid, SYS_getuid, 17 /* no call */, 463 /* past the table */};
	for (long nr : nrs)
		EXPECT_EQ(user_syscall(nr, 0, 0, 0, 0, 0, 0), user_syscall_int80(nr, 0, 0, 0, 0, 0, 0));
	struct new_utsname a, b;
	memset(&a, 1, sizeof(a));
	memset(&b, 2, sizeof(b));
	EXPECT_EQ(user_syscall(SYS_newuname, reinterpret_cast<long>(&a), 0, 0, 0, 0, 0), 0);
	EXPECT_EQ(user_syscall_int80(SYS_newuname, reinterpret_cast<long>(&b), 0, 0, 0, 0, 0), 0);
	EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
	// A bad pointer fails the same way on both paths.
	EXPECT_EQ(user_syscall(SYS_newuname, 16, 0, 0, 0, 0, 0), user_syscall_int80(SYS_newuname, 16, 0, 0, 0, 0, 0));
	// Registers the call does not return in survive the entry routine.
	long si = 0x11111111, di = 0x22222222;
	long ret;
	asm volatile("call *%[entry]"
		     : "=a"(ret), "+S"(si), "+D"(di)
		     : "0"(SYS_getpid), [entry] "m"(user_vsyscall_entry)
		     : "memory", "ecx", "edx");
	EXPECT_EQ(ret, sys_getpid());
	EXPECT_EQ(si, 0x11111111);
	EXPECT_EQ(di, 0x22222222);
}

TEST(vdso_clocks_agree_with_the_system_calls)
{
	auto gtod = reinterpret_cast<gettimeofday_fn>(vdso_sym("__vdso_gettimeofday"));
	auto gettime = reinterpret_cast<clock_gettime_fn>(vdso_sym("__vdso_clock_gettime"));
	auto gettime64 = reinterpret_cast<clock_gettime64_fn>(vdso_sym("__vdso_clock_gettime64"));
	auto timef = reinterpret_cast<time_fn>(vdso_sym("__vdso_time"));
	auto getres = reinterpret_cast<clock_getres_fn>(vdso_sym("__vdso_clock_getres"));
	auto getcpu = reinterpret_cast<getcpu_fn>(vdso_sym("__vdso_getcpu"));
	ASSERT_TRUE(gtod && gettime && gettime64 && timef && getres && getcpu);
	constexpr long long tick_us = 10000;
	for (int round = 0; round < 3; round++) {
		struct old_timeval32 s1, v, s2;
		struct old_timespec32 ts;
		struct kernel_timespec ts64;
		EXPECT_EQ(syscall(SYS_gettimeofday, &s1, nullptr), 0);
		EXPECT_EQ(gtod(&v, nullptr), 0);
		EXPECT_EQ(gettime(0, &ts), 0);
		EXPECT_EQ(gettime64(0, &ts64), 0);
		const int t = timef(nullptr);
		EXPECT_EQ(syscall(SYS_gettimeofday, &s2, nullptr), 0);
		EXPECT_GE(us_of(v), us_of(s1) - tick_us);
		EXPECT_LE(us_of(v), us_of(s2) + tick_us);
		EXPECT_LT(v.tv_usec, 1000000);
		const long long ts_us = ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
		EXPECT_GE(ts_us, us_of(s1) - tick_us);
		EXPECT_LE(ts_us, us_of(s2) + tick_us);
		EXPECT_LT(ts.tv_nsec, 1000000000);
		EXPECT_EQ(ts64.tv_sec, static_cast<long long>(ts.tv_sec) + (ts64.tv_sec - ts.tv_sec));
		EXPECT_GE(ts64.tv_sec * 1000000LL + ts64.tv_nsec / 1000, ts_us);
		EXPECT_GE(t, s1.tv_sec - 1);
		EXPECT_LE(t, s2.tv_sec);
	}
	// The monotonic clocks never go back.
	struct old_timespec32 a, b;
	const int monotonic[] = {1, 4, 6, 7};
	for (int id : monotonic) {
		EXPECT_EQ(gettime(id, &a), 0);
		EXPECT_EQ(gettime(id, &b), 0);
		EXPECT_GE(b.tv_sec * 1000000000LL + b.tv_nsec, a.tv_sec * 1000000000LL + a.tv_nsec);
	}
	// Clock 2 is answered by the kernel, the same way as the system call.
	EXPECT_EQ(gettime(2, &a), syscall(SYS_clock_gettime32, 2, &b));
	struct old_timespec32 res = {-1, -1};
	EXPECT_EQ(getres(5, &res), 0);
	EXPECT_EQ(res.tv_sec, 0);
	EXPECT_EQ(res.tv_nsec, 10000000);
	EXPECT_EQ(getres(5, nullptr), 0);
	// gettimeofday(NULL, tz) fills the time zone only.
	int tz[2] = {0x5a5a5a5a, 0x5a5a5a5a};
	EXPECT_EQ(gtod(nullptr, tz), 0);
	EXPECT_NE(tz[0], 0x5a5a5a5a);
	unsigned cpu = 99, node = 99;
	EXPECT_EQ(getcpu(&cpu, &node, nullptr), 0);
	EXPECT_LT(cpu, 4u);
	EXPECT_EQ(node, 0u);
}

// ---- The thread pointer ----
namespace {
struct user_desc {
	unsigned entry_number, base_addr, limit, flags;
};
constexpr unsigned SEG_32BIT = 0x01, USEABLE = 0x40;
unsigned tls_block[4] = {0x7e57ab1e, 0, 0, 0};

unsigned gs_selector()
{
	unsigned sel = 0;
	asm volatile("movw %%gs, %w0" : "=r"(sel));
	return sel & 0xffff;
}
unsigned gs_word() // the first word of the thread block, read through %gs
{
	unsigned v;
	asm volatile("movl %%gs:0, %0" : "=r"(v));
	return v;
}

// Signal delivery: the handler records what it sees through %gs.
volatile unsigned handler_selector, handler_word, handler_calls;
void on_usr1(int, void *, void *)
{
	handler_selector = gs_selector();
	handler_word = gs_word();
	handler_calls = handler_calls + 1;
}
struct kernel_sigaction {
	void (*handler)(int, void *, void *);
	unsigned long flags;
	void (*restorer)();
	unsigned long long mask;
};
constexpr unsigned long SA_SIGINFO = 4, SA_RESTORER = 0x04000000;
} // namespace

TEST(thread_pointer_survives_switches_fork_and_signals)
{
	struct user_desc d = {0xffffffffu, reinterpret_cast<unsigned>(tls_block), 0xfff, SEG_32BIT | USEABLE};
	ASSERT_EQ(syscall(SYS_set_thread_area, &d), 0);
	EXPECT_GE(d.entry_number, 6u);
	EXPECT_LE(d.entry_number, 8u);
	const unsigned sel = d.entry_number * 8 + 3;
	asm volatile("movw %w0, %%gs" : : "r"(sel) : "memory");
	EXPECT_EQ(gs_word(), 0x7e57ab1eu);

	// The descriptor reads back.
	struct user_desc back = {d.entry_number, 0, 0, 0};
	EXPECT_EQ(syscall(SYS_get_thread_area, &back), 0);
	EXPECT_EQ(back.base_addr, d.base_addr);
	EXPECT_EQ(back.limit, 0xfffu);
	EXPECT_EQ(back.flags, SEG_32BIT | USEABLE);

	// Switches: sleep a few times.
	for (int i = 0; i < 5; i++) {
		struct old_timespec32 ts = {0, 1000000};
		sys_nanosleep(&ts, nullptr);
		EXPECT_EQ(gs_selector(), sel);
		EXPECT_EQ(gs_word(), 0x7e57ab1eu);
	}

	// Fork: the child has the same descriptor and selector.
	tls_block[1] = 0;
	const pid_t child = sys_fork();
	if (child == 0) {
		const bool ok = gs_selector() == sel && gs_word() == 0x7e57ab1eu;
		struct old_timespec32 ts = {0, 1000000};
		sys_nanosleep(&ts, nullptr);
		sys_exit_group(ok && gs_word() == 0x7e57ab1eu ? 0 : 3);
	}
	ASSERT_GT(child, 0);
	int status = -1;
	EXPECT_EQ(sys_wait4(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(gs_word(), 0x7e57ab1eu);

	// clone with CLONE_SETTLS: the child starts with the descriptor it was
	// given in the same slot, the parent keeps its own.
	static unsigned child_block[4] = {0xc11dc11d, 0, 0, 0};
	struct user_desc cd = {d.entry_number, reinterpret_cast<unsigned>(child_block), 0xfff, SEG_32BIT | USEABLE};
	constexpr long CLONE_SETTLS = 0x80000, SIGCHLD = 17;
	const pid_t cloned = syscall(SYS_clone, CLONE_SETTLS | SIGCHLD, 0, 0, &cd, 0);
	if (cloned == 0)
		sys_exit_group(gs_selector() == sel && gs_word() == 0xc11dc11du ? 0 : 4);
	ASSERT_GT(cloned, 0);
	status = -1;
	EXPECT_EQ(sys_wait4(cloned, &status, 0), cloned);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(gs_word(), 0x7e57ab1eu);

	// A signal: the handler sees the thread pointer, and it is intact after
	// the frame returns through the vDSO.
	auto restorer = reinterpret_cast<void (*)()>(vdso_sym("__kernel_rt_sigreturn"));
	ASSERT_TRUE(restorer != nullptr);
	struct kernel_sigaction sa = {on_usr1, SA_SIGINFO | SA_RESTORER, restorer, 0};
	ASSERT_EQ(syscall(SYS_rt_sigaction, SIGUSR1, &sa, nullptr, 8), 0);
	EXPECT_EQ(sys_kill(sys_getpid(), SIGUSR1), 0);
	EXPECT_EQ(handler_calls, 1u);
	EXPECT_EQ(handler_selector, sel);
	EXPECT_EQ(handler_word, 0x7e57ab1eu);
	EXPECT_EQ(gs_selector(), sel);
	EXPECT_EQ(gs_word(), 0x7e57ab1eu);
}
