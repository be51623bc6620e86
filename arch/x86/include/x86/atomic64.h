// 64-bit atomic variables on a 32-bit processor: every operation is a loop
// around the 8-byte compare-and-exchange instruction (CMPXCHG8B).
#pragma once

#include <kavro/types.h>

struct atomic64_t {
	alignas(8) s64 counter;
};

#define ATOMIC64_INIT(i) {(i)}

s64 atomic64_read_cx8(const atomic64_t *v);
void atomic64_set_cx8(atomic64_t *v, s64 i);
// Stores i and returns the value it replaced.
s64 atomic64_xchg_cx8(atomic64_t *v, s64 i);
// Each returns the new value.
s64 atomic64_add_return_cx8(s64 i, atomic64_t *v);
s64 atomic64_sub_return_cx8(s64 i, atomic64_t *v);
s64 atomic64_inc_return_cx8(atomic64_t *v);
s64 atomic64_dec_return_cx8(atomic64_t *v);
// The value minus one; stored only when it is not negative.
s64 atomic64_dec_if_positive_cx8(atomic64_t *v);
// Adds a unless the value is u: 1 when it added, 0 when it did not.
int atomic64_add_unless_cx8(atomic64_t *v, s64 a, s64 u);
// Increments unless the value is 0: 1 when it did, 0 when it did not.
int atomic64_inc_not_zero_cx8(atomic64_t *v);

inline s64 atomic64_read(const atomic64_t *v) { return atomic64_read_cx8(v); }
inline void atomic64_set(atomic64_t *v, s64 i) { atomic64_set_cx8(v, i); }
inline s64 atomic64_xchg(atomic64_t *v, s64 i) { return atomic64_xchg_cx8(v, i); }
inline s64 atomic64_add_return(s64 i, atomic64_t *v) { return atomic64_add_return_cx8(i, v); }
inline s64 atomic64_sub_return(s64 i, atomic64_t *v) { return atomic64_sub_return_cx8(i, v); }
inline void atomic64_add(s64 i, atomic64_t *v) { atomic64_add_return_cx8(i, v); }
inline void atomic64_sub(s64 i, atomic64_t *v) { atomic64_sub_return_cx8(i, v); }
inline void atomic64_inc(atomic64_t *v) { atomic64_inc_return_cx8(v); }
inline void atomic64_dec(atomic64_t *v) { atomic64_dec_return_cx8(v); }

// Compares this processor's copy of an 8-byte per-processor variable (pcp,
// the variable's per-processor base address) with *old and stores nval if
// equal, with interrupts disabled: not locked, not safe against NMIs.
// True when it stored; otherwise *old receives the current value.
bool this_cpu_cmpxchg8b_emu(u64 *pcp, u64 *old, u64 nval);
