// The vector matrix: per-CPU bitmaps of interrupt vectors with counters, so
// that the vector domain can pick a CPU and a free vector, keep vectors for
// managed interrupts and tell whether the remaining CPUs have room.
// Callers serialise every call with their vector lock.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/irq_matrix.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>

namespace {
constexpr unsigned int NO_CPU = ~0u;

struct cpumap {
	unsigned int available; // free for ordinary allocation
	unsigned int allocated;
	unsigned int managed;
	unsigned int managed_allocated;
	bool initialized;
	bool online;
	unsigned long *managed_map;
	unsigned long *alloc_map;
};
} // namespace

struct irq_matrix {
	unsigned int matrix_bits;
	unsigned int alloc_start;
	unsigned int alloc_end;
	unsigned int alloc_size;
	unsigned int global_available;
	unsigned int global_reserved;
	unsigned int systembits_inalloc;
	unsigned int total_allocated;
	unsigned int online_maps;
	struct cpumap maps[NR_CPUS];
	unsigned long *system_map;
	unsigned long *scratch_map;
};

namespace {
unsigned long *alloc_bits(unsigned int bits)
{
	return static_cast<unsigned long *>(kzalloc(BITS_TO_LONGS(bits) * sizeof(unsigned long), GFP_KERNEL));
}

// The lowest vector free on cm: clear in its managed and allocated maps and
// in the system map.
unsigned int matrix_alloc_area(struct irq_matrix *m, struct cpumap *cm, bool managed)
{
	const unsigned int words = BITS_TO_LONGS(m->matrix_bits);

	for (unsigned int i = 0; i < words; i++)
		m->scratch_map[i] = cm->managed_map[i] | cm->alloc_map[i] | m->system_map[i];
	unsigned long area = find_next_zero_bit(m->scratch_map, m->alloc_end, m->alloc_start);
	if (area >= m->alloc_end)
		return m->alloc_end;
	set_bit(area, managed ? cm->managed_map : cm->alloc_map);
	return static_cast<unsigned int>(area);
}

// The online CPU of msk with the most free vectors (lowest number on ties).
unsigned int matrix_find_best_cpu(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, best_cpu = NO_CPU, maxavl = 0;

	for_each_cpu(cpu, msk) {
		struct cpumap *cm = &m->maps[cpu];
		if (!cm->online || cm->available <= maxavl)
			continue;
		best_cpu = cpu;
		maxavl = cm->available;
	}
	return best_cpu;
}

// The online CPU of msk with the fewest managed vectors in use (highest
// number on ties).
unsigned int matrix_find_best_cpu_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, best_cpu = NO_CPU, allocated = NO_CPU;

	for_each_cpu(cpu, msk) {
		struct cpumap *cm = &m->maps[cpu];
		if (!cm->online || cm->managed_allocated > allocated)
			continue;
		best_cpu = cpu;
		allocated = cm->managed_allocated;
	}
	return best_cpu;
}
} // namespace

struct irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start, unsigned int alloc_end)
{
	auto *m = static_cast<struct irq_matrix *>(kzalloc(sizeof(struct irq_matrix), GFP_KERNEL));
	if (!m)
		return nullptr;
	m->matrix_bits = matrix_bits;
	m->alloc_start = alloc_start;
	m->alloc_end = alloc_end;
	m->alloc_size = alloc_end - alloc_start;
	m->system_map = alloc_bits(matrix_bits);
	m->scratch_map = alloc_bits(matrix_bits);
	bool ok = m->system_map && m->scratch_map;
	for (auto &cm : m->maps) {
		cm.managed_map = alloc_bits(matrix_bits);
		cm.alloc_map = alloc_bits(matrix_bits);
		ok = ok && cm.managed_map && cm.alloc_map;
	}
	if (!ok) {
		for (auto &cm : m->maps) {
			kfree(cm.managed_map);
			kfree(cm.alloc_map);
		}
		kfree(m->system_map);
		kfree(m->scratch_map);
		kfree(m);
		return nullptr;
	}
	return m;
}

void irq_matrix_online(struct irq_matrix *m)
{
	struct cpumap *cm = &m->maps[smp_processor_id()];

	BUG_ON(cm->online);
	if (!cm->initialized) {
		cm->available = m->alloc_size;
		cm->available -= cm->managed + m->systembits_inalloc;
		cm->initialized = true;
	}
	m->global_available += cm->available;
	cm->online = true;
	m->online_maps++;
}

void irq_matrix_offline(struct irq_matrix *m)
{
	struct cpumap *cm = &m->maps[smp_processor_id()];

	m->global_available -= cm->available;
	cm->online = false;
	m->online_maps--;
}

void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool replace)
{
	struct cpumap *cm = &m->maps[smp_processor_id()];

	BUG_ON(bit > m->matrix_bits);
	BUG_ON(m->online_maps > 1 || (m->online_maps && !replace));
	set_bit(bit, m->system_map);
	if (replace) {
		BUG_ON(!test_and_clear_bit(bit, cm->alloc_map));
		cm->allocated--;
		m->total_allocated--;
	}
	if (bit >= m->alloc_start && bit < m->alloc_end)
		m->systembits_inalloc++;
}

int irq_matrix_reserve_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, failed_cpu;

	for_each_cpu(cpu, msk) {
		struct cpumap *cm = &m->maps[cpu];
		unsigned int bit = matrix_alloc_area(m, cm, true);
		if (bit >= m->alloc_end) {
			failed_cpu = cpu;
			goto cleanup;
		}
		cm->managed++;
		if (cm->online) {
			cm->available--;
			m->global_available--;
		}
	}
	return 0;
cleanup:
	for_each_cpu(cpu, msk) {
		if (cpu == failed_cpu)
			break;
		struct cpumask one;
		cpumask_clear(&one);
		cpumask_set_cpu(cpu, &one);
		irq_matrix_remove_managed(m, &one);
	}
	return -ENOSPC;
}

void irq_matrix_remove_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu;

	for_each_cpu(cpu, msk) {
		struct cpumap *cm = &m->maps[cpu];
		if (WARN_ON_ONCE(!cm->managed))
			continue;
		// A managed bit that is not allocated.
		const unsigned int words = BITS_TO_LONGS(m->matrix_bits);
		for (unsigned int i = 0; i < words; i++)
			m->scratch_map[i] = cm->managed_map[i] & ~cm->alloc_map[i];
		unsigned long bit = find_next_bit(m->scratch_map, m->alloc_end, m->alloc_start);
		if (WARN_ON_ONCE(bit >= m->alloc_end))
			continue;
		clear_bit(bit, cm->managed_map);
		cm->managed--;
		if (cm->online) {
			cm->available++;
			m->global_available++;
		}
	}
}

int irq_matrix_alloc_managed(struct irq_matrix *m, const struct cpumask *msk, unsigned int *mapped_cpu)
{
	if (cpumask_empty(msk))
		return -EINVAL;
	unsigned int cpu = matrix_find_best_cpu_managed(m, msk);
	if (cpu == NO_CPU)
		return -ENOSPC;
	struct cpumap *cm = &m->maps[cpu];
	const unsigned int words = BITS_TO_LONGS(m->matrix_bits);
	for (unsigned int i = 0; i < words; i++)
		m->scratch_map[i] = cm->managed_map[i] & ~cm->alloc_map[i];
	unsigned long bit = find_next_bit(m->scratch_map, m->alloc_end, m->alloc_start);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	set_bit(bit, cm->alloc_map);
	cm->allocated++;
	cm->managed_allocated++;
	m->total_allocated++;
	*mapped_cpu = cpu;
	return static_cast<int>(bit);
}

void irq_matrix_assign(struct irq_matrix *m, unsigned int bit)
{
	struct cpumap *cm = &m->maps[smp_processor_id()];

	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(test_and_set_bit(bit, cm->alloc_map)))
		return;
	cm->allocated++;
	m->total_allocated++;
	cm->available--;
	m->global_available--;
}

void irq_matrix_reserve(struct irq_matrix *m)
{
	if (m->global_reserved == m->global_available)
		pr_warn("Interrupt reservation exceeds available resources\n");
	m->global_reserved++;
}

void irq_matrix_remove_reserved(struct irq_matrix *m) { m->global_reserved--; }

int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved, unsigned int *mapped_cpu)
{
	if (cpumask_empty(msk))
		return -EINVAL;
	unsigned int cpu = matrix_find_best_cpu(m, msk);
	if (cpu == NO_CPU)
		return -ENOSPC;
	struct cpumap *cm = &m->maps[cpu];
	unsigned int bit = matrix_alloc_area(m, cm, false);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	cm->allocated++;
	cm->available--;
	m->total_allocated++;
	m->global_available--;
	if (reserved)
		m->global_reserved--;
	*mapped_cpu = cpu;
	return static_cast<int>(bit);
}

void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed)
{
	struct cpumap *cm = &m->maps[cpu];

	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(!test_and_clear_bit(bit, cm->alloc_map)))
		return;
	cm->allocated--;
	m->total_allocated--;
	if (managed) {
		cm->managed_allocated--;
	} else {
		cm->available++;
		if (cm->online)
			m->global_available++;
	}
}

unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown)
{
	struct cpumap *cm = &m->maps[smp_processor_id()];

	if (!cpudown)
		return m->global_available;
	return m->global_available - cm->available;
}

unsigned int irq_matrix_reserved(struct irq_matrix *m) { return m->global_reserved; }

unsigned int irq_matrix_allocated(struct irq_matrix *m)
{
	struct cpumap *cm = &m->maps[smp_processor_id()];

	return cm->allocated - cm->managed_allocated;
}
