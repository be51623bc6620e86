// The system work queue before worker threads exist.
// Stand-in until the work queues are built: queued items wait on one list and run at the next explicit flush_work.
#include <kavro/bitops.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/workqueue.h>

namespace {
LIST_HEAD(pending_work);
DEFINE_SPINLOCK(pending_lock);
struct workqueue_struct_standin {
	int unused;
} system_percpu_wq_standin;
} // namespace

__weak struct workqueue_struct *system_percpu_wq = reinterpret_cast<struct workqueue_struct *>(&system_percpu_wq_standin);

__weak bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_item *work)
{
	unsigned long flags;

	if (test_and_set_bit(0, &work->data))
		return false;
	spin_lock_irqsave(&pending_lock, flags);
	list_add_tail(&work->entry, &pending_work);
	spin_unlock_irqrestore(&pending_lock, flags);
	return true;
}

// Takes the item off the pending list; false when it was not on it.
static bool take_pending(struct work_item *work)
{
	unsigned long flags;
	bool was_pending;

	spin_lock_irqsave(&pending_lock, flags);
	was_pending = test_and_clear_bit(0, &work->data);
	if (was_pending)
		list_del_init(&work->entry);
	spin_unlock_irqrestore(&pending_lock, flags);
	return was_pending;
}

// Nothing runs in the background, so no instance can be running.
__weak bool cancel_work_sync(struct work_item *work)
{
	return take_pending(work);
}

__weak bool flush_work(struct work_item *work)
{
	if (!take_pending(work))
		return false;
	work->func(work);
	return true;
}
