// The message rate limiter.
#include <kavro/dump_stack.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	// Read once: the owner may change the limits under us.
	int interval = READ_ONCE(rs->interval);
	int burst = READ_ONCE(rs->burst);
	int ret;

	if (!interval)
		return 1;

	// Whoever holds the lock is printing already; never wait for it, so
	// that this works from any context.
	unsigned long flags = arch_local_irq_save();
	if (!_raw_spin_trylock(&rs->lock)) {
		arch_local_irq_restore(flags);
		return 0;
	}

	unsigned long now = jiffies;
	if (!rs->window_start)
		rs->window_start = now;
	if (time_after(now, rs->window_start + interval)) {
		if (rs->suppressed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
			printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->suppressed);
			rs->suppressed = 0;
		}
		rs->window_start = now;
		rs->passed = 0;
	}
	if (burst && burst > rs->passed) {
		rs->passed++;
		ret = 1;
	} else {
		rs->suppressed++;
		ret = 0;
	}
	_raw_spin_unlock(&rs->lock);
	arch_local_irq_restore(flags);
	return ret;
}
