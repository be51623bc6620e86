// Wait queues and simple wait queues.
#include <kavro/bug.h>
#include <kavro/swait.h>
#include <kavro/task_struct.h>
#include <kavro/wait.h>
#include <kavro/errno.h>
#include "sched.h"

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, void *key)
{
	spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}

void init_wait_entry(struct wait_entry *wq_entry, int flags)
{
	wq_entry->flags = flags;
	wq_entry->priv = current;
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

namespace {
// Inserts after the leading run of priority entries.
void __add_wait_queue(struct wait_queue_head *wq_head, struct wait_entry *wq_entry)
{
	struct list_head *head = &wq_head->head;
	struct wait_entry *wq;

	list_for_each_entry(wq, &wq_head->head, entry) {
		if (!(wq->flags & WQ_FLAG_PRIORITY))
			break;
		head = &wq->entry;
	}
	list_add(&wq_entry->entry, head);
}

inline void __add_wait_queue_entry_tail(struct wait_queue_head *wq_head, struct wait_entry *wq_entry)
{
	list_add_tail(&wq_entry->entry, &wq_head->head);
}

inline bool entry_queued(const struct wait_entry *e)
{
	return READ_ONCE(e->entry.next) != &e->entry || READ_ONCE(e->entry.prev) != &e->entry;
}

int __wake_up_common(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
		     void *key)
{
	struct wait_entry *curr, *next;

	if (list_empty(&wq_head->head))
		return nr_exclusive;
	list_for_each_entry_safe(curr, next, &wq_head->head, entry) {
		unsigned int flags = curr->flags;
		int ret = curr->func(curr, mode, wake_flags, key);
		if (ret < 0)
			break;
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
	return nr_exclusive;
}

int __wake_up_common_lock(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
			  void *key)
{
	unsigned long flags = _raw_spin_lock_irqsave(&wq_head->lock);
	int remaining = __wake_up_common(wq_head, mode, nr_exclusive, wake_flags, key);
	_raw_spin_unlock_irqrestore(&wq_head->lock, flags);
	return nr_exclusive - remaining;
}
} // namespace

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_entry *wq_entry)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	unsigned long flags = _raw_spin_lock_irqsave(&wq_head->lock);
	__add_wait_queue(wq_head, wq_entry);
	_raw_spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_entry *wq_entry)
{
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	unsigned long flags = _raw_spin_lock_irqsave(&wq_head->lock);
	__add_wait_queue_entry_tail(wq_head, wq_entry);
	_raw_spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_entry *wq_entry)
{
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
	unsigned long flags = _raw_spin_lock_irqsave(&wq_head->lock);
	__add_wait_queue(wq_head, wq_entry);
	_raw_spin_unlock_irqrestore(&wq_head->lock, flags);
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_entry *wq_entry)
{
	unsigned long flags = _raw_spin_lock_irqsave(&wq_head->lock);
	list_del(&wq_entry->entry);
	_raw_spin_unlock_irqrestore(&wq_head->lock, flags);
}

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_entry *wq_entry, int state)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	unsigned long flags = _raw_spin_lock_irqsave(&wq_head->lock);
	if (list_empty(&wq_entry->entry))
		__add_wait_queue(wq_head, wq_entry);
	set_current_state(state);
	_raw_spin_unlock_irqrestore(&wq_head->lock, flags);
}

bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_entry *wq_entry, int state)
{
	bool was_empty = false;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	unsigned long flags = _raw_spin_lock_irqsave(&wq_head->lock);
	if (list_empty(&wq_entry->entry)) {
		was_empty = list_empty(&wq_head->head);
		__add_wait_queue_entry_tail(wq_head, wq_entry);
	}
	set_current_state(state);
	_raw_spin_unlock_irqrestore(&wq_head->lock, flags);
	return was_empty;
}

long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_entry *wq_entry, int state)
{
	long ret = 0;
	unsigned long flags = _raw_spin_lock_irqsave(&wq_head->lock);
	if (signal_pending_state(state, current)) {
		// A waiter chosen by an exclusive wake-up leaves under the lock,
		// so that a later wake-up goes to another exclusive waiter.
		list_del_init(&wq_entry->entry);
		ret = -ERESTARTSYS;
	} else {
		if (list_empty(&wq_entry->entry)) {
			if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
				__add_wait_queue_entry_tail(wq_head, wq_entry);
			else
				__add_wait_queue(wq_head, wq_entry);
		}
		set_current_state(state);
	}
	_raw_spin_unlock_irqrestore(&wq_head->lock, flags);
	return ret;
}

void finish_wait(struct wait_queue_head *wq_head, struct wait_entry *wq_entry)
{
	__set_current_state(TASK_RUNNING);
	if (entry_queued(wq_entry)) {
		unsigned long flags = _raw_spin_lock_irqsave(&wq_head->lock);
		list_del_init(&wq_entry->entry);
		_raw_spin_unlock_irqrestore(&wq_head->lock, flags);
	}
}

namespace {
int do_wait_intr_common(struct wait_queue_head *wq, struct wait_entry *wait, bool irq)
{
	if (list_empty(&wait->entry))
		__add_wait_queue_entry_tail(wq, wait);
	set_current_state(TASK_INTERRUPTIBLE);
	if (signal_pending(current))
		return -ERESTARTSYS;
	if (irq)
		_raw_spin_unlock_irq(&wq->lock);
	else
		_raw_spin_unlock(&wq->lock);
	schedule();
	if (irq)
		_raw_spin_lock_irq(&wq->lock);
	else
		_raw_spin_lock(&wq->lock);
	return 0;
}
} // namespace

int do_wait_intr(struct wait_queue_head *wq, struct wait_entry *wait) { return do_wait_intr_common(wq, wait, false); }
int do_wait_intr_irq(struct wait_queue_head *wq, struct wait_entry *wait) { return do_wait_intr_common(wq, wait, true); }

int autoremove_wake_function(struct wait_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);
	if (ret)
		list_del_init(&wq_entry->entry);
	return ret;
}

int woken_wake_function(struct wait_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	smp_mb();
	__atomic_fetch_or(&wq_entry->flags, WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
	return default_wake_function(wq_entry, mode, sync, key);
}

long wait_woken(struct wait_entry *wq_entry, unsigned int mode, long timeout)
{
	set_current_state(mode);
	if (!(READ_ONCE(wq_entry->flags) & WQ_FLAG_WOKEN) && !kthread_should_stop_or_park())
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	__atomic_fetch_and(&wq_entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
	return timeout;
}

int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	return __wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr)
{
	__wake_up_common(wq_head, mode, nr, 0, nullptr);
}

void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, 0, key);
}

void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	if (unlikely(!wq_head))
		return;
	__wake_up_common_lock(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode) { __wake_up_sync_key(wq_head, mode, nullptr); }

void __wake_up_on_current_cpu(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common_lock(wq_head, mode, 1, WF_CURRENT_CPU, key);
}

void __wake_up_pollfree(struct wait_queue_head *wq_head)
{
	__wake_up(wq_head, TASK_NORMAL, 0, reinterpret_cast<void *>(0x4010));
	WARN_ON_ONCE(waitqueue_active(wq_head));
}

// Simple wait queues.

void swake_up_locked(struct swait_queue_head *q, int wake_flags)
{
	if (list_empty(&q->waiters))
		return;
	struct swait_entry *curr = list_first_entry(&q->waiters, struct swait_entry, link);
	try_to_wake_up(curr->task, TASK_NORMAL, wake_flags);
	list_del_init(&curr->link);
}

void swake_up_all_locked(struct swait_queue_head *q)
{
	while (!list_empty(&q->waiters))
		swake_up_locked(q, 0);
}

void swake_up_one(struct swait_queue_head *q)
{
	unsigned long flags = _raw_spin_lock_irqsave(&q->lock);
	swake_up_locked(q, 0);
	_raw_spin_unlock_irqrestore(&q->lock, flags);
}

void swake_up_all(struct swait_queue_head *q)
{
	LIST_HEAD(tmp);

	_raw_spin_lock_irq(&q->lock);
	if (!list_empty(&q->waiters)) {
		// Move the whole list to a private one.
		tmp.next = q->waiters.next;
		tmp.prev = q->waiters.prev;
		tmp.next->prev = &tmp;
		tmp.prev->next = &tmp;
		INIT_LIST_HEAD(&q->waiters);
	}
	while (!list_empty(&tmp)) {
		struct swait_entry *curr = list_first_entry(&tmp, struct swait_entry, link);
		wake_up_state(curr->task, TASK_NORMAL);
		list_del_init(&curr->link);
		if (list_empty(&tmp))
			break;
		_raw_spin_unlock_irq(&q->lock);
		_raw_spin_lock_irq(&q->lock);
	}
	_raw_spin_unlock_irq(&q->lock);
}

void __prepare_to_swait(struct swait_queue_head *q, struct swait_entry *wait)
{
	wait->task = current;
	if (list_empty(&wait->link))
		list_add_tail(&wait->link, &q->waiters);
}

void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_entry *wait, int state)
{
	unsigned long flags = _raw_spin_lock_irqsave(&q->lock);
	__prepare_to_swait(q, wait);
	set_current_state(state);
	_raw_spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(struct swait_queue_head *q, struct swait_entry *wait, int state)
{
	long ret = 0;
	unsigned long flags = _raw_spin_lock_irqsave(&q->lock);
	if (signal_pending_state(state, current)) {
		list_del_init(&wait->link);
		ret = -ERESTARTSYS;
	} else {
		__prepare_to_swait(q, wait);
		set_current_state(state);
	}
	_raw_spin_unlock_irqrestore(&q->lock, flags);
	return ret;
}

void __finish_swait(struct swait_queue_head *q, struct swait_entry *wait)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty(&wait->link))
		list_del_init(&wait->link);
}

void finish_swait(struct swait_queue_head *q, struct swait_entry *wait)
{
	__set_current_state(TASK_RUNNING);
	if (READ_ONCE(wait->link.next) != &wait->link || READ_ONCE(wait->link.prev) != &wait->link) {
		unsigned long flags = _raw_spin_lock_irqsave(&q->lock);
		list_del_init(&wait->link);
		_raw_spin_unlock_irqrestore(&q->lock, flags);
	}
}
