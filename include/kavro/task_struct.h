// The task: one thread of execution as the scheduler and the processor layer
// see it. The process subsystem adds its own members here as it arrives.
#pragma once

#include <kavro/atomic.h>
#include <kavro/cpumask.h>
#include <kavro/kernel_stat.h>
#include <kavro/entry-common.h>
#include <kavro/list.h>
#include <kavro/llist.h>
#include <kavro/mutex.h>
#include <kavro/plist.h>
#include <kavro/posix_timers.h>
#include <kavro/rcupdate.h>
#include <kavro/rbtree.h>
#include <kavro/sched.h>
#include <kavro/restart_block.h>
#include <kavro/signal.h>
#include <kavro/spinlock.h>
#include <kavro/task_work.h>
#include <kavro/types.h>
#include <x86/tlbbatch.h>

struct scheduling_class;
struct capture_control;
struct fs_struct;
struct files_struct;
struct path_walk_state;
struct sched_dl_entity;
struct rq;
struct pid;
struct thread_group_struct;
struct sighand_table;
struct cred;
struct completion;
struct nsproxy;
struct rt_mutex_wait_record;
struct futex_pi_state;

// Thread flag bits (the task's thread-information flag word).
constexpr unsigned int TIF_SIGPENDING = 2;
constexpr unsigned int TIF_NEED_RESCHED = 3;
constexpr unsigned int TIF_NOTIFY_SIGNAL = 17;
constexpr unsigned int TIF_MEMDIE = 20; // an out-of-memory victim, counted until it exits
constexpr unsigned int TIF_POLLING_NRFLAG = 21;
constexpr unsigned long _TIF_SIGPENDING = 1ul << TIF_SIGPENDING;
constexpr unsigned long _TIF_NEED_RESCHED = 1ul << TIF_NEED_RESCHED;
constexpr unsigned long _TIF_NOTIFY_SIGNAL = 1ul << TIF_NOTIFY_SIGNAL;
constexpr unsigned long _TIF_POLLING_NRFLAG = 1ul << TIF_POLLING_NRFLAG;

// A weight and its cached inverse (2^32 / weight; 0 until computed).
struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

// Decaying sums of runnable, running and loaded time (load tracking).
struct sched_avg {
	u64 last_update_time;
	u64 load_sum;
	u64 runnable_sum;
	u32 util_sum;
	u32 period_contrib;
	unsigned long load_avg;
	unsigned long runnable_avg;
	unsigned long util_avg;
	unsigned int util_est;
} __aligned(64);

// The fair class's view of a task.
struct sched_entity {
	struct load_weight load;
	struct rb_node run_node;
	u64 deadline;
	u64 min_vruntime;
	u64 min_slice;
	struct list_head group_node;
	u8 on_rq;
	u8 sched_delayed;
	u8 rel_deadline;
	u8 custom_slice;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 prev_sum_exec_runtime;
	u64 vruntime;
	s64 vlag;
	u64 slice;
	u64 nr_migrations;
	struct sched_avg avg;
};

// The real-time class's view of a task: its place in the queue of its
// priority, the ticks of real-time running the CPU-time watchdog counted,
// and the ticks left of a round-robin slice.
struct sched_rt_entity {
	struct list_head run_list;
	unsigned long timeout;
	unsigned long watchdog_stamp;
	unsigned int time_slice;
	unsigned short on_rq;
	unsigned short on_list;
	struct sched_rt_entity *back;
};

// A deadline entity: a task of the deadline class, or a run queue's fair server.
struct sched_dl_entity {
	struct rb_node rb_node;
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
	u64 dl_bw;
	u64 dl_density;
	s64 runtime;
	u64 deadline;
	unsigned int flags;
	unsigned int dl_throttled : 1;
	unsigned int dl_yielded : 1;
	unsigned int dl_non_contending : 1;
	unsigned int dl_overrun : 1;
	unsigned int dl_server : 1;
	unsigned int dl_server_active : 1;
	unsigned int dl_defer : 1;
	unsigned int dl_defer_armed : 1;
	unsigned int dl_defer_running : 1;
	struct hrtimer dl_timer;
	struct hrtimer inactive_timer;
	struct rq *rq;
	struct task_struct *(*server_pick_task)(struct sched_dl_entity *dl_se);
	// The entity whose parameters a boosted task runs with (null: its own).
	struct sched_dl_entity *pi_se;
};

// Delay accounting: how long the task waited on a run queue.
struct sched_info {
	unsigned long pcount;
	u64 run_delay;
	u64 last_arrival;
	u64 last_queued;
};

// The link of a task on a wake queue; next is non-null while it is queued.
struct wake_q_node {
	struct wake_q_node *next;
};

// The registers the context switch keeps between runs of the task.
struct thread_struct {
	unsigned long sp;
	unsigned long ip;
};

struct arch_thread;
struct blk_plug;
struct reclaim_state;

// The CPU-local temporary mappings a task holds: how many, and the entry
// installed in each (0 for an unused slot), so that a switch can take them
// down and put them back.
struct kmap_local_state {
	int depth;
	u64 saved_entries[16];
};

struct task_struct {
	unsigned long thread_flags;
	// System-call work bits (tracing, emulation, user dispatch, exit trap).
	unsigned long syscall_work;
	unsigned int __state;
	unsigned int saved_state;
	atomic_t usage;
	unsigned int flags;
	int on_cpu;
	struct llist_node wake_entry;
	unsigned int wake_entry_flags;
	int wake_cpu;
	int on_rq;
	int prio;
	int static_prio;
	int normal_prio;
	unsigned int rt_priority;
	struct sched_entity se;
	struct sched_rt_entity rt;
	// Place among the real-time tasks of its processor that could run elsewhere.
	struct plist_entry pushable_tasks;
	struct sched_dl_entity dl;
	struct sched_dl_entity *dl_server;
	const struct scheduling_class *sched_class;
	struct list_head preempt_notifiers;
	unsigned int policy;
	int nr_cpus_allowed;
	const cpumask_t *cpus_ptr;
	cpumask_t *user_cpus_ptr;
	cpumask_t cpus_mask;
	void *migration_pending;
	unsigned short migration_disabled;
	unsigned short migration_flags;
	// Priority inheritance: the task whose priority this one borrows, the
	// top waiter of each rt_mutex this one owns (under pi_lock), and the
	// wait record of the lock this one waits for.
	struct task_struct *pi_top_task;
	struct rb_tree_cached pi_waiters;
	struct rt_mutex_wait_record *pi_blocked_on;
	struct sched_info sched_info;
	struct mm_struct *mm;
	struct mm_struct *active_mm;
	unsigned long nvcsw;
	unsigned long nivcsw;
	unsigned sched_contributes_to_load : 1;
	unsigned sched_migrated : 1;
	unsigned sched_remote_wakeup : 1;
	unsigned in_iowait : 1;
	unsigned sched_reset_on_fork : 1;
	// Written by the task alone: it is inside a page fault that counts as
	// an access for the LRU.
	unsigned : 0;
	unsigned in_lru_fault : 1;
	spinlock_word pi_lock;
	struct wake_q_node wake_q;
	// Wake-up placement: how often the task switches the task it wakes.
	unsigned int wakee_flips;
	unsigned long wakee_flip_decay_ts;
	struct task_struct *last_wakee;
	int recent_used_cpu;

	// Thread information: the processor the task is on (or goes to).
	unsigned int cpu;
	// The kernel stack (its lowest word holds the end-of-stack marker).
	void *stack;
	struct thread_struct thread;
	// The processor's thread record (with the FPU register area after it).
	struct arch_thread *arch;
	// Signals sent to this thread only: queued entries and the set (bit
	// n-1 for signal n).
	struct pending_signals private_pending;
	unsigned int exit_state;
	// A kernel thread's control record.
	void *worker_private;
	int pid;
	char comm[16];
	// Block requests the task holds back to submit together; flushed
	// before it blocks.
	struct blk_plug *plug;
	// Sends SIGBUS to a task whose L1 data-cache flush request could not
	// be honoured (its core's sibling thread was active).
	struct callback_head l1d_flush_kill;
	struct kmap_local_state kmap_local;
	// The compaction run this task waits on to catch a freed block.
	struct capture_control *capture_control;
	// The reclaim this task runs, while it runs one.
	struct reclaim_state *reclaim_state;
	// Entries this task's reclaim cleared whose translations other
	// processors may still cache: flushed before the pages are reused.
	struct {
		struct arch_tlbflush_unmap_batch flush_cpus;
		bool flush_wanted;
		bool flush_writable; // a dirty entry is among them
	} tlb_ubc;
	// Syscall user dispatch: the selector, the always-allowed range and
	// whether the current call was turned into SIGSYS.
	struct syscall_dispatch_record syscall_dispatch;
	// Non-zero while the task's page faults are not to be resolved (the
	// handler goes straight to the exception-table fixup).
	int pagefault_disabled;

	// The process: ids, tree links, shared records, exit state.
	int tgid;
	atomic_t rcu_refs;
	atomic_t kstack_refs;
	struct pid *own_pid;
	struct hlist_node pid_hooks[4];
	struct task_struct *birth_parent;
	struct task_struct *report_parent;
	struct list_head child_list;
	struct list_head sibling_link;
	struct task_struct *group_head;
	struct list_head group_link;
	struct list_head all_tasks_link;
	struct list_head traced_list;
	struct list_head trace_link;
	// Tracing: the state and options (0: not traced) and the message of
	// the last event stop.
	unsigned int trace_flags;
	unsigned long trace_message;
	// The address space the task gave up at exit was dumpable by its user
	// (its owner may still inspect the task without privilege).
	bool exited_mm_user_dumpable;
	int exit_status;
	int death_signal;
	int parent_death_signal;
	u64 exec_id_parent, exec_id_self;
	struct thread_group_struct *group;
	struct sighand_table *handlers;
	u64 blocked_mask;
	spinlock_word attach_lock;
	int *tid_set_addr;
	int *tid_clear_addr;
	// Futexes: the robust-list head (a user address), the exit state and
	// the mutex that orders exit against PI-state lookups.
	u32 robust_list;
	int futex_state;
	struct mutex futex_exit_mutex;
	// The PI futex states this task owns, and a spare one for the next
	// contended PI futex it meets.
	struct list_head pi_state_list;
	struct futex_pi_state *pi_state_cache;
	struct completion *vfork_waiter;
	const struct cred *real_cred;
	const struct cred *cred;
	u64 start_time_ns, start_boottime_ns;
	struct rcu_callback rcu;
	struct fs_struct *fs;                 // root, working directory, umask; none: the first task's
	struct files_struct *files;           // open descriptors; none: the first task's table
	struct path_walk_state *nameidata;     // the path walk in progress
	// The execution-domain word (personality) and its flags.
	unsigned int personality;
	// Work to run in the task's own context: a stack, the last added first.
	struct callback_head *task_works;
	// The timer slack of the task's sleeps, and the value it returns to.
	u64 timer_slack_ns, default_timer_slack_ns;
	// Flags other tasks read while the task sets them (PFA_ bits).
	unsigned long atomic_flags;
	// The namespaces the task sees; replaced under attach_lock.
	struct nsproxy *nsproxy;
	// Signal delivery: the mask a signal wait installed over (restored
	// after its handler frame), the mask before a sigtimedwait, the
	// alternate signal stack, job-control bits, the current trace stop's
	// record, and how an interrupted call resumes.
	u64 restore_mask;
	u64 saved_blocked_mask;
	bool restore_mask_pending;
	unsigned long altstack_sp;
	size_t altstack_size;
	unsigned int altstack_flags;
	unsigned int job_control_bits;
	struct siginfo *stop_siginfo;
	struct restart_block restart;
	// Sampled user, system and guest time, and the split last reported.
	u64 utime, stime, gtime;
	struct prev_cputime prev_cputime;
	// CPU-time expiry: the work run before returning to user mode, and
	// whether it is queued.
	struct callback_head posix_cputimers_work;
	bool posix_cputimers_scheduled;
	// Thread CPU-time timers.
	struct posix_cputimers posix_cputimers;
};

// Atomic task flags: no new privileges through exec (never cleared).
constexpr unsigned int PFA_NO_NEW_PRIVS = 0;


// Task flags beyond those in <kavro/sched.h>.
constexpr unsigned int PF_IO_WORKER = 0x10;
constexpr unsigned int PF_POSTCOREDUMP = 0x8; // past the point where a core dump waits for it
constexpr unsigned int PF_SIGNALED = 0x400; // killed by a signal
constexpr unsigned int PF_NO_SETAFFINITY = 0x4000000;
constexpr unsigned int PF_BLOCK_TS = 0x20000000;

#define current get_current()

inline unsigned int task_cpu(const struct task_struct *p) { return READ_ONCE(p->cpu); }
inline bool test_tsk_thread_flag(const struct task_struct *p, unsigned int bit)
{
	return (__atomic_load_n(&p->thread_flags, __ATOMIC_RELAXED) >> bit) & 1;
}
inline void set_tsk_thread_flag(struct task_struct *p, unsigned int bit)
{
	__atomic_fetch_or(&p->thread_flags, 1ul << bit, __ATOMIC_SEQ_CST);
}
inline void clear_tsk_thread_flag(struct task_struct *p, unsigned int bit)
{
	__atomic_fetch_and(&p->thread_flags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}
inline bool test_tsk_need_resched(const struct task_struct *p) { return test_tsk_thread_flag(p, TIF_NEED_RESCHED); }
inline void set_tsk_need_resched(struct task_struct *p) { set_tsk_thread_flag(p, TIF_NEED_RESCHED); }
inline bool is_idle_task(const struct task_struct *p) { return p->flags & PF_IDLE; }
inline bool need_resched(void) { return test_tsk_need_resched(current); }

inline bool task_sigpending(const struct task_struct *p) { return test_tsk_thread_flag(p, TIF_SIGPENDING); }
inline bool signal_pending(const struct task_struct *p)
{
	return task_sigpending(p) || test_tsk_thread_flag(p, TIF_NOTIFY_SIGNAL);
}
inline bool __fatal_signal_pending(const struct task_struct *p)
{
	return READ_ONCE(p->private_pending.signal.sig) & (1ull << (SIGKILL - 1));
}
inline bool fatal_signal_pending(const struct task_struct *p)
{
	return signal_pending(p) && __fatal_signal_pending(p);
}
// Whether a sleep in state must end because of a pending signal.
inline bool signal_pending_state(unsigned int state, const struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

// Sets the current task's state with a full barrier, before the caller
// tests its wake-up condition.
inline void set_current_state(unsigned int state)
{
	__atomic_store_n(&current->__state, state, __ATOMIC_SEQ_CST);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
inline void __set_current_state(unsigned int state) { WRITE_ONCE(current->__state, state); }

// Callbacks of a task around its context switches.
struct preempt_notifier;
struct preempt_ops {
	void (*sched_in)(struct preempt_notifier *notifier, int cpu);
	void (*sched_out)(struct preempt_notifier *notifier, struct task_struct *next);
};
struct preempt_notifier {
	struct list_head link;
	const struct preempt_ops *ops;
};
inline void preempt_notifier_init(struct preempt_notifier *notifier, const struct preempt_ops *ops)
{
	INIT_LIST_HEAD(&notifier->link);
	notifier->ops = ops;
}
void preempt_notifier_register(struct preempt_notifier *notifier);
void preempt_notifier_unregister(struct preempt_notifier *notifier);
void preempt_notifier_inc(void);
void preempt_notifier_dec(void);
// The letter of the task's state in reports, and its index in "RSDTtXZPI".
char task_state_to_char(const struct task_struct *p);
unsigned int task_state_index(const struct task_struct *p);
void sched_show_task(struct task_struct *p);
void show_state_filter(unsigned int state_filter);
// Makes every real-time user task a normal one again (SysRq).
void normalize_rt_tasks(void);
