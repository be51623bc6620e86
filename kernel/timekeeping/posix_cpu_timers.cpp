// CPU-time clocks: the processor time of one thread or of a whole process,
// named by the fixed ids 2 and 3 or by a negative id that encodes a pid.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/restart_block.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/task_work.h>
#include <kavro/timekeeping.h>
#include <kavro/fork.h>
#include <kavro/kernel_stat.h>
#include <kavro/pid.h>
#include <kavro/posix_timers.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>

#include "tk_internal.h"

namespace {
constexpr long TICK_NSEC_L = 10000000;
constexpr int CPUCLOCK_PERTHREAD_MASK = 4;
constexpr int CPUCLOCK_CLOCK_MASK = 3;
constexpr int CPUCLOCK_FD = 3;

int cpuclock_pid(int clock) { return ~(clock >> 3); }
bool cpuclock_perthread(int clock) { return clock & CPUCLOCK_PERTHREAD_MASK; }
int cpuclock_which(int clock) { return clock & CPUCLOCK_CLOCK_MASK; }
constexpr int make_process_cpuclock(int pid, int clock) { return static_cast<int>((~static_cast<unsigned int>(pid)) << 3) | clock; }
constexpr int make_thread_cpuclock(int pid, int clock) { return make_process_cpuclock(pid, clock | CPUCLOCK_PERTHREAD_MASK); }
constexpr int PROCESS_CLOCK = make_process_cpuclock(0, CPUCLOCK_SCHED);
constexpr int THREAD_CLOCK = make_thread_cpuclock(0, CPUCLOCK_SCHED);
static_assert(PROCESS_CLOCK == -6 && THREAD_CLOCK == -2);

// The pid a CPU clock id names (RCU held), or null. A process clock read
// through the caller's own thread id means the caller's process.
struct pid *pid_for_clock(int clock, bool gettime)
{
	const bool thread = cpuclock_perthread(clock);
	const int upid = cpuclock_pid(clock);
	if (cpuclock_which(clock) == CPUCLOCK_FD)
		return nullptr;
	if (upid == 0)
		return thread ? task_pid(current) : task_pid_type(current, PID_TGROUP);
	struct pid *pid = find_vpid(upid);
	if (!pid)
		return nullptr;
	if (thread) {
		struct task_struct *tsk = pid_task(pid, PID_THREAD);
		return tsk && tsk->group == current->group ? pid : nullptr;
	}
	if (gettime && pid == task_pid(current))
		return task_pid_type(current, PID_TGROUP);
	return pid_task(pid, PID_TGROUP) ? pid : nullptr;
}

// One thread's samples: profiling, virtual, scheduler.
void task_sample_cputime(struct task_struct *p, u64 *samples)
{
	const u64 ut = READ_ONCE(p->utime), st = READ_ONCE(p->stime);
	samples[CPUCLOCK_PROF] = ut + st;
	samples[CPUCLOCK_VIRT] = ut;
	samples[CPUCLOCK_SCHED] = task_sched_runtime(p);
}

int validate_clock_permissions(int which_clock)
{
	rcu_read_lock();
	const int ret = pid_for_clock(which_clock, false) ? 0 : -EINVAL;
	rcu_read_unlock();
	return ret;
}

int posix_cpu_clock_getres(int which_clock, struct timespec64 *tp)
{
	const int error = validate_clock_permissions(which_clock);
	if (!error) {
		tp->tv_sec = 0;
		tp->tv_nsec = cpuclock_which(which_clock) == CPUCLOCK_SCHED ? 1 : TICK_NSEC_L;
	}
	return error;
}

int posix_cpu_clock_set(int which_clock, const struct timespec64 *)
{
	// A CPU clock cannot be set.
	const int error = validate_clock_permissions(which_clock);
	return error ? error : -EPERM;
}

int posix_cpu_clock_get(int which_clock, struct timespec64 *tp)
{
	const int clkid = cpuclock_which(which_clock);
	rcu_read_lock();
	struct pid *pid = pid_for_clock(which_clock, true);
	struct task_struct *tsk = pid ? pid_task(pid, cpuclock_perthread(which_clock) ? PID_THREAD : PID_TGROUP) : nullptr;
	if (!tsk) {
		rcu_read_unlock();
		return -EINVAL;
	}
	u64 samples[3];
	if (cpuclock_perthread(which_clock))
		task_sample_cputime(tsk, samples);
	else
		thread_group_sample_cputime(tsk, samples);
	rcu_read_unlock();
	*tp = ns_to_timespec64(static_cast<s64>(samples[clkid]));
	return 0;
}

int process_cpu_clock_getres(int, struct timespec64 *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
int process_cpu_clock_get(int, struct timespec64 *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
int thread_cpu_clock_getres(int, struct timespec64 *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
int thread_cpu_clock_get(int, struct timespec64 *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
} // namespace

namespace {
constexpr u64 TICK_NSEC_U = 10000000;
constexpr u64 U64_MAX_V = ~0ull;

void store_samples(u64 *samples, u64 utime, u64 stime, u64 rtime)
{
	samples[CPUCLOCK_PROF] = utime + stime;
	samples[CPUCLOCK_VIRT] = utime;
	samples[CPUCLOCK_SCHED] = rtime;
}

void read_group_totals(struct thread_group_cputimer *gt, u64 *samples)
{
	store_samples(samples, static_cast<u64>(atomic64_read(&gt->utime)), static_cast<u64>(atomic64_read(&gt->stime)),
		      static_cast<u64>(atomic64_read(&gt->sum_exec_runtime)));
}

// Raises a running total to at least sum; totals never go back.
void raise_total(atomic64_t *total, u64 sum)
{
	s64 cur = atomic64_read(total);
	while (cur < static_cast<s64>(sum)) {
		// CMPXCHG8B: on failure cur receives the value found.
		bool stored;
		asm volatile("lock; cmpxchg8b %1\n\tsete %0"
			     : "=q"(stored), "+m"(total->counter), "+A"(cur)
			     : "b"(static_cast<u32>(sum)), "c"(static_cast<u32>(sum >> 32))
			     : "memory", "cc");
		if (stored)
			break;
	}
}

// The process's samples: the running totals while group timing is on;
// otherwise the sum over its threads, which with start also turns group
// timing on.
void cpu_clock_sample_group(struct task_struct *tsk, u64 *samples, bool start)
{
	struct thread_group_cputimer *gt = &tsk->group->cputimer;
	if (!READ_ONCE(gt->timers_active)) {
		struct task_cputime sum;
		thread_group_cputime(tsk, &sum);
		if (!start) {
			store_samples(samples, sum.utime, sum.stime, sum.sum_exec_runtime);
			return;
		}
		raise_total(&gt->utime, sum.utime);
		raise_total(&gt->stime, sum.stime);
		raise_total(&gt->sum_exec_runtime, sum.sum_exec_runtime);
		WRITE_ONCE(gt->timers_active, 1);
	}
	read_group_totals(gt, samples);
}

// An interval timer's expiry check: signal and reload (one interval on),
// then keep the base's next expiry at or below the timer's.
void check_cpu_itimer(struct task_struct *tsk, struct thread_group_struct::cpu_itimer_rec *it, u64 *expires,
		      u64 cur_time, int signo)
{
	if (!it->expires)
		return;
	if (cur_time >= it->expires) {
		it->expires = it->incr ? it->expires + it->incr : 0;
		send_signal_locked(signo, SEND_PRIV, tsk, PID_TGROUP);
	}
	if (it->expires && it->expires < *expires)
		*expires = it->expires;
}

// --- CPU timers ------------------------------------------------------------

bool timer_perthread(const struct k_itimer *t) { return cpuclock_perthread(t->it_clock); }
u64 cpu_timer_getexpires(const struct cpu_timer *ctmr) { return static_cast<u64>(ctmr->node.expiry); }
void cpu_timer_setexpires(struct cpu_timer *ctmr, u64 exp) { ctmr->node.expiry = static_cast<s64>(exp); }

// The measured thread or process (RCU held), or null.
struct task_struct *cpu_timer_task_rcu(struct k_itimer *timr)
{
	return pid_task(timr->it.cpu.pid, timer_perthread(timr) ? PID_THREAD : PID_TGROUP);
}

struct posix_cputimer_base *timer_base(struct k_itimer *timr, struct task_struct *tsk)
{
	const int kind = cpuclock_which(timr->it_clock);
	return timer_perthread(timr) ? &tsk->posix_cputimers.bases[kind] : &tsk->group->posix_cputimers.bases[kind];
}

bool cpu_timer_dequeue(struct cpu_timer *ctmr)
{
	if (!ctmr->head)
		return false;
	timerqueue_del(ctmr->head, &ctmr->node);
	ctmr->head = nullptr;
	return true;
}

// Queues an armed timer on its base (handler lock held).
void arm_timer(struct k_itimer *timer, struct task_struct *p)
{
	struct posix_cputimer_base *base = timer_base(timer, p);
	struct cpu_timer *ctmr = &timer->it.cpu;
	const u64 newexp = cpu_timer_getexpires(ctmr);
	ctmr->head = &base->tqhead;
	if (timerqueue_add(&base->tqhead, &ctmr->node) && newexp < base->nextevt)
		base->nextevt = newexp;
}

// now on the timer's clock: the thread's sample, or the process's (which
// with start turns group timing on).
u64 timer_now(struct k_itimer *timer, struct task_struct *p, bool start)
{
	u64 samples[CPUCLOCK_MAX];
	if (timer_perthread(timer))
		task_sample_cputime(p, samples);
	else
		cpu_clock_sample_group(p, samples, start);
	return samples[cpuclock_which(timer->it_clock)];
}

// Moves a periodic timer's expiry to the first point after now, counting
// the skipped periods as overruns (in doubling steps).
void bump_cpu_timer(struct k_itimer *timer, u64 now)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 expires = cpu_timer_getexpires(ctmr);
	if (!timer->it_interval || now < expires)
		return;
	u64 incr = static_cast<u64>(timer->it_interval);
	u64 delta = now + incr - expires;
	int i;
	for (i = 0; incr < delta - incr; i++)
		incr <<= 1;
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		expires += incr;
		timer->it_overrun += 1LL << i;
		delta -= incr;
	}
	cpu_timer_setexpires(ctmr, expires);
}

void posix_cpu_timer_rearm(struct k_itimer *timer)
{
	rcu_read_lock();
	struct task_struct *p = cpu_timer_task_rcu(timer);
	unsigned long flags;
	if (p && lock_task_sighand(p, &flags)) {
		bump_cpu_timer(timer, timer_now(timer, p, true));
		arm_timer(timer, p);
		_raw_spin_unlock_irqrestore(&p->handlers->lock, flags);
	}
	rcu_read_unlock();
}

// Timer lock held.
void cpu_timer_fire(struct k_itimer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	if (!timer->sigq) {
		// A sleep's timer: wake the sleeper.
		cpu_timer_setexpires(ctmr, 0);
		wake_up_process(ctmr->sleeper);
	} else if (!timer->it_interval) {
		posix_timer_queue_signal(timer);
		cpu_timer_setexpires(ctmr, 0);
	} else if (posix_timer_queue_signal(timer)) {
		// Ignored: re-arm now; the signal path will not.
		posix_cpu_timer_rearm(timer);
		++timer->it_requeue_pending;
	}
}

void __posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec64 *itp, u64 now)
{
	const bool sigev_none = timer->it_sigev_notify == SIGEV_NONE;
	if (timer->it_interval && ((timer->it_requeue_pending & 1) || sigev_none))
		bump_cpu_timer(timer, now);
	const u64 expires = cpu_timer_getexpires(&timer->it.cpu);
	if (now < expires)
		itp->it_value = ns_to_timespec64(static_cast<s64>(expires - now));
	else if (!sigev_none)
		itp->it_value.tv_nsec = 1;
}

void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec64 *itp)
{
	itp->it_interval = ns_to_timespec64(timer->it_interval);
	if (!cpu_timer_getexpires(&timer->it.cpu))
		return;
	rcu_read_lock();
	if (struct task_struct *p = cpu_timer_task_rcu(timer))
		__posix_cpu_timer_get(timer, itp, timer_now(timer, p, false));
	rcu_read_unlock();
}

int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec64 *new_setting,
			struct itimerspec64 *old)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	const bool sigev_none = timer->it_sigev_notify == SIGEV_NONE;
	rcu_read_lock();
	struct task_struct *p = cpu_timer_task_rcu(timer);
	unsigned long flags;
	if (!p || !lock_task_sighand(p, &flags)) {
		rcu_read_unlock();
		return -ESRCH;
	}
	u64 new_expires = static_cast<u64>(timespec64_to_ktime_sat(new_setting->it_value));
	const u64 old_expires = cpu_timer_getexpires(ctmr);
	bool retry = false;
	if (ctmr->firing) {
		// The collected expiry is dropped; wait for it and try again.
		ctmr->firing = -1;
		retry = true;
	} else {
		cpu_timer_dequeue(ctmr);
		timer->it_active = 0;
	}
	const u64 now = timer_now(timer, p, !sigev_none);
	if (old) {
		old->it_value = {};
		if (old_expires)
			__posix_cpu_timer_get(timer, old, now);
	}
	if (retry) {
		_raw_spin_unlock_irqrestore(&p->handlers->lock, flags);
		rcu_read_unlock();
		return 1;
	}
	if (new_expires && !(timer_flags & TIMER_ABSTIME))
		new_expires += now;
	cpu_timer_setexpires(ctmr, new_expires);
	if (!sigev_none) {
		if (new_expires && now < new_expires)
			arm_timer(timer, p);
		else
			timer_base(timer, p)->nextevt = 0; // recompute at the next check
	}
	_raw_spin_unlock_irqrestore(&p->handlers->lock, flags);
	posix_timer_set_common(timer, new_setting);
	// An expiry already reached fires at once, even if the task never
	// runs again.
	if (!sigev_none && new_expires && now >= new_expires)
		cpu_timer_fire(timer);
	rcu_read_unlock();
	return 0;
}

int posix_cpu_timer_del(struct k_itimer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	rcu_read_lock();
	struct task_struct *p = cpu_timer_task_rcu(timer);
	unsigned long flags;
	if (p && lock_task_sighand(p, &flags)) {
		if (ctmr->firing) {
			_raw_spin_unlock_irqrestore(&p->handlers->lock, flags);
			rcu_read_unlock();
			return 1;
		}
		timer->it_active = 0;
		struct posix_cputimer_base *base = timer_base(timer, p);
		if (cpu_timer_dequeue(ctmr) && cpu_timer_getexpires(ctmr) == base->nextevt)
			base->nextevt = 0;
		_raw_spin_unlock_irqrestore(&p->handlers->lock, flags);
	}
	rcu_read_unlock();
	put_pid(ctmr->pid);
	ctmr->pid = nullptr;
	return 0;
}

// A collected expiry finishes in the task that collected it; waiting lets
// it run.
void posix_cpu_timer_wait_running(struct k_itimer *) { yield(); }

int posix_cpu_timer_create(struct k_itimer *new_timer)
{
	rcu_read_lock();
	struct pid *pid = pid_for_clock(new_timer->it_clock, false);
	if (!pid) {
		rcu_read_unlock();
		return -EINVAL;
	}
	new_timer->kclock = &clock_posix_cpu;
	timerqueue_init(&new_timer->it.cpu.node);
	new_timer->it.cpu.head = nullptr;
	INIT_LIST_HEAD(&new_timer->it.cpu.elist);
	new_timer->it.cpu.pid = get_pid(pid);
	rcu_read_unlock();
	return 0;
}

int process_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = PROCESS_CLOCK;
	return posix_cpu_timer_create(timer);
}

int thread_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = THREAD_CLOCK;
	return posix_cpu_timer_create(timer);
}

// Takes the due timers off a queue (at most 19 per pass) onto the firing
// list; the queue's next expiry.
u64 collect_timerqueue(struct timerqueue *head, struct list_head *firing, u64 now)
{
	int i = 0;
	while (struct timerqueue_entry *next = timerqueue_getnext(head)) {
		struct cpu_timer *ctmr = container_of(next, struct cpu_timer, node);
		const u64 expires = cpu_timer_getexpires(ctmr);
		if (++i == 20 || expires > now)
			return expires;
		ctmr->firing = 1;
		ctmr->handling = current;
		cpu_timer_dequeue(ctmr);
		list_add_tail(&ctmr->elist, firing);
	}
	return U64_MAX_V;
}

void collect_posix_cputimers(struct posix_cputimers *pct, const u64 *samples, struct list_head *firing)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++)
		pct->bases[i].nextevt = collect_timerqueue(&pct->bases[i].tqhead, firing, samples[i]);
}

void cleanup_timers(struct posix_cputimers *pct)
{
	for (auto &base : pct->bases) {
		while (struct timerqueue_entry *next = timerqueue_getnext(&base.tqhead))
			cpu_timer_dequeue(container_of(next, struct cpu_timer, node));
		base.nextevt = U64_MAX_V;
	}
}

long do_cpu_nanosleep(int which_clock, int flags, const struct timespec64 *rqtp)
{
	struct k_itimer timer = {};
	timer.it_clock = which_clock;
	timer.it_overrun = -1;
	int error = posix_cpu_timer_create(&timer);
	if (error)
		return error;
	timer.it.cpu.sleeper = current;
	struct itimerspec64 it = {};
	it.it_value = *rqtp;

	unsigned long flags_irq = _raw_spin_lock_irqsave(&timer.it_lock);
	error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
	if (error) {
		_raw_spin_unlock_irqrestore(&timer.it_lock, flags_irq);
		posix_cpu_timer_del(&timer);
		return error;
	}
	while (!signal_pending(current)) {
		if (!cpu_timer_getexpires(&timer.it.cpu)) {
			// Fired.
			_raw_spin_unlock_irqrestore(&timer.it_lock, flags_irq);
			posix_cpu_timer_del(&timer);
			return 0;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		_raw_spin_unlock_irqrestore(&timer.it_lock, flags_irq);
		schedule();
		flags_irq = _raw_spin_lock_irqsave(&timer.it_lock);
	}
	// Interrupted: disarm, reading what was left.
	const u64 expires = cpu_timer_getexpires(&timer.it.cpu);
	struct itimerspec64 zero = {}, left = {};
	while (posix_cpu_timer_set(&timer, 0, &zero, &left) == 1) {
		_raw_spin_unlock_irqrestore(&timer.it_lock, flags_irq);
		posix_cpu_timer_wait_running(&timer);
		flags_irq = _raw_spin_lock_irqsave(&timer.it_lock);
	}
	_raw_spin_unlock_irqrestore(&timer.it_lock, flags_irq);
	while (posix_cpu_timer_del(&timer) == 1)
		posix_cpu_timer_wait_running(&timer);
	if (!left.it_value.tv_sec && !left.it_value.tv_nsec)
		return 0;
	struct restart_block *restart = current_restart_block();
	restart->nanosleep.expires = static_cast<ktime_t>(expires);
	if (restart->nanosleep.type != TT_NONE)
		return nanosleep_copyout(restart, &left.it_value);
	return -ERESTART_RESTARTBLOCK;
}

long posix_cpu_nsleep_restart(struct restart_block *restart)
{
	const struct timespec64 t = ns_to_timespec64(restart->nanosleep.expires);
	return do_cpu_nanosleep(restart->nanosleep.clockid, TIMER_ABSTIME, &t);
}

long posix_cpu_nsleep(int which_clock, int flags, const struct timespec64 *rqtp)
{
	// A thread cannot wait for its own processor time to pass.
	if (cpuclock_perthread(which_clock) &&
	    (cpuclock_pid(which_clock) == 0 || cpuclock_pid(which_clock) == task_pid_vnr(current)))
		return -EINVAL;
	const long error = do_cpu_nanosleep(which_clock, flags, rqtp);
	if (error == -ERESTART_RESTARTBLOCK) {
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		struct restart_block *restart = current_restart_block();
		restart->nanosleep.clockid = which_clock;
		restart->fn = posix_cpu_nsleep_restart;
	}
	return error;
}

long process_cpu_nsleep(int, int flags, const struct timespec64 *rqtp)
{
	return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp);
}

bool expiry_due(const struct posix_cputimers *pct, const u64 *samples)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++)
		if (samples[i] >= pct->bases[i].nextevt)
			return true;
	return false;
}

// Process-wide expiries: the interval timers and the CPU limit. Handler
// lock held.
void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct thread_group_struct *sig = tsk->group;
	struct thread_group_cputimer *gt = &sig->cputimer;
	struct posix_cputimers *pct = &sig->posix_cputimers;
	if (!READ_ONCE(gt->timers_active) || gt->expiry_active)
		return;
	gt->expiry_active = 1;
	u64 samples[CPUCLOCK_MAX];
	read_group_totals(gt, samples);
	collect_posix_cputimers(pct, samples, firing);
	check_cpu_itimer(tsk, &sig->it[0], &pct->bases[CPUCLOCK_PROF].nextevt, samples[CPUCLOCK_PROF], SIGPROF);
	check_cpu_itimer(tsk, &sig->it[1], &pct->bases[CPUCLOCK_VIRT].nextevt, samples[CPUCLOCK_VIRT], SIGVTALRM);

	const unsigned long soft = READ_ONCE(sig->rlimits[RLIMIT_CPU].rlim_cur);
	if (soft != RLIM_INFINITY) {
		const unsigned long hard = READ_ONCE(sig->rlimits[RLIMIT_CPU].rlim_max);
		const u64 ptime = samples[CPUCLOCK_PROF];
		u64 softns = static_cast<u64>(soft) * NSEC_PER_SEC;
		if (hard != RLIM_INFINITY && ptime >= static_cast<u64>(hard) * NSEC_PER_SEC) {
			send_signal_locked(SIGKILL, SEND_PRIV, tsk, PID_TGROUP);
			goto done;
		}
		if (ptime >= softns) {
			// A warning now, the next after another second.
			send_signal_locked(SIGXCPU, SEND_PRIV, tsk, PID_TGROUP);
			if (soft < hard) {
				WRITE_ONCE(sig->rlimits[RLIMIT_CPU].rlim_cur, soft + 1);
				softns += NSEC_PER_SEC;
			}
		}
		if (softns < pct->bases[CPUCLOCK_PROF].nextevt)
			pct->bases[CPUCLOCK_PROF].nextevt = softns;
	}
done:
	bool any = false;
	for (const auto &base : pct->bases)
		any |= base.nextevt != U64_MAX_V;
	if (!any)
		WRITE_ONCE(gt->timers_active, 0);
	gt->expiry_active = 0;
}

void posix_cpu_timers_work(struct callback_head *)
{
	struct task_struct *tsk = current;
	struct list_head firing;
	INIT_LIST_HEAD(&firing);
	unsigned long flags;
	struct sighand_table *sighand = lock_task_sighand(tsk, &flags);
	if (!sighand) {
		WRITE_ONCE(tsk->posix_cputimers_scheduled, false);
		return;
	}
	bool thread_armed = false;
	for (const auto &base : tsk->posix_cputimers.bases)
		thread_armed |= base.nextevt != U64_MAX_V;
	if (thread_armed) {
		u64 samples[CPUCLOCK_MAX];
		task_sample_cputime(tsk, samples);
		collect_posix_cputimers(&tsk->posix_cputimers, samples, &firing);
	}
	check_process_timers(tsk, &firing);
	WRITE_ONCE(tsk->posix_cputimers_scheduled, false);
	_raw_spin_unlock_irqrestore(&sighand->lock, flags);

	// Fire outside the handler lock, each under its own lock; -1 means a
	// concurrent timer_settime took the expiry over.
	struct cpu_timer *ctmr, *next;
	list_for_each_entry_safe(ctmr, next, &firing, elist) {
		struct k_itimer *timer = container_of(ctmr, struct k_itimer, it.cpu);
		const unsigned long tflags = _raw_spin_lock_irqsave(&timer->it_lock);
		list_del_init(&ctmr->elist);
		const int cpu_firing = ctmr->firing;
		ctmr->firing = 0;
		if (cpu_firing >= 0)
			cpu_timer_fire(timer);
		ctmr->handling = nullptr;
		_raw_spin_unlock_irqrestore(&timer->it_lock, tflags);
	}
}
} // namespace

void thread_group_sample_cputime(struct task_struct *tsk, u64 *samples)
{
	struct thread_group_cputimer *gt = &tsk->group->cputimer;
	if (READ_ONCE(gt->timers_active)) {
		read_group_totals(gt, samples);
		return;
	}
	cpu_clock_sample_group(tsk, samples, false);
}

void posix_cputimers_group_init(struct thread_group_struct *sig, unsigned long cpu_limit)
{
	for (auto &base : sig->posix_cputimers.bases) {
		base.nextevt = U64_MAX_V;
		timerqueue_init_head(&base.tqhead);
	}
	if (cpu_limit != RLIM_INFINITY) {
		sig->posix_cputimers.bases[CPUCLOCK_PROF].nextevt = static_cast<u64>(cpu_limit) * NSEC_PER_SEC;
		sig->cputimer.timers_active = 1;
	}
}

void set_process_cpu_timer(struct task_struct *tsk, int clkid, u64 *newval, u64 *oldval)
{
	if (WARN_ON_ONCE(clkid >= CPUCLOCK_SCHED))
		return;
	u64 samples[CPUCLOCK_MAX];
	cpu_clock_sample_group(tsk, samples, true);
	const u64 now = samples[clkid];
	if (oldval) {
		if (*oldval)
			*oldval = *oldval <= now ? TICK_NSEC_U : *oldval - now;
		if (*newval)
			*newval += now;
	}
	u64 *nextevt = &tsk->group->posix_cputimers.bases[clkid].nextevt;
	if (*newval < *nextevt)
		*nextevt = *newval;
}

void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
	u64 nsecs = static_cast<u64>(rlim_new) * NSEC_PER_SEC;
	unsigned long flags;
	struct sighand_table *sighand = lock_task_sighand(task, &flags);
	if (!sighand)
		return;
	set_process_cpu_timer(task, CPUCLOCK_PROF, &nsecs, nullptr);
	_raw_spin_unlock_irqrestore(&sighand->lock, flags);
}

void clear_posix_cputimers_work(struct task_struct *p)
{
	p->posix_cputimers_work.next = nullptr;
	p->posix_cputimers_work.func = posix_cpu_timers_work;
	p->posix_cputimers_scheduled = false;
	for (auto &base : p->posix_cputimers.bases) {
		base.nextevt = U64_MAX_V;
		timerqueue_init_head(&base.tqhead);
	}
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
	unsigned long flags;
	if (struct sighand_table *sighand = lock_task_sighand(tsk, &flags)) {
		cleanup_timers(&tsk->posix_cputimers);
		_raw_spin_unlock_irqrestore(&sighand->lock, flags);
	}
}

void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
	unsigned long flags;
	if (struct sighand_table *sighand = lock_task_sighand(tsk, &flags)) {
		cleanup_timers(&tsk->group->posix_cputimers);
		_raw_spin_unlock_irqrestore(&sighand->lock, flags);
	}
}

void run_posix_cpu_timers(void)
{
	struct task_struct *tsk = current;
	if (tsk->exit_state || READ_ONCE(tsk->posix_cputimers_scheduled) || !tsk->group)
		return;
	u64 samples[CPUCLOCK_MAX];
	// The accumulated run time: the tick interrupted this processor's
	// own accounting, so the 64-bit value is whole.
	store_samples(samples, tsk->utime, tsk->stime, tsk->se.sum_exec_runtime);
	bool due = expiry_due(&tsk->posix_cputimers, samples);
	struct thread_group_cputimer *gt = &tsk->group->cputimer;
	if (!due && READ_ONCE(gt->timers_active) && !READ_ONCE(gt->expiry_active)) {
		read_group_totals(gt, samples);
		due = expiry_due(&tsk->group->posix_cputimers, samples);
	}
	if (!due)
		return;
	// The expiry work runs in the task before it returns to user mode.
	if (!tsk->posix_cputimers_work.func)
		clear_posix_cputimers_work(tsk);
	WRITE_ONCE(tsk->posix_cputimers_scheduled, true);
	if (task_work_add(tsk, &tsk->posix_cputimers_work, TWA_RESUME))
		WRITE_ONCE(tsk->posix_cputimers_scheduled, false);
}

const struct clock_id_ops clock_posix_cpu = {
	.clock_getres = posix_cpu_clock_getres,
	.clock_set = posix_cpu_clock_set,
	.clock_get_timespec = posix_cpu_clock_get,
	.timer_create = posix_cpu_timer_create,
	.nsleep = posix_cpu_nsleep,
	.timer_set = posix_cpu_timer_set,
	.timer_del = posix_cpu_timer_del,
	.timer_get = posix_cpu_timer_get,
	.timer_rearm = posix_cpu_timer_rearm,
	.timer_wait_running = posix_cpu_timer_wait_running,
};

const struct clock_id_ops clock_process = {
	.clock_getres = process_cpu_clock_getres,
	.clock_get_timespec = process_cpu_clock_get,
	.timer_create = process_cpu_timer_create,
	.nsleep = process_cpu_nsleep,
};

const struct clock_id_ops clock_thread = {
	.clock_getres = thread_cpu_clock_getres,
	.clock_get_timespec = thread_cpu_clock_get,
	.timer_create = thread_cpu_timer_create,
};
