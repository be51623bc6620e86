// Bitmap operations: whole-word logic with the last partial word masked,
// shifts, cuts, remapping, allocation and bit counting.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/devres.h>
#include <kavro/math.h>
#include <kavro/slab.h>

bool __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; k++)
		if (bitmap1[k] != bitmap2[k])
			return false;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return false;
	return true;
}

bool __bitmap_or_equal(const unsigned long *bitmap1, const unsigned long *bitmap2,
		       const unsigned long *bitmap3, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; k++)
		if ((bitmap1[k] | bitmap2[k]) != bitmap3[k])
			return false;
	if (!(bits % BITS_PER_LONG))
		return true;
	return !(((bitmap1[k] | bitmap2[k]) ^ bitmap3[k]) & BITMAP_LAST_WORD_MASK(bits));
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
		dst[k] = ~src[k];
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	unsigned int k, lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

	for (k = 0; off + k < lim; k++) {
		unsigned long upper, lower;

		// Source bits beyond nbits do not come down.
		if (!rem || off + k + 1 >= lim) {
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= BITS_PER_LONG - rem;
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	// Clear the vacated top words; a shift past the end clears everything.
	for (k = off < lim ? lim - off : 0; k < lim; k++)
		dst[k] = 0;
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	for (int k = static_cast<int>(lim) - static_cast<int>(off) - 1; k >= 0; k--) {
		unsigned long upper, lower;

		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	for (unsigned int k = 0; k < min(off, lim); k++)
		dst[k] = 0;
}

void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
		unsigned int nbits)
{
	unsigned int len = BITS_TO_LONGS(nbits);
	unsigned int fw = first / BITS_PER_LONG;
	unsigned long keep = 0;

	if (first % BITS_PER_LONG)
		keep = src[fw] & (~0UL >> (BITS_PER_LONG - first % BITS_PER_LONG));
	memmove(dst, src, len * sizeof(*dst));
	if (first >= nbits)
		return;
	// Bits beyond nbits must not move down into the bitmap.
	if (nbits % BITS_PER_LONG)
		dst[len - 1] &= BITMAP_LAST_WORD_MASK(nbits);
	if (cut > nbits - first)
		cut = nbits - first;

	while (cut--) {
		for (unsigned int i = fw; i < len; i++) {
			unsigned long carry = i < len - 1 ? dst[i + 1] & 1UL : 0;

			dst[i] = (dst[i] >> 1) | (carry << (BITS_PER_LONG - 1));
		}
	}
	dst[fw] &= ~0UL << (first % BITS_PER_LONG);
	dst[fw] |= keep;
}

bool __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & bitmap2[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & bitmap2[k] & BITMAP_LAST_WORD_MASK(bits));
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
		dst[k] = bitmap1[k] | bitmap2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
		dst[k] = bitmap1[k] ^ bitmap2[k];
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		     unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k] & BITMAP_LAST_WORD_MASK(bits));
	return result != 0;
}

void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_bits,
		      const unsigned long *mask, unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = (old[k] & ~mask[k]) | (new_bits[k] & mask[k]);
}

bool __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; k++)
		if (bitmap1[k] & bitmap2[k])
			return true;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] & bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return true;
	return false;
}

bool __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; k++)
		if (bitmap1[k] & ~bitmap2[k])
			return false;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] & ~bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return false;
	return true;
}

namespace {
template <typename Fetch>
unsigned int bitmap_weight_of(Fetch fetch, unsigned int bits)
{
	unsigned int k, w = 0, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; k++)
		w += hweight_long(fetch(k));
	if (bits % BITS_PER_LONG)
		w += hweight_long(fetch(k) & BITMAP_LAST_WORD_MASK(bits));
	return w;
}
} // namespace

unsigned int __bitmap_weight(const unsigned long *bitmap, unsigned int bits)
{
	return bitmap_weight_of([=](unsigned int k) { return bitmap[k]; }, bits);
}

unsigned int __bitmap_weight_and(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	return bitmap_weight_of([=](unsigned int k) { return bitmap1[k] & bitmap2[k]; }, bits);
}

unsigned int __bitmap_weight_andnot(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	return bitmap_weight_of([=](unsigned int k) { return bitmap1[k] & ~bitmap2[k]; }, bits);
}

namespace {
// Applies op to the masked words covering bits start to start + len - 1.
template <typename Op>
void bitmap_range(unsigned long *map, unsigned int start, int len, Op op)
{
	if (len <= 0)
		return;

	unsigned int end = start + len;
	unsigned int first = start / BITS_PER_LONG, last = (end - 1) / BITS_PER_LONG;
	unsigned long head = BITMAP_FIRST_WORD_MASK(start), tail = BITMAP_LAST_WORD_MASK(end);

	if (first == last) {
		op(&map[first], head & tail);
		return;
	}
	op(&map[first], head);
	for (unsigned int k = first + 1; k < last; k++)
		op(&map[k], ~0UL);
	op(&map[last], tail);
}
} // namespace

void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
	bitmap_range(map, start, len, [](unsigned long *w, unsigned long m) { *w |= m; });
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	bitmap_range(map, start, len, [](unsigned long *w, unsigned long m) { *w &= ~m; });
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask,
					     unsigned long align_offset)
{
	unsigned long index, end, i;

	for (;;) {
		index = find_next_zero_bit(map, size, start);
		// Align the start, counted from the offset.
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		// A run that would end past size (or past the top of the
		// address space) does not fit: report a value above size.
		if (index > size || nr > size - index) {
			end = index + nr;
			return end > size && end >= index ? end : ~0UL;
		}
		end = index + nr;
		i = find_next_bit(map, end, index);
		if (i >= end)
			return index;
		start = i + 1;
	}
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return bitmap_weight(buf, pos);
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_bits, int bits)
{
	int w = bitmap_weight(new_bits, bits);
	int n = bitmap_pos_to_ord(old, oldbit, bits);

	if (n < 0 || w == 0)
		return oldbit;
	return find_nth_bit(new_bits, bits, n % w);
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_bits, unsigned int nbits)
{
	unsigned int oldbit, w;

	if (dst == src)
		return;
	w = bitmap_weight(new_bits, nbits);
	bitmap_zero(dst, nbits);
	for_each_set_bit(oldbit, src, nbits) {
		int n = bitmap_pos_to_ord(old, oldbit, nbits);

		if (n < 0 || w == 0)
			set_bit(oldbit, dst);
		else
			set_bit(find_nth_bit(new_bits, nbits, n % w), dst);
	}
}

void bitmap_from_arr64(unsigned long *bitmap, const u64 *buf, unsigned int nbits)
{
	for (long n = nbits; n > 0; n -= 64) {
		u64 val = *buf++;

		*bitmap++ = static_cast<unsigned long>(val);
		if (n > 32)
			*bitmap++ = static_cast<unsigned long>(val >> 32);
	}
	if (nbits % BITS_PER_LONG)
		bitmap[-1] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr64(u64 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	const unsigned long *end = bitmap + BITS_TO_LONGS(nbits);

	while (bitmap < end) {
		*buf = *bitmap++;
		if (bitmap < end)
			*buf |= static_cast<u64>(*bitmap++) << 32;
		buf++;
	}
	if (nbits % 64)
		buf[-1] &= GENMASK_ULL((nbits - 1) % 64, 0);
}

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
	return static_cast<unsigned long *>(kmalloc(BITS_TO_LONGS(nbits) * sizeof(unsigned long), flags));
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return static_cast<unsigned long *>(__kmalloc_node_track_caller_noprof(
		BITS_TO_LONGS(nbits) * sizeof(unsigned long), nullptr, flags, node,
		reinterpret_cast<unsigned long>(__builtin_return_address(0))));
}

unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return bitmap_alloc_node(nbits, flags | __GFP_ZERO, node);
}

void bitmap_free(const unsigned long *bitmap)
{
	kfree(bitmap);
}

namespace {
void devm_bitmap_free(void *data)
{
	bitmap_free(static_cast<unsigned long *>(data));
}
} // namespace

unsigned long *devm_bitmap_alloc(struct device *dev, unsigned int nbits, gfp_t flags)
{
	unsigned long *bitmap = bitmap_alloc(nbits, flags);

	if (!bitmap)
		return nullptr;
	if (__devm_add_action(dev, devm_bitmap_free, bitmap, "devm_bitmap_free")) {
		bitmap_free(bitmap);
		return nullptr;
	}
	return bitmap;
}

unsigned long *devm_bitmap_zalloc(struct device *dev, unsigned int nbits, gfp_t flags)
{
	return devm_bitmap_alloc(dev, nbits, flags | __GFP_ZERO);
}

unsigned long memweight(const void *ptr, size_t bytes)
{
	const unsigned char *bitmap = static_cast<const unsigned char *>(ptr);
	unsigned long ret = 0;

	for (; bytes > 0 && reinterpret_cast<unsigned long>(bitmap) % sizeof(long); bytes--, bitmap++)
		ret += hweight8(*bitmap);

	size_t longs = bytes / sizeof(long);
	if (longs) {
		BUG_ON(longs >= INT_MAX / BITS_PER_LONG);
		ret += bitmap_weight(reinterpret_cast<const unsigned long *>(bitmap), longs * BITS_PER_LONG);
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);
	return ret;
}
