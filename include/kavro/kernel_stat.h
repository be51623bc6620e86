// Processor time accounted per processor, by kind of work, in nanoseconds.
#pragma once

#include <kavro/types.h>

enum cpu_usage_stat {
	CPUTIME_USER,
	CPUTIME_NICE,
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_STATS,
};

struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};

// A consistent copy of one processor's times.
void kcpustat_cpu_fetch(struct kernel_cpustat *dst, int cpu);
