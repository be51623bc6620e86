// CPU-time clocks: the processor time of one thread or of a whole process,
// named by the fixed ids 2 and 3 or by a negative id that encodes a pid.
#include <kavro/errno.h>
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

void thread_group_sample_cputime(struct task_struct *tsk, u64 *samples)
{
	struct task_cputime ct;
	thread_group_cputime(tsk, &ct);
	samples[CPUCLOCK_PROF] = ct.utime + ct.stime;
	samples[CPUCLOCK_VIRT] = ct.utime;
	samples[CPUCLOCK_SCHED] = ct.sum_exec_runtime;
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
