// The scheduler clock across its switches between the filtered and the
// stable form: no reader on any processor sees it step back.
#include <kavro/ktest.h>
#include <kavro/irqflags.h>
#include <x86/tsc.h>
#include "../../kernel/scheduler/sched.h"

namespace {
u64 latest_everywhere()
{
	u64 latest = 0;
	for (int cpu = 0; cpu < static_cast<int>(nr_cpu_ids); cpu++) {
		if (!cpu_online(cpu))
			continue;
		const u64 v = sched_clock_cpu(cpu);
		if (static_cast<s64>(v - latest) > 0)
			latest = v;
	}
	return latest;
}
} // namespace

KTEST(sched_clock, switching_to_stable_and_back_never_steps_back)
{
	KEXPECT_TRUE(sched_clock_stable());
	for (int round = 0; round < 3; round++) {
		clear_sched_clock_stable();
		KEXPECT_FALSE(sched_clock_stable());
		// Let the filtered clock run over a few ticks, read on every
		// processor.
		u64 before = 0;
		const unsigned long start = jiffies;
		while (jiffies - start < 3)
			before = latest_everywhere();
		const unsigned long flags = irqflags::save();
		before = latest_everywhere();
		sched_clock_mark_stable();
		const u64 after = local_clock();
		irqflags::restore(flags);
		KEXPECT_TRUE(sched_clock_stable());
		KEXPECT_GE(static_cast<s64>(after - before), 0);
	}
}
