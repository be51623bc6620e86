// Bit searches over one, two or three bitmaps, a word at a time.
//
// Each search is written once as a template over the word it looks at (the
// plain word, its complement, or a combination of several bitmaps); the
// result is clamped to size, so bits of the last word beyond size are never
// reported.
#include <kavro/bitmap.h>
#include <kavro/math.h>

namespace {
// Words holding size bits.
constexpr unsigned long nr_words(unsigned long size) { return BITS_TO_LONGS(size); }

template <typename Fetch>
unsigned long find_first(Fetch fetch, unsigned long size)
{
	for (unsigned long idx = 0; idx < nr_words(size); idx++) {
		unsigned long val = fetch(idx);
		if (val)
			return min(idx * BITS_PER_LONG + __ffs(val), size);
	}
	return size;
}

template <typename Fetch>
unsigned long find_next(Fetch fetch, unsigned long size, unsigned long start)
{
	if (start >= size)
		return size;

	unsigned long idx = start / BITS_PER_LONG;
	unsigned long tmp = fetch(idx) & BITMAP_FIRST_WORD_MASK(start);
	while (!tmp) {
		if (++idx >= nr_words(size))
			return size;
		tmp = fetch(idx);
	}
	return min(idx * BITS_PER_LONG + __ffs(tmp), size);
}

// Index of the n-th (from 0) set bit of a word that has more than n.
unsigned long fns(unsigned long word, unsigned long n)
{
	while (n--)
		word &= word - 1;
	return __ffs(word);
}

template <typename Fetch>
unsigned long find_nth(Fetch fetch, unsigned long size, unsigned long n)
{
	unsigned long idx, tmp, w;

	for (idx = 0; idx < size / BITS_PER_LONG; idx++) {
		// Fewer bits than n + 1 remain.
		if (n >= size - idx * BITS_PER_LONG)
			return size;
		tmp = fetch(idx);
		w = hweight_long(tmp);
		if (w > n)
			return min(idx * BITS_PER_LONG + fns(tmp, n), size);
		n -= w;
	}
	if (size % BITS_PER_LONG) {
		tmp = fetch(idx) & BITMAP_LAST_WORD_MASK(size);
		w = hweight_long(tmp);
		if (w > n)
			return min(idx * BITS_PER_LONG + fns(tmp, n), size);
	}
	return size;
}
} // namespace

unsigned long _find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr[i]; }, size);
}

unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_first([=](unsigned long i) { return ~addr[i]; }, size);
}

unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr1[i] & addr2[i]; }, size);
}

unsigned long _find_first_and_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				      const unsigned long *addr3, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr1[i] & addr2[i] & addr3[i]; }, size);
}

unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next([=](unsigned long i) { return addr[i]; }, size, offset);
}

unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next([=](unsigned long i) { return ~addr[i]; }, size, offset);
}

unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				 unsigned long offset)
{
	return find_next([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, offset);
}

unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				    unsigned long offset)
{
	return find_next([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, offset);
}

unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				unsigned long offset)
{
	return find_next([=](unsigned long i) { return addr1[i] | addr2[i]; }, size, offset);
}

unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (size) {
		unsigned long val = BITMAP_LAST_WORD_MASK(size);
		unsigned long idx = (size - 1) / BITS_PER_LONG;

		do {
			val &= addr[idx];
			if (val)
				return idx * BITS_PER_LONG + __fls(val);
			val = ~0UL;
		} while (idx--);
	}
	return size;
}

unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr[i]; }, size, n);
}

unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				 unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, n);
}

unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				    unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, n);
}

unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i] & ~addr3[i]; }, size, n);
}

unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
			       unsigned long offset)
{
	offset = find_next_bit(addr, size, offset);
	if (offset == size)
		return size;

	offset &= ~7UL;
	*clump = bitmap_get_value8(addr, offset);
	return offset;
}
