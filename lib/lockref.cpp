// Reference counts changed lock-free while their lock is free.
//
// Each operation first tries a 64-bit compare-exchange of the lock and count
// pair, as long as the lock word reads free, up to 100 times; after that, or
// when the lock is held, it takes the lock.
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/lockref.h>

namespace {

constexpr int LOCKREF_RETRIES = 100;

enum class lockref_try {
	done,    // the change was stored lock-free
	refused, // the step refused the count it saw
	locked,  // the lock is held or the exchange kept failing
};

// step(&pair) changes a copy of the pair and returns false to refuse it.
template <typename Step>
lockref_try lockref_cmpxchg(struct lockref *lockref, struct lockref *result, Step step)
{
	struct lockref old;

	// The two halves may be read torn: the exchange then fails and returns
	// the real pair.
	old.lock_count = READ_ONCE(lockref->lock_count);
	for (int retry = LOCKREF_RETRIES; old.lock.val == 0 && retry; retry--) {
		struct lockref n = old;

		if (!step(&n))
			return lockref_try::refused;
		u64 found = __sync_val_compare_and_swap(&lockref->lock_count, old.lock_count, n.lock_count);
		if (found == old.lock_count) {
			if (result)
				*result = n;
			return lockref_try::done;
		}
		old.lock_count = found;
	}
	return lockref_try::locked;
}

} // namespace

void lockref_get(struct lockref *lockref)
{
	auto r = lockref_cmpxchg(lockref, nullptr, [](struct lockref *n) {
		n->count++;
		return true;
	});
	if (r == lockref_try::done)
		return;

	spin_lock(&lockref->lock);
	lockref->count++;
	spin_unlock(&lockref->lock);
}

int lockref_get_not_zero(struct lockref *lockref)
{
	auto r = lockref_cmpxchg(lockref, nullptr, [](struct lockref *n) {
		if (n->count <= 0)
			return false;
		n->count++;
		return true;
	});
	if (r != lockref_try::locked)
		return r == lockref_try::done;

	int retval = 0;
	spin_lock(&lockref->lock);
	if (lockref->count > 0) {
		lockref->count++;
		retval = 1;
	}
	spin_unlock(&lockref->lock);
	return retval;
}

int lockref_get_not_dead(struct lockref *lockref)
{
	auto r = lockref_cmpxchg(lockref, nullptr, [](struct lockref *n) {
		if (n->count < 0)
			return false;
		n->count++;
		return true;
	});
	if (r != lockref_try::locked)
		return r == lockref_try::done;

	int retval = 0;
	spin_lock(&lockref->lock);
	if (lockref->count >= 0) {
		lockref->count++;
		retval = 1;
	}
	spin_unlock(&lockref->lock);
	return retval;
}

int lockref_put_not_zero(struct lockref *lockref)
{
	auto r = lockref_cmpxchg(lockref, nullptr, [](struct lockref *n) {
		if (n->count <= 1)
			return false;
		n->count--;
		return true;
	});
	if (r != lockref_try::locked)
		return r == lockref_try::done;

	int retval = 0;
	spin_lock(&lockref->lock);
	if (lockref->count > 1) {
		lockref->count--;
		retval = 1;
	}
	spin_unlock(&lockref->lock);
	return retval;
}

int lockref_put_return(struct lockref *lockref)
{
	struct lockref result;
	auto r = lockref_cmpxchg(lockref, &result, [](struct lockref *n) {
		if (n->count <= 0)
			return false;
		n->count--;
		return true;
	});
	return r == lockref_try::done ? result.count : -1;
}

int lockref_put_or_lock(struct lockref *lockref)
{
	auto r = lockref_cmpxchg(lockref, nullptr, [](struct lockref *n) {
		if (n->count <= 1)
			return false;
		n->count--;
		return true;
	});
	if (r == lockref_try::done)
		return 1;

	spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return 0;
	lockref->count--;
	spin_unlock(&lockref->lock);
	return 1;
}

void lockref_mark_dead(struct lockref *lockref)
{
	BUG_ON(!spin_is_locked(&lockref->lock));
	lockref->count = LOCKREF_DEAD;
}
