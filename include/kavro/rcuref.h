// Reference counts for objects looked up under RCU. The counter is biased by
// one (0 means one reference), so that the last put takes it to -1
// (RCUREF_NOREF) and a compare-exchange to RCUREF_DEAD decides, even against
// racing gets, whether the object may be destroyed.
//
// Zones of the unsigned counter: 0 to RCUREF_MAXREF live; the saturation
// zone above it up to 0x9fffffff (parked at RCUREF_SATURATED); from
// RCUREF_RELEASED on released, parked at RCUREF_DEAD.
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>

struct rcuref_t {
	atomic_t refcnt;
};

constexpr unsigned int RCUREF_ONEREF = 0x00000000U;
constexpr unsigned int RCUREF_MAXREF = 0x7FFFFFFFU;
constexpr unsigned int RCUREF_SATURATED = 0xA0000000U;
constexpr unsigned int RCUREF_RELEASED = 0xC0000000U;
constexpr unsigned int RCUREF_DEAD = 0xE0000000U;
constexpr unsigned int RCUREF_NOREF = 0xFFFFFFFFU;

#define RCUREF_INIT(i) {ATOMIC_INIT(static_cast<int>((i) - 1))}

inline void rcuref_init(rcuref_t *ref, unsigned int cnt) { atomic_set(&ref->refcnt, static_cast<int>(cnt - 1)); }

// The number of references; 0 once released.
inline unsigned int rcuref_read(rcuref_t *ref)
{
	unsigned int c = atomic_read(&ref->refcnt);

	return c >= RCUREF_RELEASED ? 0 : c + 1;
}

bool rcuref_get_slowpath(rcuref_t *ref);
bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt);

// Takes a reference; false when the object is already released. The caller
// is inside an RCU read-side section, so the memory is still there.
inline bool rcuref_get(rcuref_t *ref)
{
	int cnt = static_cast<int>(__atomic_add_fetch(reinterpret_cast<unsigned int *>(&ref->refcnt.counter), 1U,
						      __ATOMIC_RELAXED));

	if (likely(cnt >= 0))
		return true;
	return rcuref_get_slowpath(ref);
}

// Drops a reference; true when it was the last one and the caller may
// destroy the object.
inline bool rcuref_put(rcuref_t *ref)
{
	int cnt = static_cast<int>(__atomic_sub_fetch(reinterpret_cast<unsigned int *>(&ref->refcnt.counter), 1U,
						      __ATOMIC_RELEASE));

	if (likely(cnt >= 0))
		return false;
	return rcuref_put_slowpath(ref, static_cast<unsigned int>(cnt));
}
