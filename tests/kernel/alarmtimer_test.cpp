// Alarm timers: moving an expiry on by whole intervals, firing on the
// boot-time and realtime clocks, restarting from the callback, cancelling,
// and the alarm clock ids while no wake-capable real-time clock exists.
#include <kavro/alarmtimer.h>
#include <kavro/atomic.h>
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/posix_timers.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>

namespace {
atomic_t fired;
ktime_t fired_now;
int restarts_left;

enum alarmtimer_restart count_fire(struct alarm *alarm, ktime_t now)
{
	fired_now = now;
	atomic_inc(&fired);
	if (restarts_left > 0) {
		restarts_left--;
		alarm_forward(alarm, now, 5 * NSEC_PER_MSEC);
		return ALARMTIMER_RESTART;
	}
	return ALARMTIMER_NORESTART;
}

// Waits (at most about 2 s) until n firings were counted.
bool wait_fired(int n)
{
	for (int i = 0; i < 200 && atomic_read(&fired) < n; i++)
		msleep(10);
	return atomic_read(&fired) >= n;
}
} // namespace

KTEST(alarmtimer, forward_by_whole_intervals)
{
	const struct {
		ktime_t now;
		u64 overruns;
		ktime_t expiry;
	} cases[] = {
		{99, 0, 100},  // before the expiry: unchanged
		{100, 1, 110}, // exactly at it: one interval on
		{105, 1, 110}, {110, 2, 120}, {130, 4, 140}, {135, 4, 140},
	};
	for (const auto &c : cases) {
		struct alarm a;
		alarm_init(&a, ALARM_BOOTTIME, nullptr);
		a.node.expiry = 100;
		KEXPECT_EQ(alarm_forward(&a, c.now, 10), c.overruns);
		KEXPECT_EQ(a.node.expiry, c.expiry);
	}
	// Saturates instead of wrapping.
	struct alarm a;
	alarm_init(&a, ALARM_REALTIME, nullptr);
	a.node.expiry = KTIME_MAX - 5;
	KEXPECT_EQ(alarm_forward(&a, KTIME_MAX - 5, 10), 1u);
	KEXPECT_EQ(a.node.expiry, KTIME_MAX);
}

// On both clocks an alarm is queued while armed, fires once after its
// expiry with the clock's time, and leaves the queue.
KTEST(alarmtimer, fires_on_both_clocks)
{
	const enum alarmtimer_type types[] = {ALARM_BOOTTIME, ALARM_REALTIME};
	for (const auto type : types) {
		struct alarm a;
		atomic_set(&fired, 0);
		restarts_left = 0;
		alarm_init(&a, type, count_fire);
		alarm_start_relative(&a, 20 * NSEC_PER_MSEC);
		const ktime_t expiry = a.node.expiry;
		KEXPECT_EQ(a.state, static_cast<int>(ALARMTIMER_STATE_ENQUEUED));
		KEXPECT_GT(alarm_expires_remaining(&a), 0);
		KEXPECT_TRUE(wait_fired(1));
		KEXPECT_GE(fired_now, expiry);
		KEXPECT_EQ(a.state, 0);
		msleep(50);
		KEXPECT_EQ(atomic_read(&fired), 1);
		KEXPECT_EQ(alarm_cancel(&a), 0);
	}
}

// A callback asking for a restart runs again at the expiry it set.
KTEST(alarmtimer, restart_from_the_callback)
{
	struct alarm a;
	atomic_set(&fired, 0);
	restarts_left = 2;
	alarm_init(&a, ALARM_BOOTTIME, count_fire);
	alarm_start_relative(&a, 5 * NSEC_PER_MSEC);
	KEXPECT_TRUE(wait_fired(3));
	msleep(50);
	KEXPECT_EQ(atomic_read(&fired), 3);
	KEXPECT_EQ(a.state, 0);
}

// Cancelling an armed alarm takes it off the queue (1), a second time
// finds nothing (0); it never fires.
KTEST(alarmtimer, cancel)
{
	struct alarm a;
	atomic_set(&fired, 0);
	restarts_left = 0;
	alarm_init(&a, ALARM_BOOTTIME, count_fire);
	alarm_start_relative(&a, 30 * NSEC_PER_MSEC);
	KEXPECT_EQ(alarm_try_to_cancel(&a), 1);
	KEXPECT_EQ(a.state, 0);
	KEXPECT_EQ(alarm_try_to_cancel(&a), 0);
	msleep(60);
	KEXPECT_EQ(atomic_read(&fired), 0);

	// Re-arming moves the expiry; a restart arms the stored one.
	alarm_start_relative(&a, 10 * NSEC_PER_SEC);
	alarm_start_relative(&a, 20 * NSEC_PER_SEC);
	KEXPECT_GT(alarm_expires_remaining(&a), 19 * NSEC_PER_SEC);
	KEXPECT_EQ(alarm_cancel(&a), 1);
	a.node.expiry = ktime_get_boottime() + 5 * NSEC_PER_MSEC;
	alarm_restart(&a);
	KEXPECT_TRUE(wait_fired(1));
}

// Without a wake-capable real-time clock the alarm clock ids cannot be
// read (-22) and give neither timers nor sleeps (-95).
KTEST(alarmtimer, clock_ids_without_rtc)
{
	KEXPECT_TRUE(alarmtimer_get_rtcdev() == nullptr);
	struct timespec64 ts = {0, 1000};
	const int ids[] = {CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM};
	for (const int id : ids) {
		KEXPECT_EQ(alarm_clock.clock_getres(id, &ts), -EINVAL);
		KEXPECT_EQ(alarm_clock.clock_get_timespec(id, &ts), -EINVAL);
		KEXPECT_EQ(alarm_clock.clock_get_ktime(id), static_cast<ktime_t>(-EINVAL));
		KEXPECT_EQ(alarm_clock.nsleep(id, 0, &ts), -EOPNOTSUPP);
		KEXPECT_EQ(alarm_clock.nsleep(id, 2, &ts), -EOPNOTSUPP);
		KEXPECT_EQ(posix_clock_nsleep_check(id), 0);
	}
}
