// The slow paths of RCU-safe reference counts: gets and puts whose change
// left the counter negative, that is outside the live zone.
#include <kavro/bug.h>
#include <kavro/rcuref.h>

bool rcuref_get_slowpath(rcuref_t *ref)
{
	unsigned int cnt = atomic_read(&ref->refcnt);

	// Released or dead: the get fails, and the counter is parked in the
	// middle of the dead zone so that racing gets cannot leave it.
	if (cnt >= RCUREF_RELEASED) {
		atomic_set(&ref->refcnt, static_cast<int>(RCUREF_DEAD));
		return false;
	}

	// Above the largest count: keep it in the saturation zone for good.
	if (WARN_ONCE(cnt > RCUREF_MAXREF, "rcuref saturated - leaking memory"))
		atomic_set(&ref->refcnt, static_cast<int>(RCUREF_SATURATED));
	return true;
}

bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt)
{
	// The last reference went: only the winner of the exchange to DEAD may
	// destroy; a get or put that slipped in since makes the exchange fail.
	if (likely(cnt == RCUREF_NOREF)) {
		int expect = static_cast<int>(RCUREF_NOREF);

		return __atomic_compare_exchange_n(&ref->refcnt.counter, &expect, static_cast<int>(RCUREF_DEAD),
						   false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
	}

	// A put on a released or dead object.
	if (WARN_ONCE(cnt >= RCUREF_RELEASED, "rcuref - imbalanced put()")) {
		atomic_set(&ref->refcnt, static_cast<int>(RCUREF_DEAD));
		return false;
	}

	// Saturated: stay there.
	if (cnt > RCUREF_MAXREF)
		atomic_set(&ref->refcnt, static_cast<int>(RCUREF_SATURATED));
	return false;
}
