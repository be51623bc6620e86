// Saturating reference counts, and decrements that take a lock only when a
// count drops to zero.
//
// A refcount_t never wraps: an increment that overflows, an increment of a
// released count and a decrement below zero all park the count at
// REFCOUNT_SATURATED with a one-time warning, so that the object leaks
// instead of being freed twice. Once saturated, a count stays in the
// negative range and nobody frees the object.
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/spinlock.h>
#include <limits.h>

struct mutex;

struct refcount_struct {
	atomic_t refs;
};
using refcount_t = struct refcount_struct;

#define REFCOUNT_INIT(n) {ATOMIC_INIT(n)}
constexpr int REFCOUNT_MAX = INT_MAX;
constexpr int REFCOUNT_SATURATED = INT_MIN / 2; // 0xc0000000

enum refcount_saturation_type {
	REFCOUNT_ADD_NOT_ZERO_OVF, // an increment that refuses 0 overflowed
	REFCOUNT_ADD_OVF,          // an increment overflowed
	REFCOUNT_ADD_UAF,          // an increment found 0
	REFCOUNT_SUB_UAF,          // a decrement went below 0
	REFCOUNT_DEC_LEAK,         // a decrement that must not free reached 0
};

// Stores REFCOUNT_SATURATED and warns, once per kind.
void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t);

inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }
inline unsigned int refcount_read(const refcount_t *r) { return atomic_read(&r->refs); }

// Sums in 32-bit two's complement: the count may wrap only to be caught.
inline int __refcount_wrap_add(int a, int b) { return static_cast<int>(static_cast<unsigned int>(a) + static_cast<unsigned int>(b)); }

// A count found in the negative range was saturated (and reported) before:
// it is put back in the middle of that range without another report.
inline void __refcount_resaturate(refcount_t *r) { refcount_set(r, REFCOUNT_SATURATED); }

// Adds i unless the count is 0; true when added. oldp gets the count found.
inline bool __refcount_add_not_zero(int i, refcount_t *r, int *oldp)
{
	int old = atomic_read(&r->refs);

	do {
		if (!old)
			break;
	} while (!__atomic_compare_exchange_n(&r->refs.counter, &old, __refcount_wrap_add(old, i), false,
					      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	if (oldp)
		*oldp = old;
	if (unlikely(old < 0))
		__refcount_resaturate(r);
	else if (unlikely(__refcount_wrap_add(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
	return old != 0;
}
inline bool refcount_add_not_zero(int i, refcount_t *r) { return __refcount_add_not_zero(i, r, nullptr); }
inline bool refcount_inc_not_zero(refcount_t *r) { return __refcount_add_not_zero(1, r, nullptr); }

inline void __refcount_add(int i, refcount_t *r, int *oldp)
{
	int old = __atomic_fetch_add(&r->refs.counter, i, __ATOMIC_RELAXED);

	if (oldp)
		*oldp = old;
	if (unlikely(!old))
		refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
	else if (unlikely(old < 0))
		__refcount_resaturate(r);
	else if (unlikely(__refcount_wrap_add(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}
inline void refcount_add(int i, refcount_t *r) { __refcount_add(i, r, nullptr); }
inline void refcount_inc(refcount_t *r) { __refcount_add(1, r, nullptr); }

// A decrement that found old: a saturated count is put back quietly;
// reaching below zero from a live count is a use after free.
inline void __refcount_sub_bad(refcount_t *r, int old)
{
	if (old < 0)
		__refcount_resaturate(r);
	else
		refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
}

// Subtracts i; true when the count reached 0 and the caller must free.
inline bool __refcount_sub_and_test(int i, refcount_t *r, int *oldp)
{
	int old = __atomic_fetch_sub(&r->refs.counter, i, __ATOMIC_RELEASE);

	if (oldp)
		*oldp = old;
	if (old == i) {
		// Everything the other holders did happens before the free.
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		return true;
	}
	if (unlikely(old < 0 || __refcount_wrap_add(old, -i) < 0))
		__refcount_sub_bad(r, old);
	return false;
}
inline bool refcount_sub_and_test(int i, refcount_t *r) { return __refcount_sub_and_test(i, r, nullptr); }
inline bool refcount_dec_and_test(refcount_t *r) { return __refcount_sub_and_test(1, r, nullptr); }

// A decrement that must never release the object.
inline void refcount_dec(refcount_t *r)
{
	int old = __atomic_fetch_sub(&r->refs.counter, 1, __ATOMIC_RELEASE);

	if (unlikely(old == 1))
		refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
	else if (unlikely(old <= 0))
		__refcount_sub_bad(r, old);
}

// 1 -> 0 by compare-exchange; true on success.
bool refcount_dec_if_one(refcount_t *r);
// Decrements unless the count is 1; false only for 1.
bool refcount_dec_not_one(refcount_t *r);
// Decrement; when the count reaches 0 return true with the lock held.
bool refcount_dec_and_lock(refcount_t *r, spinlock_word *lock);
bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock);
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_word *lock, unsigned long *flags);

// The same for a plain atomic counter: 1 with the lock held when the count
// reached 0, else 0. The raw forms take the same spinning lock.
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_word *lock);
int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_word *lock, unsigned long *flags);
int _atomic_dec_and_raw_lock(atomic_t *atomic, spinlock_word *lock);
int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, spinlock_word *lock, unsigned long *flags);
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))
#define atomic_dec_and_lock_irqsave(atomic, lock, flags) _atomic_dec_and_lock_irqsave((atomic), (lock), &(flags))
