// Approximate 64-bit counters that many processors update and few read.
//
// Each processor accumulates a small signed delta in its own slot and folds
// it into the shared count only when the delta reaches the batch size. A
// cheap read takes the shared count alone and may be off by up to the batch
// times the number of online processors; an exact read sums every slot under
// the counter's lock.
#pragma once

#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/percpu.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <limits.h>

struct lock_class_key;

struct percpu_counter {
	spinlock_word lock;
	// 8-byte aligned, so that the whole value can be read and written
	// atomically by a 32-bit processor.
	alignas(8) s64 count;
	struct list_head list; // on the list of all counters, for hot-unplug folding
	s32 *counters;         // this counter's per-processor slot
};

// The default batch: max(2 x online processors, 32).
extern int percpu_counter_batch;

// The shared count, read whole (a plain 64-bit load could see the
// halves of two different values).
inline s64 __percpu_counter_load(const struct percpu_counter *fbc)
{
	return __sync_val_compare_and_swap(const_cast<s64 *>(&fbc->count), 0, 0);
}

// Stores the shared count whole; the caller holds the counter's lock.
inline void __percpu_counter_store(struct percpu_counter *fbc, s64 v)
{
	s64 old = fbc->count;
	s64 cur;

	while ((cur = __sync_val_compare_and_swap(&fbc->count, old, v)) != old)
		old = cur;
}

// Initialises nr_counters counters to amount with one per-processor
// allocation: 0, or -12 with the first counter's slot pointer left null.
int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
			       struct lock_class_key *key);
inline int percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters)
{
	return __percpu_counter_init_many(fbc, amount, gfp, nr_counters, nullptr);
}
inline int percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp)
{
	return __percpu_counter_init_many(fbc, amount, gfp, 1, nullptr);
}
// Unlinks and frees counters initialised together; counters that were never
// initialised (or already destroyed) are ignored.
void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters);
inline void percpu_counter_destroy(struct percpu_counter *fbc) { percpu_counter_destroy_many(fbc, 1); }

void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch);
// Adds amount only if the result stays within limit (not above it for a
// positive amount, not below it for a negative one).
bool __percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount, s32 batch);
// Folds this processor's delta into the shared count.
void percpu_counter_sync(struct percpu_counter *fbc);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
// 1, 0 or -1 as the counter is above, equal to or below rhs.
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);

// Hot-plug: recomputes the default batch; folds a departed processor's slots.
int compute_batch_value(unsigned int cpu);
int percpu_counter_cpu_dead(unsigned int cpu);
// Computes the batch and registers the hot-plug callbacks; run once at start-up.
int percpu_counter_startup(void);

inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}
inline bool percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount)
{
	return __percpu_counter_limited_add(fbc, limit, amount, percpu_counter_batch);
}
// Adds to this processor's slot only, for counters read exactly anyway.
inline void percpu_counter_add_local(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, INT_MAX);
}
inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }

inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}
inline s64 percpu_counter_read(struct percpu_counter *fbc) { return __percpu_counter_load(fbc); }
// The cheap read, with negative values (possible while deltas are
// outstanding) read as 0.
inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_load(fbc);
	return ret < 0 ? 0 : ret;
}
inline bool percpu_counter_initialized(struct percpu_counter *fbc) { return fbc->counters != nullptr; }
