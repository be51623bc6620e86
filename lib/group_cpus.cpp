// Splitting the processors into balanced groups. Present processors are
// grouped first, from group 0; processors that are possible but not present
// fill the groups after them, so that each group gets some processor that
// is there now whenever there are enough. SMT siblings go into the same
// group where the group has room.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/group_cpus.h>
#include <kavro/math.h>
#include <kavro/slab.h>
#include <x86/smp.h>

namespace {
// Moves up to cpus_per_grp processors from nmsk into grp: the lowest one
// left, then its siblings still in nmsk, then the next lowest, and so on.
void grp_spread_init_one(struct cpumask *grp, struct cpumask *nmsk, unsigned int cpus_per_grp)
{
	while (cpus_per_grp > 0) {
		unsigned int cpu = cpumask_first(nmsk);

		if (cpu >= nr_cpu_ids)
			return;
		cpumask_clear_cpu(cpu, nmsk);
		cpumask_set_cpu(cpu, grp);
		cpus_per_grp--;

		const struct cpumask *siblings = topology_sibling_cpumask(cpu);
		unsigned int sibl;
		for_each_cpu(sibl, siblings) {
			if (!cpus_per_grp)
				break;
			if (!cpumask_test_and_clear_cpu(sibl, nmsk))
				continue;
			cpumask_set_cpu(sibl, grp);
			cpus_per_grp--;
		}
	}
}

// Spreads the processors of cpu_mask over the groups from startgrp on,
// wrapping at numgrps; returns the number of groups used.
unsigned int group_cpus_of(unsigned int startgrp, unsigned int numgrps, const struct cpumask *node_mask,
			   const struct cpumask *cpu_mask, struct cpumask *masks)
{
	struct cpumask nmsk;
	unsigned int curgrp = startgrp;

	// The node's processors in this set (there is one memory node).
	cpumask_and(&nmsk, cpu_mask, node_mask);
	unsigned int ncpus = cpumask_weight(&nmsk);
	if (!ncpus)
		return 0;

	if (numgrps == 1) {
		cpumask_or(&masks[curgrp], &masks[curgrp], &nmsk);
		return 1;
	}

	unsigned int m = min(numgrps, ncpus);
	unsigned int per_grp = ncpus / m, extra = ncpus % m;
	for (unsigned int g = 0; g < m; g++) {
		grp_spread_init_one(&masks[curgrp], &nmsk, per_grp + (g < extra));
		if (++curgrp == numgrps)
			curgrp = 0;
	}
	// Every processor of the set has found a group.
	WARN_ON_ONCE(!cpumask_empty(&nmsk));
	return m;
}
} // namespace

struct cpumask *group_cpus_evenly(unsigned int numgrps)
{
	struct cpumask present, others;

	if (!numgrps || numgrps >= 1U << 30)
		return nullptr;

	auto *node_to_cpumask = static_cast<struct cpumask *>(kmalloc(sizeof(struct cpumask), GFP_KERNEL));
	if (!node_to_cpumask)
		return nullptr;
	auto *masks = static_cast<struct cpumask *>(kzalloc(numgrps * sizeof(struct cpumask), GFP_KERNEL));
	if (!masks) {
		kfree(node_to_cpumask);
		return nullptr;
	}
	cpumask_copy(node_to_cpumask, cpu_possible_mask);

	// The present set is read once: a processor that is hot-plugged during
	// the call lands in one of the two passes.
	cpumask_copy(&present, cpu_present_mask);
	unsigned int nr_present = group_cpus_of(0, numgrps, node_to_cpumask, &present, masks);

	// The others continue after the present ones, or start over at group 0
	// when those used every group.
	cpumask_andnot(&others, cpu_possible_mask, &present);
	unsigned int curgrp = nr_present >= numgrps ? 0 : nr_present;
	unsigned int nr_others = group_cpus_of(curgrp, numgrps, node_to_cpumask, &others, masks);

	WARN_ON_ONCE(nr_present + nr_others < numgrps);
	kfree(node_to_cpumask);
	return masks;
}
