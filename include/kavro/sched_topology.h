// The processor topology the scheduler builds its domains from: a table of
// levels, from the smallest span upwards, set by the processor layer at
// start-up.
#pragma once

#include <kavro/cpumask.h>

struct sched_domain_topology_level {
	// The processors that share this level with cpu.
	const struct cpumask *(*mask)(int cpu);
	// The domain flags this level supplies (none when null).
	int (*sd_flags)(void);
	// SDTL_OVERLAP: spans of different processors may overlap (distance
	// levels); their groups are built per processor.
	int flags;
	const char *name;
};
constexpr int SDTL_OVERLAP = 0x01;
// Levels a table may have, not counting its closing entry (mask null).
constexpr int SCHED_MAX_TOPOLOGY_LEVELS = 4;

// Installs a table ending in an entry whose mask is null; takes effect at
// the next build of the scheduling domains. A table with no level or more
// than SCHED_MAX_TOPOLOGY_LEVELS is refused with a warning.
void set_sched_topology(struct sched_domain_topology_level *tl);
// The flag words of the SMT level: shares CPU capacity and the last-level cache.
int cpu_smt_flags(void);
// The capacity of a processor, 1024 for a full one.
unsigned long arch_scale_cpu_capacity(int cpu);
// Records a processor's capacity (the processor layer, for processors of
// unequal size); the next domain build classifies the domains by it.
void topology_set_cpu_scale(int cpu, unsigned long capacity);
