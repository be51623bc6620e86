// The idle class and the idle tasks.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <x86/io.h>
#include "sched.h"

int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (rq->curr != rq->idle)
		return 0;
	if (rq->nr_running)
		return 0;
	if (rq->ttwu_pending)
		return 0;
	return 1;
}

int available_idle_cpu(int cpu)
{
	if (!idle_cpu(cpu))
		return 0;
	if (vcpu_is_preempted(cpu))
		return 0;
	return 1;
}

struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }

void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags = _raw_spin_lock_irqsave(&idle->pi_lock);
	raw_spin_rq_lock(rq);
	idle->__state = TASK_RUNNING;
	idle->se.exec_start = sched_clock();
	idle->flags |= PF_KTHREAD | PF_NO_SETAFFINITY;
	kthread_set_per_cpu(idle, cpu);
	cpumask_clear(&idle->cpus_mask);
	cpumask_set_cpu(cpu, &idle->cpus_mask);
	idle->cpus_ptr = &idle->cpus_mask;
	idle->nr_cpus_allowed = 1;
	idle->cpu = cpu;
	idle->wake_cpu = cpu;
	rq->idle = idle;
	rq->curr = idle;
	idle->on_rq = TASK_ON_RQ_QUEUED;
	idle->on_cpu = 1;
	raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&idle->pi_lock, flags);
	if (cpu == static_cast<int>(smp_processor_id()))
		preempt_count_set_word(PREEMPT_NEED_RESCHED);
	idle->sched_class = &idle_sched_class;
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

// The idle class.

int select_task_rq_idle(struct task_struct *p, int cpu, int flags) { return task_cpu(p); }

int balance_idle(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	WARN_ON_ONCE(1);
	return 1;
}

void wakeup_preempt_idle(struct rq *rq, struct task_struct *p, int flags) { resched_curr(rq); }

void put_prev_task_idle(struct rq *rq, struct task_struct *prev, struct task_struct *next) {}

void set_next_task_idle(struct rq *rq, struct task_struct *next, bool first)
{
	if (READ_ONCE(sched_smt_present) > 0)
		__update_idle_core(rq);
	next->se.exec_start = rq_clock_task(rq);
	update_rq_clock_pelt_lost_idle(rq);
}

struct task_struct *pick_task_idle(struct rq *rq) { return rq->idle; }

bool dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
	raw_spin_rq_unlock(rq);
	arch_local_irq_enable();
	pr_err("bad: scheduling from the idle thread!\n");
	dump_stack();
	arch_local_irq_disable();
	raw_spin_rq_lock(rq);
	return true;
}

void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued) {}

void switched_to_idle(struct rq *rq, struct task_struct *p) { BUG(); }

void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio) { BUG(); }

void update_curr_idle(struct rq *rq) {}
