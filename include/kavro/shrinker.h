// Shrinkers: caches outside the page lists give memory back when reclaim
// asks. A shrinker's count callback says how many objects could be freed,
// its scan callback frees up to the number it is asked for.
#pragma once

#include <kavro/compiler.h>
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
};

// A zeroed shrinker made ready for registration, or null.
struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...) __printf(2, 3);
// Makes the count and scan callbacks callable by reclaim.
void shrinker_register(struct shrinker *s);
// Unregisters (if registered) and frees it; null is allowed.
void shrinker_free(struct shrinker *s);
// Shrinks every registered cache as far as it goes (vm.drop_caches).
void drop_slab(void);
