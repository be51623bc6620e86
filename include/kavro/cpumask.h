// Processor masks. The kernel is built for at most NR_CPUS processors, so a
// mask is a single 32-bit word; searches stop at nr_cpu_ids, the CPU-id
// limit.
#pragma once

#include <kavro/atomic.h>
#include <kavro/bitmap.h>
#include <kavro/cpu.h>

struct cpumask {
	unsigned long bits[BITS_TO_LONGS(NR_CPUS)];
};
using cpumask_t = struct cpumask;

#define cpumask_bits(maskp) ((maskp)->bits)

// The processor sets and counts, kept by the processor control code.
extern unsigned int nr_cpu_ids;
extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_dying_mask;
extern atomic_t __num_online_cpus;

#define cpu_possible_mask (static_cast<const struct cpumask *>(&__cpu_possible_mask))
#define cpu_present_mask (static_cast<const struct cpumask *>(&__cpu_present_mask))
#define cpu_online_mask (static_cast<const struct cpumask *>(&__cpu_online_mask))
#define cpu_dying_mask (static_cast<const struct cpumask *>(&__cpu_dying_mask))

inline unsigned int num_online_cpus() { return atomic_read(&__num_online_cpus); }

inline bool cpumask_test_cpu(unsigned int cpu, const struct cpumask *mask)
{
	return cpu < NR_CPUS && test_bit(cpu, cpumask_bits(mask));
}
inline bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
inline bool cpu_present(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }

inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp) { set_bit(cpu, cpumask_bits(dstp)); }
inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp) { clear_bit(cpu, cpumask_bits(dstp)); }
inline void __cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp) { __set_bit(cpu, cpumask_bits(dstp)); }
inline void __cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp) { __clear_bit(cpu, cpumask_bits(dstp)); }
inline bool cpumask_test_and_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	return test_and_set_bit(cpu, cpumask_bits(dstp));
}
inline bool cpumask_test_and_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
	return test_and_clear_bit(cpu, cpumask_bits(dstp));
}

inline void cpumask_clear(struct cpumask *dstp) { bitmap_zero(cpumask_bits(dstp), NR_CPUS); }
inline void cpumask_setall(struct cpumask *dstp)
{
	bitmap_zero(cpumask_bits(dstp), NR_CPUS);
	bitmap_set(cpumask_bits(dstp), 0, nr_cpu_ids);
}
inline void cpumask_copy(struct cpumask *dstp, const struct cpumask *srcp)
{
	bitmap_copy(cpumask_bits(dstp), cpumask_bits(srcp), NR_CPUS);
}
inline bool cpumask_and(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_and(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
inline void cpumask_or(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
	bitmap_or(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
inline bool cpumask_andnot(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_andnot(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
inline bool cpumask_equal(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_equal(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
inline bool cpumask_intersects(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_intersects(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
inline bool cpumask_subset(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_subset(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
inline bool cpumask_empty(const struct cpumask *srcp) { return bitmap_empty(cpumask_bits(srcp), nr_cpu_ids); }
inline unsigned int cpumask_weight(const struct cpumask *srcp) { return bitmap_weight(cpumask_bits(srcp), nr_cpu_ids); }
inline unsigned int cpumask_weight_and(const struct cpumask *a, const struct cpumask *b)
{
	return __bitmap_weight_and(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}

// Searches: a CPU number, or nr_cpu_ids when none.
inline unsigned int cpumask_first(const struct cpumask *srcp) { return find_first_bit(cpumask_bits(srcp), nr_cpu_ids); }
inline unsigned int cpumask_first_and(const struct cpumask *a, const struct cpumask *b)
{
	return find_first_and_bit(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}
// The first CPU after n (n = -1 starts at 0).
inline unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
	return find_next_bit(cpumask_bits(srcp), nr_cpu_ids, static_cast<unsigned int>(n + 1));
}
inline unsigned int cpumask_next_and(int n, const struct cpumask *a, const struct cpumask *b)
{
	return find_next_and_bit(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids, static_cast<unsigned int>(n + 1));
}
inline unsigned int cpumask_nth(unsigned int cpu, const struct cpumask *srcp)
{
	return find_nth_bit(cpumask_bits(srcp), nr_cpu_ids, cpu);
}

#define for_each_cpu(cpu, mask) \
	for ((cpu) = -1; (cpu) = cpumask_next((cpu), (mask)), (cpu) < nr_cpu_ids;)
#define for_each_cpu_and(cpu, mask1, mask2) \
	for ((cpu) = -1; (cpu) = cpumask_next_and((cpu), (mask1), (mask2)), (cpu) < nr_cpu_ids;)
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)

// The (i mod online count)-th online CPU.
unsigned int cpumask_local_spread(unsigned int i, int node);
// The next CPU after n in the mask, wrapping once; nr_cpu_ids when the walk
// is back at start.
unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap);
// A CPU of the mask (of both masks), handed out round-robin per calling CPU.
unsigned int cpumask_any_distribute(const struct cpumask *srcp);
unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p);
