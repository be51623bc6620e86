// Shrinkers: caches outside the page lists give memory back when reclaim
// asks. A shrinker's count callback says how many objects could be freed,
// its scan callback frees up to the number it is asked for.
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/completion.h>
#include <kavro/list.h>
#include <kavro/rcupdate.h>
#include <kavro/refcount.h>
#include <kavro/types.h>

struct shrinker;

// One call of a shrinker, built by reclaim.
struct shrink_request {
	gfp_t gfp;
	int node;
	unsigned long scan_target; // objects to scan in this call
	unsigned long scanned;     // set by the callee when it scanned a different number
	void *group;               // memory groups are not supported: always none
};

// Results: the cache is empty (count), no progress can be made now (scan).
constexpr unsigned long count_empty = ~0UL - 1;
constexpr unsigned long scan_stop = ~0UL;

// Bits of shrinker::flags.
constexpr unsigned int SHRINKER_REGISTERED = 1U << 0;
constexpr unsigned int SHRINKER_ALLOCATED = 1U << 1;
constexpr unsigned int SHRINKER_PER_NODE = 1U << 2;
constexpr unsigned int SHRINKER_PER_GROUP = 1U << 3;

struct shrinker {
	unsigned long (*count_fn)(struct shrinker *s, struct shrink_request *req);
	unsigned long (*scan_fn)(struct shrinker *s, struct shrink_request *req);
	long batch_size;   // objects per scan call; 0 means 128
	int recreate_cost; // 0: cheap to recreate
	unsigned int flags;
	void *owner_data;
	// Registry state: one reference while registered plus one per running
	// scan; done completes when the last goes.
	refcount_t ref_count;
	struct completion done;
	struct rcu_callback rcu;
	struct list_head list_link;
	atomic_long_t *deferred; // scan work carried over (one node)
};

// A zeroed shrinker made ready for registration, or null.
struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...) __printf(2, 3);
// Makes the count and scan callbacks callable by reclaim.
void shrinker_register(struct shrinker *s);
// Unregisters (if registered) and frees it; null is allowed.
void shrinker_free(struct shrinker *s);
// Runs every registered shrinker once at priority (12 down to 0): the
// objects freed.
unsigned long shrink_slab(gfp_t gfp_mask, int nid, void *group, int priority);
// Shrinks every registered cache until it stops yielding (vm.drop_caches).
void drop_slab(void);
