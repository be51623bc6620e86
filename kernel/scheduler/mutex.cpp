// Mutexes: a sleeping lock with one owner. Uncontended, lock and unlock are
// one compare-and-exchange of the owner word. Under contention a locker
// spins while the owner runs on another processor (one spinner at a time,
// through the optimistic spin queue), then sleeps on a FIFO list; a woken
// first waiter that loses the race asks for the lock to be handed to it.
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/wait.h>
#include <x86/io.h>
#include "sched.h"

namespace {
constexpr long MUTEX_FLAG_WAITERS = 0x01;
constexpr long MUTEX_FLAG_HANDOFF = 0x02;
constexpr long MUTEX_FLAG_PICKUP = 0x04;
constexpr long MUTEX_FLAGS = 0x07;

struct mutex_wait_record {
	struct list_head link;
	struct task_struct *task;
	void *context;
};

inline struct task_struct *__owner_task(long owner) { return reinterpret_cast<struct task_struct *>(owner & ~MUTEX_FLAGS); }
inline long __owner_flags(long owner) { return owner & MUTEX_FLAGS; }

// The trylock rule; with handoff, a first waiter that fails asks for the
// lock. Returns the owner found when it failed, or null when it took it.
struct task_struct *__mutex_trylock_common(struct mutex *lock, bool handoff)
{
	long owner, curr = reinterpret_cast<long>(current);

	owner = atomic_long_read(&lock->owner);
	for (;;) {
		long flags = __owner_flags(owner), task = owner & ~MUTEX_FLAGS;
		if (task) {
			if (flags & MUTEX_FLAG_PICKUP) {
				if (task != curr)
					break;
				flags &= ~MUTEX_FLAG_PICKUP;
			} else if (handoff) {
				if (flags & MUTEX_FLAG_HANDOFF)
					break;
				flags |= MUTEX_FLAG_HANDOFF;
			} else {
				break;
			}
		} else {
			task = curr;
		}
		if (atomic_long_try_cmpxchg(&lock->owner, &owner, task | flags)) {
			if (task == curr)
				return nullptr;
			break;
		}
	}
	return __owner_task(owner);
}

inline bool __mutex_trylock_or_handoff(struct mutex *lock, bool handoff)
{
	return !__mutex_trylock_common(lock, handoff);
}

inline bool __mutex_trylock(struct mutex *lock) { return !__mutex_trylock_common(lock, false); }

inline bool __mutex_trylock_fast(struct mutex *lock)
{
	long zero = 0;
	return atomic_long_try_cmpxchg(&lock->owner, &zero, reinterpret_cast<long>(current));
}

inline bool __mutex_unlock_fast(struct mutex *lock)
{
	long curr = reinterpret_cast<long>(current);
	return atomic_long_try_cmpxchg(&lock->owner, &curr, 0);
}

inline void __mutex_set_flag(struct mutex *lock, long flag) { atomic_long_or(flag, &lock->owner); }
inline void __mutex_clear_flag(struct mutex *lock, long flag) { atomic_long_andnot(flag, &lock->owner); }

inline bool __mutex_waiter_is_first(struct mutex *lock, struct mutex_wait_record *waiter)
{
	return list_first_entry(&lock->waiters, struct mutex_wait_record, link) == waiter;
}

void __mutex_add_waiter(struct mutex *lock, struct mutex_wait_record *waiter, struct list_head *list)
{
	list_add_tail(&waiter->link, list);
	if (__mutex_waiter_is_first(lock, waiter))
		__mutex_set_flag(lock, MUTEX_FLAG_WAITERS);
}

void __mutex_remove_waiter(struct mutex *lock, struct mutex_wait_record *waiter)
{
	list_del(&waiter->link);
	if (list_empty(&lock->waiters))
		__mutex_clear_flag(lock, MUTEX_FLAGS);
}

// Gives the lock to task, which must still pick it up.
void __mutex_handoff(struct mutex *lock, struct task_struct *task)
{
	long owner = atomic_long_read(&lock->owner);
	for (;;) {
		long n = owner & MUTEX_FLAG_WAITERS;
		n |= reinterpret_cast<long>(task);
		if (task)
			n |= MUTEX_FLAG_PICKUP;
		if (atomic_long_try_cmpxchg(&lock->owner, &owner, n))
			break;
	}
}

inline bool owner_on_cpu(struct task_struct *owner)
{
	return READ_ONCE(owner->on_cpu) && !vcpu_is_preempted(task_cpu(owner));
}

// Spins while owner keeps the lock and runs; true when the owner changed.
bool mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner, struct mutex_wait_record *waiter)
{
	while (__mutex_owner(lock) == owner) {
		barrier();
		if (!owner_on_cpu(owner) || need_resched())
			return false;
		if (waiter && !__mutex_waiter_is_first(lock, waiter))
			return false;
		cpu_relax();
	}
	return true;
}

bool mutex_can_spin_on_owner(struct mutex *lock)
{
	if (need_resched())
		return false;
	struct task_struct *owner = __mutex_owner(lock);
	if (owner)
		return owner_on_cpu(owner);
	return true;
}

bool mutex_optimistic_spin(struct mutex *lock, struct mutex_wait_record *waiter)
{
	auto *osq = reinterpret_cast<struct optimistic_spin_queue *>(&lock->spin_queue);
	if (!waiter) {
		if (!mutex_can_spin_on_owner(lock))
			goto fail;
		if (!osq_lock(osq))
			goto fail;
	}
	for (;;) {
		struct task_struct *owner = __mutex_trylock_common(lock, false);
		if (!owner)
			break;
		if (!mutex_spin_on_owner(lock, owner, waiter))
			goto fail_unlock;
		cpu_relax();
	}
	if (!waiter)
		osq_unlock(osq);
	return true;

fail_unlock:
	if (!waiter)
		osq_unlock(osq);
fail:
	if (need_resched()) {
		__set_current_state(TASK_RUNNING);
		schedule_preempt_disabled();
	}
	return false;
}

__section(".sched.text") int __mutex_lock_common(struct mutex *lock, unsigned int state)
{
	struct mutex_wait_record waiter;
	DEFINE_WAKE_Q(wake_q);
	int ret;

	if (__mutex_trylock(lock) || mutex_optimistic_spin(lock, nullptr))
		return 0;

	_raw_spin_lock(&lock->list_lock);
	if (__mutex_trylock(lock)) {
		_raw_spin_unlock(&lock->list_lock);
		return 0;
	}
	waiter.task = current;
	waiter.context = nullptr;
	__mutex_add_waiter(lock, &waiter, &lock->waiters);
	set_current_state(state);
	for (;;) {
		bool first;
		if (__mutex_trylock(lock))
			goto acquired;
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			goto err;
		}
		_raw_spin_unlock(&lock->list_lock);
		wake_up_q(&wake_q);
		schedule_preempt_disabled();

		first = __mutex_waiter_is_first(lock, &waiter);
		set_current_state(state);
		if (__mutex_trylock_or_handoff(lock, first))
			break;
		if (first && mutex_optimistic_spin(lock, &waiter))
			break;
		_raw_spin_lock(&lock->list_lock);
	}
	_raw_spin_lock(&lock->list_lock);
acquired:
	__set_current_state(TASK_RUNNING);
	__mutex_remove_waiter(lock, &waiter);
	_raw_spin_unlock(&lock->list_lock);
	wake_up_q(&wake_q);
	return 0;

err:
	__set_current_state(TASK_RUNNING);
	__mutex_remove_waiter(lock, &waiter);
	_raw_spin_unlock(&lock->list_lock);
	wake_up_q(&wake_q);
	return ret;
}

__section(".sched.text") void __mutex_unlock_slowpath(struct mutex *lock)
{
	struct task_struct *next = nullptr;
	DEFINE_WAKE_Q(wake_q);
	long owner = atomic_long_read(&lock->owner);

	for (;;) {
		if (owner & MUTEX_FLAG_HANDOFF)
			break;
		if (atomic_long_try_cmpxchg(&lock->owner, &owner, __owner_flags(owner))) {
			if (owner & MUTEX_FLAG_WAITERS)
				break;
			return;
		}
	}

	_raw_spin_lock(&lock->list_lock);
	if (!list_empty(&lock->waiters)) {
		struct mutex_wait_record *waiter =
			list_first_entry(&lock->waiters, struct mutex_wait_record, link);
		next = waiter->task;
		wake_q_add(&wake_q, next);
	}
	if (owner & MUTEX_FLAG_HANDOFF)
		__mutex_handoff(lock, next);
	_raw_spin_unlock(&lock->list_lock);
	wake_up_q(&wake_q);
}
} // namespace

// Wound/wait rules, all under list_lock.

namespace {
// a is younger than b.
inline bool ww_younger(const struct ww_acquire_ctx *a, const struct ww_acquire_ctx *b)
{
	return static_cast<s32>(a->stamp - b->stamp) > 0;
}

inline struct ww_mutex *to_ww(struct mutex *lock) { return container_of(lock, struct ww_mutex, base); }

// Wait-die: a younger waiter that holds locks is woken to die.
bool __ww_mutex_die(struct mutex *lock, struct mutex_wait_record *waiter, struct ww_acquire_ctx *ww_ctx,
		    struct wake_q_head *wake_q)
{
	auto *wctx = static_cast<struct ww_acquire_ctx *>(waiter->context);
	if (!ww_ctx->is_wait_die)
		return false;
	if (wctx->acquired > 0 && ww_younger(wctx, ww_ctx)) {
		wake_q_add(wake_q, waiter->task);
		return true;
	}
	return false;
}

// Wound-wait: an older context wounds a younger holder that holds locks.
bool __ww_mutex_wound(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct ww_acquire_ctx *hold_ctx,
		      struct wake_q_head *wake_q)
{
	struct task_struct *owner = __mutex_owner(lock);
	if (!hold_ctx || !owner || ww_ctx->is_wait_die)
		return false;
	if (ww_ctx->acquired > 0 && ww_younger(hold_ctx, ww_ctx)) {
		hold_ctx->wounded = 1;
		if (owner != current)
			wake_q_add(wake_q, owner);
		return true;
	}
	return false;
}

// After taking the lock with ww_ctx: let the waiters that must back off know.
void __ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct wake_q_head *wake_q)
{
	struct mutex_wait_record *cur;
	list_for_each_entry(cur, &lock->waiters, link) {
		auto *cctx = static_cast<struct ww_acquire_ctx *>(cur->context);
		if (!cctx)
			continue;
		if (__ww_mutex_die(lock, cur, ww_ctx, wake_q) || __ww_mutex_wound(lock, cctx, ww_ctx, wake_q))
			break;
	}
}

inline void ww_mutex_set_context(struct ww_mutex *ww, struct ww_acquire_ctx *ctx)
{
	ww->ctx = ctx;
	ctx->acquired++;
}

int __ww_mutex_check_kill(struct mutex *lock, struct mutex_wait_record *waiter, struct ww_acquire_ctx *ctx)
{
	if (ctx->acquired == 0)
		return 0;
	if (!ctx->is_wait_die)
		return ctx->wounded ? -EDEADLK : 0;
	struct ww_acquire_ctx *hold_ctx = READ_ONCE(to_ww(lock)->ctx);
	if (hold_ctx && ww_younger(ctx, hold_ctx))
		return -EDEADLK;
	// A context queued ahead of ours wins too.
	for (struct list_head *pos = waiter->link.prev; pos != &lock->waiters; pos = pos->prev) {
		auto *cur = list_entry(pos, struct mutex_wait_record, link);
		if (cur->context)
			return -EDEADLK;
	}
	return 0;
}

// Queues waiter by stamp; -EDEADLK when a wait-die context holding locks
// finds an older one queued.
int __ww_mutex_add_waiter(struct mutex_wait_record *waiter, struct mutex *lock, struct ww_acquire_ctx *ww_ctx,
			  struct wake_q_head *wake_q)
{
	struct list_head *pos = &lock->waiters;
	bool is_wait_die = ww_ctx->is_wait_die;

	for (struct list_head *p = lock->waiters.prev; p != &lock->waiters; p = p->prev) {
		auto *cur = list_entry(p, struct mutex_wait_record, link);
		auto *cctx = static_cast<struct ww_acquire_ctx *>(cur->context);
		if (!cctx)
			continue;
		if (ww_younger(ww_ctx, cctx)) {
			if (is_wait_die && ww_ctx->acquired > 0)
				return -EDEADLK;
			break;
		}
		pos = p;
		__ww_mutex_die(lock, cur, ww_ctx, wake_q);
	}
	list_add_tail(&waiter->link, pos);
	if (__mutex_waiter_is_first(lock, waiter))
		__mutex_set_flag(lock, MUTEX_FLAG_WAITERS);
	if (!is_wait_die) {
		smp_mb();
		__ww_mutex_wound(lock, ww_ctx, to_ww(lock)->ctx, wake_q);
	}
	return 0;
}

__section(".sched.text") int __ww_mutex_lock_common(struct ww_mutex *ww, unsigned int state, struct ww_acquire_ctx *ctx)
{
	struct mutex *lock = &ww->base;
	struct mutex_wait_record waiter;
	DEFINE_WAKE_Q(wake_q);
	int ret;
	bool first = false;

	if (ctx == READ_ONCE(ww->ctx))
		return -EALREADY;
	if (ctx->acquired == 0)
		ctx->wounded = 0;

	_raw_spin_lock(&lock->list_lock);
	if (__mutex_trylock(lock)) {
		ww_mutex_set_context(ww, ctx);
		__ww_mutex_check_waiters(lock, ctx, &wake_q);
		_raw_spin_unlock(&lock->list_lock);
		wake_up_q(&wake_q);
		return 0;
	}
	waiter.task = current;
	waiter.context = ctx;
	ret = __ww_mutex_add_waiter(&waiter, lock, ctx, &wake_q);
	if (ret) {
		_raw_spin_unlock(&lock->list_lock);
		wake_up_q(&wake_q);
		return ret;
	}
	set_current_state(state);
	for (;;) {
		if (__mutex_trylock(lock))
			goto acquired;
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			goto err;
		}
		ret = __ww_mutex_check_kill(lock, &waiter, ctx);
		if (ret)
			goto err;
		_raw_spin_unlock(&lock->list_lock);
		wake_up_q(&wake_q);
		schedule_preempt_disabled();
		first = __mutex_waiter_is_first(lock, &waiter);
		set_current_state(state);
		if (__mutex_trylock_or_handoff(lock, first)) {
			_raw_spin_lock(&lock->list_lock);
			goto acquired;
		}
		_raw_spin_lock(&lock->list_lock);
	}
acquired:
	__set_current_state(TASK_RUNNING);
	if (!ctx->is_wait_die && !__mutex_waiter_is_first(lock, &waiter))
		__ww_mutex_check_waiters(lock, ctx, &wake_q);
	__mutex_remove_waiter(lock, &waiter);
	ww_mutex_set_context(ww, ctx);
	_raw_spin_unlock(&lock->list_lock);
	wake_up_q(&wake_q);
	return 0;
err:
	__set_current_state(TASK_RUNNING);
	__mutex_remove_waiter(lock, &waiter);
	_raw_spin_unlock(&lock->list_lock);
	wake_up_q(&wake_q);
	return ret;
}

u32 ww_stamp_source;
} // namespace

void ww_acquire_init(struct ww_acquire_ctx *ctx, bool wait_die)
{
	ctx->task = current;
	ctx->stamp = __atomic_add_fetch(&ww_stamp_source, 1, __ATOMIC_RELAXED);
	ctx->acquired = 0;
	ctx->wounded = 0;
	ctx->is_wait_die = wait_die;
}

namespace {
int ww_mutex_lock_state(struct ww_mutex *lock, struct ww_acquire_ctx *ctx, unsigned int state)
{
	if (!ctx) {
		if (__mutex_trylock_fast(&lock->base))
			return 0;
		return __mutex_lock_common(&lock->base, state);
	}
	if (__mutex_trylock_fast(&lock->base)) {
		ww_mutex_set_context(lock, ctx);
		smp_mb();
		if (atomic_long_read(&lock->base.owner) & MUTEX_FLAG_WAITERS) {
			DEFINE_WAKE_Q(wake_q);
			_raw_spin_lock(&lock->base.list_lock);
			__ww_mutex_check_waiters(&lock->base, ctx, &wake_q);
			_raw_spin_unlock(&lock->base.list_lock);
			wake_up_q(&wake_q);
		}
		return 0;
	}
	return __ww_mutex_lock_common(lock, state, ctx);
}
} // namespace

int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return ww_mutex_lock_state(lock, ctx, TASK_UNINTERRUPTIBLE);
}

int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return ww_mutex_lock_state(lock, ctx, TASK_INTERRUPTIBLE);
}

int ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (!ctx)
		return mutex_trylock(&lock->base);
	if (ctx->acquired == 0)
		ctx->wounded = 0;
	if (__mutex_trylock(&lock->base)) {
		ww_mutex_set_context(lock, ctx);
		return 1;
	}
	return 0;
}

void ww_mutex_unlock(struct ww_mutex *lock)
{
	struct ww_acquire_ctx *ctx = lock->ctx;
	if (ctx) {
		if (ctx->acquired > 0)
			ctx->acquired--;
		lock->ctx = nullptr;
	}
	mutex_unlock(&lock->base);
}

void __mutex_init(struct mutex *lock, const char *name, void *key)
{
	atomic_long_set(&lock->owner, 0);
	spin_lock_init(&lock->list_lock);
	lock->spin_queue = 0;
	INIT_LIST_HEAD(&lock->waiters);
}

__section(".sched.text") void mutex_lock(struct mutex *lock)
{
	if (!__mutex_trylock_fast(lock))
		__mutex_lock_common(lock, TASK_UNINTERRUPTIBLE);
}

__section(".sched.text") int mutex_lock_interruptible(struct mutex *lock)
{
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}

__section(".sched.text") int mutex_lock_killable(struct mutex *lock)
{
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_common(lock, TASK_KILLABLE);
}

__section(".sched.text") void mutex_lock_io(struct mutex *lock)
{
	int token = io_schedule_prepare();
	mutex_lock(lock);
	io_schedule_finish(token);
}

int mutex_trylock(struct mutex *lock) { return __mutex_trylock(lock); }

void mutex_unlock(struct mutex *lock)
{
	if (__mutex_unlock_fast(lock))
		return;
	__mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

// The optimistic spin queue: one node per processor.

namespace {
struct spin_queue_node {
	struct spin_queue_node *next, *prev;
	int locked;
	int cpu; // processor number + 1
} __aligned(64);

spin_queue_node osq_nodes[NR_CPUS];
constexpr u32 OSQ_UNLOCKED_VAL = 0;

inline int encode_cpu(int cpu_nr) { return cpu_nr + 1; }
inline struct spin_queue_node *decode_cpu(int encoded) { return &osq_nodes[encoded - 1]; }

// Waits for a stable successor; old_cpu is what the tail goes back to when
// this node is the last. Returns the successor or null.
struct spin_queue_node *osq_wait_next(struct optimistic_spin_queue *lock, struct spin_queue_node *node,
				      int old_cpu)
{
	int curr = encode_cpu(smp_processor_id());
	for (;;) {
		u32 expected = curr;
		if (__atomic_load_n(&lock->tail, __ATOMIC_RELAXED) == static_cast<u32>(curr) &&
		    __atomic_compare_exchange_n(&lock->tail, &expected, static_cast<u32>(old_cpu), false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return nullptr;
		if (READ_ONCE(node->next)) {
			struct spin_queue_node *next = __atomic_exchange_n(&node->next, nullptr, __ATOMIC_SEQ_CST);
			if (next)
				return next;
		}
		cpu_relax();
	}
}
} // namespace

bool osq_lock(struct optimistic_spin_queue *lock)
{
	struct spin_queue_node *node = &osq_nodes[smp_processor_id()];
	struct spin_queue_node *prev, *next;
	int curr = encode_cpu(smp_processor_id());

	node->locked = 0;
	node->next = nullptr;
	node->cpu = curr;

	int old = static_cast<int>(__atomic_exchange_n(&lock->tail, static_cast<u32>(curr), __ATOMIC_SEQ_CST));
	if (old == static_cast<int>(OSQ_UNLOCKED_VAL))
		return true;

	prev = decode_cpu(old);
	node->prev = prev;
	smp_wmb();
	WRITE_ONCE(prev->next, node);

	while (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE)) {
		if (need_resched() || vcpu_is_preempted(READ_ONCE(node->prev)->cpu - 1))
			goto unqueue;
		cpu_relax();
	}
	return true;

unqueue:
	for (;;) {
		struct spin_queue_node *expected = node;
		if (READ_ONCE(prev->next) == node &&
		    __atomic_compare_exchange_n(&prev->next, &expected, nullptr, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			break;
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return true;
		cpu_relax();
		prev = READ_ONCE(node->prev);
	}
	next = osq_wait_next(lock, node, prev->cpu);
	if (!next)
		return false;
	WRITE_ONCE(next->prev, prev);
	WRITE_ONCE(prev->next, next);
	return false;
}

void osq_unlock(struct optimistic_spin_queue *lock)
{
	int curr = encode_cpu(smp_processor_id());
	u32 expected = curr;
	if (__atomic_compare_exchange_n(&lock->tail, &expected, OSQ_UNLOCKED_VAL, false, __ATOMIC_RELEASE,
					__ATOMIC_RELAXED))
		return;
	struct spin_queue_node *node = &osq_nodes[smp_processor_id()];
	struct spin_queue_node *next = __atomic_exchange_n(&node->next, nullptr, __ATOMIC_SEQ_CST);
	if (next) {
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
		return;
	}
	next = osq_wait_next(lock, node, OSQ_UNLOCKED_VAL);
	if (next)
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
}
