// Counting semaphores. up() hands a unit directly to the first sleeper, so
// a later down() cannot overtake it.
#include <kavro/errno.h>
#include <kavro/semaphore.h>
#include "sched.h"

namespace {
struct semaphore_wait_record {
	struct list_head list;
	struct task_struct *task;
	bool up;
};

// Lock held with interrupts disabled.
int ___down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	struct semaphore_wait_record waiter;

	list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = current;
	waiter.up = false;
	for (;;) {
		if (signal_pending_state(state, current))
			goto interrupted;
		if (unlikely(timeout <= 0))
			goto timed_out;
		__set_current_state(state);
		_raw_spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		_raw_spin_lock_irq(&sem->lock);
		if (waiter.up)
			return 0;
	}
timed_out:
	list_del(&waiter.list);
	return -ETIME;
interrupted:
	list_del(&waiter.list);
	return -EINTR;
}

int __down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	return ___down_common(sem, state, timeout);
}

int down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	int result = 0;
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	if (likely(sem->count > 0))
		sem->count--;
	else
		result = __down_common(sem, state, timeout);
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	return result;
}
} // namespace

__section(".sched.text") void down(struct semaphore *sem) { down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

__section(".sched.text") int down_interruptible(struct semaphore *sem)
{
	return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

__section(".sched.text") int down_killable(struct semaphore *sem)
{
	return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

__section(".sched.text") int down_timeout(struct semaphore *sem, long timeout)
{
	return down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

int down_trylock(struct semaphore *sem)
{
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	int count = static_cast<int>(sem->count) - 1;
	if (likely(count >= 0))
		sem->count = count;
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	return count < 0;
}

void up(struct semaphore *sem)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	if (likely(list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		struct semaphore_wait_record *waiter =
			list_first_entry(&sem->wait_list, struct semaphore_wait_record, list);
		list_del(&waiter->list);
		waiter->up = true;
		wake_q_add(&wake_q, waiter->task);
	}
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	wake_up_q(&wake_q);
}
