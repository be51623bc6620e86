// NMI backtraces: one processor asks others to print their stacks from
// their NMI handlers and waits up to ten seconds for them.
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/printk.h>
#include <x86/ptrace.h>

namespace {
// Processors still to report.
struct cpumask backtrace_mask;
// Bit 0: a backtrace request is running.
unsigned long backtrace_flag;
} // namespace

// Module parameter nmi_backtrace.backtrace_idle: also dump idling processors.
bool backtrace_idle;

void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(struct cpumask *mask))
{
	const int this_cpu = raw_smp_processor_id();

	// No second request while one runs.
	if (__atomic_fetch_or(&backtrace_flag, 1UL, __ATOMIC_ACQUIRE) & 1)
		return;

	unsigned long pending = mask->bits[0] & ((1UL << NR_CPUS) - 1);
	if (exclude_cpu >= 0 && exclude_cpu < NR_CPUS)
		pending &= ~(1UL << exclude_cpu);
	__atomic_store_n(&cpumask_bits(&backtrace_mask)[0], pending, __ATOMIC_SEQ_CST);

	// This processor reports at once, without an NMI.
	if (cpumask_test_cpu(this_cpu, &backtrace_mask))
		nmi_cpu_backtrace(nullptr);

	if (!cpumask_empty(&backtrace_mask)) {
		pr_info("Sending NMI from CPU %d to CPUs %*pbl:\n", this_cpu, nr_cpu_ids,
			cpumask_bits(&backtrace_mask));
		raise(&backtrace_mask);
	}

	// Processors that do not answer within ten seconds are left out.
	for (int i = 0; i < 10 * 1000; i++) {
		if (cpumask_empty(&backtrace_mask))
			break;
		__udelay(1000);
	}

	printk_trigger_flush();
	__atomic_and_fetch(&backtrace_flag, ~1UL, __ATOMIC_RELEASE);
}

bool nmi_cpu_backtrace(struct pt_regs *regs)
{
	const int cpu = raw_smp_processor_id();

	if (!cpumask_test_cpu(cpu, &backtrace_mask))
		return false;

	// Always taken, also while this processor handles a panic.
	unsigned long flags;
	for (;;) {
		flags = arch_local_irq_save();
		if (__printk_cpu_sync_try_get())
			break;
		arch_local_irq_restore(flags);
		__printk_cpu_sync_wait();
	}

	if (!backtrace_idle && regs && cpu_in_idle(instruction_pointer(regs))) {
		pr_warn("NMI backtrace for cpu %d skipped: idling at %pS\n", cpu,
			reinterpret_cast<void *>(instruction_pointer(regs)));
	} else {
		pr_warn("NMI backtrace for cpu %d\n", cpu);
		if (regs)
			show_regs(regs);
		else
			dump_stack();
	}

	__printk_cpu_sync_put();
	arch_local_irq_restore(flags);
	__atomic_and_fetch(&cpumask_bits(&backtrace_mask)[0], ~(1UL << cpu), __ATOMIC_SEQ_CST);
	return true;
}
