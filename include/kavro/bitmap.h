// Bitmaps: runs of bits held in arrays of 32-bit words, with logical
// operations, bit searches, allocation and conversion to and from text.
//
// A bitmap of nbits bits occupies BITS_TO_LONGS(nbits) words; bit i lives in
// word i / 32 at position i % 32. Bits of the last word at and above nbits
// are outside the bitmap: reading operations ignore them, and the
// operations documented as working on whole words may change them.
#pragma once

#include <kavro/bitops.h>
#include <kavro/gfp.h>
#include <kavro/string.h>
#include <kavro/types.h>

#ifndef __user
#define __user
#endif

struct device;

#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
// The bits of the first word at and above start, and of the last word below nbits.
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))

// Bit searches: a bit number, or size when no bit qualifies.
unsigned long _find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size);
unsigned long _find_first_and_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				      const unsigned long *addr3, unsigned long size);
unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				 unsigned long offset);
unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				    unsigned long offset);
unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				unsigned long offset);
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size);
// The set bit with exactly n set bits below it; a value not below size when
// there are not that many.
unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				 unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				    unsigned long n);
unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size, unsigned long n);
// The first set bit at or after offset rounded down to a multiple of 8, with
// the byte there stored in clump; size when none.
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
			       unsigned long offset);

inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size) { return _find_first_bit(addr, size); }
inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return _find_first_zero_bit(addr, size);
}
inline unsigned long find_first_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size)
{
	return _find_first_and_bit(a, b, size);
}
inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return _find_next_bit(addr, size, offset);
}
inline unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return _find_next_zero_bit(addr, size, offset);
}
inline unsigned long find_next_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
				       unsigned long offset)
{
	return _find_next_and_bit(a, b, size, offset);
}
inline unsigned long find_next_andnot_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
					  unsigned long offset)
{
	return _find_next_andnot_bit(a, b, size, offset);
}
inline unsigned long find_next_or_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
				      unsigned long offset)
{
	return _find_next_or_bit(a, b, size, offset);
}
inline unsigned long find_last_bit(const unsigned long *addr, unsigned long size) { return _find_last_bit(addr, size); }
inline unsigned long find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
	return __find_nth_bit(addr, size, n);
}
inline unsigned long find_nth_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
				      unsigned long n)
{
	return __find_nth_and_bit(a, b, size, n);
}
inline unsigned long find_nth_andnot_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
					 unsigned long n)
{
	return __find_nth_andnot_bit(a, b, size, n);
}

#define for_each_set_bit(bit, addr, size) \
	for ((bit) = 0; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_clear_bit(bit, addr, size) \
	for ((bit) = 0; (bit) = find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_set_clump8(start, clump, bits, size)                                 \
	for ((start) = find_next_clump8(&(clump), (bits), (size), 0); (start) < (size); \
	     (start) = find_next_clump8(&(clump), (bits), (size), (start) + 8))

// Logical operations.
bool __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
bool __bitmap_or_equal(const unsigned long *bitmap1, const unsigned long *bitmap2,
		       const unsigned long *bitmap3, unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
		unsigned int nbits);
bool __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
bool __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		     unsigned int nbits);
void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_bits,
		      const unsigned long *mask, unsigned int nbits);
bool __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
bool __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
unsigned int __bitmap_weight(const unsigned long *bitmap, unsigned int nbits);
unsigned int __bitmap_weight_and(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
unsigned int __bitmap_weight_andnot(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
void __bitmap_set(unsigned long *map, unsigned int start, int len);
void __bitmap_clear(unsigned long *map, unsigned int start, int len);

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask,
					     unsigned long align_offset);
inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size, unsigned long start,
						unsigned int nr, unsigned long align_mask)
{
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_bits, int bits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_bits, unsigned int nbits);

void bitmap_from_arr64(unsigned long *bitmap, const u64 *buf, unsigned int nbits);
void bitmap_to_arr64(u64 *buf, const unsigned long *bitmap, unsigned int nbits);

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags);
unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags);
unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node);
unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node);
void bitmap_free(const unsigned long *bitmap);
unsigned long *devm_bitmap_alloc(struct device *dev, unsigned int nbits, gfp_t flags);
unsigned long *devm_bitmap_zalloc(struct device *dev, unsigned int nbits, gfp_t flags);

// Number of set bits in a byte range of any alignment.
unsigned long memweight(const void *ptr, size_t bytes);

// Text conversion: hexadecimal masks ("%*pb") and range lists ("%*pbl").
int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp, int nmaskbits);
int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);
int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);
int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits, long long off,
			size_t count);
int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, long long off,
				size_t count);
int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, long long off,
			     size_t count);

// Inline forms over whole bitmaps.
inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
	memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline void bitmap_fill(unsigned long *dst, unsigned int nbits)
{
	memset(dst, 0xff, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
// Copies and clears the bits beyond nbits in the last word.
inline void bitmap_copy_clear_tail(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	bitmap_copy(dst, src, nbits);
	if (nbits % BITS_PER_LONG)
		dst[nbits / BITS_PER_LONG] &= BITMAP_LAST_WORD_MASK(nbits);
}
inline bool bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_and(dst, a, b, nbits);
}
inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	__bitmap_or(dst, a, b, nbits);
}
inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	__bitmap_xor(dst, a, b, nbits);
}
inline bool bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_andnot(dst, a, b, nbits);
}
inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	__bitmap_complement(dst, src, nbits);
}
inline bool bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_equal(a, b, nbits);
}
inline bool bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_intersects(a, b, nbits);
}
inline bool bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_subset(a, b, nbits);
}
inline bool bitmap_empty(const unsigned long *src, unsigned int nbits)
{
	return find_first_bit(src, nbits) == nbits;
}
inline bool bitmap_full(const unsigned long *src, unsigned int nbits)
{
	return find_first_zero_bit(src, nbits) == nbits;
}
inline unsigned int bitmap_weight(const unsigned long *src, unsigned int nbits) { return __bitmap_weight(src, nbits); }
inline void bitmap_set(unsigned long *map, unsigned int start, unsigned int nbits) { __bitmap_set(map, start, nbits); }
inline void bitmap_clear(unsigned long *map, unsigned int start, unsigned int nbits) { __bitmap_clear(map, start, nbits); }
inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	__bitmap_shift_right(dst, src, shift, nbits);
}
inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	__bitmap_shift_left(dst, src, shift, nbits);
}
inline unsigned long bitmap_get_value8(const unsigned long *map, unsigned long start)
{
	return (map[BIT_WORD(start)] >> (start % BITS_PER_LONG)) & 0xff;
}
