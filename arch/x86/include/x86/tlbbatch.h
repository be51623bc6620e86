// The processors whose translations a batch of deferred unmaps must flush.
#pragma once

#include <kavro/cpumask.h>

// The processors a reclaim batch unmapped pages on.
struct arch_tlbflush_unmap_batch {
	struct cpumask cpumask;
};
