// nanosleep and clock_nanosleep: an interruptible sleep on an hrtimer that
// a signal may cut short and the signal layer restarts for the same
// deadline.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/ktime.h>
#include <kavro/panic.h>
#include <kavro/posix_timers.h>
#include <kavro/restart_block.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

#include "tk_internal.h"

namespace {
// The largest whole second a ktime holds, plus one: any later request
// sleeps without end.
constexpr s64 KTIME_SEC_LIMIT = 9223372036LL;

ktime_t request_to_ktime(const struct timespec64 *ts)
{
	if (ts->tv_sec >= KTIME_SEC_LIMIT)
		return KTIME_LIMIT;
	return ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

long do_nanosleep(struct hrtimer_sleeper *t, unsigned int mode)
{
	do {
		set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		hrtimer_sleeper_start_expires(t, mode);
		if (__atomic_load_n(&t->task, __ATOMIC_ACQUIRE))
			schedule();
		hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (__atomic_load_n(&t->task, __ATOMIC_ACQUIRE) && !signal_pending_current());
	__set_current_state(TASK_RUNNING);

	if (!__atomic_load_n(&t->task, __ATOMIC_ACQUIRE))
		return 0;
	struct restart_block *restart = current_restart_block();
	if (restart->nanosleep.type == TT_NONE)
		return -ERESTART_RESTARTBLOCK;
	ktime_t rem = hrtimer_get_expires(&t->timer) - t->timer.base->get_time();
	if (rem <= 0)
		return 0;
	struct timespec64 rmt = ns_to_timespec64(rem);
	return nanosleep_copyout(restart, &rmt);
}

// clock_nanosleep in either time layout, through the clock table.
long clock_nanosleep_common(int which_clock, int flags, const void __user *rqtp, void __user *rmtp, bool compat)
{
	const int check = posix_clock_nsleep_check(which_clock);
	if (check)
		return check;
	struct timespec64 t;
	if (compat ? get_old_timespec32(&t, rqtp) : get_timespec64(&t, rqtp))
		return -14;
	if (!timespec64_valid(&t))
		return -22;
	// An absolute sleep has nothing left to report.
	if (flags & TIMER_ABSTIME)
		rmtp = nullptr;
	struct restart_block *restart = current_restart_block();
	restart->fn = do_no_restart_syscall;
	restart->nanosleep.type = rmtp ? (compat ? TT_COMPAT : TT_NATIVE) : TT_NONE;
	restart->nanosleep.rmtp = rmtp;
	return posix_clock_nsleep(which_clock, flags, &t);
}
} // namespace

int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts)
{
	switch (restart->nanosleep.type) {
	case TT_COMPAT:
		if (put_old_timespec32(ts, restart->nanosleep.rmtp))
			return -14;
		break;
	case TT_NATIVE:
		if (put_timespec64(ts, restart->nanosleep.rmtp))
			return -14;
		break;
	default:
		BUG();
	}
	return static_cast<int>(-ERESTART_RESTARTBLOCK);
}

long hrtimer_nanosleep(ktime_t rqtp, unsigned int mode, int clockid)
{
	struct hrtimer_sleeper t;

	hrtimer_init_sleeper(&t, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, rqtp, task_timer_slack_ns());
	long ret = do_nanosleep(&t, mode);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	// An absolute sleep is restarted as it was asked for.
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;
	struct restart_block *restart = current_restart_block();
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.expires = hrtimer_get_expires(&t.timer);
	restart->fn = hrtimer_nanosleep_restart;
	return ret;
}

long hrtimer_nanosleep_restart(struct restart_block *restart)
{
	struct hrtimer_sleeper t;

	hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, restart->nanosleep.expires);
	return do_nanosleep(&t, HRTIMER_MODE_ABS);
}

long __ia32_sys_nanosleep_time32(const struct pt_regs *regs)
{
	struct timespec64 tu;
	const void __user *rqtp = reinterpret_cast<const void __user *>(regs->bx);
	void __user *rmtp = reinterpret_cast<void __user *>(regs->cx);

	if (get_old_timespec32(&tu, rqtp))
		return -14;
	if (!timespec64_valid(&tu))
		return -22;
	struct restart_block *restart = current_restart_block();
	restart->fn = do_no_restart_syscall;
	restart->nanosleep.type = rmtp ? TT_COMPAT : TT_NONE;
	restart->nanosleep.rmtp = rmtp;
	return hrtimer_nanosleep(request_to_ktime(&tu), HRTIMER_MODE_REL, 1);
}

long __ia32_sys_clock_nanosleep_time32(const struct pt_regs *regs)
{
	return clock_nanosleep_common(static_cast<int>(regs->bx), static_cast<int>(regs->cx),
				      reinterpret_cast<const void __user *>(regs->dx),
				      reinterpret_cast<void __user *>(regs->si), true);
}

long __ia32_sys_clock_nanosleep(const struct pt_regs *regs)
{
	return clock_nanosleep_common(static_cast<int>(regs->bx), static_cast<int>(regs->cx),
				      reinterpret_cast<const void __user *>(regs->dx),
				      reinterpret_cast<void __user *>(regs->si), false);
}
