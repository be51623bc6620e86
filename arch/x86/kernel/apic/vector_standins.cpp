// The vector matrix and the services vector allocation calls, for as long as
// the interrupt core does not provide them: one bitmap of allocated vectors
// per processor over the allocatable range, with system vectors reserved on
// every processor.
#include <kavro/bitops.h>
#include <kavro/compiler.h>
#include <kavro/cpumask.h>
#include <x86/irq.h>
#include <x86/vector.h>

struct irq_matrix {
	unsigned int start, end;
	unsigned long system[256 / 32];
	unsigned long used[NR_CPUS][256 / 32];
	unsigned int reserved;
};

namespace {
struct irq_matrix standin_matrix;

unsigned int free_count(const struct irq_matrix *m, unsigned int cpu)
{
	unsigned int n = 0;
	for (unsigned int v = m->start; v < m->end; v++)
		n += !test_bit(v, m->system) && !test_bit(v, m->used[cpu]);
	return n;
}
} // namespace

// Stand-in until the interrupt core's matrix exists: a plain allocator.
__weak struct irq_matrix *irq_alloc_matrix(unsigned int, unsigned int alloc_start, unsigned int alloc_end)
{
	standin_matrix.start = alloc_start;
	standin_matrix.end = alloc_end;
	return &standin_matrix;
}
__weak int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved, unsigned int *mapped_cpu)
{
	if (!(cpumask_bits(msk)[0] & 0xf))
		return -22;
	int best = -1;
	unsigned int best_free = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpumask_test_cpu(cpu, msk) || !cpu_online(cpu))
			continue;
		const unsigned int f = free_count(m, cpu);
		if (f > best_free) {
			best_free = f;
			best = static_cast<int>(cpu);
		}
	}
	if (best < 0)
		return -28;
	for (unsigned int v = m->start; v < m->end; v++) {
		if (test_bit(v, m->system) || test_bit(v, m->used[best]))
			continue;
		set_bit(v, m->used[best]);
		if (reserved && m->reserved)
			m->reserved--;
		*mapped_cpu = static_cast<unsigned>(best);
		return static_cast<int>(v);
	}
	return -28;
}
__weak void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool)
{
	clear_bit(bit, m->used[cpu]);
}
__weak void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool)
{
	if (m)
		set_bit(bit, m->system);
}
__weak void irq_matrix_online(struct irq_matrix *) {}
__weak void irq_matrix_offline(struct irq_matrix *) {}
__weak unsigned int irq_matrix_allocated(struct irq_matrix *m)
{
	unsigned int n = 0;
	for (unsigned int v = m->start; v < m->end; v++)
		n += test_bit(v, m->used[smp_processor_id()]);
	return n;
}
__weak unsigned int irq_matrix_managed_allocated(struct irq_matrix *) { return 0; }
__weak unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown)
{
	unsigned int n = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu) && !(cpudown && cpu == smp_processor_id()))
			n += free_count(m, cpu);
	return n;
}
__weak unsigned int irq_matrix_reserved(struct irq_matrix *m) { return m->reserved; }
// Stand-in until the interrupt core exists: no legacy line has a descriptor.
__weak struct irq_desc *irq_to_desc(unsigned int) { return nullptr; }
// Stand-in until the I/O-APIC code exists: no line is routed through one.
__weak bool irq_is_ioapic_routed(unsigned int) { return false; }
// Stand-in until timers exist: the cleanup runs at once on this processor;
// an old vector still pending stays queued for the next cleanup.
__weak void vector_cleanup_arm(unsigned int cpu)
{
	static bool running;
	if (cpu != smp_processor_id() || running)
		return;
	running = true;
	vector_cleanup_callback(cpu);
	running = false;
}
