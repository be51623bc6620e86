// Booted with "vdso32=0": a new program gets no vDSO (no entry in the
// auxiliary vector), makes its system calls with int $0x80, and its signal
// frames, classic and real-time, return through the code the kernel put
// on the stack (this program is linked with an executable stack; with a
// non-executable one that code cannot run, and only a restorer of its own
// would return).
#include <user/start.h>
#include <user/sys.h>
#include <user/test.h>

namespace {
volatile int handled;
void on_signal(int sig) { handled = handled + sig; }

struct kernel_sigaction {
	void (*handler)(int);
	unsigned long flags;
	void (*restorer)();
	unsigned long long mask;
};
constexpr unsigned long SA_SIGINFO = 4;
} // namespace

TEST(no_vdso_in_the_auxiliary_vector)
{
	EXPECT_EQ(getauxval(AT_SYSINFO_EHDR), 0);
	EXPECT_EQ(getauxval(AT_SYSINFO), 0);
	EXPECT_EQ(user_vsyscall_entry, 0);
	EXPECT_GT(sys_getpid(), 0);
}

TEST(signal_frames_return_through_their_stack_code)
{
	struct kernel_sigaction classic = {on_signal, 0, nullptr, 0};
	struct kernel_sigaction rt = {on_signal, SA_SIGINFO, nullptr, 0};
	ASSERT_EQ(syscall(SYS_rt_sigaction, SIGUSR1, &classic, nullptr, 8), 0);
	ASSERT_EQ(syscall(SYS_rt_sigaction, SIGUSR2, &rt, nullptr, 8), 0);
	EXPECT_EQ(sys_kill(sys_getpid(), SIGUSR1), 0);
	EXPECT_EQ(handled, SIGUSR1);
	EXPECT_EQ(sys_kill(sys_getpid(), SIGUSR2), 0);
	EXPECT_EQ(handled, SIGUSR1 + SIGUSR2);
}
