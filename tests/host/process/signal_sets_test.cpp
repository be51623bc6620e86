#include <string.h>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include "uaccess_services.h"

namespace {

TEST(SignalSets, Operations)
{
	sigset_t a, b, r;
	sigemptyset(&a);
	EXPECT_TRUE(sigisemptyset(&a));
	for (int sig : {1, 9, 31, 32, 40, 64})
		sigaddset(&a, sig);
	EXPECT_EQ(a.sig, 0x80000080c0000101ull);
	for (int sig = 1; sig <= 64; sig++)
		EXPECT_EQ(sigismember(&a, sig), sig == 1 || sig == 9 || sig == 31 || sig == 32 || sig == 40 || sig == 64)
			<< sig;
	sigdelset(&a, 64);
	sigdelset(&a, 2); // not a member: no change
	EXPECT_EQ(a.sig, 0x00000080c0000101ull);

	sigemptyset(&b);
	sigaddset(&b, 9);
	sigaddset(&b, 33);
	sigaddset(&b, 40);
	sigandsets(&r, &a, &b);
	EXPECT_EQ(r.sig, sig_bit(9) | sig_bit(40));
	sigandnsets(&r, &a, &b);
	EXPECT_EQ(r.sig, sig_bit(1) | sig_bit(31) | sig_bit(32));
	sigorsets(&r, &a, &b);
	EXPECT_EQ(r.sig, a.sig | sig_bit(33));
	sigfillset(&r);
	sigdelsetmask(&r, SIG_KERNEL_ONLY_MASK);
	EXPECT_FALSE(sigismember(&r, 9));
	EXPECT_FALSE(sigismember(&r, SIGSTOP));
	EXPECT_TRUE(sigismember(&r, 64));
	EXPECT_TRUE(valid_signal(64));
	EXPECT_TRUE(valid_signal(0));
	EXPECT_FALSE(valid_signal(65));
}

TEST(SignalSets, Classes)
{
	for (int sig = 1; sig <= 64; sig++) {
		EXPECT_EQ(sig_kernel_only(sig), sig == 9 || sig == SIGSTOP) << sig;
		EXPECT_EQ(sig_kernel_stop(sig), sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU)
			<< sig;
		EXPECT_EQ(sig_kernel_ignore(sig), sig == 17 || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH) << sig;
		const bool core = sig == SIGQUIT || sig == SIGILL || sig == SIGTRAP || sig == SIGABRT || sig == SIGBUS ||
				  sig == SIGFPE || sig == SIGSEGV || sig == 24 || sig == 25 || sig == SIGSYS;
		EXPECT_EQ(sig_kernel_coredump(sig), core) << sig;
	}
}

TEST(SignalSets, SigactionFlagMask)
{
	EXPECT_EQ(SA_KNOWN_FLAGS, 0xdc000807ul);
	// Unknown bits and the probe bit read back as 0.
	EXPECT_EQ(sigaction_flags(SA_PROBE_UNSUPPORTED), 0ul);
	EXPECT_EQ(sigaction_flags(SA_LOCKED_DEFAULT), 0ul);
	EXPECT_EQ(sigaction_flags(0x20000000ul | SA_RESTART), SA_RESTART);
	EXPECT_EQ(sigaction_flags(~0ul), 0xdc000807ul);
	EXPECT_EQ(sigaction_flags(SA_SIGINFO | SA_ONSTACK | SA_HAS_RESTORER | SA_RESETHAND | SA_NODEFER),
		  SA_SIGINFO | SA_ONSTACK | SA_HAS_RESTORER | SA_RESETHAND | SA_NODEFER);
}

TEST(SignalInfo, LayoutTable)
{
	const struct {
		int sig, code;
		enum siginfo_layout_kind layout;
	} cases[] = {
		{SIGSEGV, 1, LAYOUT_FAULT},   {SIGSEGV, 10, LAYOUT_FAULT},   {SIGSEGV, 11, LAYOUT_KILL},
		{SIGSEGV, 3, LAYOUT_FAULT_BNDERR}, {SIGSEGV, 4, LAYOUT_FAULT_PKUERR}, {SIGBUS, 4, LAYOUT_FAULT_MCEERR},
		{SIGBUS, 5, LAYOUT_FAULT_MCEERR}, {SIGBUS, 6, LAYOUT_POLL},   {SIGTRAP, 6, LAYOUT_FAULT_PERF},
		{SIGTRAP, 5, LAYOUT_FAULT},   {SIGILL, 11, LAYOUT_FAULT},    {SIGILL, 12, LAYOUT_KILL},
		{SIGFPE, 15, LAYOUT_FAULT},   {17, 6, LAYOUT_CHLD},          {17, 7, LAYOUT_KILL},
		{29, 6, LAYOUT_POLL},         {SIGSYS, 2, LAYOUT_SYS},       {SIGSYS, 3, LAYOUT_POLL},
		{SIGUSR1, 6, LAYOUT_POLL},    {SIGUSR1, 7, LAYOUT_KILL},     {SIGUSR1, SI_USER, LAYOUT_KILL},
		{SIGUSR1, SI_FROM_KERNEL, LAYOUT_KILL}, {40, SI_QUEUE, LAYOUT_RT}, {40, SI_TIMER, LAYOUT_TIMER},
		{40, SI_IO_READY, LAYOUT_POLL}, {40, SI_THREAD_KILL, LAYOUT_RT}, {40, 0x81, LAYOUT_KILL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(siginfo_layout(c.sig, c.code), c.layout) << c.sig << " " << c.code;
}

constexpr unsigned long ARENA = 0x10000000;

struct SignalInfoCopy : ::testing::Test {
	void SetUp() override
	{
		ASSERT_EQ(host::user_arena_map(ARENA, 2), ARENA);
		memset(reinterpret_cast<void *>(ARENA), 0x5a, 2 * 4096);
	}
	void TearDown() override { host::user_arena_unmap_all(); }
};

TEST_F(SignalInfoCopy, ToUserZeroesTheExpansion)
{
	struct siginfo info = {};
	info.si_signo = SIGSEGV;
	info.si_code = 1;
	info.fault.addr = 0x1234;
	ASSERT_EQ(copy_siginfo_to_user(reinterpret_cast<void *>(ARENA), &info), 0);
	EXPECT_EQ(memcmp(reinterpret_cast<void *>(ARENA), &info, sizeof(info)), 0);
	for (size_t i = sizeof(info); i < SI_USER_SIZE; i++)
		ASSERT_EQ(reinterpret_cast<unsigned char *>(ARENA)[i], 0) << i;
	EXPECT_EQ(reinterpret_cast<unsigned char *>(ARENA)[SI_USER_SIZE], 0x5a);
	// The record ends past the mapped pages, or lies in the kernel.
	host::user_arena_protect(ARENA + 4096, 4096, false);
	EXPECT_EQ(copy_siginfo_to_user(reinterpret_cast<void *>(ARENA + 4096 - 64), &info), -EFAULT);
	EXPECT_EQ(copy_siginfo_to_user(reinterpret_cast<void *>(0xC0000000ul), &info), -EFAULT);
	EXPECT_EQ(copy_siginfo_to_user(nullptr, &info), -EFAULT);
}

TEST_F(SignalInfoCopy, FromUserChecksTheExpansionOfUnknownLayouts)
{
	auto *rec = reinterpret_cast<struct siginfo *>(ARENA);
	memset(rec, 0, SI_USER_SIZE);
	rec->si_signo = 40;
	rec->si_code = SI_QUEUE;
	reinterpret_cast<char *>(ARENA)[100] = 1;
	struct siginfo got;
	// A known layout ignores the expansion.
	EXPECT_EQ(copy_siginfo_from_user(&got, rec), 0);
	EXPECT_EQ(got.si_code, SI_QUEUE);
	const int unknown_codes[] = {-8, -59, -61, 0x7f};
	for (int code : unknown_codes) {
		rec->si_code = code;
		EXPECT_EQ(copy_siginfo_from_user(&got, rec), -E2BIG) << code;
	}
	reinterpret_cast<char *>(ARENA)[100] = 0;
	rec->si_code = -8;
	EXPECT_EQ(copy_siginfo_from_user(&got, rec), 0);
	EXPECT_EQ(copy_siginfo_from_user(&got, nullptr), -EFAULT);
	const int known_codes[] = {SI_FROM_KERNEL, SI_USER, SI_EXEC_DETHREAD, SI_ASYNC_NAMELOOKUP, 6};
	reinterpret_cast<char *>(ARENA)[100] = 1;
	for (int code : known_codes) {
		rec->si_code = code;
		EXPECT_EQ(copy_siginfo_from_user(&got, rec), 0) << code;
	}
	rec->si_signo = SIGSEGV;
	rec->si_code = 10;
	EXPECT_EQ(copy_siginfo_from_user(&got, rec), 0);
	rec->si_code = 11;
	EXPECT_EQ(copy_siginfo_from_user(&got, rec), -E2BIG);
}

} // namespace
