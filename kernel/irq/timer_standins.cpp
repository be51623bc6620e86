// Timers and sleeping as the interrupt and deferred-work code use them.
#include <kavro/delay.h>
#include <kavro/spinlock.h>
#include <kavro/timer.h>

namespace {
DEFINE_SPINLOCK(standin_timer_lock);
}

// Stand-in until the timer wheel exists: a timer only records its expiry; with no tick nothing fires it.
__weak void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
			   const char *name, void *key)
{
	INIT_LIST_HEAD(&timer->entry);
	timer->function = func;
	timer->flags = flags;
	timer->expires = 0;
}

// Stand-in until the timer wheel exists: pending timers sit on one list and never fire.
__weak int mod_timer(struct timer_list *timer, unsigned long expires)
{
	static LIST_HEAD(pending);
	unsigned long flags;

	spin_lock_irqsave(&standin_timer_lock, flags);
	const bool was_pending = !list_empty(&timer->entry);
	timer->expires = expires;
	if (!was_pending)
		list_add_tail(&timer->entry, &pending);
	spin_unlock_irqrestore(&standin_timer_lock, flags);
	return was_pending;
}

// Stand-in until the timer wheel exists: queues as mod_timer does.
__weak void add_timer(struct timer_list *timer) { mod_timer(timer, timer->expires); }

// Stand-in until the timer wheel exists: the processor is not recorded.
__weak void add_timer_on(struct timer_list *timer, int cpu) { mod_timer(timer, timer->expires); }

// Stand-in until the timer wheel exists: takes the timer off the pending list.
__weak int timer_delete(struct timer_list *timer)
{
	unsigned long flags;

	spin_lock_irqsave(&standin_timer_lock, flags);
	const bool was_pending = !list_empty(&timer->entry);
	list_del_init(&timer->entry);
	spin_unlock_irqrestore(&standin_timer_lock, flags);
	return was_pending;
}

// Stand-in until the timer wheel exists: no callback can be running.
__weak int timer_delete_sync(struct timer_list *timer) { return timer_delete(timer); }

// Stand-in until sleeping exists: the processor busy-waits instead.
__weak void msleep(unsigned int msecs) { mdelay(msecs); }
