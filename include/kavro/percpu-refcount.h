// Per-CPU reference counts: while an object is live, gets and puts change
// only this processor's counter; killing the reference folds every counter
// into one shared atomic count (after an RCU grace period, when no processor
// can still be using its counter), so that the put that brings it to zero
// can call the release function.
//
// counter_word holds the address of the per-CPU counter with two flags in
// its low bits: __PERCPU_REF_ATOMIC (the shared count is in use) and
// __PERCPU_REF_DEAD (killed). In per-CPU mode the shared count carries a
// bias of PERCPU_COUNT_BIAS, so that it cannot reach zero before the fold.
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/gfp.h>
#include <kavro/percpu.h>
#include <kavro/rcupdate.h>

struct percpu_ref;
using percpu_ref_func_t = void(struct percpu_ref *);

enum : unsigned long {
	__PERCPU_REF_ATOMIC = 1UL << 0,
	__PERCPU_REF_DEAD = 1UL << 1,
	__PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD,
	__PERCPU_REF_FLAG_BITS = 2,
};

// Flags of percpu_ref_init.
enum : unsigned int {
	PERCPU_REF_INIT_ATOMIC = 1U << 0, // start in atomic mode
	PERCPU_REF_INIT_DEAD = 1U << 1,   // start killed, with count 0
	PERCPU_REF_ALLOW_REINIT = 1U << 2,
};

constexpr unsigned long PERCPU_COUNT_BIAS = 1UL << 31;

// The part of the reference that only slow paths touch.
struct percpu_ref_shared {
	atomic_long_t count;
	percpu_ref_func_t *release_fn;
	percpu_ref_func_t *confirm_fn; // set while a switch to atomic mode is in progress
	bool atomic_forced : 1;
	bool reinit_allowed : 1;
	struct rcu_callback rcu;
	struct percpu_ref *ref;
};

struct percpu_ref {
	unsigned long counter_word;
	struct percpu_ref_shared *data;
};

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_resurrect(struct percpu_ref *ref);
void percpu_ref_reinit(struct percpu_ref *ref);
bool percpu_ref_is_zero(struct percpu_ref *ref);
void percpu_ref_noop_confirm_switch(struct percpu_ref *ref);

// Marks the reference dead and drops the initial reference.
inline void percpu_ref_kill(struct percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// The per-CPU counter when the reference is in per-CPU mode.
inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned long **percpu_countp)
{
	// The flags are tested on the value loaded, so that a switch in
	// between cannot hand out a counter that was already folded.
	unsigned long word = READ_ONCE(ref->counter_word);

	if (unlikely(word & __PERCPU_REF_ATOMIC_DEAD))
		return false;
	*percpu_countp = reinterpret_cast<unsigned long *>(word);
	return true;
}

inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count;

	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count))
		this_cpu_add(*percpu_count, nr);
	else
		atomic_long_add(static_cast<long>(nr), &ref->data->count);
	rcu_read_unlock();
}
inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

// Takes a reference unless the count is 0.
inline bool percpu_ref_tryget_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count;
	bool ret;

	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count)) {
		this_cpu_add(*percpu_count, nr);
		ret = true;
	} else {
		ret = atomic_long_add_unless(&ref->data->count, static_cast<long>(nr), 0);
	}
	rcu_read_unlock();
	return ret;
}
inline bool percpu_ref_tryget(struct percpu_ref *ref) { return percpu_ref_tryget_many(ref, 1); }

// Takes a reference unless the reference is dead (or its count is 0).
inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	unsigned long *percpu_count;
	bool ret = false;

	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count)) {
		this_cpu_add(*percpu_count, 1UL);
		ret = true;
	} else if (!(READ_ONCE(ref->counter_word) & __PERCPU_REF_DEAD)) {
		ret = atomic_long_inc_not_zero(&ref->data->count);
	}
	rcu_read_unlock();
	return ret;
}

inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count;

	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count))
		this_cpu_sub(*percpu_count, nr);
	else if (unlikely(atomic_long_sub_and_test(static_cast<long>(nr), &ref->data->count)))
		ref->data->release_fn(ref);
	rcu_read_unlock();
}
inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

inline bool percpu_ref_is_dying(struct percpu_ref *ref) { return READ_ONCE(ref->counter_word) & __PERCPU_REF_DEAD; }
