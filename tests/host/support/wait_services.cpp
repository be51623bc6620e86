// Host versions of the wait queues: the test programs have no scheduler and
// nothing sleeps, so a wake-up only takes the waiter off its queue.
#include <kavro/bug.h>
#include <kavro/list.h>
#include <kavro/sched.h>
#include <kavro/wait.h>
#include <kavro/wait_bit.h>
#include <kavro/workqueue.h>

__weak void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, void *key)
{
	spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}

__weak int autoremove_wake_function(struct wait_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	list_del_init(&wq_entry->entry);
	return 1;
}

__weak void init_wait_entry(struct wait_entry *wq_entry, int flags)
{
	wq_entry->flags = flags;
	wq_entry->priv = get_current();
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

__weak void add_wait_queue(struct wait_queue_head *wq_head, struct wait_entry *wq_entry)
{
	unsigned long flags;

	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	list_add(&wq_entry->entry, &wq_head->head);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

__weak void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_entry *wq_entry)
{
	unsigned long flags;

	spin_lock_irqsave(&wq_head->lock, flags);
	list_del(&wq_entry->entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

__weak bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_entry *wq_entry, int state)
{
	unsigned long flags;
	bool was_empty = false;

	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry)) {
		was_empty = list_empty(&wq_head->head);
		list_add_tail(&wq_entry->entry, &wq_head->head);
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return was_empty;
}

__weak void finish_wait(struct wait_queue_head *wq_head, struct wait_entry *wq_entry)
{
	unsigned long flags;

	if (!list_empty(&wq_entry->entry)) {
		spin_lock_irqsave(&wq_head->lock, flags);
		list_del_init(&wq_entry->entry);
		spin_unlock_irqrestore(&wq_head->lock, flags);
	}
}

__weak int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr, void *key)
{
	unsigned long flags;
	int budget = nr;
	struct wait_entry *curr, *next;

	spin_lock_irqsave(&wq_head->lock, flags);
	list_for_each_entry_safe(curr, next, &wq_head->head, entry) {
		unsigned int eflags = curr->flags;
		int ret = curr->func(curr, mode, 0, key);

		if (ret < 0)
			break;
		if (ret && (eflags & WQ_FLAG_EXCLUSIVE) && !--budget)
			break;
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return nr - budget;
}

// The bit-wait table is not modelled on the host.
__weak void wait_bit_init(void) {}

// Waiting on a variable: one shared queue is enough where nothing sleeps.
namespace {
struct wait_queue_head host_var_queue;
bool host_var_queue_ready;
} // namespace

__weak struct wait_queue_head *__var_waitqueue(void *p)
{
	if (!host_var_queue_ready) {
		__init_waitqueue_head(&host_var_queue, "var", nullptr);
		host_var_queue_ready = true;
	}
	return &host_var_queue;
}

__weak void init_wait_var_entry(struct wait_bit_entry *wbq_entry, void *var, int flags)
{
	wbq_entry->key.flags = static_cast<unsigned long *>(var);
	wbq_entry->key.bit_nr = -1;
	init_wait_entry(&wbq_entry->wq_entry, flags);
}

__weak void wake_up_var(void *var) { __wake_up(__var_waitqueue(var), TASK_NORMAL, 0, nullptr); }

// Delayed work on the host: no timer is armed, the item goes on the
// queue at once and the test runs it when it chooses.
__weak void delayed_work_timer_fn(struct timer_list *t) {}

__weak bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work_item *dwork,
				  unsigned long delay)
{
	return queue_work_on(cpu, wq, &dwork->work);
}

// No signals reach the host test programs' tasks.
__weak bool signal_pending_current(void) { return false; }
