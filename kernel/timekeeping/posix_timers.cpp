// POSIX clocks and timers: the clock table, the clock system calls in both
// time layouts, and the per-process timers that report expiry by queueing
// a preallocated signal.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/panic.h>
#include <kavro/pid.h>
#include <kavro/posix_timers.h>
#include <kavro/rcupdate.h>
#include <kavro/restart_block.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>
#include <kavro/uaccess.h>
#include <x86/io.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

#include "tk_internal.h"

namespace {
constexpr ktime_t TICK_NSEC_KT = 10000000; // one tick at 100 Hz
constexpr int SI_TIMER_CODE = -2;

struct kmem_cache *posix_timers_cache;

// The id hash: 512 buckets; lookups walk a bucket under RCU.
constexpr unsigned int HASH_BITS = 9;
struct list_head posix_timers_hashtable[1u << HASH_BITS];
spinlock_word hash_lock;
bool hash_ready;

unsigned int hash(const struct thread_group_struct *sig, unsigned int nr)
{
	const u32 key = static_cast<u32>(reinterpret_cast<unsigned long>(sig)) ^ nr;
	return (key * 0x61c88647u) >> (32 - HASH_BITS);
}

struct list_head *bucket(const struct thread_group_struct *sig, unsigned int nr)
{
	if (!hash_ready) {
		for (auto &head : posix_timers_hashtable)
			INIT_LIST_HEAD(&head);
		hash_ready = true;
	}
	return &posix_timers_hashtable[hash(sig, nr)];
}

struct k_itimer *posix_timer_by_id_locked(const struct thread_group_struct *sig, int id)
{
	struct k_itimer *timer;
	list_for_each_entry_rcu(timer, bucket(sig, static_cast<unsigned int>(id)), hash_link) {
		if (timer->it_owner == sig && timer->it_id == id)
			return timer;
	}
	return nullptr;
}

// --- hrtimer-based clocks -------------------------------------------------

int posix_get_hrtimer_res(int, struct timespec64 *tp)
{
	tp->tv_sec = 0;
	tp->tv_nsec = static_cast<long>(hrtimer_resolution);
	return 0;
}

int posix_get_coarse_res(int, struct timespec64 *tp)
{
	*tp = ns_to_timespec64(TICK_NSEC_KT);
	return 0;
}

int posix_clock_realtime_set(int, const struct timespec64 *tp) { return do_sys_settimeofday64(tp, nullptr); }
int posix_clock_realtime_adj(int, struct kernel_timex *t) { return do_adjtimex(t); }

int posix_get_realtime_timespec(int, struct timespec64 *tp)
{
	ktime_get_real_ts64(tp);
	return 0;
}
ktime_t posix_get_realtime_ktime(int) { return ktime_get_real(); }

int posix_get_monotonic_timespec(int, struct timespec64 *tp)
{
	ktime_get_ts64(tp);
	return 0;
}
ktime_t posix_get_monotonic_ktime(int) { return ktime_get(); }

int posix_get_monotonic_raw(int, struct timespec64 *tp)
{
	ktime_get_raw_ts64(tp);
	return 0;
}

int posix_get_realtime_coarse(int, struct timespec64 *tp)
{
	ktime_get_coarse_real_ts64(tp);
	return 0;
}

int posix_get_monotonic_coarse(int, struct timespec64 *tp)
{
	ktime_get_coarse_ts64(tp);
	return 0;
}

ktime_t posix_get_boottime_ktime(int) { return ktime_get_boottime(); }
int posix_get_boottime_timespec(int, struct timespec64 *tp)
{
	*tp = ns_to_timespec64(ktime_get_boottime());
	return 0;
}

ktime_t posix_get_tai_ktime(int) { return ktime_get_clocktai(); }
int posix_get_tai_timespec(int, struct timespec64 *tp)
{
	*tp = ns_to_timespec64(ktime_get_clocktai());
	return 0;
}

int common_timer_create(struct k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

long common_nsleep(int which_clock, int flags, const struct timespec64 *rqtp)
{
	return hrtimer_nanosleep(timespec64_to_ktime_sat(*rqtp),
				 (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, which_clock);
}

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer);

void common_hrtimer_rearm(struct k_itimer *timr)
{
	struct hrtimer *timer = &timr->it.timer;
	timr->it_overrun += static_cast<s64>(hrtimer_forward(timer, timer->base->get_time(), timr->it_interval));
	hrtimer_start(timer, hrtimer_get_expires(timer), HRTIMER_MODE_ABS);
}

s64 common_hrtimer_forward(struct k_itimer *timr, ktime_t now)
{
	return static_cast<s64>(hrtimer_forward(&timr->it.timer, now, timr->it_interval));
}

ktime_t common_hrtimer_remaining(struct k_itimer *timr, ktime_t now)
{
	return hrtimer_get_expires(&timr->it.timer) - now;
}

int common_hrtimer_try_to_cancel(struct k_itimer *timr) { return hrtimer_try_to_cancel(&timr->it.timer); }

void common_timer_wait_running(struct k_itimer *) { cpu_relax(); }

extern const struct clock_id_ops clock_realtime, clock_monotonic;

void common_hrtimer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	struct hrtimer *timer = &timr->it.timer;
	// An absolute real-time timer follows clock changes; a relative one
	// measures an interval on the monotonic clock. The id stays, so that a
	// later absolute setting switches back.
	if (timr->it_clock == CLOCK_REALTIME)
		timr->kclock = absolute ? &clock_realtime : &clock_monotonic;
	const unsigned int mode = absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	hrtimer_init(timer, timr->it_clock, mode);
	timer->function = posix_timer_fn;
	if (!absolute)
		expires = ktime_add_safe(expires, timer->base->get_time());
	hrtimer_set_expires(timer, expires);
	if (!sigev_none)
		hrtimer_start(timer, expires, HRTIMER_MODE_ABS);
}
} // namespace

// --- the timers' common operations ------------------------------------------

void posix_timer_set_common(struct k_itimer *timer, const struct itimerspec64 *new_setting)
{
	if (new_setting->it_value.tv_sec || new_setting->it_value.tv_nsec)
		timer->it_interval = timespec64_to_ktime_sat(new_setting->it_interval);
	else
		timer->it_interval = 0;
	// A signal still queued will not re-arm the timer.
	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~1;
	timer->it_overrun_last = 0;
	timer->it_overrun = -1;
}

void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting)
{
	const struct clock_id_ops *kc = timr->kclock;
	const bool sig_none = timr->it_sigev_notify == SIGEV_NONE;

	if (timr->it_interval)
		cur_setting->it_interval = ns_to_timespec64(timr->it_interval);
	else if (!timr->it_active && !sig_none)
		return;
	const ktime_t now = kc->clock_get_ktime(timr->it_clock);
	if (timr->it_interval && ((timr->it_requeue_pending & 1) || sig_none))
		timr->it_overrun += kc->timer_forward(timr, now);
	const ktime_t remaining = kc->timer_remaining(timr, now);
	if (remaining <= 0) {
		// The signal is still to be delivered.
		if (!sig_none)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ns_to_timespec64(remaining);
	}
}

int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
		     struct itimerspec64 *old_setting)
{
	const struct clock_id_ops *kc = timr->kclock;

	if (old_setting)
		common_timer_get(timr, old_setting);
	// Keeps a concurrent expiry from re-arming the timer.
	timr->it_interval = 0;
	if (kc->timer_try_to_cancel(timr) < 0)
		return 1;
	timr->it_active = 0;
	posix_timer_set_common(timr, new_setting);
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;
	const ktime_t expires = timespec64_to_ktime_sat(new_setting->it_value);
	const bool sigev_none = timr->it_sigev_notify == SIGEV_NONE;
	kc->timer_arm(timr, expires, flags & TIMER_ABSTIME, sigev_none);
	timr->it_active = !sigev_none;
	return 0;
}

int common_timer_del(struct k_itimer *timer)
{
	timer->it_interval = 0;
	if (timer->kclock->timer_try_to_cancel(timer) < 0)
		return 1;
	timer->it_active = 0;
	return 0;
}

// --- the clock table ---------------------------------------------------------

namespace {
// The hrtimer-based slots shared by clocks 0, 1, 7 and 11.
#define HRTIMER_CLOCK_SLOTS                                                        \
	.timer_create = common_timer_create, .nsleep = common_nsleep, .timer_set = common_timer_set, \
	.timer_del = common_timer_del, .timer_get = common_timer_get, .timer_rearm = common_hrtimer_rearm, \
	.timer_forward = common_hrtimer_forward, .timer_remaining = common_hrtimer_remaining,            \
	.timer_try_to_cancel = common_hrtimer_try_to_cancel, .timer_arm = common_hrtimer_arm,             \
	.timer_wait_running = common_timer_wait_running

const struct clock_id_ops clock_realtime = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_set = posix_clock_realtime_set,
	.clock_get_timespec = posix_get_realtime_timespec,
	.clock_get_ktime = posix_get_realtime_ktime,
	.clock_adj = posix_clock_realtime_adj,
	HRTIMER_CLOCK_SLOTS,
};
const struct clock_id_ops clock_monotonic = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get_timespec = posix_get_monotonic_timespec,
	.clock_get_ktime = posix_get_monotonic_ktime,
	HRTIMER_CLOCK_SLOTS,
};
const struct clock_id_ops clock_boottime = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get_timespec = posix_get_boottime_timespec,
	.clock_get_ktime = posix_get_boottime_ktime,
	HRTIMER_CLOCK_SLOTS,
};
const struct clock_id_ops clock_tai = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get_timespec = posix_get_tai_timespec,
	.clock_get_ktime = posix_get_tai_ktime,
	HRTIMER_CLOCK_SLOTS,
};
#undef HRTIMER_CLOCK_SLOTS

const struct clock_id_ops clock_monotonic_raw = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get_timespec = posix_get_monotonic_raw,
};
const struct clock_id_ops clock_realtime_coarse = {
	.clock_getres = posix_get_coarse_res,
	.clock_get_timespec = posix_get_realtime_coarse,
};
const struct clock_id_ops clock_monotonic_coarse = {
	.clock_getres = posix_get_coarse_res,
	.clock_get_timespec = posix_get_monotonic_coarse,
};

const struct clock_id_ops *const posix_clocks[] = {
	&clock_realtime,	 &clock_monotonic, &clock_process, &clock_thread,
	&clock_monotonic_raw, &clock_realtime_coarse, &clock_monotonic_coarse, &clock_boottime,
	&alarm_clock,		 &alarm_clock,	   nullptr,	   &clock_tai,
};

constexpr bool clock_is_fd(int id) { return (id & 7) == 3; }

const struct clock_id_ops *clockid_to_kclock(int id)
{
	if (id < 0) {
		// A clock behind a file descriptor is a dynamic clock; none is
		// registered, so it names nothing.
		if (clock_is_fd(id))
			return nullptr;
		return &clock_posix_cpu;
	}
	const unsigned int idx = static_cast<unsigned int>(id);
	if (idx >= sizeof(posix_clocks) / sizeof(posix_clocks[0]))
		return nullptr;
	return posix_clocks[idx];
}

// --- timers ----------------------------------------------------------------

int posix_timer_add(struct k_itimer *timer)
{
	struct thread_group_struct *sig = current->group;
	for (unsigned int cnt = 0; cnt <= 0x7fffffffu; cnt++) {
		const unsigned long flags = _raw_spin_lock_irqsave(&hash_lock);
		const int id = static_cast<int>(sig->next_posix_timer_id);
		sig->next_posix_timer_id = (sig->next_posix_timer_id + 1) & 0x7fffffffu;
		if (!posix_timer_by_id_locked(sig, id)) {
			timer->it_id = id;
			// Hashed but invalid until publication sets it_signal.
			timer->it_signal = nullptr;
			timer->it_owner = sig;
			list_add_rcu(&timer->hash_link, bucket(sig, static_cast<unsigned int>(id)));
			_raw_spin_unlock_irqrestore(&hash_lock, flags);
			return id;
		}
		_raw_spin_unlock_irqrestore(&hash_lock, flags);
		cond_resched();
	}
	return -EAGAIN;
}
} // namespace

namespace {
void k_itimer_rcu_free(struct rcu_callback *head)
{
	kmem_cache_free(posix_timers_cache, container_of(head, struct k_itimer, rcu));
}

// Unhashes a timer and frees it after a grace period (lookups may still
// be walking its bucket).
void posix_timer_unhash_and_free(struct k_itimer *tmr)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&hash_lock);
	list_del_rcu(&tmr->hash_link);
	_raw_spin_unlock_irqrestore(&hash_lock, flags);
	put_pid(tmr->it_pid);
	tmr->it_pid = nullptr;
	sigqueue_free_timer(tmr->sigq);
	call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

struct k_itimer *alloc_posix_timer(void)
{
	auto *tmr = static_cast<struct k_itimer *>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
	if (!tmr)
		return nullptr;
	tmr->sigq = sigqueue_alloc();
	if (!tmr->sigq) {
		kmem_cache_free(posix_timers_cache, tmr);
		return nullptr;
	}
	tmr->sigq->info = {};
	tmr->it_lock = {};
	INIT_LIST_HEAD(&tmr->list);
	return tmr;
}

// The timer id of the caller's process, locked (interrupts saved), or null.
struct k_itimer *lock_timer(int timer_id, unsigned long *flags)
{
	if (timer_id < 0)
		return nullptr;
	struct thread_group_struct *sig = current->group;
	rcu_read_lock();
	struct k_itimer *timr = posix_timer_by_id_locked(sig, timer_id);
	if (timr) {
		*flags = _raw_spin_lock_irqsave(&timr->it_lock);
		if (timr->it_signal == sig) {
			rcu_read_unlock();
			return timr;
		}
		_raw_spin_unlock_irqrestore(&timr->it_lock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}

void unlock_timer(struct k_itimer *timr, unsigned long flags) { _raw_spin_unlock_irqrestore(&timr->it_lock, flags); }

struct user_sigevent {
	u32 sigev_value;
	s32 sigev_signo;
	s32 sigev_notify;
	s32 sigev_tid;
	u32 pad[12];
};
static_assert(sizeof(struct user_sigevent) == 64);

// The target of a sigevent: a counted reference to the pid, or null
// (-EINVAL).
struct pid *good_sigevent(const struct user_sigevent *event)
{
	struct pid *pid = task_pid_type(current, PID_TGROUP);
	switch (event->sigev_notify) {
	case SIGEV_SIGNAL | SIGEV_THREAD_ID: {
		rcu_read_lock();
		struct task_struct *t = find_task_by_vpid(event->sigev_tid);
		pid = t && t->group == current->group ? task_pid(t) : nullptr;
		rcu_read_unlock();
		if (!pid)
			return nullptr;
		[[fallthrough]];
	}
	case SIGEV_SIGNAL:
	case SIGEV_THREAD:
		if (event->sigev_signo <= 0 || event->sigev_signo > NSIG_MAX)
			return nullptr;
		[[fallthrough]];
	case SIGEV_NONE:
		return get_pid(pid);
	default:
		return nullptr;
	}
}

int do_timer_create(int which_clock, const void __user *uevent, int __user *created_timer_id)
{
	const struct clock_id_ops *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->timer_create)
		return -EOPNOTSUPP;

	struct user_sigevent event;
	if (uevent && copy_from_user(&event, uevent, sizeof(event)))
		return -EFAULT;

	struct k_itimer *new_timer = alloc_posix_timer();
	if (!new_timer)
		return -EAGAIN;
	const int new_timer_id = posix_timer_add(new_timer);
	if (new_timer_id < 0) {
		sigqueue_free_timer(new_timer->sigq);
		kmem_cache_free(posix_timers_cache, new_timer);
		return new_timer_id;
	}
	new_timer->it_clock = which_clock;
	new_timer->kclock = kc;
	new_timer->it_overrun = -1;

	int error;
	if (uevent) {
		new_timer->it_pid = good_sigevent(&event);
		if (!new_timer->it_pid) {
			error = -EINVAL;
			goto out;
		}
		new_timer->it_sigev_notify = event.sigev_notify;
		new_timer->sigq->info.si_signo = event.sigev_signo;
		new_timer->sigq->info.timer.value = event.sigev_value;
	} else {
		new_timer->it_sigev_notify = SIGEV_SIGNAL;
		new_timer->sigq->info.si_signo = SIGALRM;
		new_timer->sigq->info.timer.value = static_cast<unsigned long>(new_timer->it_id);
		new_timer->it_pid = get_pid(task_pid_type(current, PID_TGROUP));
	}
	new_timer->sigq->info.timer.tid = new_timer->it_id;
	new_timer->sigq->info.si_code = SI_TIMER_CODE;

	if (put_user(new_timer_id, created_timer_id)) {
		error = -EFAULT;
		goto out;
	}
	error = kc->timer_create(new_timer);
	if (error)
		goto out;

	{
		const unsigned long flags = _raw_spin_lock_irqsave(&new_timer->it_lock);
		_raw_spin_lock(&current->handlers->lock);
		WRITE_ONCE(new_timer->it_signal, current->group);
		list_add(&new_timer->list, &current->group->posix_timers);
		_raw_spin_unlock(&current->handlers->lock);
		_raw_spin_unlock_irqrestore(&new_timer->it_lock, flags);
	}
	return 0;
out:
	posix_timer_unhash_and_free(new_timer);
	return error;
}

int do_timer_settime(int timer_id, int tmr_flags, struct itimerspec64 *new_spec64, struct itimerspec64 *old_spec64)
{
	if (!timespec64_valid(&new_spec64->it_interval) || !timespec64_valid(&new_spec64->it_value))
		return -EINVAL;
	if (old_spec64)
		*old_spec64 = {};
	for (;;) {
		unsigned long flags;
		struct k_itimer *timr = lock_timer(timer_id, &flags);
		if (!timr)
			return -EINVAL;
		const struct clock_id_ops *kc = timr->kclock;
		const int error = kc->timer_set ? kc->timer_set(timr, tmr_flags, new_spec64, old_spec64) : -EINVAL;
		WARN_ON_ONCE(!kc->timer_set);
		unlock_timer(timr, flags);
		if (error != 1)
			return error;
		// The expiry is running: the old value is taken already.
		old_spec64 = nullptr;
		if (!WARN_ON_ONCE(!kc->timer_wait_running))
			kc->timer_wait_running(timr);
	}
}

int do_timer_gettime(int timer_id, struct itimerspec64 *setting)
{
	*setting = {};
	unsigned long flags;
	struct k_itimer *timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	int ret = 0;
	const struct clock_id_ops *kc = timr->kclock;
	if (WARN_ON_ONCE(!kc || !kc->timer_get))
		ret = -EINVAL;
	else
		kc->timer_get(timr, setting);
	unlock_timer(timr, flags);
	return ret;
}

int timer_delete_hook(struct k_itimer *timer)
{
	const struct clock_id_ops *kc = timer->kclock;
	if (WARN_ON_ONCE(!kc || !kc->timer_del))
		return 0;
	return kc->timer_del(timer);
}

int do_timer_delete(int timer_id)
{
	unsigned long flags;
	struct k_itimer *timer;
	for (;;) {
		timer = lock_timer(timer_id, &flags);
		if (!timer)
			return -EINVAL;
		if (timer_delete_hook(timer) != 1)
			break;
		unlock_timer(timer, flags);
		if (timer->kclock->timer_wait_running)
			timer->kclock->timer_wait_running(timer);
	}
	_raw_spin_lock(&current->handlers->lock);
	list_del(&timer->list);
	_raw_spin_unlock(&current->handlers->lock);
	WRITE_ONCE(timer->it_signal, nullptr);
	unlock_timer(timer, flags);
	posix_timer_unhash_and_free(timer);
	return 0;
}

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
	struct k_itimer *timr = container_of(timer, struct k_itimer, it.timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	const unsigned long flags = _raw_spin_lock_irqsave(&timr->it_lock);
	if (posix_timer_queue_signal(timr) && timr->it_interval) {
		// Ignored: keep running so that a handler installed later is
		// served, but at most once per tick.
		ktime_t now = timer->base->get_time();
		if (timr->it_interval < TICK_NSEC_KT)
			now = ktime_add_safe(now, TICK_NSEC_KT);
		timr->it_overrun += static_cast<s64>(hrtimer_forward(timer, now, timr->it_interval));
		ret = HRTIMER_RESTART;
		++timr->it_requeue_pending;
		timr->it_active = 1;
	}
	_raw_spin_unlock_irqrestore(&timr->it_lock, flags);
	return ret;
}

s64 overrun_clamp(s64 v) { return v > 0x7fffffff ? 0x7fffffff : v; }
} // namespace

int posix_timer_queue_signal(struct k_itimer *timr)
{
	timr->it_active = 0;
	const int private_seq = timr->it_interval ? ++timr->it_requeue_pending : 0;
	timr->sigq->info.timer.sys_private = private_seq;
	const enum pid_type type = (timr->it_sigev_notify & SIGEV_THREAD_ID) ? PID_THREAD : PID_TGROUP;
	const int ret = send_sigqueue(timr->sigq, timr->it_pid, type);
	return ret > 0;
}

void posixtimer_rearm(struct siginfo *info)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(info->timer.tid, &flags);
	if (!timr)
		return;
	if (timr->it_interval && timr->it_requeue_pending == info->timer.sys_private) {
		timr->kclock->timer_rearm(timr);
		timr->it_active = 1;
		timr->it_overrun_last = timr->it_overrun;
		timr->it_overrun = -1;
		++timr->it_requeue_pending;
		info->timer.overrun = static_cast<int>(overrun_clamp(timr->it_overrun_last + info->timer.overrun));
	}
	unlock_timer(timr, flags);
}

void exit_itimers(struct task_struct *tsk)
{
	struct thread_group_struct *sig = tsk->group;
	if (list_empty(&sig->posix_timers))
		return;
	struct list_head timers;
	INIT_LIST_HEAD(&timers);
	_raw_spin_lock_irq(&tsk->handlers->lock);
	// Moves the whole list over to the local head.
	list_add(&timers, &sig->posix_timers);
	list_del_init(&sig->posix_timers);
	_raw_spin_unlock_irq(&tsk->handlers->lock);

	while (!list_empty(&timers)) {
		struct k_itimer *tmr = list_first_entry(&timers, struct k_itimer, list);
		unsigned long flags = _raw_spin_lock_irqsave(&tmr->it_lock);
		while (timer_delete_hook(tmr) == 1) {
			_raw_spin_unlock_irqrestore(&tmr->it_lock, flags);
			if (tmr->kclock->timer_wait_running)
				tmr->kclock->timer_wait_running(tmr);
			flags = _raw_spin_lock_irqsave(&tmr->it_lock);
		}
		list_del(&tmr->list);
		WRITE_ONCE(tmr->it_signal, nullptr);
		_raw_spin_unlock_irqrestore(&tmr->it_lock, flags);
		posix_timer_unhash_and_free(tmr);
	}
}

void posix_timers_group_init(struct thread_group_struct *sig)
{
	INIT_LIST_HEAD(&sig->posix_timers);
	sig->next_posix_timer_id = 0;
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	sig->it_real_incr = 0;
	sig->it[0] = {};
	sig->it[1] = {};
	posix_cputimers_group_init(sig, RLIM_INFINITY);
}

int posix_clock_nsleep_check(int which_clock)
{
	const struct clock_id_ops *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	return kc->nsleep ? 0 : -EOPNOTSUPP;
}

long posix_clock_nsleep(int which_clock, int flags, const struct timespec64 *rqtp)
{
	return clockid_to_kclock(which_clock)->nsleep(which_clock, flags, rqtp);
}

int do_clock_adjtime(int which_clock, struct kernel_timex *ktx)
{
	const struct clock_id_ops *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->clock_adj)
		return -EOPNOTSUPP;
	return kc->clock_adj(which_clock, ktx);
}

namespace {
int posix_timers_init(void)
{
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0, SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(posix_timers_init);

template <typename T>
T __user *uptr(unsigned long v)
{
	return reinterpret_cast<T __user *>(v);
}

long clock_settime_common(const struct pt_regs *regs, bool compat)
{
	const int which_clock = static_cast<int>(regs->bx);
	const struct clock_id_ops *kc = clockid_to_kclock(which_clock);
	if (!kc || !kc->clock_set)
		return -EINVAL;
	struct timespec64 new_tp;
	if (compat ? get_old_timespec32(&new_tp, uptr<void>(regs->cx)) : get_timespec64(&new_tp, uptr<void>(regs->cx)))
		return -EFAULT;
	return kc->clock_set(which_clock, &new_tp);
}

long clock_gettime_common(const struct pt_regs *regs, bool compat)
{
	const int which_clock = static_cast<int>(regs->bx);
	const struct clock_id_ops *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	struct timespec64 tp;
	const int error = kc->clock_get_timespec(which_clock, &tp);
	if (error)
		return error;
	if (compat ? put_old_timespec32(&tp, uptr<void>(regs->cx)) : put_timespec64(&tp, uptr<void>(regs->cx)))
		return -EFAULT;
	return 0;
}

long clock_getres_common(const struct pt_regs *regs, bool compat)
{
	const int which_clock = static_cast<int>(regs->bx);
	const struct clock_id_ops *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	struct timespec64 rtn_tp;
	const int error = kc->clock_getres(which_clock, &rtn_tp);
	if (error || !regs->cx)
		return error;
	if (compat ? put_old_timespec32(&rtn_tp, uptr<void>(regs->cx)) : put_timespec64(&rtn_tp, uptr<void>(regs->cx)))
		return -EFAULT;
	return 0;
}

long clock_adjtime_common(const struct pt_regs *regs, bool compat)
{
	struct kernel_timex ktx;
	void __user *utx = uptr<void>(regs->cx);
	if (compat) {
		const int err = get_old_timex32(&ktx, utx);
		if (err)
			return err;
	} else if (copy_from_user(&ktx, utx, sizeof(ktx))) {
		return -EFAULT;
	}
	const int ret = do_clock_adjtime(static_cast<int>(regs->bx), &ktx);
	if (ret >= 0) {
		if (compat ? put_old_timex32(utx, &ktx) : (copy_to_user(utx, &ktx, sizeof(ktx)) ? -EFAULT : 0))
			return -EFAULT;
	}
	return ret;
}

long timer_settime_common(const struct pt_regs *regs, bool compat)
{
	struct itimerspec64 new_spec, old_spec;
	const void __user *unew = uptr<const void>(regs->dx);
	void __user *uold = uptr<void>(regs->si);
	if (!unew)
		return -EINVAL;
	if (compat ? get_old_itimerspec32(&new_spec, unew) : get_itimerspec64(&new_spec, unew))
		return -EFAULT;
	const int error = do_timer_settime(static_cast<int>(regs->bx), static_cast<int>(regs->cx), &new_spec,
					   uold ? &old_spec : nullptr);
	if (!error && uold) {
		if (compat ? put_old_itimerspec32(&old_spec, uold) : put_itimerspec64(&old_spec, uold))
			return -EFAULT;
	}
	return error;
}

long timer_gettime_common(const struct pt_regs *regs, bool compat)
{
	struct itimerspec64 cur;
	const int ret = do_timer_gettime(static_cast<int>(regs->bx), &cur);
	if (ret)
		return ret;
	void __user *u = uptr<void>(regs->cx);
	if (compat ? put_old_itimerspec32(&cur, u) : put_itimerspec64(&cur, u))
		return -EFAULT;
	return 0;
}
} // namespace

long __ia32_sys_clock_settime32(const struct pt_regs *regs) { return clock_settime_common(regs, true); }
long __ia32_sys_clock_settime(const struct pt_regs *regs) { return clock_settime_common(regs, false); }
long __ia32_sys_clock_gettime32(const struct pt_regs *regs) { return clock_gettime_common(regs, true); }
long __ia32_sys_clock_gettime(const struct pt_regs *regs) { return clock_gettime_common(regs, false); }
long __ia32_sys_clock_getres_time32(const struct pt_regs *regs) { return clock_getres_common(regs, true); }
long __ia32_sys_clock_getres(const struct pt_regs *regs) { return clock_getres_common(regs, false); }
long __ia32_sys_clock_adjtime32(const struct pt_regs *regs) { return clock_adjtime_common(regs, true); }
long __ia32_sys_clock_adjtime(const struct pt_regs *regs) { return clock_adjtime_common(regs, false); }

long __ia32_sys_timer_create(const struct pt_regs *regs)
{
	return do_timer_create(static_cast<int>(regs->bx), uptr<const void>(regs->cx), uptr<int>(regs->dx));
}
long __ia32_sys_timer_settime32(const struct pt_regs *regs) { return timer_settime_common(regs, true); }
long __ia32_sys_timer_settime(const struct pt_regs *regs) { return timer_settime_common(regs, false); }
long __ia32_sys_timer_gettime32(const struct pt_regs *regs) { return timer_gettime_common(regs, true); }
long __ia32_sys_timer_gettime(const struct pt_regs *regs) { return timer_gettime_common(regs, false); }

long __ia32_sys_timer_getoverrun(const struct pt_regs *regs)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(static_cast<int>(regs->bx), &flags);
	if (!timr)
		return -EINVAL;
	const long overrun = static_cast<long>(overrun_clamp(timr->it_overrun_last));
	unlock_timer(timr, flags);
	return overrun;
}

long __ia32_sys_timer_delete(const struct pt_regs *regs) { return do_timer_delete(static_cast<int>(regs->bx)); }
