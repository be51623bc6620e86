// Single-bit operations on arrays of 32-bit words, and bit scans of one word.
//
// Bit nr lives in word nr / 32 at position nr % 32. set_bit, clear_bit,
// change_bit and the test_and_ forms are atomic (lock-prefixed); the forms
// with two leading underscores are plain read-modify-writes for data the
// caller already owns.
#pragma once

#include <kavro/types.h>

constexpr unsigned int BITS_PER_BYTE = 8;
constexpr unsigned int BITS_PER_LONG = 32;
constexpr unsigned int BITS_PER_LONG_LONG = 64;

#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
// Rounded-up word counts, written so that they cannot wrap for large nr.
#define BITS_TO_LONGS(nr) ((nr) / BITS_PER_LONG + ((nr) % BITS_PER_LONG != 0))
#define BITS_TO_U64(nr) ((nr) / 64 + ((nr) % 64 != 0))
#define BITS_TO_U32(nr) ((nr) / 32 + ((nr) % 32 != 0))
#define BITS_TO_BYTES(nr) ((nr) / 8 + ((nr) % 8 != 0))
// Bits h down to l set (h >= l).
#define GENMASK(h, l) ((~0UL << (l)) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define GENMASK_ULL(h, l) ((~0ULL << (l)) & (~0ULL >> (63 - (h))))

// Number of set bits (population count), computed bit-parallel.
unsigned int __sw_hweight32(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight8(unsigned int w);
unsigned long __sw_hweight64(u64 w);

inline unsigned int hweight32(u32 w) { return __sw_hweight32(w); }
inline unsigned int hweight16(u16 w) { return __sw_hweight16(w); }
inline unsigned int hweight8(u8 w) { return __sw_hweight8(w); }
inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
inline unsigned long hweight_long(unsigned long w) { return __sw_hweight32(w); }

// Index of the lowest set bit; undefined for 0.
constexpr unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }
// Index of the highest set bit; undefined for 0.
constexpr unsigned long __fls(unsigned long word) { return BITS_PER_LONG - 1 - __builtin_clzl(word); }
// Index of the lowest clear bit; undefined for ~0.
constexpr unsigned long ffz(unsigned long word) { return __ffs(~word); }
// One-based index of the lowest set bit, 0 for 0.
constexpr int ffs(int x) { return x ? __builtin_ctz(x) + 1 : 0; }
// One-based index of the highest set bit (the bit length), 0 for 0.
constexpr int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
constexpr int fls64(u64 x)
{
	u32 h = x >> 32;
	return h ? fls(h) + 32 : fls(static_cast<u32>(x));
}
constexpr unsigned long __ffs64(u64 word)
{
	u32 l = static_cast<u32>(word);
	return l ? __ffs(l) : __ffs(static_cast<u32>(word >> 32)) + 32;
}
constexpr unsigned int fls_long(unsigned long l) { return fls(l); }

constexpr u32 rol32(u32 word, unsigned int shift) { return (word << (shift & 31)) | (word >> ((-shift) & 31)); }
constexpr u32 ror32(u32 word, unsigned int shift) { return (word >> (shift & 31)) | (word << ((-shift) & 31)); }

// Atomic bit operations.
inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
	__atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
inline void change_bit(unsigned long nr, volatile unsigned long *addr)
{
	__atomic_fetch_xor(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
inline bool test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	return __atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	return __atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
inline bool test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	return __atomic_fetch_xor(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
// Lock-style forms: acquire on taking the bit, release on dropping it.
inline bool test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
	return __atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_ACQUIRE) & BIT_MASK(nr);
}
inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_RELEASE);
}

inline bool test_bit(unsigned long nr, const volatile unsigned long *addr)
{
	return 1UL & (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG));
}
inline bool test_bit_acquire(unsigned long nr, const volatile unsigned long *addr)
{
	return 1UL & (__atomic_load_n(&addr[BIT_WORD(nr)], __ATOMIC_ACQUIRE) >> (nr % BITS_PER_LONG));
}

// Non-atomic forms.
inline void __set_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] |= BIT_MASK(nr); }
inline void __clear_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] &= ~BIT_MASK(nr); }
inline void __change_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] ^= BIT_MASK(nr); }
inline bool __test_and_set_bit(unsigned long nr, unsigned long *addr)
{
	bool old = test_bit(nr, addr);
	__set_bit(nr, addr);
	return old;
}
inline bool __test_and_clear_bit(unsigned long nr, unsigned long *addr)
{
	bool old = test_bit(nr, addr);
	__clear_bit(nr, addr);
	return old;
}
inline void __assign_bit(unsigned long nr, unsigned long *addr, bool value)
{
	if (value)
		__set_bit(nr, addr);
	else
		__clear_bit(nr, addr);
}
inline void assign_bit(unsigned long nr, volatile unsigned long *addr, bool value)
{
	if (value)
		set_bit(nr, addr);
	else
		clear_bit(nr, addr);
}
