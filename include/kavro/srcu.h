// Sleepable RCU: readers may sleep, and each domain (srcu_struct) is
// independent, so a reader delays only its own domain's grace periods.
//
// Readers count themselves on one of two per-CPU counter pairs chosen by
// the domain's index; a grace period flips the index and waits until the
// locks and unlocks of the old index balance on every processor.
#pragma once

#include <kavro/completion.h>
#include <kavro/cpu.h>
#include <kavro/mutex.h>
#include <kavro/rcu_segcblist.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/workqueue.h>

struct srcu_struct;
struct srcu_tree_node;

struct srcu_data {
	unsigned long srcu_lock_count[2];
	unsigned long srcu_unlock_count[2];
	spinlock_word lock __attribute__((aligned(64)));
	struct rcu_segcblist srcu_cblist;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	bool srcu_cblist_invoking;
	struct work_item work; // invokes the ready callbacks
	struct rcu_callback srcu_barrier_head;
	struct srcu_tree_node *mynode;
	unsigned long grpmask;
	int cpu;
	struct srcu_struct *ssp;
};

// A node of a big domain's combining tree (one node in this build).
struct srcu_tree_node {
	spinlock_word lock;
	unsigned long srcu_have_cbs[4];	     // GP for which children have callbacks
	unsigned long srcu_data_have_cbs[4]; // which of this leaf's CPUs
	unsigned long srcu_gp_seq_needed_exp;
	struct srcu_tree_node *srcu_parent;
	int grplo;
	int grphi;
};

struct srcu_usage {
	struct srcu_tree_node *node;
	int srcu_size_state;
	struct mutex srcu_cb_mutex;
	spinlock_word lock;
	struct mutex srcu_gp_mutex;
	unsigned long srcu_gp_seq;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	unsigned long srcu_gp_start;
	u64 srcu_last_gp_end;
	unsigned long srcu_size_jiffies;
	unsigned long srcu_n_lock_retries;
	unsigned long srcu_n_exp_nodelay;
	bool sda_is_static;
	unsigned long srcu_barrier_seq;
	struct mutex srcu_barrier_mutex;
	struct completion srcu_barrier_completion;
	atomic_t srcu_barrier_cpu_cnt;
	unsigned long reschedule_jiffies;
	unsigned long reschedule_count;
	struct work_item work; // drives the grace-period state machine
	struct srcu_struct *srcu_ssp;
	struct srcu_struct *boot_next; // waiting for srcu_init
	bool on_boot_list;
};

struct srcu_struct {
	unsigned int srcu_idx;
	struct srcu_data *sda;
	struct srcu_usage *srcu_sup;
};

// The grace-period counter starts 100 grace periods before the wrap; a
// static domain's needed value carries state bits until first use.
constexpr unsigned long SRCU_GP_SEQ_INITIAL_VAL = static_cast<unsigned long>(-400L);
constexpr unsigned long SRCU_GP_SEQ_INITIAL_VAL_WITH_STATE = SRCU_GP_SEQ_INITIAL_VAL - 1;

// Size states of a domain; a small one queues everything on the boot CPU.
enum : int {
	SRCU_SIZE_SMALL = 0,
	SRCU_SIZE_ALLOC = 1,
	SRCU_SIZE_WAIT_BARRIER = 2,
	SRCU_SIZE_WAIT_CALL = 3,
	SRCU_SIZE_WAIT_CBS1 = 4,
	SRCU_SIZE_WAIT_CBS2 = 5,
	SRCU_SIZE_WAIT_CBS3 = 6,
	SRCU_SIZE_WAIT_CBS4 = 7,
	SRCU_SIZE_BIG = 8,
};

// A domain defined at file scope, initialised on first use.
#define DEFINE_SRCU(name)                                                                          \
	static struct srcu_data name##_srcu_data[NR_CPUS];                                         \
	static struct srcu_usage name##_srcu_usage = {.srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL,      \
						      .srcu_gp_seq_needed =                        \
							      SRCU_GP_SEQ_INITIAL_VAL_WITH_STATE,  \
						      .sda_is_static = true};                      \
	struct srcu_struct name = {0, name##_srcu_data, &name##_srcu_usage}
#define DEFINE_STATIC_SRCU(name)                                                                   \
	static struct srcu_data name##_srcu_data[NR_CPUS];                                         \
	static struct srcu_usage name##_srcu_usage = {.srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL,      \
						      .srcu_gp_seq_needed =                        \
							      SRCU_GP_SEQ_INITIAL_VAL_WITH_STATE,  \
						      .sda_is_static = true};                      \
	static struct srcu_struct name = {0, name##_srcu_data, &name##_srcu_usage}

int init_srcu_struct(struct srcu_struct *ssp);
void cleanup_srcu_struct(struct srcu_struct *ssp);
int __srcu_read_lock(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
void call_srcu(struct srcu_struct *ssp, struct rcu_callback *rhp, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *ssp);
void synchronize_srcu_expedited(struct srcu_struct *ssp);
void srcu_barrier(struct srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp);
bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie);
unsigned long srcu_batches_completed(struct srcu_struct *ssp);
void srcutorture_get_gp_data(struct srcu_struct *ssp, int *flags, unsigned long *gp_seq);
void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf);
void srcu_init();

inline int srcu_read_lock(struct srcu_struct *ssp) { return __srcu_read_lock(ssp); }
inline void srcu_read_unlock(struct srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }
