// Signals: numbers and classes, signal sets, the information record, queued
// entries and pending sets, and the generators.
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>

struct task_struct;
struct pid;
struct ucounts;

#ifdef KAVRO_HOST_TEST // the C library's macros, in host test programs
#undef SIGHUP
#undef SIGKILL
#undef SIGCHLD
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGBUS
#undef SIGFPE
#undef SIGUSR1
#undef SIGSEGV
#undef SIGUSR2
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGCONT
#undef SIGSTOP
#undef SIGTSTP
#undef SIGTTIN
#undef SIGTTOU
#undef SIGURG
#undef SIGWINCH
#undef SIGSYS
#undef SIGSTKFLT
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGVTALRM
#undef SIGPROF
#undef SIGIO
#undef SIGPOLL
#undef SIGPWR
#undef SIGRTMIN
#undef SI_USER
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_MESGQ
#undef SI_ASYNCIO
#define SI_USER kv_SI_USER
#define SI_QUEUE kv_SI_QUEUE
#define SI_TIMER kv_SI_TIMER
#define SI_MESGQ kv_SI_MESGQ
#define SI_ASYNCIO kv_SI_ASYNCIO
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_NODEFER
#undef SA_RESETHAND
#undef SA_RESTORER
#undef sigaddset
#undef sigdelset
#undef sigismember
#define siginfo kv_siginfo
#undef CLD_EXITED
#define CLD_EXITED kv_CLD_EXITED
#undef CLD_KILLED
#define CLD_KILLED kv_CLD_KILLED
#undef CLD_DUMPED
#define CLD_DUMPED kv_CLD_DUMPED
#undef CLD_TRAPPED
#define CLD_TRAPPED kv_CLD_TRAPPED
#undef CLD_STOPPED
#define CLD_STOPPED kv_CLD_STOPPED
#undef CLD_CONTINUED
#define CLD_CONTINUED kv_CLD_CONTINUED
#undef SS_ONSTACK
#define SS_ONSTACK kv_SS_ONSTACK
#undef SS_DISABLE
#define SS_DISABLE kv_SS_DISABLE
#undef SS_AUTODISARM
#define SS_AUTODISARM kv_SS_AUTODISARM
#undef MINSIGSTKSZ
#define MINSIGSTKSZ kv_MINSIGSTKSZ
#define sigset_t kv_sigset_t
#endif

constexpr int SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGBUS = 7, SIGFPE = 8,
	      SIGKILL = 9, SIGUSR1 = 10, SIGSEGV = 11, SIGUSR2 = 12, SIGPIPE = 13, SIGALRM = 14, SIGTERM = 15, SIGCHLD = 17, SIGCONT = 18,
	      SIGSTOP = 19, SIGTSTP = 20, SIGTTIN = 21, SIGTTOU = 22, SIGURG = 23, SIGWINCH = 28, SIGSYS = 31,
	      SIGSTKFLT = 16, SIGXCPU = 24, SIGXFSZ = 25, SIGVTALRM = 26, SIGPROF = 27, SIGIO = 29, SIGPOLL = SIGIO, SIGPWR = 30;
constexpr int SIGRTMIN = 32;
constexpr int NSIG_MAX = 64;

inline bool valid_signal(unsigned long sig) { return sig <= NSIG_MAX; }

// A set of signals: bit n-1 for signal n.
struct sigset_t {
	u64 sig;
};
inline u64 sig_bit(int sig) { return 1ull << (sig - 1); }
inline void sigemptyset(sigset_t *set) { set->sig = 0; }
inline void sigfillset(sigset_t *set) { set->sig = ~0ull; }
inline void sigaddset(sigset_t *set, int sig) { set->sig |= sig_bit(sig); }
inline void sigdelset(sigset_t *set, int sig) { set->sig &= ~sig_bit(sig); }
inline bool sigismember(const sigset_t *set, int sig) { return set->sig & sig_bit(sig); }
inline bool sigisemptyset(const sigset_t *set) { return !set->sig; }
inline void sigaddsetmask(sigset_t *set, u64 mask) { set->sig |= mask; }
inline void sigdelsetmask(sigset_t *set, u64 mask) { set->sig &= ~mask; }
inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig = a->sig & b->sig; }
inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig = a->sig & ~b->sig; }
inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig = a->sig | b->sig; }

// Signal classes over the classic signals 1 to 31.
constexpr u64 SIG_KERNEL_ONLY_MASK = 0x00040100;
constexpr u64 SIG_KERNEL_STOP_MASK = 0x003c0000;
constexpr u64 SIG_KERNEL_IGNORE_MASK = 0x08430000;
constexpr u64 SIG_KERNEL_COREDUMP_MASK = 0x418004fc;
constexpr u64 SYNCHRONOUS_MASK = 0x400004d8;
inline bool sig_in_class(int sig, u64 mask) { return sig >= 1 && sig < SIGRTMIN && (sig_bit(sig) & mask); }
inline bool sig_kernel_only(int sig) { return sig_in_class(sig, SIG_KERNEL_ONLY_MASK); }
inline bool sig_kernel_stop(int sig) { return sig_in_class(sig, SIG_KERNEL_STOP_MASK); }
inline bool sig_kernel_ignore(int sig) { return sig_in_class(sig, SIG_KERNEL_IGNORE_MASK); }
inline bool sig_kernel_coredump(int sig) { return sig_in_class(sig, SIG_KERNEL_COREDUMP_MASK); }

// The information record: 32 bytes in the kernel, 128 in user space.
struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		struct {
			int pid;
			u32 uid;
			unsigned long value;
			u32 pad;
		} kill;
		struct {
			int pid;
			u32 uid;
			int status;
			s32 utime, stime;
		} chld;
		struct {
			int tid;
			int overrun;
			unsigned long value;
			int sys_private; // the timer's re-arm generation, kernel only
		} timer;
		struct {
			unsigned long addr;
			int trapno;
			unsigned long lower, upper;
		} fault;
		u32 words[5];
	};
};
static_assert(sizeof(struct siginfo) == 32);
constexpr size_t SI_USER_SIZE = 128;

constexpr int SI_USER = 0, SI_FROM_KERNEL = 0x80, SI_QUEUE = -1, SI_TIMER = -2, SI_MESGQ = -3, SI_ASYNCIO = -4,
	      SI_IO_READY = -5, SI_THREAD_KILL = -6, SI_EXEC_DETHREAD = -7, SI_ASYNC_NAMELOOKUP = -60;

// Reserved information arguments: sent by a user process without details,
// and raised by the kernel.
#define SEND_NOINFO (reinterpret_cast<struct siginfo *>(0))
#define SEND_PRIV (reinterpret_cast<struct siginfo *>(1))

enum siginfo_layout_kind {
	LAYOUT_KILL,
	LAYOUT_TIMER,
	LAYOUT_POLL,
	LAYOUT_FAULT,
	LAYOUT_FAULT_TRAPNO,
	LAYOUT_FAULT_MCEERR,
	LAYOUT_FAULT_BNDERR,
	LAYOUT_FAULT_PKUERR,
	LAYOUT_FAULT_PERF,
	LAYOUT_CHLD,
	LAYOUT_RT,
	LAYOUT_SYS,
};
enum siginfo_layout_kind siginfo_layout(unsigned int sig, int si_code);
// Whether a record's layout is one the kernel knows (so its 96-byte
// expansion need not be zero).
bool known_siginfo_layout(unsigned int sig, int si_code);
int copy_siginfo_to_user(void __user *to, const struct siginfo *from);
int copy_siginfo_from_user(struct siginfo *to, const void __user *from);

// Handler flags.
constexpr unsigned long SA_NOCLDSTOP = 0x1, SA_NOCLDWAIT = 0x2, SA_SIGINFO = 0x4, SA_PROBE_UNSUPPORTED = 0x400,
			SA_EXPOSE_TAG_BITS = 0x800, SA_LOCKED_DEFAULT = 0x00800000, SA_HAS_RESTORER = 0x04000000,
			SA_ONSTACK = 0x08000000, SA_RESTART = 0x10000000, SA_NODEFER = 0x40000000,
			SA_RESETHAND = 0x80000000;
// The flags the interface knows; the others read back as 0.
constexpr unsigned long SA_KNOWN_FLAGS = SA_NOCLDSTOP | SA_NOCLDWAIT | SA_SIGINFO | SA_EXPOSE_TAG_BITS |
					 SA_HAS_RESTORER | SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND;
inline unsigned long sigaction_flags(unsigned long flags) { return flags & SA_KNOWN_FLAGS; }

// One queued signal.
constexpr unsigned int SQ_PREALLOC = 0x1;
struct sigqueue {
	struct list_head link;
	unsigned int flags;
	struct siginfo info;
	struct ucounts *ucounts;
};

// Pending signals: queued entries (oldest first) and the set.
struct pending_signals {
	struct list_head list;
	sigset_t signal;
};
inline void init_pending_signals(struct pending_signals *p)
{
	INIT_LIST_HEAD(&p->list);
	sigemptyset(&p->signal);
}

enum pid_type : int;

int send_signal_locked(int sig, struct siginfo *info, struct task_struct *t, enum pid_type type);
int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, enum pid_type type);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, enum pid_type type);
int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);
// Timer signals: an entry allocated in advance for the caller's process
// (null when the pending-signal limit is reached), queued by send_sigqueue
// (0 queued or counted as an overrun, 1 ignored, -1 no target), and given
// back when its timer is deleted (a queued entry is freed when dequeued).
struct sigqueue *sigqueue_alloc(void);
int send_sigqueue(struct sigqueue *q, struct pid *pid, enum pid_type type);
void sigqueue_free_timer(struct sigqueue *q);
// Drops the caller's queued timer signals (exec, once its timers are gone).
void flush_itimer_signals(void);
int zap_other_threads(struct task_struct *p);
// Forces sig on the current task with its default (fatal) action.
void force_fatal_sig(int sig);
void flush_sigqueue(struct pending_signals *queue);
void flush_signals(struct task_struct *t);
void recalc_sigpending(void);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
bool unhandled_signal(struct task_struct *tsk, int sig);
void signals_init(void);

struct k_sigaction;
// Installs (act) and reports (oact) the handler of sig: 0 or -EINVAL.
int do_sigaction(int sig, const struct k_sigaction *act, struct k_sigaction *oact);
// Changes the current task's blocked mask (SIGKILL and SIGSTOP stay out).
void __set_current_blocked(u64 newset);
// how 0 blocks, 1 unblocks, 2 sets; the old mask goes to oldset.
int sigprocmask(int how, u64 set, u64 *oldset);
// The signal mask of a pselect, ppoll or epoll_pwait call: a null set does
// nothing; a size other than 8 is -EINVAL, a fault -EFAULT; otherwise the
// blocked mask is saved, the user's installed, and the saved one restored
// on return to user space.
int set_user_sigmask(const u64 __user *umask, size_t sigsetsize);
// Restores the mask saved by set_user_sigmask now, unless the call was
// interrupted (then signal delivery restores it).
void restore_saved_sigmask_unless(bool interrupted);

// Signal delivery.

// Job-control bits of a task (task_struct::job_control_bits).
constexpr unsigned int JC_STOP_SIGMASK = 0xffff;
constexpr unsigned int JC_STOP_DEQUEUED = 1u << 16;
constexpr unsigned int JC_STOP_PENDING = 1u << 17;
constexpr unsigned int JC_STOP_CONSUME = 1u << 18;
constexpr unsigned int JC_TRAP_STOP = 1u << 19;
constexpr unsigned int JC_TRAP_NOTIFY = 1u << 20;
constexpr unsigned int JC_TRAPPING = 1u << 21;
constexpr unsigned int JC_LISTENING = 1u << 22;
constexpr unsigned int JC_TRAP_FREEZE = 1u << 23;
constexpr unsigned int JC_PTRACE_FROZEN = 1u << 24;
constexpr unsigned int JC_STOPPED = 1u << 26;
constexpr unsigned int JC_TRACED = 1u << 27;
constexpr unsigned int JC_PENDING_MASK = JC_STOP_PENDING | JC_TRAP_STOP | JC_TRAP_NOTIFY;

// The reasons a SIGCHLD record carries.
constexpr int CLD_EXITED = 1, CLD_KILLED = 2, CLD_DUMPED = 3, CLD_TRAPPED = 4, CLD_STOPPED = 5, CLD_CONTINUED = 6;

// Alternate-stack flags.
constexpr unsigned int SS_ONSTACK = 1, SS_DISABLE = 2, SS_AUTODISARM = 1u << 31;
constexpr size_t MINSIGSTKSZ = 2048;

struct signal_delivery;

// Takes the next signal to deliver, running default actions (stop, exit)
// on the way; true when a user handler must run (the record is filled).
bool get_signal(struct signal_delivery *ksig);
// After the frame was (or could not be) built: masks, auto-disarm, SIGSEGV.
void signal_setup_done(int failed, struct signal_delivery *ksig, int stepping);
// The next signal not in mask (private set first), or 0; type says which set.
int dequeue_signal(u64 mask, struct siginfo *info, enum pid_type *type);
// A thread marks itself exiting and hands its group signals on.
void exit_signals(struct task_struct *tsk);

// Forced signals: unblocked and not ignorable by the current task.
int force_sig_info(struct siginfo *info);
void force_sigsegv(int sig);
// The task's blocked mask, through the change that wakes other threads.
void set_current_blocked(u64 newset);

// The alternate stack: whether sp lies on it, and its save and restore in
// a user record (base, flags, size).
bool on_sig_stack(unsigned long sp);
int restore_altstack(const void __user *uss);
int __save_altstack(void __user *uss, unsigned long sp);
int do_sigaltstack(const void __user *uss, void __user *uoss, unsigned long sp, size_t min_ss_size);
