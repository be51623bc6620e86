// Tasks as the rest of the kernel sees them. The process subsystem owns
// task_struct and mm_struct; everything outside it goes through these calls.
#pragma once

#include <kavro/types.h>

struct task_struct;
struct mm_struct;
struct pt_regs;
struct wait_entry;

// Scheduling states; 0 means running or runnable.
constexpr unsigned int TASK_RUNNING = 0x0000;
constexpr unsigned int TASK_INTERRUPTIBLE = 0x0001;
constexpr unsigned int TASK_UNINTERRUPTIBLE = 0x0002;
constexpr unsigned int __TASK_STOPPED = 0x0004;
constexpr unsigned int __TASK_TRACED = 0x0008;
constexpr unsigned int TASK_PARKED = 0x0040;
constexpr unsigned int TASK_DEAD = 0x0080;
constexpr unsigned int TASK_WAKEKILL = 0x0100;
constexpr unsigned int TASK_WAKING = 0x0200;
constexpr unsigned int TASK_NOLOAD = 0x0400;
constexpr unsigned int TASK_NEW = 0x0800;
constexpr unsigned int TASK_FREEZABLE = 0x2000;
constexpr unsigned int TASK_FROZEN = 0x8000;
constexpr unsigned int TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr unsigned int TASK_IDLE = TASK_UNINTERRUPTIBLE | TASK_NOLOAD;
// States set with the task's pi_lock held.
constexpr unsigned int TASK_SPECIAL_STATES = __TASK_STOPPED | __TASK_TRACED | TASK_PARKED | TASK_DEAD | TASK_FROZEN;

// Policies.
#ifdef KAVRO_HOST_TEST // the C library's macros, in host test programs
#undef SCHED_NORMAL
#undef SCHED_FIFO
#undef SCHED_RR
#undef SCHED_BATCH
#undef SCHED_IDLE
#undef SCHED_DEADLINE
#endif
constexpr unsigned int SCHED_NORMAL = 0;
constexpr unsigned int SCHED_FIFO = 1;
constexpr unsigned int SCHED_RR = 2;
constexpr unsigned int SCHED_BATCH = 3;
constexpr unsigned int SCHED_IDLE = 5;
constexpr unsigned int SCHED_DEADLINE = 6;

// A real-time priority (1 to 99) for the real-time policies.
#ifdef KAVRO_HOST_TEST
#define sched_param kv_sched_param // the C library's, in host test programs
#endif
struct sched_param {
	int sched_priority;
};
// Sets p's policy and priority without the caller's permission checks.
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);

// Task flags.
constexpr unsigned int PF_IDLE = 0x2;
constexpr unsigned int PF_EXITING = 0x4;
constexpr unsigned int PF_WQ_WORKER = 0x20;
constexpr unsigned int PF_DUMPCORE = 0x200;
constexpr unsigned int PF_MEMALLOC = 0x800;
constexpr unsigned int PF_KSWAPD = 0x20000; // the node's reclaim thread
constexpr unsigned int PF_USER_WORKER = 1u << 14;
constexpr unsigned int PF_NOFREEZE = 0x8000;
constexpr unsigned int PF_KTHREAD = 1u << 21;
constexpr unsigned int PF_RANDOMIZE = 0x400000; // the address-space layout is randomised
// Allocation scopes (<kavro/sched_mm.h>): no file-system calls, no I/O,
// no pages that must stay movable.
constexpr unsigned int PF_MEMALLOC_NOFS = 0x40000;
constexpr unsigned int PF_MEMALLOC_NOIO = 0x80000;
constexpr unsigned int PF_MEMALLOC_PIN = 0x10000000;

// The task start-up runs as.
struct task_struct *sched_boot_task(void);
#ifdef KAVRO_HOST_TEST // the host tests keep their own current task
struct task_struct *get_current();
#else
// This processor's running task, in its per-processor area (the kernel's
// %fs segment); null before the scheduler has recorded one.
extern struct task_struct *current_task;
inline struct task_struct *get_current()
{
	struct task_struct *p;
	asm("movl %%fs:%P1, %0" : "=r"(p) : "i"(&current_task), "m"(current_task));
	return __builtin_expect(p != nullptr, 1) ? p : sched_boot_task();
}
#endif

// The task's scheduling state word, read once.
unsigned int task_state(const struct task_struct *p);
unsigned int task_flags(const struct task_struct *p);
// The task's address space; null for kernel threads.
struct mm_struct *task_mm(const struct task_struct *p);
// Live threads in the task's thread group.
int get_nr_threads(const struct task_struct *p);
// The task's priority as /proc shows it: -100..-1 real-time, 0..39 normal.
int task_prio(const struct task_struct *p);
// The load averages in fixed point (11 fraction bits), offset added, shifted left.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
// Runnable tasks, context switches and tasks waiting for I/O, over all processors.
unsigned int nr_running(void);
u64 nr_context_switches(void);
unsigned int nr_iowait(void);
struct task_struct *task_group_leader(const struct task_struct *p);
// Walks the thread-group leaders of all processes, starting and ending at
// the initial task, and the threads of one group in a ring. Callers hold
// the RCU read lock.
struct task_struct *init_task_ptr();
struct task_struct *next_task(const struct task_struct *p);
struct task_struct *next_thread(const struct task_struct *p);
// Users of an address space.
int mm_users(const struct mm_struct *mm);
// CPU time in nanoseconds, split into user and system time: of one thread,
// and of a whole thread group (its live threads and those that exited).
void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
// The task's run time in nanoseconds, including its current slice.
u64 task_sched_runtime(struct task_struct *p);
// Memory-barrier registrations: the run queue's copy follows the address
// space switched to; exec clears them.
void membarrier_update_current_mm(struct mm_struct *next_mm);
void membarrier_exec_mmap(struct mm_struct *mm);
// Makes a task running on another processor pass through the scheduler,
// so that it notices new work on its way back to user mode.
void kick_process(struct task_struct *p);
// Resource limits: the task's current (soft) value of a limit, in bytes
// or counts; RLIM_INFINITY when unlimited.
enum : unsigned int {
	RLIMIT_CPU = 0,
	RLIMIT_FSIZE = 1,
	RLIMIT_DATA = 2,
	RLIMIT_STACK = 3,
	RLIMIT_CORE = 4,
	RLIMIT_RSS = 5,
	RLIMIT_NPROC = 6,
	RLIMIT_NOFILE = 7,
	RLIMIT_MEMLOCK = 8,
	RLIMIT_AS = 9,
	RLIMIT_LOCKS = 10,
	RLIMIT_SIGPENDING = 11,
	RLIMIT_MSGQUEUE = 12,
	RLIMIT_NICE = 13,
	RLIMIT_RTPRIO = 14,
	RLIMIT_RTTIME = 15,
	RLIM_NLIMITS = 16,
};
constexpr unsigned long RLIM_INFINITY = ~0UL;
unsigned long task_rlimit(const struct task_struct *p, unsigned int limit);

// Waits until p is off its processor in the state match_state; returns
// its context-switch count then, or 0 when it left that state.
unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state);

// A reference that keeps the task's kernel stack, and with it its saved
// user register frame, in place; false when the stack is gone.
bool try_get_task_stack(struct task_struct *p);
void put_task_stack(struct task_struct *p);
// The user register frame saved at the top of the task's kernel stack.
struct pt_regs *task_pt_regs(struct task_struct *p);

// True when no other task shares the current address space.
bool current_is_single_threaded();

// Voluntary rescheduling point: yields the processor when a reschedule is
// pending; true when it did.
int __cond_resched(void);
inline int cond_resched(void) { return __cond_resched(); }

// Gives up the processor until the task is woken (or, for a running task,
// until the scheduler picks it again).
void schedule(void);
void schedule_preempt_disabled(void);
// Keeps the current task on its processor until the matching enable
// (nested calls count).
void migrate_disable(void);
void migrate_enable(void);
// The timeout that sleeps without limit (schedule_timeout, kavro/timer.h).
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffff;
long io_schedule_timeout(long timeout);
void io_schedule(void);
int io_schedule_prepare(void);
void io_schedule_finish(int token);

// Wakes p if its state matches state; 1 if it was woken.
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int default_wake_function(struct wait_entry *curr, unsigned int mode, int wake_flags, void *key);

// Wake flags.
constexpr int WF_EXEC = 0x02;
constexpr int WF_FORK = 0x04;
constexpr int WF_TTWU = 0x08;
constexpr int WF_SYNC = 0x10;
constexpr int WF_MIGRATED = 0x20;
constexpr int WF_CURRENT_CPU = 0x40;
constexpr int WF_RQ_SELECTED = 0x80;

// Tasks collected under a lock and woken after it is released.
struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};
#define WAKE_Q_TAIL (reinterpret_cast<struct wake_q_node *>(0x01))
#define DEFINE_WAKE_Q(name) struct wake_q_head name = {WAKE_Q_TAIL, &name.first}
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
void wake_up_q(struct wake_q_head *head);
inline bool wake_q_empty(const struct wake_q_head *head) { return head->first == WAKE_Q_TAIL; }

// Whether p runs on a processor right now.
int task_curr(const struct task_struct *p);
void sched_tick(void);
// Sets up the run queues and makes the caller the boot processor's idle task.
void sched_init(void);
// The outgoing processor's idle task, last thing before the processor goes:
// leave whatever address space it borrowed for the kernel's own.
void idle_task_exit(void);
// For processors that cannot run every task: narrow p to those that can
// (keeping the user's request), and give the request back.
void force_compatible_cpus_allowed_ptr(struct task_struct *p);
void relax_compatible_cpus_allowed_ptr(struct task_struct *p);
// The current task's nesting of sleeping in a blocking function.
bool in_sched_functions(unsigned long addr);
// A reference on the task structure.
void get_task_struct(struct task_struct *p);
void put_task_struct(struct task_struct *p);

// Records the task each processor runs.
void sched_set_current(int cpu, struct task_struct *p);
// This processor's scheduler clock, in nanoseconds.
u64 local_clock(void);
