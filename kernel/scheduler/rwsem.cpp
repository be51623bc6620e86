// Read-write semaphores. Readers enter with one atomic add, writers with one
// compare-and-exchange; under contention waiters queue FIFO and readers are
// woken in batches. A waiter that has waited longer than a tick sets the
// hand-off bit, after which nobody can steal the lock from it.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/rwsem.h>
#include "sched.h"

namespace {
constexpr long RWSEM_WRITER_LOCKED = 0x1;
constexpr long RWSEM_FLAG_WAITERS = 0x2;
constexpr long RWSEM_FLAG_HANDOFF = 0x4;
constexpr long RWSEM_FLAG_READFAIL = static_cast<long>(0x80000000u);
constexpr long RWSEM_READER_BIAS = 0x100;
constexpr long RWSEM_READER_MASK = ~(RWSEM_READER_BIAS - 1);
constexpr long RWSEM_LOCK_MASK = RWSEM_WRITER_LOCKED | RWSEM_READER_MASK;
constexpr long RWSEM_READ_FAILED_MASK = RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF |
					RWSEM_FLAG_READFAIL;
constexpr long RWSEM_READER_OWNED = 0x1;
constexpr long RWSEM_NONSPINNABLE = 0x2;
constexpr long RWSEM_OWNER_FLAGS_MASK = 0x3;
constexpr int MAX_READERS_WAKEUP = 0x100;

enum rwsem_waiter_type { RWSEM_WAITING_FOR_WRITE, RWSEM_WAITING_FOR_READ };
enum rwsem_wake_type { RWSEM_WAKE_ANY, RWSEM_WAKE_READERS, RWSEM_WAKE_READ_OWNED };

struct rwsem_wait_record {
	struct list_head list;
	struct task_struct *task;
	enum rwsem_waiter_type type;
	unsigned long timeout;
	bool handoff_set;
};

inline bool list_is_singular(const struct list_head *head) { return !list_empty(head) && head->next == head->prev; }

inline void rwsem_set_owner(struct rw_semaphore *sem) { atomic_long_set(&sem->owner, reinterpret_cast<long>(current)); }
inline void rwsem_clear_owner(struct rw_semaphore *sem) { atomic_long_set(&sem->owner, 0); }

inline void __rwsem_set_reader_owned(struct rw_semaphore *sem, struct task_struct *owner)
{
	long val = reinterpret_cast<long>(owner) | RWSEM_READER_OWNED |
		   (atomic_long_read(&sem->owner) & RWSEM_NONSPINNABLE);
	atomic_long_set(&sem->owner, val);
}
inline void rwsem_set_reader_owned(struct rw_semaphore *sem) { __rwsem_set_reader_owned(sem, current); }

inline void rwsem_clear_nonspinnable(struct rw_semaphore *sem)
{
	atomic_long_andnot(RWSEM_NONSPINNABLE, &sem->owner);
}

inline struct rwsem_wait_record *rwsem_first_waiter(struct rw_semaphore *sem)
{
	return list_first_entry(&sem->waiters, struct rwsem_wait_record, list);
}

inline bool rwsem_del_waiter(struct rw_semaphore *sem, struct rwsem_wait_record *waiter)
{
	list_del(&waiter->list);
	if (likely(!list_empty(&sem->waiters)))
		return true;
	atomic_long_andnot(RWSEM_FLAG_HANDOFF | RWSEM_FLAG_WAITERS, &sem->count);
	return false;
}

void rwsem_mark_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type, struct wake_q_head *wake_q)
{
	struct rwsem_wait_record *waiter, *tmp;
	long oldcount, woken = 0, adjustment = 0;
	LIST_HEAD(wlist);

	waiter = rwsem_first_waiter(sem);
	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		if (wake_type == RWSEM_WAKE_ANY)
			wake_q_add(wake_q, waiter->task);
		return;
	}
	if (unlikely(atomic_long_read(&sem->count) < 0))
		return;
	if (wake_type != RWSEM_WAKE_READ_OWNED) {
		struct task_struct *owner;
		adjustment = RWSEM_READER_BIAS;
		oldcount = atomic_long_fetch_add(adjustment, &sem->count);
		if (unlikely(oldcount & RWSEM_WRITER_LOCKED)) {
			// A writer got in first; after a tick of waiting ask for
			// the lock to be handed over.
			if (time_after(jiffies, waiter->timeout)) {
				if (!(oldcount & RWSEM_FLAG_HANDOFF)) {
					adjustment -= RWSEM_FLAG_HANDOFF;
				}
				waiter->handoff_set = true;
			}
			atomic_long_add(-adjustment, &sem->count);
			return;
		}
		owner = waiter->task;
		__rwsem_set_reader_owned(sem, owner);
	}

	list_for_each_entry_safe(waiter, tmp, &sem->waiters, list) {
		if (waiter->type == RWSEM_WAITING_FOR_WRITE)
			continue;
		woken++;
		list_del(&waiter->list);
		list_add_tail(&waiter->list, &wlist);
		if (woken >= MAX_READERS_WAKEUP)
			break;
	}

	adjustment = woken * RWSEM_READER_BIAS - adjustment;
	oldcount = atomic_long_read(&sem->count);
	if (list_empty(&sem->waiters)) {
		adjustment -= RWSEM_FLAG_WAITERS;
		if (oldcount & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	} else if (woken) {
		if (oldcount & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	}
	if (adjustment)
		atomic_long_add(adjustment, &sem->count);

	list_for_each_entry_safe(waiter, tmp, &wlist, list) {
		struct task_struct *t = waiter->task;
		get_task_struct(t);
		// The granted reader may go as soon as task is clear.
		__atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELEASE);
		wake_q_add_safe(wake_q, t);
	}
}

void rwsem_del_wake_waiter(struct rw_semaphore *sem, struct rwsem_wait_record *waiter, struct wake_q_head *wake_q)
{
	bool first = rwsem_first_waiter(sem) == waiter;
	if (rwsem_del_waiter(sem, waiter) && first)
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, wake_q);
	_raw_spin_unlock_irq(&sem->list_lock);
	if (!wake_q_empty(wake_q))
		wake_up_q(wake_q);
}

// Taking the lock as a queued writer, with list_lock held.
bool rwsem_try_write_lock(struct rw_semaphore *sem, struct rwsem_wait_record *waiter)
{
	struct rwsem_wait_record *first = rwsem_first_waiter(sem);
	long count = atomic_long_read(&sem->count), n;

	do {
		bool has_handoff = count & RWSEM_FLAG_HANDOFF;
		if (has_handoff) {
			if (first->handoff_set && first != waiter)
				return false;
		}
		n = count;
		if (count & RWSEM_LOCK_MASK) {
			if (has_handoff || !time_after(jiffies, waiter->timeout))
				return false;
			n |= RWSEM_FLAG_HANDOFF;
		} else {
			n |= RWSEM_WRITER_LOCKED;
			n &= ~RWSEM_FLAG_HANDOFF;
			if (list_is_singular(&sem->waiters))
				n &= ~RWSEM_FLAG_WAITERS;
		}
	} while (!atomic_long_try_cmpxchg(&sem->count, &count, n));

	if (n & RWSEM_FLAG_HANDOFF) {
		first->handoff_set = true;
		return false;
	}
	list_del(&waiter->list);
	rwsem_set_owner(sem);
	return true;
}

__section(".sched.text") int rwsem_down_read_slowpath(struct rw_semaphore *sem, long count, unsigned int state)
{
	long adjustment = -RWSEM_READER_BIAS;
	struct rwsem_wait_record waiter;
	DEFINE_WAKE_Q(wake_q);

	long owner = atomic_long_read(&sem->owner);
	if ((owner & RWSEM_READER_OWNED) && (count & RWSEM_READER_MASK) > RWSEM_READER_BIAS &&
	    !(count & RWSEM_WRITER_LOCKED))
		goto queue;
	if (!(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
		// The lock is ours already: steal it from the queued readers and
		// let them in too.
		rwsem_set_reader_owned(sem);
		if ((count & RWSEM_READER_MASK) == 0 && (count & RWSEM_FLAG_WAITERS)) {
			unsigned long flags = _raw_spin_lock_irqsave(&sem->list_lock);
			if (!list_empty(&sem->waiters))
				rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
			_raw_spin_unlock_irqrestore(&sem->list_lock, flags);
			wake_up_q(&wake_q);
		}
		return 0;
	}

queue:
	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_READ;
	waiter.timeout = jiffies + 1;
	waiter.handoff_set = false;

	_raw_spin_lock_irq(&sem->list_lock);
	if (list_empty(&sem->waiters)) {
		if (!(atomic_long_read(&sem->count) & RWSEM_WRITER_LOCKED)) {
			_raw_spin_unlock_irq(&sem->list_lock);
			rwsem_set_reader_owned(sem);
			return 0;
		}
		adjustment += RWSEM_FLAG_WAITERS;
	}
	list_add_tail(&waiter.list, &sem->waiters);
	count = atomic_long_add_return(adjustment, &sem->count);
	if (!(count & RWSEM_LOCK_MASK)) {
		rwsem_clear_nonspinnable(sem);
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
	} else if (!(count & RWSEM_WRITER_LOCKED) && (count & RWSEM_READER_MASK)) {
		rwsem_mark_wake(sem, RWSEM_WAKE_READERS, &wake_q);
	}
	_raw_spin_unlock_irq(&sem->list_lock);
	wake_up_q(&wake_q);

	for (;;) {
		set_current_state(state);
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break;
		if (signal_pending_state(state, current)) {
			_raw_spin_lock_irq(&sem->list_lock);
			if (waiter.task)
				goto out_nolock;
			_raw_spin_unlock_irq(&sem->list_lock);
			break;
		}
		schedule_preempt_disabled();
	}
	__set_current_state(TASK_RUNNING);
	return 0;

out_nolock:
	rwsem_del_wake_waiter(sem, &waiter, &wake_q);
	__set_current_state(TASK_RUNNING);
	return -EINTR;
}

__section(".sched.text") int rwsem_down_write_slowpath(struct rw_semaphore *sem, unsigned int state)
{
	struct rwsem_wait_record waiter;
	DEFINE_WAKE_Q(wake_q);

	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_WRITE;
	waiter.timeout = jiffies + 1;
	waiter.handoff_set = false;

	_raw_spin_lock_irq(&sem->list_lock);
	list_add_tail(&waiter.list, &sem->waiters);
	if (rwsem_first_waiter(sem) != &waiter) {
		long count = atomic_long_read(&sem->count);
		if (!(count & RWSEM_WRITER_LOCKED)) {
			if (!(count & RWSEM_LOCK_MASK)) {
				rwsem_clear_nonspinnable(sem);
				rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
			} else if (count & RWSEM_READER_MASK) {
				rwsem_mark_wake(sem, RWSEM_WAKE_READERS, &wake_q);
			}
		}
		if (!wake_q_empty(&wake_q)) {
			_raw_spin_unlock_irq(&sem->list_lock);
			wake_up_q(&wake_q);
			_raw_spin_lock_irq(&sem->list_lock);
		}
	} else {
		atomic_long_or(RWSEM_FLAG_WAITERS, &sem->count);
	}
	set_current_state(state);
	for (;;) {
		if (rwsem_try_write_lock(sem, &waiter))
			break;
		_raw_spin_unlock_irq(&sem->list_lock);
		if (signal_pending_state(state, current))
			goto out_nolock;
		schedule_preempt_disabled();
		set_current_state(state);
		_raw_spin_lock_irq(&sem->list_lock);
	}
	__set_current_state(TASK_RUNNING);
	_raw_spin_unlock_irq(&sem->list_lock);
	return 0;

out_nolock:
	__set_current_state(TASK_RUNNING);
	_raw_spin_lock_irq(&sem->list_lock);
	rwsem_del_wake_waiter(sem, &waiter, &wake_q);
	return -EINTR;
}

void rwsem_wake(struct rw_semaphore *sem)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags = _raw_spin_lock_irqsave(&sem->list_lock);
	if (!list_empty(&sem->waiters))
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
	_raw_spin_unlock_irqrestore(&sem->list_lock, flags);
	wake_up_q(&wake_q);
}

inline bool rwsem_read_trylock(struct rw_semaphore *sem, long *cntp)
{
	*cntp = atomic_long_add_return(RWSEM_READER_BIAS, &sem->count);
	if (WARN_ON_ONCE(*cntp < 0))
		atomic_long_or(RWSEM_NONSPINNABLE, &sem->owner);
	if (!(*cntp & RWSEM_READ_FAILED_MASK)) {
		rwsem_set_reader_owned(sem);
		return true;
	}
	return false;
}

inline int __down_read_common(struct rw_semaphore *sem, unsigned int state)
{
	long count;
	if (!rwsem_read_trylock(sem, &count))
		return rwsem_down_read_slowpath(sem, count, state);
	return 0;
}

inline int __down_write_common(struct rw_semaphore *sem, unsigned int state)
{
	long zero = 0;
	if (atomic_long_try_cmpxchg(&sem->count, &zero, RWSEM_WRITER_LOCKED)) {
		rwsem_set_owner(sem);
		return 0;
	}
	return rwsem_down_write_slowpath(sem, state);
}
} // namespace

void __init_rwsem(struct rw_semaphore *sem, const char *name, void *key)
{
	atomic_long_set(&sem->count, 0);
	atomic_long_set(&sem->owner, 0);
	sem->spin_queue = 0;
	spin_lock_init(&sem->list_lock);
	INIT_LIST_HEAD(&sem->waiters);
}

__section(".sched.text") void down_read(struct rw_semaphore *sem) { __down_read_common(sem, TASK_UNINTERRUPTIBLE); }
__section(".sched.text") int down_read_interruptible(struct rw_semaphore *sem)
{
	return __down_read_common(sem, TASK_INTERRUPTIBLE);
}
__section(".sched.text") int down_read_killable(struct rw_semaphore *sem)
{
	return __down_read_common(sem, TASK_KILLABLE);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	long tmp = atomic_long_read(&sem->count);
	while (!(tmp & RWSEM_READ_FAILED_MASK)) {
		if (atomic_long_try_cmpxchg(&sem->count, &tmp, tmp + RWSEM_READER_BIAS)) {
			rwsem_set_reader_owned(sem);
			return 1;
		}
	}
	return 0;
}

__section(".sched.text") void down_write(struct rw_semaphore *sem) { __down_write_common(sem, TASK_UNINTERRUPTIBLE); }
__section(".sched.text") int down_write_killable(struct rw_semaphore *sem)
{
	return __down_write_common(sem, TASK_KILLABLE);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	long zero = 0;
	if (atomic_long_try_cmpxchg(&sem->count, &zero, RWSEM_WRITER_LOCKED)) {
		rwsem_set_owner(sem);
		return 1;
	}
	return 0;
}

void up_read(struct rw_semaphore *sem)
{
	long tmp = atomic_long_add_return(-RWSEM_READER_BIAS, &sem->count);
	if (unlikely((tmp & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS)) {
		rwsem_clear_nonspinnable(sem);
		rwsem_wake(sem);
	}
}

void up_write(struct rw_semaphore *sem)
{
	rwsem_clear_owner(sem);
	long tmp = atomic_long_fetch_add(-RWSEM_WRITER_LOCKED, &sem->count);
	if (unlikely(tmp & RWSEM_FLAG_WAITERS))
		rwsem_wake(sem);
}

void downgrade_write(struct rw_semaphore *sem)
{
	DEFINE_WAKE_Q(wake_q);
	long tmp = atomic_long_fetch_add(-RWSEM_WRITER_LOCKED + RWSEM_READER_BIAS, &sem->count);
	rwsem_set_reader_owned(sem);
	if (tmp & RWSEM_FLAG_WAITERS) {
		unsigned long flags = _raw_spin_lock_irqsave(&sem->list_lock);
		if (!list_empty(&sem->waiters))
			rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
		_raw_spin_unlock_irqrestore(&sem->list_lock, flags);
		wake_up_q(&wake_q);
	}
}
