// irq_work: the lock-free per-CPU lists of callbacks requested from any
// context and run from the self-interrupt, the tick or a cross-call.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/irq_work.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/rcupdate.h>
#include <kavro/smp.h>
#include <x86/io.h>

namespace {
struct llist_head raised_list[NR_CPUS];
struct llist_head lazy_list[NR_CPUS];

bool irq_work_claim(struct irq_work *work)
{
	unsigned int oflags = __atomic_fetch_or(&work->flags, IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK, __ATOMIC_SEQ_CST);
	return !(oflags & IRQ_WORK_PENDING);
}

void __irq_work_queue_local(struct irq_work *work)
{
	const unsigned int cpu = smp_processor_id();

	if (__atomic_load_n(&work->flags, __ATOMIC_RELAXED) & IRQ_WORK_LAZY) {
		llist_add(&work->llnode, &lazy_list[cpu]);
		return;
	}
	if (llist_add(&work->llnode, &raised_list[cpu]))
		arch_irq_work_raise();
}

void irq_work_run_list(struct llist_head *list)
{
	BUG_ON(!irqflags::disabled());
	if (llist_empty(list))
		return;
	struct llist_node *llnode = llist_del_all(list);
	while (llnode) {
		struct llist_node *next = llnode->next;
		irq_work_single(container_of(llnode, struct irq_work, llnode));
		llnode = next;
	}
}
} // namespace

bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;
	unsigned long flags = irqflags::save();
	__irq_work_queue_local(work);
	irqflags::restore(flags);
	return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	WARN_ON_ONCE(cpu < 0 || cpu >= NR_CPUS || !cpu_online(cpu));
	if (!irq_work_claim(work))
		return false;
	unsigned long flags = irqflags::save();
	if (cpu != static_cast<int>(smp_processor_id())) {
		WARN_ON_ONCE(in_nmi());
		__smp_call_single_queue(cpu, &work->llnode);
	} else {
		__irq_work_queue_local(work);
	}
	irqflags::restore(flags);
	return true;
}

bool irq_work_needs_cpu(void)
{
	const unsigned int cpu = smp_processor_id();

	if (llist_empty(&raised_list[cpu]) || arch_irq_work_has_interrupt())
		if (llist_empty(&lazy_list[cpu]))
			return false;
	WARN_ON_ONCE(!cpu_online(cpu));
	return true;
}

void irq_work_single(void *arg)
{
	auto *work = static_cast<struct irq_work *>(arg);

	unsigned int flags = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & ~IRQ_WORK_PENDING;
	__atomic_store_n(&work->flags, flags, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	work->func(work);
	__atomic_compare_exchange_n(&work->flags, &flags, flags & ~IRQ_WORK_BUSY, false, __ATOMIC_SEQ_CST,
				    __ATOMIC_RELAXED);
	if (!arch_irq_work_has_interrupt()) {
		struct task_struct *t = __atomic_load_n(&work->irqwait, __ATOMIC_ACQUIRE);
		if (t)
			wake_up_process(t);
	}
}

void irq_work_run(void)
{
	const unsigned int cpu = smp_processor_id();

	irq_work_run_list(&raised_list[cpu]);
	irq_work_run_list(&lazy_list[cpu]);
}

void irq_work_tick(void)
{
	const unsigned int cpu = smp_processor_id();

	if (!llist_empty(&raised_list[cpu]) && !arch_irq_work_has_interrupt())
		irq_work_run_list(&raised_list[cpu]);
	irq_work_run_list(&lazy_list[cpu]);
}

void irq_work_sync(struct irq_work *work)
{
	if (arch_irq_work_has_interrupt()) {
		while (irq_work_is_busy(work))
			cpu_relax();
		return;
	}
	__atomic_store_n(&work->irqwait, get_current(), __ATOMIC_RELEASE);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!irq_work_is_busy(work))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	__atomic_store_n(&work->irqwait, static_cast<struct task_struct *>(nullptr), __ATOMIC_RELEASE);
	synchronize_rcu();
}

void irq_work_init_threads(void) {}
