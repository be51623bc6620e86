// Signals as a program sees them: handlers with and without SA_SIGINFO,
// the record they get, registers and FPU state across a handler, restarts
// of interrupted calls, the alternate stack, nesting, SA_RESETHAND, the
// signal waits, stops seen by the parent, and the default actions, which
// run in children (process 1 ignores what it does not handle).
#include <user/string.h>
#include <user/test.h>

namespace {
constexpr unsigned long SA_SIGINFO = 0x4, SA_ONSTACK = 0x08000000, SA_RESTART = 0x10000000,
			SA_NODEFER = 0x40000000, SA_RESETHAND = 0x80000000;
constexpr int SI_QUEUE = -1, SI_TKILL = -6;
constexpr int SIG_BLOCK = 0, SIG_UNBLOCK = 1, SIG_SETMASK = 2;
constexpr int SS_ONSTACK = 1, SS_DISABLE = 2;
constexpr int WCONTINUED = 8;
constexpr int SIGURG = 23, SIGWINCH = 28;

struct ksigaction {
	unsigned long handler, flags, restorer;
	unsigned long long mask;
};
struct ksiginfo {
	int si_signo, si_errno, si_code;
	int pid;
	unsigned int uid;
	int value;
	int pad[26];
};
static_assert(sizeof(ksiginfo) == 128);
struct kstack {
	void *sp;
	int flags;
	size_t size;
};

unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

// The program's own returns from handlers (rt_sigreturn after a real-time
// frame, sigreturn after a classic one), so that they return the same way
// with or without a vDSO.
extern "C" void user_rt_restorer();
extern "C" void user_restorer();
asm(".pushsection .text\n"
    ".globl user_rt_restorer\n"
    "user_rt_restorer:\n\t"
    "movl $173, %eax\n\tint $0x80\n"
    ".globl user_restorer\n"
    "user_restorer:\n\t"
    "popl %eax\n\tmovl $119, %eax\n\tint $0x80\n"
    ".popsection\n");
constexpr unsigned long SA_RESTORER = 0x04000000;

int set_handler(int sig, void (*fn)(int, ksiginfo *, void *), unsigned long flags, unsigned long long mask = 0)
{
	const auto restorer = (flags & SA_SIGINFO) ? user_rt_restorer : user_restorer;
	ksigaction act = {reinterpret_cast<unsigned long>(fn), flags | SA_RESTORER,
			  reinterpret_cast<unsigned long>(restorer), mask};
	return syscall(SYS_rt_sigaction, sig, &act, nullptr, 8);
}
int set_disposition(int sig, unsigned long handler)
{
	ksigaction act = {handler, 0, 0, 0};
	return syscall(SYS_rt_sigaction, sig, &act, nullptr, 8);
}
int tkill_self(int sig) { return syscall(SYS_tkill, sys_gettid(), sig); }
unsigned long long blocked_now()
{
	unsigned long long old = 0;
	syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &old, 8);
	return old;
}
void set_blocked(unsigned long long set) { syscall(SYS_rt_sigprocmask, SIG_SETMASK, &set, nullptr, 8); }
void sleep_ms(int ms)
{
	old_timespec32 ts = {0, ms * 1000000};
	sys_nanosleep(&ts, nullptr);
}

// What the handlers saw.
volatile int calls, last_sig, depth, max_depth;
volatile ksiginfo last_info;
volatile unsigned long handler_sp;
volatile unsigned long long mask_in_handler;
volatile int ss_flags_in_handler, ss_change_in_handler;

void record(int sig, ksiginfo *info, void *)
{
	calls = calls + 1;
	last_sig = sig;
	if (info)
		memcpy(const_cast<ksiginfo *>(&last_info), info, sizeof(ksiginfo));
	mask_in_handler = blocked_now();
}
void count_plain(int sig, ksiginfo *, void *)
{
	calls = calls + 1;
	last_sig = sig;
}
void on_alt_stack(int, ksiginfo *, void *)
{
	int local;
	handler_sp = reinterpret_cast<unsigned long>(&local);
	kstack old = {};
	syscall(SYS_sigaltstack, nullptr, &old);
	ss_flags_in_handler = old.flags;
	static char other[4096];
	kstack ss = {other, 0, sizeof(other)};
	ss_change_in_handler = syscall(SYS_sigaltstack, &ss, nullptr);
	calls = calls + 1;
}
void nest(int sig, ksiginfo *, void *)
{
	depth = depth + 1;
	if (depth > max_depth)
		max_depth = depth;
	calls = calls + 1;
	if (calls == 1)
		tkill_self(sig);
	depth = depth - 1;
}

// Runs fn in a child and returns its wait status.
int child_status(void (*fn)())
{
	const pid_t pid = sys_fork();
	if (pid == 0) {
		fn();
		sys_exit_group(0);
	}
	int status = -1;
	if (pid < 0 || sys_wait4(pid, &status, 0) != pid)
		return -1;
	return status;
}

void reset()
{
	calls = 0;
	last_sig = 0;
	depth = 0;
	max_depth = 0;
	memset(const_cast<ksiginfo *>(&last_info), 0, sizeof(ksiginfo));
}
} // namespace

// A handler with SA_SIGINFO gets the signal's record; the signal is
// blocked while it runs and unblocked after.
TEST(handler_gets_record_and_mask)
{
	reset();
	ASSERT_EQ(set_handler(SIGUSR1, record, SA_SIGINFO), 0);
	EXPECT_EQ(tkill_self(SIGUSR1), 0);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(last_sig, SIGUSR1);
	EXPECT_EQ(last_info.si_signo, SIGUSR1);
	EXPECT_EQ(last_info.si_code, SI_TKILL);
	EXPECT_EQ(last_info.pid, sys_getpid());
	EXPECT_EQ(last_info.uid, (unsigned)syscall(SYS_getuid));
	EXPECT_TRUE(mask_in_handler & bit(SIGUSR1));
	EXPECT_FALSE(blocked_now() & bit(SIGUSR1));
	// A record queued by the process for itself keeps its code and value.
	ksiginfo info = {};
	info.si_code = SI_QUEUE;
	info.pid = sys_getpid();
	info.value = 0x1234;
	EXPECT_EQ(syscall(SYS_rt_sigqueueinfo, sys_getpid(), SIGUSR1, &info), 0);
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(last_info.si_code, SI_QUEUE);
	EXPECT_EQ(last_info.value, 0x1234);
	set_disposition(SIGUSR1, 0);
}

namespace {
int restart_fds[2];
// The child signals its parent while the parent is blocked in a read, then
// writes one byte.
void poke_parent_then_write()
{
	sleep_ms(50);
	sys_kill(sys_getppid(), SIGUSR1);
	sleep_ms(50);
	sys_write(restart_fds[1], "z", 1);
	sys_exit_group(0);
}
long read_while_poked()
{
	const pid_t pid = sys_fork();
	if (pid == 0)
		poke_parent_then_write();
	char c = 0;
	const long r = sys_read(restart_fds[0], &c, 1);
	int status;
	sys_wait4(pid, &status, 0);
	return r;
}
} // namespace

// A read interrupted by a SA_RESTART handler goes on and gets the byte;
// without SA_RESTART it fails with -EINTR.
TEST(restart_of_interrupted_read)
{
	reset();
	ASSERT_EQ(sys_pipe(restart_fds), 0);
	ASSERT_EQ(set_handler(SIGUSR1, count_plain, SA_RESTART), 0);
	EXPECT_EQ(read_while_poked(), 1);
	EXPECT_EQ(calls, 1);
	ASSERT_EQ(set_handler(SIGUSR1, count_plain, 0), 0);
	EXPECT_EQ(read_while_poked(), -EINTR);
	EXPECT_EQ(calls, 2);
	char c;
	EXPECT_EQ(sys_read(restart_fds[0], &c, 1), 1); // the second child's byte
	sys_close(restart_fds[0]);
	sys_close(restart_fds[1]);
	set_disposition(SIGUSR1, 0);
}

// SA_ONSTACK runs the handler on the alternate stack, where the stack
// reports SS_ONSTACK and cannot be changed; sizes and modes are checked.
TEST(alternate_stack)
{
	reset();
	static char stack[16384];
	kstack ss = {stack, 0, sizeof(stack)};
	ASSERT_EQ(syscall(SYS_sigaltstack, &ss, nullptr), 0);
	ASSERT_EQ(set_handler(SIGUSR2, on_alt_stack, SA_ONSTACK), 0);
	tkill_self(SIGUSR2);
	EXPECT_EQ(calls, 1);
	EXPECT_GT(handler_sp, reinterpret_cast<unsigned long>(stack));
	EXPECT_LT(handler_sp, reinterpret_cast<unsigned long>(stack) + sizeof(stack));
	EXPECT_EQ(ss_flags_in_handler, SS_ONSTACK);
	EXPECT_EQ(ss_change_in_handler, -EPERM);
	kstack old = {};
	EXPECT_EQ(syscall(SYS_sigaltstack, nullptr, &old), 0);
	EXPECT_EQ(old.sp, stack);
	EXPECT_EQ(old.flags, 0);
	EXPECT_EQ(old.size, sizeof(stack));
	kstack small = {stack, 0, 2047};
	EXPECT_EQ(syscall(SYS_sigaltstack, &small, nullptr), -ENOMEM);
	kstack bad = {stack, 4, sizeof(stack)};
	EXPECT_EQ(syscall(SYS_sigaltstack, &bad, nullptr), -EINVAL);
	kstack off = {nullptr, SS_DISABLE, 0};
	EXPECT_EQ(syscall(SYS_sigaltstack, &off, nullptr), 0);
	EXPECT_EQ(syscall(SYS_sigaltstack, nullptr, &old), 0);
	EXPECT_EQ(old.flags, SS_DISABLE);
	set_disposition(SIGUSR2, 0);
}

// With SA_NODEFER a handler is entered again from inside itself; without
// it the second delivery waits until the first handler returns.
TEST(nested_delivery)
{
	reset();
	ASSERT_EQ(set_handler(SIGUSR1, nest, SA_NODEFER), 0);
	tkill_self(SIGUSR1);
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(max_depth, 2);
	reset();
	ASSERT_EQ(set_handler(SIGUSR1, nest, 0), 0);
	tkill_self(SIGUSR1);
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(max_depth, 1);
	set_disposition(SIGUSR1, 0);
}

namespace {
void reset_hand_child()
{
	calls = 0;
	set_handler(SIGUSR2, count_plain, SA_RESETHAND);
	tkill_self(SIGUSR2);
	if (calls != 1)
		sys_exit_group(3);
	tkill_self(SIGUSR2); // the default action now
	sys_exit_group(4);
}
void term_child() { sys_kill(sys_getpid(), SIGTERM); }
void segv_child()
{
	volatile unsigned long bad = 16; // an address nothing maps
	*reinterpret_cast<volatile int *>(bad) = 1;
}
void abort_child() { tkill_self(SIGABRT); }
void ignored_child()
{
	sys_kill(sys_getpid(), SIGCHLD);
	sys_kill(sys_getpid(), SIGURG);
	sys_kill(sys_getpid(), SIGWINCH);
	sys_exit_group(5);
}
// A blocked fatal signal waits; unblocking it kills.
void blocked_child()
{
	set_blocked(bit(SIGTERM));
	sys_kill(sys_getpid(), SIGTERM);
	unsigned long long pending = 0;
	syscall(SYS_rt_sigpending, &pending, 8);
	if (pending != bit(SIGTERM))
		sys_exit_group(6);
	set_blocked(0);
	sys_exit_group(7);
}
} // namespace

// Default actions, each in its own child.
TEST(default_actions)
{
	const struct {
		void (*fn)();
		int sig, code; // killed by sig, or exited with code
	} cases[] = {
		{term_child, SIGTERM, 0}, {segv_child, SIGSEGV, 0},   {abort_child, SIGABRT, 0},
		{ignored_child, 0, 5},    {reset_hand_child, SIGUSR2, 0}, {blocked_child, SIGTERM, 0},
	};
	for (const auto &c : cases) {
		const int status = child_status(c.fn);
		if (c.sig) {
			EXPECT_TRUE(WIFSIGNALED(status));
			EXPECT_EQ(WTERMSIG(status), c.sig);
		} else {
			EXPECT_TRUE(WIFEXITED(status));
			EXPECT_EQ(WEXITSTATUS(status), c.code);
		}
	}
}

// sigsuspend waits with its own mask and puts the old one back after the
// handler; sigtimedwait takes a blocked signal without a handler.
TEST(signal_waits)
{
	reset();
	ASSERT_EQ(set_handler(SIGUSR1, count_plain, 0), 0);
	set_blocked(bit(SIGUSR1));
	const pid_t pid = sys_fork();
	if (pid == 0) {
		sleep_ms(30);
		sys_kill(sys_getppid(), SIGUSR1);
		sys_exit_group(0);
	}
	unsigned long long none = 0;
	EXPECT_EQ(syscall(SYS_rt_sigsuspend, &none, 8), -EINTR);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(blocked_now(), bit(SIGUSR1));
	int status;
	sys_wait4(pid, &status, 0);

	set_blocked(bit(SIGUSR2));
	tkill_self(SIGUSR2);
	unsigned long long want = bit(SIGUSR2);
	ksiginfo info = {};
	kernel_timespec zero = {0, 0}, bad = {0, 1000000000}, short_wait = {0, 10000000};
	EXPECT_EQ(syscall(SYS_rt_sigtimedwait, &want, &info, &zero, 8), SIGUSR2);
	EXPECT_EQ(info.si_signo, SIGUSR2);
	EXPECT_EQ(info.si_code, SI_TKILL);
	EXPECT_EQ(syscall(SYS_rt_sigtimedwait, &want, &info, &zero, 8), -EAGAIN);
	EXPECT_EQ(syscall(SYS_rt_sigtimedwait, &want, &info, &bad, 8), -EINVAL);
	EXPECT_EQ(syscall(SYS_rt_sigtimedwait, &want, &info, &short_wait, 8), -EAGAIN);
	EXPECT_EQ(syscall(SYS_rt_sigtimedwait, &want, &info, &zero, 4), -EINVAL);
	// A signal ignored by default (SIGCHLD) that arrives during the wait is
	// still taken: it was blocked before the wait.
	set_blocked(bit(SIGCHLD));
	const pid_t child = sys_fork();
	if (child == 0) {
		sleep_ms(50);
		sys_exit_group(0);
	}
	want = bit(SIGCHLD);
	kernel_timespec two_seconds = {2, 0};
	EXPECT_EQ(syscall(SYS_rt_sigtimedwait, &want, &info, &two_seconds, 8), SIGCHLD);
	EXPECT_EQ(info.si_code, 1); // CLD_EXITED
	EXPECT_EQ(info.pid, child);
	sys_wait4(child, &status, 0);
	set_blocked(0);
	set_disposition(SIGUSR1, 0);
}

// The parent sees a child stop and continue, then die of SIGKILL.
TEST(stop_continue_and_kill)
{
	const pid_t pid = sys_fork();
	if (pid == 0) {
		for (;;)
			syscall(SYS_pause);
	}
	ASSERT_GT(pid, 0);
	int status = 0;
	EXPECT_EQ(sys_kill(pid, SIGSTOP), 0);
	EXPECT_EQ(sys_wait4(pid, &status, WUNTRACED), pid);
	EXPECT_EQ(status, (SIGSTOP << 8) | 0x7f);
	EXPECT_EQ(sys_kill(pid, SIGCONT), 0);
	EXPECT_EQ(sys_wait4(pid, &status, WCONTINUED), pid);
	EXPECT_EQ(status, 0xffff);
	EXPECT_EQ(sys_kill(pid, SIGKILL), 0);
	EXPECT_EQ(sys_wait4(pid, &status, 0), pid);
	EXPECT_EQ(status, SIGKILL);
}

// The old calls: sigaction with the 16-byte record, sigprocmask and
// sigpending work on the low word.
TEST(old_signal_calls)
{
	struct old_sigaction {
		unsigned long handler, mask, flags, restorer;
	};
	const old_sigaction ignore = {1, 0, 0, 0}, deflt = {0, 0, 0, 0};
	old_sigaction old = {~0UL, ~0UL, ~0UL, ~0UL};
	EXPECT_EQ(syscall(SYS_sigaction, SIGUSR2, &ignore, &old), 0);
	EXPECT_EQ(old.handler, 0UL);
	EXPECT_EQ(syscall(SYS_sigaction, SIGUSR2, &deflt, &old), 0);
	EXPECT_EQ(old.handler, 1UL);
	EXPECT_EQ(syscall(SYS_sigaction, SIGKILL, &ignore, nullptr), -EINVAL);
	unsigned int set = 1U << (SIGUSR2 - 1), oldset = ~0U;
	EXPECT_EQ(syscall(SYS_sigprocmask, SIG_BLOCK, &set, &oldset), 0);
	EXPECT_EQ(oldset, 0U);
	tkill_self(SIGUSR2);
	unsigned int pending = 0;
	EXPECT_EQ(syscall(SYS_sigpending, &pending), 0);
	EXPECT_EQ(pending, set);
	EXPECT_EQ(syscall(SYS_sigprocmask, 7, &set, nullptr), -EINVAL);
	// Ignoring a pending signal drops it.
	EXPECT_EQ(syscall(SYS_sigaction, SIGUSR2, &ignore, nullptr), 0);
	EXPECT_EQ(syscall(SYS_sigpending, &pending), 0);
	EXPECT_EQ(pending, 0U);
	EXPECT_EQ(syscall(SYS_sigprocmask, SIG_UNBLOCK, &set, nullptr), 0);
	syscall(SYS_sigaction, SIGUSR2, &deflt, nullptr);
}

// A process may queue a record with a kernel or kill code only to itself.
TEST(queued_records_to_others_are_checked)
{
	const pid_t pid = sys_fork();
	if (pid == 0) {
		for (;;)
			syscall(SYS_pause);
	}
	ASSERT_GT(pid, 0);
	ksiginfo info = {};
	info.si_code = 0; // SI_USER
	EXPECT_EQ(syscall(SYS_rt_sigqueueinfo, pid, SIGUSR1, &info), -EPERM);
	info.si_code = SI_TKILL;
	EXPECT_EQ(syscall(SYS_rt_tgsigqueueinfo, pid, pid, SIGUSR1, &info), -EPERM);
	EXPECT_EQ(syscall(SYS_rt_tgsigqueueinfo, pid, 0, SIGUSR1, &info), -EINVAL);
	// A queued record it may send: the child dies of it (default action).
	info.si_code = SI_QUEUE;
	EXPECT_EQ(syscall(SYS_rt_sigqueueinfo, pid, SIGUSR1, &info), 0);
	int status = 0;
	EXPECT_EQ(sys_wait4(pid, &status, 0), pid);
	EXPECT_EQ(status, SIGUSR1);
}

namespace {
constexpr long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
	       CLONE_THREAD = 0x10000, CLONE_SYSVSEM = 0x40000;
// Starts a thread of this process on stack_top running fn, which must not
// return into the caller's frame: the thread ends with exit when fn returns.
long spawn_thread(char *stack_top, void (*fn)())
{
	void **sp = reinterpret_cast<void **>(stack_top);
	*--sp = reinterpret_cast<void *>(fn);
	long ret;
	asm volatile("int $0x80\n\t"
		     "testl %%eax, %%eax\n\tjnz 1f\n\t"
		     "popl %%eax\n\tcall *%%eax\n\t"
		     "movl $1, %%eax\n\txorl %%ebx, %%ebx\n\tint $0x80\n"
		     "1:"
		     : "=a"(ret)
		     : "a"(SYS_clone), "b"(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM),
		       "c"(sp),
		       "d"(0), "S"(0), "D"(0)
		     : "memory");
	return ret;
}
void pause_forever()
{
	for (;;)
		syscall(SYS_pause);
}
char thread_stacks[3][8192] __attribute__((aligned(16)));
} // namespace

// A four-thread process stops as a whole: the parent gets exactly one
// stop report (all threads took part) and one continue report.
TEST(group_stop_of_four_threads)
{
	const pid_t pid = sys_fork();
	if (pid == 0) {
		for (auto &stack : thread_stacks)
			if (spawn_thread(stack + sizeof(stack), pause_forever) <= 0)
				sys_exit_group(9);
		pause_forever();
	}
	ASSERT_GT(pid, 0);
	sleep_ms(50); // the threads start
	int status = 0;
	EXPECT_EQ(sys_kill(pid, SIGSTOP), 0);
	EXPECT_EQ(sys_wait4(pid, &status, WUNTRACED), pid);
	EXPECT_EQ(status, (SIGSTOP << 8) | 0x7f);
	EXPECT_EQ(sys_wait4(pid, &status, WUNTRACED | WNOHANG), 0);
	EXPECT_EQ(sys_kill(pid, SIGCONT), 0);
	EXPECT_EQ(sys_wait4(pid, &status, WCONTINUED), pid);
	EXPECT_EQ(status, 0xffff);
	EXPECT_EQ(sys_wait4(pid, &status, WCONTINUED | WNOHANG), 0);
	EXPECT_EQ(sys_kill(pid, SIGKILL), 0);
	EXPECT_EQ(sys_wait4(pid, &status, 0), pid);
	EXPECT_EQ(status, SIGKILL);
}

