// Cross-calls: running a function on other CPUs from their interrupt
// context through per-CPU lock-free queues of call records.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irq_work.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/system_state.h>
#include <kavro/workqueue.h>
#include <x86/io.h>

namespace {
struct call_function_data {
	call_single_data_t *csd; // one record per target CPU
	struct cpumask cpumask;
	struct cpumask cpumask_ipi;
};

struct call_function_data cfd_data[NR_CPUS];
struct llist_head call_single_queue[NR_CPUS];
alignas(16) call_single_data_t csd_data[NR_CPUS];
bool offline_warned;

inline void csd_lock_wait(call_single_data_t *csd)
{
	while (__atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
		cpu_relax();
}

inline void csd_lock(call_single_data_t *csd)
{
	csd_lock_wait(csd);
	csd->flags |= CSD_FLAG_LOCK;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

inline void csd_unlock(call_single_data_t *csd)
{
	WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
	__atomic_store_n(&csd->flags, 0u, __ATOMIC_RELEASE);
}

void send_call_function_single_ipi(int cpu)
{
	if (call_function_single_prep_ipi(cpu))
		arch_send_call_function_single_ipi(cpu);
}

int generic_exec_single(int cpu, call_single_data_t *csd)
{
	if (cpu == static_cast<int>(smp_processor_id())) {
		smp_call_func_t func = csd->func;
		void *info = csd->info;
		csd_unlock(csd);
		unsigned long flags = irqflags::save();
		func(info);
		irqflags::restore(flags);
		return 0;
	}
	if (cpu < 0 || cpu >= NR_CPUS || !cpu_online(cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}
	__smp_call_single_queue(cpu, &csd->node);
	return 0;
}

void do_nothing(void *) {}

void __flush_smp_call_function_queue(bool warn_cpu_offline)
{
	const unsigned int cpu = smp_processor_id();
	struct llist_node *entry = llist_del_all(&call_single_queue[cpu]);

	entry = llist_reverse_order(entry);
	if (warn_cpu_offline && !cpu_online(cpu) && entry && !offline_warned) {
		offline_warned = true;
		WARN(1, "IPI on offline CPU %d\n", cpu);
		for (struct llist_node *n = entry; n; n = n->next) {
			auto *csd = llist_entry(n, call_single_data_t, node);
			switch (csd->flags & CSD_FLAG_TYPE_MASK) {
			case CSD_TYPE_ASYNC:
			case CSD_TYPE_SYNC:
			case CSD_TYPE_IRQWORK:
				pr_warn("smp: IPI callback %pS sent to offline CPU\n", reinterpret_cast<void *>(csd->func));
				break;
			case CSD_TYPE_TTWU:
				pr_warn("smp: IPI task-wakeup sent to offline CPU\n");
				break;
			default:
				pr_warn("smp: IPI callback, unknown type %d, sent to offline CPU\n",
					csd->flags & CSD_FLAG_TYPE_MASK);
			}
		}
	}

	// Synchronous callers wait: run them first.
	struct llist_node **link = &entry;
	while (*link) {
		auto *csd = llist_entry(*link, call_single_data_t, node);
		if ((csd->flags & CSD_FLAG_TYPE_MASK) == CSD_TYPE_SYNC) {
			*link = (*link)->next;
			csd->func(csd->info);
			csd_unlock(csd);
		} else {
			link = &(*link)->next;
		}
	}

	link = &entry;
	while (*link) {
		struct llist_node *node = *link;
		auto *csd = llist_entry(node, call_single_data_t, node);
		const unsigned int type = csd->flags & CSD_FLAG_TYPE_MASK;
		if (type == CSD_TYPE_ASYNC) {
			*link = node->next;
			smp_call_func_t func = csd->func;
			void *info = csd->info;
			csd_unlock(csd);
			func(info);
		} else if (type == CSD_TYPE_IRQWORK) {
			*link = node->next;
			irq_work_single(csd);
		} else {
			link = &node->next;
		}
	}
	if (entry)
		sched_ttwu_pending(entry);
}
} // namespace

void __smp_call_single_queue(int cpu, struct llist_node *node)
{
	if (llist_add(node, &call_single_queue[cpu]))
		send_call_function_single_ipi(cpu);
}

int smpcfd_prepare_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = &cfd_data[cpu];

	if (cfd->csd)
		return 0;
	cfd->csd = static_cast<call_single_data_t *>(kzalloc(NR_CPUS * sizeof(call_single_data_t), GFP_KERNEL));
	if (!cfd->csd)
		return -ENOMEM;
	return 0;
}

int smpcfd_dead_cpu(unsigned int cpu)
{
	kfree(cfd_data[cpu].csd);
	cfd_data[cpu].csd = nullptr;
	return 0;
}

int smpcfd_dying_cpu(unsigned int cpu)
{
	__flush_smp_call_function_queue(false);
	irq_work_run();
	return 0;
}

void call_function_init(void)
{
	for (auto &q : call_single_queue)
		init_llist_head(&q);
	smpcfd_prepare_cpu(smp_processor_id());
}

void generic_smp_call_function_single_interrupt(void) { __flush_smp_call_function_queue(true); }

void flush_smp_call_function_queue(void)
{
	if (llist_empty(&call_single_queue[smp_processor_id()]))
		return;
	unsigned long flags = irqflags::save();
	const unsigned int was_pending = local_softirq_pending();
	__flush_smp_call_function_queue(true);
	if (local_softirq_pending() && !was_pending)
		do_softirq();
	irqflags::restore(flags);
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	call_single_data_t csd_stack = {{nullptr}, CSD_FLAG_LOCK | CSD_TYPE_SYNC, nullptr, nullptr};
	call_single_data_t *csd = &csd_stack;

	WARN_ON_ONCE(cpu_online(smp_processor_id()) && wait && irqflags::disabled() && !oops_in_progress_now() &&
		     !early_boot_irqs_disabled);
	if (!wait) {
		csd = &csd_data[smp_processor_id()];
		csd_lock(csd);
	}
	csd->func = func;
	csd->info = info;
	int err = generic_exec_single(cpu, csd);
	if (wait)
		csd_lock_wait(csd);
	return err;
}

int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	unsigned int expected = 0;

	if (!__atomic_compare_exchange_n(&csd->flags, &expected, CSD_FLAG_LOCK, false, __ATOMIC_ACQUIRE,
					 __ATOMIC_RELAXED)) {
		if (expected & CSD_FLAG_LOCK)
			return -EBUSY;
		csd->flags = CSD_FLAG_LOCK;
	}
	return generic_exec_single(cpu, csd);
}

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
	unsigned int cpu = smp_processor_id();

	if (!cpumask_test_cpu(cpu, mask))
		cpu = cpumask_first_and(mask, cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		return -ENXIO;
	return smp_call_function_single(cpu, func, info, wait);
}

void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info, unsigned int scf_flags,
				 smp_cond_func_t cond_func)
{
	const unsigned int this_cpu = smp_processor_id();
	const bool wait = scf_flags & SCF_WAIT;
	struct call_function_data *cfd = &cfd_data[this_cpu];
	bool run_remote = false;
	unsigned int cpu, last_cpu = 0;
	int nr_cpus = 0;

	WARN_ON_ONCE(cpu_online(this_cpu) && wait && irqflags::disabled() && !oops_in_progress_now() &&
		     !early_boot_irqs_disabled);
	const bool run_local = (scf_flags & SCF_RUN_LOCAL) && cpumask_test_cpu(this_cpu, mask);

	for_each_cpu_and(cpu, mask, cpu_online_mask) {
		if (cpu != this_cpu) {
			run_remote = true;
			break;
		}
	}
	if (run_remote && cfd->csd) {
		cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
		__cpumask_clear_cpu(this_cpu, &cfd->cpumask);
		cpumask_clear(&cfd->cpumask_ipi);
		for_each_cpu(cpu, &cfd->cpumask) {
			call_single_data_t *csd = &cfd->csd[cpu];
			if (cond_func && !cond_func(cpu, info)) {
				__cpumask_clear_cpu(cpu, &cfd->cpumask);
				continue;
			}
			csd_lock(csd);
			if (wait)
				csd->flags |= CSD_TYPE_SYNC;
			csd->func = func;
			csd->info = info;
			if (llist_add(&csd->node, &call_single_queue[cpu])) {
				__cpumask_set_cpu(cpu, &cfd->cpumask_ipi);
				nr_cpus++;
				last_cpu = cpu;
			}
		}
		if (nr_cpus == 1)
			send_call_function_single_ipi(last_cpu);
		else if (nr_cpus > 1)
			arch_send_call_function_ipi_mask(&cfd->cpumask_ipi);
	}
	if (run_local && (!cond_func || cond_func(this_cpu, info))) {
		unsigned long flags = irqflags::save();
		func(info);
		irqflags::restore(flags);
	}
	if (run_remote && wait && cfd->csd) {
		for_each_cpu(cpu, &cfd->cpumask)
			csd_lock_wait(&cfd->csd[cpu]);
	}
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	smp_call_function_many_cond(mask, func, info, wait ? SCF_WAIT : 0, nullptr);
}

void smp_call_function(smp_call_func_t func, void *info, int wait)
{
	smp_call_function_many(cpu_online_mask, func, info, wait);
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask)
{
	unsigned int scf_flags = SCF_RUN_LOCAL;

	if (wait)
		scf_flags |= SCF_WAIT;
	smp_call_function_many_cond(mask, func, info, scf_flags, cond_func);
}

void kick_all_cpus_sync(void)
{
	smp_mb();
	smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus(void)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		if (cpu != smp_processor_id())
			wake_up_if_idle(cpu);
	}
}

namespace {
struct smp_call_on_cpu_struct {
	struct work_item work;
	struct completion done;
	int (*func)(void *);
	void *data;
	int ret;
	int cpu;
};

void smp_call_on_cpu_callback(struct work_item *work)
{
	auto *sscs = container_of(work, struct smp_call_on_cpu_struct, work);

	if (sscs->cpu >= 0)
		hypervisor_pin_vcpu(sscs->cpu);
	sscs->ret = sscs->func(sscs->data);
	if (sscs->cpu >= 0)
		hypervisor_pin_vcpu(-1);
	complete(&sscs->done);
}
} // namespace

int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys)
{
	struct smp_call_on_cpu_struct sscs;

	if (cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -ENXIO;
	INIT_WORK(&sscs.work, smp_call_on_cpu_callback);
	init_completion(&sscs.done);
	sscs.func = func;
	sscs.data = par;
	sscs.ret = 0;
	sscs.cpu = phys ? static_cast<int>(cpu) : -1;
	queue_work_on(cpu, system_percpu_wq, &sscs.work);
	// Flushing also runs it when the pool has no worker yet.
	flush_work(&sscs.work);
	wait_for_completion(&sscs.done);
	return sscs.ret;
}
