// Atomic counters, exchange and compare-exchange, and memory barriers.
//
// Everything here is built on the compiler's atomic builtins, which give
// lock-prefixed instructions on i686. The counters are plain structures so
// that they can be constant-initialised with ATOMIC_INIT.
#pragma once

#include <kavro/types.h>

// Barriers. x86 keeps loads ordered with loads and stores with stores, so
// only the full barrier needs an instruction.
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define smp_mb__before_atomic() barrier()
#define smp_mb__after_atomic() barrier()

#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)

// xchg(ptr, new) -> old value; cmpxchg(ptr, old, new) -> the value found;
// try_cmpxchg(ptr, &old, new) -> true when stored, else old gets the value found.
#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
#define cmpxchg(ptr, o, n)                                                         \
	({                                                                         \
		__typeof__(*(ptr)) __cx_old = (o);                                 \
		__atomic_compare_exchange_n((ptr), &__cx_old, (n), false,         \
					    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);  \
		__cx_old;                                                          \
	})
#define try_cmpxchg(ptr, oldp, n)                                                  \
	__atomic_compare_exchange_n((ptr), (oldp), (n), false, __ATOMIC_SEQ_CST, \
				    __ATOMIC_SEQ_CST)

struct atomic_t {
	int counter;
};
struct atomic_long_t {
	long counter;
};
#define ATOMIC_INIT(i) { (i) }
#define ATOMIC_LONG_INIT(i) { (i) }

// The same operations for both counter widths.
#define __KAVRO_ATOMIC_OPS(pfx, atype, T)                                              \
	inline T pfx##_read(const atype *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); } \
	inline T pfx##_read_acquire(const atype *v) { return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE); } \
	inline void pfx##_set(atype *v, T i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); } \
	inline void pfx##_set_release(atype *v, T i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELEASE); } \
	inline void pfx##_add(T i, atype *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline void pfx##_sub(T i, atype *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline void pfx##_inc(atype *v) { pfx##_add(1, v); }                                \
	inline void pfx##_dec(atype *v) { pfx##_sub(1, v); }                                \
	inline T pfx##_fetch_add(T i, atype *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline T pfx##_fetch_sub(T i, atype *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline T pfx##_add_return(T i, atype *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline T pfx##_sub_return(T i, atype *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline T pfx##_inc_return(atype *v) { return pfx##_add_return(1, v); }              \
	inline T pfx##_dec_return(atype *v) { return pfx##_sub_return(1, v); }              \
	inline bool pfx##_sub_and_test(T i, atype *v) { return pfx##_sub_return(i, v) == 0; } \
	inline bool pfx##_dec_and_test(atype *v) { return pfx##_dec_return(v) == 0; }       \
	inline bool pfx##_inc_and_test(atype *v) { return pfx##_inc_return(v) == 0; }       \
	inline bool pfx##_add_negative(T i, atype *v) { return pfx##_add_return(i, v) < 0; } \
	inline void pfx##_or(T i, atype *v) { __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline void pfx##_and(T i, atype *v) { __atomic_fetch_and(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline void pfx##_andnot(T i, atype *v) { __atomic_fetch_and(&v->counter, ~i, __ATOMIC_SEQ_CST); } \
	inline void pfx##_xor(T i, atype *v) { __atomic_fetch_xor(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline T pfx##_fetch_or(T i, atype *v) { return __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline T pfx##_fetch_and(T i, atype *v) { return __atomic_fetch_and(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline T pfx##_fetch_andnot(T i, atype *v) { return __atomic_fetch_and(&v->counter, ~i, __ATOMIC_SEQ_CST); } \
	inline T pfx##_fetch_xor(T i, atype *v) { return __atomic_fetch_xor(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline T pfx##_xchg(atype *v, T i) { return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST); } \
	inline T pfx##_cmpxchg(atype *v, T old, T n)                                        \
	{                                                                                   \
		__atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST,  \
					    __ATOMIC_SEQ_CST);                              \
		return old;                                                                 \
	}                                                                                   \
	inline bool pfx##_try_cmpxchg(atype *v, T *old, T n)                                \
	{                                                                                   \
		return __atomic_compare_exchange_n(&v->counter, old, n, false,              \
						   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);     \
	}                                                                                   \
	/* Adds a unless the counter is u; returns the value found. */                      \
	inline T pfx##_fetch_add_unless(atype *v, T a, T u)                                 \
	{                                                                                   \
		T c = pfx##_read(v);                                                        \
		do {                                                                        \
			if (c == u)                                                 \
				break;                                                      \
		} while (!pfx##_try_cmpxchg(v, &c, c + a));                                 \
		return c;                                                                   \
	}                                                                                   \
	inline bool pfx##_add_unless(atype *v, T a, T u) { return pfx##_fetch_add_unless(v, a, u) != u; } \
	inline bool pfx##_inc_not_zero(atype *v) { return pfx##_add_unless(v, 1, 0); }

__KAVRO_ATOMIC_OPS(atomic, atomic_t, int)
__KAVRO_ATOMIC_OPS(atomic_long, atomic_long_t, long)

#undef __KAVRO_ATOMIC_OPS
