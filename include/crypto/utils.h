// Constant-time comparison and XOR of buffers for the crypto code.
#pragma once

#include <kavro/types.h>

// 0 when the buffers are equal, non-zero otherwise; the time taken does not
// depend on the contents.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);

inline int crypto_memneq(const void *a, const void *b, size_t size)
{
	return __crypto_memneq(a, b, size) != 0UL;
}

// dst = src1 XOR src2, any alignment; dst may be src1.
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len);

inline void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
	__crypto_xor(dst, dst, src, size);
}

inline void crypto_xor_cpy(u8 *dst, const u8 *src1, const u8 *src2, unsigned int size)
{
	__crypto_xor(dst, src1, src2, size);
}
