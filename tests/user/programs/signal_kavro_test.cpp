// What qemu-i386 does not model, so these run only on Kavro: the FPU state
// of a program across a signal handler (the x87 control word and stack and
// an SSE register come back as they were, whatever the handler did; qemu
// leaves the x87 registers as the handler left them), and the order of
// delivery between the thread's own and the process's pending signals, and
// SA_NOCLDSTOP (qemu passes its host's SIGCHLD on), and the signal call
// (qemu has none).
#include <user/string.h>
#include <user/test.h>

namespace {
constexpr unsigned long SA_RESTORER = 0x04000000;
constexpr int SIGUSR2_ = 12;
volatile int calls;

extern "C" void fpu_restorer();
extern "C" void rt_restorer();
asm(".pushsection .text\n"
    ".globl fpu_restorer\n"
    "fpu_restorer:\n\t"
    "popl %eax\n\tmovl $119, %eax\n\tint $0x80\n"
    ".globl rt_restorer\n"
    "rt_restorer:\n\t"
    "movl $173, %eax\n\tint $0x80\n"
    ".popsection\n");
constexpr unsigned long SA_SIGINFO = 0x4;
constexpr int SIG_SETMASK = 2;

void clobber_fpu(int)
{
	asm volatile("fninit\n\tfld1\n\tfld1\n\txorps %%xmm1, %%xmm1" ::: "memory");
	calls = calls + 1;
}

struct ksigaction {
	unsigned long handler, flags, restorer;
	unsigned long long mask;
};
int set_handler(int sig, void (*fn)(int), unsigned long flags)
{
	ksigaction act = {reinterpret_cast<unsigned long>(fn), flags | SA_RESTORER,
			  reinterpret_cast<unsigned long>(fpu_restorer), 0};
	return syscall(SYS_rt_sigaction, sig, &act, nullptr, 8);
}
void reset() { calls = 0; }
unsigned long long bit(int sig) { return 1ULL << (sig - 1); }
void set_blocked(unsigned long long set) { syscall(SYS_rt_sigprocmask, SIG_SETMASK, &set, nullptr, 8); }
int tkill_self(int sig) { return syscall(SYS_tkill, sys_gettid(), sig); }
struct ksiginfo;
int set_info_handler(int sig, void (*fn)(int, ksiginfo *, void *), unsigned long long mask)
{
	ksigaction act = {reinterpret_cast<unsigned long>(fn), SA_SIGINFO | SA_RESTORER,
			  reinterpret_cast<unsigned long>(rt_restorer), mask};
	return syscall(SYS_rt_sigaction, sig, &act, nullptr, 8);
}
int set_disposition(int sig, unsigned long handler)
{
	ksigaction act = {handler, 0, 0, 0};
	return syscall(SYS_rt_sigaction, sig, &act, nullptr, 8);
}
} // namespace

// The interrupted program gets back its FPU registers (the x87 control
// word, the x87 stack, an SSE register), whatever the handler did to them.
TEST(fpu_state_survives_handler)
{
	reset();
	ASSERT_EQ(set_handler(SIGUSR2_, clobber_fpu, 0), 0);
	static const float seven = 7.0f;
	static const unsigned short cw = 0x27f; // double precision
	double top = 0;
	float x = 0;
	unsigned short cw_after = 0;
	// One block from loading the registers to storing them: the signal
	// arrives on the return from tkill.
	long tid = sys_gettid(), ret;
	asm volatile("fninit\n\tfldcw %[cw]\n\tfldpi\n\tmovss %[seven], %%xmm1\n\t"
		     "int $0x80\n\t"
		     "fnstcw %[cw_after]\n\tfstpl %[top]\n\tmovss %%xmm1, %[x]\n\tfninit"
		     : "=a"(ret), [top] "=m"(top), [x] "=m"(x), [cw_after] "=m"(cw_after)
		     : "a"(SYS_tkill), "b"(tid), "c"(SIGUSR2_), [seven] "m"(seven), [cw] "m"(cw)
		     : "memory");
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(cw_after, 0x27f);
	unsigned int xbits;
	memcpy(&xbits, &x, sizeof(xbits));
	EXPECT_EQ(xbits, 0x40e00000U);
	unsigned long long bits;
	memcpy(&bits, &top, sizeof(bits));
	EXPECT_EQ(bits, 0x400921fb54442d18ULL);
	set_disposition(SIGUSR2_, 0);
}


namespace {
volatile int order[16];
volatile int order_n;
void note_order(int sig, ksiginfo *, void *)
{
	if (order_n < 16)
		order[order_n] = sig;
	order_n = order_n + 1;
}
} // namespace

// The order of delivery: the thread's own signals before the process's;
// within a set synchronous-class signals first (even when sent by kill),
// then lower numbers, classic before real-time. Classic signals pending
// twice are delivered once, real-time ones as often as they were sent.
TEST(delivery_order_and_queueing)
{
	const int sigs[] = {SIGINT, SIGUSR1, SIGSEGV, SIGTERM, 33, 34};
	unsigned long long all = 0;
	for (int s : sigs)
		all |= bit(s);
	// Each handler blocks the others, so one runs at a time, in the order
	// the signals are taken (otherwise the frames of all pending signals
	// are stacked at once and the last one taken runs first).
	for (int s : sigs)
		ASSERT_EQ(set_info_handler(s, note_order, all), 0);
	set_blocked(all);
	order_n = 0;
	const pid_t me = sys_getpid();
	EXPECT_EQ(tkill_self(SIGTERM), 0);
	const int sent[] = {34, SIGUSR1, 33, SIGINT, SIGUSR1, SIGSEGV, 34};
	for (int s : sent)
		EXPECT_EQ(sys_kill(me, s), 0);
	set_blocked(0);
	const int want[] = {SIGTERM, SIGSEGV, SIGINT, SIGUSR1, 33, 34, 34};
	EXPECT_EQ(order_n, 7);
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(order[i], want[i]);
	for (int s : sigs)
		set_disposition(s, 0);
}


namespace {
constexpr int SIGCHLD_ = 17, SIGSTOP_ = 19, SIGCONT_ = 18, SIGKILL_ = 9, WCONTINUED = 8;
} // namespace

namespace {
struct ksiginfo {
	int words[32];
};
void count_plain(int) { calls = calls + 1; }
void pause_forever()
{
	for (;;)
		syscall(SYS_pause);
}
} // namespace
namespace {
// Waits up to a second for a SIGCHLD_ (blocked) and returns its record.
int take_sigchld(ksiginfo *info, long nsec = 0, long sec = 1)
{
	unsigned long long want = bit(SIGCHLD_);
	kernel_timespec ts = {sec, nsec};
	return syscall(SYS_rt_sigtimedwait, &want, info, &ts, 8);
}
struct chld_record {
	int si_signo, si_errno, si_code, pid;
	unsigned int uid;
	int status;
};
} // namespace

// The parent's SIGCHLD_ records of a child's stop, continue and death; with
// SA_NOCLDSTOP only the death sends one.
TEST(sigchld_records_of_stops)
{
	set_blocked(bit(SIGCHLD_));
	for (int nocldstop = 0; nocldstop <= 1; nocldstop++) {
		ASSERT_EQ(set_handler(SIGCHLD_, count_plain, nocldstop ? 1 /* SA_NOCLDSTOP */ : 0), 0);
		const pid_t pid = sys_fork();
		if (pid == 0)
			pause_forever();
		ASSERT_GT(pid, 0);
		ksiginfo info;
		chld_record rec;
		int status;
		EXPECT_EQ(sys_kill(pid, SIGSTOP_), 0);
		EXPECT_EQ(sys_wait4(pid, &status, WUNTRACED), pid);
		if (!nocldstop) {
			EXPECT_EQ(take_sigchld(&info), SIGCHLD_);
			memcpy(&rec, &info, sizeof(rec));
			EXPECT_EQ(rec.si_code, 5); // CLD_STOPPED
			EXPECT_EQ(rec.pid, pid);
			EXPECT_EQ(rec.status, SIGSTOP_);
		}
		EXPECT_EQ(sys_kill(pid, SIGCONT_), 0);
		EXPECT_EQ(sys_wait4(pid, &status, WCONTINUED), pid);
		if (!nocldstop) {
			EXPECT_EQ(take_sigchld(&info), SIGCHLD_);
			memcpy(&rec, &info, sizeof(rec));
			EXPECT_EQ(rec.si_code, 6); // CLD_CONTINUED
			EXPECT_EQ(rec.status, SIGCONT_);
		}
		EXPECT_EQ(take_sigchld(&info, 0, 0), -EAGAIN);
		EXPECT_EQ(sys_kill(pid, SIGKILL_), 0);
		EXPECT_EQ(take_sigchld(&info), SIGCHLD_);
		memcpy(&rec, &info, sizeof(rec));
		EXPECT_EQ(rec.si_code, 2); // CLD_KILLED
		EXPECT_EQ(rec.status, SIGKILL_);
		EXPECT_EQ(sys_wait4(pid, &status, 0), pid);
	}
	set_disposition(SIGCHLD_, 0);
	set_blocked(0);
}

// signal(): the previous handler comes back, the new one is installed
// with SA_RESETHAND and SA_NODEFER and no restorer of the program's own
// (its frame returns through the vDSO), and runs once.
TEST(signal_call)
{
	reset();
	EXPECT_EQ(syscall(SYS_signal, SIGUSR2_, 1), 0);
	EXPECT_EQ(syscall(SYS_signal, SIGUSR2_, reinterpret_cast<unsigned long>(count_plain)), 1);
	ksigaction old = {};
	EXPECT_EQ(syscall(SYS_rt_sigaction, SIGUSR2_, nullptr, &old, 8), 0);
	EXPECT_EQ(old.handler, reinterpret_cast<unsigned long>(count_plain));
	EXPECT_EQ(old.flags, 0xc0000000UL);
	EXPECT_EQ(old.restorer, 0UL);
	EXPECT_EQ(tkill_self(SIGUSR2_), 0);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(syscall(SYS_rt_sigaction, SIGUSR2_, nullptr, &old, 8), 0);
	EXPECT_EQ(old.handler, 0UL);
	EXPECT_EQ(syscall(SYS_signal, 0, 1), -EINVAL);
	EXPECT_EQ(syscall(SYS_signal, SIGKILL_, 1), -EINVAL);
}
