// 64-bit atomics through CMPXCHG8B. Each operation reads the variable, works
// out the new value and retries until the exchange finds the value it read.
#include <x86/atomic64.h>

namespace {

// Locked compare-and-exchange: returns the value found, which is old when
// nval was stored.
__always_inline s64 cmpxchg8b(s64 *p, s64 old, s64 nval)
{
	asm volatile("lock cmpxchg8b %[ptr]"
		     : "+A"(old), [ptr] "+m"(*p)
		     : "b"(static_cast<u32>(nval)), "c"(static_cast<u32>(static_cast<u64>(nval) >> 32))
		     : "memory");
	return old;
}

// The same without the lock prefix: only for the plain store, where an
// aligned 8-byte write is atomic by itself.
__always_inline s64 cmpxchg8b_local(s64 *p, s64 old, s64 nval)
{
	asm volatile("cmpxchg8b %[ptr]"
		     : "+A"(old), [ptr] "+m"(*p)
		     : "b"(static_cast<u32>(nval)), "c"(static_cast<u32>(static_cast<u64>(nval) >> 32))
		     : "memory");
	return old;
}

// One exchange with an arbitrary expected value: the instruction loads the
// current value (and writes it back unchanged if it happened to match).
__always_inline s64 read_cx8(s64 *p) { return cmpxchg8b(p, 0, 0); }

} // namespace

s64 atomic64_read_cx8(const atomic64_t *v) { return read_cx8(const_cast<s64 *>(&v->counter)); }

void atomic64_set_cx8(atomic64_t *v, s64 i)
{
	s64 old = v->counter; // a torn read only costs one more round

	for (;;) {
		s64 seen = cmpxchg8b_local(&v->counter, old, i);
		if (seen == old)
			return;
		old = seen;
	}
}

s64 atomic64_xchg_cx8(atomic64_t *v, s64 i)
{
	s64 old = read_cx8(&v->counter);

	for (;;) {
		s64 seen = cmpxchg8b(&v->counter, old, i);
		if (seen == old)
			return old;
		old = seen;
	}
}

s64 atomic64_add_return_cx8(s64 i, atomic64_t *v)
{
	s64 old = read_cx8(&v->counter);

	for (;;) {
		const s64 nval = static_cast<s64>(static_cast<u64>(old) + static_cast<u64>(i));
		s64 seen = cmpxchg8b(&v->counter, old, nval);
		if (seen == old)
			return nval;
		old = seen;
	}
}

s64 atomic64_sub_return_cx8(s64 i, atomic64_t *v)
{
	return atomic64_add_return_cx8(static_cast<s64>(0 - static_cast<u64>(i)), v);
}

s64 atomic64_inc_return_cx8(atomic64_t *v) { return atomic64_add_return_cx8(1, v); }
s64 atomic64_dec_return_cx8(atomic64_t *v) { return atomic64_add_return_cx8(-1, v); }

s64 atomic64_dec_if_positive_cx8(atomic64_t *v)
{
	s64 old = read_cx8(&v->counter);

	for (;;) {
		const s64 nval = static_cast<s64>(static_cast<u64>(old) - 1);
		if (nval < 0)
			return nval;
		s64 seen = cmpxchg8b(&v->counter, old, nval);
		if (seen == old)
			return nval;
		old = seen;
	}
}

int atomic64_add_unless_cx8(atomic64_t *v, s64 a, s64 u)
{
	s64 old = read_cx8(&v->counter);

	for (;;) {
		if (old == u)
			return 0;
		const s64 nval = static_cast<s64>(static_cast<u64>(old) + static_cast<u64>(a));
		s64 seen = cmpxchg8b(&v->counter, old, nval);
		if (seen == old)
			return 1;
		old = seen;
	}
}

int atomic64_inc_not_zero_cx8(atomic64_t *v) { return atomic64_add_unless_cx8(v, 1, 0); }
