// The out-of-line half of the saturating reference count: the saturation
// report, the conditional decrements and the decrements that take a lock
// when the count drops to zero.
#include <kavro/bug.h>
#include <kavro/mutex.h>
#include <kavro/refcount.h>
#include <kavro/spinlock.h>

#define REFCOUNT_WARN(str) WARN_ONCE(1, "refcount_t: " str ".\n")

void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t)
{
	// The count is parked first: whatever the report does, the object leaks.
	refcount_set(r, REFCOUNT_SATURATED);

	switch (t) {
	case REFCOUNT_ADD_NOT_ZERO_OVF:
		REFCOUNT_WARN("saturated; leaking memory");
		break;
	case REFCOUNT_ADD_OVF:
		REFCOUNT_WARN("saturated; leaking memory");
		break;
	case REFCOUNT_ADD_UAF:
		REFCOUNT_WARN("addition on 0; use-after-free");
		break;
	case REFCOUNT_SUB_UAF:
		REFCOUNT_WARN("underflow; use-after-free");
		break;
	case REFCOUNT_DEC_LEAK:
		REFCOUNT_WARN("decrement hit 0; leaking memory");
		break;
	default:
		REFCOUNT_WARN("unknown saturation event!?");
	}
}

bool refcount_dec_if_one(refcount_t *r)
{
	int val = 1;

	return __atomic_compare_exchange_n(&r->refs.counter, &val, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

bool refcount_dec_not_one(refcount_t *r)
{
	int val = atomic_read(&r->refs);

	do {
		if (unlikely(val == REFCOUNT_SATURATED))
			return true;
		if (val == 1)
			return false;
		if (unlikely(val == 0)) {
			WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
			return true;
		}
	} while (!__atomic_compare_exchange_n(&r->refs.counter, &val, __refcount_wrap_add(val, -1), false,
					      __ATOMIC_RELEASE, __ATOMIC_RELAXED));
	return true;
}

bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock)
{
	if (refcount_dec_not_one(r))
		return false;

	mutex_lock(lock);
	if (!refcount_dec_and_test(r)) {
		mutex_unlock(lock);
		return false;
	}
	return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_word *lock)
{
	if (refcount_dec_not_one(r))
		return false;

	spin_lock(lock);
	if (!refcount_dec_and_test(r)) {
		spin_unlock(lock);
		return false;
	}
	return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_word *lock, unsigned long *flags)
{
	if (refcount_dec_not_one(r))
		return false;

	spin_lock_irqsave(lock, *flags);
	if (!refcount_dec_and_test(r)) {
		spin_unlock_irqrestore(lock, *flags);
		return false;
	}
	return true;
}

// Decrements unless the count is 1 (the last reference), without a lock.
static bool atomic_dec_unless_one(atomic_t *atomic) { return atomic_add_unless(atomic, -1, 1); }

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_word *lock)
{
	if (atomic_dec_unless_one(atomic))
		return 0;

	// Maybe the last reference: decide under the lock.
	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}

int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_word *lock, unsigned long *flags)
{
	if (atomic_dec_unless_one(atomic))
		return 0;

	spin_lock_irqsave(lock, *flags);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock_irqrestore(lock, *flags);
	return 0;
}

int _atomic_dec_and_raw_lock(atomic_t *atomic, spinlock_word *lock)
{
	if (atomic_dec_unless_one(atomic))
		return 0;

	_raw_spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	_raw_spin_unlock(lock);
	return 0;
}

int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, spinlock_word *lock, unsigned long *flags)
{
	if (atomic_dec_unless_one(atomic))
		return 0;

	*flags = _raw_spin_lock_irqsave(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	_raw_spin_unlock_irqrestore(lock, *flags);
	return 0;
}
