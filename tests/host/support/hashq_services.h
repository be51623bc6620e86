// Controllable host versions of the services that the hash table, the
// scalable bitmap and the FIFOs call: the system work queue, per-processor
// areas and the wait-queue wake-ups.
#pragma once

#include <stddef.h>

struct work_item;

namespace host {

// Queued work runs only when a test asks for it: run_pending_work runs every
// item queued so far, in order (and those queued meanwhile, up to limit
// items; 0 = no limit) and returns how many ran.
long run_pending_work(long limit = 0);
long pending_work();
// The processor the last queue_work_on call asked for.
int last_work_cpu();

// Per-processor areas allocated and not yet freed.
long percpu_live();

// Voluntary rescheduling points passed so far, and a hook that runs at
// each one (as another task would while the caller yields); null removes it.
long cond_resched_count();
void set_cond_resched_hook(void (*hook)(void *arg), void *arg);

} // namespace host
