// CPU-time clocks: the processor time of one thread or of a whole process,
// named by the fixed ids 2 and 3 or by a negative id that encodes a pid.
#include <kavro/bug.h>
#include <kavro/errno.h>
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

bool expiry_due(const struct posix_cputimers *pct, const u64 *samples)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++)
		if (samples[i] >= pct->bases[i].nextevt)
			return true;
	return false;
}

// Process-wide expiries: the interval timers and the CPU limit. Handler
// lock held.
void check_process_timers(struct task_struct *tsk)
{
	struct thread_group_struct *sig = tsk->group;
	struct thread_group_cputimer *gt = &sig->cputimer;
	struct posix_cputimers *pct = &sig->posix_cputimers;
	if (!READ_ONCE(gt->timers_active) || gt->expiry_active)
		return;
	gt->expiry_active = 1;
	u64 samples[CPUCLOCK_MAX];
	read_group_totals(gt, samples);
	for (auto &base : pct->bases)
		base.nextevt = U64_MAX_V;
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
	unsigned long flags;
	struct sighand_table *sighand = lock_task_sighand(tsk, &flags);
	if (sighand) {
		check_process_timers(tsk);
		WRITE_ONCE(tsk->posix_cputimers_scheduled, false);
		_raw_spin_unlock_irqrestore(&sighand->lock, flags);
	} else {
		WRITE_ONCE(tsk->posix_cputimers_scheduled, false);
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
}

void run_posix_cpu_timers(void)
{
	struct task_struct *tsk = current;
	if (tsk->exit_state || READ_ONCE(tsk->posix_cputimers_scheduled) || !tsk->group)
		return;
	struct thread_group_cputimer *gt = &tsk->group->cputimer;
	if (!READ_ONCE(gt->timers_active) || READ_ONCE(gt->expiry_active))
		return;
	u64 samples[CPUCLOCK_MAX];
	read_group_totals(gt, samples);
	if (!expiry_due(&tsk->group->posix_cputimers, samples))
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
};

const struct clock_id_ops clock_process = {
	.clock_getres = process_cpu_clock_getres,
	.clock_get_timespec = process_cpu_clock_get,
};

const struct clock_id_ops clock_thread = {
	.clock_getres = thread_cpu_clock_getres,
	.clock_get_timespec = thread_cpu_clock_get,
};
