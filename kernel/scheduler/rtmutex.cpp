// Priority-inheriting mutexes.
//
// Waiters sit in the lock's tree in priority order; the top waiter of each
// lock a task owns sits in the task's PI-waiter tree, and the task runs at
// the priority of the top entry of that tree when it is higher than its
// own. A change anywhere in a chain of blocked owners is carried along the
// chain by the chain walk, which also finds chains that close on themselves.
//
// Lock order: a lock's list_lock, then a task's pi_lock. The walk holds at
// most two locks at a time and takes list_lock by trylock while holding a
// pi_lock.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/printk.h>
#include <kavro/rtmutex.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/timekeeping.h>
#include <x86/io.h>
#include "sched.h"

int max_lock_depth = 1024;

namespace {

inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }

// ---- The owner word ----

void rt_mutex_set_owner(struct rt_mutex *lock, struct task_struct *owner)
{
	unsigned long val = reinterpret_cast<unsigned long>(owner);
	if (rt_mutex_has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	__atomic_exchange_n(&lock->owner, val, __ATOMIC_ACQUIRE);
}

inline void rt_mutex_clear_owner(struct rt_mutex *lock)
{
	__atomic_store_n(&lock->owner, rt_mutex_has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0, __ATOMIC_RELAXED);
}

inline void mark_rt_mutex_waiters(struct rt_mutex *lock)
{
	__atomic_fetch_or(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

// Clears a waiters bit that outlived the last waiter.
void fixup_rt_mutex_waiters(struct rt_mutex *lock, bool acquire_lock)
{
	if (rt_mutex_has_waiters(lock))
		return;
	const unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	if (!(owner & RT_MUTEX_HAS_WAITERS))
		return;
	if (acquire_lock)
		__atomic_exchange_n(&lock->owner, owner & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_ACQUIRE);
	else
		__atomic_store_n(&lock->owner, owner & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

inline bool rt_mutex_cmpxchg(struct rt_mutex *lock, unsigned long old, unsigned long nval)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, nval, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// ---- The trees ----

inline struct rt_mutex_wait_record *lock_node_record(struct rb_node *n)
{
	return container_of(container_of(n, struct rt_waiter_node, entry), struct rt_mutex_wait_record, lock_node);
}
inline struct rt_mutex_wait_record *owner_node_record(struct rb_node *n)
{
	return container_of(container_of(n, struct rt_waiter_node, entry), struct rt_mutex_wait_record, owner_node);
}

void tree_add(struct rb_tree_cached *tree, struct rt_waiter_node *node)
{
	struct rb_node **link = &tree->rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (rt_waiter_node_less(node, container_of(parent, struct rt_waiter_node, entry))) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(&node->entry, parent, link);
	rb_insert_color_cached(&node->entry, tree, leftmost);
}

void tree_del(struct rb_tree_cached *tree, struct rt_waiter_node *node)
{
	if (RB_EMPTY_NODE(&node->entry))
		return;
	rb_erase_cached(&node->entry, tree);
	RB_CLEAR_NODE(&node->entry);
}

inline void rt_mutex_enqueue(struct rt_mutex *lock, struct rt_mutex_wait_record *w) { tree_add(&lock->waiters, &w->lock_node); }
inline void rt_mutex_dequeue(struct rt_mutex *lock, struct rt_mutex_wait_record *w) { tree_del(&lock->waiters, &w->lock_node); }
inline void rt_mutex_enqueue_pi(struct task_struct *t, struct rt_mutex_wait_record *w) { tree_add(&t->pi_waiters, &w->owner_node); }
inline void rt_mutex_dequeue_pi(struct task_struct *t, struct rt_mutex_wait_record *w) { tree_del(&t->pi_waiters, &w->owner_node); }

inline bool task_has_pi_waiters(const struct task_struct *p) { return p->pi_waiters.rb_root.rb_node != nullptr; }
inline struct rt_mutex_wait_record *task_top_pi_waiter(const struct task_struct *p)
{
	return owner_node_record(rb_first_cached(&p->pi_waiters));
}

inline void waiter_update_prio(struct rt_mutex_wait_record *w, const struct task_struct *task)
{
	w->lock_node.prio = rt_mutex_waiter_prio(task);
	w->lock_node.deadline = task->dl.deadline;
}
inline void waiter_clone_prio(struct rt_mutex_wait_record *w)
{
	w->owner_node.prio = w->lock_node.prio;
	w->owner_node.deadline = w->lock_node.deadline;
}

// The key a task would have as a waiter.
inline struct rt_waiter_node task_node(const struct task_struct *task)
{
	struct rt_waiter_node n = {};
	n.prio = rt_mutex_waiter_prio(task);
	n.deadline = task->dl.deadline;
	return n;
}

// Re-evaluates p's priority from its top PI waiter; p's pi_lock is held.
void rt_mutex_adjust_prio(struct task_struct *p)
{
	struct task_struct *pi_task = task_has_pi_waiters(p) ? task_top_pi_waiter(p)->task : nullptr;
	rt_mutex_setprio(p, pi_task);
}

inline struct rt_mutex *task_blocked_on_lock(const struct task_struct *p)
{
	return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr;
}

// ---- The chain walk ----

int last_depth_warned = -1;

int rt_mutex_adjust_prio_chain(struct task_struct *task, enum rtmutex_chainwalk chwalk,
			       struct rt_mutex *orig_lock, struct rt_mutex *next_lock,
			       struct rt_mutex_wait_record *orig_waiter, struct task_struct *top_task)
{
	struct rt_mutex_wait_record *waiter, *top_waiter = orig_waiter, *prerequeue_top_waiter;
	struct rt_mutex *lock;
	struct rt_waiter_node current_key;
	const bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
	bool requeue = true;
	int ret = 0, depth = 0;
	unsigned long flags;

again:
	if (++depth > max_lock_depth) {
		if (last_depth_warned != max_lock_depth) {
			last_depth_warned = max_lock_depth;
			pr_warn("Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
				top_task->pid);
		}
		put_task_struct(task);
		return -EDEADLK;
	}
retry:
	flags = _raw_spin_lock_irqsave(&task->pi_lock);
	waiter = task->pi_blocked_on;
	if (!waiter)
		goto out_unlock_pi;
	if (orig_waiter && !rt_mutex_owner(orig_lock))
		goto out_unlock_pi;
	if (next_lock != waiter->lock)
		goto out_unlock_pi;
	if (top_waiter) {
		if (!task_has_pi_waiters(task))
			goto out_unlock_pi;
		if (top_waiter != task_top_pi_waiter(task)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}
	current_key = task_node(task);
	if (rt_waiter_node_equal(&waiter->lock_node, &current_key)) {
		if (!detect_deadlock)
			goto out_unlock_pi;
		requeue = false;
	}

	lock = waiter->lock;
	if (!_raw_spin_trylock(&lock->list_lock)) {
		_raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		cpu_relax();
		goto retry;
	}

	if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
		ret = -EDEADLK;
		_raw_spin_unlock(&lock->list_lock);
		goto out_unlock_pi;
	}

	if (!requeue) {
		_raw_spin_unlock(&task->pi_lock);
		put_task_struct(task);
		if (!rt_mutex_owner(lock)) {
			_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
			return 0;
		}
		task = rt_mutex_owner(lock);
		get_task_struct(task);
		_raw_spin_lock(&task->pi_lock);
		next_lock = task_blocked_on_lock(task);
		top_waiter = rt_mutex_top_waiter(lock);
		_raw_spin_unlock(&task->pi_lock);
		_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
		if (!next_lock)
			goto out_put_task;
		goto again;
	}

	prerequeue_top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue(lock, waiter);
	waiter_update_prio(waiter, task);
	rt_mutex_enqueue(lock, waiter);
	_raw_spin_unlock(&task->pi_lock);
	put_task_struct(task);

	if (!rt_mutex_owner(lock)) {
		// Free but queued for hand-over: the new top waiter takes it.
		if (prerequeue_top_waiter != rt_mutex_top_waiter(lock)) {
			struct rt_mutex_wait_record *w = rt_mutex_top_waiter(lock);
			wake_up_state(w->task, w->sleep_state);
		}
		_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
		return 0;
	}

	task = rt_mutex_owner(lock);
	get_task_struct(task);
	_raw_spin_lock(&task->pi_lock);
	if (waiter == rt_mutex_top_waiter(lock)) {
		// The record became the top waiter: it replaces the old one in
		// the owner's tree.
		rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
		waiter_clone_prio(waiter);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	} else if (prerequeue_top_waiter == waiter) {
		// It was the top waiter and is no longer: the next one takes
		// its place, and the walk goes on with that one.
		rt_mutex_dequeue_pi(task, waiter);
		waiter = rt_mutex_top_waiter(lock);
		waiter_clone_prio(waiter);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	}

	next_lock = task_blocked_on_lock(task);
	top_waiter = rt_mutex_top_waiter(lock);
	_raw_spin_unlock(&task->pi_lock);
	_raw_spin_unlock_irqrestore(&lock->list_lock, flags);

	if (!next_lock)
		goto out_put_task;
	if (!detect_deadlock && waiter != top_waiter)
		goto out_put_task;
	goto again;

out_unlock_pi:
	_raw_spin_unlock_irqrestore(&task->pi_lock, flags);
out_put_task:
	put_task_struct(task);
	return ret;
}

// Releases list_lock, then wakes the collected tasks (interrupts stay as
// the caller had them before taking the lock).
inline void unlock_list_and_wake(struct rt_mutex *lock, unsigned long flags, struct wake_q_head *wake_q)
{
	_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
	if (wake_q)
		wake_up_q(wake_q);
}

// ---- The slow paths ----

bool spin_on_owner(struct rt_mutex *lock, struct rt_mutex_wait_record *waiter, struct task_struct *owner)
{
	bool res = true;
	for (;;) {
		if (owner != rt_mutex_owner(lock))
			break;
		barrier();
		if (!READ_ONCE(owner->on_cpu) || vcpu_is_preempted(static_cast<int>(task_cpu(owner))) ||
		    need_resched() || rt_mutex_top_waiter(lock) != waiter) {
			res = false;
			break;
		}
		cpu_relax();
	}
	return res;
}

// The blocking loop: list_lock is held on entry and on return, with flags
// the interrupt state to restore when it is dropped.
int rt_mutex_slowlock_block(struct rt_mutex *lock, unsigned int state, struct hrtimer_sleeper *timeout,
			    struct rt_mutex_wait_record *waiter, unsigned long *flags)
{
	int ret = 0;
	for (;;) {
		if (try_to_take_rt_mutex(lock, current, waiter))
			break;
		if (timeout && !__atomic_load_n(&timeout->task, __ATOMIC_ACQUIRE)) {
			ret = -ETIMEDOUT;
			break;
		}
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			break;
		}
		struct task_struct *owner = waiter == rt_mutex_top_waiter(lock) ? rt_mutex_owner(lock) : nullptr;
		_raw_spin_unlock_irqrestore(&lock->list_lock, *flags);
		if (!owner || !spin_on_owner(lock, waiter, owner))
			rt_mutex_schedule();
		*flags = _raw_spin_lock_irqsave(&lock->list_lock);
		set_current_state(state);
	}
	__set_current_state(TASK_RUNNING);
	return ret;
}

[[noreturn]] void rt_mutex_handle_deadlock(void)
{
	pr_warn("rtmutex deadlock detected\n");
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		rt_mutex_schedule();
	}
}

int rt_mutex_slowlock(struct rt_mutex *lock, unsigned int state)
{
	rt_mutex_pre_schedule();
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags = _raw_spin_lock_irqsave(&lock->list_lock);
	int ret = 0;
	if (try_to_take_rt_mutex(lock, current, nullptr)) {
		_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
		rt_mutex_post_schedule();
		return 0;
	}
	struct rt_mutex_wait_record waiter;
	rt_mutex_init_waiter(&waiter);
	waiter.sleep_state = state;
	set_current_state(state);
	// The blocking step drops list_lock around the walk; it keeps the
	// interrupt state the caller had.
	ret = task_blocks_on_rt_mutex(lock, &waiter, current, RT_MUTEX_MIN_CHAINWALK, &wake_q);
	if (!ret)
		ret = rt_mutex_slowlock_block(lock, state, nullptr, &waiter, &flags);
	if (ret) {
		__set_current_state(TASK_RUNNING);
		remove_waiter(lock, &waiter);
		if (ret == -EDEADLK) {
			_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
			wake_up_q(&wake_q);
			rt_mutex_handle_deadlock();
		}
	}
	fixup_rt_mutex_waiters(lock, true);
	unlock_list_and_wake(lock, flags, &wake_q);
	rt_mutex_post_schedule();
	return ret;
}

inline int __rt_mutex_lock(struct rt_mutex *lock, unsigned int state)
{
	if (rt_mutex_cmpxchg(lock, 0, reinterpret_cast<unsigned long>(current)))
		return 0;
	return rt_mutex_slowlock(lock, state);
}

// Hands the lock to the top waiter: the owner word becomes the waiters
// bit alone until the woken task takes it. The caller holds list_lock.
void mark_wakeup_next_waiter(struct wake_q_head *wqh, struct rt_mutex *lock)
{
	// The unlocker is the owner (an exiting owner releases its own).
	struct task_struct *owner = rt_mutex_owner(lock);
	_raw_spin_lock(&owner->pi_lock);
	struct rt_mutex_wait_record *waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue_pi(owner, waiter);
	rt_mutex_adjust_prio(owner);
	__atomic_store_n(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELEASE);
	wake_q_add(wqh, waiter->task);
	_raw_spin_unlock(&owner->pi_lock);
}

void rt_mutex_slowunlock(struct rt_mutex *lock)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags = _raw_spin_lock_irqsave(&lock->list_lock);
	while (!rt_mutex_has_waiters(lock)) {
		struct task_struct *owner = rt_mutex_owner(lock);
		__atomic_and_fetch(&lock->owner, ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
		_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
		if (rt_mutex_cmpxchg(lock, reinterpret_cast<unsigned long>(owner), 0))
			return;
		flags = _raw_spin_lock_irqsave(&lock->list_lock);
	}
	mark_wakeup_next_waiter(&wake_q, lock);
	_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
	rt_mutex_postunlock(&wake_q);
}

} // namespace

int rt_mutex_waiter_prio(const struct task_struct *task)
{
	return task->prio < MAX_RT_PRIO ? task->prio : DEFAULT_PRIO;
}

struct rt_mutex_wait_record *rt_mutex_top_waiter(const struct rt_mutex *lock)
{
	struct rb_node *leftmost = rb_first_cached(&lock->waiters);
	return leftmost ? lock_node_record(leftmost) : nullptr;
}

void __rt_mutex_init(struct rt_mutex *lock, const char *, void *)
{
	lock->list_lock = {};
	lock->waiters = RB_ROOT_CACHED;
	lock->owner = 0;
}

void rt_mutex_init_waiter(struct rt_mutex_wait_record *waiter)
{
	*waiter = {};
	RB_CLEAR_NODE(&waiter->lock_node.entry);
	RB_CLEAR_NODE(&waiter->owner_node.entry);
	waiter->sleep_state = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
}

int try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_wait_record *waiter)
{
	mark_rt_mutex_waiters(lock);
	if (rt_mutex_owner(lock))
		return 0;
	if (waiter) {
		struct rt_mutex_wait_record *top = rt_mutex_top_waiter(lock);
		if (waiter != top && !rt_waiter_node_less(&waiter->lock_node, &top->lock_node))
			return 0;
		rt_mutex_dequeue(lock, waiter);
	} else if (rt_mutex_has_waiters(lock)) {
		const struct rt_waiter_node mine = task_node(task);
		if (!rt_waiter_node_less(&mine, &rt_mutex_top_waiter(lock)->lock_node))
			return 0;
	} else {
		goto takeit;
	}
	_raw_spin_lock(&task->pi_lock);
	task->pi_blocked_on = nullptr;
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
	_raw_spin_unlock(&task->pi_lock);
takeit:
	rt_mutex_set_owner(lock, task);
	return 1;
}

int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_wait_record *waiter, struct task_struct *task,
			    enum rtmutex_chainwalk chwalk, struct wake_q_head *wake_q)
{
	struct task_struct *owner = rt_mutex_owner(lock);
	struct rt_mutex_wait_record *top_waiter = waiter;
	bool chain_walk = false;

	if (owner == task)
		return -EDEADLK;

	_raw_spin_lock(&task->pi_lock);
	waiter->task = task;
	waiter->lock = lock;
	waiter_update_prio(waiter, task);
	waiter_clone_prio(waiter);
	if (rt_mutex_has_waiters(lock))
		top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_enqueue(lock, waiter);
	task->pi_blocked_on = waiter;
	_raw_spin_unlock(&task->pi_lock);

	if (!owner)
		return 0;

	_raw_spin_lock(&owner->pi_lock);
	if (waiter == rt_mutex_top_waiter(lock)) {
		rt_mutex_dequeue_pi(owner, top_waiter);
		rt_mutex_enqueue_pi(owner, waiter);
		rt_mutex_adjust_prio(owner);
		if (owner->pi_blocked_on)
			chain_walk = true;
	} else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
		chain_walk = true;
	}
	struct rt_mutex *next_lock = task_blocked_on_lock(owner);
	_raw_spin_unlock(&owner->pi_lock);

	if (!chain_walk || !next_lock)
		return 0;

	// The walk runs without list_lock; the reference keeps the owner.
	get_task_struct(owner);
	_raw_spin_unlock(&lock->list_lock);
	if (wake_q)
		wake_up_q(wake_q);
	const int res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
	_raw_spin_lock(&lock->list_lock);
	return res;
}

void remove_waiter(struct rt_mutex *lock, struct rt_mutex_wait_record *waiter)
{
	const bool is_top_waiter = waiter == rt_mutex_top_waiter(lock);
	struct task_struct *owner = rt_mutex_owner(lock);

	// The record's own task: a proxy record is not the caller's. A
	// record refused before it was filled in was never queued.
	struct task_struct *task = waiter->task;
	if (!task)
		return;
	_raw_spin_lock(&task->pi_lock);
	rt_mutex_dequeue(lock, waiter);
	task->pi_blocked_on = nullptr;
	_raw_spin_unlock(&task->pi_lock);

	if (!owner || !is_top_waiter)
		return;

	_raw_spin_lock(&owner->pi_lock);
	rt_mutex_dequeue_pi(owner, waiter);
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
	rt_mutex_adjust_prio(owner);
	struct rt_mutex *next_lock = task_blocked_on_lock(owner);
	_raw_spin_unlock(&owner->pi_lock);

	if (!next_lock)
		return;
	get_task_struct(owner);
	_raw_spin_unlock(&lock->list_lock);
	rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, task);
	_raw_spin_lock(&lock->list_lock);
}

void rt_mutex_lock(struct rt_mutex *lock) { __rt_mutex_lock(lock, TASK_UNINTERRUPTIBLE); }
int rt_mutex_lock_interruptible(struct rt_mutex *lock) { return __rt_mutex_lock(lock, TASK_INTERRUPTIBLE); }
int rt_mutex_lock_killable(struct rt_mutex *lock) { return __rt_mutex_lock(lock, TASK_KILLABLE); }

int rt_mutex_trylock(struct rt_mutex *lock)
{
	if (rt_mutex_cmpxchg(lock, 0, reinterpret_cast<unsigned long>(current)))
		return 1;
	if (rt_mutex_owner(lock))
		return 0;
	unsigned long flags = _raw_spin_lock_irqsave(&lock->list_lock);
	const int ret = try_to_take_rt_mutex(lock, current, nullptr);
	fixup_rt_mutex_waiters(lock, true);
	_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
	return ret;
}

void rt_mutex_unlock(struct rt_mutex *lock)
{
	if (rt_mutex_cmpxchg(lock, reinterpret_cast<unsigned long>(current), 0))
		return;
	rt_mutex_slowunlock(lock);
}

// ---- The futex side ----

int __rt_mutex_futex_trylock(struct rt_mutex *lock) { return try_to_take_rt_mutex(lock, current, nullptr); }

int rt_mutex_futex_trylock(struct rt_mutex *lock)
{
	unsigned long flags = _raw_spin_lock_irqsave(&lock->list_lock);
	const int ret = try_to_take_rt_mutex(lock, current, nullptr);
	fixup_rt_mutex_waiters(lock, true);
	_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
	return ret;
}

bool __rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wqh)
{
	if (!rt_mutex_has_waiters(lock)) {
		__atomic_store_n(&lock->owner, 0ul, __ATOMIC_RELEASE);
		return false;
	}
	mark_wakeup_next_waiter(wqh, lock);
	return true;
}

void rt_mutex_futex_unlock(struct rt_mutex *lock)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags = _raw_spin_lock_irqsave(&lock->list_lock);
	const bool postunlock = __rt_mutex_futex_unlock(lock, &wake_q);
	_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
	if (postunlock)
		rt_mutex_postunlock(&wake_q);
}

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
	__rt_mutex_init(lock, nullptr, nullptr);
	rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(struct rt_mutex *lock) { rt_mutex_clear_owner(lock); }

int __rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_wait_record *waiter,
				struct task_struct *task, struct wake_q_head *wake_q)
{
	if (try_to_take_rt_mutex(lock, task, nullptr))
		return 1;
	const int ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK, wake_q);
	if (ret && !rt_mutex_owner(lock))
		return 0; // the lock went free meanwhile: the task takes it when woken
	return ret;
}

int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_wait_record *waiter, struct task_struct *task)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags = _raw_spin_lock_irqsave(&lock->list_lock);
	int ret = __rt_mutex_start_proxy_lock(lock, waiter, task, &wake_q);
	if (ret < 0) {
		remove_waiter(lock, waiter);
		fixup_rt_mutex_waiters(lock, false);
	}
	unlock_list_and_wake(lock, flags, &wake_q);
	return ret;
}

int rt_mutex_wait_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_wait_record *waiter)
{
	unsigned long flags = _raw_spin_lock_irqsave(&lock->list_lock);
	set_current_state(TASK_INTERRUPTIBLE);
	const int ret = rt_mutex_slowlock_block(lock, TASK_INTERRUPTIBLE, to, waiter, &flags);
	fixup_rt_mutex_waiters(lock, true);
	_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
	return ret;
}

bool rt_mutex_cleanup_proxy_lock(struct rt_mutex *lock, struct rt_mutex_wait_record *waiter)
{
	bool cleanup = false;
	unsigned long flags = _raw_spin_lock_irqsave(&lock->list_lock);
	// The waiter may have been handed the lock while it left the wait.
	try_to_take_rt_mutex(lock, current, waiter);
	if (rt_mutex_owner(lock) != current) {
		remove_waiter(lock, waiter);
		cleanup = true;
	}
	fixup_rt_mutex_waiters(lock, false);
	_raw_spin_unlock_irqrestore(&lock->list_lock, flags);
	return cleanup;
}

void rt_mutex_adjust_pi(struct task_struct *task)
{
	unsigned long flags = _raw_spin_lock_irqsave(&task->pi_lock);
	struct rt_mutex_wait_record *waiter = task->pi_blocked_on;
	const struct rt_waiter_node key = task_node(task);
	if (!waiter || rt_waiter_node_equal(&waiter->lock_node, &key)) {
		_raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		return;
	}
	struct rt_mutex *next_lock = waiter->lock;
	_raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	get_task_struct(task);
	rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}

void rt_mutex_postunlock(struct wake_q_head *wake_q) { wake_up_q(wake_q); }
