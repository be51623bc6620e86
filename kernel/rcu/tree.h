// The state of tree RCU, shared by its grace-period core, callback
// invocation, polled and expedited grace periods and start-up.
//
// The flavour is non-preemptible: a reader is any stretch of kernel code
// that does not give up the processor. rcu_state is global, rcu_node forms
// a tree (one node in this build: at most 4 processors under a leaf fanout
// of 16), and rcu_data is per processor.
#pragma once

#include <kavro/completion.h>
#include <kavro/kthread.h>
#include <kavro/llist.h>
#include <kavro/cpu.h>
#include <kavro/mutex.h>
#include <kavro/rcu_segcblist.h>
#include <kavro/rcu_seq.h>
#include <kavro/rcupdate.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>

constexpr unsigned long RCU_ULONG_MAX = ~0UL;
constexpr int RCU_NUM_LVLS = 1;
constexpr int RCU_FANOUT_LEAF_DEFAULT = 16;
constexpr int NUM_RCU_NODES = 1;
constexpr unsigned long RCU_JIFFIES_FQS_DIV = 256;

// Bits of gp_flags.
constexpr u16 RCU_GP_FLAG_INIT = 0x1;
constexpr u16 RCU_GP_FLAG_FQS = 0x2;
constexpr u16 RCU_GP_FLAG_OVLD = 0x4;

// States of the grace-period kthread; the names are printed as they are.
enum : u16 {
	RCU_GP_IDLE = 0,
	RCU_GP_WAIT_GPS = 1,
	RCU_GP_DONE_GPS = 2,
	RCU_GP_ONOFF = 3,
	RCU_GP_INIT = 4,
	RCU_GP_WAIT_FQS = 5,
	RCU_GP_DOING_FQS = 6,
	RCU_GP_CLEANUP = 7,
	RCU_GP_CLEANED = 8,
};
extern const char *const gp_state_names[];

// Per-processor kthread states (callbacks run in kthreads without softirqs).
enum : char {
	RCU_KTHREAD_STOPPED = 0,
	RCU_KTHREAD_RUNNING = 1,
	RCU_KTHREAD_WAITING = 2,
	RCU_KTHREAD_OFFCPU = 3,
	RCU_KTHREAD_YIELDING = 4,
};

// A kthread work item of the expedited machinery and the sequence it serves.
struct rcu_exp_work {
	unsigned long rew_s;
	struct kthread_work rew_work;
};

struct rcu_node {
	spinlock_word lock __attribute__((aligned(64)));
	unsigned long irq_flags; // saved by the _irq lock forms
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	unsigned long completedqs;
	unsigned long qsmask;
	unsigned long rcu_gp_init_mask;
	unsigned long qsmaskinit;
	unsigned long qsmaskinitnext;
	unsigned long expmask;
	unsigned long expmaskinit;
	unsigned long expmaskinitnext;
	unsigned long cbovldmask;
	unsigned long ffmask;
	unsigned long grpmask; // this node's bit in its parent's masks
	int grplo;
	int grphi;
	u8 grpnum;
	u8 level;
	struct rcu_node *parent;
	unsigned long n_boosts;
	struct mutex kthread_mutex;
	struct kthread_worker *exp_kworker; // "rcu_exp_par_gp_kthread_worker/%d"

	spinlock_word fqslock __attribute__((aligned(64)));

	spinlock_word exp_lock __attribute__((aligned(64)));
	unsigned long exp_seq_req;
	struct wait_queue_head exp_wq[4];
	struct rcu_exp_work rew; // selection of this leaf's processors
	bool exp_need_flush;
	spinlock_word exp_poll_lock;
	unsigned long exp_seq_poll_rq;
	struct work_item exp_poll_wq;
};

struct rcu_data {
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	union {
		struct {
			u8 norm;
			u8 exp;
		} b;
		u16 s;
	} cpu_no_qs;
	bool core_needs_qs; // qs_owed
	bool beenonline;
	bool gpwrap; // seq_wrapped
	bool cpu_started;
	struct rcu_node *mynode;
	unsigned long grpmask; // leaf_bit
	unsigned long ticks_this_gp;

	struct rcu_segcblist cblist;
	long qlen_last_fqs_check;
	unsigned long n_cbs_invoked;
	unsigned long n_force_qs_snap;
	long blimit;

	int watching_snap;
	bool rcu_urgent_qs;
	bool rcu_forced_tick;
	bool rcu_forced_tick_exp;
	bool rcu_need_heavy_qs;

	unsigned long barrier_seq_snap;
	struct rcu_callback barrier_head;
	int exp_watching_snap;

	struct task_struct *rcu_cpu_kthread_task;
	unsigned int rcu_cpu_kthread_status;
	char rcu_cpu_has_work;
	unsigned long rcuc_activity;

	unsigned int softirq_snap;
	bool rcu_iw_pending;
	unsigned long rcu_iw_gp_seq;
	unsigned long rcu_ofl_gp_seq;
	u16 rcu_ofl_gp_state;
	unsigned long rcu_onl_gp_seq;
	u16 rcu_onl_gp_state;
	unsigned long last_fqs_resched;
	unsigned long last_sched_clock;
	int cpu;
};

// A separator of the synchronize_rcu wait list.
constexpr int SR_NORMAL_GP_WAIT_HEAD_MAX = 5;
constexpr int SR_MAX_USERS_WAKE_FROM_GP = 5;
struct sr_wait_node {
	atomic_t inuse;
	struct llist_node node;
};

struct rcu_state {
	struct rcu_node node[NUM_RCU_NODES];
	struct rcu_node *level[RCU_NUM_LVLS + 1];
	int ncpus;
	int n_online_cpus;

	unsigned long gp_seq __attribute__((aligned(64)));
	unsigned long gp_max;
	struct task_struct *gp_kthread;
	struct wait_queue_head gp_wq;
	u16 gp_flags;
	u16 gp_state;
	unsigned long gp_wake_time;
	unsigned long gp_wake_seq;
	unsigned long gp_seq_polled;
	unsigned long gp_seq_polled_snap;
	unsigned long gp_seq_polled_exp_snap;

	struct mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	struct completion barrier_completion;
	unsigned long barrier_sequence;
	spinlock_word barrier_lock;

	struct mutex exp_mutex;
	struct mutex exp_wake_mutex;
	unsigned long expedited_sequence;
	atomic_t expedited_need_qs;
	struct wait_queue_head expedited_wq;
	int ncpus_snap;
	u8 cbovld;
	u8 cbovldnext;

	unsigned long jiffies_force_qs;
	unsigned long jiffies_kick_kthreads;
	unsigned long n_force_qs;
	unsigned long gp_start;
	unsigned long gp_end;
	unsigned long gp_activity;
	unsigned long gp_req_activity;
	unsigned long jiffies_stall;
	int nr_fqs_jiffies_stall;
	unsigned long jiffies_resched;
	unsigned long n_force_qs_gpstart;
	const char *name;
	char abbr;

	spinlock_word ofl_lock __attribute__((aligned(64)));

	// synchronize_rcu callers woken by the grace-period kthread.
	struct llist_head srs_next;
	struct llist_node *srs_wait_tail;
	struct llist_node *srs_done_tail;
	struct sr_wait_node srs_wait_nodes[SR_NORMAL_GP_WAIT_HEAD_MAX];
	struct work_item srs_cleanup_work;
	atomic_t srs_cleanups_pending;
};

extern struct rcu_state rcu_state;
extern struct rcu_data rcu_data_array[NR_CPUS];
extern int rcu_scheduler_fully_active;
extern int rcu_num_nodes;

// Parameters.
extern bool use_softirq;
extern long blimit;
extern long qhimark;
extern long qlowmark;
extern long qovld;
extern long qovld_calc;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern unsigned long jiffies_to_sched_qs;
extern int kthread_prio;
extern int gp_preinit_delay;
extern int gp_init_delay;
extern int gp_cleanup_delay;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern bool dump_tree;
extern int nohz_full_patience_delay;
extern int rcu_normal_wake_from_gp;
extern int rcu_min_cached_objs;
extern int rcu_delay_page_cache_fill_msec;
extern int rcu_expedited;
extern int rcu_normal;
extern int rcu_normal_after_boot;
extern unsigned long rcu_exp_cpu_stall_timeout;
extern int rcu_cpu_stall_timeout;

// The root, the leaves, and every node breadth-first.
inline struct rcu_node *rcu_get_root() { return &rcu_state.node[0]; }
inline bool rcu_is_leaf_node(struct rcu_node *rnp) { return rnp->level == RCU_NUM_LVLS - 1; }
#define rcu_for_each_node_breadth_first(rnp) \
	for ((rnp) = &rcu_state.node[0]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rnp) \
	for ((rnp) = rcu_state.level[RCU_NUM_LVLS - 1]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define for_each_leaf_node_possible_cpu(rnp, cpu) \
	for ((cpu) = (rnp)->grplo; (cpu) <= (rnp)->grphi; (cpu)++) \
		if (!cpu_possible(cpu)) {} else
inline unsigned long leaf_node_cpu_bit(struct rcu_node *rnp, int cpu) { return 1UL << (cpu - rnp->grplo); }

inline struct rcu_data *per_cpu_rcu_data(int cpu) { return &rcu_data_array[cpu]; }
inline struct rcu_data *this_cpu_rcu_data() { return &rcu_data_array[smp_processor_id()]; }

// At least one processor is online for RCU.
inline bool rcu_init_done() { return READ_ONCE(rcu_state.n_online_cpus) > 0; }
inline bool rcu_gp_in_progress() { return rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq)); }

// Node locks; interrupts are always disabled while one is held.
#define raw_spin_lock_rcu_node(rnp) _raw_spin_lock(&(rnp)->lock)
#define raw_spin_unlock_rcu_node(rnp) _raw_spin_unlock(&(rnp)->lock)
// The _irq forms restore the interrupt state found at locking, so that
// start-up code running with interrupts disabled keeps them disabled.
#define raw_spin_lock_irq_rcu_node(rnp) ((rnp)->irq_flags = _raw_spin_lock_irqsave(&(rnp)->lock))
#define raw_spin_unlock_irq_rcu_node(rnp) _raw_spin_unlock_irqrestore(&(rnp)->lock, (rnp)->irq_flags)
#define raw_spin_lock_irqsave_rcu_node(rnp, flags) ((flags) = _raw_spin_lock_irqsave(&(rnp)->lock))
#define raw_spin_unlock_irqrestore_rcu_node(rnp, flags) _raw_spin_unlock_irqrestore(&(rnp)->lock, (flags))
#define raw_spin_trylock_rcu_node(rnp) _raw_spin_trylock(&(rnp)->lock)

// Grace-period core (tree.cpp).
bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req);
bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp);
void note_gp_changes(struct rcu_data *rdp);
void rcu_report_qs_rdp(struct rcu_data *rdp);
void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags);
void rcu_gp_kthread_wake();
void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf);
bool rcu_gp_init();
void rcu_gp_cleanup();
void rcu_gp_fqs(bool first_time);
int rcu_watching_snap_save(struct rcu_data *rdp);
int rcu_watching_snap_recheck(struct rcu_data *rdp);
void force_qs_rnp(int (*f)(struct rcu_data *rdp));
int rcu_gp_kthread(void *unused);
void rcu_qs();
void rcu_disable_urgency_upon_qs(struct rcu_data *rdp);
bool rcu_is_cpu_rrupt_from_idle();
void rcu_check_gp_start_stall(struct rcu_node *rnp, struct rcu_data *rdp, unsigned long gp_seq_req);
void synchronize_rcu_normal();
void rcu_sr_normal_gp_cleanup_work(struct work_item *work);
void rcu_poll_gp_seq_start(unsigned long *snap);
void rcu_poll_gp_seq_end(unsigned long *snap);
void rcu_poll_gp_seq_start_unlocked(unsigned long *snap);
void rcu_poll_gp_seq_end_unlocked(unsigned long *snap);
int rcu_watching_cpu_snap(int cpu);
void rcu_tasks_trace_qs_yield();
// One processor and no scheduler (or no grace-period kthread yet): runs
// a grace period and the callbacks
// they make ready on the spot (the caller is in a quiescent state).
void rcu_early_boot_gp();
// Whether the caller may run grace periods itself (see rcu_early_boot_gp).
bool rcu_gp_inline_ok();

// Callback invocation (tree_cb.cpp).
void invoke_rcu_core();
void rcu_core();
void rcu_core_si();
void rcu_do_batch(struct rcu_data *rdp);
void rcutree_migrate_callbacks(int cpu);
void rcu_barrier_entrain(struct rcu_data *rdp);
int rcu_cpu_kthread_should_run(unsigned int cpu);
void rcu_cpu_kthread(unsigned int cpu);
void rcu_cpu_kthread_setup(unsigned int cpu);
void rcu_cpu_kthread_park(unsigned int cpu);
// Starts the per-processor "rcuc/%u" kthreads (callbacks without softirqs).
void rcu_spawn_core_kthreads();
struct kernel_param;
int param_set_do_rcu_barrier(const char *val, const struct kernel_param *kp);
int param_get_do_rcu_barrier(char *buffer, const struct kernel_param *kp);

// Expedited grace periods (tree_exp.cpp).
void rcu_report_exp_rdp(struct rcu_data *rdp);
void rcu_report_exp_cpu_mult(struct rcu_node *rnp, unsigned long mask, bool wake);
void rcu_exp_handler(void *unused);
void rcu_exp_need_qs();
unsigned long rcu_exp_jiffies_till_stall_check();
void rcu_spawn_rnp_kthreads(struct rcu_node *rnp);
void sync_rcu_do_polled_gp(struct work_item *wp);
unsigned long rcu_exp_gp_seq_snap();
bool rcu_exp_gp_seq_done(unsigned long s);
// The worker that drives expedited grace periods once the scheduler runs.
extern struct kthread_worker *rcu_exp_gp_kworker;
void rcu_start_exp_gp_kworker();
void rcutree_affinity_setting(unsigned int cpu, int outgoingcpu);

// Start-up and hot-plug (tree_init.cpp).
void rcu_init_geometry();
int param_set_first_fqs_jiffies(const char *val);
int param_set_next_fqs_jiffies(const char *val);
void rcutree_report_cpu_starting(unsigned int cpu);
void rcutree_report_cpu_dead();
struct notifier_entry;
int rcu_pm_notify(struct notifier_entry *nb, unsigned long action, void *data);
bool rcu_cpu_online(int cpu);
bool rcu_cpu_beenfullyonline(int cpu);
void rcu_watching_wrap_check(struct rcu_data *rdp, struct rcu_node *rnp);
extern struct workqueue_struct *rcu_gp_wq;
extern struct workqueue_struct *sync_wq;

// Batched freeing (kvfree.cpp) and common services (update.cpp).
void kvfree_rcu_init();
void kfree_rcu_scheduler_running();
struct shrinker;
struct shrink_request;
unsigned long kfree_rcu_shrink_count(struct shrinker *shrink, struct shrink_request *sc);
unsigned long kfree_rcu_shrink_scan(struct shrinker *shrink, struct shrink_request *sc);
void rcupdate_announce_bootup_oddness();
void rcu_async_hurry();
void rcu_async_relax();
struct rcu_waiter {
	struct rcu_callback head;
	struct completion completion;
};
void __wait_rcu_gp(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array,
		   struct rcu_waiter *rs_array);

// Stall warnings are built separately; the core calls these.
unsigned long rcu_jiffies_till_stall_check();
void rcu_check_cpu_stall(struct rcu_data *rdp);
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_suppress_at_boot;

// Interrupt state around per-processor updates.
#include <kavro/irqflags.h>
#include <x86/processor.h>
#include <kavro/entry-common.h>
inline unsigned long rcu_irq_save() { return arch_local_irq_save(); }
inline void rcu_irq_restore(unsigned long flags) { arch_local_irq_restore(flags); }

// The initial value of the grace-period counter: 300 grace periods before
// the 32-bit wrap, so that the wrap is exercised early.
constexpr unsigned long RCU_GP_SEQ_INIT = static_cast<unsigned long>(-300L << RCU_SEQ_CTR_SHIFT);
