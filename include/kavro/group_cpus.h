// Splitting the processors into balanced groups (queue and interrupt
// affinity spreading).
#pragma once

#include <kavro/cpumask.h>

// An array of numgrps processor masks, allocated with GFP_KERNEL and freed
// by the caller with kfree; null for 0 groups or when memory runs out.
struct cpumask *group_cpus_evenly(unsigned int numgrps);
