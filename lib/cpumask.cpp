// Processor-mask walks: spreading by rank, wrapping walks and round-robin
// choice.
#include <kavro/bug.h>
#include <kavro/cpumask.h>

unsigned int cpumask_local_spread(unsigned int i, int node)
{
	// One memory node: every online processor is local.
	unsigned int online = num_online_cpus();
	unsigned int cpu;

	if (WARN_ON(online == 0))
		return 0;
	cpu = cpumask_nth(i % online, cpu_online_mask);
	WARN_ON(cpu >= nr_cpu_ids);
	return cpu;
}

unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap)
{
	bool restarted = false;

	// A start past the last processor is where the walk ends, so that a
	// caller's loop cannot go round forever.
	if (start > static_cast<int>(nr_cpu_ids))
		start = nr_cpu_ids;
	for (;;) {
		unsigned int next = cpumask_next(n, mask);

		// Back at the start: the walk is complete.
		if (wrap && n < start && next >= static_cast<unsigned int>(start))
			return nr_cpu_ids;
		if (next < nr_cpu_ids)
			return next;
		// Past the end: go round once from the beginning.
		if (restarted)
			return nr_cpu_ids;
		restarted = true;
		wrap = true;
		n = -1;
	}
}

namespace {
// Per processor, the processor it handed out last.
unsigned int distribute_cpu_mask_prev[NR_CPUS];

template <typename Fetch>
unsigned int distribute(Fetch next_after, Fetch first)
{
	unsigned int self = smp_processor_id();
	unsigned int *prevp = &distribute_cpu_mask_prev[self < NR_CPUS ? self : 0];
	unsigned int prev = READ_ONCE(*prevp);
	unsigned int next = next_after(prev + 1);

	// Wrap to the start when nothing follows the last choice.
	if (next >= nr_cpu_ids) {
		next = first(0);
		if (next > prev)
			next = nr_cpu_ids;
	}
	if (next < nr_cpu_ids)
		WRITE_ONCE(*prevp, next);
	return next;
}
} // namespace

unsigned int cpumask_any_distribute(const struct cpumask *srcp)
{
	auto next = [=](unsigned int from) { return find_next_bit(cpumask_bits(srcp), nr_cpu_ids, from); };
	return distribute(next, next);
}

unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p)
{
	auto next = [=](unsigned int from) {
		return find_next_and_bit(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpu_ids, from);
	};
	return distribute(next, next);
}
