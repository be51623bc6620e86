// The host layer: what the kernel library needs from the rest of the kernel,
// provided for host unit tests. Include after the standard headers.
#pragma once

#include <kavro/types.h>

struct kmem_cache;

namespace host {

// Everything the library logged through _printk since the last clear, with
// the level markers kept.
const char *printk_log();
void printk_clear();
// Number of warnings reported (WARN and friends) since the last clear.
int warn_count();
// Counts one warning report (called by the host's warning code).
void note_warning();

// Makes the n-th allocation from now on fail (1 = the next one); 0 turns
// failure injection off.
void fail_nth_alloc(int n);
// Allocations made through the kernel allocator and not yet freed.
long live_allocations();
// Consumes one allocation of the failure countdown: true when this one fails.
bool alloc_should_fail();

// Runs every RCU callback queued so far (and those they queue); returns
// how many ran. Until then retired objects stay allocated.
long rcu_grace_period();
long rcu_pending();

// Objects of a slab cache not yet freed.
long kmem_cache_live(struct kmem_cache *s);

} // namespace host
