// Sleeping for a time: tick-granular on the timer wheel, nanosecond
// granular on an hrtimer.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/dump_stack.h>
#include <kavro/hrtimer.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>

#include "tk_internal.h"

namespace {

struct process_timer {
	struct timer_list timer;
	struct task_struct *task;
};

void process_timeout(struct timer_list *t)
{
	struct process_timer *timeout = container_of(t, struct process_timer, timer);
	wake_up_process(timeout->task);
}
} // namespace

long schedule_timeout(long timeout)
{
	struct process_timer timer;

	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		pr_err("schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
		dump_stack();
		set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long expire = static_cast<unsigned long>(timeout) + jiffies;
	timer.task = get_current();
	timer_setup(&timer.timer, process_timeout, 0);
	timer.timer.expires = expire;
	// The timer is on this stack frame: it must be gone before it ends.
	add_timer(&timer.timer);
	schedule();
	timer_delete_sync(&timer.timer);
	long left = static_cast<long>(expire - jiffies);
	return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
	set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
	set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
	set_current_state(TASK_IDLE);
	return schedule_timeout(timeout);
}

void msleep(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs);

	while (timeout)
		timeout = static_cast<unsigned long>(schedule_timeout_uninterruptible(static_cast<long>(timeout)));
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs);

	while (timeout && !signal_pending_current())
		timeout = static_cast<unsigned long>(schedule_timeout_interruptible(static_cast<long>(timeout)));
	return jiffies_to_msecs(timeout);
}

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, unsigned int mode, int clock_id)
{
	struct hrtimer_sleeper t;

	if (!expires) {
		schedule();
		return -4;
	}
	if (*expires == 0) {
		set_current_state(TASK_RUNNING);
		return 0;
	}
	hrtimer_init_sleeper(&t, clock_id, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_sleeper_start_expires(&t, mode);
	if (__atomic_load_n(&t.task, __ATOMIC_ACQUIRE))
		schedule();
	hrtimer_cancel(&t.timer);
	set_current_state(TASK_RUNNING);
	return __atomic_load_n(&t.task, __ATOMIC_ACQUIRE) ? -4 : 0;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, unsigned int mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, unsigned int mode) { return schedule_hrtimeout_range(expires, 0, mode); }

void usleep_range_state(unsigned long min, unsigned long max, unsigned int state)
{
	ktime_t exp = ktime_get() + static_cast<ktime_t>(min) * 1000;
	u64 delta = static_cast<u64>(max - min) * 1000;

	// An early wake-up sleeps again until the same deadline.
	for (;;) {
		set_current_state(state);
		if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
			break;
	}
}
