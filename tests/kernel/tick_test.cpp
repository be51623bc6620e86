// The running tick as a sleeping task sees it: jiffies follow the
// monotonic clock, msleep sleeps by that clock, and schedule_timeout tells
// how much of a timeout was left when the task was woken early. Bounds are
// wide: QEMU on a loaded machine loses and bunches ticks.
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/ktime.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <kavro/timer.h>

namespace {

struct early_waker {
	struct task_struct *sleeper;
	int done;
};

int wake_after_a_while(void *arg)
{
	auto *w = static_cast<struct early_waker *>(arg);
	msleep(200);
	wake_up_process(w->sleeper);
	__atomic_store_n(&w->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}
} // namespace

KTEST(time_tick, jiffies_advance_hz_times_a_second_of_monotonic_time)
{
	const unsigned long j0 = jiffies;
	const ktime_t t0 = ktime_get();
	msleep(1000);
	const unsigned long ticks = jiffies - j0;
	const s64 elapsed_ms = (ktime_get() - t0) / NSEC_PER_MSEC;
	KEXPECT_GE(elapsed_ms, 990);
	// About one tick per 10 ms of clock time.
	const s64 expected = elapsed_ms * static_cast<s64>(HZ) / 1000;
	KEXPECT_GE(static_cast<s64>(ticks), expected / 2);
	KEXPECT_LE(static_cast<s64>(ticks), expected * 2);
}

KTEST(time_tick, msleep_sleeps_about_the_time_asked)
{
	const ktime_t t0 = ktime_get();
	msleep(1000);
	const s64 elapsed_ms = (ktime_get() - t0) / NSEC_PER_MSEC;
	KEXPECT_GE(elapsed_ms, 1000);
	KEXPECT_LT(elapsed_ms, 5000);
}

KTEST(time_tick, schedule_timeout_returns_what_is_left_when_woken_early)
{
	static struct early_waker w;
	w.sleeper = current;
	w.done = 0;
	struct task_struct *t = kthread_create_on_node(wake_after_a_while, &w, -1, "ktest_waker");
	KEXPECT_FALSE(IS_ERR(t));
	if (IS_ERR(t))
		return;
	const long timeout = 10 * static_cast<long>(HZ);
	set_current_state(TASK_INTERRUPTIBLE);
	wake_up_process(t);
	const long left = schedule_timeout(timeout);
	// Woken after about 200 ms of the 10 s.
	KEXPECT_GT(left, 0);
	KEXPECT_LT(left, timeout);
	KEXPECT_GT(left, timeout / 2);
	while (!__atomic_load_n(&w.done, __ATOMIC_SEQ_CST))
		schedule_timeout_uninterruptible(1);

	// Not woken: the whole timeout passes and nothing is left.
	set_current_state(TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ(schedule_timeout(5), 0);
}
