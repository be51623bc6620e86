// A reference count paired with a spinlock in one 64-bit unit. While the
// lock is free the count is changed lock-free by a 64-bit compare-exchange of
// the pair; holders of the lock see a count that nobody else changes.
#pragma once

#include <kavro/spinlock.h>
#include <kavro/types.h>

struct lockref {
	union {
		u64 lock_count;
		struct {
			spinlock_word lock;
			int count;
		};
	};
};
static_assert(sizeof(struct lockref) == 8, "the lock and the count form one 64-bit unit");

// The count of an object that is going away.
constexpr int LOCKREF_DEAD = -128;

void lockref_get(struct lockref *lockref);
// Increment only when the count is above 0 / not negative; 1 or 0.
int lockref_get_not_zero(struct lockref *lockref);
int lockref_get_not_dead(struct lockref *lockref);
// Decrement only when the count is above 1; 1 or 0.
int lockref_put_not_zero(struct lockref *lockref);
// Lock-free only: the decremented count, or -1 when the count was not
// above 0, the lock was held or the exchange kept failing.
int lockref_put_return(struct lockref *lockref);
// Decrement when the count is above 1 (1); otherwise 0 with the lock held.
int lockref_put_or_lock(struct lockref *lockref);
// The caller holds the lock.
void lockref_mark_dead(struct lockref *lockref);

inline bool __lockref_is_dead(const struct lockref *l) { return l->count < 0; }
