// The topology sets kept by SMP bring-up.
#pragma once

#include <kavro/cpumask.h>

// Per processor, the SMT siblings sharing its core (the processor itself included).
extern struct cpumask cpu_sibling_map[NR_CPUS];

inline const struct cpumask *topology_sibling_cpumask(unsigned int cpu) { return &cpu_sibling_map[cpu]; }

// Per processor, the processors of its package (the processor itself included).
extern struct cpumask cpu_core_map[NR_CPUS];

inline const struct cpumask *topology_core_cpumask(unsigned int cpu) { return &cpu_core_map[cpu]; }
