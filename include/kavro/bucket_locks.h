// Arrays of spinlocks for hash tables that lock per group of buckets: a
// bucket's lock is locks[hash & mask].
#pragma once

#include <kavro/gfp.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct lock_class_key;

// Allocates min(min(possible CPUs, 64) x cpu_mult, max_size) locks (max_size
// when cpu_mult is 0), at least one, all unlocked; mask is the count - 1.
// Returns 0 or -12.
int __alloc_bucket_spinlocks(spinlock_word **locks, unsigned int *lock_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *name, struct lock_class_key *key);
void free_bucket_spinlocks(spinlock_word *locks);

#define alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp) \
	__alloc_bucket_spinlocks((locks), (lock_mask), (max_size), (cpu_mult), (gfp), #locks, nullptr)
