// Processes: the records the threads of one process share (the thread-group
// record and the signal-handler table), the process tree, exit and waiting.
#pragma once

#include <kavro/atomic.h>
#include <kavro/completion.h>
#include <kavro/hrtimer.h>
#include <kavro/kernel_stat.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/rwsem.h>
#include <kavro/seqlock.h>
#include <kavro/pid.h>
#include <kavro/posix_timers.h>
#include <kavro/sched.h>
#include <kavro/signal.h>
#include <kavro/spinlock.h>
#include <kavro/timer.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>
#include <kavro/wait.h>

struct task_struct;
struct cred;

constexpr int _NSIG = 64;
constexpr unsigned long SIG_DFL_HANDLER = 0;
constexpr unsigned long SIG_IGN_HANDLER = 1;
// Kernel threads with this handler take only signals the kernel raises.
constexpr unsigned long SIG_KTHREAD_KERNEL = 3;

// One handler entry: handler address (0 default, 1 ignore), flags, mask.
struct k_sigaction {
	unsigned long handler;
	unsigned long flags;
	unsigned long restorer;
	sigset_t mask;
};

// What the frame code gets for a signal that a user handler takes: the
// action in force when it was taken, its record and its number.
struct signal_delivery {
	struct k_sigaction action;
	struct siginfo info;
	int signo;
};

struct sighand_table {
	spinlock_word lock;
	refcount_t refs;
	struct wait_queue_head signalfd_wqh;
	struct k_sigaction actions[_NSIG];
};

// Resource limits: current and maximum.
struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

// Task flags of process creation.
constexpr unsigned int PF_FORKNOEXEC = 0x40;
constexpr unsigned int PF_SUPERPRIV = 0x100;
constexpr unsigned int PF_NPROC_EXCEEDED = 0x1000;

// Group flags.
constexpr unsigned int GF_STOP_STOPPED = 0x1;
constexpr unsigned int GF_STOP_CONTINUED = 0x2;
constexpr unsigned int GF_GROUP_EXIT = 0x4;
constexpr unsigned int GF_CLD_STOPPED = 0x10;
constexpr unsigned int GF_CLD_CONTINUED = 0x20;
constexpr unsigned int GF_CLD_MASK = GF_CLD_STOPPED | GF_CLD_CONTINUED;
constexpr unsigned int GF_UNKILLABLE = 0x40;

struct tty_struct;

struct dump_rendezvous;

struct thread_group_struct {
	refcount_t group_refs;
	atomic_t live_threads;
	int thread_count;
	int running_threads;
	struct list_head thread_list;
	struct wait_queue_head wait_chldexit;
	struct task_struct *signal_target;
	struct list_head fork_watchers;
	struct pending_signals group_pending;
	struct rlimit rlimits[RLIM_NLIMITS];
	short oom_score_adj, oom_score_adj_floor;
	// The out-of-memory killer's: the address space of the group's victim
	// (referenced), the preferred-victim mark, and the reaper's queue entry.
	struct mm_struct *oom_mm;
	bool oom_flag_origin;
	struct task_struct *oom_reap_task;
	struct thread_group_struct *oom_reap_next;
	struct timer_list oom_reap_timer;
	struct pid *group_pids[PID_TYPES];
	unsigned int group_flags;
	int group_exit_status;
	int group_stop_count;
	// The core dump in progress (its rendezvous of the other threads), or null.
	struct dump_rendezvous *core_dump_state;
	unsigned is_subreaper : 1;
	unsigned has_subreaper : 1;
	unsigned is_session_leader : 1;
	// The controlling terminal (a counted reference) and, after a hang-up,
	// the foreground group it had, for the session leader's exit.
	struct tty_struct *tty;
	struct pid *tty_old_pgrp;
	unsigned long max_rss;
	u64 dead_runtime;
	// CPU time of reaped children (and theirs), in nanoseconds.
	u64 reaped_user_time, reaped_system_time;
	unsigned long dead_voluntary_switches, dead_involuntary_switches;
	unsigned long reaped_voluntary_switches, reaped_involuntary_switches;
	unsigned long reaped_max_rss;
	// Held by exec from its credential preparation to its set-up, and
	// for writing while it switches address spaces.
	struct mutex cred_guard_mutex;
	struct rw_semaphore exec_update_lock;
	// The thread whose exec is ending the others, or null: they leave
	// one by one, without making a group exit of it.
	struct task_struct *exec_waiter;
	// What the exec waiter waits for: above 0, the threads still to be
	// released (each release counts down and wakes it at 0); -1, the old
	// leader to become a zombie (its exit wakes it).
	int exec_notify_count;
	// Timers: the real interval timer and its reload interval, the CPU
	// interval timers (profiling, virtual), the POSIX timers and the next
	// id to try; all under the handler lock.
	struct hrtimer real_timer;
	ktime_t it_real_incr;
	struct cpu_itimer_rec {
		u64 expires;
		u64 incr;
	} it[2];
	struct list_head posix_timers;
	unsigned int next_posix_timer_id;
	// Sampled times of threads that exited, the split last reported for
	// the process, and its running totals for process CPU timers.
	u64 dead_utime, dead_stime;
	seqcount_t stats_lock;
	struct prev_cputime prev_cputime;
	struct thread_group_cputimer cputimer;
	struct posix_cputimers posix_cputimers;
};

// Resource limits of a task's process: 0, or -EINVAL (resource or values
// out of range), -EPERM (a raised maximum without the resource capability).
// new_rlim and old_rlim may be null.
int do_prlimit(struct task_struct *tsk, unsigned int resource, const struct rlimit *new_rlim, struct rlimit *old_rlim);
// Makes the caller's process the leader of a new session and process
// group: the session id, or -EPERM.
int ksys_setsid(void);
// Resource usage of a task: RUSAGE_SELF, RUSAGE_CHILDREN, RUSAGE_THREAD, or
// RUSAGE_BOTH (self and reaped children, for wait).
constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;
constexpr int RUSAGE_BOTH = -2;
constexpr int RUSAGE_THREAD = 1;
struct rusage {
	long utime_sec, utime_usec, stime_sec, stime_usec;
	long maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals, nvcsw,
		nivcsw;
};
void getrusage(struct task_struct *p, int who, struct rusage *r);

// Exit phases.
constexpr unsigned int EXIT_DEAD = 0x10;
constexpr unsigned int EXIT_ZOMBIE = 0x20;
constexpr unsigned int EXIT_TRACE = EXIT_ZOMBIE | EXIT_DEAD;

// The task-list lock: the process tree, the pid links and the counts.
extern rwlock_t tasklist_lock;
// Tasks that have a pid (idle tasks excluded), the limit on them, and all
// tasks ever made.
extern int task_count;
extern int thread_limit;
extern unsigned long fork_count;
int nr_processes(void);
// This processor's count of thread groups, as one is released.
void process_count_dec(void);

bool thread_group_leader(const struct task_struct *p);
bool thread_group_empty(const struct task_struct *p);
struct task_struct *find_alive_thread(struct task_struct *p);

// Handler tables and group records.
void __cleanup_sighand(struct sighand_table *sighand);
// Gives the task a handler table of its own (exec): 0 or -ENOMEM.
int unshare_sighand(struct task_struct *me);
// The task's handler table with its lock held (interrupts saved), or null
// once the task has been released.
struct sighand_table *lock_task_sighand(struct task_struct *t, unsigned long *flags);
// Sets every handler of the task to "ignore" (kernel daemons that must never
// keep zombie children).
void ignore_signals(struct task_struct *t);
// Tells the parent that tsk changed state; true when nobody will wait for it.
bool do_notify_parent(struct task_struct *tsk, int sig);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);


// Sends sig to every member of the process group pid (priv: from the
// kernel); 0 when any send succeeded, else an error.
int kill_pgrp(struct pid *pid, int sig, int priv);

// Exit.
[[noreturn]] void do_exit(long code);
// Whether the current task's process group would be orphaned.
bool is_current_pgrp_orphaned(void);
[[noreturn]] void do_group_exit(int exit_code);
void release_task(struct task_struct *p);

// Waiting.
constexpr int WNOHANG = 0x1;
constexpr int WUNTRACED = 0x2;
constexpr int WSTOPPED = 0x2;
constexpr int WEXITED = 0x4;
constexpr int WCONTINUED = 0x8;
constexpr int WNOWAIT = 0x01000000;
constexpr int WAIT_NOTHREAD = 0x20000000;
constexpr int WAIT_ALL = 0x40000000;
constexpr int WAIT_CLONE = static_cast<int>(0x80000000);

struct rusage;
long kernel_wait4(int upid, int __user *stat_addr, int options, struct rusage *ru);
// Waits in the kernel for one child; its number, with the status stored.
int kernel_wait(int pid, int *stat);

// The task's reference counts beyond the structure's own.
void put_task_struct_rcu_user(struct task_struct *task);
void __put_task_struct(struct task_struct *task);
