// Cross-processor calls before the interrupt code can send them.
// Stand-in until inter-processor interrupts exist: a call to the calling processor runs at once with interrupts disabled; any other processor cannot be reached and the call fails with -ENXIO.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/smp.h>

namespace {
void run_locally(smp_call_func_t func, void *info)
{
	unsigned long flags = arch_local_irq_save();

	func(info);
	arch_local_irq_restore(flags);
}
} // namespace

__weak int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	if (cpu < 0 || cpu >= NR_CPUS || !cpu_online(cpu))
		return -ENXIO;
	if (static_cast<unsigned int>(cpu) != smp_processor_id())
		return -ENXIO;
	run_locally(func, info);
	return 0;
}

__weak int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	if (cpu < 0 || cpu >= NR_CPUS || !cpu_online(cpu))
		return -ENXIO;
	if (static_cast<unsigned int>(cpu) != smp_processor_id())
		return -ENXIO;
	run_locally(csd->func, csd->info);
	return 0;
}

__weak void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	struct cpumask others;

	cpumask_and(&others, mask, cpu_online_mask);
	__cpumask_clear_cpu(smp_processor_id(), &others);
	// No other processor runs kernel code yet, so none can be in the mask.
	WARN_ON_ONCE(!cpumask_empty(&others));
}

__weak void on_each_cpu_cond_mask(smp_cond_func_t cond, smp_call_func_t func, void *info, bool wait,
				  const struct cpumask *mask)
{
	const unsigned int cpu = smp_processor_id();

	smp_call_function_many(mask, func, info, wait);
	if (cpumask_test_cpu(cpu, mask) && (!cond || cond(cpu, info)))
		run_locally(func, info);
}
