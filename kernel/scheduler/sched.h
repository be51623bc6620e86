// The scheduler's own declarations: run queues, the scheduling classes and
// the helpers the classes share.
#pragma once

#include <kavro/atomic.h>
#include <kavro/cpu.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/jump_label.h>
#include <kavro/list.h>
#include <kavro/preempt.h>
#include <kavro/rbtree.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/stop_machine.h>
#include <kavro/task_struct.h>
#include <kavro/capability.h>
#include <x86/idle.h>
#include <x86/nmi.h>
#include <x86/thread.h>
#include <kavro/context_tracking.h>
#include <kavro/kthread.h>
#include <kavro/rcupdate.h>
#include <kavro/smp.h>
#include <kavro/tick.h>

// Priorities: 0-99 real time, 100-139 fair (nice -20 to 19).
constexpr int MAX_RT_PRIO = 100;
constexpr int MAX_PRIO = 140;
constexpr int DEFAULT_PRIO = 120;
constexpr int MAX_DL_PRIO = 0;
inline constexpr int NICE_TO_PRIO(int nice) { return nice + DEFAULT_PRIO; }
inline constexpr int PRIO_TO_NICE(int prio) { return prio - DEFAULT_PRIO; }

constexpr unsigned long NICE_0_LOAD = 1024;
constexpr unsigned long SCHED_CAPACITY_SCALE = 1024;
constexpr int SCHED_CAPACITY_SHIFT = 10;
using ::TICK_NSEC;
constexpr u32 WEIGHT_IDLEPRIO = 3;
constexpr u32 WMULT_IDLEPRIO = 1431655765;

// Queue membership.
constexpr int TASK_ON_RQ_QUEUED = 1;
constexpr int TASK_ON_RQ_MIGRATING = 2;

// Enqueue and dequeue flags.
constexpr int DEQUEUE_SLEEP = 0x01;
constexpr int DEQUEUE_SAVE = 0x02;
constexpr int DEQUEUE_MOVE = 0x04;
constexpr int DEQUEUE_NOCLOCK = 0x08;
constexpr int DEQUEUE_SPECIAL = 0x10;
constexpr int DEQUEUE_MIGRATING = 0x100;
constexpr int DEQUEUE_DELAYED = 0x200;
constexpr int ENQUEUE_WAKEUP = 0x01;
constexpr int ENQUEUE_RESTORE = 0x02;
constexpr int ENQUEUE_MOVE = 0x04;
constexpr int ENQUEUE_NOCLOCK = 0x08;
constexpr int ENQUEUE_MIGRATED = 0x40;
constexpr int ENQUEUE_INITIAL = 0x80;
constexpr int ENQUEUE_DELAYED = 0x200;
constexpr int ENQUEUE_RQ_SELECTED = 0x400;

// Run-queue clock update flags.
constexpr unsigned int RQCF_REQ_SKIP = 0x01;
constexpr unsigned int RQCF_ACT_SKIP = 0x02;
constexpr unsigned int RQCF_UPDATED = 0x04;

// Load tracking.
constexpr u32 LOAD_AVG_PERIOD = 32;
constexpr u32 LOAD_AVG_MAX = 47742;
constexpr u32 PELT_MIN_DIVIDER = LOAD_AVG_MAX - 1024;
constexpr unsigned int UTIL_AVG_UNCHANGED = 0x80000000;

struct rq_flags {
	unsigned long flags;
	unsigned int clock_update_flags;
};

struct balance_callback {
	struct balance_callback *next;
	void (*func)(struct rq *rq);
};

struct cfs_rq {
	struct load_weight load;
	unsigned int nr_running;
	unsigned int h_nr_running;
	unsigned int h_nr_runnable;
	unsigned int idle_nr_running;
	unsigned int idle_h_nr_running;
	unsigned int h_nr_delayed;
	s64 avg_vruntime;
	u64 avg_load;
	u64 zero_vruntime;
	struct rb_tree_cached tasks_timeline;
	struct sched_entity *curr;
	struct sched_entity *next;
	struct sched_avg avg;
	u64 last_update_time_copy;
	struct {
		spinlock_word lock;
		int nr;
		unsigned long load_avg;
		unsigned long util_avg;
		unsigned long runnable_avg;
	} removed __aligned(64);
};

// The real-time queue: one first-in-first-out list per priority, a bitmap
// of the non-empty ones (bit MAX_RT_PRIO always set, as the end of a
// search), and the tasks that could run on another processor.
struct rt_prio_array {
	u32 bitmap[4];
	struct list_head queue[MAX_RT_PRIO];
};
struct rt_rq {
	struct rt_prio_array active;
	unsigned int rt_nr_running;
	unsigned int rr_nr_running;
	struct {
		int curr;
		int next;
	} highest_prio;
	bool overloaded;
	struct plist_list pushable_tasks;
	int rt_queued;
};
// The deadline queue: entities by absolute deadline, and the bandwidth
// bookkeeping (units of 2^-20 of a processor).
struct dl_rq {
	struct rb_tree_cached root;
	unsigned int dl_nr_running;
	struct {
		u64 curr;
		u64 next;
	} earliest_dl;
	int overloaded;
	struct rb_tree_cached pushable_dl_tasks_root;
	u64 running_bw;
	u64 this_bw;
	u64 extra_bw;
	u64 max_bw;
	u64 bw_ratio;
};

struct root_domain;
struct sched_domain;
struct affinity_context;
struct cpuidle_state;

struct rq {
	spinlock_word __lock;
	unsigned int nr_running;
	unsigned int ttwu_pending;
	u64 nr_switches;
	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;
	struct sched_dl_entity fair_server;
	unsigned int nr_uninterruptible;
	struct task_struct *curr;
	struct sched_dl_entity *dl_server;
	struct task_struct *idle;
	struct task_struct *stop;
	unsigned long next_balance;
	struct mm_struct *prev_mm;
	unsigned int clock_update_flags;
	u64 clock;
	u64 clock_task;
	u64 clock_pelt;
	unsigned long lost_idle_time;
	u64 clock_pelt_idle;
	u64 clock_idle;
	u64 clock_pelt_idle_copy;
	u64 clock_idle_copy;
	atomic_t nr_iowait;
	int membarrier_state;
	struct root_domain *rd;
	struct sched_domain *sd;
	unsigned long cpu_capacity;
	struct balance_callback *balance_callback;
	unsigned char nohz_idle_balance;
	unsigned char idle_balance;
	unsigned long misfit_task_load;
	int active_balance;
	int push_cpu;
	int cpu;
	int online;
	struct list_head cfs_tasks;
	struct sched_avg avg_rt;
	struct sched_avg avg_dl;
	u64 idle_stamp;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	struct task_struct *hotplug_wait;
	u64 prev_steal_time;
	unsigned long calc_load_update;
	long calc_load_active;
	unsigned int nr_pinned;
	int push_busy;
	struct cpu_stop_work push_work;
	// The idle state this processor is in (set by the idle framework).
	struct cpuidle_state *idle_state;
	// Remote wake-ups queued for this processor.
	struct llist_head wake_list;
};

// The table every scheduling class fills; an empty slot is not supported.
struct scheduling_class {
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	bool (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct rq *rq);
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p);
	void (*wakeup_preempt)(struct rq *rq, struct task_struct *p, int flags);
	int (*balance)(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
	struct task_struct *(*pick_task)(struct rq *rq);
	struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p, struct task_struct *next);
	void (*set_next_task)(struct rq *rq, struct task_struct *p, bool first);
	int (*select_task_rq)(struct task_struct *p, int task_cpu, int flags);
	void (*migrate_task_rq)(struct task_struct *p, int new_cpu);
	void (*task_woken)(struct rq *rq, struct task_struct *p);
	void (*set_cpus_allowed)(struct task_struct *p, struct affinity_context *ctx);
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	struct rq *(*find_lock_rq)(struct task_struct *p, struct rq *rq);
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);
	void (*switching_to)(struct rq *rq, struct task_struct *p);
	void (*switched_from)(struct rq *rq, struct task_struct *p);
	void (*switched_to)(struct rq *rq, struct task_struct *p);
	void (*reweight_task)(struct rq *rq, struct task_struct *p, const struct load_weight *lw);
	void (*prio_changed)(struct rq *rq, struct task_struct *p, int oldprio);
	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *p);
	void (*update_curr)(struct rq *rq);
};

// The five classes, one array in priority order: a class lies before every
// class below it.
extern const struct scheduling_class sched_classes[5];
#define stop_sched_class (sched_classes[0])
#define dl_sched_class (sched_classes[1])
#define rt_sched_class (sched_classes[2])
#define fair_sched_class (sched_classes[3])
#define idle_sched_class (sched_classes[4])
#define for_each_class(c) for (const struct scheduling_class *c = &sched_classes[0]; c != &sched_classes[5]; c++)
// a is above b in priority.
inline bool sched_class_above(const struct scheduling_class *a, const struct scheduling_class *b)
{
	return a < b;
}

struct affinity_context {
	const struct cpumask *new_mask;
	struct cpumask *user_mask;
	unsigned int flags;
};
constexpr unsigned int SCA_CHECK = 0x01;
constexpr unsigned int SCA_MIGRATE_DISABLE = 0x02;
constexpr unsigned int SCA_MIGRATE_ENABLE = 0x04;
constexpr unsigned int SCA_USER = 0x08;

// The run queues, one per possible processor.
extern struct rq runqueues[NR_CPUS];
inline struct rq *cpu_rq(unsigned int cpu) { return &runqueues[cpu]; }
inline struct rq *this_rq() { return cpu_rq(smp_processor_id()); }
inline struct rq *task_rq(const struct task_struct *p) { return cpu_rq(task_cpu(p)); }
inline struct task_struct *cpu_curr(unsigned int cpu) { return READ_ONCE(cpu_rq(cpu)->curr); }
inline int cpu_of(const struct rq *rq) { return rq->cpu; }
inline u64 rq_clock(const struct rq *rq) { return rq->clock; }
inline u64 rq_clock_task(const struct rq *rq) { return rq->clock_task; }
inline u64 rq_clock_pelt(const struct rq *rq) { return rq->clock_pelt - rq->lost_idle_time; }
inline bool task_on_rq_queued(const struct task_struct *p) { return READ_ONCE(p->on_rq) == TASK_ON_RQ_QUEUED; }
inline bool task_on_rq_migrating(const struct task_struct *p) { return READ_ONCE(p->on_rq) == TASK_ON_RQ_MIGRATING; }
inline bool task_on_cpu(const struct rq *rq, const struct task_struct *p) { return p->on_cpu; }
inline bool task_current(const struct rq *rq, const struct task_struct *p) { return rq->curr == p; }
inline bool fair_policy(unsigned int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE; }
inline bool task_has_idle_policy(const struct task_struct *p) { return p->policy == SCHED_IDLE; }
inline struct task_struct *task_of(struct sched_entity *se) { return container_of(se, struct task_struct, se); }
inline struct cfs_rq *cfs_rq_of(struct sched_entity *se) { return &task_rq(task_of(se))->cfs; }
inline struct rq *rq_of(struct cfs_rq *cfs_rq) { return container_of(cfs_rq, struct rq, cfs); }

inline void raw_spin_rq_lock(struct rq *rq) { _raw_spin_lock(&rq->__lock); }
inline void raw_spin_rq_unlock(struct rq *rq) { _raw_spin_unlock(&rq->__lock); }
inline bool raw_spin_rq_trylock(struct rq *rq) { return _raw_spin_trylock(&rq->__lock); }
inline void raw_spin_rq_lock_nested(struct rq *rq, int subclass) { raw_spin_rq_lock(rq); }
inline void rq_lock_irqsave(struct rq *rq, struct rq_flags *rf) { rf->flags = _raw_spin_lock_irqsave(&rq->__lock); }
inline void rq_unlock_irqrestore(struct rq *rq, struct rq_flags *rf) { _raw_spin_unlock_irqrestore(&rq->__lock, rf->flags); }
inline void rq_lock(struct rq *rq, struct rq_flags *rf) { raw_spin_rq_lock(rq); }
inline void rq_unlock(struct rq *rq, struct rq_flags *rf) { raw_spin_rq_unlock(rq); }

// Core (core.cpp).
void update_rq_clock(struct rq *rq);
void resched_curr(struct rq *rq);
void resched_cpu(int cpu);
void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags);
void enqueue_task(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf);
struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf);
void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf);
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);
struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
void put_prev_set_next_task(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
void set_load_weight(struct task_struct *p, bool update_load);
// 1 once sched_init has finished.
extern int scheduler_running;
bool sched_task_on_rq(const struct task_struct *p);
int idle_cpu(int cpu);
int available_idle_cpu(int cpu);
void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx);
void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx);
int select_task_rq(struct task_struct *p, int cpu, int *wake_flags);
bool is_cpu_allowed(struct task_struct *p, int cpu);
void do_balance_callbacks(struct rq *rq);
void queue_balance_callback(struct rq *rq, struct balance_callback *head, void (*func)(struct rq *rq));

// The fair class (fair.cpp).
extern unsigned int sysctl_sched_base_slice;
void init_cfs_rq(struct cfs_rq *cfs_rq);
void update_sysctl(void);
void init_entity_runnable_average(struct sched_entity *se);
void post_init_entity_util_avg(struct task_struct *p);
u64 avg_vruntime(struct cfs_rq *cfs_rq);
bool entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se);
s64 entity_lag(u64 avruntime, struct sched_entity *se);
struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq);
struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_task_fair(struct rq *rq);
void reweight_task_fair(struct rq *rq, struct task_struct *p, const struct load_weight *lw);
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
void update_curr_common(struct rq *rq);
unsigned long cpu_util_cfs(int cpu);
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags);
int select_idle_sibling(struct task_struct *p, int prev, int target);
void __update_idle_core(struct rq *rq);
struct sched_group *sched_balance_find_dst_group(struct sched_domain *sd, struct task_struct *p, int this_cpu);
// Processors with SMT siblings online: a counting switch.
extern int sched_smt_present;
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

// Load tracking (pelt.cpp).
int __update_load_avg_blocked_se(u64 now, struct sched_entity *se);
int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se);
int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq);
int update_rt_rq_load_avg(u64 now, struct rq *rq, int running);
int update_dl_rq_load_avg(u64 now, struct rq *rq, int running);
int update_other_load_avgs(struct rq *rq);
u64 decay_load(u64 val, u64 n);
void update_idle_rq_clock_pelt(struct rq *rq);
void update_rq_clock_pelt_lost_idle(struct rq *rq);
inline u32 get_pelt_divider(const struct sched_avg *avg) { return PELT_MIN_DIVIDER + avg->period_contrib; }

// Load averages (loadavg.cpp).
void calc_global_load_tick(struct rq *rq);
long calc_load_fold_active(struct rq *rq, long adjust);

// Clock (clock.cpp).
u64 sched_clock_cpu(int cpu);
void sched_clock_tick(void);

// The idle class (idle.cpp).
void init_idle(struct task_struct *idle, int cpu);

// Reports and helpers from other parts of the kernel.
void smp_send_reschedule(int cpu);
u64 ktime_get_ns(void);

// Load averages.
extern unsigned long avenrun[3];
unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active);
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n);
void calc_global_load(void);
void calc_load_init(unsigned long start);
unsigned long calc_load_update_global(void);
void calc_load_add_global(long delta);

// Start-up, tasks and affinity (task.cpp, core.cpp).
void sched_init_rq(int cpu);
void sched_init_task(struct task_struct *p);
int select_fallback_rq(int cpu, struct task_struct *p);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
// User masks (requested through the affinity call): allocation, the copy at
// fork (0 or -ENOMEM) and the release when the task is freed.
cpumask_t *alloc_user_cpus_ptr(int node);
int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node);
void release_user_cpus_ptr(struct task_struct *p);
int sched_setscheduler_fair(struct task_struct *p, unsigned int policy, int nice);
int sched_fork(unsigned long clone_flags, struct task_struct *p);
int sched_cgroup_fork(struct task_struct *p, void *kargs);
void wake_up_new_task(struct task_struct *p);
const struct scheduling_class *__setscheduler_class(int policy, int prio);
void check_class_changing(struct rq *rq, struct task_struct *p, const struct scheduling_class *prev_class);
void check_class_changed(struct rq *rq, struct task_struct *p, const struct scheduling_class *prev_class,
			 int oldprio);
void schedule_idle(void);
void do_idle(void);
[[noreturn]] void cpu_startup_entry(int state);
void sched_clock_init(void);
int sched_clock_init_late(void);
// Switches the scheduler clock to the raw clock, continuing where the
// filtered clock was.
void sched_clock_mark_stable(void);
void sched_set_stop_task(int cpu, struct task_struct *stop);
int task_nice(const struct task_struct *p);
void yield(void);
// Yields the processor: the class's yield step, then schedule.
void do_sched_yield(void);
struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu);
void migrate_disable_switch(struct rq *rq, struct task_struct *p);
void sched_submit_work(struct task_struct *tsk);
void sched_update_worker(struct task_struct *tsk);
void free_user_cpus_ptr_rcu(cpumask_t *mask);
const struct cpumask *sched_single_cpu_mask(int cpu);

// Services of other subsystems (stand-ins in sched_standins.cpp).
// On while the local timer stops in deep idle and must hand over to the
// broadcast device around a halt.
extern struct static_key arch_needs_tick_broadcast;
void __blk_flush_plug(struct blk_plug *plug, bool from_schedule);
// Performance events: software event numbers and the switch hooks.
constexpr unsigned int PERF_COUNT_SW_CONTEXT_SWITCHES = 3;
constexpr unsigned int PERF_COUNT_SW_CPU_MIGRATIONS = 4;
struct pt_regs;
bool perf_sw_event_enabled(unsigned int event_id);
void __perf_sw_event(unsigned int event_id, u64 nr, struct pt_regs *regs, u64 addr);
void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next);
void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task);
void perf_event_task_tick(void);
void arch_cpu_idle_enter(void);
[[noreturn]] void arch_cpu_idle_dead(void);
void cpuhp_report_idle_dead(void);
void cpuhp_online_idle(int state);
// Drops the scheduler's hold on a dead task (the process code frees it).
[[noreturn]] void do_task_dead(void);

// Scheduling attributes of a policy change.
struct sched_attr {
	u32 size;
	u32 sched_policy;
	u64 sched_flags;
	s32 sched_nice;
	u32 sched_priority;
	u64 sched_runtime;
	u64 sched_deadline;
	u64 sched_period;
	u32 sched_util_min;
	u32 sched_util_max;
};
int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi);
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr);
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
bool can_nice(struct task_struct *p, long nice);
bool check_same_owner(struct task_struct *p);

// The wake list: remote activations through the single-call queue (CSD_TYPE_TTWU).
bool ttwu_queue_wakelist(struct task_struct *p, int cpu, int wake_flags);
void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags);
void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next);
void fire_sched_in_preempt_notifiers(struct task_struct *curr);

// Diagnostics and processor-set hooks (diagnostics.cpp).
unsigned long get_wchan(struct task_struct *p);
void dump_cpu_task(int cpu);
int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
int task_can_attach(struct task_struct *p);
void call_trace_sched_update_nr_running(struct rq *rq, int count);
int dl_cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
void arch_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu);

// Moving running tasks through the stop task (migration.cpp).
constexpr unsigned short MDF_PUSH = 0x1;
struct set_affinity_pending;
struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
	struct set_affinity_pending *pending;
};
int migration_cpu_stop(void *data);
int push_cpu_stop(void *arg);
int __set_cpus_allowed_ptr(struct task_struct *p, struct affinity_context *ctx);
int __set_cpus_allowed_ptr_locked(struct task_struct *p, struct affinity_context *ctx, struct rq *rq,
				  struct rq_flags *rf);

// Exec placement, priority inheritance and deferred balance callbacks (pi.cpp).
constexpr int ENQUEUE_HEAD = 0x10;
constexpr int ENQUEUE_REPLENISH = 0x20;
constexpr int BW_SHIFT = 20;
constexpr u64 RUNTIME_INF = ~0ull;
void sched_exec(void);
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task);
void rt_mutex_pre_schedule(void);
void rt_mutex_schedule(void);
void rt_mutex_post_schedule(void);
void rt_mutex_futex_pre_schedule(void);
void rt_mutex_futex_post_schedule(void);
unsigned long to_ratio(u64 period, u64 runtime);

// Deadline bandwidth and admission (deadline_bw.cpp).
constexpr u64 BW_UNIT = 1ull << BW_SHIFT;
constexpr int RATIO_SHIFT = 8;
constexpr int DL_SCALE = 10;
constexpr u64 SCHED_FLAG_RECLAIM = 0x02;
constexpr u64 SCHED_FLAG_DL_OVERRUN = 0x04;
constexpr u64 SCHED_FLAG_SUGOV = 0x10000000;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern unsigned int sysctl_sched_dl_period_max;
extern unsigned int sysctl_sched_dl_period_min;
struct dl_bw;
u64 global_rt_period(void);
u64 global_rt_runtime(void);
void init_dl_bw(struct dl_bw *dl_b);
void init_dl_rq_bw_ratio(struct dl_rq *dl_rq);
bool __dl_overflow(struct dl_bw *dl_b, unsigned long cap, u64 old_bw, u64 new_bw);
void __dl_add(struct dl_bw *dl_b, u64 tsk_bw, int cpus);
void __dl_sub(struct dl_bw *dl_b, u64 tsk_bw, int cpus);
int dl_bw_cpus(int cpu);
unsigned long dl_bw_capacity(int cpu);
bool __checkparam_dl(const struct sched_attr *attr);
void __setparam_dl(struct task_struct *p, const struct sched_attr *attr);
void __getparam_dl(struct task_struct *p, struct sched_attr *attr);
bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr);
int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr);
int sched_dl_global_validate(void);
void sched_dl_do_global(void);
struct root_domain;
void dl_clear_root_domain(struct root_domain *rd);
void dl_rq_change_utilization(struct rq *rq, struct sched_dl_entity *dl_se, u64 new_bw);
void add_running_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq);
void sub_running_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq);
void add_rq_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq);
void sub_rq_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq);
// Drops the reference a task's deadline timer held while it was queued.
void dl_timer_put_task(struct sched_dl_entity *dl_se);
void init_dl_rq(struct dl_rq *dl_rq);
void init_dl_entity(struct sched_dl_entity *dl_se);
struct balance_callback *splice_balance_callbacks(struct rq *rq);
void balance_callbacks(struct rq *rq, struct balance_callback *head);
void sched_cancel_fork(struct task_struct *p);
void sched_post_fork(struct task_struct *p);
extern struct balance_callback balance_push_callback;
void default_idle_call(void);

// The operations of each class (stop.cpp, the real-time and deadline
// stand-ins, fair.cpp, idle.cpp), gathered into sched_classes by classes.cpp.
#define CLASS_OPS(c)                                                                                       \
	void enqueue_task_##c(struct rq *rq, struct task_struct *p, int flags);                              \
	bool dequeue_task_##c(struct rq *rq, struct task_struct *p, int flags);                              \
	void yield_task_##c(struct rq *rq);                                                                  \
	void wakeup_preempt_##c(struct rq *rq, struct task_struct *p, int flags);                            \
	int balance_##c(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);                       \
	struct task_struct *pick_task_##c(struct rq *rq);                                                    \
	void put_prev_task_##c(struct rq *rq, struct task_struct *p, struct task_struct *next);              \
	void set_next_task_##c(struct rq *rq, struct task_struct *p, bool first);                            \
	int select_task_rq_##c(struct task_struct *p, int cpu, int flags);                                   \
	void task_tick_##c(struct rq *rq, struct task_struct *p, int queued);                                \
	void switched_to_##c(struct rq *rq, struct task_struct *p);                                          \
	void prio_changed_##c(struct rq *rq, struct task_struct *p, int oldprio);                            \
	void update_curr_##c(struct rq *rq);
CLASS_OPS(stop)
CLASS_OPS(dl)
CLASS_OPS(rt)
CLASS_OPS(fair)
CLASS_OPS(idle)

bool yield_to_task_fair(struct rq *rq, struct task_struct *p);
void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags);
struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev);
void migrate_task_rq_fair(struct task_struct *p, int new_cpu);
void set_cpus_allowed_fair(struct task_struct *p, struct affinity_context *ctx);
void rq_online_fair(struct rq *rq);
void rq_offline_fair(struct rq *rq);
void task_fork_fair(struct task_struct *p);
void task_dead_fair(struct task_struct *p);
void switched_from_fair(struct rq *rq, struct task_struct *p);
unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task);
unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task);

// The real-time class (rt.cpp): the round-robin slice in ticks (100 ms by
// default), queue set-up and the slots beyond the common ones.
constexpr int RR_TIMESLICE = 100 * HZ / 1000;
extern int sched_rr_timeslice;
extern int sysctl_sched_rr_timeslice;
void init_rt_rq(struct rt_rq *rt_rq);
struct ctl_table;
// "sched_rr_timeslice_ms": 0 or less restores the default.
int sched_rr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, s64 *ppos);
int alloc_rt_sched_group(void);
void switched_from_rt(struct rq *rq, struct task_struct *p);
void task_woken_rt(struct rq *rq, struct task_struct *p);
void rq_online_rt(struct rq *rq);
void rq_offline_rt(struct rq *rq);
struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq);

