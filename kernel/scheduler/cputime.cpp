// Processor time accounting by tick sampling: each tick charges one tick to
// what the processor was doing, to the task and to the processor's usage
// counters; reports rescale the sampled split to the exact run time.
#include <kavro/kernel_stat.h>
#include <kavro/math.h>
#include <kavro/percpu.h>
#include <kavro/preempt.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/task_struct.h>
#include "sched.h"

namespace {
constexpr u64 TICK_NSEC_U = 10000000;
constexpr unsigned int PF_VCPU = 0x1;

DEFINE_PER_CPU(struct kernel_cpustat, cpu_usage);

struct thread_group_cputimer *group_timer_of(struct task_struct *p)
{
	// A task past its exit point (without handlers) adds nothing.
	if (!READ_ONCE(p->handlers) || !p->group || !READ_ONCE(p->group->cputimer.timers_active))
		return nullptr;
	return &p->group->cputimer;
}

void add_cpustat(enum cpu_usage_stat idx, u64 t) { kcpustat_cpu(smp_processor_id())->cpustat[idx] += t; }

} // namespace

struct kernel_cpustat *kcpustat_cpu(unsigned int cpu) { return &per_cpu(cpu_usage, cpu); }

void cputime_adjust(const struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&prev->lock);
	const u64 rtime = curr->sum_exec_runtime;
	// A run time behind what was reported (read out of order) changes
	// nothing.
	if (prev->stime + prev->utime < rtime) {
		u64 stime = curr->stime, utime = curr->utime;
		if (stime == 0) {
			utime = rtime;
		} else if (utime == 0) {
			stime = rtime;
		} else {
			stime = mul_u64_u64_div_u64(stime, rtime, stime + utime);
			if (stime > rtime)
				stime = rtime;
		}
		if (stime < prev->stime)
			stime = prev->stime;
		utime = rtime - stime;
		if (utime < prev->utime) {
			utime = prev->utime;
			stime = rtime - utime;
		}
		prev->stime = stime;
		prev->utime = utime;
	}
	*ut = prev->utime;
	*st = prev->stime;
	_raw_spin_unlock_irqrestore(&prev->lock, flags);
}

// Without tickless accounting the counters are only ever added to: a plain
// copy is what the readers (/proc/stat, /proc/uptime) get.
void kcpustat_cpu_fetch(struct kernel_cpustat *dst, int cpu) { *dst = per_cpu(cpu_usage, static_cast<unsigned int>(cpu)); }

void account_user_time(struct task_struct *p, u64 cputime)
{
	p->utime += cputime;
	if (struct thread_group_cputimer *gt = group_timer_of(p))
		atomic64_add(static_cast<s64>(cputime), &gt->utime);
	add_cpustat(task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, cputime);
}

void account_guest_time(struct task_struct *p, u64 cputime)
{
	p->utime += cputime;
	if (struct thread_group_cputimer *gt = group_timer_of(p))
		atomic64_add(static_cast<s64>(cputime), &gt->utime);
	p->gtime += cputime;
	const bool nice = task_nice(p) > 0;
	add_cpustat(nice ? CPUTIME_NICE : CPUTIME_USER, cputime);
	add_cpustat(nice ? CPUTIME_GUEST_NICE : CPUTIME_GUEST, cputime);
}

void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime)
{
	const unsigned int pc = preempt_count();
	if ((p->flags & PF_VCPU) && (pc & 0xffff00u) == static_cast<unsigned int>(hardirq_offset)) {
		account_guest_time(p, cputime);
		return;
	}
	enum cpu_usage_stat idx = CPUTIME_SYSTEM;
	if ((pc & HARDIRQ_MASK) != static_cast<unsigned int>(hardirq_offset))
		idx = CPUTIME_IRQ;
	else if (pc & SOFTIRQ_OFFSET)
		idx = CPUTIME_SOFTIRQ;
	p->stime += cputime;
	if (struct thread_group_cputimer *gt = group_timer_of(p))
		atomic64_add(static_cast<s64>(cputime), &gt->stime);
	add_cpustat(idx, cputime);
}

void account_group_exec_runtime(struct task_struct *p, u64 ns)
{
	if (struct thread_group_cputimer *gt = group_timer_of(p))
		atomic64_add(static_cast<s64>(ns), &gt->sum_exec_runtime);
}

void account_process_tick(struct task_struct *p, int user_tick)
{
	// No paravirtual steal clock is read: the whole tick is charged.
	const u64 cputime = TICK_NSEC_U;
	if (user_tick) {
		account_user_time(p, cputime);
	} else if (p != this_rq()->idle || (preempt_count() & 0xffff00u) != HARDIRQ_OFFSET) {
		account_system_time(p, HARDIRQ_OFFSET, cputime);
	} else {
		add_cpustat(atomic_read(&this_rq()->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE, cputime);
	}
}

void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct thread_group_struct *sig = tsk->group;
	// Exiting threads move their times to the process under stats_lock;
	// the 64-bit run times are read under each thread's run-queue lock.
	unsigned int seq;
	rcu_read_lock();
	do {
		seq = read_seqcount_begin(&sig->stats_lock);
		times->utime = sig->dead_utime;
		times->stime = sig->dead_stime;
		times->sum_exec_runtime = sig->dead_runtime;
		struct task_struct *t = tsk;
		do {
			times->utime += READ_ONCE(t->utime);
			times->stime += READ_ONCE(t->stime);
			times->sum_exec_runtime += task_sched_runtime(t);
			t = next_thread(t);
		} while (t != tsk);
	} while (read_seqcount_retry(&sig->stats_lock, seq));
	rcu_read_unlock();
}

void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime = {READ_ONCE(p->stime), READ_ONCE(p->utime), task_sched_runtime(p)};
	cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime;
	thread_group_cputime(p, &cputime);
	cputime_adjust(&cputime, &p->group->prev_cputime, ut, st);
}
