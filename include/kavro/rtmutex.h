// Priority-inheriting mutexes: sleeping locks whose waiters lend their
// priority to the owner, and through it to the owners of the locks that
// owner waits for in turn.
#pragma once

#include <kavro/compiler.h>
#include <kavro/rbtree.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;

// The owner word: the owning task, with bit 0 set while waiters exist (or a
// slow-path operation is in progress), which sends every locker and unlocker
// to the slow path.
constexpr unsigned long RT_MUTEX_HAS_WAITERS = 1;

struct rt_mutex {
	spinlock_word list_lock;      // the waiter tree and, with task PI locks, all PI state
	struct rb_tree_cached waiters; // wait records by priority, the top one cached
	unsigned long owner;
};
static_assert(sizeof(rt_mutex) == 4 * sizeof(long), "four words");

// A wait record's place in one tree and the key it was sorted by.
struct rt_waiter_node {
	struct rb_node entry;
	int prio;
	u64 deadline;
};

// One task waiting for an rt_mutex; lives on the waiter's stack.
struct rt_mutex_wait_record {
	struct rt_waiter_node lock_node;  // in the lock's waiters
	struct rt_waiter_node owner_node; // in the owner's PI waiters (a copy of the lock key)
	struct task_struct *task;
	struct rt_mutex *lock;
	unsigned int sleep_state;
};

enum rtmutex_chainwalk { RT_MUTEX_MIN_CHAINWALK, RT_MUTEX_FULL_CHAINWALK };

// The longest chain of owners a walk follows before calling it a deadlock.
extern int max_lock_depth;

// Waiter order: smaller priority value first; among deadline tasks the
// earlier deadline; equal keys keep their arrival order.
inline bool rt_waiter_node_less(const struct rt_waiter_node *a, const struct rt_waiter_node *b)
{
	if (a->prio != b->prio)
		return a->prio < b->prio;
	if (a->prio < 0)
		return static_cast<s64>(a->deadline - b->deadline) < 0;
	return false;
}

inline bool rt_waiter_node_equal(const struct rt_waiter_node *a, const struct rt_waiter_node *b)
{
	if (a->prio != b->prio)
		return false;
	return a->prio >= 0 || a->deadline == b->deadline;
}

// The waiter key of a task: its own priority when real-time or deadline,
// else the default priority, so that normal tasks queue in arrival order.
int rt_mutex_waiter_prio(const struct task_struct *task);

inline struct task_struct *rt_mutex_owner(const struct rt_mutex *lock)
{
	return reinterpret_cast<struct task_struct *>(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) &
						       ~RT_MUTEX_HAS_WAITERS);
}
inline bool rt_mutex_has_waiters(const struct rt_mutex *lock) { return lock->waiters.rb_root.rb_node != nullptr; }
struct rt_mutex_wait_record *rt_mutex_top_waiter(const struct rt_mutex *lock);
inline bool rt_mutex_is_locked(const struct rt_mutex *lock) { return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != 0; }

void __rt_mutex_init(struct rt_mutex *lock, const char *name, void *key);
inline void rt_mutex_base_init(struct rt_mutex *lock) { __rt_mutex_init(lock, nullptr, nullptr); }
void rt_mutex_init_waiter(struct rt_mutex_wait_record *waiter);

void rt_mutex_lock(struct rt_mutex *lock);
int rt_mutex_lock_interruptible(struct rt_mutex *lock);
int rt_mutex_lock_killable(struct rt_mutex *lock);
int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);

// The futex side: taking and releasing on a task's behalf.
int rt_mutex_futex_trylock(struct rt_mutex *lock);
int __rt_mutex_futex_trylock(struct rt_mutex *lock);
bool __rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wqh);
void rt_mutex_futex_unlock(struct rt_mutex *lock);
void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner);
void rt_mutex_proxy_unlock(struct rt_mutex *lock);
int __rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_wait_record *waiter,
				struct task_struct *task, struct wake_q_head *wake_q);
int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_wait_record *waiter, struct task_struct *task);
int rt_mutex_wait_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
			     struct rt_mutex_wait_record *waiter);
bool rt_mutex_cleanup_proxy_lock(struct rt_mutex *lock, struct rt_mutex_wait_record *waiter);
void rt_mutex_adjust_pi(struct task_struct *task);
void rt_mutex_postunlock(struct wake_q_head *wake_q);

// The blocking step and the chain walk, with the deadlock check chosen by
// the caller; callers hold the lock's list_lock.
int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_wait_record *waiter, struct task_struct *task,
			    enum rtmutex_chainwalk chwalk, struct wake_q_head *wake_q);
int try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_wait_record *waiter);
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_wait_record *waiter);
