// Publication and lookup of pointers read by lock-free readers.
//
// A writer fills in an object completely and then publishes the pointer to
// it with rcu_assign_pointer(), a release store: a reader that loads the
// pointer with rcu_dereference() sees every store made before publication.
#pragma once

#include <kavro/compiler.h>

// Marks a pointer that lock-free readers load.
#ifndef __rcu
#define __rcu
#endif

// Publishes v in p with release ordering.
#define rcu_assign_pointer(p, v) \
	__atomic_store_n(&(p), (__typeof__(p))(v), __ATOMIC_RELEASE)

// Stores v in p without ordering: for null, or for an object that no
// reader can reach yet.
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, (__typeof__(p))(v))

// Publishes v in p and returns the pointer it replaced; the caller holds
// the update-side lock.
#define rcu_replace_pointer(p, v, c)                     \
	({                                               \
		__typeof__(p) __rcu_old = (p);           \
		rcu_assign_pointer(p, v);                \
		__rcu_old;                               \
	})

// Loads a published pointer; what it points to may be read after this load.
// The address dependency orders the reads on this processor.
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
// The pointer's value only, for comparisons: it is not dereferenced.
#define rcu_access_pointer(p) READ_ONCE(p)
// The caller holds the update-side lock, so no ordering is needed.
#define rcu_dereference_protected(p, c) (p)

// Read-side sections. Kernel code is never preempted, so a section is any
// stretch between rcu_read_lock and rcu_read_unlock that does not sleep:
// the processor passes no quiescent state inside it. The calls only keep
// the compiler from moving loads across them.
static inline void rcu_read_lock(void) { barrier(); }
static inline void rcu_read_unlock(void) { barrier(); }
static inline bool rcu_read_lock_held(void) { return true; }
static inline void rcu_read_lock_sched(void) { barrier(); }
static inline void rcu_read_unlock_sched(void) { barrier(); }
static inline void rcu_read_lock_bh(void) { barrier(); }
static inline void rcu_read_unlock_bh(void) { barrier(); }

// Grace periods. A record queued by call_rcu is embedded in the object it
// frees; the function runs once every reader that could see the object has
// left its read-side section. Two machine words, word-aligned.
struct rcu_callback {
	struct rcu_callback *next;
	void (*func)(struct rcu_callback *head);
};
using rcu_head = rcu_callback;
using rcu_callback_t = void (*)(struct rcu_callback *head);

void call_rcu(struct rcu_callback *head, rcu_callback_t func);
void call_rcu_hurry(struct rcu_callback *head, rcu_callback_t func);
void synchronize_rcu();
void synchronize_rcu_expedited();
void rcu_barrier();
void kvfree_call_rcu(struct rcu_callback *head, void *ptr);
void kvfree_rcu_barrier();

// Polled grace periods: a cookie taken now says later, cheaply, whether a
// full grace period has passed since. The full form also counts expedited
// grace periods.
struct rcu_gp_fullstate {
	unsigned long norm;
	unsigned long exp;
};
unsigned long get_state_synchronize_rcu();
unsigned long start_poll_synchronize_rcu();
unsigned long start_poll_synchronize_rcu_expedited();
bool poll_state_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu_expedited(unsigned long oldstate);
unsigned long get_completed_synchronize_rcu();
void get_state_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp);
void start_poll_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp);
void start_poll_synchronize_rcu_expedited_full(struct rcu_gp_fullstate *rgosp);
bool poll_state_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp);
void cond_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp);
void cond_synchronize_rcu_expedited_full(struct rcu_gp_fullstate *rgosp);
void get_completed_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp);
// The value every cookie reads as completed.
constexpr unsigned long RCU_GET_STATE_COMPLETED = 0x1;

// Quiescent states reported by the scheduler, the tick and softirqs.
void rcu_note_context_switch(bool preempt);
void rcu_all_qs();
void rcu_softirq_qs();
void rcu_sched_clock_irq(int user);
void rcu_momentary_eqs();
int rcu_needs_cpu();
bool rcu_is_watching();
void rcu_force_quiescent_state();

// Start-up and policy.
enum : int {
	RCU_SCHEDULER_INACTIVE = 0,
	RCU_SCHEDULER_INIT = 1,
	RCU_SCHEDULER_RUNNING = 2,
};
extern int rcu_scheduler_active;
void rcu_init();
void rcu_scheduler_starting();
int rcu_set_runtime_mode();
int rcu_spawn_gp_kthread();
void rcu_end_inkernel_boot();
bool rcu_inkernel_boot_has_ended();
bool rcu_gp_is_expedited();
bool rcu_gp_is_normal();
void rcu_expedite_gp();
void rcu_unexpedite_gp();
void wakeme_after_rcu(struct rcu_callback *head);
unsigned long rcu_get_gp_seq();
unsigned long rcu_exp_batches_completed();

using call_rcu_func_t = void (*)(struct rcu_callback *head, rcu_callback_t func);

// Frees ptr, whose rcu_callback member is field, after a grace period.
#define kfree_rcu(ptr, field)                                                 \
	do {                                                                  \
		auto __kfree_rcu_p = (ptr);                                   \
		if (__kfree_rcu_p)                                            \
			kvfree_call_rcu(&__kfree_rcu_p->field, __kfree_rcu_p); \
	} while (0)
// Frees ptr after a grace period, sleeping for one if no room is left to
// queue it.
#define kvfree_rcu_mightsleep(ptr) kvfree_call_rcu(nullptr, (ptr))
