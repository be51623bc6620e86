// Alarm timers: timers on the realtime or boot-time clock kept on one queue
// per clock, so that the earliest could be programmed into a wake-capable
// real-time clock; the two alarm clock ids of the clock table.
#include <kavro/alarmtimer.h>
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/posix_timers.h>
#include <kavro/restart_block.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/spinlock.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <x86/processor.h>

#include "tk_internal.h"

namespace {
constexpr ktime_t TICK_NSEC_KT = 10000000; // one tick at 100 Hz

struct alarm_base {
	spinlock_word lock;
	struct timerqueue timerqueue;
	ktime_t (*get_ktime)(void);
	void (*get_timespec)(struct timespec64 *tp);
	int base_clockid;
};

void boottime_timespec(struct timespec64 *tp) { *tp = ns_to_timespec64(ktime_get_boottime()); }

struct alarm_base alarm_bases[ALARM_NUMTYPE] = {
	{{}, {}, ktime_get_real, ktime_get_real_ts64, CLOCK_REALTIME},
	{{}, {}, ktime_get_boottime, boottime_timespec, CLOCK_BOOTTIME},
};
bool bases_ready;

struct alarm_base *base_of(const struct alarm *alarm)
{
	if (!bases_ready) {
		for (auto &base : alarm_bases)
			timerqueue_init_head(&base.timerqueue);
		bases_ready = true;
	}
	return &alarm_bases[alarm->type];
}

// The wake-capable real-time clock: none is registered with the alarms.
struct rtc_device *rtcdev;

void alarmtimer_enqueue(struct alarm_base *base, struct alarm *alarm)
{
	if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
		timerqueue_del(&base->timerqueue, &alarm->node);
	timerqueue_add(&base->timerqueue, &alarm->node);
	alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(struct alarm_base *base, struct alarm *alarm)
{
	if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
		return;
	timerqueue_del(&base->timerqueue, &alarm->node);
	alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
	struct alarm *alarm = container_of(timer, struct alarm, timer);
	struct alarm_base *base = base_of(alarm);
	enum alarmtimer_restart restart = ALARMTIMER_NORESTART;

	unsigned long flags = _raw_spin_lock_irqsave(&base->lock);
	alarmtimer_dequeue(base, alarm);
	_raw_spin_unlock_irqrestore(&base->lock, flags);

	if (alarm->function)
		restart = alarm->function(alarm, base->get_ktime());

	flags = _raw_spin_lock_irqsave(&base->lock);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	if (restart != ALARMTIMER_NORESTART) {
		hrtimer_set_expires(&alarm->timer, alarm->node.expiry);
		alarmtimer_enqueue(base, alarm);
		ret = HRTIMER_RESTART;
	}
	_raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}
} // namespace

struct rtc_device *alarmtimer_get_rtcdev(void) { return rtcdev; }

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
	hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
	alarm->timer.function = alarmtimer_fired;
	timerqueue_init(&alarm->node);
	alarm->function = function;
	alarm->type = type;
	alarm->state = 0;
	alarm->data = nullptr;
}

void alarm_start(struct alarm *alarm, ktime_t start)
{
	struct alarm_base *base = base_of(alarm);
	const unsigned long flags = _raw_spin_lock_irqsave(&base->lock);
	alarm->node.expiry = start;
	alarmtimer_enqueue(base, alarm);
	hrtimer_start(&alarm->timer, alarm->node.expiry, HRTIMER_MODE_ABS);
	_raw_spin_unlock_irqrestore(&base->lock, flags);
}

void alarm_start_relative(struct alarm *alarm, ktime_t start)
{
	alarm_start(alarm, ktime_add_safe(start, base_of(alarm)->get_ktime()));
}

void alarm_restart(struct alarm *alarm)
{
	struct alarm_base *base = base_of(alarm);
	const unsigned long flags = _raw_spin_lock_irqsave(&base->lock);
	hrtimer_set_expires(&alarm->timer, alarm->node.expiry);
	hrtimer_start(&alarm->timer, hrtimer_get_expires(&alarm->timer), HRTIMER_MODE_ABS);
	alarmtimer_enqueue(base, alarm);
	_raw_spin_unlock_irqrestore(&base->lock, flags);
}

int alarm_try_to_cancel(struct alarm *alarm)
{
	struct alarm_base *base = base_of(alarm);
	const unsigned long flags = _raw_spin_lock_irqsave(&base->lock);
	const int ret = hrtimer_try_to_cancel(&alarm->timer);
	if (ret >= 0)
		alarmtimer_dequeue(base, alarm);
	_raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int alarm_cancel(struct alarm *alarm)
{
	for (;;) {
		const int ret = alarm_try_to_cancel(alarm);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
	const ktime_t delta = now - alarm->node.expiry;
	if (delta < 0)
		return 0;
	u64 overrun = 1;
	if (delta >= interval) {
		overrun = static_cast<u64>(delta / interval);
		alarm->node.expiry += static_cast<ktime_t>(overrun) * interval;
		if (alarm->node.expiry > now)
			return overrun;
		overrun++;
	}
	alarm->node.expiry = ktime_add_safe(alarm->node.expiry, interval);
	return overrun;
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
	return alarm_forward(alarm, base_of(alarm)->get_ktime(), interval);
}

ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
	return alarm->node.expiry - alarm_bases[alarm->type].get_ktime();
}

// --- the alarm clock ids ----------------------------------------------------

namespace {
enum alarmtimer_type clock2alarm(int clockid)
{
	return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

int alarm_clock_getres(int, struct timespec64 *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	tp->tv_sec = 0;
	tp->tv_nsec = static_cast<long>(hrtimer_resolution);
	return 0;
}

int alarm_clock_get_timespec(int which_clock, struct timespec64 *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	alarm_bases[clock2alarm(which_clock)].get_timespec(tp);
	return 0;
}

ktime_t alarm_clock_get_ktime(int which_clock)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	return alarm_bases[clock2alarm(which_clock)].get_ktime();
}

// A POSIX timer's alarm fired: its signal; an ignored periodic one keeps
// running, at most once per tick.
enum alarmtimer_restart alarm_handle_timer(struct alarm *alarm, ktime_t now)
{
	struct k_itimer *ptr = container_of(alarm, struct k_itimer, it.alarm.alarmtimer);
	enum alarmtimer_restart result = ALARMTIMER_NORESTART;
	const unsigned long flags = _raw_spin_lock_irqsave(&ptr->it_lock);
	if (posix_timer_queue_signal(ptr) && ptr->it_interval) {
		if (ptr->it_interval < TICK_NSEC_KT)
			now = ktime_add_safe(now, TICK_NSEC_KT);
		ptr->it_overrun += static_cast<s64>(alarm_forward(alarm, now, ptr->it_interval));
		++ptr->it_requeue_pending;
		ptr->it_active = 1;
		result = ALARMTIMER_RESTART;
	}
	_raw_spin_unlock_irqrestore(&ptr->it_lock, flags);
	return result;
}

int alarm_timer_create(struct k_itimer *new_timer)
{
	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;
	alarm_init(&new_timer->it.alarm.alarmtimer, clock2alarm(new_timer->it_clock), alarm_handle_timer);
	return 0;
}

void alarm_timer_rearm(struct k_itimer *timr)
{
	struct alarm *alarm = &timr->it.alarm.alarmtimer;
	timr->it_overrun += static_cast<s64>(alarm_forward_now(alarm, timr->it_interval));
	alarm_start(alarm, alarm->node.expiry);
}

s64 alarm_timer_forward(struct k_itimer *timr, ktime_t now)
{
	return static_cast<s64>(alarm_forward(&timr->it.alarm.alarmtimer, now, timr->it_interval));
}

ktime_t alarm_timer_remaining(struct k_itimer *timr, ktime_t now)
{
	return timr->it.alarm.alarmtimer.node.expiry - now;
}

int alarm_timer_try_to_cancel(struct k_itimer *timr) { return alarm_try_to_cancel(&timr->it.alarm.alarmtimer); }

void alarm_timer_wait_running(struct k_itimer *) { cpu_relax(); }

void alarm_timer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	struct alarm *alarm = &timr->it.alarm.alarmtimer;
	if (!absolute)
		expires = ktime_add_safe(expires, alarm_bases[alarm->type].get_ktime());
	if (sigev_none)
		alarm->node.expiry = expires;
	else
		alarm_start(alarm, expires);
}

// --- sleeping on an alarm clock ---------------------------------------------

enum alarmtimer_restart alarmtimer_nsleep_wakeup(struct alarm *alarm, ktime_t)
{
	auto *task = static_cast<struct task_struct *>(alarm->data);
	alarm->data = nullptr;
	if (task)
		wake_up_process(task);
	return ALARMTIMER_NORESTART;
}

// Sleeps until the alarm fires or a signal arrives: 0 when it fired.
int alarmtimer_do_nsleep(struct alarm *alarm, ktime_t absexp, enum alarmtimer_type type)
{
	alarm->data = current;
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		alarm_start(alarm, absexp);
		if (alarm->data)
			schedule();
		alarm_cancel(alarm);
	} while (alarm->data && !signal_pending(current));
	__set_current_state(TASK_RUNNING);

	if (!alarm->data)
		return 0;
	struct restart_block *restart = current_restart_block();
	if (restart->nanosleep.type != TT_NONE) {
		const ktime_t rem = absexp - alarm_bases[type].get_ktime();
		if (rem <= 0)
			return 0;
		struct timespec64 rmt = ns_to_timespec64(rem);
		return nanosleep_copyout(restart, &rmt);
	}
	return -ERESTART_RESTARTBLOCK;
}

long alarm_timer_nsleep_restart(struct restart_block *restart)
{
	const auto type = static_cast<enum alarmtimer_type>(restart->nanosleep.clockid);
	struct alarm alarm;
	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	return alarmtimer_do_nsleep(&alarm, restart->nanosleep.expires, type);
}

long alarm_timer_nsleep(int which_clock, int flags, const struct timespec64 *tsreq)
{
	const enum alarmtimer_type type = clock2alarm(which_clock);
	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	if (flags & ~TIMER_ABSTIME)
		return -EINVAL;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;

	struct alarm alarm;
	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	ktime_t exp = timespec64_to_ktime_sat(*tsreq);
	if (!(flags & TIMER_ABSTIME))
		exp = ktime_add_safe(alarm_bases[type].get_ktime(), exp);
	long ret = alarmtimer_do_nsleep(&alarm, exp, type);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	// An absolute sleep restarts as it was asked.
	if (flags & TIMER_ABSTIME)
		return -ERESTARTNOHAND;
	struct restart_block *restart = current_restart_block();
	restart->nanosleep.clockid = type;
	restart->nanosleep.expires = exp;
	restart->fn = alarm_timer_nsleep_restart;
	return ret;
}
} // namespace

const struct clock_id_ops alarm_clock = {
	.clock_getres = alarm_clock_getres,
	.clock_get_timespec = alarm_clock_get_timespec,
	.clock_get_ktime = alarm_clock_get_ktime,
	.timer_create = alarm_timer_create,
	.nsleep = alarm_timer_nsleep,
	.timer_set = common_timer_set,
	.timer_del = common_timer_del,
	.timer_get = common_timer_get,
	.timer_rearm = alarm_timer_rearm,
	.timer_forward = alarm_timer_forward,
	.timer_remaining = alarm_timer_remaining,
	.timer_try_to_cancel = alarm_timer_try_to_cancel,
	.timer_arm = alarm_timer_arm,
	.timer_wait_running = alarm_timer_wait_running,
};
