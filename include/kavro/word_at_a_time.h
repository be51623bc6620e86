// Finding the terminator of a string four bytes at a time.
//
// A little-endian 32-bit word w holds a zero byte exactly when
// (w - 0x01010101) & ~w & 0x80808080 is non-zero. Bytes above the first zero
// byte may be flagged too (a borrow runs upwards), but the lowest flagged
// 0x80 bit always marks the first zero byte, and that is all the helpers
// below look at.
#pragma once

#include <kavro/types.h>

constexpr u32 WORD_ONE_BITS = 0x01010101;
constexpr u32 WORD_HIGH_BITS = 0x80808080;

// Non-zero (the 0x80 bit of every flagged byte) when w holds a zero byte.
constexpr u32 word_has_zero(u32 w)
{
	return (w - WORD_ONE_BITS) & ~w & WORD_HIGH_BITS;
}

// From a non-zero word_has_zero() result: the mask that keeps the bytes
// before the first zero byte and clears that byte and all above it.
constexpr u32 word_zero_bytemask(u32 bits)
{
	// All bits below the lowest flagged 0x80 bit, then drop its own byte.
	return ((bits - 1) & ~bits) >> 7;
}

// From a non-zero word_has_zero() result: the index (0-3) of the first zero
// byte, which is also the number of bytes before it.
constexpr unsigned int word_find_zero(u32 bits)
{
	return __builtin_ctz(bits) >> 3;
}
