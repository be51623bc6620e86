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
