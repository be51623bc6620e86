// What the page allocator hands the out-of-memory killer.
#pragma once

#include <kavro/gfp.h>
#include <kavro/nodemask.h>

struct zonelist;
struct task_struct;

// One out-of-memory decision: the request that could not be met.
struct oom_control {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	gfp_t gfp_mask;
	int order;
};

// Chooses and kills a task, or frees memory otherwise; false when it
// declined. The caller holds the out-of-memory mutex.
bool out_of_memory(struct oom_control *oc);
// Whether the task's process was chosen by the out-of-memory killer.
bool tsk_is_oom_victim(struct task_struct *tsk);
