// The three interval timers of a process (real, virtual, profiling) and
// alarm.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/pid.h>
#include <kavro/posix_timers.h>
#include <kavro/printk.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <kavro/uaccess.h>
#include <x86/io.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

#include "tk_internal.h"

namespace {
constexpr u64 TICK_NSEC_U = 10000000;

// The user-space record: interval then value, seconds and microseconds.
struct old_itimerval32 {
	s32 interval_sec, interval_usec, value_sec, value_usec;
};

// The CPU interval timers: index 0 profiling, 1 virtual.
int cpu_index(int which) { return which == ITIMER_PROF ? 0 : 1; }

void get_cpu_itimer(struct task_struct *tsk, int which, struct itimerspec64 *value)
{
	struct thread_group_struct *sig = tsk->group;
	const int idx = cpu_index(which);
	_raw_spin_lock_irq(&tsk->handlers->lock);
	u64 val = sig->it[idx].expires;
	const u64 interval = sig->it[idx].incr;
	if (val) {
		u64 samples[3];
		thread_group_sample_cputime(tsk, samples);
		const u64 t = samples[which == ITIMER_PROF ? CPUCLOCK_PROF : CPUCLOCK_VIRT];
		val = val < t ? TICK_NSEC_U : val - t;
	}
	_raw_spin_unlock_irq(&tsk->handlers->lock);
	value->it_value = ns_to_timespec64(static_cast<s64>(val));
	value->it_interval = ns_to_timespec64(static_cast<s64>(interval));
}

void get_real_itimer_locked(struct thread_group_struct *sig, struct itimerspec64 *value)
{
	ktime_t rem = 0;
	if (hrtimer_active(&sig->real_timer)) {
		rem = __hrtimer_get_remaining(&sig->real_timer, false);
		// An armed timer never reads as off.
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	}
	value->it_value = ns_to_timespec64(rem);
	value->it_interval = ns_to_timespec64(sig->it_real_incr);
}

int do_getitimer(int which, struct itimerspec64 *value)
{
	struct task_struct *tsk = current;
	switch (which) {
	case ITIMER_REAL:
		_raw_spin_lock_irq(&tsk->handlers->lock);
		get_real_itimer_locked(tsk->group, value);
		_raw_spin_unlock_irq(&tsk->handlers->lock);
		return 0;
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		get_cpu_itimer(tsk, which, value);
		return 0;
	default:
		return -EINVAL;
	}
}

void set_cpu_itimer(struct task_struct *tsk, int which, const struct itimerspec64 *value,
		    struct itimerspec64 *ovalue)
{
	struct thread_group_struct *sig = tsk->group;
	const int idx = cpu_index(which);
	u64 nval = static_cast<u64>(timespec64_to_ktime_sat(value->it_value));
	const u64 ninterval = static_cast<u64>(timespec64_to_ktime_sat(value->it_interval));

	_raw_spin_lock_irq(&tsk->handlers->lock);
	u64 oval = sig->it[idx].expires;
	const u64 ointerval = sig->it[idx].incr;
	if (oval || nval) {
		if (nval > 0)
			nval += TICK_NSEC_U;
		set_process_cpu_timer(tsk, which == ITIMER_PROF ? CPUCLOCK_PROF : CPUCLOCK_VIRT, &nval, &oval);
	}
	sig->it[idx].expires = nval;
	sig->it[idx].incr = ninterval;
	_raw_spin_unlock_irq(&tsk->handlers->lock);
	if (ovalue) {
		ovalue->it_value = ns_to_timespec64(static_cast<s64>(oval));
		ovalue->it_interval = ns_to_timespec64(static_cast<s64>(ointerval));
	}
}

bool itimer_valid(const struct old_itimerval32 *v)
{
	return v->value_usec >= 0 && v->value_usec < USEC_PER_SEC && v->interval_usec >= 0 &&
	       v->interval_usec < USEC_PER_SEC && v->value_sec >= 0 && v->interval_sec >= 0;
}

struct old_itimerval32 to_user(const struct itimerspec64 *i)
{
	return {static_cast<s32>(i->it_interval.tv_sec), static_cast<s32>(i->it_interval.tv_nsec / 1000),
		static_cast<s32>(i->it_value.tv_sec), static_cast<s32>(i->it_value.tv_nsec / 1000)};
}

bool setitimer_null_warned;
} // namespace

enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	struct thread_group_struct *sig = container_of(timer, struct thread_group_struct, real_timer);
	kill_pid_info(SIGALRM, SEND_PRIV, sig->group_pids[PID_TGROUP]);
	return HRTIMER_NORESTART;
}

void itimer_real_dequeued(struct thread_group_struct *sig)
{
	struct hrtimer *tmr = &sig->real_timer;
	if (!hrtimer_is_queued(tmr) && sig->it_real_incr) {
		hrtimer_forward(tmr, tmr->base->get_time(), sig->it_real_incr);
		hrtimer_start(tmr, hrtimer_get_expires(tmr), HRTIMER_MODE_ABS);
	}
}

int do_setitimer(int which, struct itimerspec64 *value, struct itimerspec64 *ovalue)
{
	struct task_struct *tsk = current;
	struct thread_group_struct *sig = tsk->group;
	switch (which) {
	case ITIMER_REAL: {
		struct hrtimer *timer = &sig->real_timer;
		for (;;) {
			_raw_spin_lock_irq(&tsk->handlers->lock);
			if (ovalue)
				get_real_itimer_locked(sig, ovalue);
			// The callback takes the handler lock: never wait for it
			// while holding that lock.
			if (hrtimer_try_to_cancel(timer) >= 0)
				break;
			_raw_spin_unlock_irq(&tsk->handlers->lock);
			cpu_relax();
		}
		const ktime_t expires = timespec64_to_ktime_sat(value->it_value);
		if (expires != 0) {
			sig->it_real_incr = timespec64_to_ktime_sat(value->it_interval);
			hrtimer_start(timer, expires, HRTIMER_MODE_REL);
		} else {
			sig->it_real_incr = 0;
		}
		_raw_spin_unlock_irq(&tsk->handlers->lock);
		return 0;
	}
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		set_cpu_itimer(tsk, which, value, ovalue);
		return 0;
	default:
		return -EINVAL;
	}
}

long __ia32_sys_getitimer(const struct pt_regs *regs)
{
	struct itimerspec64 get_buffer;
	const int error = do_getitimer(static_cast<int>(regs->bx), &get_buffer);
	if (error)
		return error;
	const struct old_itimerval32 v = to_user(&get_buffer);
	if (copy_to_user(reinterpret_cast<void __user *>(regs->cx), &v, sizeof(v)))
		return -EFAULT;
	return 0;
}

long __ia32_sys_setitimer(const struct pt_regs *regs)
{
	const int which = static_cast<int>(regs->bx);
	const void __user *uvalue = reinterpret_cast<const void __user *>(regs->cx);
	void __user *uovalue = reinterpret_cast<void __user *>(regs->dx);
	struct itimerspec64 set_buffer = {}, get_buffer;

	if (uvalue) {
		struct old_itimerval32 v;
		if (copy_from_user(&v, uvalue, sizeof(v)))
			return -EFAULT;
		if (!itimer_valid(&v))
			return -EINVAL;
		set_buffer.it_interval = {v.interval_sec, v.interval_usec * 1000L};
		set_buffer.it_value = {v.value_sec, v.value_usec * 1000L};
	} else if (!setitimer_null_warned) {
		setitimer_null_warned = true;
		printk("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
		       current->comm);
	}
	const int error = do_setitimer(which, &set_buffer, uovalue ? &get_buffer : nullptr);
	if (error || !uovalue)
		return error;
	const struct old_itimerval32 v = to_user(&get_buffer);
	if (copy_to_user(uovalue, &v, sizeof(v)))
		return -EFAULT;
	return 0;
}

long __ia32_sys_alarm(const struct pt_regs *regs)
{
	unsigned long seconds = regs->bx;
	if (seconds > 0x7fffffffUL)
		seconds = 0x7fffffffUL;
	struct itimerspec64 it_new = {}, it_old;
	it_new.it_value.tv_sec = static_cast<time64_t>(seconds);
	do_setitimer(ITIMER_REAL, &it_new, &it_old);
	// A pending alarm never reports 0; round to the nearest second.
	long ret = static_cast<long>(it_old.it_value.tv_sec);
	if ((!ret && it_old.it_value.tv_nsec) || it_old.it_value.tv_nsec >= 500000000)
		ret++;
	return ret;
}
