// Constant-time comparison and buffer XOR.
#include <crypto/utils.h>
#include <kavro/unaligned.h>

// Every byte is read; no branch depends on the contents.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
	const u8 *p = static_cast<const u8 *>(a);
	const u8 *q = static_cast<const u8 *>(b);
	unsigned long neq = 0;

	if (size == 16)
		return (get_unaligned_le32(p) ^ get_unaligned_le32(q)) |
		       (get_unaligned_le32(p + 4) ^ get_unaligned_le32(q + 4)) |
		       (get_unaligned_le32(p + 8) ^ get_unaligned_le32(q + 8)) |
		       (get_unaligned_le32(p + 12) ^ get_unaligned_le32(q + 12));

	for (; size >= 4; size -= 4, p += 4, q += 4) {
		neq |= get_unaligned_le32(p) ^ get_unaligned_le32(q);
		// Keep the loop from being turned into an early-exit compare.
		__asm__("" : "+r"(neq));
	}
	for (; size; size--)
		neq |= *p++ ^ *q++;
	return neq;
}

void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len)
{
	for (; len >= 4; len -= 4, dst += 4, src1 += 4, src2 += 4)
		put_unaligned_le32(get_unaligned_le32(src1) ^ get_unaligned_le32(src2), dst);
	if (len >= 2) {
		put_unaligned_le16(static_cast<u16>(get_unaligned_le16(src1) ^ get_unaligned_le16(src2)), dst);
		len -= 2;
		dst += 2;
		src1 += 2;
		src2 += 2;
	}
	if (len)
		*dst = *src1 ^ *src2;
}
