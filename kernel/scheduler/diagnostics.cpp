// Where a task sleeps, backtraces of a processor's current task, and the
// processor-set hooks.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <x86/irq.h>
#include <x86/thread.h>
#include "sched.h"

// The first return address outside the scheduler and the lock functions on
// a sleeping task's stack; 0 for the caller itself, a null task, or a task
// that runs, is waking or is queued (its stack is changing under us).
unsigned long get_wchan(struct task_struct *p)
{
	unsigned long ip = 0;

	if (!p || p == current)
		return 0;
	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
	unsigned int state = READ_ONCE(p->__state);
	if (state != TASK_RUNNING && state != TASK_WAKING && !READ_ONCE(p->on_rq))
		ip = __get_wchan(p);
	_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return ip;
}

void dump_cpu_task(int cpu)
{
	if (cpu == static_cast<int>(smp_processor_id()) && in_hardirq()) {
		struct pt_regs *regs = get_irq_regs();
		if (regs) {
			show_regs(regs);
			return;
		}
	}
	struct cpumask mask;
	cpumask_clear(&mask);
	cpumask_set_cpu(cpu, &mask);
	arch_trigger_cpumask_backtrace(&mask, -1);
}

int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial)
{
	if (cpumask_empty(cur))
		return 1;
	return dl_cpuset_cpumask_can_shrink(cur, trial);
}

int task_can_attach(struct task_struct *p)
{
	if (p->flags & PF_NO_SETAFFINITY)
		return -EINVAL;
	return 0;
}

void call_trace_sched_update_nr_running(struct rq *rq, int count) {}
