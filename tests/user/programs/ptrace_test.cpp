// Process tracing from a real tracer: trace-me and attach, signal stops,
// memory and register access, system-call stops, single steps, creation
// and exec events, a data breakpoint through the debug registers, and the
// error answers of requests the kernel must refuse.
#include <user/string.h>
#include <user/test.h>

namespace {
enum : long {
	PT_TRACEME = 0, PT_PEEKDATA = 2, PT_PEEKUSER = 3, PT_POKEDATA = 5, PT_POKEUSER = 6, PT_CONT = 7,
	PT_KILL = 8, PT_SINGLESTEP = 9, PT_GETREGS = 12, PT_SETREGS = 13, PT_GETFPREGS = 14,
	PT_ATTACH = 16, PT_DETACH = 17, PT_GETFPXREGS = 18, PT_SYSCALL = 24, PT_SETOPTIONS = 0x4200,
	PT_GETEVENTMSG = 0x4201, PT_GETSIGINFO = 0x4202, PT_SETSIGINFO = 0x4203, PT_GETREGSET = 0x4204,
	PT_SETREGSET = 0x4205, PT_SEIZE = 0x4206, PT_PEEKSIGINFO = 0x4209, PT_GET_SYSCALL_INFO = 0x420e,
	PT_GETSIGMASK = 0x420a, PT_SETSIGMASK = 0x420b, PT_INTERRUPT = 0x4207, PT_LISTEN = 0x4208,
};
enum : unsigned long {
	OPT_SYSGOOD = 0x1, OPT_FORK = 0x2, OPT_EXEC = 0x10, OPT_EXIT = 0x40, OPT_EXITKILL = 0x100000,
	OPT_SUSPEND = 0x200000,
};
constexpr int TRAP_TRACE = 2, TRAP_HWBKPT = 4;
// The user area: registers (word index), debug registers from byte 252.
enum { R_BX, R_CX, R_DX, R_SI, R_DI, R_BP, R_AX, R_DS, R_ES, R_FS, R_GS, R_ORIG_AX, R_IP, R_CS, R_FLAGS, R_SP, R_SS };
constexpr unsigned long DR_OFFSET = 252;

struct user_regs {
	unsigned long r[17];
};
struct ksiginfo {
	int si_signo, si_errno, si_code;
	int words[29];
};
struct iov32 {
	void *base;
	unsigned long len;
};

long ptrace(long req, int pid, unsigned long addr, unsigned long data)
{
	return syscall(SYS_ptrace, req, pid, addr, data);
}
long ptrace(long req, int pid, unsigned long addr, void *data)
{
	return ptrace(req, pid, addr, reinterpret_cast<unsigned long>(data));
}

bool stopped_with(int status, int code) { return (status & 0xff) == 0x7f && (status >> 8) == code; }
pid_t wait_for(pid_t pid)
{
	int status = -1;
	const pid_t r = sys_wait4(pid, &status, 0);
	return r == pid ? status : -1;
}
void stop_self() { sys_kill(sys_getpid(), SIGSTOP); }

// A child that becomes traced and stops; returns its pid (stopped, seen).
template <typename F>
pid_t traced_child(F body)
{
	const pid_t pid = sys_fork();
	if (pid == 0) {
		if (ptrace(PT_TRACEME, 0, 0, 0ul) != 0)
			sys_exit_group(100);
		stop_self();
		body();
		sys_exit_group(0);
	}
	const int status = wait_for(pid);
	return stopped_with(status, SIGSTOP) ? pid : -1;
}

volatile unsigned long shared_word = 0x1234;
volatile int watched __attribute__((aligned(4)));

// Three five-byte moves and a breakpoint, stepped through by the tracer.
extern "C" char step_code[], step_code_end[];
asm(".pushsection .text\n"
    ".globl step_code\n"
    "step_code:\n\t"
    "movl $1, %eax\n\t"
    "movl $2, %eax\n\t"
    "movl $3, %eax\n"
    ".globl step_code_end\n"
    "step_code_end:\n\t"
    "int3\n"
    ".popsection\n");
// A function for an instruction breakpoint.
extern "C" void bp_target();
asm(".pushsection .text\n"
    ".globl bp_target\n"
    "bp_target:\n\t"
    "nop\n\t"
    "ret\n"
    ".popsection\n");
} // namespace

// A signal stops a trace-me child; the tracer reads and changes its memory
// and cancels the signal (which would otherwise kill it).
TEST(traceme_signal_stop_and_memory)
{
	const pid_t pid = sys_fork();
	if (pid == 0) {
		ptrace(PT_TRACEME, 0, 0, 0ul);
		shared_word = 0x5678;
		sys_kill(sys_getpid(), SIGUSR1);
		sys_exit_group(shared_word == 0xabcd ? 7 : 1);
	}
	int status = wait_for(pid);
	ASSERT_TRUE(stopped_with(status, SIGUSR1));
	// A stop is reported once.
	int again = 0;
	EXPECT_EQ(sys_wait4(pid, &again, WNOHANG), 0);
	ksiginfo si = {};
	EXPECT_EQ(ptrace(PT_GETSIGINFO, pid, 0, &si), 0);
	EXPECT_EQ(si.si_signo, SIGUSR1);
	EXPECT_EQ(si.words[0], pid); // sent by the child itself
	unsigned long word = 0;
	const unsigned long addr = reinterpret_cast<unsigned long>(&shared_word);
	EXPECT_EQ(ptrace(PT_PEEKDATA, pid, addr, &word), 0);
	EXPECT_EQ(word, 0x5678ul);
	EXPECT_EQ(shared_word, 0x1234ul); // the tracer's own copy
	EXPECT_EQ(ptrace(PT_POKEDATA, pid, addr, 0xabcdul), 0);
	// Unmapped memory: nothing moves.
	EXPECT_EQ(ptrace(PT_PEEKDATA, pid, 0, &word), -EIO);
	EXPECT_EQ(ptrace(PT_POKEDATA, pid, 0, 1ul), -EIO);
	EXPECT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 7);
}

// A signal the tracer passes on is delivered (here it kills), and one it
// replaces is the one delivered.
TEST(tracer_chooses_the_signal)
{
	const pid_t pid = traced_child([] { sys_kill(sys_getpid(), SIGUSR1); });
	ASSERT_GT(pid, 0);
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	int status = wait_for(pid);
	ASSERT_TRUE(stopped_with(status, SIGUSR1));
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, static_cast<unsigned long>(SIGUSR2)), 0);
	status = wait_for(pid);
	EXPECT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGUSR2);
}

// At the stop after kill() returns, the saved registers show the call;
// changing eax changes what the call returned in the child.
TEST(registers_read_and_written)
{
	const pid_t pid = sys_fork();
	if (pid == 0) {
		ptrace(PT_TRACEME, 0, 0, 0ul);
		const long r = syscall(SYS_kill, sys_getpid(), SIGSTOP);
		sys_exit_group(static_cast<int>(r));
	}
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGSTOP));
	user_regs regs = {};
	ASSERT_EQ(ptrace(PT_GETREGS, pid, 0, &regs), 0);
	EXPECT_EQ(regs.r[R_ORIG_AX], static_cast<unsigned long>(SYS_kill));
	EXPECT_EQ(regs.r[R_AX], 0ul);
	EXPECT_EQ(regs.r[R_BX], static_cast<unsigned long>(pid));
	EXPECT_EQ(regs.r[R_CS] & 3, 3ul);
	unsigned long w = 0;
	EXPECT_EQ(ptrace(PT_PEEKUSER, pid, R_ORIG_AX * 4, &w), 0);
	EXPECT_EQ(w, static_cast<unsigned long>(SYS_kill));
	// The register set request gives the same 68 bytes and clamps longer buffers.
	user_regs viaset = {};
	unsigned long big[20] = {};
	iov32 iov = {big, sizeof(big)};
	EXPECT_EQ(ptrace(PT_GETREGSET, pid, 1, &iov), 0);
	EXPECT_EQ(iov.len, 68ul);
	memcpy(&viaset, big, sizeof(viaset));
	EXPECT_EQ(memcmp(&viaset, &regs, sizeof(regs)), 0);
	iov = {big, 6}; // not a whole number of words
	EXPECT_EQ(ptrace(PT_GETREGSET, pid, 1, &iov), -EINVAL);
	iov = {big, 8};
	EXPECT_EQ(ptrace(PT_GETREGSET, pid, 0x999, &iov), -EINVAL);
	// The I/O permission set cannot be written.
	EXPECT_EQ(ptrace(PT_SETREGSET, pid, 0x201, &iov), -EOPNOTSUPP);
	// FPU images: the control word after start-up is 0x37f.
	unsigned char fp[108] = {}, fx[512] = {};
	EXPECT_EQ(ptrace(PT_GETFPREGS, pid, 0, fp), 0);
	EXPECT_EQ(fp[0] | (fp[1] << 8), 0x37f);
	EXPECT_EQ(ptrace(PT_GETFPXREGS, pid, 0, fx), 0);
	EXPECT_EQ(fx[0] | (fx[1] << 8), 0x37f);
	// Bad user-area words and selectors.
	EXPECT_EQ(ptrace(PT_PEEKUSER, pid, 2, &w), -EIO);
	EXPECT_EQ(ptrace(PT_PEEKUSER, pid, 284, &w), -EIO);
	EXPECT_EQ(ptrace(PT_POKEUSER, pid, R_SS * 4, 0ul), -EIO);
	EXPECT_EQ(ptrace(PT_POKEUSER, pid, R_DS * 4, 0x10ul), -EIO); // kernel privilege
	EXPECT_EQ(ptrace(PT_POKEUSER, pid, 200, 0ul), -EIO);
	// Selectors keep their low 16 bits.
	EXPECT_EQ(ptrace(PT_POKEUSER, pid, R_DS * 4, regs.r[R_DS] | 0x10000ul), 0);
	EXPECT_EQ(ptrace(PT_PEEKUSER, pid, R_DS * 4, &w), 0);
	EXPECT_EQ(w, regs.r[R_DS]);
	// The call now returns 42 in the child.
	EXPECT_EQ(ptrace(PT_POKEUSER, pid, R_AX * 4, 41ul), 0);
	regs.r[R_AX] = 42;
	EXPECT_EQ(ptrace(PT_SETREGS, pid, 0, &regs), 0);
	EXPECT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	const int status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 42);
}

// Each step runs one instruction and stops with a trace trap.
TEST(single_step)
{
	const pid_t pid = traced_child([] {});
	ASSERT_GT(pid, 0);
	user_regs saved = {}, regs = {};
	ASSERT_EQ(ptrace(PT_GETREGS, pid, 0, &saved), 0);
	regs = saved;
	regs.r[R_IP] = reinterpret_cast<unsigned long>(step_code);
	ASSERT_EQ(ptrace(PT_SETREGS, pid, 0, &regs), 0);
	for (unsigned long i = 1; i <= 3; i++) {
		ASSERT_EQ(ptrace(PT_SINGLESTEP, pid, 0, 0ul), 0);
		ASSERT_TRUE(stopped_with(wait_for(pid), SIGTRAP));
		ASSERT_EQ(ptrace(PT_GETREGS, pid, 0, &regs), 0);
		EXPECT_EQ(regs.r[R_IP], reinterpret_cast<unsigned long>(step_code) + 5 * i);
		EXPECT_EQ(regs.r[R_AX], i);
		// The trap flag is the kernel's, not shown to the tracer.
		EXPECT_EQ(regs.r[R_FLAGS] & 0x100, 0ul);
		ksiginfo si = {};
		EXPECT_EQ(ptrace(PT_GETSIGINFO, pid, 0, &si), 0);
		EXPECT_EQ(si.si_code, TRAP_TRACE);
	}
	EXPECT_EQ(regs.r[R_IP], reinterpret_cast<unsigned long>(step_code_end));
	// Back to where it stopped; a continue runs it to its end untraced.
	ASSERT_EQ(ptrace(PT_SETREGS, pid, 0, &saved), 0);
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	const int status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Stepping through system calls (the vDSO's fast entry included) steps
// over them: the kernel runs them whole and the child ends normally.
TEST(single_step_through_system_calls)
{
	const pid_t pid = traced_child([] {
		for (int i = 0; i < 3; i++)
			syscall(SYS_getppid);
	});
	ASSERT_GT(pid, 0);
	int status = 0, steps = 0;
	for (; steps < 5000; steps++) {
		ASSERT_EQ(ptrace(PT_SINGLESTEP, pid, 0, 0ul), 0);
		status = wait_for(pid);
		if (!stopped_with(status, SIGTRAP))
			break;
	}
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_GT(steps, 10);
}

// System-call stops come in entry/exit pairs, marked with 0x80 under the
// SYSGOOD option; the exit stop shows the result.
TEST(system_call_stops)
{
	const pid_t pid = traced_child([] {
		syscall(SYS_getppid);
		syscall(SYS_getppid);
		syscall(SYS_close, -1);
	});
	ASSERT_GT(pid, 0);
	ASSERT_EQ(ptrace(PT_SETOPTIONS, pid, 0, OPT_SYSGOOD), 0);
	int entries = 0, exits = 0, getppid_exits = 0, info_entries = 0, info_exits = 0;
	bool in_call = false, order_ok = true;
	for (int guard = 0; guard < 64; guard++) {
		ASSERT_EQ(ptrace(PT_SYSCALL, pid, 0, 0ul), 0);
		const int status = wait_for(pid);
		if (WIFEXITED(status))
			break;
		ASSERT_TRUE(stopped_with(status, SIGTRAP | 0x80));
		user_regs regs = {};
		ASSERT_EQ(ptrace(PT_GETREGS, pid, 0, &regs), 0);
		// The information record says which stop this is.
		unsigned char info[96];
		memset(info, 0xee, sizeof(info));
		const long size = ptrace(PT_GET_SYSCALL_INFO, pid, sizeof(info), info);
		unsigned int arch;
		memcpy(&arch, info + 4, 4);
		EXPECT_EQ(arch, 0x40000003u);
		long long word;
		memcpy(&word, info + 24, 8);
		if (!in_call) {
			info_entries += info[0] == 1 && size == 80 && word == static_cast<long long>(regs.r[R_ORIG_AX]);
		} else {
			info_exits += info[0] == 2 && size == 33 && word == static_cast<long>(regs.r[R_AX]);
			if (regs.r[R_ORIG_AX] == static_cast<unsigned long>(SYS_close)) {
				EXPECT_EQ(word, -EBADF);
				EXPECT_EQ(info[32], 1);
			} else {
				EXPECT_EQ(info[32], 0);
			}
			// A one-byte buffer gets the op alone; the size is the record's.
			memset(info, 0xee, sizeof(info));
			EXPECT_EQ(ptrace(PT_GET_SYSCALL_INFO, pid, 1, info), 33);
			EXPECT_EQ(info[0], 2);
			EXPECT_EQ(info[1], 0xee);
		}
		if (!in_call) {
			entries++;
		} else {
			exits++;
			if (regs.r[R_ORIG_AX] == static_cast<unsigned long>(SYS_getppid)) {
				getppid_exits++;
				EXPECT_EQ(regs.r[R_AX], static_cast<unsigned long>(sys_getpid()));
			}
		}
		in_call = !in_call;
		if (regs.r[R_ORIG_AX] == static_cast<unsigned long>(SYS_exit_group) && in_call)
			order_ok = order_ok && entries == exits + 1;
	}
	EXPECT_TRUE(order_ok);
	EXPECT_EQ(getppid_exits, 2);
	EXPECT_EQ(info_entries, entries);
	EXPECT_EQ(info_exits, exits);
	// kill() at the start returned, then two getppid and exit_group entered.
	EXPECT_GE(entries, 3);
}

// Attaching to a running process stops it with SIGSTOP; a second attach is
// refused; detaching lets it run on.
TEST(attach_and_detach)
{
	int fds[2];
	ASSERT_EQ(sys_pipe(fds), 0);
	const pid_t pid = sys_fork();
	if (pid == 0) {
		char c;
		sys_read(fds[0], &c, 1);
		sys_exit_group(c == 'x' ? 9 : 1);
	}
	EXPECT_EQ(ptrace(PT_CONT, pid, 0, 0ul), -ESRCH); // not traced yet
	ASSERT_EQ(ptrace(PT_ATTACH, pid, 0, 0ul), 0);
	EXPECT_EQ(ptrace(PT_ATTACH, pid, 0, 0ul), -EPERM);
	// waitid can look at the trace stop without taking it.
	ksiginfo wi = {};
	constexpr int P_PID = 1, WSTOPPED = 2, WNOWAIT = 0x1000000, CLD_TRAPPED = 4;
	EXPECT_EQ(syscall(SYS_waitid, P_PID, pid, &wi, WSTOPPED | WNOWAIT, nullptr), 0);
	EXPECT_EQ(wi.si_signo, SIGCHLD);
	EXPECT_EQ(wi.si_code, CLD_TRAPPED);
	EXPECT_EQ(wi.words[0], pid);
	EXPECT_EQ(wi.words[2], SIGSTOP);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGSTOP));
	unsigned long word = 0;
	EXPECT_EQ(ptrace(PT_PEEKDATA, pid, reinterpret_cast<unsigned long>(&shared_word), &word), 0);
	EXPECT_EQ(word, 0x1234ul);
	EXPECT_EQ(ptrace(PT_DETACH, pid, 0, 0ul), 0);
	// Detached: requests find no tracee.
	EXPECT_EQ(ptrace(PT_PEEKDATA, pid, reinterpret_cast<unsigned long>(&shared_word), &word), -ESRCH);
	sys_write(fds[1], "x", 1);
	const int status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 9);
	sys_close(fds[0]);
	sys_close(fds[1]);
}

// Requests the kernel refuses.
TEST(refused_requests)
{
	EXPECT_EQ(ptrace(PT_ATTACH, sys_getpid(), 0, 0ul), -EPERM); // own process
	EXPECT_EQ(ptrace(PT_ATTACH, 2, 0, 0ul), -EPERM);             // a kernel thread
	EXPECT_EQ(ptrace(PT_ATTACH, 99999, 0, 0ul), -ESRCH);
	EXPECT_EQ(ptrace(PT_CONT, 99999, 0, 0ul), -ESRCH);
	const pid_t pid = traced_child([] {});
	ASSERT_GT(pid, 0);
	EXPECT_EQ(ptrace(0x420f, pid, 0, 0ul), -EIO);                   // unknown request
	EXPECT_EQ(ptrace(PT_CONT, pid, 0, 65ul), -EIO);                 // no such signal
	EXPECT_EQ(ptrace(PT_SETOPTIONS, pid, 0, OPT_SUSPEND), -EINVAL);
	EXPECT_EQ(ptrace(PT_SETOPTIONS, pid, 0, 0x400ul), -EINVAL);
	unsigned long msg = 1;
	EXPECT_EQ(ptrace(PT_GETEVENTMSG, pid, 0, &msg), 0);
	EXPECT_EQ(msg, 0ul);
	EXPECT_EQ(ptrace(PT_GETREGS, pid, 0, reinterpret_cast<void *>(0xc0000000ul)), -EFAULT);
	EXPECT_EQ(ptrace(PT_KILL, pid, 0, 0ul), 0);
	const int status = wait_for(pid);
	EXPECT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Signals queued for a stopped tracee can be looked at in place.
TEST(peek_queued_signals)
{
	const pid_t pid = traced_child([] {});
	ASSERT_GT(pid, 0);
	ASSERT_EQ(syscall(SYS_tkill, pid, SIGUSR1), 0);
	ASSERT_EQ(syscall(SYS_tkill, pid, SIGUSR2), 0);
	struct {
		unsigned long long off;
		unsigned int flags;
		int nr;
	} arg = {0, 0, 4};
	ksiginfo si[4] = {};
	EXPECT_EQ(ptrace(PT_PEEKSIGINFO, pid, reinterpret_cast<unsigned long>(&arg), si), 2);
	EXPECT_EQ(si[0].si_signo, SIGUSR1);
	EXPECT_EQ(si[1].si_signo, SIGUSR2);
	EXPECT_EQ(si[0].words[0], sys_getpid());
	arg = {1, 0, 1};
	si[0] = {};
	EXPECT_EQ(ptrace(PT_PEEKSIGINFO, pid, reinterpret_cast<unsigned long>(&arg), si), 1);
	EXPECT_EQ(si[0].si_signo, SIGUSR2);
	arg = {0, 1, 4}; // the group queue holds none
	EXPECT_EQ(ptrace(PT_PEEKSIGINFO, pid, reinterpret_cast<unsigned long>(&arg), si), 0);
	arg = {0, 0, 0};
	EXPECT_EQ(ptrace(PT_PEEKSIGINFO, pid, reinterpret_cast<unsigned long>(&arg), si), 0);
	arg = {0, 2, 1};
	EXPECT_EQ(ptrace(PT_PEEKSIGINFO, pid, reinterpret_cast<unsigned long>(&arg), si), -EINVAL);
	arg = {0, 0, -1};
	EXPECT_EQ(ptrace(PT_PEEKSIGINFO, pid, reinterpret_cast<unsigned long>(&arg), si), -EINVAL);
	EXPECT_EQ(ptrace(PT_KILL, pid, 0, 0ul), 0);
	EXPECT_TRUE(WIFSIGNALED(wait_for(pid)));
}

// The tracee's blocked mask, read and replaced; SIGKILL and SIGSTOP never
// become blocked.
TEST(blocked_mask_of_the_tracee)
{
	const pid_t pid = traced_child([] {
		unsigned long long set = 0;
		syscall(SYS_rt_sigprocmask, 0, nullptr, &set, 8);
		sys_exit_group(static_cast<int>(set >> (SIGUSR2 - 1)) & 1 ? 8 : 1);
	});
	ASSERT_GT(pid, 0);
	unsigned long long mask = ~0ull;
	EXPECT_EQ(ptrace(PT_GETSIGMASK, pid, 8, &mask), 0);
	EXPECT_EQ(mask, 0ull);
	EXPECT_EQ(ptrace(PT_GETSIGMASK, pid, 4, &mask), -EINVAL);
	mask = ~0ull;
	EXPECT_EQ(ptrace(PT_SETSIGMASK, pid, 8, &mask), 0);
	EXPECT_EQ(ptrace(PT_GETSIGMASK, pid, 8, &mask), 0);
	EXPECT_EQ(mask, ~((1ull << (SIGKILL - 1)) | (1ull << (SIGSTOP - 1))));
	EXPECT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	const int status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 8);
}

// A process already in a group stop moves to a trace stop on attach.
TEST(attach_to_a_stopped_process)
{
	const pid_t pid = sys_fork();
	if (pid == 0) {
		stop_self();
		sys_exit_group(6);
	}
	int status = 0;
	ASSERT_EQ(sys_wait4(pid, &status, WUNTRACED), pid);
	ASSERT_TRUE(stopped_with(status, SIGSTOP));
	ASSERT_EQ(ptrace(PT_ATTACH, pid, 0, 0ul), 0);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGSTOP));
	// A traced stop: requests work.
	user_regs regs = {};
	EXPECT_EQ(ptrace(PT_GETREGS, pid, 0, &regs), 0);
	EXPECT_EQ(ptrace(PT_DETACH, pid, 0, 0ul), 0);
	// Detached, it goes back to its group stop until continued.
	EXPECT_EQ(sys_kill(pid, SIGCONT), 0);
	status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 6);
}

// Seize checks its arguments before anything else.
TEST(seize_arguments)
{
	const pid_t pid = sys_fork();
	if (pid == 0) {
		stop_self();
		sys_exit_group(0);
	}
	EXPECT_EQ(ptrace(PT_SEIZE, pid, 1, 0ul), -EIO);
	EXPECT_EQ(ptrace(PT_SEIZE, pid, 0, OPT_SUSPEND), -EINVAL);
	EXPECT_EQ(ptrace(PT_SEIZE, pid, 0, 0x400ul), -EIO);
	// Only a seized tracee can be interrupted.
	EXPECT_EQ(ptrace(PT_ATTACH, pid, 0, 0ul), 0);
	EXPECT_EQ(ptrace(PT_INTERRUPT, pid, 0, 0ul), -EIO);
	sys_kill(pid, SIGKILL);
	wait_for(pid);
}

// Seize attaches without a stop and with the given options in force: the
// tracee stops only at its own signal, and its system-call stops carry the
// SYSGOOD mark.
TEST(seize_attaches_without_stopping)
{
	int fds[2];
	ASSERT_EQ(sys_pipe(fds), 0);
	const pid_t pid = sys_fork();
	if (pid == 0) {
		char c;
		sys_read(fds[0], &c, 1);
		sys_kill(sys_getpid(), SIGUSR1);
		syscall(SYS_getppid);
		sys_read(fds[0], &c, 1);
		sys_exit_group(c == 'y' ? 4 : 1);
	}
	ASSERT_EQ(ptrace(PT_SEIZE, pid, 0, OPT_SYSGOOD), 0);
	int status = 0;
	EXPECT_EQ(sys_wait4(pid, &status, WNOHANG), 0); // no stop of its own
	sys_write(fds[1], "x", 1);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGUSR1));
	ASSERT_EQ(ptrace(PT_SYSCALL, pid, 0, 0ul), 0);
	EXPECT_TRUE(stopped_with(wait_for(pid), SIGTRAP | 0x80));
	// Running on (into a read that waits), it is interrupted into a trap of
	// its own kind.
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	ASSERT_EQ(ptrace(PT_INTERRUPT, pid, 0, 0ul), 0);
	EXPECT_TRUE(stopped_with(wait_for(pid), SIGTRAP | (128 << 8)));
	ksiginfo si = {};
	EXPECT_EQ(ptrace(PT_GETSIGINFO, pid, 0, &si), 0);
	EXPECT_EQ(si.si_code, SIGTRAP | (128 << 8));
	sys_write(fds[1], "y", 1);
	ASSERT_EQ(ptrace(PT_DETACH, pid, 0, 0ul), 0);
	status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 4);
	sys_close(fds[0]);
	sys_close(fds[1]);
}

// With the fork option the new process is traced from its start (it stops
// with SIGSTOP) and the tracer learns its pid; it is not the tracer's child.
TEST(fork_event)
{
	const pid_t pid = traced_child([] {
		const pid_t g = sys_fork();
		if (g == 0)
			sys_exit_group(5);
		int st = 0;
		sys_wait4(g, &st, 0);
		sys_exit_group(WIFEXITED(st) ? WEXITSTATUS(st) + 10 : 1);
	});
	ASSERT_GT(pid, 0);
	ASSERT_EQ(ptrace(PT_SETOPTIONS, pid, 0, OPT_FORK), 0);
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGTRAP | (1 << 8)));
	unsigned long g = 0;
	ASSERT_EQ(ptrace(PT_GETEVENTMSG, pid, 0, &g), 0);
	ASSERT_GT(g, 0ul);
	const pid_t gpid = static_cast<pid_t>(g);
	ASSERT_TRUE(stopped_with(wait_for(gpid), SIGSTOP));
	EXPECT_EQ(ptrace(PT_CONT, gpid, 0, 0ul), 0);
	EXPECT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	// The grandchild's SIGCHLD, ignored by default, still stops the traced
	// child if it arrives before the child exits: its tracer sees every
	// signal.
	int status = wait_for(pid);
	if (stopped_with(status, SIGCHLD)) {
		EXPECT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
		status = wait_for(pid);
	}
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 15);
}

// exec stops a trace-me child with SIGTRAP; with the exec option it is an
// event whose message is the pid.
TEST(exec_stops)
{
	for (int with_option = 0; with_option < 2; with_option++) {
		const pid_t pid = traced_child([] {
			char *argv[] = {const_cast<char *>("hello"), nullptr};
			char *envp[] = {nullptr};
			sys_execve("/bin/hello", argv, envp);
			sys_exit_group(99);
		});
		ASSERT_GT(pid, 0);
		if (with_option)
			ASSERT_EQ(ptrace(PT_SETOPTIONS, pid, 0, OPT_EXEC), 0);
		ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
		const int status = wait_for(pid);
		EXPECT_TRUE(stopped_with(status, with_option ? (SIGTRAP | (4 << 8)) : SIGTRAP));
		if (with_option) {
			unsigned long msg = 0;
			EXPECT_EQ(ptrace(PT_GETEVENTMSG, pid, 0, &msg), 0);
			EXPECT_EQ(msg, static_cast<unsigned long>(pid));
		}
		ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
		const int end = wait_for(pid);
		EXPECT_TRUE(WIFEXITED(end));
		EXPECT_EQ(WEXITSTATUS(end), 7); // hello's own status
	}
}

// The exit event comes before the process is gone, with its exit code.
TEST(exit_event)
{
	const pid_t pid = traced_child([] { sys_exit_group(3); });
	ASSERT_GT(pid, 0);
	ASSERT_EQ(ptrace(PT_SETOPTIONS, pid, 0, OPT_EXIT), 0);
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGTRAP | (6 << 8)));
	unsigned long msg = 0;
	EXPECT_EQ(ptrace(PT_GETEVENTMSG, pid, 0, &msg), 0);
	EXPECT_EQ(msg, 3ul << 8);
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	const int status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 3);
}

// A data breakpoint set through DR0 and DR7 stops the child right after
// its write; DR6 tells which breakpoint hit.
TEST(data_breakpoint)
{
	const pid_t pid = traced_child([] {
		watched = 1;
		watched = 2;
	});
	ASSERT_GT(pid, 0);
	unsigned long v = 1;
	EXPECT_EQ(ptrace(PT_PEEKUSER, pid, DR_OFFSET + 4, &v), 0); // DR1: none
	EXPECT_EQ(v, 0ul);
	EXPECT_EQ(ptrace(PT_PEEKUSER, pid, DR_OFFSET + 24, &v), 0); // DR6: no hits
	EXPECT_EQ(v, 0xffff0ff0ul);
	EXPECT_EQ(ptrace(PT_POKEUSER, pid, DR_OFFSET + 16, 0ul), -EIO); // DR4
	const unsigned long addr = reinterpret_cast<unsigned long>(&watched);
	// A 2-byte breakpoint at an odd address is refused.
	EXPECT_EQ(ptrace(PT_POKEUSER, pid, DR_OFFSET, addr + 1), 0);
	EXPECT_EQ(ptrace(PT_POKEUSER, pid, DR_OFFSET + 28, 0x50001ul), -EINVAL);
	EXPECT_EQ(ptrace(PT_POKEUSER, pid, DR_OFFSET, addr), 0);
	// Slot 0: enabled, write, 4 bytes.
	ASSERT_EQ(ptrace(PT_POKEUSER, pid, DR_OFFSET + 28, 0xd0001ul), 0);
	EXPECT_EQ(ptrace(PT_PEEKUSER, pid, DR_OFFSET + 28, &v), 0);
	EXPECT_EQ(v, 0xd0001ul);
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGTRAP));
	ksiginfo si = {};
	EXPECT_EQ(ptrace(PT_GETSIGINFO, pid, 0, &si), 0);
	EXPECT_EQ(si.si_code, TRAP_HWBKPT);
	EXPECT_EQ(ptrace(PT_PEEKUSER, pid, DR_OFFSET + 24, &v), 0);
	EXPECT_EQ(v & 0xf, 1ul);
	EXPECT_EQ(ptrace(PT_PEEKDATA, pid, addr, &v), 0);
	EXPECT_EQ(v, 1ul); // stopped after the first write, before the second
	ASSERT_EQ(ptrace(PT_POKEUSER, pid, DR_OFFSET + 28, 0ul), 0);
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	const int status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A data breakpoint on memory the kernel writes for the child (a read
// from a pipe): the kernel's own write does not stop anything or warn.
TEST(data_breakpoint_written_by_the_kernel)
{
	int fds[2];
	ASSERT_EQ(sys_pipe(fds), 0);
	ASSERT_EQ(sys_write(fds[1], "abcd", 4), 4);
	const pid_t pid = traced_child([fds] {
		int v = 0;
		sys_read(fds[0], const_cast<int *>(&watched), 4);
		v = watched;
		sys_exit_group(v == 0x64636261 ? 0 : 1);
	});
	ASSERT_GT(pid, 0);
	const unsigned long addr = reinterpret_cast<unsigned long>(&watched);
	ASSERT_EQ(ptrace(PT_POKEUSER, pid, DR_OFFSET, addr), 0);
	ASSERT_EQ(ptrace(PT_POKEUSER, pid, DR_OFFSET + 28, 0xd0001ul), 0);
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	const int status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	sys_close(fds[0]);
	sys_close(fds[1]);
}

// An instruction breakpoint stops the child before the instruction; once
// continued, the instruction runs (it does not hit the breakpoint again).
TEST(instruction_breakpoint)
{
	const pid_t pid = traced_child([] { bp_target(); });
	ASSERT_GT(pid, 0);
	const unsigned long addr = reinterpret_cast<unsigned long>(bp_target);
	ASSERT_EQ(ptrace(PT_POKEUSER, pid, DR_OFFSET, addr), 0);
	ASSERT_EQ(ptrace(PT_POKEUSER, pid, DR_OFFSET + 28, 0x1ul), 0); // slot 0, execute
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGTRAP));
	user_regs regs = {};
	EXPECT_EQ(ptrace(PT_GETREGS, pid, 0, &regs), 0);
	EXPECT_EQ(regs.r[R_IP], addr);
	ksiginfo si = {};
	EXPECT_EQ(ptrace(PT_GETSIGINFO, pid, 0, &si), 0);
	EXPECT_EQ(si.si_code, TRAP_HWBKPT);
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	const int status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With the exit-kill option, the tracer's exit kills its tracee.
TEST(exit_kill_option)
{
	const pid_t tracer = sys_fork();
	if (tracer == 0) {
		// The tracee is the tracer's sibling, attached and left behind.
		const pid_t t = sys_fork();
		if (t == 0) {
			for (;;)
				syscall(SYS_pause);
		}
		if (ptrace(PT_ATTACH, t, 0, 0ul) != 0)
			sys_exit_group(1);
		if (!stopped_with(wait_for(t), SIGSTOP))
			sys_exit_group(2);
		if (ptrace(PT_SETOPTIONS, t, 0, OPT_EXITKILL) != 0)
			sys_exit_group(3);
		sys_exit_group(0);
	}
	const int status = wait_for(tracer);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	// The orphaned tracee is reaped by init (this program) once killed.
	int st = 0;
	const pid_t r = sys_wait4(-1, &st, 0);
	EXPECT_GT(r, 0);
	EXPECT_TRUE(WIFSIGNALED(st));
	EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

namespace {
// The child's side of the extended-state test: xmm0 gets a known pattern,
// the child stops itself (the registers stay live across the call), and
// afterwards hands back what xmm1 holds.
extern "C" {
alignas(16) unsigned char xmm0_pattern[16], xmm1_after[16];
void load_xmm_and_stop(int pid);
}
asm(".pushsection .text\n"
    ".globl load_xmm_and_stop\n"
    "load_xmm_and_stop:\n\t"
    "pushl %ebx\n\t"
    "movdqu xmm0_pattern, %xmm0\n\t"
    "pxor %xmm1, %xmm1\n\t"
    "movl 8(%esp), %ebx\n\t"
    "movl $19, %ecx\n\t" // SIGSTOP
    "movl $37, %eax\n\t" // kill
    "int $0x80\n\t"
    "movdqu %xmm1, xmm1_after\n\t"
    "popl %ebx\n\t"
    "ret\n"
    ".popsection\n");
constexpr unsigned int NT_X86_XSTATE = 0x202;
unsigned int get32(const unsigned char *p) { unsigned int v; memcpy(&v, p, 4); return v; }
void put32(unsigned char *p, unsigned int v) { memcpy(p, &v, 4); }
} // namespace

// The extended-state set: the whole XSAVE image in the standard format
// (legacy area with the live XMM registers, the software bytes, the
// header), written back only whole and only with a sound header.
TEST(extended_state_register_set)
{
	for (int i = 0; i < 16; i++)
		xmm0_pattern[i] = static_cast<unsigned char>(0xa0 + i);
	const pid_t pid = sys_fork();
	if (pid == 0) {
		ptrace(PT_TRACEME, 0, 0, 0ul);
		load_xmm_and_stop(sys_getpid());
		bool ok = true;
		for (int i = 0; i < 16; i++)
			ok = ok && xmm1_after[i] == static_cast<unsigned char>(0x30 + i);
		sys_exit_group(ok ? 9 : 1);
	}
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGSTOP));
	static unsigned char img[8192];
	iov32 iov = {img, sizeof(img)};
	ASSERT_EQ(ptrace(PT_GETREGSET, pid, NT_X86_XSTATE, &iov), 0);
	const unsigned long size = iov.len;
	ASSERT_GE(size, 576ul);
	EXPECT_EQ(size % 8, 0ul);
	EXPECT_LT(size, sizeof(img));
	EXPECT_EQ(memcmp(img + 160, xmm0_pattern, 16), 0); // xmm0
	EXPECT_EQ(get32(img + 0) & 0xffff, 0x37fu);        // control word
	EXPECT_EQ(get32(img + 464), 0x46505853u);          // software bytes
	EXPECT_EQ(get32(img + 464 + 16), static_cast<unsigned int>(size));
	const unsigned int user_mask = get32(img + 464 + 8);
	EXPECT_EQ(get32(img + 512) & 2, 2u);                // SSE state present
	EXPECT_EQ(get32(img + 512) & ~user_mask, 0u);
	for (int i = 520; i < 576; i++)
		EXPECT_EQ(img[i], 0);
	// A short buffer gets the start of the image.
	static unsigned char part[64];
	iov = {part, sizeof(part)};
	EXPECT_EQ(ptrace(PT_GETREGSET, pid, NT_X86_XSTATE, &iov), 0);
	EXPECT_EQ(iov.len, 64ul);
	EXPECT_EQ(memcmp(part, img, 64), 0);

	// Refused writes leave the registers alone.
	static unsigned char bad[8192];
	struct {
		const char *what;
		unsigned long len;
		unsigned int off;
		unsigned int value;
		long err;
	} refused[] = {
		{"short image", size - 8, 0, 0, -EFAULT},
		{"compacted header", size, 512 + 12, 0x80000000u, -EINVAL},
		{"component the task lacks", size, 512 + 4, 0x40000000u, -EINVAL},
		{"reserved header bytes", size, 512 + 20, 1, -EINVAL},
		{"reserved MXCSR bits", size, 24, 0xffff0000u, -EINVAL},
	};
	for (auto &r : refused) {
		memcpy(bad, img, size);
		if (r.off)
			put32(bad + r.off, get32(bad + r.off) | r.value);
		iov = {bad, r.len};
		if (!EXPECT_EQ(ptrace(PT_SETREGSET, pid, NT_X86_XSTATE, &iov), r.err))
			printf("refused write: %s\n", r.what);
	}
	// A whole image sets xmm1 for the child to see.
	for (int i = 0; i < 16; i++)
		img[176 + i] = static_cast<unsigned char>(0x30 + i);
	iov = {img, size};
	EXPECT_EQ(ptrace(PT_SETREGSET, pid, NT_X86_XSTATE, &iov), 0);
	iov = {bad, size};
	ASSERT_EQ(ptrace(PT_GETREGSET, pid, NT_X86_XSTATE, &iov), 0);
	EXPECT_EQ(memcmp(bad + 176, img + 176, 16), 0);
	EXPECT_EQ(memcmp(bad + 160, xmm0_pattern, 16), 0);
	EXPECT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	const int status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 9);
}

// A seized tracee's group stop is a stop event its tracer can leave it in
// with the listen request: while listening it reports nothing and takes no
// requests; an interrupt makes it report the stop again, and a SIGCONT
// ends the stop with a SIGTRAP event.
TEST(listen_keeps_a_seized_tracee_stopped)
{
	int fds[2];
	ASSERT_EQ(sys_pipe(fds), 0);
	const pid_t pid = sys_fork();
	if (pid == 0) {
		char c = 0;
		sys_read(fds[0], &c, 1);
		sys_read(fds[0], &c, 1);
		sys_exit_group(c == 'z' ? 5 : 1);
	}
	ASSERT_EQ(ptrace(PT_SEIZE, pid, 0, 0ul), 0);
	sys_write(fds[1], "a", 1);
	ASSERT_EQ(sys_kill(pid, SIGSTOP), 0);
	// The signal first: not a stop event, so no listening yet.
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGSTOP));
	EXPECT_EQ(ptrace(PT_LISTEN, pid, 0, 0ul), -EIO);
	// Passed on, it starts the group stop, reported as an event.
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, static_cast<unsigned long>(SIGSTOP)), 0);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGSTOP | (128 << 8)));
	ksiginfo si = {};
	EXPECT_EQ(ptrace(PT_GETSIGINFO, pid, 0, &si), 0);
	EXPECT_EQ(si.si_signo, SIGSTOP);
	EXPECT_EQ(si.si_code, SIGSTOP | (128 << 8));
	ASSERT_EQ(ptrace(PT_LISTEN, pid, 0, 0ul), 0);
	int status = 0;
	EXPECT_EQ(sys_wait4(pid, &status, WNOHANG), 0);
	user_regs regs;
	EXPECT_EQ(ptrace(PT_GETREGS, pid, 0, &regs), -ESRCH);
	// An interrupt: the stop is reported again, still for SIGSTOP.
	ASSERT_EQ(ptrace(PT_INTERRUPT, pid, 0, 0ul), 0);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGSTOP | (128 << 8)));
	EXPECT_EQ(ptrace(PT_GETREGS, pid, 0, &regs), 0);
	ASSERT_EQ(ptrace(PT_LISTEN, pid, 0, 0ul), 0);
	EXPECT_EQ(sys_wait4(pid, &status, WNOHANG), 0);
	// SIGCONT ends the group stop: a trap event, then the SIGCONT itself.
	ASSERT_EQ(sys_kill(pid, SIGCONT), 0);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGTRAP | (128 << 8)));
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGCONT));
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	sys_write(fds[1], "z", 1);
	status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 5);
	sys_close(fds[0]);
	sys_close(fds[1]);
}

// Listen is for seized tracees only; a tracee attached the classic way
// reports its group stop as a plain stop.
TEST(listen_needs_seize)
{
	const pid_t pid = traced_child([] {});
	ASSERT_GT(pid, 0);
	// The SIGSTOP passed on: the group stop shows as a plain stop.
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, static_cast<unsigned long>(SIGSTOP)), 0);
	ASSERT_TRUE(stopped_with(wait_for(pid), SIGSTOP));
	EXPECT_EQ(ptrace(PT_LISTEN, pid, 0, 0ul), -EIO);
	ksiginfo si = {};
	EXPECT_EQ(ptrace(PT_GETSIGINFO, pid, 0, &si), -EINVAL); // a trap without a record
	ASSERT_EQ(ptrace(PT_CONT, pid, 0, 0ul), 0);
	const int status = wait_for(pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}
