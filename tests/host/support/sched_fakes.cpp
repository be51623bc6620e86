// Host fake of the cross-call queue the scheduler hands remote wake-ups to:
// the host programs do not link the kernel's, so the wake-up entry is handled
// at once by the caller, under the target's queue lock, once the task has left
// its processor.
#include <kavro/compiler.h>
#include <x86/io.h>
#include "../../../kernel/scheduler/sched.h"

__weak void __smp_call_single_queue(int cpu, struct llist_node *node)
{
	struct task_struct *p = container_of(node, struct task_struct, wake_entry);
	struct rq *rq = cpu_rq(cpu);

	node->next = nullptr;
	while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
		cpu_relax();
	unsigned long flags = _raw_spin_lock_irqsave(&rq->__lock);
	update_rq_clock(rq);
	if (task_cpu(p) != static_cast<unsigned int>(cpu))
		set_task_cpu(p, cpu);
	ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0);
	WRITE_ONCE(rq->ttwu_pending, 0);
	_raw_spin_unlock_irqrestore(&rq->__lock, flags);
}
// Host programs act on their own tasks only.
__weak bool check_same_owner(struct task_struct *) { return true; }
// Host programs have no priority classes to move tasks between: a boost is
// the borrowed priority and the task it came from.
__weak void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	p->pi_top_task = pi_task;
	p->prio = pi_task && pi_task->prio < p->normal_prio ? pi_task->prio : p->normal_prio;
}
// Host programs block on rt_mutexes only on behalf of other tasks, which
// never sleep.
__weak void rt_mutex_schedule(void) {}
__weak void rt_mutex_pre_schedule(void) {}
__weak void rt_mutex_post_schedule(void) {}
// Host programs run no stop work, so no push of a running task is ever queued.
__weak int push_cpu_stop(void *arg) { return 0; }
