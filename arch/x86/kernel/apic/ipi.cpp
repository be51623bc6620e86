// Inter-processor interrupts through the local APIC's command register.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <x86/apic.h>
#include <x86/cpuinfo.h>
#include <x86/irq.h>
#include <x86/processor.h>

namespace {
bool ipi_broadcast_forbidden;

int parse_no_ipi_broadcast(char *arg)
{
	unsigned int v;
	if (!arg || kstrtouint(arg, 10, &v))
		return -22;
	ipi_broadcast_forbidden = v != 0;
	return 0;
}

inline u32 prepare_icr(unsigned int shortcut, int vector, unsigned int dest)
{
	return shortcut | dest | (vector == 2 ? APIC_DM_NMI : static_cast<u32>(vector));
}

void wait_for_icr(int vector)
{
	if (vector == 2)
		apic_mem_wait_icr_idle_timeout();
	else
		apic_mem_wait_icr_idle();
}

// Booted at least once: their APICs ran the kernel's set-up.
struct cpumask cpus_booted_once_mask;
} // namespace

__setup("no_ipi_broadcast=", parse_no_ipi_broadcast);

bool apic_use_ipi_shorthand;

void apic_mem_wait_icr_idle()
{
	while (native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY)
		asm volatile("pause" ::: "memory");
}

u32 apic_mem_wait_icr_idle_timeout()
{
	for (int cnt = 0; cnt < 1000; cnt++) {
		if (!(native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY))
			return 0;
		inc_irq_stat(icr_retry_count);
		udelay(100);
	}
	return APIC_ICR_BUSY;
}

void __default_send_IPI_shortcut(unsigned int shortcut, int vector)
{
	wait_for_icr(vector);
	native_apic_mem_write(APIC_ICR, prepare_icr(shortcut, vector, 0));
}

void __default_send_IPI_dest_field(unsigned int dest, int vector, unsigned int dest_mode)
{
	wait_for_icr(vector);
	native_apic_mem_write(APIC_ICR2, dest << 24);
	native_apic_mem_write(APIC_ICR, prepare_icr(0, vector, dest_mode));
}

void default_send_IPI_single(int cpu, int vector)
{
	struct cpumask mask = {};
	cpumask_set_cpu(static_cast<unsigned>(cpu), &mask);
	apic->send_IPI_mask(&mask, vector);
}

void default_send_IPI_mask_logical(const struct cpumask *cpumask, int vector)
{
	const unsigned long mask = cpumask_bits(cpumask)[0] & 0xf;
	if (!mask)
		return;
	const unsigned long flags = arch_local_irq_save();
	WARN_ON(mask & ~cpumask_bits(cpu_online_mask)[0]);
	__default_send_IPI_dest_field(static_cast<unsigned>(mask), vector, APIC_DEST_LOGICAL);
	arch_local_irq_restore(flags);
}

void default_send_IPI_mask_sequence_logical(const struct cpumask *mask, int vector)
{
	const unsigned long flags = arch_local_irq_save();
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, mask))
			__default_send_IPI_dest_field(1u << cpu, vector, APIC_DEST_LOGICAL);
	arch_local_irq_restore(flags);
}

void default_send_IPI_mask_allbutself_logical(const struct cpumask *mask, int vector)
{
	const unsigned self = smp_processor_id();
	const unsigned long flags = arch_local_irq_save();
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu != self && cpumask_test_cpu(cpu, mask))
			__default_send_IPI_dest_field(1u << cpu, vector, APIC_DEST_LOGICAL);
	arch_local_irq_restore(flags);
}

void default_send_IPI_single_phys(int cpu, int vector)
{
	const unsigned long flags = arch_local_irq_save();
	__default_send_IPI_dest_field(x86_cpu_to_apicid[cpu], vector, 0);
	arch_local_irq_restore(flags);
}

void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector)
{
	const unsigned long flags = arch_local_irq_save();
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, mask))
			__default_send_IPI_dest_field(x86_cpu_to_apicid[cpu], vector, 0);
	arch_local_irq_restore(flags);
}

void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector)
{
	const unsigned self = smp_processor_id();
	const unsigned long flags = arch_local_irq_save();
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu != self && cpumask_test_cpu(cpu, mask))
			__default_send_IPI_dest_field(x86_cpu_to_apicid[cpu], vector, 0);
	arch_local_irq_restore(flags);
}

void default_send_IPI_allbutself(int vector) { __default_send_IPI_shortcut(APIC_DEST_ALLBUT, vector); }
void default_send_IPI_all(int vector) { __default_send_IPI_shortcut(APIC_DEST_ALLINC, vector); }
void default_send_IPI_self(int vector) { __default_send_IPI_shortcut(APIC_DEST_SELF, vector); }

void apic_send_IPI_allbutself(unsigned int vector)
{
	if (num_online_cpus() < 2)
		return;
	if (apic_use_ipi_shorthand)
		apic->send_IPI_allbutself(static_cast<int>(vector));
	else
		apic->send_IPI_mask_allbutself(cpu_online_mask, static_cast<int>(vector));
}

void native_smp_send_reschedule(int cpu)
{
	if (!cpu_online(static_cast<unsigned>(cpu))) {
		WARN(1, "sched: Unexpected reschedule of offline CPU#%d!\n", cpu);
		return;
	}
	apic->send_IPI(cpu, RESCHEDULE_VECTOR);
}

void native_send_call_func_single_ipi(int cpu) { apic->send_IPI(cpu, CALL_FUNCTION_SINGLE_VECTOR); }

void native_send_call_func_ipi(const struct cpumask *mask)
{
	if (apic_use_ipi_shorthand) {
		const unsigned self = smp_processor_id();
		const unsigned long with_self = cpumask_bits(mask)[0] | (1UL << self);
		if (with_self == (cpumask_bits(cpu_online_mask)[0] & 0xf)) {
			if (cpumask_test_cpu(self, mask))
				apic->send_IPI_all(CALL_FUNCTION_VECTOR);
			else if (num_online_cpus() > 1)
				apic->send_IPI_allbutself(CALL_FUNCTION_VECTOR);
			return;
		}
	}
	apic->send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

void apic_send_nmi_to_offline_cpu(unsigned int cpu)
{
	// Neither driver allows NMIs to offline processors.
	constexpr u32 APIC_FLAG_NMI_TO_OFFLINE_CPU = 1u << 3;
	if (WARN_ON_ONCE(!(apic->flags & APIC_FLAG_NMI_TO_OFFLINE_CPU)))
		return;
	if (WARN_ON_ONCE(!cpumask_test_cpu(cpu, &cpus_booted_once_mask)))
		return;
	apic->send_IPI(static_cast<int>(cpu), 2);
}

void apic_smt_update()
{
	if (ipi_broadcast_forbidden || num_online_cpus() == 1 ||
	    (cpumask_bits(cpu_present_mask)[0] & 0xf) != (cpumask_bits(&cpus_booted_once_mask)[0] & 0xf))
		apic_use_ipi_shorthand = false;
	else
		apic_use_ipi_shorthand = true;
}

// Marks a processor whose APIC ran the kernel's set-up.
void apic_mark_booted_once(unsigned int cpu) { cpumask_set_cpu(cpu, &cpus_booted_once_mask); }

int safe_smp_processor_id()
{
	if (!boot_cpu_has_apic() || !apic_mmio_base)
		return 0;
	const u32 apicid = read_apic_id();
	if (apicid == 0xff)
		return 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu) && x86_cpu_to_apicid[cpu] == apicid)
			return static_cast<int>(cpu);
	return 0;
}
