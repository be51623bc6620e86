// Memory shrinkers: caches outside the page lists that give memory back
// when reclaim asks. A shrinker counts what it could free and frees up to
// a given number of objects.
#pragma once

#include <kavro/completion.h>
#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/rcupdate.h>
#include <kavro/refcount.h>
#include <kavro/types.h>

// What reclaim asks of one shrinker call.
struct shrink_request {
	gfp_t gfp;
	int node;
	unsigned long scan_target; // objects to scan in this call
	unsigned long scanned;     // set by the callee when it scanned another number
	void *group;               // always none
};

// The scan could make no progress now.
constexpr unsigned long SHRINK_STOP = ~0UL;
// The cache is empty.
constexpr unsigned long SHRINK_EMPTY = ~0UL - 1;

enum : unsigned int {
	SHRINKER_REGISTERED = 0x1,
	SHRINKER_ALLOCATED = 0x2,
	SHRINKER_NUMA_AWARE = 0x4,
	SHRINKER_MEMCG_AWARE = 0x8,
};

struct shrinker {
	unsigned long (*count_fn)(struct shrinker *, struct shrink_request *);
	unsigned long (*scan_fn)(struct shrinker *, struct shrink_request *);
	long batch_size;   // objects per scan call; 0: 128
	int recreate_cost; // 2 by default; 0: cheap to recreate
	unsigned int flags;
	refcount_t ref_count;
	struct completion done;
	struct rcu_callback rcu;
	void *owner_data;
	struct list_head list_link;
	atomic_long_t *deferred;
};

__printf(2, 3) struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...);
void shrinker_register(struct shrinker *shrinker);
void shrinker_free(struct shrinker *shrinker);
